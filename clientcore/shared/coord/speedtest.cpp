// First-hop latency measurements and the speed test.
#include "base/text.h"
#include "clientcore/shared/coord/coordinator.h"

namespace tov::coord {

namespace {

// Three tries of up to three seconds come to about 9 seconds for one host. Hosts are measured
// concurrently, so a direct round normally fits well inside the 25-second background limit.
constexpr base::Duration kConnectLimit = std::chrono::seconds(3);
constexpr int kTries = 3;
constexpr base::Duration kBackgroundLimit = std::chrono::seconds(25);
constexpr base::Duration kSlotWait = std::chrono::seconds(25);
constexpr base::Duration kSlotPoll = std::chrono::milliseconds(100);

// How a measurement goes out: directly with a dialer, or through the host's Hop1Via.
struct Hop1Plan {
  // True selects dial, false selects via. It also marks results that must be dropped when the
  // connection state changes during the run.
  bool plain = false;
  base::DialFunc dial;
  Hop1ViaFunc via;
};

// A failed connection counts as idle, so measurements then go out directly.
bool Idle(const std::string& state) { return state == ipc::kStateIdle || state == ipc::kStateFailed; }

// Collects the results of concurrent measurements. left must hold the full host count before the
// first one is spawned, or an early finisher could reach zero and set done too soon.
struct Join {
  std::mutex mu;
  HostTimes out;
  size_t left = 0;
  base::Event done;
};

boost::asio::awaitable<void> MeasureOne(std::shared_ptr<Coordinator> c, base::Context ctx, base::DialFunc dial,
                                        std::string host, int port, std::shared_ptr<Join> j) {
  int64_t ms = co_await c->measureHop1With(ctx, dial, host, port);
  bool last = false;
  {
    std::lock_guard lk(j->mu);
    // A time of 0 means that no try connected; such a host is left out of the map.
    if (ms > 0) j->out[host] = ms;
    last = --j->left == 0;
  }
  // Set after the lock is released, since the woken waiter takes the same lock to read the
  // results.
  if (last) j->done.Set();
}

boost::asio::awaitable<HostTimes> RunPlan(std::shared_ptr<Coordinator> c, base::Context ctx, Hop1Plan plan,
                                          HostSet hosts) {
  if (plan.plain) {
    auto got = co_await c->MeasureHostsWith(ctx, plan.dial, hosts);
    co_return got;
  }
  auto r = co_await plan.via(ctx, hosts);
  if (!r) {
    if (c->deps().Logf) c->deps().Logf(base::Sprintf("连着时量 hop1 失败：%v", r.error()));
    co_return HostTimes{};
  }
  co_return std::move(*r);
}

// Runs with the hop1 slot already taken by ensureHop1, so it has to reach finish even when the
// results are empty. RunPlan helps by turning a failed via call into an empty map.
boost::asio::awaitable<void> BackgroundHop1(std::shared_ptr<Coordinator> c, Hop1Plan plan, HostSet hosts,
                                            uint64_t generation) {
  auto tp = base::WithTimeout(c->tasks().ctx(), kBackgroundLimit, c->clock());
  base::Context ctx = tp.first;
  HostTimes results = co_await RunPlan(c, ctx, plan, hosts);
  tp.second();
  // Connects that went out directly are worthless once a connect or disconnect began.
  if (plan.plain && !c->alive(generation)) results.clear();
  c->hop1().finish(results, c->clock().Now());
}

}  // namespace

// Takes the first endpoint in list order that has a time, not the fastest: times of 0, 80 and 30
// give 80. Returns 0 when none has been measured.
int64_t Coordinator::hop1ForNode(const gw::Node& n) const {
  for (const auto& e : n.endpoints) {
    int64_t ms = hop1_.Get(e.host);
    if (ms > 0) return ms;
  }
  return 0;
}

boost::asio::awaitable<int64_t> Coordinator::measureHop1With(base::Context ctx, base::DialFunc dial, std::string host,
                                                             int port) {
  // A host containing a colon is an IPv6 literal and needs brackets: ::1 with port 443 becomes
  // [::1]:443.
  std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                         : host + ":" + std::to_string(port);
  std::string network = "tcp";
  int64_t best = 0;
  for (int i = 0; i < kTries && !ctx.Done(); ++i) {
    auto tp = base::WithTimeout(ctx, kConnectLimit, *clock_);
    base::Context dctx = tp.first;
    base::MonoTime start = clock_->Now();
    auto conn = co_await dial(dctx, network, addr);
    // Read before the cancel and Close calls, so that their cost is not counted.
    base::Duration took = clock_->Now() - start;
    tp.second();
    if (!conn) continue;
    (*conn)->Close();
    // Clamped to 1 because 0 means "no connection": a connect of 0.4 ms would otherwise look like
    // a failure. Of 80, 45 and 60 ms the method returns 45.
    int64_t ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    if (best == 0 || ms < best) best = ms;
  }
  co_return best;
}

boost::asio::awaitable<HostTimes> Coordinator::MeasureHostsWith(base::Context ctx, base::DialFunc dial, HostSet hosts) {
  // Without hosts nothing would ever set done, and the wait below would not end.
  if (hosts.empty()) co_return HostTimes{};
  auto j = std::make_shared<Join>();
  j->left = hosts.size();
  for (const auto& [host, port] : hosts) tasks_.Spawn(MeasureOne(shared_from_this(), ctx, dial, host, port, j));
  // This wait does not watch ctx itself; a cancelled ctx stops further tries in the measurements,
  // which then count down as usual.
  co_await base::FirstOf(j->done);
  std::lock_guard lk(j->mu);
  co_return j->out;
}

void Coordinator::ensureHop1() {
  // A measurement started after Close would outlive the group Close waited for.
  if (!d_.Cache || closed()) return;
  std::string state;
  {
    std::lock_guard lk(mu_);
    state = st_.state;
  }
  Hop1Plan plan;
  if (Idle(state)) {
    plan.plain = true;
    plan.dial = hop1Dial_;
  } else if (d_.Hop1Via) {
    plan.via = d_.Hop1Via;
  } else {
    return;
  }
  auto b = cachedBundle();
  if (!b) return;
  HostSet hosts = hostsOf(*b);
  if (hosts.empty()) return;
  // due comes before begin because begin takes the slot. In the reverse order, a round that is not
  // due would return with the slot still held.
  if (!hop1_.due(clock_->Now(), hosts) || !hop1_.begin()) return;
  tasks_.Spawn(BackgroundHop1(shared_from_this(), std::move(plan), std::move(hosts), generation()));
}

// On success the caller owns the slot and must give it back. begin is tried before the clock is
// checked, so a free slot is taken even at the deadline.
boost::asio::awaitable<base::Result<void>> Coordinator::waitHop1Slot(base::Context ctx) {
  base::MonoTime start = clock_->Now();
  while (true) {
    if (hop1_.begin()) co_return base::Ok();
    if (clock_->Now() - start >= kSlotWait) co_return base::Fail("正在测速，等这一轮量完");
    auto slept = co_await base::Sleep(ctx, kSlotPoll, *clock_);
    if (!slept) co_return base::Fail(slept.error());
  }
}

boost::asio::awaitable<base::Result<void>> Coordinator::Speedtest(base::Context ctx) {
  if (!d_.Cache) co_return base::Fail("还没有线路表");
  auto b = cachedBundle();
  HostSet hosts = b ? hostsOf(*b) : HostSet{};
  if (hosts.empty()) co_return base::Fail("还没有线路表 —— 先登录，拿到线路之后再测");
  // From here on the slot is held, so each way out below goes through finish or replace. The
  // checks for an empty line table come earlier for that reason.
  auto slot = co_await waitHop1Slot(ctx);
  if (!slot) co_return base::Fail(slot.error());
  std::string state;
  {
    std::lock_guard lk(mu_);
    state = st_.state;
  }
  HostTimes results;
  if (Idle(state)) {
    results = co_await MeasureHostsWith(ctx, hop1Dial_, hosts);
  } else {
    if (!d_.Hop1Via) {
      hop1_.finish({}, clock_->Now());
      co_return base::Fail("加速连着的时候测不准，断开之后再测");
    }
    auto r = co_await d_.Hop1Via(ctx, hosts);
    if (!r) {
      hop1_.finish({}, clock_->Now());
      co_return base::Fail(r.error());
    }
    results = std::move(*r);
  }
  // Takes the requested hosts as well, because a host that did not answer is missing from results.
  hop1_.replace(hosts, results, clock_->Now());
  co_return base::Ok();
}

}  // namespace tov::coord
