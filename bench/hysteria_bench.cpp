// Bulk throughput between the same two endpoints on loopback: a TLS 1.3 client and a TLS
// 1.3 echo target, joined (1) directly, (2) through a client core with the Hysteria 2
// outbound to a server core in a child process (Hysteria 2 inbound, freedom) with BBR,
// (3) the same with Brutal on both sides, (4) through the client core's VLESS outbound with
// the Vision flow over REALITY to the VLESS test server. Each iteration sends 64 MiB and
// reads them back; the rate counts the bytes sent. cpu_s_per_GiB is the CPU time of this
// process (client core, TLS client, echo target and, in the VLESS row, the VLESS server)
// and of the Hysteria server core's process, per GiB sent; cores_busy, top_thread and
// server_top_thread tell a path held by a busy thread from one that waits (on its rate).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/conn.h"
#include "base/task.h"
#include "clientcore/tovcore/register.h"
#include "platform/tls/crypto.h"
#include "platform/tls/verify.h"
#include "tests/fixtures/vless_server.h"
#include "tests/hysteria/peers.h"
#include "vorn-core/app/proxyman/config.pb.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/proxy/vless/outbound/config.pb.h"
#include "vorn-core/proxy/vless/outbound/outbound.h"
#include "vorn-core/transport/internet/reality/reality.h"
#include "vorn-core/transport/internet/tls/conn.h"

