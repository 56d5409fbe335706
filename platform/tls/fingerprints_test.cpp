// Browser fingerprints: the Chrome hello field by field, every fingerprint builds and is
// stable, and the engine features they need against the scripted server.
#include "platform/tls/fingerprints.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <set>

#include "platform/tls/client.h"
#include "platform/tls/hybrid.h"
#include "platform/tls/testkit/scripted_server.h"

namespace platform::tls {
namespace {

using testkit::ParseClientHello;
using testkit::ScriptedServer;

// A deterministic random source: a counter run through SHA-256.
RandomFn Fixed(uint64_t seed) {
  auto state = std::make_shared<uint64_t>(seed);
  return [state](std::span<uint8_t> out) {
    size_t off = 0;
    while (off < out.size()) {
      uint8_t in[8], d[32];
      for (int i = 0; i < 8; ++i) in[i] = static_cast<uint8_t>(*state >> (8 * i));
      ++*state;
      SHA256(in, 8, d);
      const size_t n = std::min<size_t>(32, out.size() - off);
      std::copy(d, d + n, out.begin() + static_cast<std::ptrdiff_t>(off));
      off += n;
    }
  };
}

const GreaseValues kGrease = {0x1a1a, 0x2a2a, 0x3a3a, 0x4a4a, 0x5a5a, 0x6a6a};

ClientConfig ConfigFor(const Fingerprint& fp, uint64_t seed = 1) {
  ClientConfig c;
  c.server_name = "example.test";
  auto spec = HelloSpecFor(fp, Fixed(seed));
  EXPECT_TRUE(spec.has_value()) << fp.client << " " << fp.version;
  if (spec) c.hello = *spec;
  c.random = Fixed(seed);
  c.grease = kGrease;
  return c;
}

std::vector<uint16_t> U16s(ByteView b, size_t prefix) {
  std::vector<uint16_t> out;
  for (size_t i = prefix; i + 1 < b.size(); i += 2) out.push_back(static_cast<uint16_t>(b[i] << 8 | b[i + 1]));
  return out;
}

std::vector<uint16_t> Types(const testkit::ParsedClientHello& h) {
  std::vector<uint16_t> t;
  for (const auto& [type, _] : h.extensions) t.push_back(type);
  return t;
}

// A JA3-like text (version, suites, sorted extension types, groups), GREASE left out, and
// its digest: the order of a shuffling browser does not change it.
std::string Digest(ByteView raw) {
  auto h = ParseClientHello(raw);
  if (!h) return "";
  std::string text = std::to_string(raw[4] << 8 | raw[5]) + ",";
  for (uint16_t s : h->cipher_suites) {
    if (!IsGrease(s)) text += std::to_string(s) + "-";
  }
  std::vector<uint16_t> types;
  for (uint16_t t : Types(*h)) {
    if (!IsGrease(t)) types.push_back(t);
  }
  std::sort(types.begin(), types.end());
  text += ",";
  for (uint16_t t : types) text += std::to_string(t) + "-";
  text += ",";
  if (const Bytes* g = h->Extension(ext::kSupportedGroups)) {
    for (uint16_t v : U16s(*g, 2)) {
      if (!IsGrease(v)) text += std::to_string(v) + "-";
    }
  }
  uint8_t d[32];
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), d);
  return std::string(reinterpret_cast<char*>(d), 16);
}

