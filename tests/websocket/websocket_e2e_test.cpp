// VLESS over WebSocket end to end on loopback: a core instance whose default outbound is
// VLESS with WebSocket stream settings (plain or TLS beneath, with and without early data)
// dials our WebSocket listener; the listener's connections go to the VLESS test server,
// which carries the request to an echo target. Every byte that comes back is checked.
#include <gtest/gtest.h>

#include "base/conn.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "platform/tls/testkit/peer.h"
#include "tests/fixtures/bulk.h"
#include "tests/fixtures/test_ca.h"
#include "tests/fixtures/vless_core.h"
#include "tests/fixtures/vless_server.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/proxy/vless/outbound/outbound.h"
#include "vorn-core/transport/internet/tcp/tcp.h"
#include "vorn-core/transport/internet/tls/config.h"
#include "vorn-core/transport/internet/websocket/websocket.h"

namespace vorn {
namespace {

namespace asio = boost::asio;
namespace fx = tests::fixtures;
namespace ws = internet::websocket;
using TlsConfig = transport::internet::tls::Config;
using namespace std::chrono_literals;

// Given to both the test server and the core, which have to agree on it.
constexpr char kUUID[] = "0d6b2f1e-5c3a-4f8e-9b7d-1a2c3e4f5a6b";

// The variable holds a plain decimal number of bytes: "1000" moves 1000, and "64M" would be read
// as 64 because parsing stops at the first non-digit. Unset, it is 64 << 20, or 67108864.
size_t transferBytes() {
  if (const char* s = std::getenv("TOV_WS_E2E_BYTES")) return std::stoull(s);
  return size_t{64} << 20;
}

// The parameterised cases share one process, so registration sits in the initialiser of a local
// static and runs once. The stored result is asserted again by each case.
void registerOnce() {
  static const bool done = [] {
    core::testing::RegisterTestCreators();
    proxyman::outbound::RegisterAll();
    vless::outbound::RegisterAll();
    return internet::tcp::RegisterAll().has_value() && ws::RegisterAll().has_value();
  }();
  ASSERT_TRUE(done);
}

// `name` becomes the last part of the test's name, where GoogleTest takes only letters, digits and
// underscores. An `ed` of 0 is the setting without early data.
struct Case {
  std::string name;
  bool tls = false;
  uint32_t ed = 0;
};

// Both pointers stay null in the plain cases, and that null is passed on as the security settings
// of the listener and of the core.
struct Security {
  std::shared_ptr<google::protobuf::Message> server, client;
};

// TLS with a certificate of the test's own authority; the client's default fingerprint.
Security tlsSecurity(const fx::TestCA& ca) {
  const auto cert = ca.Issue({"localhost", "127.0.0.1"});
  auto server = std::make_shared<TlsConfig>();
  auto* sc = server->add_certificate();
  sc->set_certificate(cert.cert_pem);
  sc->set_key(cert.key_pem);
  auto client = std::make_shared<TlsConfig>();
  client->set_server_name("localhost");
  // With the system roots off and the test authority added for verification, the client has just
  // that authority to check the server's certificate against.
  client->set_disable_system_root(true);
  auto* cc = client->add_certificate();
  cc->set_certificate(ca.CertPem());
  cc->set_usage(transport::internet::tls::Certificate::AUTHORITY_VERIFY);
  return {server, client};
}

// Listener and core are set up from the same message. The host is the name sent in the request;
// the core still dials 127.0.0.1.
ws::Config transportSettings(uint32_t ed) {
  ws::Config c;
  c.set_path("/e2e");
  c.set_host("localhost");
  c.set_ed(ed);
  return c;
}

std::shared_ptr<core::Instance> coreTo(uint16_t port, const ws::Config& transport,
                                       const google::protobuf::Message* security) {
  auto v = fx::VlessCoreOver(port, kUUID, "websocket", transport, security, "vless-ws");
  EXPECT_TRUE(v) << v.error().Text();
  return v ? *v : nullptr;
}

class WebSocketE2E : public ::testing::TestWithParam<Case> {};

// The second transfer uses the same core, which shows that it can dial again after a bulk
// connection has ended.
TEST_P(WebSocketE2E, VlessBulkBothWays) {
  registerOnce();
  const Case c = GetParam();
  fx::TestCA ca;
  Security sec;
  if (c.tls) sec = tlsSecurity(ca);

  fx::EchoTarget echo;
  ASSERT_NE(echo.Port(), 0);
  fx::VlessServerOptions so;
  so.uuid = kUUID;
  auto vless = fx::VlessServer::Start(so);
  ASSERT_TRUE(vless);
  fx::VlessServer* vs = vless->get();

  const ws::Config transport = transportSettings(c.ed);
  auto settings = std::make_shared<internet::MemoryStreamConfig>();
  settings->ProtocolName = "websocket";
  settings->ProtocolSettings = std::make_shared<ws::Config>(transport);
  settings->SecuritySettings = sec.server;
  // The handler shares ownership of the counter, so a late call still finds it. The server is
  // captured as a raw pointer and is owned by `vless` for the length of the test.
  auto accepted = std::make_shared<std::atomic<int>>(0);
  internet::ConnHandler addConn = [vs, accepted](base::ConnPtr conn) {
    ++*accepted;
    vs->Serve(std::move(conn));
  };
  const uint16_t port = platform::tls::testkit::FreePort();
  auto l =
      base::RunSync(ws::ListenWS(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), settings, addConn));
  ASSERT_TRUE(l);
  ASSERT_TRUE(*l) << (*l).error().Text();
  internet::ListenerPtr listener = **l;

  // Starts before the core is built, so that the log of its first dial is included.
  log::testing::LogCapture logs;
  auto v = coreTo(port, transport, sec.client.get());
  ASSERT_TRUE(v);
  const size_t total = transferBytes();
  auto got = base::testkit::RunCo(fx::EchoThroughCore(v, echo.Port(), total), std::chrono::minutes(8));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  EXPECT_EQ(**got, total);
  auto again = base::testkit::RunCo(fx::EchoThroughCore(v, echo.Port(), 1000), std::chrono::minutes(1));
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again) << again->error().Text();

  bool sawDial = false;
  for (const auto& line : logs.Lines()) {
    sawDial = sawDial || line.find("creating connection to tcp:127.0.0.1:" + std::to_string(port)) != std::string::npos;
  }
  EXPECT_TRUE(sawDial) << "no WebSocket dial in the core's log";
  // One WebSocket connection per dial, each carrying one request; they end once the client
  // has gone.
  EXPECT_EQ(accepted->load(), 2);
  // The server side ends some time after the client has gone, so the count of active connections
  // is polled rather than read once.
  EXPECT_TRUE(base::testkit::Eventually([&] { return vs->active.load() == 0; }));
  EXPECT_EQ(vs->requests.load(), 2);
  // The core closes first, then the listener, and the VLESS server that the listener feeds comes
  // last.
  EXPECT_TRUE(base::testkit::Await(v->Close()));
  EXPECT_TRUE(base::testkit::Await(listener->Close(5s)));
  vs->Close();
}

// Covers both values of TLS with both values of early data. The generator gives names such as
// Security/WebSocketE2E.VlessBulkBothWays/TlsEarlyData in place of an index.
INSTANTIATE_TEST_SUITE_P(Security, WebSocketE2E,
                         ::testing::Values(Case{"Plain", false, 0}, Case{"PlainEarlyData", false, 2048},
                                           Case{"Tls", true, 0}, Case{"TlsEarlyData", true, 2048}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn
