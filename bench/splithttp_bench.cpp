// Bulk throughput of VLESS over split-HTTP through the core on loopback, HTTP/2 over TLS
// beside HTTP/3, in the stream-one and packet-up modes: a core whose default outbound is
// VLESS over split-HTTP dials our split-HTTP listener, whose joined connections go to the
// VLESS test server and on to a plain echo target. Each iteration sends 64 MiB and reads
// them back, checked; the rate counts the bytes sent.
#include <benchmark/benchmark.h>

#include <map>

#include "base/conn.h"
#include "base/task.h"
#include "platform/tls/testkit/peer.h"
#include "tests/fixtures/bulk.h"
#include "tests/fixtures/test_ca.h"
#include "tests/fixtures/vless_server.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/proxy/vless/outbound/outbound.h"
#include "vorn-core/transport/internet/splithttp/splithttp.h"
#include "vorn-core/transport/internet/tcp/tcp.h"
#include "vorn-core/transport/internet/tls/config.h"

namespace {

namespace asio = boost::asio;
namespace fx = tests::fixtures;
namespace xh = vorn::internet::splithttp;
using namespace vorn;
using TlsConfig = transport::internet::tls::Config;
using namespace std::chrono_literals;

constexpr char kUUID[] = "0c6e3f7a-2b1d-4c8e-9f0a-5d4b3c2a1e0f";
constexpr size_t kBytes = size_t{64} << 20;

// TLS with `alpn` on both sides ("h2" over TCP, "h3" over QUIC).
std::pair<std::shared_ptr<TlsConfig>, std::shared_ptr<TlsConfig>> security(const fx::TestCA& ca,
                                                                           const std::string& alpn) {
  const auto cert = ca.Issue({"localhost", "127.0.0.1"});
  auto server = std::make_shared<TlsConfig>();
  auto* sc = server->add_certificate();
  sc->set_certificate(cert.cert_pem);
  sc->set_key(cert.key_pem);
  server->add_next_protocol(alpn);
  auto client = std::make_shared<TlsConfig>();
  client->set_server_name("localhost");
  client->set_disable_system_root(true);
  auto* cc = client->add_certificate();
  cc->set_certificate(ca.CertPem());
  cc->set_usage(transport::internet::tls::Certificate::AUTHORITY_VERIFY);
  client->add_next_protocol(alpn);
  return {server, client};
}

std::shared_ptr<core::Instance> coreTo(uint16_t port, const xh::Config& transport, const TlsConfig& tls) {
  proxy::vless::Account a;
  a.set_id(kUUID);
  proxy::vless::outbound::Config vc;
  auto* v = vc.mutable_vnext();
  v->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  v->set_port(port);
  *v->mutable_user()->mutable_account() = *serial::ToTypedMessage(&a);
  internet::StreamConfig stream;
  stream.set_protocol_name("splithttp");
  auto* ts = stream.add_transport_settings();
  ts->set_protocol_name("splithttp");
  *ts->mutable_settings() = *serial::ToTypedMessage(&transport);
  *stream.add_security_settings() = *serial::ToTypedMessage(&tls);
  stream.set_security_type(serial::GetMessageType(tls));
  core::Config config;
  core::testing::AddApp(config, core::testing::Feature("dispatcher", "dispatcher"));
  app::proxyman::OutboundConfig oc;
  core::testing::AddApp(config, oc);
  auto* out = config.add_outbound();
  out->set_tag("vless-xhttp");
  *out->mutable_proxy_settings() = *serial::ToTypedMessage(&vc);
  app::proxyman::SenderConfig sender;
  *sender.mutable_stream_settings() = stream;
  *out->mutable_sender_settings() = *serial::ToTypedMessage(&sender);
  auto inst = core::New(config);
  if (!inst || !(*inst)->Start()) return nullptr;
  return *inst;
}

asio::awaitable<void> echoConn(base::ConnPtr c) {
  std::vector<uint8_t> b(64 * 1024);
  for (;;) {
    auto n = co_await c->Read(base::Context(), b);
    if (!n) break;
    auto w = co_await c->Write(base::Context(), std::span<const uint8_t>(b.data(), *n));
    if (!w) break;
  }
  c->Close();
}

asio::awaitable<void> serveEcho(base::ListenerPtr l, base::TaskGroup* tasks) {
  for (;;) {
    auto c = co_await l->Accept(tasks->ctx());
    if (!c) co_return;
    tasks->Spawn(echoConn(*c));
  }
}

// One listener and one client core per HTTP version and mode, made on first use.
struct Leg {
  std::unique_ptr<fx::VlessServer> vless;
  internet::ListenerPtr listener;
  std::shared_ptr<core::Instance> core;
};

struct World {
  fx::TestCA ca;
  base::ListenerPtr echo;
  base::TaskGroup tasks;
  std::map<std::string, Leg> legs;