TEST(ChromeHello, FieldByField) {
  Client c(ConfigFor({"Chrome", "auto"}));
  auto built = c.PrepareHello();
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  const Bytes& raw = (*built)->raw;
  // The same inputs give the same bytes.
  Client again(ConfigFor({"Chrome", "auto"}));
  ASSERT_EQ((*again.PrepareHello())->raw, raw);

  ASSERT_EQ(raw[0], 1);  // client_hello
  EXPECT_EQ(size_t(raw[1] << 16 | raw[2] << 8 | raw[3]), raw.size() - 4);
  EXPECT_EQ(raw[4] << 8 | raw[5], 0x0303);
  EXPECT_TRUE(std::equal((*built)->random.begin(), (*built)->random.end(), raw.begin() + 6));
  auto h = ParseClientHello(raw);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->session_id.size(), 32u);
  EXPECT_EQ(h->cipher_suites, (std::vector<uint16_t>{0x1a1a, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                                     0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035}));
  // GREASE first and last; the rest shuffled per connection, each once.
  const auto types = Types(*h);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), 0x3a3a);
  EXPECT_EQ(types.back(), 0x4a4a);
  std::multiset<uint16_t> got(types.begin() + 1, types.end() - 1);
  EXPECT_EQ(got, (std::multiset<uint16_t>{0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 17613, 65037}));

  EXPECT_EQ(U16s(*h->Extension(ext::kSupportedGroups), 2), (std::vector<uint16_t>{0x2a2a, 4588, 29, 23, 24}));
  EXPECT_EQ(U16s(*h->Extension(ext::kSignatureAlgorithms), 2),
            (std::vector<uint16_t>{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}));
  EXPECT_EQ(*h->Extension(ext::kAlpn), (Bytes{0, 12, 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}));
  EXPECT_EQ(*h->Extension(ext::kSupportedVersions), (Bytes{6, 0x5a, 0x5a, 3, 4, 3, 3}));
  EXPECT_EQ(*h->Extension(ext::kCompressCertificate), (Bytes{2, 0, 2}));
  EXPECT_EQ(*h->Extension(ext::kApplicationSettings), (Bytes{0, 3, 2, 'h', '2'}));
  EXPECT_EQ(*h->Extension(ext::kPskKeyExchangeModes), (Bytes{1, 1}));
  EXPECT_EQ(*h->Extension(ext::kEcPointFormats), (Bytes{1, 0}));
  EXPECT_EQ(*h->Extension(ext::kStatusRequest), (Bytes{1, 0, 0, 0, 0}));
  EXPECT_TRUE(h->Extension(ext::kSignedCertificateTimestamp)->empty());
  // Key shares: GREASE (one zero byte), the hybrid (1216 bytes), X25519.
  ASSERT_EQ(h->key_shares.size(), 3u);
  EXPECT_EQ(h->key_shares[0], (std::pair<uint16_t, Bytes>{0x2a2a, Bytes{0}}));
  EXPECT_EQ(h->key_shares[1].first, 4588);
  EXPECT_EQ(h->key_shares[1].second.size(), kX25519MlKem768ClientShareSize);
  EXPECT_EQ(h->key_shares[2].first, 29);
  EXPECT_EQ(h->key_shares[2].second.size(), 32u);
  // GREASE ECH: outer, HKDF-SHA256/AES-128-GCM, a config id, a 32-byte share, a payload.
  const Bytes& ech = *h->Extension(ext::kEncryptedClientHello);
  ASSERT_EQ(ech.size(), 1 + 4 + 1 + 2 + 32 + 2 + 208u);
  EXPECT_EQ(Bytes(ech.begin(), ech.begin() + 5), (Bytes{0, 0, 1, 0, 1}));
  // The server name.
  const Bytes& sni = *h->Extension(ext::kServerName);
  EXPECT_EQ(std::string(sni.begin() + 5, sni.end()), "example.test");

  // Another connection orders its extensions differently but keeps GREASE in place.
  Client other(ConfigFor({"Chrome", "auto"}, 99));
  auto h2 = ParseClientHello((*other.PrepareHello())->raw);
  ASSERT_TRUE(h2.has_value());
  EXPECT_NE(Types(*h2), types);
  EXPECT_EQ(Digest((*other.PrepareHello())->raw), Digest(raw));
}

struct Named {
  std::string client, version;
};

std::vector<Named> AllFingerprints() {
  return {{"Chrome", "58"},
          {"Chrome", "62"},
          {"Chrome", "70"},
          {"Chrome", "72"},
          {"Chrome", "83"},
          {"Chrome", "87"},
          {"Chrome", "96"},
          {"Chrome", "100"},
          {"Chrome", "102"},
          {"Chrome", "106_shuffle"},
          {"Chrome", "100_PSK"},
          {"Chrome", "112_PSK"},
          {"Chrome", "114_PSK"},
          {"Chrome", "115_PQ"},
          {"Chrome", "115_PQ_PSK"},
          {"Chrome", "120"},
          {"Chrome", "120_PQ"},
          {"Chrome", "131"},
          {"Chrome", "auto"},
          {"Edge", "85"},
          {"Edge", "106"},
          {"Edge", "auto"},
          {"360Browser", "7.5"},
          {"360Browser", "11.0"},
          {"QQBrowser", "11.1"},
          {"Firefox", "55"},
          {"Firefox", "56"},
          {"Firefox", "63"},
          {"Firefox", "65"},
          {"Firefox", "99"},
          {"Firefox", "102"},
          {"Firefox", "105"},
          {"Firefox", "120"},
          {"Firefox", "auto"},
          {"iOS", "111"},
          {"iOS", "12.1"},
          {"iOS", "13"},
          {"iOS", "auto"},
          {"Safari", "16.0"},
          {"Safari", "auto"},
          {"Android", "11"},
          {"Default", ""},
          {"Randomized", "0"},
          {"RandomizedALPN", "0"},
          {"RandomizedNoALPN", "0"}};
}

