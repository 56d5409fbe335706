// VLESS over split-HTTP end to end on loopback: a core instance whose default outbound is
// VLESS with split-HTTP stream settings (REALITY, TLS or no security beneath) dials our
// split-HTTP listener; the listener's joined connections go to the VLESS test server, which
// carries the request to an echo target. Every byte that comes back is checked.
#include <gtest/gtest.h>

#include "base/conn.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "platform/tls/crypto.h"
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
#include "vorn-core/transport/internet/reality/reality.h"
#include "vorn-core/transport/internet/splithttp/splithttp.h"
#include "vorn-core/transport/internet/tcp/tcp.h"
#include "vorn-core/transport/internet/tls/config.h"

namespace vorn {
namespace {

namespace asio = boost::asio;
namespace fx = tests::fixtures;
namespace xh = internet::splithttp;
using TlsConfig = transport::internet::tls::Config;
using RealityConfig = internet::reality::Config;
using namespace std::chrono_literals;

constexpr char kUUID[] = "6f1c2a3e-8b4d-4e5f-9a6b-7c8d9e0f1a2b";

size_t transferBytes() {
  if (const char* s = std::getenv("TOV_XHTTP_E2E_BYTES")) return std::stoull(s);
  return size_t{64} << 20;
}

void registerOnce() {
  static const bool done = [] {
    core::testing::RegisterTestCreators();
    proxyman::outbound::RegisterAll();
    vless::outbound::RegisterAll();
    return internet::tcp::RegisterAll().has_value() && xh::RegisterAll().has_value();
  }();
  ASSERT_TRUE(done);
}

enum class Outer { kNone, kTls11, kReality, kTlsH3 };

struct Case {
  std::string name;
  std::string configured;  // the mode in the settings of both sides ("" is "auto")
  Outer outer;
  std::string mode, version;  // what the dial must choose
  size_t bytes = 0;           // each way; 0 is the default size
};

// Both sides' security settings.
struct Security {
  std::shared_ptr<google::protobuf::Message> server, client;
};

Security realitySecurity() {
  platform::tls::Bytes priv(32);
  platform::tls::SystemRandom(priv);
  const platform::tls::Bytes pub = *platform::tls::X25519PublicKey(priv);
  auto server = std::make_shared<RealityConfig>();
  server->set_dest("127.0.0.1:9");
  server->add_server_names("real.test");
  server->set_private_key(std::string(priv.begin(), priv.end()));
  server->add_short_ids("\x5e\x11");
  auto client = std::make_shared<RealityConfig>();
  client->set_server_name("real.test");
  client->set_public_key(std::string(pub.begin(), pub.end()));
  client->set_short_id("\x5e\x11");
  return {server, client};
}

// TLS whose client offers only "http/1.1" (HTTP/1.1); the server offers both.
Security tlsSecurity(const fx::TestCA& ca) {
  const auto cert = ca.Issue({"localhost", "127.0.0.1"});
  auto server = std::make_shared<TlsConfig>();
  auto* sc = server->add_certificate();
  sc->set_certificate(cert.cert_pem);
  sc->set_key(cert.key_pem);
  server->add_next_protocol("h2");
  server->add_next_protocol("http/1.1");
  auto client = std::make_shared<TlsConfig>();
  client->set_server_name("localhost");
  client->set_disable_system_root(true);
  auto* cc = client->add_certificate();
  cc->set_certificate(ca.CertPem());
  cc->set_usage(transport::internet::tls::Certificate::AUTHORITY_VERIFY);
  client->add_next_protocol("http/1.1");
  return {server, client};
}

// TLS over QUIC with "h3" on both sides (HTTP/3).
Security h3Security(const fx::TestCA& ca) {
  Security s = tlsSecurity(ca);
  auto* server = static_cast<TlsConfig*>(s.server.get());
  server->clear_next_protocol();
  server->add_next_protocol("h3");
  auto* client = static_cast<TlsConfig*>(s.client.get());
  client->clear_next_protocol();
  client->add_next_protocol("h3");
  return s;
}

xh::Config transportSettings(const std::string& mode) {
  xh::Config c;
  c.set_path("/e2e");
  c.set_mode(mode);
  return c;
}

std::shared_ptr<core::Instance> coreTo(uint16_t port, const xh::Config& transport,
                                       const google::protobuf::Message* security) {
  auto v = fx::VlessCoreOver(port, kUUID, "splithttp", transport, security, "vless-xhttp");
  EXPECT_TRUE(v) << v.error().Text();
  return v ? *v : nullptr;
}

// A TCP relay in front of the split-HTTP listener that counts the connections the client
// opens: how the test sees whether requests share one HTTP/2 connection.
class Relay {
 public:
  explicit Relay(uint16_t to) {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    if (!l) return;
    listener_ = *l;
    tasks_.Spawn(serve(tasks_.ctx(), listener_, to, &tasks_, &connections_, &open_));
  }
  ~Relay() {
    if (listener_) listener_->Close();
    (void)tasks_.CloseBlocking(5s);
  }
  uint16_t Port() const { return listener_ ? listener_->Addr().port : 0; }
  int Connections() const { return connections_.load(); }
  int Open() const { return open_.load(); }

