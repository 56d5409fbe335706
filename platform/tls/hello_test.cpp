// The ClientHello built from its description.
#include "platform/tls/hello.h"

#include <gtest/gtest.h>

#include "platform/tls/client.h"
#include "platform/tls/hybrid.h"
#include "platform/tls/testkit/scripted_server.h"

namespace platform::tls {
namespace {

namespace he = hello_ext;

// A deterministic random source: 0x00, 0x01, 0x02, ...
RandomFn Counter() {
  // The counter sits behind a shared_ptr so that copies of the function continue one sequence
  // instead of each restarting at zero. It wraps from 255 to 0.
  auto n = std::make_shared<uint8_t>(0);
  return [n](std::span<uint8_t> out) {
    for (auto& b : out) b = (*n)++;
  };
}

// Every slot gets a different value, none of them the 0x0a0a that the descriptions use, so a value
// taken from the wrong slot or left unresolved shows up in the bytes.
GreaseValues FixedGrease() {
  GreaseValues g{};
  g[static_cast<size_t>(GreaseSlot::kCipherSuite)] = 0x1a1a;
  g[static_cast<size_t>(GreaseSlot::kGroup)] = 0x2a2a;
  g[static_cast<size_t>(GreaseSlot::kExtension1)] = 0x3a3a;
  g[static_cast<size_t>(GreaseSlot::kExtension2)] = 0x4a4a;
  g[static_cast<size_t>(GreaseSlot::kVersion)] = 0x5a5a;
  g[static_cast<size_t>(GreaseSlot::kSignatureAlgorithm)] = 0x6a6a;
  return g;
}

// Pins the exact encoding, so any change to the order or layout of fields shows up here. The empty
// session id and the fixed random and GREASE values leave nothing that varies between runs.
TEST(HelloTest, GoldenBytesFromADescription) {
  HelloSpec spec;
  spec.cipher_suites = {0x0a0a, suite::kAes128GcmSha256, suite::kEcdheRsaAes128GcmSha256};
  spec.session_id = SessionIdMode::kEmpty;
  spec.extensions = {
      he::Grease{GreaseSlot::kExtension1, {}},
      he::ServerName{},
      he::ExtendedMasterSecret{},
      he::SupportedGroups{{0x0a0a, group::kX25519}},
      he::Alpn{{"h2"}},
      he::SupportedVersions{{0x0a0a, kVersionTls13}},
      he::Raw{0x1234, {0xab}},
      he::Grease{GreaseSlot::kExtension2, {0}},
  };
  HelloBuildParams p;
  p.server_name = "a.io";
  for (int i = 0; i < 32; ++i) p.random[i] = static_cast<uint8_t>(i);
  p.grease = FixedGrease();
  auto h = BuildClientHello(spec, p);
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  // The lengths have to be kept in step when an extension changes. The extensions add up to 4 + 13
  // + 4 + 10 + 9 + 9 + 5 + 5 = 59 (0x3b), and the body to 2 + 32 + 1 + 8 + 2 + 2 + 59 = 106
  // (0x6a).
  const Bytes want = HexDecode(
      "01 00006a"                         // ClientHello, length
      "0303"                              // legacy version
      "000102030405060708090a0b0c0d0e0f"  // random
      "101112131415161718191a1b1c1d1e1f"
      "00"                               // no session id
      "0006 1a1a 1301 c02f"              // cipher suites, GREASE first
      "01 00"                            // compression: null
      "003b"                             // extensions
      "3a3a 0000"                        // GREASE (first value), empty
      "0000 0009 0007 00 0004 612e696f"  // server_name a.io
      "0017 0000"                        // extended_master_secret
      "000a 0006 0004 2a2a 001d"         // supported_groups
      "0010 0005 0003 02 6832"           // ALPN h2
      "002b 0005 04 5a5a 0304"           // supported_versions
      "1234 0001 ab"                     // raw
      "4a4a 0001 00");                   // GREASE (second value), one byte
  EXPECT_EQ(HexEncode(h->raw), HexEncode(want));
  EXPECT_EQ(h->session_id_offset, 39u);
  // The GREASE entries are in the bytes above but must be missing from the collected lists.
  EXPECT_EQ(h->offer.cipher_suites, (std::vector<uint16_t>{0x1301, 0xc02f}));
  EXPECT_EQ(h->offer.groups, (std::vector<uint16_t>{group::kX25519}));
  EXPECT_TRUE(h->offer.tls13());
  // The legacy version field still says 0x0303, but once supported_versions is sent only that list
  // counts.
  EXPECT_FALSE(h->offer.tls12());
}

// A field longer than its length prefix fails the build rather than going out with a
// truncated length.
TEST(HelloTest, FieldsTooLongForTheirLengthFail) {
  struct Case {
    const char* name;
    HelloExtension ext;
    bool ok;
  };
  // The cases sit on both sides of each limit. 255 is the longest name a one-byte length can hold.
  // In the list case each name fits by itself, but 300 entries of 251 bytes make 75300, too much
  // for the two-byte length around them.
  const std::vector<Case> cases = {
      {"ALPN name of 255 bytes", he::Alpn{{std::string(255, 'a')}}, true},
      {"ALPN name of 256 bytes", he::Alpn{{std::string(256, 'a')}}, false},
      {"ALPN name of 300 bytes", he::Alpn{{std::string(300, 'a')}}, false},
      {"ALPN list over 65535 bytes", he::Alpn{std::vector<std::string>(300, std::string(250, 'b'))}, false},
      {"extension body of 60000 bytes", he::Raw{0x1234, Bytes(60000, 1)}, true},
      {"extension body of 65536 bytes", he::Raw{0x1234, Bytes(65536, 1)}, false},
      {"fixed padding of 70000 bytes", he::Padding{he::PaddingStyle::kFixed, 70000}, false},
  };
  for (const auto& c : cases) {
    HelloSpec spec;
    spec.cipher_suites = {suite::kAes128GcmSha256};
    spec.extensions = {he::SupportedVersions{{kVersionTls13}}, c.ext};
    HelloBuildParams p;
    p.grease = FixedGrease();
    auto h = BuildClientHello(spec, p);
    EXPECT_EQ(h.has_value(), c.ok) << c.name;
    if (!h) {
      // Checking the text makes sure the build failed for its length and not for some other
      // reason.
      EXPECT_NE(h.error().Text().find("too long"), std::string::npos) << c.name << ": " << h.error().Text();
    }
  }
}

TEST(HelloTest, PaddingFillsTo512) {
  HelloSpec spec;
  spec.cipher_suites = {suite::kAes128GcmSha256};
  // Without padding the hello has 79 bytes up to the extensions and 204 for the raw one, 283 in
  // all. The padding then takes 4 + 225 bytes to reach 512.
  spec.extensions = {he::Raw{0x1234, Bytes(200, 1)}, he::Padding{}};
  HelloBuildParams p;
  p.session_id.assign(32, 9);
  auto h = BuildClientHello(spec, p);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->raw.size(), 512u);
  // A hello that is already large gets no padding.
  spec.extensions[0] = he::Raw{0x1234, Bytes(600, 1)};
  h = BuildClientHello(spec, p);
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->offer.Offers(ext::kPadding));
  // A fixed padding length.
  spec.extensions = {he::Padding{he::PaddingStyle::kFixed, 17}};
  h = BuildClientHello(spec, p);
  ASSERT_TRUE(h.has_value());
  // The last 21 bytes are the whole padding extension: 2 of type, 2 of length (0x11 = 17) and 17
  // zeros.
  EXPECT_EQ(HexEncode(ByteView(h->raw).last(21)),
            "0015"
            "0011" +
                std::string(34, '0'));
}