TEST(Fingerprints, EveryOneBuildsAndIsStable) {
  for (const auto& n : AllFingerprints()) {
    SCOPED_TRACE(n.client + " " + n.version);
    Fingerprint fp{n.client, n.version, n.client.starts_with("Randomized") ? std::optional<uint64_t>(7) : std::nullopt};
    Client a(ConfigFor(fp, 5)), b(ConfigFor(fp, 6));
    auto ha = a.PrepareHello();
    auto hb = b.PrepareHello();
    ASSERT_TRUE(ha.has_value()) << ha.error().Text();
    ASSERT_TRUE(hb.has_value());
    ASSERT_TRUE(ParseClientHello((*ha)->raw).has_value());
    EXPECT_EQ(Digest((*ha)->raw), Digest((*hb)->raw));
  }
}

TEST(Fingerprints, DigestsDifferBetweenBrowsers) {
  std::set<std::string> seen;
  for (Named n : std::vector<Named>{{"Chrome", "auto"},
                                    {"Firefox", "auto"},
                                    {"Safari", "auto"},
                                    {"iOS", "auto"},
                                    {"Android", "11"},
                                    {"Chrome", "58"},
                                    {"Firefox", "55"}}) {
    Client c(ConfigFor({n.client, n.version}));
    EXPECT_TRUE(seen.insert(Digest((*c.PrepareHello())->raw)).second) << n.client << " " << n.version;
  }
}

TEST(Fingerprints, UnknownNamesAndSeeds) {
  EXPECT_FALSE(HelloSpecFor({"chrome", "auto"}).has_value());
  EXPECT_FALSE(HelloSpecFor({"Chrome", "999"}).has_value());
  // A seed fixes a randomized shape; without one each call draws its own.
  auto digest_of = [](const Fingerprint& fp, uint64_t rnd) {
    ClientConfig c = ConfigFor(fp, rnd);
    Client cl(c);
    return Digest((*cl.PrepareHello())->raw);
  };
  Fingerprint seeded{"RandomizedALPN", "0", 42};
  EXPECT_EQ(digest_of(seeded, 1), digest_of(seeded, 2));
  std::set<std::string> unseeded;
  for (uint64_t r = 0; r < 8; ++r) unseeded.insert(digest_of({"RandomizedALPN", "0"}, r));
  EXPECT_GT(unseeded.size(), 1u);
  // The weights of the configuration: always TLS 1.3, X25519's share first.
  RandomizeWeights w;
  w.tls13_max = 1;
  w.p256_first_share = 0;
  for (uint64_t s = 0; s < 16; ++s) {
    auto spec = HelloSpecFor({"RandomizedNoALPN", "0", s, w});
    ASSERT_TRUE(spec.has_value());
    bool tls13 = false, alpn = false;
    for (const auto& e : spec->extensions) {
      if (auto* v = std::get_if<hello_ext::SupportedVersions>(&e)) tls13 = true, (void)v;
      if (auto* k = std::get_if<hello_ext::KeyShare>(&e)) {
        auto first = std::find_if(k->groups.begin(), k->groups.end(), [](uint16_t g) { return !IsGrease(g); });
        EXPECT_EQ(*first, group::kX25519);
      }
      alpn |= std::holds_alternative<hello_ext::Alpn>(e);
    }
    EXPECT_TRUE(tls13);
    EXPECT_FALSE(alpn);
  }
}

TEST(Padding, ToTargetLength) {
  struct Case {
    size_t target;
    bool has_padding;
  };
  ClientConfig base;
  base.server_name = "example.test";
  base.random = Fixed(3);
  base.hello = DefaultHelloSpec();
  Client plain(base);
  const size_t unpadded = (*plain.PrepareHello())->raw.size();
  for (Case c : {Case{unpadded + 100, true}, Case{unpadded + 4, true}, Case{unpadded + 2, true}, Case{unpadded, false},
                 Case{unpadded - 10, false}}) {
    ClientConfig cfg = base;
    cfg.hello.extensions.push_back(hello_ext::Padding{hello_ext::PaddingStyle::kToLength, c.target});
    Client cl(cfg);
    const Bytes& raw = (*cl.PrepareHello())->raw;
    auto h = ParseClientHello(raw);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->Extension(ext::kPadding) != nullptr, c.has_padding) << c.target;
    if (c.target >= unpadded + 4) {
      EXPECT_EQ(raw.size(), c.target);
    }
  }
}

