// Encrypted Client Hello: configuration lists, the outer and inner hellos on the wire, and
// the client against a server that holds the keys (accepting, rejecting, after a
// HelloRetryRequest).
#include "platform/tls/ech.h"

#include <gtest/gtest.h>

#include "platform/tls/client.h"
#include "platform/tls/errors.h"
#include "platform/tls/testkit/ech_server.h"
#include "platform/tls/testkit/scripted_server.h"

namespace platform::tls {
namespace {

using testkit::EchConfigList;
using testkit::EchKey;
using testkit::EchKeyOptions;
using testkit::EchOpener;
using testkit::MakeEchKey;
using testkit::ParseClientHello;
using testkit::ScriptedServer;

// The host name of a ClientHello's server_name, empty without one.
std::string SniOf(ByteView hello) {
  auto p = ParseClientHello(hello);
  if (!p) return "?";
  const Bytes* sni = p->Extension(ext::kServerName);
  if (!sni || sni->size() < 5) return "";
  return std::string(sni->begin() + 5, sni->end());
}

// A deterministic random source: 0, 1, 2, ... from `start`.
RandomFn CountingRandom(uint8_t start) {
  auto next = std::make_shared<uint8_t>(start);
  return [next](std::span<uint8_t> out) {
    for (auto& b : out) b = (*next)++;
  };
}

Bytes ConfigBytes(EchKeyOptions o) {
  o.ikm = Bytes(32, 0x42);
  return MakeEchKey(o).config.raw;
}

TEST(EchConfigTest, ParseAndSelect) {
  const Bytes good = ConfigBytes({});
  Bytes other_version = good;
  other_version[1] = 0x0c;  // 0xfe0c
  Bytes truncated = good;
  truncated.pop_back();
  struct Case {
    const char* name;
    Bytes list;
    bool parses;
    std::optional<ech::CipherSuite> selected;  // none: nothing usable
  };
  const ech::CipherSuite aes{hpke::kKdfHkdfSha256, hpke::kAeadAes128Gcm};
  const ech::CipherSuite chacha{hpke::kKdfHkdfSha256, hpke::kAeadChaCha20Poly1305};
  const Case cases[] = {
      // Its length prefix announces 257 bytes where 4 follow.
      {"failing_list", {0x01, 0x01, 0x04, 0x05, 0x01, 0x04}, false, std::nullopt},
      {"empty_list", {0x00, 0x00}, false, std::nullopt},
      {"truncated_config", ech::EncodeConfigList({truncated}), false, std::nullopt},
      {"one_config", ech::EncodeConfigList({good}), true, aes},
      {"unknown_version_skipped", ech::EncodeConfigList({other_version, good}), true, aes},
      {"only_unknown_version", ech::EncodeConfigList({other_version}), true, std::nullopt},
      {"aes256_not_offered", ech::EncodeConfigList({ConfigBytes({.suites = {{1, 2}}})}), true, std::nullopt},
      {"first_usable_suite", ech::EncodeConfigList({ConfigBytes({.suites = {{1, 2}, {2, 1}, chacha, aes}})}), true,
       chacha},
      {"mandatory_extension", ech::EncodeConfigList({ConfigBytes({.extensions = {{0x8001, {}}}})}), true, std::nullopt},
      {"optional_extension", ech::EncodeConfigList({ConfigBytes({.extensions = {{0x0001, {1, 2}}}})}), true, aes},
      {"ip_public_name", ech::EncodeConfigList({ConfigBytes({.public_name = "192.0.2.1"})}), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ech::ParseConfigList(c.list);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    auto sel = ech::Select(*parsed);
    ASSERT_EQ(sel.has_value(), c.selected.has_value());
    if (sel) {
      EXPECT_EQ(sel->suite, *c.selected);
    }
  }

  // The fields of a configuration come back as encoded.
  auto parsed = ech::ParseConfigList(ech::EncodeConfigList({ConfigBytes(
      {.config_id = 9, .public_name = "cover.test", .maximum_name_length = 40, .extensions = {{0x0001, {1, 2}}}})}));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 1u);
  const ech::Config& cfg = (*parsed)[0];
  EXPECT_EQ(cfg.config_id, 9);
  EXPECT_EQ(cfg.public_name, "cover.test");
  EXPECT_EQ(cfg.maximum_name_length, 40);
  EXPECT_EQ(cfg.public_key.size(), 32u);
  ASSERT_EQ(cfg.extensions.size(), 1u);
  EXPECT_EQ(cfg.extensions[0].second, (Bytes{1, 2}));
  EXPECT_EQ(ech::EncodeConfig(cfg), cfg.raw);
}

TEST(EchConfigTest, InnerPaddingFollowsTheNameLength) {
  // A 100-byte body (session id already empty) with a name of 11 bytes.
  Bytes msg = {1, 0, 0, 100 + 32};
  msg.resize(4 + 100 + 32, 0);
  const size_t sid_offset = 4 + 2 + 32 + 1;
  msg[sid_offset - 1] = 32;
  struct Case {
    std::string name;
    uint8_t max_len;
    size_t size;
  };
  const Case cases[] = {
      {"secret.test", 32, 128},  // 100 + 21 rounded up to 32
      {"secret.test", 0, 128},   // 100 rounded up
      {"secret.test", 11, 128},  // the name fills the length
      {"secret.test", 60, 160},  // 100 + 49
      {"", 32, 160},             // no name: 32 + 9 more
      {"192.0.2.1", 20, 160},    // an address is no name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.max_len));
    Bytes encoded = ech::EncodeInner(msg, sid_offset, 32, c.name, c.max_len);
    EXPECT_EQ(encoded.size(), c.size);
    EXPECT_EQ(encoded[2 + 32], 0);  // the session id is empty
  }
}

class EchClientTest : public ::testing::Test {
 protected:
  EchClientTest() : key_(MakeEchKey({.public_name = "scripted.test"})) {}

