// The TUN inbound end to end: kernel TCP clients in a namespace whose default route goes
// into "tov-tun", through the inbound and a direct dispatcher to an echo server on loopback;
// beside the same traffic over a plain veth pair. Also connections per second and the heap
// per idle TCP session through the inbound. Needs root; figures from a Release build.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "base/testing/testing.h"
#include "clientcore/tovcore/config.h"
#include "clientcore/tovcore/register.h"
#include "clientcore/tovcore/start.h"
#include "platform/netstack/testing/netns.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/proxy/freedom/config.pb.h"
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

  // With no dispatcher, a direct relay to an echo server on loopback.
  static std::unique_ptr<TunSetup> Make(benchmark::State& state,
                                        std::shared_ptr<vorn::routing::Dispatcher> dispatcher = nullptr) {
    if (auto why = nt::WhyCannotRun(); !why.empty()) {
      state.SkipWithError(why.c_str());
      return nullptr;
    }
    // The loop threads start here, outside the namespace, so that the relay's sockets are
    // made on this machine's loopback.
    (void)base::Runtime::Get().NextLoop();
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
    if (!dispatcher) {
      auto l = base::Listen("tcp", "127.0.0.1:0", lo);
      if (!l) {
        state.SkipWithError("listen");
        return nullptr;
      }
      s->listener = *l;
      auto targets = std::make_shared<tun::testing::Targets>();
      targets->Add("10.99.0.7:7", vorn::net::Network::TCP, (*l)->Addr());
      s->servers->Spawn(tun::testing::AcceptLoop(s->servers->ctx(), *l, s->conns.get(), nullptr));
      dispatcher = std::make_shared<tun::testing::DirectDispatcher>(targets);
    }
    tun::Config cfg;
    cfg.set_name("tov-tun");
    cfg.set_mtu(kMtu);
    s->handler = tun::Handler::New(cfg);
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

// Stands in for an outbound that waits for the application's first bytes: every session
// parks in a read of the inbound's reader, as a copy towards any outbound does, and
// nothing is dialled, so the heap it leaves is the inbound's own.
class ParkingDispatcher final : public vorn::routing::Dispatcher {
 public:
  boost::asio::awaitable<base::Result<vorn::transport::Link>> Dispatch(const base::Context&,
                                                                       vorn::net::Destination) override {
    co_return base::Fail("not used");
  }
  boost::asio::awaitable<base::Result<void>> DispatchLink(const base::Context&, vorn::net::Destination,
                                                          vorn::transport::Link link) override {
    parked++;
    auto r = co_await link.Reader->ReadMultiBuffer();
    vorn::buf::ReleaseMulti(r.mb);
    parked--;
    co_return base::Ok();
  }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  std::atomic<size_t> parked{0};
};

// A kernel listener on loopback whose connections a thread accepts and holds without
// reading: the relay's far end costs this process no heap.
class HoldingTarget {
 public:
  HoldingTarget() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
    held_.reserve(8192);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // the listener was shut down
        if (held_.size() == held_.capacity()) {
          ::close(c);
          continue;
        }
        held_.push_back(c);
        accepted_++;
      }
    });
  }
  ~HoldingTarget() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  bool ok() const { return fd_ >= 0; }
  base::NetAddr Addr() const { return base::NetAddr{"tcp", "127.0.0.1", port_}; }
  size_t accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> held_;
  std::atomic<size_t> accepted_{0};
  std::thread thread_;
};

// True when the C library's allocator counts what the program allocates. A sanitizer's
// allocator takes every allocation itself and leaves those figures unchanged, which made
// the per-session figure read 0.
bool HeapIsCounted() {
  // Other threads may free memory meanwhile: one of a few tries must see the block.
  for (int i = 0; i < 10; i++) {
    const size_t before = mallinfo2().uordblks;
    void* volatile p = std::malloc(64 * 1024);  // under the threshold for a mapping of its own
    const size_t during = mallinfo2().uordblks;
    std::free(p);
    if (during >= before + 64 * 1024) return true;
  }
  return false;
}

