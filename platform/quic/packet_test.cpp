/*
 * Checks packet protection and header coding against fixed byte vectors and by round trips. The
 * protection tests derive keys from a secret, then seal or open packets in the order a connection
 * would: parse the header, unmask it, then decrypt with the full packet number. The remaining
 * tests cover packet number decoding, varints at their size limits, and headers that must be
 * refused.
 */
#include <gtest/gtest.h>

#include "platform/quic/packet.h"

namespace platform::quic {
namespace {

using tls::HexDecode;
using tls::HexEncode;

// The Destination Connection ID of the client's first Initial. Both sides' Initial secrets come
// from it, so the client, server and Retry tests share it.
const Bytes kDcid = HexDecode("8394c8f03e515708");

TEST(Protection, InitialKeysOfBothSides) {
  // The client's secret comes first in the pair and the server's second; the later tests pick one
  // with `.first` or `.second` according to who sent the packet.
  auto [client, server] = InitialSecrets(kDcid);
  EXPECT_EQ(HexEncode(client), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(HexEncode(server), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
  auto ck = PacketKeys::FromSecret(InitialSuite(), client);
  auto sk = PacketKeys::FromSecret(InitialSuite(), server);
  ASSERT_TRUE(ck && sk);
  EXPECT_EQ(HexEncode((*ck)->key()), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(HexEncode((*ck)->iv()), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(HexEncode((*sk)->key()), "cf3a5331653c364c88f0f379b6067e37");
  EXPECT_EQ(HexEncode((*sk)->iv()), "0ac1493ca1905853b0bba03e");
}

// The client's first Initial: a CRYPTO frame with the ClientHello, padded to 1162 bytes,
// packet number 2 in four bytes.
TEST(Protection, SealsTheSampleClientInitial) {
  const Bytes crypto = HexDecode(
      "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c0000041301130201000"
      "0c000000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d0017001800100007000504616c706e0005"
      "00050100000000003300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b"
      "0003020304000d0010000e0403050306030203080408050806002d00020101001c00024001003900320408ffffffffffffffff0"
      "5048000ffff07048000ffff0801100104800075300901100f088394c8f03e51570806048000ffff");
  auto keys = PacketKeys::FromSecret(InitialSuite(), InitialSecrets(kDcid).first);
  ASSERT_TRUE(keys);
  Bytes out;
  // The offset is 18: first byte, version, dcid length and 8 bytes, scid length, token length, and
  // the two-byte packet length.
  const size_t pn_offset = WriteLongHeader(out, PacketType::kInitial, kVersion1, kDcid, {}, {}, 2, 4);
  tls::Append(out, crypto);
  // 18 + 4 + 1162 is 1184 bytes, and the 16-byte tag added by SealPacket makes the 1200 checked
  // below. The zeros after the CRYPTO frame are PADDING.
  out.resize(pn_offset + 4 + 1162, 0);
  ASSERT_TRUE(SealPacket(out, 0, pn_offset, 4, 2, true, **keys));
  ASSERT_EQ(out.size(), 1200u);
  // Protected header and the first ciphertext bytes, which are the sample.
  EXPECT_EQ(HexEncode(ByteView(out).first(38)),
            "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9b");

  // The server opens it again.
  auto h = ParseHeader(out, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kInitial);
  EXPECT_EQ(HexEncode(h->dcid), "8394c8f03e515708");
  Bytes scratch;
  // Opening uses the sender's secret, here the client's, derived again from the connection ID read
  // off the wire.
  auto opener = PacketKeys::FromSecret(InitialSuite(), InitialSecrets(h->dcid).first);
  auto u = RemoveHeaderProtection(*h, (*opener)->hp(), scratch);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pn_len, 4u);
  EXPECT_EQ(u->truncated, 2u);
  // The full number is passed as 2 directly, since the truncated value already equals it;
  // unmasking has to come first because it fills the header in `scratch`.
  auto payload = DecryptPayload(*h, *u, 2, **opener, scratch);
  ASSERT_TRUE(payload);
  // Only the leading bytes are compared, as the payload also holds the padding.
  EXPECT_EQ(Bytes(payload->begin(), payload->begin() + static_cast<std::ptrdiff_t>(crypto.size())), crypto);
  // A flipped ciphertext bit fails authentication.
  out[100] ^= 1;
  // Byte 100 lies past the sample, which ends at 37, so header protection still comes off
  // correctly and only decryption notices the change.
  auto h2 = ParseHeader(out, 0);
  auto u2 = RemoveHeaderProtection(*h2, (*opener)->hp(), scratch);
  ASSERT_TRUE(u2);
  EXPECT_FALSE(DecryptPayload(*h2, *u2, 2, **opener, scratch));
}

TEST(Protection, OpensTheSampleServerInitial) {
  const Bytes packet = HexDecode(
      "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a9"
      "9f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd9"
      "3795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee");
  // The header holds views into `packet`, which must therefore outlive `h`.
  auto h = ParseHeader(packet, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(HexEncode(h->scid), "f067a5502a4262b5");
  // The server's keys still come from the client's original connection ID, not from an ID carried
  // in this packet.
  auto keys = PacketKeys::FromSecret(InitialSuite(), InitialSecrets(kDcid).second);
  Bytes scratch;
  auto u = RemoveHeaderProtection(*h, (*keys)->hp(), scratch);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->truncated, 1u);
  EXPECT_EQ(u->pn_len, 2u);
  auto payload = DecryptPayload(*h, *u, 1, **keys, scratch);
  ASSERT_TRUE(payload);
  EXPECT_EQ(HexEncode(*payload),
            "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100"
            "002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304");
}

TEST(Protection, RetryIntegrityTag) {
  const Bytes retry = HexDecode("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  // The tag is the last 16 bytes and covers what precedes it, together with the original
  // connection ID, which the Retry itself does not repeat.
  EXPECT_EQ(HexEncode(RetryIntegrityTag(kDcid, ByteView(retry).first(retry.size() - 16))),
            "04a265ba2eff4d829058fb3f0f2496ba");
  auto h = ParseHeader(retry, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kRetry);
  // A Retry has no token length field: the token is whatever lies between the source connection ID
  // and the tag.
  EXPECT_EQ(std::string(h->token.begin(), h->token.end()), "token");
}

// ChaCha20-Poly1305 short header packet with key update secret.
TEST(Protection, ChaChaShortHeaderAndKeyUpdate) {
  const auto* suite = tls::FindCipherSuite(tls::suite::kChaCha20Poly1305Sha256);
  const Bytes secret = HexDecode("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  auto keys = PacketKeys::FromSecret(*suite, secret);
  ASSERT_TRUE(keys);
  EXPECT_EQ(HexEncode((*keys)->key()), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(HexEncode((*keys)->iv()), "e0459b3474bdd0e44a41c144");
  // A key update derives the next secret from the current one, so no handshake data is needed
  // here.
  auto next = (*keys)->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(HexEncode((*next)->secret()), "122a60760a773ea00aef5ce79659787ac3e22bdd78d4ae38b4bd8b7bb9dd6b6d");
  Bytes out;
  const uint64_t pn = 654360564;
  // The number is 0x2700bff4, and three bytes carry only its low part, 0x00bff4; the full value
  // still goes to SealPacket for the nonce.
  const size_t pn_offset = WriteShortHeader(out, {}, false, false, pn, 3);
  // One payload byte and three number bytes make the minimum of 4, so the sample is exactly the
  // 16-byte tag.
  out.push_back(0x01);  // PING
  ASSERT_TRUE(SealPacket(out, 0, pn_offset, 3, pn, false, **keys));
  EXPECT_EQ(HexEncode(out), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
}

// Peek's keystream against each AEAD's own encryption, and the scattered opening against
// the plain one: the same plaintext wherever the pieces split it, and a bad tag refused.
TEST(Protection, PeekAndScatteredOpenAgreeWithTheAead) {
  const uint16_t suites[] = {tls::suite::kAes128GcmSha256, tls::suite::kAes256GcmSha384,
                             tls::suite::kChaCha20Poly1305Sha256};
  Bytes plain(5000);
  // The i >> 8 term keeps the pattern from repeating every 256 bytes: index 0 gives 0 and index
  // 256 gives 1, so a misplaced block shows up.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  const Bytes header = HexDecode("41b01fd24a586a9cf3");
  for (uint16_t id : suites) {
    const auto* suite = tls::FindCipherSuite(id);
    ASSERT_NE(suite, nullptr);
    SCOPED_TRACE(id);
    // The secret is as long as the suite's hash output: 48 bytes for SHA-384, 32 for SHA-256.
    Bytes secret(suite->hash == tls::HashAlg::kSha384 ? 48 : 32, 0x5c);
    auto keys = PacketKeys::FromSecret(*suite, secret);
    ASSERT_TRUE(keys);
    for (uint64_t pn : {uint64_t{0}, uint64_t{77}, uint64_t{0x3fffffff}}) {
      Bytes sealed(plain.size() + tls::kAeadTagSize);
      const ByteView parts[1] = {plain};
      ASSERT_TRUE((*keys)->SealParts(pn, header, parts, sealed.data()));
      // 16 and 17 sit on either side of an AES block boundary, and kPeekMax is the largest length
      // accepted.
      for (size_t n : {size_t{1}, size_t{16}, size_t{17}, PacketKeys::kPeekMax}) {
        uint8_t peek[PacketKeys::kPeekMax];
        ASSERT_TRUE((*keys)->Peek(pn, sealed, n, peek));
        EXPECT_EQ(Bytes(peek, peek + n), Bytes(plain.begin(), plain.begin() + static_cast<long>(n))) << pn << " " << n;
      }
      // The buffer has room for the oversized request, so a refusal is the only thing under test.
      uint8_t too_many[PacketKeys::kPeekMax + 1];
      EXPECT_FALSE((*keys)->Peek(pn, sealed, sizeof too_many, too_many));
      struct Split {
        size_t a, b;  // the first two pieces; the third takes the rest
      };
      // These cover empty pieces in each position and cuts off block boundaries: {3, 100} leaves
      // 4897 bytes for the third piece, while {0, 5000} leaves none.
      for (Split sp : {Split{0, 5000}, Split{3, 100}, Split{64, 4000}, Split{17, 0}}) {
        Bytes out(plain.size(), 0);
        const std::span<uint8_t> all(out);
        const std::span<uint8_t> outs[3] = {all.first(sp.a), all.subspan(sp.a, sp.b), all.subspan(sp.a + sp.b)};
        ASSERT_TRUE((*keys)->OpenScattered(pn, header, sealed, outs)) << sp.a << " " << sp.b;
        EXPECT_EQ(out, plain);
        // Pieces that do not add up to the plaintext are refused.
        if (sp.a + sp.b != plain.size()) {
          // Dropping the third piece leaves the room short. The {0, 5000} split is skipped because
          // its first two pieces already hold everything.
          EXPECT_FALSE((*keys)->OpenScattered(pn, header, sealed, std::span<const std::span<uint8_t>>(outs, 2)));
        }
      }
      // Three separate inputs to authentication are broken in turn: the tag, the header used as
      // associated data, and the packet number that forms the nonce.
      Bytes bad = sealed;
      bad.back() ^= 1;
      Bytes out(plain.size());
      const std::span<uint8_t> one[1] = {out};
      EXPECT_FALSE((*keys)->OpenScattered(pn, header, bad, one));
      Bytes other_header = header;
      other_header[1] ^= 1;
      EXPECT_FALSE((*keys)->OpenScattered(pn, other_header, sealed, one));
      EXPECT_FALSE((*keys)->OpenScattered(pn + 1, header, sealed, one));
    }
  }
}

TEST(Packet, NumberDecodingAndVarints) {
  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 2), 0xa82f9b32u);
  struct Case {
    uint64_t largest, truncated;
    size_t len;
    uint64_t want;
  };
  // The result is the value nearest to largest + 1 that ends in the truncated bits. After 300,
  // 0xff could be 511 or 255; 511 is more than 128 above 301, so 255 wins.
  for (const Case& c : {Case{0, 1, 1, 1}, Case{255, 0, 1, 256}, Case{300, 0xff, 1, 255}, Case{65535, 0, 2, 65536}}) {
    EXPECT_EQ(DecodePacketNumber(c.largest, c.truncated, c.len), c.want);
  }
  // The values pair up around each change of encoded size, from 1 to 2, 4 and 8 bytes, and end at
  // the largest varint.
  for (uint64_t v : {uint64_t{0}, uint64_t{63}, uint64_t{64}, uint64_t{16383}, uint64_t{16384}, uint64_t{1073741823},
                     uint64_t{1073741824}, kMaxVarint}) {
    Bytes b;
    PutVarint(b, v);
    Cursor c(b);
    uint64_t got;
    ASSERT_TRUE(c.Varint(got));
    EXPECT_EQ(got, v);
    // An empty cursor shows that the reader consumed exactly the bytes the writer produced.
    EXPECT_TRUE(c.Empty());
  }
  // RFC 9000 appendix A.1 examples.
  for (auto [hex, want] :
       {std::pair{"c2197c5eff14e88c", uint64_t{151288809941952652}}, std::pair{"9d7f3e7d", uint64_t{494878333}},
        std::pair{"7bbd", uint64_t{15293}}, std::pair{"25", uint64_t{37}}}) {
    // The top two bits give the size and the rest the value: 7bbd starts with 01, so two bytes,
    // and clearing that prefix leaves 0x3bbd, which is 15293.
    Bytes b = HexDecode(hex);
    Cursor c(b);
    uint64_t got;
    ASSERT_TRUE(c.Varint(got));
    EXPECT_EQ(got, want);
  }
}

TEST(Packet, MalformedHeadersFail) {
  for (const char* hex : {"", "c0", "c000000001", "c00000000115" /* dcid length 21 */,
                          "c000000001000000" /* length past the end */, "00" /* fixed bit clear */}) {
    // The 8 matters only for the short header case, as long headers carry their own connection ID
    // lengths. The decoded temporary lives until the check is done.
    EXPECT_FALSE(ParseHeader(HexDecode(hex), 8)) << hex;
  }
}

}  // namespace
}  // namespace platform::quic
