// The user-space stack against the kernel's own path, as root: one connection's echo
// throughput and connections per second through a TUN device served by the stack, beside
// the same traffic over a plain veth pair to a kernel echo server; and the heap the stack
// holds per idle connection.
//
//   netstack_bench [--benchmark_filter=...]
//   TOV_BENCH_BYTES   bytes each way of the throughput runs (default 256 MiB)
//   TOV_BENCH_IDLE    idle connections of the memory runs (default 2000)
//   TOV_BENCH_LOSS_BYTES  bytes each way of the runs under loss (default 32 MiB)
//   TOV_BENCH_STREAM_BYTES  bytes each way of the parallel-stream runs, all streams together
//                           (default 512 MiB)
//   TOV_BENCH_ECHO_SECONDS  length of the one-byte echo runs (default 3)
// The parallel-stream and echo rows run the stack in one of three layouts (the first
// argument): 0 one shard, 1 one shard per loop over the one queue, 2 a multi-queue device
// with one shard per queue, queue i read on loop i; "process_cores" is the CPU time of the
// whole process (the stack and the kernel clients' threads) over the run's time.
// Needs nftables and ethtool for the runs with loss injected in the kernel.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "base/testing/testing.h"
#include "platform/netstack/testing/netns.h"

namespace {

using namespace std::chrono_literals;
namespace nt = platform::netstack::testing;

uint64_t Setting(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : def;
}

bool Usable(benchmark::State& state) {
  const std::string why = nt::WhyCannotRun();
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return false;
  }
  return true;
}

// A TUN device in a namespace with the stack echoing on it.
struct TunSetup {
  std::unique_ptr<nt::NetnsTun> ns;
  std::unique_ptr<nt::EchoHarness> harness;
  // `layout`: 0 one shard, 1 a shard per loop over one queue, 2 a queue and a shard per loop.
  static std::optional<TunSetup> Make(benchmark::State& state, uint32_t mtu, size_t read_buffer = 256 * 1024,
                                      double loss = 0, int layout = 0) {
    TunSetup s;
    const size_t loops = base::Runtime::Get().threads();
    auto ns = nt::NetnsTun::CreateQueues(mtu, layout == 2 ? static_cast<int>(loops) : 1);
    if (!ns) {
      state.SkipWithError(ns.error().Text().c_str());
      return std::nullopt;
    }
    s.ns = std::move(*ns);
    nt::EchoHarness::Options o;
    o.stack.mtu = mtu;
    o.stack.verify_checksums = false;  // the device hands over packets the kernel checked
    o.read_buffer = read_buffer;
    o.loss = loss;
    o.seed = 11;
    o.shards = layout == 1 ? loops : 1;
    auto h = layout == 2 ? nt::EchoHarness::StartQueues(s.ns->tun_fds(), o) : nt::EchoHarness::Start(s.ns->tun_fd(), o);
    if (!h) {
      state.SkipWithError(h.error().Text().c_str());
      return std::nullopt;
    }
    s.harness = std::move(*h);
    return s;
  }
};

// A veth pair with a kernel echo server behind it.
struct VethSetup {
  std::unique_ptr<nt::VethPair> pair;
  std::unique_ptr<nt::KernelEchoServer> server;
  static std::optional<VethSetup> Make(benchmark::State& state, uint32_t mtu) {
    VethSetup s;
    auto p = nt::VethPair::Create(mtu);
    if (!p) {
      state.SkipWithError(p.error().Text().c_str());
      return std::nullopt;
    }
    s.pair = std::move(*p);
    auto srv = nt::KernelEchoServer::Start(s.pair->b(), 8080);
    if (!srv) {
      state.SkipWithError(srv.error().Text().c_str());
      return std::nullopt;
    }
    s.server = std::move(*srv);
    return s;
  }
};

void ReportThroughput(benchmark::State& state, uint64_t bytes, std::chrono::nanoseconds elapsed) {
  const double secs = std::chrono::duration<double>(elapsed).count();
  state.SetIterationTime(secs);
  state.counters["Mbit/s_each_way"] = static_cast<double>(bytes) * 8 / secs / 1e6;
}

