// The server certificates on the test loop: choice by name, one shared state per
// certificate set that ends with its last configuration, refreshes from files, and
// on-demand issuing with its caps.
#include "vorn-core/transport/internet/tls/certs.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

#include "base/testing/testing.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/transport/internet/tls/config.h"

namespace vorn::transport::internet::tls {
namespace {

namespace pki = platform::tls::testkit;
using namespace std::chrono_literals;

// A failed creation is recorded as a test failure and yields an empty Issued, so the caller goes
// on instead of dereferencing an error.
pki::Issued MakeCert(const pki::CertSpec& spec, const pki::Issued* issuer) {
  auto c = pki::MakeCertificate(spec, issuer);
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : pki::Issued();
}

// The usage stays at the message's default, which makes this a certificate to serve; tests that
// want an authority set the usage themselves afterwards.
Certificate Encipherment(const pki::Issued& c) {
  Certificate e;
  e.set_certificate(c.cert_pem);
  e.set_key(c.key_pem);
  return e;
}

// An RSA key as a PKCS#1 block, the form older authorities keep.
std::string Pkcs1Pem(const pki::Issued& c) {
  BIO* b = BIO_new(BIO_s_mem());
  // The traditional writer emits the algorithm's own key format rather than PKCS#8; the null
  // cipher and password leave the block unencrypted.
  PEM_write_bio_PrivateKey_traditional(b, static_cast<EVP_PKEY*>(c.key), nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  // `p` points into the BIO's own buffer, which has no terminating zero. The string is therefore
  // built from the length `n`, and before BIO_free releases the memory.
  const long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// Checks the signature alone, not dates, names or the chain. X509_verify can return a negative
// value on error, so only 1 counts as signed.
bool SignedBy(const TlsCertificate& c, const pki::Issued& ca) {
  return X509_verify(c.leaf.get(), static_cast<EVP_PKEY*>(ca.key)) == 1;
}

// Runs the certificate state on a loop whose clock moves only when a test advances it, so hourly
// refreshes and expiry happen without waiting. Configurations are locals of the test bodies and so
// go before `loop_`, whose clock their environment points to.
class CertsTest : public ::testing::Test {
 public:
  // The test authorities are valid around the real date.
  CertsTest() { loop_.clock().SetWall(std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now())); }
  // The environment borrows the loop's clock and does not own it. Each call returns a separate
  // object, so a test can change the caps without affecting another.
  std::shared_ptr<CertificateEnv> Env() {
    auto env = std::make_shared<CertificateEnv>();
    env->clock = &loop_.clock();
    return env;
  }
  TlsConfigPtr Build(const Config& c, std::shared_ptr<CertificateEnv> env) {
    return GetTLSConfig(c, {WithCertificateEnv(std::move(env))});
  }

  base::testkit::Loop loop_;
  base::testkit::TempDir dir_;
};

TEST_F(CertsTest, ChoiceByServerName) {
  const auto a = MakeCert({.common_name = "a.test", .dns_names = {"a.test"}}, nullptr);
  const auto w = MakeCert({.common_name = "wild", .dns_names = {"*.wild.test"}}, nullptr);
  const auto b = MakeCert({.common_name = "b.test", .dns_names = {"b.test"}}, nullptr);
  struct Case {
    std::string sni;
    bool reject;
    std::string want;  // the chosen leaf's common name; empty: refused
  };
  // Without reject, an unmatched or empty name falls back to the first entry, a.test; with it, the
  // same names are refused. The last two rows bound the wildcard: *.wild.test stands for exactly
  // one label, so it covers neither wild.test itself nor y.x.wild.test.
  const Case cases[] = {
      {"b.test", false, "b.test"},    {"B.Test", false, "b.test"},
      {"x.wild.test", false, "wild"}, {"X.WILD.test", false, "wild"},
      {"none.test", false, "a.test"}, {"", false, "a.test"},
      {"b.test", true, "b.test"},     {"x.wild.test", true, "wild"},
      {"none.test", true, ""},        {"", true, ""},
      {"wild.test", true, ""},        {"y.x.wild.test", true, ""},
  };
  auto env = Env();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sni + (tc.reject ? " reject" : ""));
    Config c;
    *c.add_certificate() = Encipherment(a);
    *c.add_certificate() = Encipherment(w);
    *c.add_certificate() = Encipherment(b);
    c.set_reject_unknown_sni(tc.reject);
    auto cfg = Build(c, env);
    ASSERT_NE(cfg->Certificates, nullptr);
    auto got = cfg->Certificates->GetCertificate(tc.sni);
    if (tc.want.empty()) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ((*got)->LeafCommonName, tc.want);
    }
  }
}