 private:
  static asio::awaitable<void> serve(base::Context ctx, base::ListenerPtr l, uint16_t to, base::TaskGroup* tasks,
                                     std::atomic<int>* connections, std::atomic<int>* open) {
    for (;;) {
      auto c = co_await l->Accept(ctx);
      if (!c) co_return;
      ++*connections;
      ++*open;
      tasks->Spawn(relay(ctx, *c, to, open));
    }
  }
  static asio::awaitable<void> copy(base::Context ctx, base::ConnPtr from, base::ConnPtr to) {
    std::vector<uint8_t> b(64 * 1024);
    for (;;) {
      auto n = co_await from->Read(ctx, b);
      if (!n) break;
      const std::span<const uint8_t> d(b.data(), *n);
      auto w = co_await to->Write(ctx, d);
      if (!w) break;
    }
    from->Close();
    to->Close();
  }
  static asio::awaitable<void> relay(base::Context ctx, base::ConnPtr a, uint16_t to, std::atomic<int>* open) {
    struct done {
      std::atomic<int>* open;
      ~done() { --*open; }
    } d{open};
    const std::string address = base::Sprintf("127.0.0.1:%d", to);
    auto b = co_await base::Dial(ctx, "tcp", address);
    if (!b) {
      a->Close();
      co_return;
    }
    base::TaskGroup back(ctx);
    back.Spawn(copy(back.ctx(), *b, a));
    co_await copy(ctx, a, *b);
    auto closed = co_await back.Close(5s);
    (void)closed;
  }
  base::ListenerPtr listener_;
  std::atomic<int> connections_{0}, open_{0};
  base::TaskGroup tasks_;
};

// The core's messages that tell why a transfer broke off (warnings, errors and every
// "failed" line), for a failure's report.
std::string Failures(const log::testing::LogCapture& logs) {
  std::string out;
  for (const auto& line : logs.Lines()) {
    if (line.find("[Warning]") != std::string::npos || line.find("[Error]") != std::string::npos ||
        line.find("failed") != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

class SplitHttpE2E : public ::testing::TestWithParam<Case> {};

TEST_P(SplitHttpE2E, VlessBulkBothWays) {
  registerOnce();
  const Case c = GetParam();
  fx::TestCA ca;
  Security sec;
  if (c.outer == Outer::kReality) sec = realitySecurity();
  if (c.outer == Outer::kTls11) sec = tlsSecurity(ca);
  if (c.outer == Outer::kTlsH3) sec = h3Security(ca);
  // HTTP/3 runs over UDP: the client goes to the listener itself, past the TCP relay.
  const bool h3 = c.outer == Outer::kTlsH3;

  fx::EchoTarget echo;
  ASSERT_NE(echo.Port(), 0);
  fx::VlessServerOptions so;
  so.uuid = kUUID;
  auto vless = fx::VlessServer::Start(so);
  ASSERT_TRUE(vless);
  fx::VlessServer* vs = vless->get();

  const xh::Config transport = transportSettings(c.configured);
  auto settings = std::make_shared<internet::MemoryStreamConfig>();
  settings->ProtocolName = "splithttp";
  settings->ProtocolSettings = std::make_shared<xh::Config>(transport);
  settings->SecuritySettings = sec.server;
  auto joined = std::make_shared<std::atomic<int>>(0);
  xh::ConnHandler addConn = [vs, joined](base::ConnPtr conn) {
    ++*joined;
    vs->Serve(std::move(conn));
  };
  const uint16_t port = platform::tls::testkit::FreePort();
  auto l =
      base::RunSync(xh::ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), settings, addConn));
  ASSERT_TRUE(l);
  ASSERT_TRUE(*l) << (*l).error().Text();
  internet::ListenerPtr listener = **l;

  Relay relay(port);
  ASSERT_NE(relay.Port(), 0);
  log::testing::LogCapture logs;
  auto v = coreTo(h3 ? port : relay.Port(), transport, sec.client.get());
  ASSERT_TRUE(v);
  const size_t total = c.bytes != 0 && !std::getenv("TOV_XHTTP_E2E_BYTES") ? c.bytes : transferBytes();
  auto got = base::testkit::RunCo(fx::EchoThroughCore(v, echo.Port(), total), std::chrono::minutes(8));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text() << "\n" << Failures(logs);
  EXPECT_EQ(**got, total);
  // A second connection through the same client: over HTTP/2 its requests share the first
  // one's connection; over HTTP/1.1 it needs connections of its own.
  auto again = base::testkit::RunCo(fx::EchoThroughCore(v, echo.Port(), 1000), std::chrono::minutes(1));
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again) << again->error().Text();
  if (h3) {
    EXPECT_EQ(relay.Connections(), 0);
  } else if (c.version == "2") {
    EXPECT_EQ(relay.Connections(), 1);
  } else {
    EXPECT_GE(relay.Connections(), 2);
  }

  const std::string dialing = base::Sprintf("mode %s, HTTP version %s", c.mode, c.version);
  bool sawDial = false;
  for (const auto& line : logs.Lines()) {
    sawDial =
        sawDial || (line.find("XHTTP is dialing to") != std::string::npos && line.find(dialing) != std::string::npos);
  }
  EXPECT_TRUE(sawDial) << "no dial with " << dialing;
  // One joined connection per dial, each carrying one request; they end once the client
  // has gone.
  EXPECT_EQ(joined->load(), 2);
  EXPECT_TRUE(base::testkit::Eventually([&] { return vs->active.load() == 0; }));
  EXPECT_EQ(vs->requests.load(), 2);
  EXPECT_EQ(vs->lastCommand.load(), 1);
  // HTTP/1.1 streams are not kept: once the dials are closed, so are their connections; the
  // connection of the posts is kept for later posts. An HTTP/2 connection stays for later
  // dials.
  if (c.version == "1.1") {
    const int kept = c.mode == "packet-up" ? 1 : 0;
    EXPECT_TRUE(base::testkit::Eventually([&] { return relay.Open() == kept; })) << relay.Open() << " still open";
  }
  EXPECT_TRUE(base::testkit::Await(v->Close()));
  // The listener's own connections end before it goes.
  EXPECT_TRUE(base::testkit::Await(listener->Close(5s)));
  vs->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SplitHttpE2E,
    // The unset mode is how the service configures both of its legs.
    ::testing::Values(Case{"StreamOneRealityH2", "", Outer::kReality, "stream-one", "2"},
                      Case{"StreamUpRealityH2", "stream-up", Outer::kReality, "stream-up", "2"},
                      Case{"PacketUpRealityH2", "packet-up", Outer::kReality, "packet-up", "2"},
                      Case{"StreamOneTlsH11", "stream-one", Outer::kTls11, "stream-one", "1.1"},
                      Case{"StreamUpTlsH11", "stream-up", Outer::kTls11, "stream-up", "1.1"},
                      Case{"PacketUpTlsH11", "packet-up", Outer::kTls11, "packet-up", "1.1"},
                      Case{"PacketUpPlainH11", "", Outer::kNone, "packet-up", "1.1"},
                      // HTTP/3 is slower under the sanitizers: fewer bytes.
                      Case{"StreamOneTlsH3", "stream-one", Outer::kTlsH3, "stream-one", "3", 8 << 20},
                      Case{"StreamUpTlsH3", "stream-up", Outer::kTlsH3, "stream-up", "3", 8 << 20},
                      Case{"PacketUpTlsH3", "packet-up", Outer::kTlsH3, "packet-up", "3", 8 << 20}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn
