// Bulk throughput between the same two endpoints on loopback: a TLS 1.3 client and a TLS
// 1.3 echo target, joined (1) directly, (2) through the core (in-process inbound, VLESS
// outbound with the Vision flow over the "tcp" transport with TLS, the VLESS test server),
// (3) the same over REALITY and (4) through ss-tunnel and ss-server of shadowsocks-libev
// (aes-256-gcm) when they are installed, beside (5) a door inbound of the core on a local
// port in front of the same VLESS outbound over REALITY, the core's counterpart of ss-tunnel. Each iteration sends 64
// MiB and reads them back; the rate counts the bytes sent. The "Plain" case carries plain TCP (no inner TLS) through
// the core over REALITY to a plain echo target: Vision stops padding and every byte stays
// inside the outer records, as for the whole client's iperf3 traffic.
// The "Connect" rows open new connections, one or 32 at a time, each carrying one byte out
// and back: straight to the plain echo target, and through the core over REALITY (a new
// handshake and VLESS request each); "cpu_ms/conn" is the process's CPU time per connection.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/conn.h"
#include "base/runtime.h"
#include "base/task.h"
#include "platform/tls/crypto.h"
#include "platform/tls/verify.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_ca.h"
#include "tests/fixtures/vless_core.h"
#include "tests/fixtures/vless_server.h"
#include "vorn-core/app/dispatcher/default.h"
#include "vorn-core/app/log/config.pb.h"
#include "vorn-core/app/log/log.h"
#include "vorn-core/app/proxyman/inbound/handler.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/proxy/dokodemo/dokodemo.h"
#include "vorn-core/proxy/vless/outbound/outbound.h"
#include "vorn-core/transport/internet/reality/reality.h"
#include "vorn-core/transport/internet/tcp/tcp.h"
#include "vorn-core/transport/internet/tls/conn.h"

