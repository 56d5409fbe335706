// The TLS server of the transports against real clients (openssl s_client, gnutls-cli):
// the certificate per name and wildcard, unknown names refused, certificates issued on
// demand, and OCSP stapling against a real responder (openssl ocsp) and bad ones.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/conn.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/transport/internet/tls/certs.h"
#include "vorn-core/transport/internet/tls/conn.h"
#include "vorn-core/transport/internet/tls/quic_chooser.h"

namespace asio = boost::asio;

namespace vorn::transport::internet::tls {
namespace {

namespace pk = platform::tls::testkit;
using namespace std::chrono_literals;

pk::Issued PeerCert(const pk::CertSpec& spec, const pk::Issued* issuer) {
  auto c = pk::MakeCertificate(spec, issuer);
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : pk::Issued();
}

Certificate PeerEntry(const pk::Issued& c, const pk::Issued* chain = nullptr) {
  Certificate e;
  e.set_certificate(c.cert_pem + (chain ? chain->cert_pem : ""));
  e.set_key(c.key_pem);
  return e;
}

// Each connection: the handshake, "served", and the end.
asio::awaitable<void> ServeOneTls(base::Context ctx, base::ConnPtr raw, TlsConfigPtr cfg) {
  auto conn = Server(raw, cfg, 10s);
  auto h = co_await conn->HandshakeContext(ctx);
  if (h) {
    const std::string hello = "served\n";
    (void)co_await conn->Write(ctx,
                               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    (void)co_await conn->Close(ctx);
  }
  conn->Close();
}

asio::awaitable<void> AcceptTls(base::Context ctx, base::ListenerPtr l, TlsConfigPtr cfg) {
  for (;;) {
    auto c = co_await l->Accept(ctx);
    if (!c) co_return;
    co_await ServeOneTls(ctx, *c, cfg);
  }
}

// A plain TCP peer that answers every request with `answer` (or never, when empty).
asio::awaitable<void> FixedHttp(base::Context ctx, base::ListenerPtr l, std::string answer) {
  for (;;) {
    auto c = co_await l->Accept(ctx);
    if (!c) co_return;
    std::vector<uint8_t> b(4096);
    auto n = co_await (*c)->Read(ctx, b);
    if (answer.empty()) {
      (void)co_await ctx.Wait();
      co_return;
    }
    (void)n;
    (void)co_await (*c)->Write(
        ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    (*c)->Close();
  }
}

// The system clock with its wall time moved: answers look older than they are.
class ShiftedClock final : public base::Clock {
 public:
  explicit ShiftedClock(base::Duration shift) : shift_(shift) {}
  base::MonoTime Now() const override { return base::SystemClock().Now(); }
  base::WallTime WallNow() const override { return base::SystemClock().WallNow() + shift_; }
  TimerId Schedule(base::MonoTime at, std::function<void()> fn) override {
    return base::SystemClock().Schedule(at, std::move(fn));
  }
  bool Cancel(TimerId id) override { return base::SystemClock().Cancel(id); }

 private:
  base::Duration shift_;
};

std::string SerialHex(const pk::Issued& c) {
  const ASN1_INTEGER* s = X509_get0_serialNumber(static_cast<X509*>(c.cert));
  BIGNUM* bn = ASN1_INTEGER_to_BN(s, nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

class CertsPeerTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "peer tests run as root";
    if (pk::FindProgram("openssl").empty() || pk::FindProgram("gnutls-cli").empty()) {
      GTEST_SKIP() << "openssl or gnutls-cli missing";
    }
    ca_ = PeerCert({.common_name = "Peer Root", .is_ca = true}, nullptr);
    ASSERT_TRUE(ca_.WriteFiles(dir_.path(), "ca").has_value());
  }
  void TearDown() override { (void)group_.CloseBlocking(5s); }

  // Serves `c` on loopback; the port.
  uint16_t Serve(const Config& c, std::shared_ptr<const CertificateEnv> env = nullptr) { return Serve(group_, c, env); }
  uint16_t Serve(base::TaskGroup& group, const Config& c, std::shared_ptr<const CertificateEnv> env) {
    auto cfg = GetTLSConfig(c, {WithCertificateEnv(env ? env : std::make_shared<CertificateEnv>())});
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    if (!l) return 0;
    group.Spawn(AcceptTls(group.ctx(), *l, cfg), base::Runtime::Get().NextLoop());
    configs_.push_back(cfg);
    return static_cast<uint16_t>((*l)->Addr().port);
  }

  // The output of a client run to its end (standard output and error together).
  std::string RunClient(std::vector<std::string> argv) {
    auto p = pk::PeerProcess::Start(argv, dir_ / ("client" + std::to_string(++clients_) + ".log"));
    EXPECT_TRUE(p.has_value());
    if (!p) return "";
    (*p)->CloseStdin();
    static const char* const kEnds[] = {"DONE", "Peer has closed", "*** Fatal error", "*** Handshake has failed",
                                        ":error:"};
    std::string out;
    for (int i = 0; i < 200; ++i) {
      out = (*p)->Stdout() + (*p)->Log();
      if (std::any_of(std::begin(kEnds), std::end(kEnds),
                      [&](const char* e) { return out.find(e) != std::string::npos; })) {
        break;
      }
      usleep(50 * 1000);
    }
    usleep(100 * 1000);  // the rest of a line being written
    return (*p)->Stdout() + (*p)->Log();
  }
  std::string SClient(uint16_t port, const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-status", "-ign_eof", "-CAfile",  ca_.cert_path.string()};
    if (!name.empty()) argv.insert(argv.end(), {"-servername", name});
    if (name.empty()) argv.push_back("-noservername");
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunClient(argv);
  }
  std::string GnutlsCli(uint16_t port, const std::string& name, bool ocsp) {
    std::vector<std::string> argv = {
        "gnutls-cli", "--x509cafile", ca_.cert_path.string(), "--sni-hostname", name, "--verify-hostname",
        name,         "-p",           std::to_string(port),   "127.0.0.1"};
    if (ocsp) argv.insert(argv.begin() + 1, "--ocsp");
    return RunClient(argv);
  }

  base::testkit::TempDir dir_;
  pk::Issued ca_;
  base::TaskGroup group_;
  std::vector<TlsConfigPtr> configs_;
  int clients_ = 0;
};

TEST_F(CertsPeerTest, CertificatePerNameAndWildcardUnknownNamesRefused) {
  const auto a = PeerCert({.common_name = "a.test", .dns_names = {"a.test"}}, &ca_);
  const auto w = PeerCert({.common_name = "wildcard", .dns_names = {"*.wild.test"}}, &ca_);
  Config open;
  *open.add_certificate() = PeerEntry(a, &ca_);
  *open.add_certificate() = PeerEntry(w, &ca_);
  Config strict = open;
  strict.set_reject_unknown_sni(true);
  const uint16_t open_port = Serve(open);
  const uint16_t strict_port = Serve(strict);
  struct Case {
    bool strict;
    std::string name;
    std::string want;  // the subject s_client shows; empty: the handshake is refused
  };
  const Case cases[] = {
      {false, "a.test", "subject=CN = a.test"},
      {false, "x.wild.test", "subject=CN = wildcard"},
      {false, "X.Wild.Test", "subject=CN = wildcard"},
      {false, "other.test", "subject=CN = a.test"},
      {false, "", "subject=CN = a.test"},
      {true, "x.wild.test", "subject=CN = wildcard"},
      {true, "other.test", ""},
      {true, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE((tc.strict ? "strict " : "open ") + tc.name);
    const std::string out = SClient(tc.strict ? strict_port : open_port, tc.name);
    if (tc.want.empty()) {
      EXPECT_EQ(out.find("subject="), std::string::npos) << out;
      EXPECT_NE(out.find("unrecognized name"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(tc.want), std::string::npos) << out;
      EXPECT_NE(out.find("served"), std::string::npos) << out;
    }
  }
  // gnutls-cli verifies the chosen chain for the wildcard name and is refused an unknown one.
  const std::string wild = GnutlsCli(strict_port, "x.wild.test", false);
  EXPECT_NE(wild.find("The certificate is trusted"), std::string::npos) << wild;
  EXPECT_NE(wild.find("served"), std::string::npos) << wild;
  const std::string unknown = GnutlsCli(strict_port, "other.test", false);
  EXPECT_EQ(unknown.find("served"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("*** "), std::string::npos) << unknown;
}

TEST_F(CertsPeerTest, IssuedCertificatesChainToTheAuthority) {
  Config c;
  Certificate authority;
  authority.set_certificate(ca_.cert_pem);
  authority.set_key(ca_.key_pem);
  authority.set_usage(Certificate::AUTHORITY_ISSUE);
  authority.set_build_chain(true);
  *c.add_certificate() = authority;
  const uint16_t port = Serve(c);
  const std::string out =
      SClient(port, "Fresh.Test", {"-verify_return_error", "-verify_hostname", "fresh.test", "-showcerts"});
  EXPECT_NE(out.find("subject=CN = fresh.test"), std::string::npos) << out;
  EXPECT_NE(out.find("issuer=CN = Peer Root"), std::string::npos) << out;
  EXPECT_NE(out.find(" 1 s:CN = Peer Root"), std::string::npos) << out;  // the chain ends with the authority
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  const std::string g = GnutlsCli(port, "other.fresh.test", false);
  EXPECT_NE(g.find("The certificate is trusted"), std::string::npos) << g;
}

// The OCSP response a QUIC client that asks for one gets from a QUIC server choosing with
// `chooser`, the handshake engines driven in memory; nullopt when the handshake fails.
std::optional<Bytes> QuicStapleFor(const QuicChooser& chooser, const std::string& name) {
  namespace ptls = platform::tls;
  ptls::ClientConfig cc;
  cc.server_name = name;
  cc.hello = ptls::QuicHelloSpec({"h3"}, Bytes{1});
  cc.hello.extensions.insert(cc.hello.extensions.begin(), ptls::hello_ext::StatusRequest{});
  cc.verify.skip_builtin = true;
  ptls::QuicServerConfig sc;
  sc.alpn = {"h3"};
  sc.transport_parameters = Bytes{2};
  sc.choose_certificate = chooser;
  ptls::QuicClientHandshake client(cc);
  ptls::QuicServerHandshake server(sc);
  if (!client.Start()) return std::nullopt;
  for (int round = 0; round < 10; ++round) {
    auto to_server = client.TakeOutput();
    for (auto& d : to_server) {
      if (!server.Provide(d.level, d.data)) return std::nullopt;
    }
    auto to_client = server.TakeOutput();
    for (auto& d : to_client) {
      if (!client.Provide(d.level, d.data)) return std::nullopt;
    }
    if (to_server.empty() && to_client.empty()) break;
  }
  if (!client.HandshakeDone()) return std::nullopt;
  return client.state().ocsp_response;
}

class OcspPeerTest : public CertsPeerTest {
 public:
  // A leaf whose OCSP responder is on `port`, served with the authority as its chain.
  void MakeLeaf(uint16_t ocsp_port) {
    leaf_ = PeerCert(
        {.common_name = "a.test", .dns_names = {"a.test"}, .ocsp_url = "http://127.0.0.1:" + std::to_string(ocsp_port)},
        &ca_);
  }
  // Starts openssl ocsp on `port` answering for the leaf with `status` ("V" or "R"),
  // signed by `signer`, valid for `minutes`.
  void StartResponder(uint16_t port, const std::string& status, const pk::Issued& signer, int minutes) {
    ASSERT_TRUE(signer.WriteFiles(dir_.path(), "signer").has_value());
    std::ofstream index(dir_ / "index.txt", std::ios::trunc);
    index << status << "\t301231000000Z\t" << (status == "R" ? "201231000000Z" : "") << "\t" << SerialHex(leaf_)
          << "\tunknown\t/CN=a.test\n";
    index.close();
    auto p = pk::PeerProcess::Start(
        {"openssl", "ocsp", "-index", (dir_ / "index.txt").string(), "-port", std::to_string(port), "-rsigner",
         signer.cert_path.string(), "-rkey", signer.key_path.string(), "-CA", ca_.cert_path.string(), "-nmin",
         std::to_string(minutes), "-ignore_err"},
        dir_ / "ocsp.log");
    ASSERT_TRUE(p.has_value());
    responder_ = std::move(*p);
    ASSERT_TRUE(responder_->WaitListening(port)) << responder_->Log();
  }
  Config Stapled(uint64_t interval = 3600) {
    Config c;
    Certificate e = PeerEntry(leaf_, &ca_);
    e.set_ocsp_stapling(interval);
    *c.add_certificate() = e;
    return c;
  }
  // Waits (real time, bounded) until the first refresh has decided about the staple.
  bool WaitForRefresh(const log::testing::LogCapture& logs, const TlsConfigPtr& cfg) {
    for (int i = 0; i < 200; ++i) {
      if (!cfg->Certificates->Certificates()[0]->OCSPStaple.empty()) return true;
      for (const auto& l : logs.Lines()) {
        if (l.find("ignoring invalid OCSP") != std::string::npos) return true;
      }
      usleep(50 * 1000);
    }
    return false;
  }

  pk::Issued leaf_;
  std::unique_ptr<pk::PeerProcess> responder_;
};

TEST_F(OcspPeerTest, AGoodAnswerOfTheRealResponderIsStapled) {
  const uint16_t ocsp_port = pk::FreePort();
  MakeLeaf(ocsp_port);
  StartResponder(ocsp_port, "V", ca_, 60);
  // Refreshed every second, so that an answer the busy machine did not give in time comes
  // with the next cycle.
  const uint16_t port = Serve(Stapled(1));
  bool stapled = false;
  for (int i = 0; i < 400 && !stapled; ++i) {
    stapled = !configs_.back()->Certificates->Certificates()[0]->OCSPStaple.empty();
    if (!stapled) usleep(50 * 1000);
  }
  ASSERT_TRUE(stapled) << responder_->Log();
  const std::string out = SClient(port, "a.test");
  EXPECT_NE(out.find("OCSP Response Status: successful"), std::string::npos) << out;
  EXPECT_NE(out.find("Cert Status: good"), std::string::npos) << out;
  const std::string g = GnutlsCli(port, "a.test", true);
  EXPECT_NE(g.find("Options: OCSP status request"), std::string::npos) << g;
  EXPECT_NE(g.find("The certificate is trusted"), std::string::npos) << g;
  // A QUIC server on the same certificates staples the responder's answer (a fresh one may
  // have replaced the first by now: it is checked, not compared).
  const auto staple = QuicStapleFor(QuicCertificateChooser(configs_.back()->Certificates), "a.test");
  ASSERT_TRUE(staple.has_value());
  auto verdict = ocsp::CheckResponse(*staple, leaf_.der, ca_.der, base::SystemClock().WallNow());
  ASSERT_TRUE(verdict.has_value()) << verdict.error().Text();
  EXPECT_TRUE(verdict->good);
}

TEST_F(OcspPeerTest, BadAnswersAreNotStapled) {
  const auto other_ca = PeerCert({.common_name = "Other Root", .is_ca = true}, nullptr);
  struct Case {
    std::string name;
    std::string status;         // the responder's index; empty: a fixed peer instead
    bool other_signer = false;  // signed by an unrelated authority
    int minutes = 60;
    base::Duration shift{};  // how far ahead the server's wall clock runs
    std::string fixed;       // the fixed peer's answer ("" with no status: never answers)
  };
  const Case cases[] = {
      {"revoked", "R"},
      {"wrong issuer", "V", true},
      {"stale", "V", false, 1, 30min},
      {"garbage", "", false, 60, {}, "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\ngarbage"},
      {"never answers", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const uint16_t ocsp_port = pk::FreePort();
    MakeLeaf(ocsp_port);
    base::TaskGroup fixed, serving;
    if (!tc.status.empty()) {
      StartResponder(ocsp_port, tc.status, tc.other_signer ? other_ca : ca_, tc.minutes);
    } else {
      auto l = base::Listen("tcp", "127.0.0.1:" + std::to_string(ocsp_port));
      ASSERT_TRUE(l.has_value());
      fixed.Spawn(FixedHttp(fixed.ctx(), *l, tc.fixed), base::Runtime::Get().NextLoop());
    }
    log::testing::LogCapture logs;
    auto env = std::make_shared<CertificateEnv>();
    // Kept for the process: a refresh that is ending may still hold its clock.
    static std::vector<std::unique_ptr<ShiftedClock>> clocks;
    clocks.push_back(std::make_unique<ShiftedClock>(tc.shift));
    env->clock = clocks.back().get();
    const uint16_t port = Serve(serving, Stapled(), env);
    if (tc.name != "never answers") {
      ASSERT_TRUE(WaitForRefresh(logs, configs_.back()));
    }
    // The handshake never waits for the responder.
    const std::string out = SClient(port, "a.test");
    EXPECT_NE(out.find("subject=CN = a.test"), std::string::npos) << out;
    EXPECT_NE(out.find("OCSP response: no response sent"), std::string::npos) << out;
    EXPECT_TRUE(configs_.back()->Certificates->Certificates()[0]->OCSPStaple.empty());
    configs_.clear();
    (void)serving.CloseBlocking(5s);
    (void)fixed.CloseBlocking(5s);
    responder_.reset();
  }
}

}  // namespace
}  // namespace vorn::transport::internet::tls