  // The inner name is not the scripted server's; the test's verifier checks its chain.
  ClientConfig Config(Bytes list) {
    ClientConfig c;
    c.server_name = "secret.test";
    c.hello = DefaultHelloSpec({"h2", "http/1.1"});
    c.verify.skip_builtin = true;
    const Bytes cert = srv_.certificate();
    c.verify.verify = [cert](const PeerInfo& info) -> base::Result<void> {
      if (info.chain.size() != 1 || info.chain[0] != cert) return base::Fail("unexpected chain");
      return base::Ok();
    };
    const Bytes roots[] = {cert};
    c.verify.roots = *TrustStore::FromDer(roots);
    c.ech_config_list = std::move(list);
    return c;
  }

  // The client's first hello opened by the server; the server goes on with the inner one.
  Bytes OpenFirst(Client& c, EchOpener& opener) {
    EXPECT_TRUE(c.Start().has_value());
    const Bytes outer = testkit::ClientHelloFromRecords(c.TakeOutput());
    auto inner = opener.Open(outer);
    EXPECT_TRUE(inner.has_value() && inner->has_value());
    if (!inner || !*inner) return {};
    EXPECT_TRUE(srv_.FromClient(ScriptedServer::Plain(ContentType::kHandshake, **inner)).has_value());
    outer_ = outer;
    return **inner;
  }

  static Bytes RandomOf(ByteView hello) { return ParseClientHello(hello)->random; }

