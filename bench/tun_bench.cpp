// The TUN inbound end to end: kernel TCP clients in a namespace whose default route goes
// into "tov-tun", through the inbound and a direct dispatcher to an echo server on loopback;
// beside the same traffic over a plain veth pair. Also connections per second and the heap
// per idle TCP session through the whole inbound. Needs root.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/testing/testing.h"
#include "platform/netstack/testing/netns.h"
#include "vorn-core/proxy/tun/handler.h"
#include "vorn-core/proxy/tun/testing/direct.h"

namespace {

using namespace std::chrono_literals;
namespace nt = platform::netstack::testing;
namespace tun = vorn::proxy::tun;

constexpr uint32_t kMtu = 1420;

struct TunSetup {
  std::unique_ptr<nt::NetnsTun> ns;
  std::shared_ptr<tun::Handler> handler;
  std::unique_ptr<base::TaskGroup> servers, conns;
  base::ListenerPtr listener;

  ~TunSetup() {
    if (handler) (void)base::testkit::RunCo(handler->Close());
    if (listener) listener->Close();
    if (servers) (void)servers->CloseBlocking(5s);
    if (conns) (void)conns->CloseBlocking(5s);
  }

  static std::unique_ptr<TunSetup> Make(benchmark::State& state) {
    if (auto why = nt::WhyCannotRun(); !why.empty()) {
      state.SkipWithError(why.c_str());
      return nullptr;
    }
    auto s = std::make_unique<TunSetup>();
    auto ns = nt::NetnsTun::CreateEmpty();
    if (!ns) {
      state.SkipWithError(ns.error().Text().c_str());
      return nullptr;
    }
    s->ns = std::move(*ns);
    s->servers = std::make_unique<base::TaskGroup>();
    s->conns = std::make_unique<base::TaskGroup>();
    base::ListenOptions lo;
    lo.backlog = 4096;
    auto l = base::Listen("tcp", "127.0.0.1:0", lo);
    if (!l) {
      state.SkipWithError("listen");
      return nullptr;
    }
    s->listener = *l;
    auto targets = std::make_shared<tun::testing::Targets>();
    targets->Add("10.99.0.7:7", vorn::net::Network::TCP, (*l)->Addr());
    s->servers->Spawn(tun::testing::AcceptLoop(s->servers->ctx(), *l, s->conns.get(), nullptr));
    tun::Config cfg;
    cfg.set_name("tov-tun");
    cfg.set_mtu(kMtu);
    s->handler = tun::Handler::New(cfg);
    auto dispatcher = std::make_shared<tun::testing::DirectDispatcher>(targets);
    base::Result<void> init = base::Fail("not run");
    (void)s->ns->RunInside([&] { init = s->handler->Init(base::Context::Background(), nullptr, dispatcher); });
    if (!init) {
      state.SkipWithError(init.error().Text().c_str());
      return nullptr;
    }
    const std::string& n = s->ns->name();
    nt::RunProgram({"ip", "-n", n, "addr", "add", "10.77.0.2/24", "dev", "tov-tun"});
    nt::RunProgram({"ip", "-n", n, "link", "set", "tov-tun", "mtu", std::to_string(kMtu), "up"});
    nt::RunProgram({"ip", "-n", n, "route", "add", "default", "dev", "tov-tun"});
    return s;
  }
};

uint64_t Bytes() {
  const char* v = getenv("TOV_TUN_BENCH_BYTES");
  return v ? strtoull(v, nullptr, 10) : (256ull << 20);
}

void Report(benchmark::State& state, const base::Result<nt::TcpClientReport>& r) {
  if (!r) {
    state.SkipWithError(r.error().Text().c_str());
    return;
  }
  double secs = std::chrono::duration<double>(r->elapsed).count();
  state.SetIterationTime(secs);
  state.counters["Mbit/s each way"] = double(r->bytes_checked) * 8 / secs / 1e6;
}

void BM_ThroughputTun(benchmark::State& state) {
  auto s = TunSetup::Make(state);
  if (!s) return;
  for (auto _ : state) Report(state, nt::RunTcpEchoClients(*s->ns, "10.99.0.7", 7, 1, Bytes(), 600s));
}
BENCHMARK(BM_ThroughputTun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ThroughputVeth(benchmark::State& state) {
  auto pair = nt::VethPair::Create(kMtu);
  if (!pair) {
    state.SkipWithError(pair.error().Text().c_str());
    return;
  }
  auto echo = nt::KernelEchoServer::Start((*pair)->b(), 8080);
  if (!echo) {
    state.SkipWithError(echo.error().Text().c_str());
    return;
  }
  for (auto _ : state) Report(state, nt::RunTcpEchoClients((*pair)->a(), nt::VethPair::kAddrB, 8080, 1, Bytes(), 600s));
}
BENCHMARK(BM_ThroughputVeth)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ConnectionsTun(benchmark::State& state) {
  auto s = TunSetup::Make(state);
  if (!s) return;
  const int n = 2000;
  for (auto _ : state) {
    auto r = nt::RunTcpEchoClients(*s->ns, "10.99.0.7", 7, n, 64, 120s);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    double secs = std::chrono::duration<double>(r->elapsed).count();
    state.SetIterationTime(secs);
    state.counters["conn/s"] = n / secs;
  }
}
BENCHMARK(BM_ConnectionsTun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Heap per idle TCP session: application connection, stack endpoint, session, dispatcher
// relay and its loopback connection (both ends of which live in this process's heap).
void BM_IdleSessionMemory(benchmark::State& state) {
  auto s = TunSetup::Make(state);
  if (!s) return;
  const int n = 2000;
  for (auto _ : state) {
    malloc_trim(0);
    size_t before = mallinfo2().uordblks;
    auto fds = s->ns->Sockets(AF_INET, SOCK_STREAM, n);
    if (!fds) {
      state.SkipWithError("sockets");
      return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7);
    inet_pton(AF_INET, "10.99.0.7", &to.sin_addr);
    for (int fd : *fds) (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    bool all = base::testkit::Eventually([&] { return s->conns->Running() >= size_t(n); }, 60000ms);
    std::this_thread::sleep_for(500ms);
    size_t after = mallinfo2().uordblks;
    state.SetIterationTime(1);
    if (!all) state.SkipWithError("not every session reached the server");
    state.counters["KiB/session"] = double(after - before) / n / 1024;
    for (int fd : *fds) ::close(fd);
  }
}
BENCHMARK(BM_IdleSessionMemory)->Iterations(1)->UseManualTime();

}  // namespace