namespace {

namespace asio = boost::asio;
namespace fx = tests::fixtures;
namespace ttls = vorn::transport::internet::tls;
using namespace vorn;

constexpr char kUUID[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr size_t kBytes = size_t{64} << 20;

// The "tcp" transport secured by `security`.
internet::StreamConfig streamWith(const google::protobuf::Message& security) {
  internet::StreamConfig stream;
  stream.set_protocol_name("tcp");
  *stream.add_security_settings() = *serial::ToTypedMessage(&security);
  stream.set_security_type(serial::GetMessageType(security));
  return stream;
}

app::log::Config warnings() {
  app::log::Config lc;
  lc.set_error_log_type(app::log::Console);
  lc.set_error_log_level(common::log::Warning);
  return lc;
}

// A core whose default outbound is VLESS with the Vision flow to 127.0.0.1:`port` over the
// "tcp" transport secured by `security`.
std::shared_ptr<core::Instance> coreTo(uint16_t port, const google::protobuf::Message& security) {
  proxy::vless::Account a;
  a.set_id(kUUID);
  a.set_flow(vless::kXRV);
  proxy::vless::outbound::Config vc;
  vc.mutable_vnext()->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  vc.mutable_vnext()->set_port(port);
  *vc.mutable_vnext()->mutable_user()->mutable_account() = *serial::ToTypedMessage(&a);
  app::proxyman::SenderConfig sender;
  *sender.mutable_stream_settings() = streamWith(security);
  core::Config config;
  core::testing::AddApp(config, warnings());
  core::testing::AddApp(config, core::testing::Feature("dispatcher", "dispatcher"));
  app::proxyman::OutboundConfig oc;
  core::testing::AddApp(config, oc);
  auto* out = config.add_outbound();
  *out->mutable_proxy_settings() = *serial::ToTypedMessage(&vc);
  *out->mutable_sender_settings() = *serial::ToTypedMessage(&sender);
  auto core = *core::New(config);
  (void)core->Start();
  return core;
}

asio::awaitable<void> plainEchoConn(base::ConnPtr c) {
  const base::Context ctx;
  std::vector<uint8_t> b(64 * 1024);
  for (;;) {
    auto n = co_await c->Read(ctx, b);
    if (!n) break;
    const std::span<const uint8_t> got(b.data(), *n);
    auto w = co_await c->Write(ctx, got);
    if (!w) break;
  }
  c->Close();
}

asio::awaitable<void> servePlainEcho(base::ListenerPtr l, base::TaskGroup* tasks) {
  for (;;) {
    auto c = co_await l->Accept(tasks->ctx());
    if (!c) co_return;
    tasks->Spawn(plainEchoConn(*c));
  }
}

struct World {
  fx::TestCA ca;
  SSL_CTX* ctx = nullptr;
  std::unique_ptr<fx::TlsEchoServer> echo;
  std::unique_ptr<fx::VlessServer> vless, vlessReality;
  std::shared_ptr<core::Instance> core, coreReality, coreDoor;
  uint16_t doorPort = 0;
  ttls::TlsConfigPtr inner;
  base::ListenerPtr plainEcho;
  base::TaskGroup plainTasks;

  World() {
    core::testing::RegisterTestCreators();
    app::log::RegisterAll();
    proxyman::outbound::RegisterAll();
    proxyman::inbound::RegisterAll();
    dispatcher::RegisterAll();
    (void)dokodemo::RegisterAll();
    vless::outbound::RegisterAll();
    (void)internet::tcp::RegisterAll();
    const auto cert = ca.Issue({"localhost"});
    ctx = fx::NewTls13ServerContext(cert.cert_pem, cert.key_pem, "TLS_AES_128_GCM_SHA256");
    echo = std::move(*fx::TlsEchoServer::Start(ctx));
    fx::VlessServerOptions so;
    so.uuid = kUUID;
    so.security = fx::TlsSecurity(ctx);
    vless = std::move(*fx::VlessServer::Start(so));
    ttls::Config c;
    c.set_server_name("localhost");
    inner = ttls::GetTLSConfig(c);
    inner->RootCAs = *platform::tls::TrustStore::FromPem(ca.CertPem());
    ttls::Config outer;
    outer.set_server_name("localhost");
    outer.set_disable_system_root(true);
    auto* root = outer.add_certificate();
    root->set_certificate(ca.CertPem());
    root->set_usage(ttls::Certificate::AUTHORITY_VERIFY);
    core = coreTo(vless->Port(), outer);

    platform::tls::Bytes priv(32);
    platform::tls::SystemRandom(priv);
    const platform::tls::Bytes pub = *platform::tls::X25519PublicKey(priv);
    internet::reality::Config rs, rc;
    rs.set_dest("127.0.0.1:9");
    rs.add_server_names("real.test");
    rs.set_private_key(std::string(priv.begin(), priv.end()));
    rs.add_short_ids("\x5e\x11");
    rc.set_server_name("real.test");
    rc.set_public_key(std::string(pub.begin(), pub.end()));
    rc.set_short_id("\x5e\x11");
    fx::VlessServerOptions ro;
    ro.uuid = kUUID;
    ro.security = fx::RealitySecurity(*internet::reality::GetREALITYConfig(rs));
    vlessReality = std::move(*fx::VlessServer::Start(ro));
    coreReality = coreTo(vlessReality->Port(), rc);
    doorPort = *fx::FreePort("127.0.0.1");
    const app::log::Config log = warnings();
    coreDoor =
        *fx::DoorVlessCore(vlessReality->Port(), kUUID, vless::kXRV, streamWith(rc), doorPort, echo->Port(), {&log});
    plainEcho = *base::Listen("tcp", "127.0.0.1:0");
    plainTasks.Spawn(servePlainEcho(plainEcho, &plainTasks));
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

// ss-tunnel and ss-server of shadowsocks-libev in front of the echo target, for one run: both
// are ended and waited for when it goes.
struct Shadowsocks {
  std::unique_ptr<fx::Process> server, tunnel;
  uint16_t tunnelPort = 0;

  Shadowsocks() {
    if (!fx::HaveProgram("ss-server") || !fx::HaveProgram("ss-tunnel")) return;
    const uint16_t serverPort = *fx::FreePort("127.0.0.1");
    const uint16_t port = *fx::FreePort("127.0.0.1");
    const std::string target = "127.0.0.1:" + std::to_string(world().echo->Port());
    auto s = fx::Process::Start(
        {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-k", "bench-secret", "-m", "aes-256-gcm"});
    if (!s) return;
    server = std::move(*s);
    auto t = fx::Process::Start({"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-l",
                                 std::to_string(port), "-b", "127.0.0.1", "-k", "bench-secret", "-m", "aes-256-gcm",
                                 "-L", target});
    if (!t) return;
    tunnel = std::move(*t);
    if (fx::WaitForListener("127.0.0.1", port)) tunnelPort = port;
  }
};

asio::awaitable<base::Result<void>> writeAll(base::ConnPtr c, size_t total) {
  std::vector<uint8_t> chunk(64 * 1024, 0x5a);
  size_t sent = 0;
  while (sent < total) {
    const size_t n = std::min(chunk.size(), total - sent);
    const std::span<const uint8_t> part(chunk.data(), n);
    auto w = co_await c->Write(base::Context(), part);
    if (!w) co_return w;
    sent += n;
  }
  co_return base::Ok();
}

// `total` bytes out through `c` (from a task of their own) and as many read back.
asio::awaitable<base::Result<void>> roundTrip(base::ConnPtr c, size_t total) {
  const base::Context ctx;
  auto writer = base::Spawn(writeAll(c, total));
  std::vector<uint8_t> b(64 * 1024);
  size_t got = 0;
  while (got < total) {
    auto n = co_await c->Read(ctx, b);
    if (!n) co_return base::Fail(n.error());
    got += *n;
  }
  auto w = co_await writer.Wait(ctx);
  c->Close();
  (void)w;
  co_return base::Ok();
}

// Through `raw` (already connected to the path's entry): TLS to the echo target, `total`
// bytes out and back.
asio::awaitable<base::Result<void>> echoOver(base::ConnPtr raw, ttls::TlsConfigPtr tls, size_t total) {
  const base::Context ctx;
  auto inner = ttls::Client(raw, tls);
  auto h = co_await inner->HandshakeContext(ctx);
  if (!h) co_return base::Fail(h.error());
  auto r = co_await roundTrip(inner, total);
  co_return r;
}

asio::awaitable<base::Result<void>> direct(uint16_t port) {
  const base::Context ctx;
  auto c = co_await base::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
  if (!c) co_return base::Fail(c.error());
  auto r = co_await echoOver(*c, world().inner, kBytes);
  co_return r;
}

asio::awaitable<base::Result<void>> throughCore(std::shared_ptr<core::Instance> v) {
  const base::Context ctx;
  const net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(world().echo->Port()), net::Network::TCP};
  auto c = co_await core::Dial(ctx, v, dest);
  if (!c) co_return base::Fail(c.error());
  auto r = co_await echoOver(*c, world().inner, kBytes);
  co_return r;
}

// Plain bytes through the core to the plain echo target, `total` out and back.
asio::awaitable<base::Result<void>> plainThroughCore(std::shared_ptr<core::Instance> v, size_t total) {
  const base::Context ctx;
  const net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(world().plainEcho->Addr().port),
                              net::Network::TCP};
  auto made = co_await core::Dial(ctx, v, dest);
  if (!made) co_return base::Fail(made.error());
  auto r = co_await roundTrip(*made, total);
  co_return r;
}

template <class F>
void runBench(benchmark::State& state, F make) {
  for (auto _ : state) {
    auto r = base::RunSync(make(), std::chrono::minutes(5));
    if (!r || !*r) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_DirectTls(benchmark::State& state) {
  runBench(state, [] { return direct(world().echo->Port()); });
}
// Requests whose directions switched to direct copy (counted when a request ends: after
// the client's idle timers, so wait up to 10 s for the server's connections to go).
void countDirect(benchmark::State& state, const fx::VlessServer& server) {
  for (int i = 0; i < 100 && server.active.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  state.counters["requests"] = server.visionRequests.load();
  state.counters["up_direct"] = server.uplinkDirect.load();
  state.counters["down_direct"] = server.downlinkDirect.load();
}
void BM_CoreVlessVisionTls(benchmark::State& state) {
  runBench(state, [] { return throughCore(world().core); });
  countDirect(state, *world().vless);
}
void BM_CoreVlessVisionReality(benchmark::State& state) {
  runBench(state, [] { return throughCore(world().coreReality); });
  countDirect(state, *world().vlessReality);
}
void BM_CoreVlessVisionRealityPlain(benchmark::State& state) {
  runBench(state, [] { return plainThroughCore(world().coreReality, kBytes); });
}
void BM_DoorVlessVisionReality(benchmark::State& state) {
  runBench(state, [] { return direct(world().doorPort); });
  countDirect(state, *world().vlessReality);
}
void BM_SsTunnelAes256Gcm(benchmark::State& state) {
  const Shadowsocks ss;
  if (ss.tunnelPort == 0) {
    state.SkipWithError("ss-tunnel/ss-server not installed or not started");
    return;
  }
  const uint16_t port = ss.tunnelPort;
  runBench(state, [port] { return direct(port); });
}

// New connections, each carrying one byte out and back before it closes: `workers` at once,
// each opening its next connection when the last is done. Over the core each is a new
// REALITY handshake (X25519MLKEM768) and VLESS request; the test server is in this process
// too, so the CPU time per connection counts both ends.
asio::awaitable<base::Result<base::ConnPtr>> openDirect(uint16_t port) {
  const base::Context ctx;
  auto c = co_await base::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
  co_return c;
}

asio::awaitable<base::Result<base::ConnPtr>> openThroughCore(std::shared_ptr<core::Instance> v, uint16_t port) {
  const base::Context ctx;
  const net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  auto c = co_await core::Dial(ctx, v, dest);
  co_return c;
}

template <class Open>
asio::awaitable<base::Result<void>> connectWorker(Open open, std::shared_ptr<std::atomic<int>> left) {
  const base::Context ctx;
  const std::array<uint8_t, 1> out{0x5a};
  std::array<uint8_t, 1> in{};
  while (left->fetch_sub(1) > 0) {
    auto c = co_await open();
    if (!c) co_return base::Fail(c.error());
    const std::span<const uint8_t> o(out);
    auto w = co_await (*c)->Write(ctx, o);
    if (!w) co_return base::Fail(w.error());
    auto n = co_await base::ReadFull(ctx, **c, in);
    if (!n) co_return base::Fail(n.error());
    (*c)->Close();
  }
  co_return base::Ok();
}

template <class Open>
asio::awaitable<base::Result<void>> connectAll(Open open, int workers, int total) {
  const base::Context ctx;
  auto left = std::make_shared<std::atomic<int>>(total);
  std::vector<base::Task<base::Result<void>>> tasks;
  for (int i = 0; i < workers; ++i)
    tasks.push_back(base::Spawn(connectWorker(open, left), base::Runtime::Get().NextLoop()));
  base::Result<void> r = base::Ok();
  for (auto& t : tasks) {
    auto done = co_await t.Wait(ctx);
    if (r && done && !*done) r = *done;
  }
  co_return r;
}

double processCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <class Open>
void connectBench(benchmark::State& state, Open open) {
  const int workers = static_cast<int>(state.range(0));
  const int total = workers == 1 ? 500 : 4000;
  for (auto _ : state) {
    const double cpu0 = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto r = base::RunSync(connectAll(open, workers, total), std::chrono::minutes(5));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r || !*r) {
      state.SkipWithError(r ? r->error().Text().c_str() : "timed out");
      return;
    }
    state.SetIterationTime(secs);
    state.counters["conn/s"] = total / secs;
    state.counters["cpu_ms/conn"] = (processCpuSeconds() - cpu0) * 1e3 / total;
  }
}

void BM_ConnectDirect(benchmark::State& state) {
  const uint16_t port = world().plainEcho->Addr().port;
  connectBench(state, [port] { return openDirect(port); });
}
void BM_ConnectCoreReality(benchmark::State& state) {
  auto v = world().coreReality;
  const uint16_t port = world().plainEcho->Addr().port;
  connectBench(state, [v, port] { return openThroughCore(v, port); });
}

BENCHMARK(BM_DirectTls)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CoreVlessVisionTls)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CoreVlessVisionReality)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CoreVlessVisionRealityPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_DoorVlessVisionReality)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SsTunnelAes256Gcm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ConnectDirect)->Arg(1)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectCoreReality)->Arg(1)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