  EchKey key_;
  ScriptedServer srv_;
  Bytes outer_;
};

TEST_F(EchClientTest, OuterAndInnerHelloOnTheWire) {
  const EchKey key = MakeEchKey({.config_id = 7, .public_name = "public.test", .ikm = Bytes(32, 0x42)});
  ClientConfig cfg = Config(EchConfigList({key}));
  cfg.random = CountingRandom(0);
  Client c(cfg);
  EchOpener opener({key});
  ASSERT_TRUE(c.Start().has_value());
  const Bytes outer = testkit::ClientHelloFromRecords(c.TakeOutput());
  auto inner = opener.Open(outer);
  ASSERT_TRUE(inner.has_value() && inner->has_value());

  EXPECT_EQ(SniOf(outer), "public.test");
  EXPECT_EQ(SniOf(**inner), "secret.test");
  auto po = ParseClientHello(outer);
  auto pi = ParseClientHello(**inner);
  EXPECT_EQ(po->session_id, pi->session_id);
  EXPECT_NE(po->random, pi->random);
  // The key shares are the same in both, so either answer finds its key.
  EXPECT_EQ(po->key_shares, pi->key_shares);
  EXPECT_EQ(*pi->Extension(ext::kEncryptedClientHello), Bytes{ech::kInner});
  // The inner hello offers TLS 1.3 alone.
  EXPECT_EQ(*pi->Extension(ext::kSupportedVersions), (Bytes{0x02, 0x03, 0x04}));

  // Outer: type, HKDF-SHA256, AES-128-GCM, config id 7, the 32-byte encapsulated key, the
  // payload of the padded inner hello and its tag.
  const Bytes& e = *po->Extension(ext::kEncryptedClientHello);
  const Bytes encoded = opener.last_encoded();
  ASSERT_EQ(e.size(), 1 + 4 + 1 + 2 + 32 + 2 + encoded.size() + 16);
  EXPECT_EQ(HexEncode(ByteView(e).first(8)), "0000010001070020");
  EXPECT_EQ(HexEncode(ByteView(e).subspan(8, 32)), "3bf69b3ae901f062036ae495fd7612c361d18b0e1da19aab8cc46d4463bb990b");
  EXPECT_EQ(encoded.size() % 32, 0u);
  // EncodedClientHelloInner: the inner body with an empty session id, the marker last, and
  // 21 bytes of padding for the name (32 - 11) plus 23 to the next multiple of 32.
  EXPECT_EQ(HexEncode(encoded),
            "0303000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f00"
            "0012130113021303c02bc02fc02cc030cca9cca80100"
            "0099"
            "00000010000e00000b7365637265742e74657374"
            "00170000"
            "ff0100010000"
            "0a00080006001d00170018"
            "000b00020100"
            "0010000e000c02683208687474702f312e31"
            "000d0018001604030804040105030805050108060601080708090603"
            "003300260024001d0020ca0ff4a4b789fc3063bb068e648933f844a9d284c6bd7f6ba2cb0d44089c100b"
            "002d00020101"
            "002b0003020304"
            "fe0d000101" +
                std::string(44 * 2, '0'));
}

TEST_F(EchClientTest, AcceptedInnerHelloCarriesTheConnection) {
  Client c(Config(EchConfigList({key_})));
  EchOpener opener({key_});
  const Bytes inner = OpenFirst(c, opener);
  ASSERT_FALSE(inner.empty());
  EXPECT_EQ(SniOf(outer_), "scripted.test");
  EXPECT_EQ(SniOf(inner), "secret.test");

  auto sh = srv_.Hello({.ech_accept_inner_random = RandomOf(inner)});
  ASSERT_TRUE(sh.has_value());
  ASSERT_TRUE(c.Feed(*sh).has_value());
  auto r = c.Feed(*srv_.Flight());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(c.HandshakeDone());
  EXPECT_TRUE(c.state().ech_accepted);
  EXPECT_EQ(c.state().server_name, "secret.test");
  // Both sides keyed the connection from the inner transcript.
  ASSERT_TRUE(c.Write(AsBytes("ping")).has_value());
  ASSERT_TRUE(srv_.FromClient(c.TakeOutput()).has_value());
  EXPECT_EQ(srv_.ClientRecords().back().second, Bytes(AsBytes("ping").begin(), AsBytes("ping").end()));
}

TEST_F(EchClientTest, RejectedOfferEndsWithTheRetryConfigurations) {
  const EchKey fresh = MakeEchKey({.config_id = 9, .public_name = "scripted.test"});
  const Bytes retry = EchConfigList({fresh});
  struct Case {
    const char* name;
    std::string public_name;
    bool send_retry;
    bool rejected;  // ends with ech_required and the retry list
  };
  const Case cases[] = {
      {"with_retry_configs", "scripted.test", true, true},
      {"without_retry_configs", "scripted.test", false, true},
      // The certificate does not prove the public name: nothing from the server is taken.
      {"wrong_public_name", "other.test", true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedServer srv;
    const EchKey offered = MakeEchKey({.public_name = tc.public_name});
    Client c(Config(EchConfigList({offered})));
    ASSERT_TRUE(c.Start().has_value());
    // A server without the key answers the outer hello.
    ASSERT_TRUE(srv.FromClient(c.TakeOutput()).has_value());
    ASSERT_TRUE(c.Feed(*srv.Hello()).has_value());
    testkit::FlightOptions f;
    if (tc.send_retry) f.encrypted_extensions.emplace_back(ext::kEncryptedClientHello, retry);
    auto r = c.Feed(*srv.Flight(f));
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(c.HandshakeDone());
    EXPECT_FALSE(c.state().ech_accepted);
    const ech::Rejected* rej = r.error().As<ech::Rejected>();
    ASSERT_EQ(rej != nullptr, tc.rejected) << r.error().Text();
    ASSERT_TRUE(srv.FromClient(c.TakeOutput()).has_value());
    ASSERT_FALSE(srv.ClientRecords().empty());
    const auto& last = srv.ClientRecords().back();
    ASSERT_EQ(last.first, ContentType::kAlert);
    if (tc.rejected) {
      EXPECT_EQ(AlertOf(r.error())->alert, Alert::kEchRequired);
      EXPECT_EQ(last.second[1], static_cast<uint8_t>(Alert::kEchRequired));
      EXPECT_EQ(rej->retry_configs, tc.send_retry ? retry : Bytes());
      // No Finished went out: the connection never carried data.
      for (const auto& m : srv.ClientMessages()) EXPECT_NE(m[0], static_cast<uint8_t>(HandshakeType::kFinished));
    } else {
      EXPECT_NE(last.second[1], static_cast<uint8_t>(Alert::kEchRequired));
    }
  }
}

TEST_F(EchClientTest, HelloRetryRequest) {
  struct Case {
    const char* name;
    bool hrr_confirms;
    bool sh_confirms;
    bool done;
    std::optional<Alert> alert;
  };
  const Case cases[] = {
      {"accepted_in_both", true, true, true, std::nullopt},
      {"rejected_at_retry", false, false, false, Alert::kEchRequired},
      {"retry_accepts_server_hello_does_not", true, false, false, Alert::kIllegalParameter},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedServer srv;
    Client c(Config(EchConfigList({key_})));
    EchOpener opener({key_});
    ASSERT_TRUE(c.Start().has_value());
    const Bytes outer1 = testkit::ClientHelloFromRecords(c.TakeOutput());
    auto inner1 = opener.Open(outer1);
    ASSERT_TRUE(inner1.has_value() && inner1->has_value());
    const Bytes& first = tc.hrr_confirms ? **inner1 : outer1;
    ASSERT_TRUE(srv.FromClient(ScriptedServer::Plain(ContentType::kHandshake, first)).has_value());
    testkit::ServerHelloOptions hrr{.group = group::kSecp256r1, .hello_retry = true};
    if (tc.hrr_confirms) hrr.ech_accept_inner_random = RandomOf(**inner1);
    auto hrr_record = srv.Hello(hrr);
    ASSERT_TRUE(hrr_record.has_value());
    auto fed = c.Feed(*hrr_record);
    ASSERT_TRUE(fed.has_value()) << fed.error().Text();

    const Bytes outer2 = testkit::ClientHelloFromRecords(c.TakeOutput());
    ASSERT_FALSE(outer2.empty());
    EXPECT_EQ(SniOf(outer2), "scripted.test");
    auto inner2 = opener.Open(outer2);  // the same HPKE context, one message on
    ASSERT_TRUE(inner2.has_value() && inner2->has_value()) << (inner2 ? "" : inner2.error().Text());
    EXPECT_EQ(SniOf(**inner2), "secret.test");
    EXPECT_EQ(ParseClientHello(**inner2)->key_shares.at(0).first, group::kSecp256r1);
    const Bytes& second = tc.hrr_confirms ? **inner2 : outer2;
    ASSERT_TRUE(srv.FromClient(ScriptedServer::Plain(ContentType::kHandshake, second)).has_value());
    testkit::ServerHelloOptions sh{.group = group::kSecp256r1};
    if (tc.sh_confirms) sh.ech_accept_inner_random = RandomOf(**inner2);
    auto r = c.Feed(*srv.Hello(sh));
    if (r) r = c.Feed(*srv.Flight());
    EXPECT_EQ(c.HandshakeDone(), tc.done);
    if (tc.done) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_TRUE(c.state().ech_accepted);
      EXPECT_TRUE(c.state().hello_retry);
      ASSERT_TRUE(c.Write(AsBytes("x")).has_value());
      ASSERT_TRUE(srv.FromClient(c.TakeOutput()).has_value());
      EXPECT_EQ(srv.ClientRecords().back().second, Bytes{'x'});
    } else {
      ASSERT_FALSE(r.has_value());
      ASSERT_NE(AlertOf(r.error()), nullptr);
      EXPECT_EQ(AlertOf(r.error())->alert, *tc.alert) << r.error().Text();
    }
  }
}

TEST_F(EchClientTest, UnusableListSendsNothing) {
  const Bytes lists[] = {
      {0x01, 0x01, 0x04, 0x05, 0x01, 0x04},
      EchConfigList({MakeEchKey({.suites = {{1, 2}}})}),
  };
  for (const auto& list : lists) {
    Client c(Config(list));
    EXPECT_FALSE(c.Start().has_value());
    EXPECT_TRUE(c.TakeOutput().empty());
  }
}

}  // namespace
}  // namespace platform::tls
