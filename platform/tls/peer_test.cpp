// The client against real servers (openssl s_server and gnutls-serv) on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/testing/testing.h"
#include "platform/tls/client.h"
#include "platform/tls/errors.h"
#include "platform/tls/fingerprints.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"

namespace platform::tls {
namespace {

using namespace std::chrono_literals;
using testkit::Driver;
using testkit::PeerProcess;

// 1 << 20 is 1,048,576 bytes. A TLS record carries at most 16,384 bytes of plaintext, so a
// transfer of this size needs at least 64 records in each direction.
constexpr size_t kMiB = 1 << 20;

// The certificates the tests share. Those from rsa_leaf through expired are issued by ca; other_ca
// issues none of them, which makes it a root they cannot chain to; self_signed has no issuer but
// itself.
struct Pki {
  testkit::Issued ca, other_ca, rsa_leaf, ec_leaf, p384_leaf, ed25519_leaf, wrong_name, expired, self_signed;
};

// Builds the set on the first call and keeps it for the life of the process, so key generation is
// paid for once and pointers to its members stay valid for the parameter tables below.
const Pki& TestPki() {
  static const Pki* pki = [] {
    auto* p = new Pki;
    auto make = [](testkit::CertSpec s, const testkit::Issued* issuer) {
      auto r = testkit::MakeCertificate(s, issuer);
      // A certificate that cannot be made ends the program, because SetUp needs the whole set
      // before a test body runs.
      if (!r) abort();
      return std::move(*r);
    };
    // The roots come first: the leaves below are signed through a pointer to p->ca, which has to
    // be filled in by then.
    p->ca = make({.common_name = "Test Root", .key = testkit::KeyKind::kEcdsaP256, .is_ca = true}, nullptr);
    p->other_ca = make({.common_name = "Other Root", .key = testkit::KeyKind::kEcdsaP256, .is_ca = true}, nullptr);
    p->rsa_leaf = make({.common_name = "localhost",
                        .dns_names = {"localhost"},
                        .ip_addresses = {"127.0.0.1"},
                        .key = testkit::KeyKind::kRsa2048},
                       &p->ca);
    p->ec_leaf =
        make({.common_name = "localhost", .dns_names = {"localhost"}, .key = testkit::KeyKind::kEcdsaP256}, &p->ca);
    p->p384_leaf =
        make({.common_name = "localhost", .dns_names = {"localhost"}, .key = testkit::KeyKind::kEcdsaP384}, &p->ca);
    p->ed25519_leaf =
        make({.common_name = "localhost", .dns_names = {"localhost"}, .key = testkit::KeyKind::kEd25519}, &p->ca);
    // Chains to the trusted root, but Config asks for "localhost", so the name is what a check has
    // to object to.
    p->wrong_name = make({.common_name = "other.test", .dns_names = {"other.test"}}, &p->ca);
    // Valid from 30 days ago until yesterday, with the right name and issuer, so that the date is
    // the reason for refusal.
    p->expired = make(
        {.common_name = "localhost", .dns_names = {"localhost"}, .not_before_days = -30, .not_after_days = -1}, &p->ca);
    p->self_signed = make({.common_name = "localhost", .dns_names = {"localhost"}}, nullptr);
    return p;
  }();
  return *pki;
}

enum class Server { kOpenssl, kGnutls };

// Gives a test its own directory and the port of its latest server. StartServer has to run before
// the test connects, because it sets port_; Config then supplies a client that trusts the same
// root the servers' certificates come from.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body. It comes before TestPki so that a run without root
    // does not generate certificates for nothing.
    if (geteuid() != 0) GTEST_SKIP() << "peer tests run as root";
    (void)TestPki();
  }

  // An empty path means the program was not found. Tests use this to skip themselves on a machine
  // without that server instead of failing there.
  bool Have(Server s) { return !testkit::FindProgram(s == Server::kOpenssl ? "openssl" : "gnutls-serv").empty(); }