// Two entries fail to load in different ways: one has valid PEM whose key belongs to another
// certificate, the other has no PEM at all.
TEST_F(CertsTest, InvalidEntriesAreSkippedAndAnEmptyListRefusesEveryone) {
  const auto a = MakeCert({.common_name = "a.test", .dns_names = {"a.test"}}, nullptr);
  const auto other = MakeCert({.common_name = "other"}, nullptr);
  Config c;
  Certificate mismatched = Encipherment(a);
  mismatched.set_key(other.key_pem);
  *c.add_certificate() = mismatched;
  Certificate garbage;
  garbage.set_certificate("not pem");
  garbage.set_key("not pem");
  *c.add_certificate() = garbage;
  auto cfg = Build(c, Env());
  // The state exists even though both entries were dropped. That differs from the null pointer at
  // the end of this test: here there is a list, it is empty, and there is no first certificate to
  // fall back to, so even an empty name is refused.
  ASSERT_NE(cfg->Certificates, nullptr);
  EXPECT_TRUE(cfg->Certificates->Certificates().empty());
  EXPECT_FALSE(cfg->Certificates->GetCertificate("a.test").has_value());
  EXPECT_FALSE(cfg->Certificates->GetCertificate("").has_value());
  // Only verification roots: nothing is served.
  Config roots;
  Certificate verify = Encipherment(a);
  verify.set_usage(Certificate::AUTHORITY_VERIFY);
  *roots.add_certificate() = verify;
  EXPECT_EQ(Build(roots, Env())->Certificates, nullptr);
}

// Configurations of one certificate set share one state, one server context and one
// refresh task per entry; the state and its tasks end with the last configuration.
TEST_F(CertsTest, OneStatePerCertificateSetEndedWithItsLastConfiguration) {
  const auto a = MakeCert({.common_name = "a.test", .dns_names = {"a.test"}}, nullptr);
  Config c;
  *c.add_certificate() = Encipherment(a);
  auto env = Env();
  auto first = Build(c, env);
  auto second = Build(c, env);
  // Lets the refresh task run up to its first wait; the timer count below depends on that wait
  // being scheduled.
  loop_.RunUntilIdle();
  ASSERT_NE(first->Certificates, nullptr);
  EXPECT_EQ(first->Certificates, second->Certificates);
  EXPECT_EQ(loop_.clock().Pending(), 1u);  // one hourly refresh
  // Both configurations carry the same ALPN list, the key under which contexts are kept, so the
  // second call must return the pointer built by the first.
  auto ctx1 = first->Certificates->ServerContext(first->NextProtos);
  auto ctx2 = second->Certificates->ServerContext(second->NextProtos);
  ASSERT_TRUE(ctx1 && ctx2);
  EXPECT_EQ(*ctx1, *ctx2);

  // A weak pointer observes the state without keeping it alive; a shared one would defeat the
  // expiry check below.
  std::weak_ptr<ServerCertificates> state = first->Certificates;
  first.reset();
  second.reset();
  // Overwriting the results releases the test's own references to the server context, so they can
  // play no part in what stays alive.
  ctx1 = base::Fail(base::Error::New("dropped"));
  ctx2 = base::Fail(base::Error::New("dropped"));
  // The ended refresh task needs the loop to run before it can unwind and give up its timer.
  loop_.RunUntilIdle();
  EXPECT_TRUE(state.expired());
  EXPECT_EQ(loop_.clock().Pending(), 0u);
  // A new configuration makes a new state.
  auto third = Build(c, env);
  EXPECT_NE(third->Certificates, nullptr);
}

// Truncation leaves no tail of a longer old file, and the stream closes on return, so the text is
// on disk before the clock moves on to a reload.
void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