// The engine's features that the fingerprints need, against the scripted server (which signs
// with Ed25519, as a REALITY server does).
class FingerprintEngineTest : public ::testing::Test {
 protected:
  ClientConfig Chrome() {
    ClientConfig c = ConfigFor({"Chrome", "auto"});
    c.random = SystemRandom;
    c.grease.reset();
    c.verify.skip_builtin = true;
    return c;
  }
  base::Result<void> Run(Client& c, const testkit::ServerHelloOptions& o, const testkit::FlightOptions& f = {}) {
    BASE_RETURN_IF_ERROR(c.Start());
    BASE_RETURN_IF_ERROR(srv_->FromClient(c.TakeOutput()));
    auto hello = srv_->Hello(o);
    if (!hello) return base::Fail(hello.error());
    BASE_RETURN_IF_ERROR(c.Feed(*hello));
    auto flight = srv_->Flight(f);
    if (!flight) return base::Fail(flight.error());
    BASE_RETURN_IF_ERROR(c.Feed(*flight));
    return srv_->FromClient(c.TakeOutput());
  }
  std::unique_ptr<ScriptedServer> srv_ = std::make_unique<ScriptedServer>();
};

TEST_F(FingerprintEngineTest, Ed25519CertificateVerifyNeedsTheExtraScheme) {
  {
    Client c(Chrome());
    auto r = Run(c, {.group = group::kX25519});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("0x0807, which was not offered"), std::string::npos) << r.error().Text();
  }
  srv_ = std::make_unique<ScriptedServer>();
  ClientConfig cfg = Chrome();
  cfg.extra_verify_schemes = {sig::kEd25519};
  Client c(cfg);
  auto r = Run(c, {.group = group::kX25519});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(c.HandshakeDone());
  // The offer on the wire stays Chrome's.
  auto h = ParseClientHello(c.RawClientHello());
  EXPECT_EQ(U16s(*h->Extension(ext::kSignatureAlgorithms), 2).size(), 8u);
}

TEST_F(FingerprintEngineTest, HybridGroupsHandshakeEndToEnd) {
  for (uint16_t g : {group::kX25519MlKem768, group::kSecP256r1MlKem768}) {
    SCOPED_TRACE(g);
    srv_ = std::make_unique<ScriptedServer>();
    ClientConfig cfg = Chrome();
    cfg.extra_verify_schemes = {sig::kEd25519};
    for (auto& e : cfg.hello.extensions) {
      if (auto* k = std::get_if<hello_ext::KeyShare>(&e)) k->groups = {g};
      if (auto* s = std::get_if<hello_ext::SupportedGroups>(&e)) s->groups = {g};
    }
    Client c(cfg);
    auto r = Run(c, {.group = g});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(c.state().group, g);
    // Both sides hold the same keys: data goes through.
    ASSERT_TRUE(c.Write(AsBytes("hybrid")).has_value());
    ASSERT_TRUE(srv_->FromClient(c.TakeOutput()).has_value());
    EXPECT_EQ(srv_->ClientRecords().back().second, (Bytes{'h', 'y', 'b', 'r', 'i', 'd'}));
  }
  // A group whose key exchange is not built is refused clearly.
  auto k = NewKeyAgreement(group::kSecP384r1MlKem1024, SystemRandom);
  ASSERT_FALSE(k.has_value());
  EXPECT_NE(k.error().Text().find("SecP384r1MLKEM1024"), std::string::npos);
}

TEST_F(FingerprintEngineTest, AlpsSendsTheClientEncryptedExtensions) {
  for (uint16_t code : {ext::kApplicationSettingsOld, ext::kApplicationSettings}) {
    SCOPED_TRACE(code);
    srv_ = std::make_unique<ScriptedServer>();
    ClientConfig cfg = Chrome();
    cfg.extra_verify_schemes = {sig::kEd25519};
    for (auto& e : cfg.hello.extensions) {
      if (auto* a = std::get_if<hello_ext::ApplicationSettings>(&e)) a->code = code;
    }
    cfg.application_settings = {0, 0, 0, 4, 0, 0, 0, 0, 0};  // an HTTP/2 SETTINGS frame
    Client c(cfg);
    const Bytes alpn = {0, 3, 2, 'h', '2'};
    const Bytes server_settings = {1, 2, 3};
    auto r = Run(c, {.group = group::kX25519MlKem768},
                 {.encrypted_extensions = {{ext::kAlpn, alpn}, {code, server_settings}}});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*c.state().peer_application_settings, server_settings);
    // The client's flight: EncryptedExtensions with its settings, then Finished.
    const auto& msgs = srv_->ClientMessages();
    ASSERT_GE(msgs.size(), 3u);
    const Bytes& ee = msgs[msgs.size() - 2];
    EXPECT_EQ(ee[0], static_cast<uint8_t>(HandshakeType::kEncryptedExtensions));
    Bytes want = {8, 0, 0, 15, 0, 13, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 0, 9};
    want.insert(want.end(), cfg.application_settings.begin(), cfg.application_settings.end());
    EXPECT_EQ(ee, want);
    EXPECT_EQ(msgs.back()[0], static_cast<uint8_t>(HandshakeType::kFinished));
  }
}

}  // namespace
}  // namespace platform::tls