void BM_ThroughputTun(benchmark::State& state) {
  if (!Usable(state)) return;
  const uint32_t mtu = static_cast<uint32_t>(state.range(0));
  auto s = TunSetup::Make(state, mtu);
  if (!s) return;
  const uint64_t bytes = Setting("TOV_BENCH_BYTES", 256ull << 20);
  for (auto _ : state) {
    auto r = nt::RunTcpEchoClients(*s->ns, nt::NetnsTun::kTarget4, 8080, 1, bytes, 600s);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    ReportThroughput(state, bytes, r->elapsed);
  }
}
BENCHMARK(BM_ThroughputTun)
    ->Arg(1500)
    ->Arg(9000)
    ->Arg(65520)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ThroughputVeth(benchmark::State& state) {
  if (!Usable(state)) return;
  auto s = VethSetup::Make(state, static_cast<uint32_t>(state.range(0)));
  if (!s) return;
  const uint64_t bytes = Setting("TOV_BENCH_BYTES", 256ull << 20);
  for (auto _ : state) {
    auto r = nt::RunTcpEchoClients(s->pair->a(), nt::VethPair::kAddrB, 8080, 1, bytes, 600s);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    ReportThroughput(state, bytes, r->elapsed);
  }
}
BENCHMARK(BM_ThroughputVeth)
    ->Arg(1500)
    ->Arg(9000)
    ->Arg(65520)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// CPU seconds of the whole process.
double ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Short connections, each echoing 64 bytes: one at a time (1,024 in all) or 32 at a time
// (4,096), the first argument. The kernel's SYN to the stack's accept, the endpoint and the
// handler's start, then the echo and the close.
template <class Run>
void ConnectionsPerSecond(benchmark::State& state, Run run) {
  const int atOnce = static_cast<int>(state.range(0));
  const int total = atOnce == 1 ? 1024 : 4096;
  for (auto _ : state) {
    const double cpu0 = ProcessCpu();
    const auto start = std::chrono::steady_clock::now();
    for (int done = 0; done < total; done += atOnce) {
      auto r = run(atOnce);
      if (!r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    state.counters["conn/s"] = total / secs;
    state.counters["cpu_us/conn"] = (ProcessCpu() - cpu0) * 1e6 / total;
  }
}

// The second argument is the stack's layout (0 one shard, 2 a queue and a shard per loop).
void BM_ConnectionsTun(benchmark::State& state) {
  if (!Usable(state)) return;
  auto s = TunSetup::Make(state, 1500, 4096, 0, static_cast<int>(state.range(1)));
  if (!s) return;
  ConnectionsPerSecond(state,
                       [&](int n) { return nt::RunTcpEchoClients(*s->ns, nt::NetnsTun::kTarget4, 8080, n, 64, 60s); });
}
BENCHMARK(BM_ConnectionsTun)
    ->ArgsProduct({{1, 32}, {0, 2}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ConnectionsVeth(benchmark::State& state) {
  if (!Usable(state)) return;
  auto s = VethSetup::Make(state, 1500);
  if (!s) return;
  ConnectionsPerSecond(
      state, [&](int n) { return nt::RunTcpEchoClients(s->pair->a(), nt::VethPair::kAddrB, 8080, n, 64, 60s); });
}
BENCHMARK(BM_ConnectionsVeth)->Arg(1)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Heap in use per established, idle connection: endpoint, connection wrapper and the
// handler's task (with a one-byte read buffer), measured with the allocator's own count.
void BM_IdleConnectionMemory(benchmark::State& state) {
  if (!Usable(state)) return;
  auto s = TunSetup::Make(state, 1500, 1);
  if (!s) return;
  const int n = static_cast<int>(Setting("TOV_BENCH_IDLE", 2000));
  for (auto _ : state) {
    base::testkit::Eventually([&] { return s->harness->stack().Connections() == 0; });
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8080);
    inet_pton(AF_INET, nt::NetnsTun::kTarget4, &sa.sin_addr);
    auto made = s->ns->Sockets(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, n);
    if (!made) {
      state.SkipWithError(made.error().Text().c_str());
      return;
    }
    std::vector<int> fds = *made;
    for (int fd : fds) connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const bool all =
        base::testkit::Eventually([&] { return s->harness->connections_seen() >= static_cast<uint64_t>(n); }, 60000ms);
    std::this_thread::sleep_for(200ms);  // let delayed ACKs and wake-ups settle
    const size_t after = mallinfo2().uordblks;
    for (int fd : fds) close(fd);
    if (!all) {
      state.SkipWithError("not every connection was established");
      return;
    }
    state.SetIterationTime(1);
    state.counters["bytes/conn"] = static_cast<double>(after - before) / n;
    state.counters["conns"] = n;
  }
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->UseManualTime();

// Goodput of one echoed connection through the TUN device when the stack's packets and the
// kernel's are dropped with the given chance (per mille), both ways.
void BM_GoodputUnderLossTun(benchmark::State& state) {
  if (!Usable(state)) return;
  const double loss = static_cast<double>(state.range(0)) / 1000;
  auto s = TunSetup::Make(state, 1500, 256 * 1024, loss);
  if (!s) return;
  const uint64_t bytes = Setting("TOV_BENCH_LOSS_BYTES", 32ull << 20);
  for (auto _ : state) {
    auto r = nt::RunTcpEchoClients(*s->ns, nt::NetnsTun::kTarget4, 8080, 1, bytes, 600s);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    ReportThroughput(state, bytes, r->elapsed);
    const auto st = s->harness->stack().Stats();
    state.counters["retransmits"] = static_cast<double>(st.tcp_retransmits);
    state.counters["timeouts"] = static_cast<double>(st.tcp_timeouts);
    state.counters["lost_rxt"] = static_cast<double>(st.tcp_lost_retransmits);
    state.counters["link_errors"] = static_cast<double>(st.link_errors);
  }
}
BENCHMARK(BM_GoodputUnderLossTun)->Arg(10)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One echoed connection with `percent` of the packets toward the application (the kernel
// client) dropped by nftables: through the TUN device served by the stack, then over a veth
// pair to a kernel echo server, in the same run. The veth pair sends packets of the MTU
// (segmentation offloads off), as the stack does, so that one drop loses one segment on
// both paths.
void BM_GoodputUnderNftLoss(benchmark::State& state) {
  if (!Usable(state)) return;
  const int64_t percent = state.range(0);
  const uint64_t bytes = Setting("TOV_BENCH_LOSS_BYTES", 32ull << 20);
  for (auto _ : state) {
    double tun_secs = 0, veth_secs = 0;
    {
      auto s = TunSetup::Make(state, 1500);
      if (!s) return;
      if (percent > 0 && !nt::DropArriving(*s->ns, "tun0", static_cast<int>(percent))) {
        state.SkipWithError("nft failed");
        return;
      }
      auto r = nt::RunTcpEchoClients(*s->ns, nt::NetnsTun::kTarget4, 8080, 1, bytes, 600s);
      if (!r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
      tun_secs = std::chrono::duration<double>(r->elapsed).count();
      const auto st = s->harness->stack().Stats();
      state.counters["retransmits"] = static_cast<double>(st.tcp_retransmits);
      state.counters["timeouts"] = static_cast<double>(st.tcp_timeouts);
      state.counters["lost_rxt"] = static_cast<double>(st.tcp_lost_retransmits);
    }
    {
      auto s = VethSetup::Make(state, 1500);
      if (!s) return;
      for (auto [ns, dev] : {std::pair{&s->pair->a(), "va"}, std::pair{&s->pair->b(), "vb"}}) {
        if (nt::RunProgram({"ip", "netns", "exec", ns->name(), "ethtool", "-K", dev, "tso", "off", "gso", "off", "gro",
                            "off"}) != 0) {
          state.SkipWithError("ethtool failed");
          return;
        }
      }
      if (percent > 0 && !nt::DropArriving(s->pair->a(), "va", static_cast<int>(percent))) {
        state.SkipWithError("nft failed");
        return;
      }
      auto r = nt::RunTcpEchoClients(s->pair->a(), nt::VethPair::kAddrB, 8080, 1, bytes, 600s);
      if (!r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
      veth_secs = std::chrono::duration<double>(r->elapsed).count();
    }
    state.SetIterationTime(tun_secs + veth_secs);
    const double tun = static_cast<double>(bytes) * 8 / tun_secs / 1e6;
    const double veth = static_cast<double>(bytes) * 8 / veth_secs / 1e6;
    state.counters["tun_Mbit/s"] = tun;
    state.counters["veth_Mbit/s"] = veth;
    state.counters["ratio"] = tun / veth;
  }
}
BENCHMARK(BM_GoodputUnderNftLoss)
    ->Arg(0)
    ->Arg(1)
    ->Arg(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Heap and pool per established connection that carried data both ways and then went idle.
void BM_IdleConnectionMemoryAfterTraffic(benchmark::State& state) {
  if (!Usable(state)) return;
  auto s = TunSetup::Make(state, 1500, 512);
  if (!s) return;
  const int n = static_cast<int>(Setting("TOV_BENCH_IDLE", 2000));
  constexpr size_t kBytes = 4096;
  for (auto _ : state) {
    base::testkit::Eventually([&] { return s->harness->stack().Connections() == 0; });
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8080);
    inet_pton(AF_INET, nt::NetnsTun::kTarget4, &sa.sin_addr);
    auto made = s->ns->Sockets(AF_INET, SOCK_STREAM, n);
    if (!made) {
      state.SkipWithError(made.error().Text().c_str());
      return;
    }
    std::vector<int> fds = *made;
    std::vector<uint8_t> out(kBytes, 0x5a), in(kBytes);
    bool ok = true;
    for (int fd : fds) {
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || send(fd, out.data(), kBytes, 0) != kBytes) {
        ok = false;
        break;
      }
      size_t got = 0;
      while (got < kBytes) {
        const ssize_t r = recv(fd, in.data() + got, kBytes - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      if (got != kBytes) {
        ok = false;
        break;
      }
    }
    std::this_thread::sleep_for(500ms);  // let delayed ACKs and wake-ups settle
    const size_t after = mallinfo2().uordblks;
    const size_t pool = s->harness->stack().MemoryInUse();
    for (int fd : fds) close(fd);
    if (!ok) {
      state.SkipWithError("a connection failed to echo");
      return;
    }
    state.SetIterationTime(1);
    state.counters["heap_bytes/conn"] = static_cast<double>(after - before) / n;
    state.counters["pool_bytes/conn"] = static_cast<double>(pool) / n;
    state.counters["conns"] = n;
  }
}
BENCHMARK(BM_IdleConnectionMemoryAfterTraffic)->Iterations(1)->UseManualTime();

// Context switches of every thread of the process so far.
uint64_t ProcessContextSwitches() {
  uint64_t n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(t.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        n += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  return n;
}

template <class Run>
void Streams(benchmark::State& state, int streams, Run run) {
  const uint64_t total = Setting("TOV_BENCH_STREAM_BYTES", 512ull << 20);
  const uint64_t each = total / static_cast<uint64_t>(streams);
  for (auto _ : state) {
    const double cpu0 = ProcessCpu();
    auto r = run(streams, each);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    const double secs = std::chrono::duration<double>(r->elapsed).count();
    state.counters["process_cores"] = (ProcessCpu() - cpu0) / secs;
    ReportThroughput(state, each * static_cast<uint64_t>(streams), r->elapsed);
  }
}

// Parallel streams, each echoed: the first argument the layout, the second the streams.
void BM_StreamsTun(benchmark::State& state) {
  if (!Usable(state)) return;
  auto s = TunSetup::Make(state, 1500, 256 * 1024, 0, static_cast<int>(state.range(0)));
  if (!s) return;
  Streams(state, static_cast<int>(state.range(1)), [&](int n, uint64_t bytes) {
    return nt::RunTcpEchoClients(*s->ns, nt::NetnsTun::kTarget4, 8080, n, bytes, 600s);
  });
}
BENCHMARK(BM_StreamsTun)
    ->ArgsProduct({{0, 1, 2}, {1, 4, 16}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_StreamsVeth(benchmark::State& state) {
  if (!Usable(state)) return;
  auto s = VethSetup::Make(state, 1500);
  if (!s) return;
  Streams(state, static_cast<int>(state.range(0)), [&](int n, uint64_t bytes) {
    return nt::RunTcpEchoClients(s->pair->a(), nt::VethPair::kAddrB, 8080, n, bytes, 600s);
  });
}
BENCHMARK(BM_StreamsVeth)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One byte to the echo and back on one connection, again and again; with the process's
// system calls (perf's count over the same window, the client's own write and read
// included) and context switches per round trip.
void Echo1(benchmark::State& state, nt::NetnsTun& ns, const char* target) {
  const int seconds = static_cast<int>(Setting("TOV_BENCH_ECHO_SECONDS", 3));
  auto fd = ns.Socket(AF_INET, SOCK_STREAM);
  if (!fd) {
    state.SkipWithError(fd.error().Text().c_str());
    return;
  }
  const int one = 1;
  setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(8080);
  inet_pton(AF_INET, target, &sa.sin_addr);
  if (connect(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    state.SkipWithError("connect failed");
    close(*fd);
    return;
  }
  char b = 'x';
  for (int i = 0; i < 100 && write(*fd, &b, 1) == 1 && read(*fd, &b, 1) == 1; i++) {
  }
  for (auto _ : state) {
    const std::string out = "/tmp/netstack-bench-perf-" + std::to_string(getpid()) + ".txt";
    const std::string cmd = "perf stat -x, -e raw_syscalls:sys_enter -o " + out + " -p " + std::to_string(getpid()) +
                            " -- sleep " + std::to_string(seconds) + " >/dev/null 2>&1 &";
    const bool perf = std::system(cmd.c_str()) == 0;
    std::this_thread::sleep_for(300ms);  // perf attached
    const uint64_t cs0 = ProcessContextSwitches();
    std::vector<double> us;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds) - 600ms;  // inside perf's window
    while (std::chrono::steady_clock::now() < end) {
      const auto t0 = std::chrono::steady_clock::now();
      if (write(*fd, &b, 1) != 1 || read(*fd, &b, 1) != 1) {
        state.SkipWithError("the echo connection ended");
        close(*fd);
        return;
      }
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t cs = ProcessContextSwitches() - cs0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // perf done
    state.SetIterationTime(secs);
    std::sort(us.begin(), us.end());
    const double n = static_cast<double>(us.size());
    state.counters["round_trips/s"] = n / secs;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["cs_per_rt"] = static_cast<double>(cs) / n;
    if (perf) {
      std::ifstream f(out);
      std::string line;
      while (std::getline(f, line)) {
        // The count covers perf's whole window: the round trips it held are scaled up by
        // the idle remainder, which adds few calls.
        if (line.find("raw_syscalls:sys_enter") != std::string::npos) {
          state.counters["syscalls_per_rt"] = std::atof(line.c_str()) / n;
        }
      }
      std::remove(out.c_str());
    }
  }
  close(*fd);
}

void BM_EchoTun(benchmark::State& state) {
  if (!Usable(state)) return;
  auto s = TunSetup::Make(state, 1500, 4096, 0, static_cast<int>(state.range(0)));
  if (!s) return;
  Echo1(state, *s->ns, nt::NetnsTun::kTarget4);
}
BENCHMARK(BM_EchoTun)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EchoVeth(benchmark::State& state) {
  if (!Usable(state)) return;
  auto s = VethSetup::Make(state, 1500);
  if (!s) return;
  Echo1(state, s->pair->a(), nt::VethPair::kAddrB);
}
BENCHMARK(BM_EchoVeth)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