TEST_F(CertsTest, RefreshReloadsTheFilesOfItsEntry) {
  const auto before = MakeCert({.common_name = "before.test", .dns_names = {"before.test"}}, nullptr);
  const auto after = MakeCert({.common_name = "after.test", .dns_names = {"after.test"}}, nullptr);
  struct Case {
    std::string name;
    bool one_time;
    uint64_t interval;  // ocsp_stapling is 0 in every case: the hourly cycle
    bool remove_files;
    std::string want;  // after an hour
  };
  // The three rows separate the outcomes of one cycle: new files are taken up, one-time loading
  // ignores them, and a failed read leaves the published certificate in place.
  const Case cases[] = {
      {"reloaded", false, 0, false, "after.test"},
      {"one-time loading never reloads", true, 0, false, "before.test"},
      {"unreadable files keep the last certificate", false, 0, true, "before.test"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log::testing::LogCapture logs;
    const auto cert_path = dir_ / (tc.name + "-cert.pem");
    const auto key_path = dir_ / (tc.name + "-key.pem");
    WriteText(cert_path, before.cert_pem);
    WriteText(key_path, before.key_pem);
    Config c;
    // The entry holds the PEM text as well as the paths, and both start as before.test, so a later
    // change of name can come only from a reload.
    Certificate e = Encipherment(before);
    e.set_certificate_path(cert_path.string());
    e.set_key_path(key_path.string());
    e.set_one_time_loading(tc.one_time);
    *c.add_certificate() = e;
    auto cfg = Build(c, Env());
    loop_.RunUntilIdle();
    ASSERT_EQ(cfg->Certificates->Certificates().size(), 1u);
    EXPECT_EQ(cfg->Certificates->Certificates()[0]->LeafCommonName, "before.test");
    if (tc.remove_files) {
      // Removing the certificate alone is enough to make the reload fail; the key file stays
      // readable.
      std::filesystem::remove(cert_path);
    } else {
      WriteText(cert_path, after.cert_pem);
      WriteText(key_path, after.key_pem);
    }
    // With a stapling interval of 0 the cycle is hourly, so this step reaches exactly one refresh.
    loop_.Advance(1h);
    EXPECT_EQ(cfg->Certificates->Certificates()[0]->LeafCommonName, tc.want);
    // In the rows that keep before.test, this name matches nothing and falls back to the first
    // entry, so value() still holds a certificate.
    EXPECT_EQ(cfg->Certificates->GetCertificate("after.test").value()->LeafCommonName, tc.want);
    if (tc.remove_files) {
      bool logged = false;
      for (const auto& l : logs.Lines()) logged |= l.find("failed to parse certificate") != std::string::npos;
      EXPECT_TRUE(logged);
      EXPECT_EQ(loop_.clock().Pending(), 0u);  // the task ended
    }
  }
}

// Provides two authorities that differ in key type, so the issuing tests can cover both signing
// algorithms and both PEM key forms.
class IssuingTest : public CertsTest {
 public:
  void SetUp() override {
    ca_ = MakeCert({.common_name = "Issuing Root", .is_ca = true}, nullptr);
    rsa_ca_ = MakeCert({.common_name = "RSA Root", .key = pki::KeyKind::kRsa2048, .is_ca = true}, nullptr);
  }
  // With `rsa` the key is given as a PKCS#1 block; otherwise the PEM from the test kit is used as
  // it is.
  Config Authorities(bool build_chain, bool rsa = false) {
    Config c;
    Certificate e;
    const pki::Issued& ca = rsa ? rsa_ca_ : ca_;
    e.set_certificate(ca.cert_pem);
    e.set_key(rsa ? Pkcs1Pem(ca) : ca.key_pem);
    e.set_usage(Certificate::AUTHORITY_ISSUE);
    e.set_build_chain(build_chain);
    *c.add_certificate() = e;
    // Encipherment entries are not used while an authority issues.
    *c.add_certificate() =
        Encipherment(MakeCert({.common_name = "static.test", .dns_names = {"static.test"}}, nullptr));
    return c;
  }
  pki::Issued ca_, rsa_ca_;
};

TEST_F(IssuingTest, IssuesPerNameReusesAndReplacesExpiredCertificates) {
  for (bool build_chain : {false, true}) {
    SCOPED_TRACE(build_chain ? "build_chain" : "leaf only");
    log::testing::LogCapture logs;
    auto cfg = Build(Authorities(build_chain), Env());
    ServerCertificates& s = *cfg->Certificates;
    ASSERT_TRUE(s.Issuing());
    // The mixed-case name must come back in lower case in both the common name and the DNS names;
    // the later lookups of new.test then find this same certificate.
    auto first = s.GetCertificate("New.Test");
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    EXPECT_EQ((*first)->LeafCommonName, "new.test");
    EXPECT_EQ((*first)->LeafDNSNames, std::vector<std::string>{"new.test"});
    EXPECT_TRUE(SignedBy(**first, ca_));
    ASSERT_EQ((*first)->Certificate.size(), build_chain ? 2u : 1u);
    if (build_chain) {
      EXPECT_EQ((*first)->Certificate[1], ca_.der);
    }
    EXPECT_EQ(s.GetCertificate("static.test").value()->LeafCommonName, "static.test");  // issued, not the entry

    // Expiry is judged against now + 120 s. At minute 30 that looks ahead to minute 32 and the
    // same object is returned; at minute 59 it looks ahead to minute 61, past the leaf's end, so a
    // new one is issued.
    loop_.Advance(30min);
    EXPECT_EQ(s.GetCertificate("new.test").value(), *first);
    loop_.Advance(29min);  // within two minutes of its end
    auto renewed = s.GetCertificate("new.test");
    ASSERT_TRUE(renewed.has_value());
    EXPECT_NE(*renewed, *first);
    EXPECT_TRUE(SignedBy(**renewed, ca_));
    EXPECT_EQ(s.Issued().size(), 1u);  // static.test expired too and was pruned
    size_t issued = 0, discarded = 0;
    for (const auto& l : logs.Lines()) {
      // Adding the comparison counts matching lines: two issues for new.test, at the start and at
      // minute 59.
      issued += l.find("new certificate for new.test (expire on ") != std::string::npos;
      // The discard line carries the name being requested, so dropping static.test while renewing
      // new.test is counted here too.
      discarded += l.find("old certificate for new.test (expire on ") != std::string::npos;
    }
    EXPECT_EQ(issued, 2u);
    EXPECT_EQ(discarded, 2u);  // both certificates issued at the start had expired
  }
}

// The authority's key type does not carry over to what it issues: the signature verifies with the
// RSA key, while the leaf's own key is EC.
TEST_F(IssuingTest, AnRsaAuthoritySignsP256Certificates) {
  auto cfg = Build(Authorities(false, true), Env());
  auto got = cfg->Certificates->GetCertificate("rsa.test");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(SignedBy(**got, rsa_ca_));
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey((*got)->leaf.get())), EVP_PKEY_EC);
}

