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
#include "tests/fixtures/test_ca.h"
#include "tests/fixtures/vless_core.h"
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

// One listener and one client core per HTTP version and mode, made on first use.
struct Leg {
  std::unique_ptr<fx::VlessServer> vless;
  internet::ListenerPtr listener;
  std::shared_ptr<core::Instance> core;
};

struct World {
  fx::TestCA ca;
  fx::EchoTarget echo;
  std::map<std::string, Leg> legs;

  World() {
    core::testing::RegisterTestCreators();
    proxyman::outbound::RegisterAll();
    vless::outbound::RegisterAll();
    (void)internet::tcp::RegisterAll();
    (void)xh::RegisterAll();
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
    auto made = fx::VlessCoreOver(port, kUUID, "splithttp", transport, client.get(), "vless-xhttp");
    if (!made) return nullptr;
    l.core = *made;
    return &l;
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void run(benchmark::State& state, const std::string& alpn, const std::string& mode) {
  Leg* l = world().leg(alpn, mode);
  if (!l) {
    state.SkipWithError("could not set up the leg");
    return;
  }
  for (auto _ : state) {
    auto r = base::RunSync(fx::EchoThroughCore(l->core, world().echo.Port(), kBytes), std::chrono::minutes(5));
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
