// The QUIC server takes the same choice by name as the TLS listeners, driven here through
// the handshake engines in memory.
#include "vorn-core/transport/internet/tls/quic_chooser.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/testing.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/transport/internet/tls/config.h"

namespace vorn::transport::internet::tls {
namespace {

namespace qpki = platform::tls::testkit;
namespace ptls = platform::tls;
using namespace std::chrono_literals;

// Builds server configurations on the loop's clock and runs whole QUIC handshakes in memory,
// without sockets.
class QuicChooserTest : public ::testing::Test {
 public:
  // The test certificates are valid around the real date.
  QuicChooserTest() {
    loop_.clock().SetWall(std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()));
  }

  // The order of `certs` matters: with `reject` off, the tests expect a name that matches none of
  // them to get the first.
  TlsConfigPtr Build(const std::vector<const qpki::Issued*>& certs, bool reject) {
    Config c;
    for (const auto* x : certs) {
      auto* e = c.add_certificate();
      e->set_certificate(x->cert_pem);
      e->set_key(x->key_pem);
      e->set_one_time_loading(true);
    }
    c.set_reject_unknown_sni(reject);
    auto env = std::make_shared<CertificateEnv>();
    // The store judges times by this clock, so it has to be the one the constructor set to the
    // real date.
    env->clock = &loop_.clock();
    return GetTLSConfig(c, {WithCertificateEnv(env), WithNextProto({"h3"})});
  }

  // One handshake for `name`: the leaf the client saw, or the server's alert.
  struct Outcome {
    bool done = false;
    Bytes leaf;
    size_t chain_size = 0;
    std::optional<uint8_t> alert;
  };
  // Passes the output of each engine to the other until both fall silent or one refuses its input.
  // The certificate is read from the client's state, so it is what really crossed the handshake,
  // while the alert comes from the server.
  Outcome Handshake(const QuicChooser& chooser, const std::string& name) {
    ptls::ClientConfig cc;
    cc.server_name = name;
    cc.hello = ptls::QuicHelloSpec({"h3"}, Bytes{1});
    // The client is given no root for the test certificates, so the built-in check is left out and
    // the tests compare the leaf bytes themselves.
    cc.verify.skip_builtin = true;
    ptls::QuicServerConfig sc;
    sc.alpn = {"h3"};
    sc.transport_parameters = Bytes{2};
    sc.choose_certificate = chooser;
    ptls::QuicClientHandshake client(cc);
    ptls::QuicServerHandshake server(sc);
    EXPECT_TRUE(client.Start());
    bool failed = false;
    // The bound of ten rounds keeps a handshake that never settles from hanging the test. After a
    // refusal the `||` skips the remaining pieces, so an engine that has failed gets no more
    // input.
    for (int round = 0; round < 10 && !failed; ++round) {
      auto to_server = client.TakeOutput();
      for (auto& d : to_server) failed = failed || !server.Provide(d.level, d.data);
      auto to_client = server.TakeOutput();
      for (auto& d : to_client) failed = failed || !client.Provide(d.level, d.data);
      if (to_server.empty() && to_client.empty()) break;
    }
    Outcome o;
    o.done = client.HandshakeDone() && !failed;
    // The leaf comes first in the peer's chain; without a certificate `leaf` stays empty.
    if (!client.state().peer_certificates.empty()) o.leaf = client.state().peer_certificates[0];
    o.chain_size = client.state().peer_certificates.size();
    o.alert = server.AlertCode();
    return o;
  }

  base::testkit::Loop loop_;
};

TEST_F(QuicChooserTest, TheQuicServerChoosesByNameAsTheTlsListenersDo) {
  const auto a = *qpki::MakeCertificate({.common_name = "a.test", .dns_names = {"a.test"}}, nullptr);
  const auto b = *qpki::MakeCertificate({.common_name = "b.test", .dns_names = {"b.test"}}, nullptr);
  const auto w = *qpki::MakeCertificate({.common_name = "wild", .dns_names = {"*.wild.test"}}, nullptr);
  struct Case {
    std::string name;
    bool reject;
    const qpki::Issued* want;  // null: refused with unrecognized_name
  };
  // "A.test" shows that case is ignored and "x.wild.test" that a wildcard matches. "other.test"
  // and the empty name appear with both settings: refused with `reject`, served with the first
  // certificate without it.
  const Case cases[] = {
      {"b.test", true, &b}, {"A.test", true, &a},      {"x.wild.test", true, &w}, {"other.test", true, nullptr},
      {"", true, nullptr},  {"other.test", false, &a}, {"", false, &a},           {"b.test", false, &b},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name + (tc.reject ? " reject" : ""));
    auto cfg = Build({&a, &b, &w}, tc.reject);
    ASSERT_NE(cfg->Certificates, nullptr);
    // The capture starts after Build, so the lines examined come from the handshake alone.
    log::testing::LogCapture logs;
    const Outcome o = Handshake(QuicCertificateChooser(cfg->Certificates), tc.name);
    logs.Stop();
    const auto lines = logs.Lines();
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("tls: handshake refused") != std::string::npos;
    });
    EXPECT_EQ(logged, tc.want == nullptr);
    if (tc.want) {
      EXPECT_TRUE(o.done);
      EXPECT_EQ(o.leaf, tc.want->der);
    } else {
      EXPECT_FALSE(o.done);
      // 112 is the TLS alert code of unrecognized_name.
      EXPECT_EQ(o.alert, 112);
    }
  }
}

