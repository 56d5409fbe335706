// The server's messages as they go on the wire: the ServerHello of RFC 8448's simple
// handshake and a HelloRetryRequest byte for byte, and the flight after them with what each
// of its signature and Finished covers.
#include "platform/tls/handshake.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/tls/crypto.h"

namespace platform::tls {
namespace {

TEST(HandshakeTest, ServerHelloGoldenBytes) {
  const Bytes rfc8448_random = HexDecode("a6af06a4121860dc5e6e60249cd34c95930c8ac5cb1434dac155772ed3e26928");
  const Bytes rfc8448_share = HexDecode("c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f");
  const Bytes session_id = HexDecode("01020304");
  const Bytes cookie = HexDecode("abcd");
  struct Case {
    const char* name;
    ServerHelloFields fields;
    const char* want;
  };
  const Case cases[] = {
      {"RFC 8448 ServerHello: key_share before supported_versions",
       {.random = rfc8448_random,
        .cipher_suite = suite::kAes128GcmSha256,
        .extensions = {{ext::kKeyShare, KeyShareBody(group::kX25519, rfc8448_share)},
                       {ext::kSupportedVersions, SelectedVersionBody(kVersionTls13)}}},
       "020000560303a6af06a4121860dc5e6e60249cd34c95930c8ac5cb1434dac155772ed3e26928001301"
       "00002e00330024001d0020c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f002b00020304"},
      {"HelloRetryRequest with the group alone and a cookie, session id echoed",
       {.random = kHelloRetryRequestRandom,
        .session_id = session_id,
        .cipher_suite = suite::kAes128GcmSha256,
        .extensions = {{ext::kSupportedVersions, SelectedVersionBody(kVersionTls13)},
                       {ext::kKeyShare, RetryKeyShareBody(group::kSecp256r1)},
                       {ext::kCookie, CookieBody(cookie)}}},
       "020000400303cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c0401020304130100"
       "0014002b00020304003300020017002c00040002abcd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexEncode(ServerHelloMessage(c.fields)), c.want) << c.name;
  }
}

// Handshake secrets of some exchange: only the Finished key of the server is used.
struct Keys : KeySchedule {
  Keys() : KeySchedule(HashAlg::kSha256) {
    DeriveHandshakeSecrets(Bytes(32, 7), Hash(HashAlg::kSha256, AsBytes("hellos")));
  }
};

TEST(HandshakeTest, ServerFlightBytesAndWhatTheyCover) {
  const Bytes chain[2] = {HexDecode("010203"), HexDecode("04")};
  Bytes signed_content;
  ServerFlightSpec spec;
  spec.encrypted_extensions = {{ext::kAlpn, SelectedAlpnBody("h2")}};
  spec.certificate_chain = chain;
  spec.signature_scheme = sig::kEd25519;
  spec.sign = [&](ByteView content) -> base::Result<Bytes> {
    signed_content.assign(content.begin(), content.end());
    return HexDecode("aabb");
  };
  const Bytes hellos(AsBytes("hellos").begin(), AsBytes("hellos").end());
  RunningHash transcript(HashAlg::kSha256);
  transcript.Update(hellos);
  const Keys keys;

  auto flight = BuildServerFlight(spec, keys, transcript);
  ASSERT_TRUE(flight.has_value()) << flight.error().Text();
  // EncryptedExtensions with ALPN "h2"; Certificate with an empty context and two entries
  // without extensions; CertificateVerify with the scheme and the signature.
  const std::string ee = "0800000b0009001000050003026832";
  const std::string cert = "0b0000120000000e0000030102030000000001040000";
  const std::string cv = "0f00000608070002aabb";
  ASSERT_EQ(flight->size(), (ee.size() + cert.size() + cv.size()) / 2 + 4 + 32);
  EXPECT_EQ(HexEncode(ByteView(*flight).first(flight->size() - 36)), ee + cert + cv);

  // The signature covers the hellos, EncryptedExtensions and Certificate.
  Bytes before_cv = hellos;
  Append(before_cv, HexDecode(ee + cert));
  Bytes want_content(64, 0x20);
  Append(want_content, AsBytes("TLS 1.3, server CertificateVerify"));
  want_content.push_back(0);
  Append(want_content, Hash(HashAlg::kSha256, before_cv));
  EXPECT_EQ(HexEncode(signed_content), HexEncode(want_content));

  // The Finished covers the CertificateVerify too, and the transcript ends with it.
  Bytes before_finished = before_cv;
  Append(before_finished, HexDecode(cv));
  const ByteView finished = ByteView(*flight).last(36);
  EXPECT_EQ(HexEncode(ByteView(finished).first(4)), "14000020");
  EXPECT_EQ(HexEncode(ByteView(finished).subspan(4)),
            HexEncode(keys.ServerFinished(Hash(HashAlg::kSha256, before_finished))));
  Bytes all = hellos;
  Append(all, *flight);
  EXPECT_EQ(HexEncode(transcript.Current()), HexEncode(Hash(HashAlg::kSha256, all)));
}

TEST(HandshakeTest, ServerFlightFailsWithItsSigner) {
  const Bytes chain[1] = {HexDecode("01")};
  ServerFlightSpec spec;
  spec.certificate_chain = chain;
  spec.signature_scheme = sig::kEd25519;
  spec.sign = [](ByteView) -> base::Result<Bytes> { return base::Fail("the key is gone"); };
  RunningHash transcript(HashAlg::kSha256);
  auto flight = BuildServerFlight(spec, Keys(), transcript);
  ASSERT_FALSE(flight.has_value());
  EXPECT_EQ(flight.error().Text(), "the key is gone");
}

}  // namespace
}  // namespace platform::tls