TEST(HelloTest, ServerNameLeftOutForAddresses) {
  HelloSpec spec;
  spec.cipher_suites = {suite::kAes128GcmSha256};
  spec.extensions = {he::ServerName{}};
  // Covers IPv4, IPv6 with and without URL brackets, and no name at all.
  for (const char* name : {"127.0.0.1", "::1", "[2001:db8::1]", ""}) {
    HelloBuildParams p;
    p.server_name = name;
    auto h = BuildClientHello(spec, p);
    ASSERT_TRUE(h.has_value());
    EXPECT_FALSE(h->offer.Offers(ext::kServerName)) << name;
  }
  HelloBuildParams p;
  p.server_name = "example.test";
  EXPECT_TRUE(BuildClientHello(spec, p)->offer.Offers(ext::kServerName));
}

TEST(HelloTest, DrawnGreaseValuesAreValidAndTheExtensionsDiffer) {
  // Two extension slots draw the same value once in 16 times on average, so 64 rounds hit the
  // collision branch of DrawGrease with a probability of about 98%.
  for (int i = 0; i < 64; ++i) {
    GreaseValues g = DrawGrease(SystemRandom);
    for (uint16_t v : g) EXPECT_TRUE(IsGrease(v)) << std::hex << v;
    EXPECT_NE(g[static_cast<size_t>(GreaseSlot::kExtension1)], g[static_cast<size_t>(GreaseSlot::kExtension2)]);
  }
}

