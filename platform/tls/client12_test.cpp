// The client's TLS 1.2 path against a server played by the test: a whole handshake with
// data both ways, then wrong messages at exact points, each refused with its alert.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/tls/client.h"
#include "platform/tls/errors.h"
#include "platform/tls/testkit/scripted_server12.h"

namespace platform::tls {
namespace {

using testkit::Flight12Options;
using testkit::ScriptedServer12;

// Plays both ends of a TLS 1.2 handshake in memory, carrying bytes by hand between the client and
// a scripted server. Bytes from TakeOutput go to FromClient, and the server's Hello, Finish and
// Seal results go back through Feed, in handshake order because each side derives its keys from
// what the other sent. The first test completes this exchange and then passes data both ways. The
// second changes one step per case and checks the error that Feed returns as well as the alert the
// server receives. Certificate checking is replaced by a callback that accepts everything, so
// other checks decide the outcome.
ClientConfig Config() {
  ClientConfig c;
  c.server_name = "scripted.test";
  c.hello = DefaultHelloSpec({"http/1.1"});
  // A suite the engine refuses: the server below may pick it.
  c.hello.cipher_suites.push_back(0xc009);  // ECDHE_ECDSA_WITH_AES_128_CBC_SHA
  // The scripted certificate does not go through the built-in check; the callback on the next line
  // stands in for it. The ServerKeyExchange signature is still verified, as the
  // corrupted-signature case below shows.
  c.verify.skip_builtin = true;
  c.verify.verify = [](const PeerInfo&) -> base::Result<void> { return base::Ok(); };
  return c;
}

// The alert the client sent last (in the clear or under its keys).
std::optional<Alert> SentAlert(Client& c, ScriptedServer12& srv) {
  // TakeOutput empties the client's queue, so the server sees these bytes once and in order. A
  // record it cannot open gives nullopt, which then fails the comparison with the expected alert.
  if (!srv.FromClient(c.TakeOutput())) return std::nullopt;
  const auto& recs = srv.ClientRecords();
  // An alert body is exactly two bytes, level then description. {2, 51}, for instance, is a fatal
  // decrypt_error, and the description at index 1 is what gets returned.
  if (recs.empty() || recs.back().first != ContentType::kAlert || recs.back().second.size() != 2) return std::nullopt;
  return static_cast<Alert>(recs.back().second[1]);
}

TEST(Client12Test, HandshakeAndDataBothWays) {
  // The two ways of deriving the master secret give different keys, so each needs its own complete
  // handshake with a new client and server.
  for (bool ems : {true, false}) {
    SCOPED_TRACE(ems ? "extended master secret" : "plain master secret");
    Client c(Config());
    ScriptedServer12 srv;
    ASSERT_TRUE(c.Start().has_value());
    ASSERT_TRUE(srv.FromClient(c.TakeOutput()).has_value());
    Flight12Options o;
    o.extended_master_secret = ems;
    auto flight = srv.Hello(o);
    ASSERT_TRUE(flight.has_value()) << flight.error().Text();
    auto fed = c.Feed(*flight);
    ASSERT_TRUE(fed.has_value()) << fed.error().Text();
    // This carries the client's key exchange and Finished. The server needs them before Finish,
    // since its own Finished covers the handshake up to that point and is sent under the shared
    // keys.
    auto took = srv.FromClient(c.TakeOutput());
    ASSERT_TRUE(took.has_value()) << took.error().Text();
    auto fin = srv.Finish();
    ASSERT_TRUE(fin.has_value());
    fed = c.Feed(*fin);
    ASSERT_TRUE(fed.has_value()) << fed.error().Text();
    ASSERT_TRUE(c.HandshakeDone());
    EXPECT_EQ(c.state().version, kVersionTls12);
    EXPECT_EQ(c.state().extended_master_secret, ems);

    ASSERT_TRUE(c.Write(AsBytes("ping")).has_value());
    ASSERT_TRUE(srv.FromClient(c.TakeOutput()).has_value());
    EXPECT_EQ(srv.ClientRecords().back().first, ContentType::kApplicationData);
    EXPECT_EQ(std::string(srv.ClientRecords().back().second.begin(), srv.ClientRecords().back().second.end()), "ping");
    ASSERT_TRUE(c.Feed(srv.Seal(ContentType::kApplicationData, AsBytes("pong"))).has_value());
    uint8_t buf[16];
    auto n = c.Read(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf, buf + *n), "pong");
  }
}

// Each case bends the server's first flight or its answer; the client must fail with the
// alert, and send it.
TEST(Client12Test, WrongServerMessagesAreRefused) {
  struct Case {
    const char* name;
    // Null when the first flight stays as it is and the case acts on the server's second answer
    // instead.
    std::function<void(Flight12Options&)> flight;
    bool corrupt_finished;
    // Bytes sent instead of the server's change_cipher_spec and Finished.
    std::function<Bytes(ScriptedServer12&)> instead;
    Alert alert;
  } cases[] = {
      {"signature does not verify", [](auto& o) { o.corrupt_signature = true; }, false, nullptr, Alert::kDecryptError},
      {"group not offered", [](auto& o) { o.group = group::kSecp521r1; }, false, nullptr, Alert::kIllegalParameter},
      {"signature scheme not offered", [](auto& o) { o.scheme = sig::kEcdsaSha1; }, false, nullptr,
       Alert::kIllegalParameter},
      {"CBC suite refused", [](auto& o) { o.suite = 0xc009; }, false, nullptr, Alert::kHandshakeFailure},
      {"suite not offered", [](auto& o) { o.suite = suite::kEcdheEcdsaAes256GcmSha384 + 0x100; }, false, nullptr,
       Alert::kIllegalParameter},
      {"RSA suite with an ECDSA certificate", [](auto& o) { o.suite = suite::kEcdheRsaAes128GcmSha256; }, false,
       nullptr, Alert::kUnsupportedCertificate},
      {"no ServerKeyExchange", [](auto& o) { o.omit_server_key_exchange = true; }, false, nullptr,
       Alert::kUnexpectedMessage},
      {"bad renegotiation_info",
       [](auto& o) {
         // The extension holds a one-byte length and then that many bytes, so {1, 0} claims
         // earlier verify data of one byte. In a first handshake this field has to be empty, which
         // is the single byte 0.
         o.renegotiation_info = {1, 0};
       },
       false, nullptr, Alert::kHandshakeFailure},
      {"TLS 1.3 extension",
       [](auto& o) {
         // The contents name group 0x001d with a zero-length key. The type alone is out of place
         // in a TLS 1.2 ServerHello, even though a client that offers TLS 1.3 sent key_share
         // itself.
         o.extra_extensions.push_back({ext::kKeyShare, {0, 0x1d, 0, 0}});
       },
       false, nullptr, Alert::kIllegalParameter},
      {"wrong Finished", nullptr, true, nullptr, Alert::kDecryptError},
      {"data before change_cipher_spec", nullptr, false,
       [](ScriptedServer12&) {
         const uint8_t junk[4] = {1, 2, 3, 4};
         return testkit::ScriptedServer::Plain(ContentType::kApplicationData, ByteView(junk, 4));
       },
       Alert::kUnexpectedMessage},
      {"Finished in the clear", nullptr, false,
       [](ScriptedServer12&) {
         // Twelve bytes is the length of TLS 1.2 verify data, so the message is well formed. It is
         // refused because it arrives unprotected where change_cipher_spec is due.
         const uint8_t v[12] = {};
         return testkit::ScriptedServer::Plain(ContentType::kHandshake,
                                               testkit::ScriptedServer::Message(HandshakeType::kFinished, v));
       },
       Alert::kUnexpectedMessage},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(Config());
    ScriptedServer12 srv;
    ASSERT_TRUE(c.Start().has_value());
    ASSERT_TRUE(srv.FromClient(c.TakeOutput()).has_value());
    Flight12Options o;
    if (tc.flight) tc.flight(o);
    auto flight = srv.Hello(o);
    ASSERT_TRUE(flight.has_value()) << flight.error().Text();
    auto fed = c.Feed(*flight);
    // Cases that bend the first flight normally fail in the Feed above and skip this block. The
    // others get past it and must fail on the second answer, so `fed` holds the result of
    // whichever step came last.
    if (fed) {
      ASSERT_TRUE(srv.FromClient(c.TakeOutput()).has_value());
      Bytes next;
      if (tc.instead) {
        next = tc.instead(srv);
      } else {
        auto fin = srv.Finish(tc.corrupt_finished);
        ASSERT_TRUE(fin.has_value()) << fin.error().Text();
        next = *fin;
      }
      fed = c.Feed(next);
    }
    ASSERT_FALSE(fed.has_value());
    EXPECT_FALSE(c.HandshakeDone());
    const AlertInfo* a = AlertOf(fed.error());
    ASSERT_NE(a, nullptr) << fed.error().Text();
    EXPECT_EQ(a->alert, tc.alert) << fed.error().Text();
    // The error returned to the caller and the alert on the wire are checked separately, as the
    // client could report one and send another.
    EXPECT_EQ(SentAlert(c, srv), tc.alert);
  }
}

}  // namespace
}  // namespace platform::tls