TEST_F(IssuingTest, CapsOnCountRateAndNames) {
  struct Case {
    std::string name;
    size_t max_issued;
    int burst;
    std::vector<std::string> names;
    std::vector<bool> issued;
    size_t kept;
  };
  // In "count", c.test finds both places taken by unexpired certificates, yet a.test is still
  // served because it is already stored. In "rate", two issues use up the burst of 2. Three
  // spellings of one name share one certificate. Among the host names, a lone "-" passes, while an
  // empty name, an underscore, an empty label and 300 characters are refused.
  const Case cases[] = {
      {"count", 2, 10, {"a.test", "b.test", "c.test", "a.test"}, {true, true, false, true}, 2},
      {"rate", 100, 2, {"a.test", "b.test", "c.test"}, {true, true, false}, 2},
      {"one name in any case", 100, 10, {"A.TEST", "a.test", "a.Test"}, {true, true, true}, 1},
      {"only host names",
       100,
       10,
       {"", "bad_name.test", "a..test", "-", std::string(300, 'a')},
       {false, false, false, true, false},
       1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto env = Env();
    env->max_issued = tc.max_issued;
    env->issue_burst = tc.burst;
    // The clock stands still while the names are requested, so no token is refilled and the burst
    // is the exact number of issues possible.
    env->issue_interval = 10s;
    auto cfg = Build(Authorities(false), env);
    for (size_t i = 0; i < tc.names.size(); ++i) {
      EXPECT_EQ(cfg->Certificates->GetCertificate(tc.names[i]).has_value(), tc.issued[i]) << tc.names[i];
    }
    EXPECT_EQ(cfg->Certificates->Issued().size(), tc.kept);
    if (tc.name == "rate") {
      // Ten seconds at one token per 10 s gives back a single token: c.test spends it and d.test
      // finds none.
      loop_.Advance(10s);  // one more issue
      EXPECT_TRUE(cfg->Certificates->GetCertificate("c.test").has_value());
      EXPECT_FALSE(cfg->Certificates->GetCertificate("d.test").has_value());
    }
    if (tc.name == "count") {
      // Both stored certificates have expired by then, so the request for c.test drops them and
      // leaves itself as the single one kept.
      loop_.Advance(2h);  // expired certificates make room
      EXPECT_TRUE(cfg->Certificates->GetCertificate("c.test").has_value());
      EXPECT_EQ(cfg->Certificates->Issued().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace vorn::transport::internet::tls