  // Starts a server with the certificate `cert` (chain: cert, then the test root).
  std::unique_ptr<PeerProcess> StartServer(Server s, const testkit::Issued& cert, std::vector<std::string> args,
                                           bool quiet = true) {
    // The counter spans all tests of the process, so certificate files and logs keep distinct
    // names even when one test starts two servers in the same directory, as the resumption test
    // does.
    static int n = 0;
    const std::string name = "srv" + std::to_string(++n);
    EXPECT_TRUE(cert.WriteFiles(dir_.path(), name).has_value());
    // Stored in the fixture for the test's later Connect. Starting a second server overwrites it,
    // so connections made after that go to the newer one.
    port_ = testkit::FreePort();
    std::vector<std::string> argv;
    if (s == Server::kOpenssl) {
      argv = {"openssl",     "s_server",
              "-accept",     "127.0.0.1:" + std::to_string(port_),
              "-cert",       cert.cert_path.string(),
              "-key",        cert.key_path.string(),
              "-cert_chain", CaFile()};
      // With -quiet, s_server prints no session details and takes its input as plain data, so its
      // standard output holds exactly what the client sent and can be compared as a whole. Tests
      // that need its commands or its session report pass quiet = false.
      if (quiet) argv.push_back("-quiet");
    } else {
      // With --echo the server returns what it receives. That is why tests check both directions
      // in one Exchange here, but go through standard input and output with s_server.
      argv = {"gnutls-serv",
              "--echo",
              "-p",
              std::to_string(port_),
              "--x509certfile",
              cert.cert_path.string(),
              "--x509keyfile",
              cert.key_path.string()};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = PeerProcess::Start(argv, dir_ / (name + ".log"));
    EXPECT_TRUE(p.has_value());
    // The expectation above has already recorded the failure; it cannot be an ASSERT, which needs
    // a void function. The null return lets the caller's ASSERT_NE stop the test.
    if (!p) return nullptr;
    // The process exists before its socket does, so connecting without this wait would race with
    // the server's startup. The log goes into the failure message because it usually holds the
    // reason, such as a rejected option.
    if (!(*p)->WaitListening(port_)) {
      ADD_FAILURE() << "server did not start: " << (*p)->Log();
      return nullptr;
    }
    return std::move(*p);
  }

  std::string CaFile() {
    auto path = dir_ / "ca-cert.pem";
    // Written once per test directory. The name tested here has to match the one WriteFiles makes
    // from "ca", or the file would be written again at each call and the server given a path that
    // does not exist.
    if (!std::filesystem::exists(path)) {
      EXPECT_TRUE(TestPki().ca.WriteFiles(dir_.path(), "ca").has_value());
    }
    return path.string();
  }

  // The argument chooses the groups for which the hello carries key shares. It leaves the list of
  // supported groups alone, so a server may still pick a listed group without a share and answer
  // with a HelloRetryRequest.
  ClientConfig Config(std::vector<uint16_t> key_shares = {group::kX25519}) {
    ClientConfig c;
    c.server_name = "localhost";
    c.hello = DefaultHelloSpec();
    for (auto& e : c.hello.extensions) {
      // The extensions are variants, and get_if gives null for the other kinds. Changing the
      // groups in place keeps the order of the extensions as the default hello has it.
      if (auto* ks = std::get_if<hello_ext::KeyShare>(&e)) ks->groups = key_shares;
    }
    auto roots = TrustStore::FromDer(std::vector<Bytes>{TestPki().ca.der});
    EXPECT_TRUE(roots.has_value());
    // Trusting the test root alone makes the outcome independent of the roots installed on the
    // machine.
    c.verify.roots = *roots;
    return c;
  }

  // A fixture member outlives the locals of the test body, so the directory is still there while a
  // server held by the test is using its certificates and log.
  base::testkit::TempDir dir_;
  uint16_t port_ = 0;
};

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One row both configures the server and states what the client must report afterwards. The two
// server strings are in the server's own vocabulary, while suite and group are the values compared
// with the client's state.
struct SuiteCase {
  const char* name;
  Server server;
  bool tls13;
  bool ecdsa;
  uint16_t suite;
  uint16_t group;
  std::string server_cipher;  // openssl cipher / ciphersuite name, gnutls cipher
  std::string server_kx;      // gnutls key exchange for TLS 1.2
};

// For each server there are three TLS 1.3 suites on two groups and four TLS 1.2 suites, so 6 + 4 =
// 10 rows, and 20 for both.
std::vector<SuiteCase> SuiteCases() {
  std::vector<SuiteCase> out;
  for (Server s : {Server::kOpenssl, Server::kGnutls}) {
    const bool o = s == Server::kOpenssl;
    for (uint16_t g : {group::kX25519, group::kSecp256r1}) {
      out.push_back(
          {"aes128", s, true, false, suite::kAes128GcmSha256, g, o ? "TLS_AES_128_GCM_SHA256" : "AES-128-GCM", ""});
      out.push_back(
          {"aes256", s, true, false, suite::kAes256GcmSha384, g, o ? "TLS_AES_256_GCM_SHA384" : "AES-256-GCM", ""});
      out.push_back({"chacha", s, true, false, suite::kChaCha20Poly1305Sha256, g,
                     o ? "TLS_CHACHA20_POLY1305_SHA256" : "CHACHA20-POLY1305", ""});
    }
    // The TLS 1.2 rows are not crossed with the groups. The group alternates instead, so that RSA
    // and ECDSA are each tried with X25519 and with P-256 in four rows rather than eight.
    out.push_back({"rsa_aes128", s, false, false, suite::kEcdheRsaAes128GcmSha256, group::kX25519,
                   o ? "ECDHE-RSA-AES128-GCM-SHA256" : "AES-128-GCM", "ECDHE-RSA"});
    out.push_back({"rsa_chacha", s, false, false, suite::kEcdheRsaChaCha20Poly1305, group::kSecp256r1,
                   o ? "ECDHE-RSA-CHACHA20-POLY1305" : "CHACHA20-POLY1305", "ECDHE-RSA"});
    out.push_back({"ecdsa_aes256", s, false, true, suite::kEcdheEcdsaAes256GcmSha384, group::kX25519,
                   o ? "ECDHE-ECDSA-AES256-GCM-SHA384" : "AES-256-GCM", "ECDHE-ECDSA"});
    out.push_back({"ecdsa_chacha", s, false, true, suite::kEcdheEcdsaChaCha20Poly1305, group::kSecp256r1,
                   o ? "ECDHE-ECDSA-CHACHA20-POLY1305" : "CHACHA20-POLY1305", "ECDHE-ECDSA"});
  }
  return out;
}

// Narrows the server to one version, one cipher and one group. The handshake can then succeed only
// with the values of the row, and a client that lacks one of them fails instead of settling on
// another.
std::vector<std::string> ServerArgs(const SuiteCase& c) {
  const bool x = c.group == group::kX25519;
  if (c.server == Server::kOpenssl) {
    std::vector<std::string> a = {"-groups", x ? "X25519" : "P-256"};
    if (c.tls13) {
      a.insert(a.end(), {"-tls1_3", "-ciphersuites", c.server_cipher});
    } else {
      // OpenSSL configures TLS 1.3 suites and older ones through separate options, so the cipher
      // name has to go to the one that matches the version.
      a.insert(a.end(), {"-tls1_2", "-cipher", c.server_cipher});
    }
    return a;
  }
  // In a GnuTLS priority string, "-X-ALL" empties a category and the "+" entry after it adds the
  // single permitted value. The aes128 row on X25519 gives
  // "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:-GROUP-ALL:+GROUP-X25519".
  std::string p = "NORMAL:-VERS-ALL:" + std::string(c.tls13 ? "+VERS-TLS1.3" : "+VERS-TLS1.2") + ":-CIPHER-ALL:+" +
                  c.server_cipher + ":-GROUP-ALL:" + (x ? "+GROUP-X25519" : "+GROUP-SECP256R1");
  // A TLS 1.2 suite also fixes the key exchange, which the GnuTLS cipher name leaves open:
  // "AES-128-GCM" alone would not pin ECDHE-RSA. TLS 1.3 suites do not name one, so server_kx is
  // empty there.
  if (!c.tls13) p += ":-KX-ALL:+" + c.server_kx;
  return {"--priority", p};
}

class SuiteTest : public PeerTest, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(SuiteTest, HandshakeAndEchoOneMebibyteBothWays) {
  const SuiteCase& c = GetParam();
  if (!Have(c.server)) GTEST_SKIP() << "server program missing";
  // An ECDHE-ECDSA suite needs an EC key on the server. TLS 1.3 suites say nothing about the key
  // type, so those rows run with the RSA leaf.
  auto server = StartServer(c.server, c.ecdsa ? TestPki().ec_leaf : TestPki().rsa_leaf, ServerArgs(c));
  ASSERT_NE(server, nullptr);
  // Offer a share of the group the server wants, so no HelloRetryRequest is needed.
  Client client(Config({c.group}));
  Driver d(client);
  ASSERT_TRUE(d.Connect(port_).has_value());
  auto hs = d.Handshake();
  ASSERT_TRUE(hs.has_value()) << hs.error().Text() << "\n" << server->Log();
  EXPECT_EQ(client.state().version, c.tls13 ? kVersionTls13 : kVersionTls12);
  EXPECT_EQ(client.state().cipher_suite, c.suite);
  EXPECT_EQ(client.state().group, c.group);
  // The share sent matches the server's single group, so a retry here would mean the client's
  // share was missing or not usable.
  EXPECT_FALSE(client.state().hello_retry);
  // The extended master secret is an extension of TLS 1.2 and earlier; the TLS 1.3 key schedule
  // binds its secrets to the transcript without it.
  if (!c.tls13) {
    EXPECT_TRUE(client.state().extended_master_secret);
  }