TEST_F(QuicChooserTest, TheChooserKeepsTheCertificatesAlive) {
  const auto a = *qpki::MakeCertificate({.common_name = "a.test", .dns_names = {"a.test"}}, nullptr);
  QuicChooser chooser;
  // Observes the store without owning it, so that expired() tells whether anyone else still does.
  std::weak_ptr<ServerCertificates> weak;
  {
    auto cfg = Build({&a}, true);
    weak = cfg->Certificates;
    // The chooser takes its own share of the store; `cfg` gives up its share at the closing brace.
    chooser = QuicCertificateChooser(cfg->Certificates);
  }
  // The configuration went; the listener's chooser still serves.
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(Handshake(chooser, "a.test").leaf, a.der);
  // Dropping the chooser must release the last share, which also shows that the handshake above
  // left none behind.
  chooser = nullptr;
  EXPECT_TRUE(weak.expired());
}

TEST_F(QuicChooserTest, AStapleIsSentOnlyWhileFresh) {
  const auto a = *qpki::MakeCertificate({.common_name = "a.test", .dns_names = {"a.test"}}, nullptr);
  auto pair = X509KeyPair(a.cert_pem, a.key_pem);
  ASSERT_TRUE(pair) << pair.error().Text();
  // The same `now` sets the expiry times and is passed to the conversion, so the one-second margin
  // of the stale case does not depend on how fast the test runs.
  const base::WallTime now = loop_.clock().WallNow();
  const Bytes staple = {0x30, 0x03, 0x0a, 0x01, 0x00};
  struct Case {
    const char* name;
    Bytes staple;
    std::optional<base::WallTime> next_update;
    bool sent;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt, false},
      {"fresh", staple, now + 1h, true},
      {"no next update", staple, std::nullopt, true},
      {"stale", staple, now - 1s, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh copy for each case, so that one case's staple does not carry over into the next.
    TlsCertificate t = **pair;
    t.OCSPStaple = tc.staple;
    t.StapleNextUpdate = tc.next_update;
    const auto q = QuicCertificateOf(t, now);
    EXPECT_EQ(q.chain, t.Certificate);
    EXPECT_EQ(q.key, t.key);
    EXPECT_EQ(q.ocsp_response, tc.sent ? tc.staple : Bytes{});
  }
}

// The only configured certificate is an authority, so no ready certificate fits the name and one
// has to be issued during the handshake.
TEST_F(QuicChooserTest, ANewNameGetsACertificateIssuedForIt) {
  const auto ca = *qpki::MakeCertificate({.common_name = "Quic Root", .is_ca = true}, nullptr);
  Config c;
  auto* e = c.add_certificate();
  e->set_certificate(ca.cert_pem);
  e->set_key(ca.key_pem);
  e->set_usage(Certificate::AUTHORITY_ISSUE);
  e->set_build_chain(true);
  auto env = std::make_shared<CertificateEnv>();
  env->clock = &loop_.clock();
  auto cfg = GetTLSConfig(c, {WithCertificateEnv(env), WithNextProto({"h3"})});
  ASSERT_NE(cfg->Certificates, nullptr);
  // The name is sent in mixed case, while the issued certificate is expected to carry it in lower
  // case.
  const Outcome o = Handshake(QuicCertificateChooser(cfg->Certificates), "New.Quic.Test");
  EXPECT_TRUE(o.done);
  const auto issued = cfg->Certificates->Issued();
  // Stops the test here if nothing was issued, because the lines below index the first element.
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0]->LeafDNSNames, std::vector<std::string>{"new.quic.test"});
  // The client got the issued leaf, and the chain ends with the authority.
  EXPECT_EQ(o.leaf, issued[0]->Certificate.front());
  // The chain holds the issued leaf and the authority, as the configuration asked for the chain to
  // be built.
  EXPECT_EQ(o.chain_size, 2u);
}

}  // namespace
}  // namespace vorn::transport::internet::tls