TEST(HelloTest, KeySharesCarryTheirPrivateKeys) {
  HelloSpec spec = DefaultHelloSpec();
  // The default description shares a key for X25519 only, so the list is replaced to cover a
  // GREASE entry, the hybrid group, X25519 and a NIST curve. The hybrid group is added to
  // supported_groups too, since a share may only be sent for a group listed there.
  for (auto& e : spec.extensions) {
    if (auto* ks = std::get_if<he::KeyShare>(&e))
      ks->groups = {0x0a0a, group::kX25519MlKem768, group::kX25519, group::kSecp256r1};
    if (auto* sg = std::get_if<he::SupportedGroups>(&e)) sg->groups.push_back(group::kX25519MlKem768);
  }
  ClientConfig cfg;
  cfg.server_name = "example.test";
  cfg.hello = spec;
  Client c(cfg);
  auto h = c.PrepareHello();
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  const auto& shares = (*h)->key_shares;
  ASSERT_EQ(shares.size(), 4u);
  EXPECT_TRUE(IsGrease(shares[0].group));
  EXPECT_EQ(shares[0].key, nullptr);
  EXPECT_EQ(shares[1].key->PublicShare().size(), kX25519MlKem768ClientShareSize);
  // The hybrid key also exposes its X25519 half, which is why this is 32 bytes as for the plain
  // X25519 share below.
  EXPECT_EQ(shares[1].key->X25519PrivateKey().size(), 32u);
  EXPECT_EQ(shares[2].key->X25519PrivateKey().size(), 32u);
  // An uncompressed P-256 point: one format byte and two coordinates of 32 bytes. Such a key has
  // no X25519 part, so the next check expects an empty result.
  EXPECT_EQ(shares[3].key->PublicShare().size(), 65u);
  EXPECT_TRUE(shares[3].key->X25519PrivateKey().empty());
  // The X25519 private key gives the public share sent.
  EXPECT_EQ(*X25519PublicKey(shares[2].key->X25519PrivateKey()),
            Bytes(shares[2].key->PublicShare().begin(), shares[2].key->PublicShare().end()));
  // The bytes sent carry those shares.
  auto parsed = testkit::ParseClientHello((*h)->raw);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->key_shares.size(), 4u);
  // The GREASE share is a single zero byte on the wire, even though its entry has no key.
  EXPECT_EQ(parsed->key_shares[0].second, Bytes{0});
  EXPECT_EQ(parsed->key_shares[1].second.size(), kX25519MlKem768ClientShareSize);
}

TEST(HelloTest, SessionIdIsPatchedInPlaceBeforeStart) {
  ClientConfig cfg;
  cfg.server_name = "example.test";
  cfg.random = Counter();
  Client c(cfg);
  auto h = c.PrepareHello();
  ASSERT_TRUE(h.has_value());
  // A copy, because the message inside the client is about to be changed in place.
  const Bytes before = (*h)->raw;
  ASSERT_EQ((*h)->session_id.size(), 32u);
  Bytes zero(32, 0);
  ASSERT_TRUE(c.SetSessionId(zero).has_value());
  Bytes expected = before;
  // Bytes 39 to 70 are the 32-byte session id; everything else must stay as it was.
  std::fill(expected.begin() + 39, expected.begin() + 71, 0);
  EXPECT_EQ(c.Hello()->raw, expected);
  EXPECT_EQ(c.Hello()->session_id, zero);
  // An id of another size would shift the rest of the message and change its lengths, so it is
  // refused.
  EXPECT_FALSE(c.SetSessionId(Bytes(16, 1)).has_value());
  ASSERT_TRUE(c.Start().has_value());
  // What goes out is exactly the patched message, in a record of version 0x0301.
  Bytes out = c.TakeOutput();
  // The extra 5 bytes are the record header: content type 22 for handshake, two version bytes and
  // a two-byte length.
  ASSERT_EQ(out.size(), expected.size() + 5);
  EXPECT_EQ(out[0], 22);
  EXPECT_EQ(out[1], 3);
  EXPECT_EQ(out[2], 1);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 5));
  EXPECT_EQ(Bytes(c.RawClientHello().begin(), c.RawClientHello().end()), expected);
  // Once Start has run, the hello has been handed over for sending and the id can no longer
  // change.
  EXPECT_FALSE(c.SetSessionId(zero).has_value());
}

TEST(HelloTest, DescriptionWithoutUsableSuiteIsRefused) {
  ClientConfig cfg;
  cfg.hello.cipher_suites = {0x0a0a, 0xc013};  // GREASE and a CBC suite this engine lacks
  cfg.hello.extensions = {he::SupportedVersions{{kVersionTls13}}};
  Client c(cfg);
  auto r = c.Start();
  ASSERT_FALSE(r.has_value());
  // The text ties the refusal to the cipher suites, and shows that a GREASE entry does not count
  // as a usable one.
  EXPECT_NE(r.error().Text().find("no cipher suite"), std::string::npos);
}

}  // namespace
}  // namespace platform::tls