  const std::string up = testkit::TestPayload(kMiB, 1);
  if (c.server == Server::kGnutls) {
    auto back = d.Exchange(AsBytes(up), up.size());
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    // Compared inside EXPECT_TRUE so that a mismatch reports a size and does not print a mebibyte
    // of bytes.
    EXPECT_TRUE(*back == ToBytes(up)) << "echo differs, got " << back->size() << " bytes";
    return;
  }
  // s_server prints what it receives and sends what it reads from its standard input.
  auto sent = d.Exchange(AsBytes(up), 0);
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  // The exchange above asked for no bytes back, so arrival shows only on the server's output. The
  // wait goes by size, and the contents are compared once afterwards.
  ASSERT_TRUE(server->WaitStdout([&](const std::string& s) { return s.size() >= up.size(); }))
      << "server got " << server->Stdout().size() << " bytes";
  EXPECT_TRUE(server->Stdout() == up);
  const std::string down = testkit::TestPayload(kMiB, 2);
  server->WriteStdin(down);
  auto got = d.Exchange({}, down.size());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(*got == ToBytes(down)) << "got " << got->size() << " bytes";
}

// The names must be unique and made of letters, digits and underscores. The group belongs in them
// because the TLS 1.3 rows repeat their name for both groups, as in "openssl_tls13_aes128_x25519"
// and "openssl_tls13_aes128_p256".
INSTANTIATE_TEST_SUITE_P(Peers, SuiteTest, ::testing::ValuesIn(SuiteCases()), [](const auto& info) {
  const SuiteCase& c = info.param;
  return std::string(c.server == Server::kOpenssl ? "openssl_" : "gnutls_") + (c.tls13 ? "tls13_" : "tls12_") + c.name +
         (c.group == group::kX25519 ? "_x25519" : "_p256");
});

class RetryTest : public PeerTest, public ::testing::WithParamInterface<Server> {};

TEST_P(RetryTest, HelloRetryRequestForAnotherGroup) {
  if (!Have(GetParam())) GTEST_SKIP() << "server program missing";
  std::vector<std::string> args;
  if (GetParam() == Server::kOpenssl) {
    // The server takes P-256 only while the client sends an X25519 share only, which leaves a
    // HelloRetryRequest as the server's one way forward.
    args = {"-tls1_3", "-groups", "P-256"};
  } else {
    args = {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-SECP256R1"};
  }
  auto server = StartServer(GetParam(), TestPki().rsa_leaf, args);
  ASSERT_NE(server, nullptr);
  Client client(Config({group::kX25519}));  // supported groups still list secp256r1
  Driver d(client);
  ASSERT_TRUE(d.Connect(port_).has_value());
  auto hs = d.Handshake();
  ASSERT_TRUE(hs.has_value()) << hs.error().Text() << "\n" << server->Log();
  EXPECT_TRUE(client.state().hello_retry);
  EXPECT_EQ(client.state().group, group::kSecp256r1);
  // Both ClientHellos and the HelloRetryRequest are in the message list.
  int hellos = 0;
  // The comparison counts as 0 or 1. Two matches show that the first hello stays in the list after
  // the second has been sent.
  for (const auto& m : client.HandshakeMessages()) hellos += m.type == HandshakeType::kClientHello;
  EXPECT_EQ(hellos, 2);
  const std::string msg = testkit::TestPayload(5000, 3);
  if (GetParam() == Server::kGnutls) {
    auto back = d.Exchange(AsBytes(msg), msg.size());
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_TRUE(*back == ToBytes(msg));
  } else {
    ASSERT_TRUE(d.Exchange(AsBytes(msg), 0).has_value());
    // Waiting for equality works because the quiet server writes nothing else to its standard
    // output.
    EXPECT_TRUE(server->WaitStdout([&](const std::string& s) { return s == msg; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, RetryTest, ::testing::Values(Server::kOpenssl, Server::kGnutls),
                         [](const auto& info) { return info.param == Server::kOpenssl ? "openssl" : "gnutls"; });

// The certificate is given as a function and not as a pointer, because the table is built when the
// tests are registered. Calling it in the test body delays key generation until a test really
// runs; lambdas without captures convert to this pointer type.
struct KeyCase {
  const char* name;
  const testkit::Issued* (*cert)();
  bool tls13;
  uint16_t scheme_family;  // for the record only
};

class KeyKindTest : public PeerTest, public ::testing::WithParamInterface<KeyCase> {};

// The server proves its key with each signature family: RSA-PSS, ECDSA on P-256 and P-384
// and Ed25519 under TLS 1.3 (CertificateVerify), RSA and EdDSA under TLS 1.2
// (ServerKeyExchange).
TEST_P(KeyKindTest, ServerKeyIsVerified) {
  if (!Have(Server::kOpenssl)) GTEST_SKIP() << "openssl missing";
  const KeyCase& kc = GetParam();
  auto server = StartServer(Server::kOpenssl, *kc.cert(), {kc.tls13 ? "-tls1_3" : "-tls1_2"});
  ASSERT_NE(server, nullptr);
  Client client(Config());
  Driver d(client);
  ASSERT_TRUE(d.Connect(port_).has_value());
  auto hs = d.Handshake();
  ASSERT_TRUE(hs.has_value()) << hs.error().Text() << "\n" << server->Log();
  // Confirms that the row exercised the message it is meant for, since the two versions carry the
  // server's signature in different handshake messages.
  EXPECT_EQ(client.state().version, kc.tls13 ? kVersionTls13 : kVersionTls12);
  ASSERT_TRUE(d.Exchange(AsBytes("signed\n"), 0).has_value());
  EXPECT_TRUE(server->WaitStdout([](const std::string& s) { return s == "signed\n"; }));
}

// ECDSA under TLS 1.2 has no row here because SuiteTest already runs those suites with the P-256
// leaf.
INSTANTIATE_TEST_SUITE_P(
    Peers, KeyKindTest,
    ::testing::Values(KeyCase{"tls13_rsa_pss", [] { return &TestPki().rsa_leaf; }, true, 0x0804},
                      KeyCase{"tls13_ecdsa_p256", [] { return &TestPki().ec_leaf; }, true, 0x0403},
                      KeyCase{"tls13_ecdsa_p384", [] { return &TestPki().p384_leaf; }, true, 0x0503},
                      KeyCase{"tls13_ed25519", [] { return &TestPki().ed25519_leaf; }, true, 0x0807},
                      KeyCase{"tls12_rsa", [] { return &TestPki().rsa_leaf; }, false, 0x0804},
                      KeyCase{"tls12_ed25519", [] { return &TestPki().ed25519_leaf; }, false, 0x0807}),
    [](const auto& info) { return info.param.name; });

// A row pairs a certificate with the trust the client is given, then states the alert and a part
// of the error text. With neither flag set the client keeps the test root from Config;
// system_roots has a default so that the one row using it spells it out.
struct RefusalCase {
  const char* name;
  const testkit::Issued* (*cert)();
  bool other_roots;
  Alert alert;
  const char* text;
  bool system_roots = false;
};

class RefusalTest : public PeerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, BadCertificateIsRefused) {
  if (!Have(Server::kOpenssl)) GTEST_SKIP() << "openssl missing";
  const RefusalCase& rc = GetParam();
  auto server = StartServer(Server::kOpenssl, *rc.cert(), {});
  ASSERT_NE(server, nullptr);
  ClientConfig cfg = Config();
  if (rc.other_roots) cfg.verify.roots = *TrustStore::FromDer(std::vector<Bytes>{TestPki().other_ca.der});
  // A null store stands for the system's roots, so this replaces the test root and does not turn
  // the check off.
  if (rc.system_roots) cfg.verify.roots = nullptr;
  Client client(cfg);
  Driver d(client);
  ASSERT_TRUE(d.Connect(port_).has_value());
  auto hs = d.Handshake();
  ASSERT_FALSE(hs.has_value());
  // The expected text is a fragment, since the full message may add details. Checking it beside
  // the alert tells apart causes that share an alert code.
  EXPECT_NE(hs.error().Text().find(rc.text), std::string::npos) << hs.error().Text();
  const AlertInfo* a = AlertOf(hs.error());
  // An error that carries no alert yields null, so the pointer has to be checked before its fields
  // are read.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->alert, rc.alert);
  // The alert must be the client's own verdict, not one the server sent for some other reason.
  EXPECT_FALSE(a->from_peer);
  // The alert reaches the server.
  (void)d.Flush();
  // The server writes its log in another process, so the test polls for up to three seconds. The
  // result of the Flush before it is ignored: what counts is whether the server saw the alert.
  EXPECT_TRUE(base::testkit::Eventually([&] { return server->Log().find("alert") != std::string::npos; }, 3000ms))
      << server->Log();
}

// unknown_root and self_signed reach the same alert by opposite routes: a properly issued leaf
// against the wrong root, and a leaf without an issuer against the usual one.
INSTANTIATE_TEST_SUITE_P(Peers, RefusalTest,
                         ::testing::Values(RefusalCase{"other_host", [] { return &TestPki().wrong_name; }, false,
                                                       Alert::kBadCertificate, "is not valid for \"localhost\""},
                                           RefusalCase{"expired", [] { return &TestPki().expired; }, false,
                                                       Alert::kCertificateExpired, "expired"},
                                           RefusalCase{"unknown_root", [] { return &TestPki().rsa_leaf; }, true,
                                                       Alert::kUnknownCa, "unknown authority"},
                                           RefusalCase{"self_signed", [] { return &TestPki().self_signed; }, false,
                                                       Alert::kUnknownCa, "unknown authority"},
                                           // The test root is not among the system's.
                                           RefusalCase{"system_roots", [] { return &TestPki().rsa_leaf; }, false,
                                                       Alert::kUnknownCa, "unknown authority", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PeerTest, CallerVerifierAcceptsSelfSignedChain) {
  if (!Have(Server::kOpenssl)) GTEST_SKIP() << "openssl missing";
  auto server = StartServer(Server::kOpenssl, TestPki().self_signed, {});
  ASSERT_NE(server, nullptr);
  ClientConfig cfg = Config();
  // Leaves the decision to the callback below. With the built-in check on, this certificate is
  // refused as coming from an unknown authority, as the self_signed row above shows.
  cfg.verify.skip_builtin = true;
  int calls = 0;
  // The return type is written out because Fail and Ok have to convert to one Result type. A
  // refusal inside the callback surfaces as a failed handshake below.
  cfg.verify.verify = [&](const PeerInfo& info) -> base::Result<void> {
    ++calls;
    if (info.chain.empty() || info.chain[0] != TestPki().self_signed.der)
      return base::Fail("not the pinned certificate");
    // The first byte of a handshake message is its type, 1 for ClientHello and 2 for ServerHello.
    // This checks that the callback gets the messages with their handshake header and without the
    // record header, and tests for emptiness before indexing.
    if (info.client_hello.empty() || info.client_hello[0] != 1 || info.server_hello.empty() ||
        info.server_hello[0] != 2) {
      return base::Fail("hello messages missing");
    }
    return base::Ok();
  };
  Client client(cfg);
  Driver d(client);
  ASSERT_TRUE(d.Connect(port_).has_value());
  auto hs = d.Handshake();
  ASSERT_TRUE(hs.has_value()) << hs.error().Text();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(d.Exchange(AsBytes("pinned\n"), 0).has_value());
  EXPECT_TRUE(server->WaitStdout([](const std::string& s) { return s == "pinned\n"; }));
}

TEST_F(PeerTest, CallerVerifierErrorEndsTheHandshake) {
  if (!Have(Server::kOpenssl)) GTEST_SKIP() << "openssl missing";
  auto server = StartServer(Server::kOpenssl, TestPki().rsa_leaf, {});
  ASSERT_NE(server, nullptr);
  ClientConfig cfg = Config();
  // The built-in check stays on and has nothing against this certificate, so the failure can be
  // put down to the callback.
  cfg.verify.verify = [](const PeerInfo&) -> base::Result<void> { return base::Fail("pin mismatch"); };
  Client client(cfg);
  Driver d(client);
  ASSERT_TRUE(d.Connect(port_).has_value());
  auto hs = d.Handshake();
  ASSERT_FALSE(hs.has_value());
  // The caller's text must come through unchanged. The callback names no alert, and the client is
  // expected to attach bad_certificate to the error by itself.
  EXPECT_EQ(hs.error().Text(), "pin mismatch");
  ASSERT_NE(AlertOf(hs.error()), nullptr);
  EXPECT_EQ(AlertOf(hs.error())->alert, Alert::kBadCertificate);
}

TEST_F(PeerTest, AlpnIsNegotiated) {
  if (!Have(Server::kOpenssl)) GTEST_SKIP() << "openssl missing";
  // The server knows only "http/1.1", which the client lists second, so the result must come from
  // the overlap and not from the client's first choice.
  auto server = StartServer(Server::kOpenssl, TestPki().ec_leaf, {"-alpn", "http/1.1"});
  ASSERT_NE(server, nullptr);
  ClientConfig cfg = Config();
  // This replaces the whole hello, including the key shares Config had set, so the connection uses
  // the default ones.
  cfg.hello = DefaultHelloSpec({"h2", "http/1.1"});
  Client client(cfg);
  Driver d(client);
  ASSERT_TRUE(d.Connect(port_).has_value());
  ASSERT_TRUE(d.Handshake().has_value());
  EXPECT_EQ(client.state().alpn, "http/1.1");
}

// s_server outside its quiet mode takes commands on its standard input: "k" sends a
// KeyUpdate, "K" one that asks the client to update too.
TEST_F(PeerTest, ServerKeyUpdatesAreHandled) {
  if (!Have(Server::kOpenssl)) GTEST_SKIP() << "openssl missing";
  // The quiet mode would pass "k" and "K" on to the client as data, so this test has to run
  // without it.
  auto server = StartServer(Server::kOpenssl, TestPki().rsa_leaf, {"-tls1_3"}, /*quiet=*/false);
  ASSERT_NE(server, nullptr);
  Client client(Config());
  Driver d(client);
  ASSERT_TRUE(d.Connect(port_).has_value());
  ASSERT_TRUE(d.Handshake().has_value());
  int updates = 0;
  // Taking events off the queue as they are counted means an update is counted once, however often
  // the loop below polls.
  auto count = [&] {
    while (auto e = client.NextEvent()) updates += e->type == EventType::kKeyUpdate;
  };
  // The server takes commands only once its side of the handshake is done.
  server->WriteStdin("sync\n");
  // Five bytes are the length of "sync\n". Their arrival shows that the server has finished its
  // handshake and is reading its input.
  ASSERT_TRUE(d.Exchange({}, 5).has_value());
  for (const char* cmd : {"k\n", "K\n"}) {
    // The command must be read on its own, so the line follows once the update arrived.
    const int before = updates;
    server->WriteStdin(cmd);
    // Compares with the count from before the command, so an update seen in the first round cannot
    // satisfy the wait of the second.
    ASSERT_TRUE(d.PumpUntil([&] {
                   count();
                   return updates > before;
                 }).has_value());
    // The command carries its own newline, so the first line is "after k\n", 8 bytes. It begins
    // with a letter that s_server does not treat as a command, and reading it back shows that the
    // client decrypts under the server's new key.
    const std::string line = std::string("after ") + cmd;
    server->WriteStdin(line);
    auto got = d.Exchange({}, line.size());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(std::string(got->begin(), got->end()), line);
  }
  // One update for each of the two commands. The client's own answer to "K" must not add to the
  // count.
  EXPECT_EQ(updates, 2);
  // After "K" the client updated its own keys; the server still reads what it sends.
  ASSERT_TRUE(d.Exchange(AsBytes("client-after-update\n"), 0).has_value());
  // Searched for and not compared, since without the quiet mode the output also holds the server's
  // session report.
  EXPECT_TRUE(server->WaitStdout([](const std::string& s) {
    return s.find("client-after-update") != std::string::npos;
  })) << server->Stdout();
  // A client-initiated update that asks the server to follow.
  ASSERT_TRUE(client.UpdateKeys(true).has_value());
  // This data follows the client's KeyUpdate, so the server can read it only after moving to the
  // client's next key.
  ASSERT_TRUE(d.Exchange(AsBytes("client-own-update\n"), 0).has_value());
  EXPECT_TRUE(
      server->WaitStdout([](const std::string& s) { return s.find("client-own-update") != std::string::npos; }));
  server->WriteStdin("server-after-own\n");
  // "server-after-own\n" is 17 bytes. The server's answering KeyUpdate comes ahead of them on the
  // wire, so the client has to process it before it can decrypt the line.
  auto got = d.Exchange({}, 17);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(std::string(got->begin(), got->end()), "server-after-own\n");
}

// s_server -rev answers each line reversed and ends the connection with close_notify when
// a line says "CLOSE".
TEST_F(PeerTest, CloseNotifyEndsTheStream) {
  if (!Have(Server::kOpenssl)) GTEST_SKIP() << "openssl missing";
  auto server = StartServer(Server::kOpenssl, TestPki().rsa_leaf, {"-tls1_3", "-rev"}, /*quiet=*/false);
  ASSERT_NE(server, nullptr);
  Client client(Config());
  Driver d(client);
  ASSERT_TRUE(d.Connect(port_).has_value());
  ASSERT_TRUE(d.Handshake().has_value());
  // No byte count is asked for; the read goes on until the stream ends, because the length of the
  // server's answer is not the point here.
  auto got = d.Exchange(AsBytes("last words\nCLOSE\n"), 0, /*until_eof=*/true);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The reversed form of "last words" shows that data sent ahead of the close was delivered and
  // not dropped with it.
  EXPECT_NE(std::string(got->begin(), got->end()).find("sdrow tsal\n"), std::string::npos);
  ASSERT_TRUE(d.end().has_value());
  // The driver keeps the error that ended the stream. It has to be the plain end of stream and not
  // some other failure.
  EXPECT_TRUE(base::IsEof(*d.end()));
  // The end of the stream alone does not say how it came about; the closed event is what ties it
  // to a close_notify.
  bool closed = false;
  while (auto e = client.NextEvent()) closed |= e->type == EventType::kClosed;
  EXPECT_TRUE(closed) << "the stream ended without close_notify";
  // Reading again still reports the end.
  uint8_t b[4];
  auto again = client.Read(b);
  ASSERT_FALSE(again.has_value());
  // The end is lasting: a later read reports it again and does not return zero bytes, which would
  // mean that nothing has arrived yet.
  EXPECT_TRUE(base::IsEof(again.error()));
}

TEST_F(PeerTest, ClientCloseNotifyIsAnswered) {
  if (!Have(Server::kGnutls)) GTEST_SKIP() << "gnutls-serv missing";
  auto server = StartServer(Server::kGnutls, TestPki().ec_leaf, {});
  ASSERT_NE(server, nullptr);
  Client client(Config());
  Driver d(client);
  ASSERT_TRUE(d.Connect(port_).has_value());
  ASSERT_TRUE(d.Handshake().has_value());
  // Closes the client's direction first. The exchange that follows sends no data of its own and
  // reads until the server has closed too.
  ASSERT_TRUE(client.Close().has_value());
  auto got = d.Exchange({}, 0, /*until_eof=*/true);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  bool closed = false;
  while (auto e = client.NextEvent()) closed |= e->type == EventType::kClosed;
  EXPECT_TRUE(closed);
  // close_notify is the last thing a side may send, so application data offered after it must be
  // refused.
  EXPECT_FALSE(client.Write(AsBytes("x")).has_value());
}

// Splits a byte stream into whole TLS records.
std::vector<Bytes> SplitRecords(const Bytes& in, size_t* rest = nullptr) {
  std::vector<Bytes> out;
  size_t at = 0;
  // A record header takes 5 bytes: type, two of version and two of length. The position never
  // passes the end of the input, so the unsigned subtraction cannot wrap around.
  while (in.size() - at >= 5) {
    // The length is big-endian and leaves out the header. Bytes 0x01 0x05 give 261, so that record
    // takes 266 bytes in all.
    const size_t len = static_cast<size_t>(in[at + 3]) << 8 | in[at + 4];
    // A record that has not arrived in full is left alone, and its bytes are counted in rest.
    if (in.size() - at < 5 + len) break;
    out.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(at),
                     in.begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
    at += 5 + len;
  }
  // Zero means that the input ended exactly on a record boundary.
  if (rest) *rest = in.size() - at;
  return out;
}

TEST_F(PeerTest, PendingInputViewsHoldTheUnreadRestAndTheRawNextRecord) {
  if (!Have(Server::kOpenssl)) GTEST_SKIP() << "openssl missing";
  auto server = StartServer(Server::kOpenssl, TestPki().rsa_leaf, {"-tls1_3"});
  ASSERT_NE(server, nullptr);
  Client client(Config());
  Driver d(client);
  ASSERT_TRUE(d.Connect(port_).has_value());
  ASSERT_TRUE(d.Handshake().has_value());
  // A first exchange takes the server's session tickets off the wire.
  server->WriteStdin("sync\n");
  ASSERT_TRUE(d.Exchange({}, 5).has_value());

  // Two records, each sent only once the previous one has arrived; held back from the
  // client until both are there.
  const std::string first = "first record with some data\n", second = "second record\n";
  server->WriteStdin(first);
  // Takes bytes from the connection without giving them to the client, until one whole record is
  // there. The client therefore still has to see this record before it can open the next.
  auto raw = d.ReceiveRaw([](const Bytes& b) { return SplitRecords(b).size() >= 1; });
  ASSERT_TRUE(raw.has_value());
  server->WriteStdin(second);
  // The predicate sees the bytes of this call alone, so they are joined to the earlier ones before
  // counting. It works on a copy because it may run several times and raw must not gather
  // duplicates.
  auto more = d.ReceiveRaw([&](const Bytes& b) {
    Bytes all = *raw;
    Append(all, b);
    return SplitRecords(all).size() >= 2;
  });
  ASSERT_TRUE(more.has_value());
  Append(*raw, *more);
  size_t rest = 0;
  auto records = SplitRecords(*raw, &rest);
  ASSERT_EQ(records.size(), 2u);
  // Without leftover bytes and with exactly two records, the checks below can compare the client's
  // pending raw bytes with the whole of records[1].
  ASSERT_EQ(rest, 0u);

  ASSERT_TRUE(client.Feed(*raw).has_value());  // both records in one read
  // Smaller than the first record on purpose: of its 28 bytes, 6 are read and 22 stay behind as
  // decrypted text.
  uint8_t buf[6];
  auto n = client.Read(buf);
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(*n, 6u);
  EXPECT_EQ(std::string(buf, buf + 6), "first ");
  ByteView plain = client.PendingPlaintext();
  EXPECT_EQ(std::string(plain.begin(), plain.end()), first.substr(6));
  // The second record must still be as it came from the wire, header and ciphertext included. This
  // holds only while Read opens no further record than it needs to fill the buffer.
  EXPECT_TRUE(client.PendingRaw().size() == records[1].size() &&
              std::equal(records[1].begin(), records[1].end(), client.PendingRaw().begin()));

  // Taking them hands the bytes over and leaves the views empty.
  Bytes took_plain = client.TakePendingPlaintext();
  Bytes took_raw = client.TakePendingRaw();
  EXPECT_EQ(std::string(took_plain.begin(), took_plain.end()), first.substr(6));
  EXPECT_EQ(took_raw, records[1]);
  EXPECT_TRUE(client.PendingPlaintext().empty());
  EXPECT_TRUE(client.PendingRaw().empty());
  auto after = client.Read(buf);
  ASSERT_TRUE(after.has_value());
  // Zero bytes without an error means that nothing is waiting. The connection is still open, since
  // its end would be reported as an error.
  EXPECT_EQ(*after, 0u);
}

TEST_F(PeerTest, SecretsAreReportedInKeyLogForm) {
  if (!Have(Server::kOpenssl)) GTEST_SKIP() << "openssl missing";
  auto keylog = dir_ / "server-keys.txt";
  auto server = StartServer(Server::kOpenssl, TestPki().rsa_leaf, {"-tls1_3", "-keylogfile", keylog.string()});
  ASSERT_NE(server, nullptr);
  ClientConfig cfg = Config();
  std::vector<std::string> lines;
  // Keeps the lines for comparison after the handshake. Both the vector and this callback, which
  // captures it by reference, outlive the client.
  cfg.on_secret = [&](SecretKind k, ByteView random, ByteView secret) {
    lines.push_back(KeyLogLine(k, random, secret));
  };
  Client client(cfg);
  Driver d(client);
  ASSERT_TRUE(d.Connect(port_).has_value());
  ASSERT_TRUE(d.Handshake().has_value());
  // A TLS 1.3 handshake without early data has five key log entries: the handshake and the
  // application traffic secret of each side, and the exporter secret.
  ASSERT_EQ(lines.size(), 5u);
  // The server logs the same secrets under the same labels.
  ASSERT_TRUE(base::testkit::Eventually(
      [&] {
        // Opened anew at each attempt, because the server may still be writing when the client's
        // handshake is done.
        std::ifstream f(keylog);
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        for (const auto& l : lines) {
          // One line that is not there yet fails this attempt only. The order of the lines and
          // further ones in the file do not matter.
          if (all.find(l) == std::string::npos) return false;
        }
        return true;
      },
      3000ms));
}

// Every browser fingerprint completes a handshake with both servers and moves data.
struct FingerprintCase {
  std::string client, version;
  Server server;
};

// Crosses 44 fingerprints with both servers, which gives 88 cases. Names and versions are lookup
// keys for HelloSpecFor, and an unknown pair fails the test there.
std::vector<FingerprintCase> FingerprintCases() {
  const std::pair<const char*, const char*> names[] = {{"Chrome", "58"},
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
                                                       {"Chrome", "133"},
                                                       {"Edge", "85"},
                                                       {"Edge", "106"},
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
                                                       {"Firefox", "148"},
                                                       {"iOS", "111"},
                                                       {"iOS", "12.1"},
                                                       {"iOS", "13"},
                                                       {"iOS", "14"},
                                                       {"Safari", "16.0"},
                                                       {"Safari", "26.3"},
                                                       {"Android", "11"},
                                                       {"Default", ""},
                                                       {"Randomized", "0"},
                                                       {"RandomizedALPN", "0"},
                                                       {"RandomizedNoALPN", "0"}};
  std::vector<FingerprintCase> out;
  for (Server s : {Server::kOpenssl, Server::kGnutls}) {
    for (const auto& [c, v] : names) out.push_back({c, v, s});
  }
  return out;
}

class FingerprintPeerTest : public PeerTest, public ::testing::WithParamInterface<FingerprintCase> {};

TEST_P(FingerprintPeerTest, HandshakeAndData) {
  const FingerprintCase& fc = GetParam();
  if (!Have(fc.server)) GTEST_SKIP() << "server program missing";
  auto server = StartServer(fc.server, TestPki().rsa_leaf, {});
  ASSERT_NE(server, nullptr);
  ClientConfig cfg = Config();
  auto spec = HelloSpecFor({fc.client, fc.version});
  ASSERT_TRUE(spec.has_value()) << spec.error().Text();
  // Replaces the hello from Config as a whole, so the fingerprint's own extensions and key shares
  // are used. The server is not restricted either, which is why the test checks no version, group
  // or retry.
  cfg.hello = *spec;
  Client client(cfg);
  Driver d(client);
  ASSERT_TRUE(d.Connect(port_).has_value());
  auto hs = d.Handshake();
  ASSERT_TRUE(hs.has_value()) << hs.error().Text() << "\n" << server->Log();
  // 65,536 bytes fill at least four records, so the data keys are used for more than one record in
  // each direction that is checked.
  const std::string up = testkit::TestPayload(64 * 1024, 3);
  if (fc.server == Server::kGnutls) {
    auto back = d.Exchange(AsBytes(up), up.size());
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_TRUE(*back == ToBytes(up));
    return;
  }
  auto sent = d.Exchange(AsBytes(up), 0);
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  ASSERT_TRUE(server->WaitStdout([&](const std::string& s) { return s.size() >= up.size(); }));
  EXPECT_TRUE(server->Stdout() == up);
}

INSTANTIATE_TEST_SUITE_P(Peers, FingerprintPeerTest, ::testing::ValuesIn(FingerprintCases()), [](const auto& info) {
  std::string n = info.param.client + "_" + info.param.version + "_" +
                  (info.param.server == Server::kOpenssl ? "openssl" : "gnutls");
  // Versions contain characters a test name may not have: "7.5" becomes "7_5", and an empty
  // version leaves two underscores in a row. The cast is needed because isalnum is undefined for
  // negative char values.
  for (char& ch : n) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
});

// TLS 1.2 honours the server's record_size_limit: gnutls answers an oversized record with
// record_overflow.
TEST_F(PeerTest, Tls12RecordSizeLimitMovesSixteenMebibytes) {
  if (!Have(Server::kGnutls)) GTEST_SKIP() << "gnutls-serv missing";
  auto server = StartServer(Server::kGnutls, TestPki().rsa_leaf,
                            {"--recordsize=512", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2"});
  ASSERT_NE(server, nullptr);
  ClientConfig cfg = Config();
  // A server may answer with this extension only if the client sent it, so without it the limit of
  // 512 would not reach the client. 16385 is the largest TLS 1.3 value, 16,384 bytes of content
  // and one for the content type. Inserting at begin() + 1 needs a hello with at least one
  // extension.
  cfg.hello.extensions.insert(cfg.hello.extensions.begin() + 1, hello_ext::RecordSizeLimit{16385});
  Client client(cfg);
  Driver d(client);
  ASSERT_TRUE(d.Connect(port_).has_value());
  auto hs = d.Handshake();
  ASSERT_TRUE(hs.has_value()) << hs.error().Text() << "\n" << server->Log();
  ASSERT_EQ(client.state().version, kVersionTls12);
  // 16,777,216 bytes. Under a limit of 512 the upload takes at least 32,768 records, so a single
  // oversized one among them would end the transfer.
  const size_t size = size_t{16} << 20;
  const std::string up = testkit::TestPayload(size, 4);
  // Given two minutes, because this many small records pass through both sides twice, once up and
  // once as the echo.
  auto back = d.Exchange(AsBytes(up), up.size(), false, std::chrono::milliseconds(120000));
  ASSERT_TRUE(back.has_value()) << back.error().Text() << "\n" << server->Log();
  EXPECT_TRUE(*back == ToBytes(up)) << "got " << back->size() << " bytes";
}

// A ticket of the first connection resumes the second; the server says it reused the
// session, and the resumed handshake sends no certificate. With a server that takes only
// P-384 (no share of it sent) every hello is retried, and the retried hello offers the
// session again under a binder over the new transcript.
TEST_F(PeerTest, SecondConnectionResumesWithATicket) {
  if (!Have(Server::kOpenssl)) GTEST_SKIP() << "openssl missing";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool retried;
  } cases[] = {
      {"one hello", {"-tls1_3"}, false},
      {"after a HelloRetryRequest", {"-tls1_3", "-groups", "P-384"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a server of its own, and both connections of a case go to that server, which
    // holds the key to its tickets. It runs without the quiet mode because the session report read
    // at the end is printed only then.
    auto server = StartServer(Server::kOpenssl, TestPki().rsa_leaf, c.args, /*quiet=*/false);
    ASSERT_NE(server, nullptr);
    std::shared_ptr<const Session> session;
    ClientConfig cfg = Config();
    // A server may send several tickets, and each call replaces the session kept before, so the
    // latest one is used.
    cfg.on_session = [&](std::shared_ptr<const Session> s) { session = std::move(s); };
    {
      // The scope ends the first connection before the second starts, as s_server serves one
      // connection at a time.
      Client first(cfg);
      Driver d(first);
      ASSERT_TRUE(d.Connect(port_).has_value());
      auto hs = d.Handshake();
      ASSERT_TRUE(hs.has_value()) << hs.error().Text() << "\n" << server->Log();
      // TLS 1.3 tickets arrive after the handshake, so a finished handshake is not enough and the
      // client has to go on reading until one has come.
      ASSERT_TRUE(d.PumpUntil([&] { return session != nullptr; }).has_value()) << "no ticket";
      EXPECT_FALSE(first.state().resumed);
      EXPECT_EQ(first.state().hello_retry, c.retried);
    }
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(session->ticket.empty());
    ClientConfig again = Config();
    again.resume = session;
    for (auto& e : again.hello.extensions) {
      // Mode 1 is psk_dhe_ke, resumption with a fresh key exchange. Since a key share is still
      // needed, the P-384 server has to ask for a retry on the resumed connection as well.
      if (std::holds_alternative<hello_ext::PskKeyExchangeModes>(e)) e = hello_ext::PskKeyExchangeModes{{1}};
    }
    Client second(again);
    Driver d(second);
    ASSERT_TRUE(d.Connect(port_).has_value());
    auto hs = d.Handshake();
    ASSERT_TRUE(hs.has_value()) << hs.error().Text() << "\n" << server->Log();
    EXPECT_EQ(second.state().hello_retry, c.retried);
    EXPECT_TRUE(second.state().resumed);
    // No certificate is sent on resumption, so the client has to take the peer's chain from the
    // session; otherwise callers would see an empty one.
    EXPECT_EQ(second.state().peer_certificates, session->peer_certificates);
    for (const auto& m : second.HandshakeMessages()) EXPECT_NE(m.type, HandshakeType::kCertificate);
    auto sent = d.Exchange(AsBytes("resumed\n"), 0);
    ASSERT_TRUE(sent.has_value());
    // The server's own report confirms the resumption independently of the client's flag. It is
    // searched for because the output holds the first connection's report too.
    EXPECT_TRUE(server->WaitStdout([](const std::string& s) {
      return s.find("Reused session-id") != std::string::npos;
    })) << server->Stdout();
  }
}

}  // namespace
}  // namespace platform::tls