  World() {
    core::testing::RegisterTestCreators();
    proxyman::outbound::RegisterAll();
    vless::outbound::RegisterAll();
    (void)internet::tcp::RegisterAll();
    (void)xh::RegisterAll();
    echo = *base::Listen("tcp", "127.0.0.1:0");
    tasks.Spawn(serveEcho(echo, &tasks));
  }

  Leg* leg(const std::string& alpn, const std::string& mode) {
    const std::string key = alpn + "/" + mode;
    if (auto it = legs.find(key); it != legs.end()) return it->second.core ? &it->second : nullptr;
    Leg& l = legs[key];
    fx::VlessServerOptions so;
    so.uuid = kUUID;
    auto vs = fx::VlessServer::Start(so);
    if (!vs) return nullptr;
    l.vless = std::move(*vs);
    xh::Config transport;
    transport.set_path("/bench");
    transport.set_mode(mode);
    auto [server, client] = security(ca, alpn);
    auto settings = std::make_shared<internet::MemoryStreamConfig>();
    settings->ProtocolName = "splithttp";
    settings->ProtocolSettings = std::make_shared<xh::Config>(transport);
    settings->SecuritySettings = server;
    fx::VlessServer* v = l.vless.get();
    xh::ConnHandler addConn = [v](base::ConnPtr conn) { v->Serve(std::move(conn)); };
    const uint16_t port = platform::tls::testkit::FreePort();
    auto listened = base::RunSync(
        xh::ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), settings, addConn), 30s);
    if (!listened || !*listened) return nullptr;
    l.listener = **listened;
    l.core = coreTo(port, transport, *client);
    return l.core ? &l : nullptr;
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

asio::awaitable<base::Result<size_t>> echoThroughCore(std::shared_ptr<core::Instance> v, uint16_t echoPort) {
  const net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(echoPort), net::Network::TCP};
  auto conn = co_await core::Dial(base::Context(), v, dest);
  if (!conn) co_return base::Fail(conn.error());
  co_return co_await fx::EchoBulk(*conn, kBytes);
}

void run(benchmark::State& state, const std::string& alpn, const std::string& mode) {
  Leg* l = world().leg(alpn, mode);
  if (!l) {
    state.SkipWithError("could not set up the leg");
    return;
  }
  for (auto _ : state) {
    auto r = base::RunSync(echoThroughCore(l->core, world().echo->Addr().port), std::chrono::minutes(5));
    if (!r || !*r || **r != kBytes) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_SplitHttpH2StreamOne(benchmark::State& state) { run(state, "h2", "stream-one"); }
void BM_SplitHttpH2PacketUp(benchmark::State& state) { run(state, "h2", "packet-up"); }
void BM_SplitHttpH3StreamOne(benchmark::State& state) { run(state, "h3", "stream-one"); }
void BM_SplitHttpH3PacketUp(benchmark::State& state) { run(state, "h3", "packet-up"); }

BENCHMARK(BM_SplitHttpH2StreamOne)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SplitHttpH3StreamOne)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SplitHttpH2PacketUp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SplitHttpH3PacketUp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
