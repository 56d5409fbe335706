/*
 * Runs Listen on the loopback address, first over a table of settings that must be refused or give
 * a listener, then with real QUIC handshakes against a listener holding two certificates. Both
 * tests build protobuf settings and convert them with ToMemoryStreamConfig before calling Listen.
 * Every listener asks for port 0, so the tests depend on no fixed port. No HTTP/3 request is sent;
 * the second test stops at the handshake.
 */
#include "vorn-core/transport/internet/hysteria/listen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/proxy/hysteria/ctx/ctx.h"
#include "vorn-core/transport/internet/hysteria/transport.h"
#include "vorn-core/transport/internet/tls/config.pb.h"

namespace vorn::hysteria {
namespace {

using ::testing::HasSubstr;
namespace itls = transport::internet::tls;

// With false the result is a TLS config that is present but empty, which gets past the "tls config
// is nil" check and reaches the one for certificates.
itls::Config ServerTls(bool certificate) {
  platform::tls::testkit::CertSpec spec;
  spec.dns_names = {"hy.test"};
  const auto leaf = *platform::tls::testkit::MakeCertificate(spec, nullptr);
  itls::Config c;
  if (!certificate) return c;
  auto* cert = c.add_certificate();
  cert->set_certificate(leaf.cert_pem);
  cert->set_key(leaf.key_pem);
  return c;
}

// The certificate flag is last and has a default, so just the row that turns it off names it. It
// has no effect when tls is false.
struct Case {
  const char* name;
  const char* address;
  bool tls;
  std::string auth;
  bool validator;
  std::string masq;
  const char* want;  // the error, or empty for a listener
  bool certificate = true;
};

// Takes the case by value, so the coroutine frame keeps its own copy across suspensions.
boost::asio::awaitable<base::Result<internet::ListenerPtr>> ListenCase(Case c) {
  internet::StreamConfig s;
  s.set_protocol_name("hysteria");
  Config hc;
  hc.set_auth(c.auth);
  hc.set_masq_type(c.masq);
  auto* ts = s.add_transport_settings();
  ts->set_protocol_name("hysteria");
  *ts->mutable_settings() = *serial::ToTypedMessage(&hc);
  if (c.tls) {
    const itls::Config tc = ServerTls(c.certificate);
    s.set_security_type(serial::GetMessageType(tc));
    *s.add_security_settings() = *serial::ToTypedMessage(&tc);
  }
  auto settings = internet::ToMemoryStreamConfig(std::make_shared<internet::StreamConfig>(s));
  // A failed conversion is returned in the same way as a failed Listen; the table compares the
  // text and not the step it came from.
  if (!settings) co_return base::Fail(settings.error());
  base::Context ctx = base::Context::Background();
  // An empty user table is enough here, because Listen checks that one is present and not what it
  // holds.
  if (c.validator) ctx = ctx::ContextWithValidator(ctx, std::make_shared<account::Validator>());
  internet::ConnHandler drop = [](base::ConnPtr conn) { conn->Close(); };
  auto l = co_await Listen(ctx, net::ParseAddress(c.address), net::Port(0), *settings, drop);
  co_return l;
}

TEST(ListenTest, RefusalsAndAListener) {
  (void)RegisterAll();
  // Each refused row breaks one thing and keeps the rest valid, so the expected text shows which
  // check answered. The last row has no auth string and passes on the user table alone.
  const Case cases[] = {
      {"domain", "example.com", true, "pw", false, "", "address is domain"},
      {"no tls", "127.0.0.1", false, "pw", false, "", "tls config is nil"},
      {"no certificate", "127.0.0.1", true, "pw", false, "", "no certificate in the TLS settings", false},
      {"no credential, no table", "127.0.0.1", true, "", false, "", "validator is nil"},
      {"unknown masquerade", "127.0.0.1", true, "pw", false, "teapot", "unknown masq type"},
      {"single credential", "127.0.0.1", true, "pw", false, "", ""},
      {"user table", "127.0.0.1", true, "", true, "404", ""},
  };
  for (const auto& c : cases) {
    // The outer value belongs to the coroutine runner and the inner Result to Listen, hence **r to
    // reach the listener.
    auto r = base::testkit::RunCo(ListenCase(c));
    ASSERT_TRUE(r) << c.name;
    if (*c.want) {
      ASSERT_FALSE(*r) << c.name;
      EXPECT_THAT(r->error().Text(), HasSubstr(c.want)) << c.name;
      continue;
    }
    ASSERT_TRUE(*r) << c.name << ": " << r->error().Text();
    EXPECT_EQ((**r)->Addr().host, "127.0.0.1") << c.name;
    // Port 0 was requested, so a non-zero value shows that Addr reports the bound port.
    EXPECT_NE((**r)->Addr().port, 0) << c.name;
    EXPECT_TRUE((**r)->Close());
    EXPECT_TRUE((**r)->Close());  // a second close does nothing
  }
}

// One listener, two names: each client gets the certificate of the name it sent, and under
// reject_unknown_sni an unknown name is refused in the handshake (unrecognized_name).
boost::asio::awaitable<void> TwoNamesCase() {
  namespace ptls = platform::tls;
  // One exact name and one wildcard, to cover both kinds of match.
  const auto a = *ptls::testkit::MakeCertificate({.common_name = "a.test", .dns_names = {"a.test"}}, nullptr);
  const auto b = *ptls::testkit::MakeCertificate({.common_name = "b.test", .dns_names = {"*.b.test"}}, nullptr);
  itls::Config tc;
  const std::vector<const ptls::testkit::Issued*> both = {&a, &b};
  for (const auto* x : both) {
    auto* e = tc.add_certificate();
    e->set_certificate(x->cert_pem);
    e->set_key(x->key_pem);
    e->set_one_time_loading(true);
  }
  tc.set_reject_unknown_sni(true);
  internet::StreamConfig s;
  s.set_protocol_name("hysteria");
  Config hc;
  hc.set_auth("pw");
  auto* ts = s.add_transport_settings();
  ts->set_protocol_name("hysteria");
  *ts->mutable_settings() = *serial::ToTypedMessage(&hc);
  s.set_security_type(serial::GetMessageType(tc));
  *s.add_security_settings() = *serial::ToTypedMessage(&tc);
  auto settings = internet::ToMemoryStreamConfig(std::make_shared<internet::StreamConfig>(s));
  // The ASSERT macros contain a plain return, which a coroutine may not use, so a failed EXPECT is
  // followed by an explicit co_return.
  EXPECT_TRUE(settings);
  if (!settings) co_return;
  const base::Context ctx = base::Context::Background();
  internet::ConnHandler drop = [](base::ConnPtr conn) { conn->Close(); };
  auto l = co_await Listen(ctx, net::ParseAddress("127.0.0.1"), net::Port(0), *settings, drop);
  EXPECT_TRUE(l) << l.error().Text();
  if (!l) co_return;
  struct Dialled {
    std::string name;
    const ptls::testkit::Issued* want;  // null: refused
  };
  // "x.b.test" has to match the wildcard, and "A.TEST" shows that letter case is ignored.
  const std::vector<Dialled> cases = {{"a.test", &a}, {"x.b.test", &b}, {"A.TEST", &a}, {"other.test", nullptr}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto pc = base::ListenPacket("udp", "127.0.0.1:0");
    EXPECT_TRUE(pc);
    if (!pc) break;
    ptls::ClientConfig cc;
    cc.server_name = k.name;
    // The built-in check is off and the callback accepts whatever arrives, so a wrong certificate
    // shows up in the comparison below and not as a failed dial.
    cc.verify.skip_builtin = true;
    ptls::Bytes seen;
    cc.verify.verify = [&seen](const ptls::PeerInfo& info) -> base::Result<void> {
      // The first entry of the chain is the server's own certificate, compared below with the DER
      // bytes of the issued one.
      if (!info.chain.empty()) seen = info.chain[0];
      return base::Ok();
    };
    std::vector<std::string> alpn = {"h3"};
    auto c = co_await platform::quic::Dial(ctx, *pc, (*l)->Addr(), cc, alpn);
    if (k.want) {
      EXPECT_TRUE(c) << c.error().Text();
      EXPECT_EQ(seen, k.want->der);
    } else {
      EXPECT_FALSE(c);
      // The crypto error of unrecognized_name (0x100 + 112).
      if (!c) {
        // The text carries the code in decimal: 256 + 112 = 368.
        EXPECT_THAT(c.error().Text(), HasSubstr("(code 368)"));
      }
      // The refusal has to come before the client is shown a certificate.
      EXPECT_TRUE(seen.empty());
    }
    if (c) (void)co_await (*c)->Close(std::chrono::seconds(2));
  }
  // The waiting form of Close, so the accept loop and connection tasks get up to two seconds to
  // finish before the test ends.
  EXPECT_TRUE(co_await (*l)->Close(std::chrono::seconds(2)));
}

TEST(ListenTest, EachNameGetsItsOwnCertificate) {
  (void)RegisterAll();
  base::testkit::RunCo(TwoNamesCase());
}

}  // namespace
}  // namespace vorn::hysteria
