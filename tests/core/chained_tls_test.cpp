// A handler chained through another with TLS settings speaks TLS to its hop's target, end to
// end through a core instance: openssl s_server is the target and answers only over TLS.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/conn.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/app/proxyman/config.pb.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/proxy/freedom/freedom.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/tls/config.h"

namespace vorn {
namespace {

namespace pk = platform::tls::testkit;
using namespace std::chrono_literals;

// The dialer drops the stream settings it is handed and returns a bare TCP connection. It adds no
// TLS of its own, so TLS bytes that reach the server must have been made by the layers above it.
boost::asio::awaitable<base::Result<base::ConnPtr>> chainedTcpDial(base::Context ctx, net::Destination dest,
                                                                   internet::MemoryStreamConfigPtr) {
  auto c = co_await base::Dial(ctx, "tcp", dest.NetAddr());
  co_return c;
}

// The function-local static runs the lambda on the first call only and keeps its result, so later
// calls in the process do not register anything twice. The && chain stops at the first
// registration that fails.
void RegisterChainedOnce() {
  static const bool registered = [] {
    core::testing::RegisterTestCreators();
    proxyman::outbound::RegisterAll();
    return internet::RegisterProtocolConfigCreator("tcp", [] { return std::make_unique<internet::ProxyConfig>(); })
               .has_value() &&
           internet::RegisterTransportDialer("tcp", chainedTcpDial).has_value() && freedom::RegisterAll().has_value();
  }();
  // ASSERT_TRUE returns from the enclosing function, which must be void. A failure here is
  // recorded but ends this helper alone, not the test that called it.
  ASSERT_TRUE(registered);
}

// "exit" (freedom) sends through "hop" (freedom); with `tls` its stream settings carry TLS
// settings that trust only `ca` and name "localhost".
std::shared_ptr<core::Instance> BuildChained(const pk::Issued& ca, bool tls) {
  core::Config config;
  core::testing::AddApp(config, core::testing::Feature("dispatcher", "dispatcher"));
  app::proxyman::OutboundConfig oc;
  core::testing::AddApp(config, oc);
  proxy::freedom::Config freedom;

  app::proxyman::SenderConfig sender;
  // This tag has to equal the tag of the second outbound below, since the two handlers are tied
  // together by name alone.
  sender.mutable_proxy_settings()->set_tag("hop");
  auto* stream = sender.mutable_stream_settings();
  stream->set_protocol_name("tcp");
  // Both variants share everything outside this block, so a difference in the outcome can only
  // come from the TLS settings.
  if (tls) {
    transport::internet::tls::Config t;
    t.set_server_name("localhost");
    // With the system roots off, the certificate added next is the one root left, so a handshake
    // that succeeds shows that these settings were the ones applied.
    t.set_disable_system_root(true);
    auto* root = t.add_certificate();
    root->set_certificate(ca.cert_pem);
    root->set_usage(transport::internet::tls::Certificate::AUTHORITY_VERIFY);
    *stream->add_security_settings() = *serial::ToTypedMessage(&t);
    // The type string is taken from the same message that was just added, so the two cannot drift
    // apart.
    stream->set_security_type(serial::GetMessageType(t));
  }
  // "exit" is added before "hop" because the first outbound is the default handler. With the order
  // reversed, the connection would go straight out through "hop" and never touch the settings
  // under test.
  auto* exit = config.add_outbound();
  exit->set_tag("exit");
  *exit->mutable_proxy_settings() = *serial::ToTypedMessage(&freedom);
  *exit->mutable_sender_settings() = *serial::ToTypedMessage(&sender);
  // "hop" gets no sender settings, so it adds no TLS and chains no further.
  auto* hop = config.add_outbound();
  hop->set_tag("hop");
  *hop->mutable_proxy_settings() = *serial::ToTypedMessage(&freedom);
  auto v = core::New(config);
  // ASSERT cannot be used in a function that returns a value, so a failed build is recorded here
  // and reported to the caller as null. The error text is read only when the check fails.
  EXPECT_TRUE(v) << v.error().Text();
  if (!v) return nullptr;
  EXPECT_TRUE((*v)->Start());
  return *v;
}

boost::asio::awaitable<base::Result<std::string>> SayThroughChain(std::shared_ptr<core::Instance> v, uint16_t port) {
  // One 10 s budget covers the dial, the write and all reads. It bounds the plaintext case, where
  // the server may never send a line.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
  const net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  auto conn = co_await core::Dial(ctx, v, dest);
  if (!conn) co_return base::Fail(conn.error());
  const std::string line = "chained hello\n";
  auto w = co_await (*conn)->Write(
      ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  if (!w) co_return base::Fail(w.error());
  std::string got;
  std::vector<uint8_t> b(4096);
  // A read may return only part of the line, so the pieces are gathered until the newline that
  // ends the server's answer. A read error before that ends the exchange as a failure.
  while (got.find('\n') == std::string::npos) {
    auto n = co_await (*conn)->Read(ctx, b);
    if (!n) co_return base::Fail(n.error());
    got.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  (*conn)->Close();
  cancel();
  co_return got;
}

TEST(ChainedTls, TheChainedHandlerSpeaksTlsToItsHopsTarget) {
  if (geteuid() != 0) GTEST_SKIP() << "peer tests run as root";
  if (pk::FindProgram("openssl").empty()) GTEST_SKIP() << "openssl missing";
  RegisterChainedOnce();
  // The directory holds the key files and the server log. It is declared before the server
  // process, so it is destroyed after it.
  base::testkit::TempDir dir;
  auto ca = pk::MakeCertificate({.common_name = "Chain Root", .is_ca = true}, nullptr);
  ASSERT_TRUE(ca.has_value());
  // The leaf is signed by the root above and carries "localhost" as a DNS name, which matches the
  // server name set in BuildChained.
  auto leaf = pk::MakeCertificate({.common_name = "localhost", .dns_names = {"localhost"}}, &*ca);
  ASSERT_TRUE(leaf.has_value());
  ASSERT_TRUE(leaf->WriteFiles(dir.path(), "leaf").has_value());
  const uint16_t port = pk::FreePort();
  // -rev answers each line reversed, and only to a TLS client.
  auto server = pk::PeerProcess::Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                        leaf->cert_path.string(), "-key", leaf->key_path.string(), "-rev"},
                                       dir / "server.log");
  ASSERT_TRUE(server.has_value());
  // The process starts before its port is open. Dialling without this wait could be refused, and
  // the plaintext case would then pass for the wrong reason.
  ASSERT_TRUE((*server)->WaitListening(port)) << (*server)->Log();

  struct Case {
    bool tls;
    bool answered;
  };
  for (const Case tc : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(tc.tls ? "with TLS settings" : "without");
    auto v = BuildChained(*ca, tc.tls);
    ASSERT_NE(v, nullptr);
    auto got = base::testkit::RunCo(SayThroughChain(v, port));
    // The outer result says whether the coroutine finished, the inner one whether the exchange
    // worked. Only the first is required in both cases.
    ASSERT_TRUE(got);
    if (tc.answered) {
      ASSERT_TRUE(*got) << got->error().Text();
      // The text is reversed but the newline stays last: "chained hello" becomes "olleh deniahc".
      EXPECT_EQ(**got, "olleh deniahc\n");
    } else {
      // Without TLS, a failed read and stray bytes are both acceptable. Only the reversed text
      // would mean that the server had understood the client.
      EXPECT_FALSE(*got && (**got).find("olleh") != std::string::npos);
    }
    EXPECT_TRUE(base::testkit::Await(v->Close()));
  }
}

}  // namespace
}  // namespace vorn
