/*
 * Checks how settings and options combine into a TlsConfig, and how peer certificates are judged
 * against pins and names. The tests build settings messages in memory, pass them to GetTLSConfig
 * and inspect the fields, the captured log lines or the result of calling the verification
 * callback directly, so no handshake takes place. Certificates come from a small chain generated
 * once per process and shared by the verification tests. The last test goes through the stream
 * settings decoder to show that the TLS settings can be found again afterwards.
 */
#include "vorn-core/transport/internet/tls/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "base/testing/testing.h"
#include "platform/tls/protocol.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/transport/internet/config.h"

namespace vorn::transport::internet::tls {
namespace {

namespace ptls = platform::tls;
using ptls::testkit::CertSpec;
using ptls::testkit::Issued;
using ptls::testkit::KeyKind;

// Keeps each log message as rendered text. The mutex covers both the append here and the copy
// taken by Lines(), so logging from another thread cannot disturb a reader.
struct Capture : log::Handler {
  std::mutex mu;
  std::vector<std::string> lines;
  void Handle(log::MessagePtr m) override {
    std::lock_guard lk(mu);
    lines.push_back(m->String());
  }
};

// Routes logging into a Capture for the length of one test. GoogleTest builds a new fixture for
// each test, so the captured lines start out empty and exact line counts can be asserted.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { log::RegisterHandler(cap_); }
  // Removes the handler again so that later tests do not log into this fixture's capture.
  void TearDown() override { log::RegisterHandler(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(cap_->mu);
    return cap_->lines;
  }
  std::shared_ptr<Capture> cap_ = std::make_shared<Capture>();
};

net::Destination DomainDest(const std::string& d) {
  return net::Destination{net::DomainAddress(d), net::Port(443), net::Network::TCP};
}

// Pins down who wins for the server name and the ALPN list. A name in the settings beats both
// options, while "FromMitm" in either case counts as no name and leaves the options' choice
// standing. WithDestination only fills a gap, so an earlier WithOverrideName survives it.
TEST_F(ConfigTest, ServerNameAndAlpnRules) {
  struct Case {
    std::string server_name;
    std::vector<std::string> next_protocol;
    std::vector<Option> options;
    std::string want_name;
    std::vector<std::string> want_alpn;
  };
  // An IPv6 destination shows that the server name is the bare address text, without brackets.
  const net::Destination ip{net::Address(net::Address::V6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                            net::Port(443), net::Network::TCP};
  // In the last two rows the ALPN list of the settings, {"h3"}, holds against WithNextProto, and
  // an empty one takes the option's list in its own order. Rows with neither expect the default
  // pair.
  const Case cases[] = {
      {"FromMitm", {}, {WithDestination(DomainDest("dest.test"))}, "dest.test", {"h2", "http/1.1"}},
      {"settings.test", {}, {WithDestination(DomainDest("dest.test"))}, "settings.test", {"h2", "http/1.1"}},
      {"settings.test", {}, {WithOverrideName("override.test")}, "settings.test", {"h2", "http/1.1"}},
      {"frommitm",
       {},
       {WithOverrideName("override.test"), WithDestination(DomainDest("dest.test"))},
       "override.test",
       {"h2", "http/1.1"}},
      {"", {}, {WithDestination(ip)}, "2001:db8::1", {"h2", "http/1.1"}},
      {"", {"h3"}, {WithNextProto({"h2"})}, "", {"h3"}},
      {"", {}, {WithNextProto({"http/1.1", "h2", "doq"})}, "", {"http/1.1", "h2", "doq"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_name);
    Config cfg;
    cfg.set_server_name(c.server_name);
    for (const auto& p : c.next_protocol) cfg.add_next_protocol(p);
    auto t = GetTLSConfig(cfg, c.options);
    EXPECT_EQ(t->ServerName, c.want_name);
    EXPECT_EQ(t->NextProtos, c.want_alpn);
  }
}

TEST_F(ConfigTest, VersionsSuitesAndCurves) {
  Config cfg;
  cfg.set_min_version("1.2");
  cfg.set_max_version("1.3");
  // The unknown suite in the middle must vanish without ending the scan, and the two others keep
  // the order written here, not the order of the table of known suites.
  cfg.set_cipher_suites("TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384:NO_SUCH_SUITE:TLS_AES_128_GCM_SHA256");
  cfg.add_curve_preferences("X25519");
  cfg.add_curve_preferences("curve448");
  auto t = GetTLSConfig(cfg);
  EXPECT_EQ(t->MinVersion, ptls::kVersionTls12);
  EXPECT_EQ(t->MaxVersion, ptls::kVersionTls13);
  EXPECT_EQ(t->CipherSuites,
            (std::vector<uint16_t>{ptls::suite::kEcdheRsaAes256GcmSha384, ptls::suite::kAes128GcmSha256}));
  // The literal 29 checks the group constant itself against the number sent on the wire, which a
  // comparison with the constant could not do.
  EXPECT_EQ(t->CurvePreferences, std::vector<uint16_t>{29});
  const auto lines = Lines();
  // Exactly one line: the unknown curve is logged, the unknown suite is not.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("unsupported curve name: curve448"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("[Warning]"), std::string::npos) << lines[0];

  // Version texts must match in full. "TLS1.2" and "1.4" both parse to 0, so the fields keep the
  // value that selects the engine's default.
  Config prefixed;
  prefixed.set_min_version("TLS1.2");
  prefixed.set_max_version("1.4");
  auto p = GetTLSConfig(prefixed);
  EXPECT_EQ(p->MinVersion, 0);
  EXPECT_EQ(p->MaxVersion, 0);
  EXPECT_TRUE(p->CipherSuites.empty());
  EXPECT_TRUE(p->CurvePreferences.empty());

  // Mixed case in the names shows that the lookup ignores case, and the codes come back in the
  // order of the names.
  EXPECT_EQ(ParseCurveName(
                {"CurveP256", "curvep384", "curvep521", "x25519mlkem768", "SecP256r1MLKEM768", "secp384r1mlkem1024"}),
            (std::vector<uint16_t>{23, 24, 25, 4588, 4587, 4589}));
}

TEST_F(ConfigTest, KeyLogFile) {
  base::testkit::TempDir dir;
  const std::string cwd = std::filesystem::current_path();
  // "none" and "NONE" are relative paths, so the test moves into a temporary directory to see
  // whether a file of that name appears.
  std::filesystem::current_path(dir.path());
  Config none;
  none.set_master_key_log("none");
  EXPECT_EQ(GetTLSConfig(none)->KeyLogWriter, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
  Config upper;
  upper.set_master_key_log("NONE");
  auto t = GetTLSConfig(upper);
  // The working directory is restored before the first ASSERT, because a failing ASSERT returns at
  // once and would leave later tests in the temporary directory.
  std::filesystem::current_path(cwd);
  ASSERT_NE(t->KeyLogWriter, nullptr);
  struct stat st {};
  ASSERT_EQ(stat((dir / "NONE").c_str(), &st), 0);
  // The mask drops the file type bits and keeps only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // session secrets: the owner only
  t->KeyLogWriter->WriteLine("CLIENT_RANDOM 00 11");
  // The line can be read while the writer is still open, since WriteLine hands it straight to the
  // system without a buffer of its own. getline strips the newline that WriteLine added.
  std::ifstream in(dir / "NONE");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "CLIENT_RANDOM 00 11");

  Config bad;
  // Opening creates a missing file but not a missing directory, so this path fails and the
  // configuration comes back without a writer.
  bad.set_master_key_log((dir / "missing-dir" / "keys").string());
  EXPECT_EQ(GetTLSConfig(bad)->KeyLogWriter, nullptr);
  const auto lines = Lines();
  // A count of one also proves that the two earlier configurations logged nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failed to open " + bad.master_key_log() + " as master key log"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("[Error]"), std::string::npos);
}

TEST_F(ConfigTest, RootsAndTickets) {
  Config cfg;
  cfg.set_disable_system_root(true);
  cfg.add_certificate()->set_certificate("not a certificate");
  auto t = GetTLSConfig(cfg);
  EXPECT_EQ(t->RootCAs, nullptr);
  // The root pool's error, and the entry (a server certificate by its usage) skipped when
  // the server certificates are built.
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The context and the underlying cause are rendered into one message, which is why two texts are
  // sought in the same line.
  EXPECT_NE(lines[0].find("failed to load system root certificate"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("failed to append cert"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("ignoring invalid X509 key pair"), std::string::npos) << lines[1];

  EXPECT_TRUE(t->SessionTicketsDisabled);
  // The shared cache is installed even when tickets are disabled; the flag alone differs between
  // the two configurations.
  EXPECT_EQ(t->ClientSessionCache, GlobalSessionCache());
  Config resume;
  resume.set_enable_session_resumption(true);
  EXPECT_FALSE(GetTLSConfig(resume)->SessionTicketsDisabled);
}

TEST(SessionCache, LeastRecentlyUsedGoesFirst) {
  ClientSessionCache cache(2);
  auto s = std::make_shared<ClientSession>();
  cache.Put("a", s);
  cache.Put("b", s);
  EXPECT_NE(cache.Get("a"), nullptr);  // a is now the most recent
  // This third key exceeds the capacity of 2. Without the Get above, "a" would be the oldest
  // entry; that Get moved it to the front, so "b" is evicted.
  cache.Put("c", s);
  EXPECT_EQ(cache.Get("b"), nullptr);
  EXPECT_NE(cache.Get("a"), nullptr);
  // Putting null removes "a" and adds nothing, leaving "c" as the one entry.
  cache.Put("a", nullptr);
  EXPECT_EQ(cache.Size(), 1u);
}

struct Chain {
  Issued ca, leaf, not_ca, self_signed;
};

// The chain is generated on first use and never freed, so references to it stay valid until the
// process ends.
const Chain& TestChain() {
  static const Chain* c = [] {
    auto make = [](CertSpec s, const Issued* issuer) {
      auto r = ptls::testkit::MakeCertificate(s, issuer);
      // The fatal GoogleTest assertions need a function returning void, so a failure in this
      // lambda ends the process instead.
      if (!r) abort();
      return std::move(*r);
    };
    auto* out = new Chain;
    out->ca = make({.common_name = "Pinned Root", .is_ca = true}, nullptr);
    // The authority must exist before this call, which signs with it; not_ca has the same issuer
    // but is not an authority itself.
    out->leaf = make({.common_name = "a.test", .dns_names = {"a.test"}}, &out->ca);
    out->not_ca = make({.common_name = "mid", .dns_names = {"mid.test"}}, &out->ca);
    out->self_signed = make({.common_name = "self.test", .dns_names = {"self.test"}}, nullptr);
    return out;
  }();
  return *c;
}

// Gives the digest as raw bytes in a string, the form in which the settings hold a pin.
std::string Digest(const Bytes& der) {
  auto d = GenerateCertHash(der);
  return std::string(d.begin(), d.end());
}

// Runs the verification callback over combinations of pins, names and server name. A pinned leaf
// passes although "other.test" does not fit it, whereas a pinned authority still needs a fitting
// name. With names only, the test's own root is unknown to the platform, so "a.test" is refused
// although the leaf carries that name.
TEST(VerifyPeerCert, PinsAndNames) {
  const Chain& c = TestChain();
  struct Case {
    const char* what;
    std::vector<Bytes> chain;
    std::vector<std::string> pinned, names;
    std::string server_name;
    std::string want_error;  // empty: accepted
  };
  const Case cases[] = {
      {"pinned self-signed leaf, any name", {c.self_signed.der}, {Digest(c.self_signed.der)}, {}, "other.test", ""},
      {"pinned intermediate that is no authority",
       {c.leaf.der, c.not_ca.der},
       {Digest(c.not_ca.der)},
       {},
       "a.test",
       "peer cert is unrecognized (against pinnedPeerCertSha256)"},
      {"pinned authority, second name fits", {c.leaf.der, c.ca.der}, {Digest(c.ca.der)}, {"x.test", "a.test"}, "", ""},
      {"pinned authority, no name fits",
       {c.leaf.der, c.ca.der},
       {Digest(c.ca.der)},
       {"x.test", "y.test"},
       "",
       "peer cert is invalid (against pinned CA and verifyPeerCertByName)"},
      {"pinned authority and the server name", {c.leaf.der, c.ca.der}, {Digest(c.ca.der)}, {}, "a.test", ""},
      {"pinned authority, wrong server name",
       {c.leaf.der, c.ca.der},
       {Digest(c.ca.der)},
       {},
       "b.test",
       "peer cert is invalid (against pinned CA and serverName)"},
      {"names against the system roots",
       {c.leaf.der},
       {},
       {"a.test"},
       "",
       "peer cert is invalid (against root CAs and verifyPeerCertByName)"},
      {"no certificate", {}, {}, {}, "", "unexpected certs"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Config cfg;
    cfg.set_server_name(k.server_name);
    for (const auto& p : k.pinned) cfg.add_pinned_peer_cert_sha256(p);
    for (const auto& n : k.names) cfg.add_verify_peer_cert_by_name(n);
    // The callback reaches ServerName through a weak pointer, so t has to stay alive until the
    // call below is done.
    auto t = GetTLSConfig(cfg);
    // A pin or a name list replaces the engine's own check.
    EXPECT_EQ(t->InsecureSkipVerify, !k.pinned.empty() || !k.names.empty());
    auto r = t->VerifyPeerCertificate(k.chain);
    if (k.want_error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      // This must be an ASSERT: the next line reads r.error(), which exists only on failure.
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Text().find(k.want_error), std::string::npos) << r.error().Text();
    }
  }
}

TEST(VerifyChain, Results) {
  const Chain& c = TestChain();
  const std::vector<Bytes> chain = {c.leaf.der, c.not_ca.der, c.ca.der};
  EXPECT_EQ(verifyChain(chain, std::vector<std::string>{Digest(c.leaf.der)}).result, 1);
  // Both pins match, and the one at position 1 is no authority. The search has to go on to
  // position 2 and return that certificate.
  auto v = verifyChain(chain, std::vector<std::string>{Digest(c.not_ca.der), Digest(c.ca.der)});
  EXPECT_EQ(v.result, 2);
  EXPECT_EQ(v.authority, c.ca.der);
  // With the non-authority as the only pin, the match counts for nothing and the chain is unknown.
  EXPECT_EQ(verifyChain(chain, std::vector<std::string>{Digest(c.not_ca.der)}).result, 0);
  // A digest of another length never matches.
  EXPECT_EQ(verifyChain(chain, std::vector<std::string>{Digest(c.leaf.der).substr(0, 16)}).result, 0);
}

}  // namespace
// The spine decodes stream settings with TLS security into a TLS settings message that
// this package finds again; other security, or none, gives nothing.
TEST(ConfigFromStreamSettingsTest, FindsTheTlsSettingsOfDecodedStreamSettings) {
  (void)::vorn::internet::RegisterProtocolConfigCreator(
      "tcp", [] { return std::make_unique<::vorn::internet::ProxyConfig>(); });
  // The message's full name serves as the security type, which tells the decoder what kind of
  // settings to create.
  const std::string type = Config::descriptor()->full_name();
  Config tls;
  tls.set_server_name("example.test");
  // A type without settings still yields a Config, with empty fields. ProxyConfig is a message of
  // another type, so it decodes but is not taken for TLS settings.
  struct Case {
    const char* name;
    std::string security_type;
    bool with_settings;
    bool want;
    std::string want_name;
  } cases[] = {
      {"settings given", type, true, true, "example.test"},
      {"type only: empty settings", type, false, true, ""},
      {"other security", ::vorn::internet::ProxyConfig::descriptor()->full_name(), false, false, ""},
      {"no security", "", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<::vorn::internet::StreamConfig>();
    s->set_security_type(c.security_type);
    if (c.with_settings) *s->add_security_settings() = *::vorn::serial::ToTypedMessage(&tls);
    auto mc = ::vorn::internet::ToMemoryStreamConfig(s);
    ASSERT_TRUE(mc.has_value()) << mc.error().Text();
    // The result points into the decoded settings held by mc, so it is valid only within this
    // iteration.
    const Config* got = ConfigFromStreamSettings(mc->get());
    EXPECT_EQ(got != nullptr, c.want);
    if (got) {
      EXPECT_EQ(got->server_name(), c.want_name);
    }
  }
  EXPECT_EQ(ConfigFromStreamSettings(nullptr), nullptr);
}

}  // namespace vorn::transport::internet::tls