// Heap per idle TCP session, counted by the allocator (so only in a build without the
// sanitizers, whose allocator reports nothing). Arg 0: the inbound alone (application's
// endpoint in the stack, the session with its records, reader and writer, the parked
// read). Arg 1: the whole path through the direct relay (a stand-in for the freedom
// outbound: its loopback connection and both copies) to a target held by the kernel.
void BM_IdleSessionMemory(benchmark::State& state) {
  if (!HeapIsCounted()) {
    state.SkipWithError("the allocator's statistics do not see the heap (a sanitizer build?): use a Release build");
    return;
  }
  const bool whole = state.range(0) == 1;
  auto target = std::make_unique<HoldingTarget>();
  if (!target->ok()) {
    state.SkipWithError("listen");
    return;
  }
  auto parking = std::make_shared<ParkingDispatcher>();
  std::shared_ptr<vorn::routing::Dispatcher> dispatcher = parking;
  if (whole) {
    auto targets = std::make_shared<tun::testing::Targets>();
    targets->Add("10.99.0.7:7", vorn::net::Network::TCP, target->Addr());
    dispatcher = std::make_shared<tun::testing::DirectDispatcher>(targets);
  }
  auto s = TunSetup::Make(state, dispatcher);
  if (!s) return;
  const char* v = getenv("TOV_TUN_IDLE");
  const int n = v ? atoi(v) : 2000;
  auto sessions = [&] { return whole ? target->accepted() : parking->parked.load(); };
  for (auto _ : state) {
    // One session first, so that what every session shares (pools, the loops' first
    // allocations) is not counted.
    auto warm = s->ns->Sockets(AF_INET, SOCK_STREAM, 1);
    if (!warm) {
      state.SkipWithError("sockets");
      return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7);
    inet_pton(AF_INET, "10.99.0.7", &to.sin_addr);
    (void)::connect((*warm)[0], reinterpret_cast<sockaddr*>(&to), sizeof to);
    (void)base::testkit::Eventually([&] { return sessions() >= 1; }, 10000ms);
    std::this_thread::sleep_for(200ms);
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    auto fds = s->ns->Sockets(AF_INET, SOCK_STREAM, n);
    if (!fds) {
      state.SkipWithError("sockets");
      return;
    }
    for (int fd : *fds) (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    bool all = base::testkit::Eventually([&] { return sessions() >= size_t(n) + 1; }, 60000ms);
    std::this_thread::sleep_for(500ms);  // delayed ACKs and wake-ups settle
    const size_t after = mallinfo2().uordblks;
    state.SetIterationTime(1);
    if (!all) state.SkipWithError("not every session was established");
    state.counters["KiB/session"] = (double(after) - double(before)) / n / 1024;
    state.counters["sessions"] = n;
    for (int fd : *fds) ::close(fd);
    ::close((*warm)[0]);
  }
  s.reset();
  target.reset();
}
BENCHMARK(BM_IdleSessionMemory)->Arg(0)->Arg(1)->ArgName("whole")->Iterations(1)->UseManualTime();

// The same through the whole core as the service starts it from a node description
// (dispatcher, router, policy, inbound manager, the TUN inbound and the freedom outbound
// that private addresses are routed to), the freedom outbound's destination overridden to
// a target held by the kernel on loopback. Runs last: the core instance stays until the
// process ends.
void BM_IdleSessionMemoryThroughCore(benchmark::State& state) {
  if (!HeapIsCounted()) {
    state.SkipWithError("the allocator's statistics do not see the heap (a sanitizer build?): use a Release build");
    return;
  }
  if (auto why = nt::WhyCannotRun(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  (void)base::Runtime::Get().NextLoop();
  tov::tovcore::RegisterCore();
  HoldingTarget target;
  auto ns = nt::NetnsTun::CreateEmpty();
  if (!target.ok() || !ns) {
    state.SkipWithError("set-up");
    return;
  }
  // The proxy outbound of this description is never used: 10.99.0.7 is a private address.
  auto nc = tov::tovcore::parseNodeConfig(
      R"({"protocol":"socks","host":"198.51.100.9","port":1080,"params":{"login":"u","pass":"p"},)"
      R"("mtu":1420,"log_level":"error"})");
  auto cfg = nc ? tov::tovcore::buildConfig(*nc) : base::Result<vorn::core::Config>(base::Fail("no description"));
  if (!cfg) {
    state.SkipWithError(cfg.error().Text().c_str());
    return;
  }
  vorn::proxy::freedom::Config direct;
  auto* server = direct.mutable_destination_override()->mutable_server();
  server->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  server->set_port(target.Addr().port);
  for (auto& out : *cfg->mutable_outbound()) {
    if (out.tag() == "direct") *out.mutable_proxy_settings() = *vorn::serial::ToTypedMessage(&direct);
  }
  base::Result<void> started = base::Fail("not run");
  (void)(*ns)->RunInside([&] { started = tov::tovcore::startInstance(*cfg); });
  if (!started) {
    state.SkipWithError(started.error().Text().c_str());
    return;
  }
  const std::string& n = (*ns)->name();
  nt::RunProgram({"ip", "-n", n, "addr", "add", "10.77.0.2/24", "dev", "tov-tun"});
  nt::RunProgram({"ip", "-n", n, "link", "set", "tov-tun", "mtu", std::to_string(kMtu), "up"});
  nt::RunProgram({"ip", "-n", n, "route", "add", "default", "dev", "tov-tun"});
  const char* v = getenv("TOV_TUN_IDLE");
  const int count = v ? atoi(v) : 2000;
  for (auto _ : state) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7);
    inet_pton(AF_INET, "10.99.0.7", &to.sin_addr);
    auto warm = (*ns)->Sockets(AF_INET, SOCK_STREAM, 1);
    if (!warm) {
      state.SkipWithError("sockets");
      return;
    }
    (void)::connect((*warm)[0], reinterpret_cast<sockaddr*>(&to), sizeof to);
    (void)base::testkit::Eventually([&] { return target.accepted() >= 1; }, 10000ms);
    std::this_thread::sleep_for(200ms);
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    auto fds = (*ns)->Sockets(AF_INET, SOCK_STREAM, count);
    if (!fds) {
      state.SkipWithError("sockets");
      return;
    }
    for (int fd : *fds) (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    bool all = base::testkit::Eventually([&] { return target.accepted() >= size_t(count) + 1; }, 60000ms);
    std::this_thread::sleep_for(500ms);
    const size_t after = mallinfo2().uordblks;
    state.SetIterationTime(1);
    if (!all) state.SkipWithError("not every session was established");
    state.counters["KiB/session"] = (double(after) - double(before)) / count / 1024;
    state.counters["sessions"] = count;
    for (int fd : *fds) ::close(fd);
    // What is left once the sessions have ended (the target never closes: they end on the
    // core's timers after the application's side): a session that is not freed shows here.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    malloc_trim(0);
    state.counters["KiB/session left after close"] = (double(mallinfo2().uordblks) - double(before)) / count / 1024;
    ::close((*warm)[0]);
  }
  if (auto inst = tov::tovcore::runningInstance()) (void)base::RunSync(inst->Close());
}
BENCHMARK(BM_IdleSessionMemoryThroughCore)->Iterations(1)->UseManualTime();

}  // namespace