namespace {

namespace asio = boost::asio;
namespace fx = tests::fixtures;
namespace hy = tests::hysteria;
namespace ttls = vorn::transport::internet::tls;
using namespace vorn;

constexpr char kUUID[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
// 64 MiB, or HY2_BENCH_MIB MiB.
const size_t kBytes = (std::getenv("HY2_BENCH_MIB") ? std::stoull(std::getenv("HY2_BENCH_MIB")) : 64) << 20;
constexpr uint64_t kBrutalRate = 500'000'000;  // bytes per second, both directions

std::shared_ptr<core::Instance> vlessRealityCore(uint16_t port, const internet::reality::Config& rc) {
  proxy::vless::Account a;
  a.set_id(kUUID);
  a.set_flow(vless::kXRV);
  proxy::vless::outbound::Config vc;
  vc.mutable_vnext()->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  vc.mutable_vnext()->set_port(port);
  *vc.mutable_vnext()->mutable_user()->mutable_account() = *serial::ToTypedMessage(&a);
  app::proxyman::SenderConfig sender;
  auto* stream = sender.mutable_stream_settings();
  stream->set_protocol_name("tcp");
  *stream->add_security_settings() = *serial::ToTypedMessage(&rc);
  stream->set_security_type(serial::GetMessageType(rc));
  core::Config config;
  core::testing::AddApp(config, core::testing::Feature("dispatcher", "dispatcher"));
  core::testing::AddApp(config, app::proxyman::OutboundConfig());
  auto* out = config.add_outbound();
  *out->mutable_proxy_settings() = *serial::ToTypedMessage(&vc);
  *out->mutable_sender_settings() = *serial::ToTypedMessage(&sender);
  auto core = *core::New(config);
  (void)core->Start();
  return core;
}

// Passes on only warnings and errors (with HY2_BENCH_INFO set also Info), to standard error.
class warningsOnly final : public log::Handler {
 public:
  void Handle(log::MessagePtr m) override {
    auto* g = dynamic_cast<const log::GeneralMessage*>(m.get());
    static const log::Severity most = std::getenv("HY2_BENCH_INFO") ? log::Severity::Info : log::Severity::Warning;
    if (g && g->Severity > most) return;
    std::fprintf(stderr, "%s\n", m->String().c_str());
  }
};

struct World {
  hy::Pki pki;
  SSL_CTX* ctx = nullptr;
  std::unique_ptr<fx::TlsEchoServer> echo;
  std::unique_ptr<fx::VlessServer> vlessReality;
  std::unique_ptr<hy::ServerCore> hyBBR, hyBBRFixed, hyBrutal;
  std::shared_ptr<core::Instance> coreReality, coreBBR, coreBBRFixed, coreBrutal;
  ttls::TlsConfigPtr inner;

  World() {
    core::testing::RegisterTestCreators();
    tov::tovcore::RegisterCore();
    ctx = fx::NewTls13ServerContext(pki.cert.cert_pem, pki.cert.key_pem, "TLS_AES_128_GCM_SHA256");
    echo = std::move(*fx::TlsEchoServer::Start(ctx));
    ttls::Config c;
    c.set_server_name("localhost");
    inner = ttls::GetTLSConfig(c);
    inner->RootCAs = *platform::tls::TrustStore::FromPem(pki.ca.CertPem());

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
    coreReality = vlessRealityCore(vlessReality->Port(), rc);

    hy::ServerOptions bbr;
    bbr.logLevel = std::getenv("HY2_BENCH_INFO") ? common::log::Debug : common::log::Warning;
    hyBBR = std::move(*hy::ServerCore::Start(pki, bbr));
    coreBBR = hy::ClientCore(pki, hyBBR->Port(), bbr.password);

    // The same with the datagrams held at their first size on both sides.
    hy::ServerOptions fixed;
    fixed.logLevel = common::log::Warning;
    fixed.quic.set_disable_path_mtu_discovery(true);
    hyBBRFixed = std::move(*hy::ServerCore::Start(pki, fixed));
    internet::QuicParams fq;
    fq.set_disable_path_mtu_discovery(true);
    coreBBRFixed = hy::ClientCore(pki, hyBBRFixed->Port(), fixed.password, &fq);

    hy::ServerOptions brutal;
    brutal.logLevel = common::log::Warning;
    brutal.quic.set_brutal_up(kBrutalRate);
    brutal.quic.set_brutal_down(kBrutalRate);
    hyBrutal = std::move(*hy::ServerCore::Start(pki, brutal));
    internet::QuicParams cq;
    cq.set_brutal_up(kBrutalRate);
    cq.set_brutal_down(kBrutalRate);
    coreBrutal = hy::ClientCore(pki, hyBrutal->Port(), brutal.password, &cq);
    // The client cores have no log settings: drop their messages as a Warning level would.
    log::RegisterHandler(std::make_shared<warningsOnly>());
  }
};

World& world() {
  static World* w = [] {
    auto* made = new World();
    // The server cores go (their processes and directories) when the benchmark ends.
    std::atexit([] {
      world().hyBBR.reset();
      world().hyBBRFixed.reset();
      world().hyBrutal.reset();
    });
    return made;
  }();
  return *w;
}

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

// Through `raw` (already connected to the path's entry): TLS to the echo target, `total`
// bytes out and back.
asio::awaitable<base::Result<void>> echoOver(base::ConnPtr raw, ttls::TlsConfigPtr tls, size_t total) {
  const base::Context ctx;
  auto inner = ttls::Client(raw, tls);
  auto h = co_await inner->HandshakeContext(ctx);
  if (!h) co_return base::Fail(h.error());
  base::ConnPtr c = inner;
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

asio::awaitable<base::Result<void>> direct() {
  const base::Context ctx;
  auto c = co_await base::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(world().echo->Port()));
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

double selfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The user and system time in a /proc stat file (of a process or of one of its threads);
// 0 when it cannot be read.
double statCpuSeconds(const std::string& path) {
  std::ifstream f(path);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields after the name start at the state (3); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The user and system time of process `pid` so far; 0 when it cannot be read.
double childCpuSeconds(pid_t pid) {
  if (pid <= 0) return 0;
  return statCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
}

// The CPU time of each thread of process `pid` (0: this one) so far.
std::map<std::string, double> threadCpuSeconds(pid_t pid) {
  std::map<std::string, double> out;
  const std::string dir = pid > 0 ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out[e.path().filename().string()] = statCpuSeconds(e.path().string() + "/stat");
  }
  return out;
}

// The share of one core that the busiest thread used between two readings `wall` seconds
// apart: near 1, that thread is what holds the rate; well below, every thread waits.
double topThreadBusy(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                     double wall) {
  double top = 0;
  for (const auto& [tid, cpu] : after) {
    auto it = before.find(tid);
    top = std::max(top, cpu - (it == before.end() ? 0 : it->second));
  }
  return wall > 0 ? top / wall : 0;
}

template <class F>
void runBench(benchmark::State& state, F make, const hy::ServerCore* server = nullptr) {
  (void)world();
  const pid_t pid = server ? server->Pid() : -1;
  const double cpu0 = selfCpuSeconds() + childCpuSeconds(pid);
  const auto self0 = threadCpuSeconds(0), server0 = threadCpuSeconds(pid);
  const auto wall0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = base::RunSync(make(), std::chrono::minutes(5));
    if (!r || !*r) {
      state.SkipWithError(r && !*r ? r->error().Text().c_str() : "transfer timed out");
      return;
    }
  }
  const double cpu = selfCpuSeconds() + childCpuSeconds(pid) - cpu0;
  const double bytes = static_cast<double>(state.iterations() * kBytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_GiB"] = cpu / (bytes / (1 << 30));
  // What holds the rate: the cores busy in all, and the busiest thread of this process
  // (client core, TLS client, echo target) and of the server core's.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  state.counters["cores_busy"] = wall > 0 ? cpu / wall : 0;
  state.counters["top_thread"] = topThreadBusy(self0, threadCpuSeconds(0), wall);
  if (pid > 0) state.counters["server_top_thread"] = topThreadBusy(server0, threadCpuSeconds(pid), wall);
}

void BM_DirectTls(benchmark::State& state) {
  runBench(state, [] { return direct(); });
}
void BM_CoreHysteriaBBR(benchmark::State& state) {
  runBench(
      state, [] { return throughCore(world().coreBBR); }, world().hyBBR.get());
}
void BM_CoreHysteriaBBRFixedSize(benchmark::State& state) {
  runBench(
      state, [] { return throughCore(world().coreBBRFixed); }, world().hyBBRFixed.get());
}
void BM_CoreHysteriaBrutal(benchmark::State& state) {
  runBench(
      state, [] { return throughCore(world().coreBrutal); }, world().hyBrutal.get());
}
void BM_CoreVlessVisionReality(benchmark::State& state) {
  runBench(state, [] { return throughCore(world().coreReality); });
}

BENCHMARK(BM_DirectTls)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CoreHysteriaBBR)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CoreHysteriaBBRFixedSize)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CoreHysteriaBrutal)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CoreVlessVisionReality)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
