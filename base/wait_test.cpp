#include "base/wait.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <mutex>

#include "base/async_mutex.h"
#include "base/channel.h"
#include "base/task.h"
#include "base/testing/testing.h"

namespace asio = boost::asio;

namespace base {
namespace {

using testkit::RunCo;

TEST(Ticker, FiresFourTimesInTwoMinutesOfManualTime) {
  ManualClock clock;
  int ticks = 0;
  Ticker t(clock, 30s, [&] { ++ticks; });
  clock.Advance(2min);
  EXPECT_EQ(ticks, 4);
  EXPECT_TRUE(t.TryTake());
  EXPECT_FALSE(t.TryTake());
}

TEST(ManualClock, SleepersFireInOrder) {
  ManualClock clock;
  std::vector<int> order;
  clock.ScheduleAfter(3s, [&] { order.push_back(3); });
  clock.ScheduleAfter(1s, [&] {
    order.push_back(1);
    clock.ScheduleAfter(1s, [&] { order.push_back(2); });
  });
  auto id = clock.ScheduleAfter(2500ms, [&] { order.push_back(99); });
  EXPECT_TRUE(clock.Cancel(id));
  clock.Advance(3s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Wait, ManualSleepInsideTask) {
  testkit::Loop loop;
  auto t = loop.Spawn(
      [](Clock& c) -> asio::awaitable<Result<void>> { co_return co_await Sleep(Context(), 10s, c); }(loop.clock()));
  loop.RunUntilIdle();
  EXPECT_EQ(loop.clock().Pending(), 1u);
  loop.Advance(9s);
  EXPECT_FALSE(t.Done());
  loop.Advance(1s);
  ASSERT_TRUE(t.Done());
  EXPECT_TRUE(t.Take()->has_value());
}

TEST(Channel, DrainsThenEnds) {
  auto r = RunCo([]() -> asio::awaitable<std::vector<int>> {
    Channel<int> ch(4);
    EXPECT_TRUE(ch.TrySend(1));
    EXPECT_TRUE(ch.TrySend(2));
    ch.Close();
    EXPECT_FALSE(ch.TrySend(3));
    std::vector<int> got;
    for (;;) {
      auto v = co_await ch.Receive(Context());
      if (!v) {
        EXPECT_TRUE(v.error().Is(ErrorKind::kEndOfStream));
        break;
      }
      got.push_back(*v);
    }
    auto s = co_await ch.Send(Context(), 5);
    EXPECT_FALSE(s.has_value());
    co_return got;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<int>{1, 2}));
}

// A bounded channel with one producer and several consumers delivers each item once.
TEST(Channel, BlockingSendAndReceiveAcrossTasks) {
  auto ch = std::make_shared<Channel<int>>(2);
  constexpr int kItems = 2000;
  auto producer = [](std::shared_ptr<Channel<int>> ch) -> asio::awaitable<void> {
    for (int i = 0; i < kItems; ++i) {
      auto r = co_await ch->Send(Context(), i);
      EXPECT_TRUE(r.has_value());
    }
    ch->Close();
  };
  auto consumer = [](std::shared_ptr<Channel<int>> ch) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto v = co_await ch->Receive(Context());
      if (!v) break;
      got.push_back(*v);
    }
    co_return got;
  };
  auto p = Spawn(producer(ch));
  std::vector<Task<std::vector<int>>> cs;
  for (int i = 0; i < 3; ++i) cs.push_back(Spawn(consumer(ch)));
  std::vector<int> all;
  for (auto& c : cs) {
    ASSERT_TRUE(c.BlockingWait(std::chrono::milliseconds(10000)));
    auto v = *c.Take();
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(all[i], i);
}

// FirstOf takes exactly one: a receive that loses to the timer leaves the item in place.
TEST(Wait, FirstOfTakesExactlyOne) {
  testkit::Loop loop;
  auto r = loop.Run([](ManualClock& clock) -> asio::awaitable<bool> {
    Channel<int> a(1), b(1);
    EXPECT_TRUE(b.TrySend(7));
    Channel<int>::RecvOp ra(a), rb(b);
    const int i = co_await FirstOf(ra, rb);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(*rb.value, 7);
    EXPECT_FALSE(ra.value.has_value());
    // Timer wins; a late item in `a` is not consumed by the finished wait.
    Timer t(clock, 5ms);
    clock.Advance(5ms);
    Channel<int>::RecvOp ra2(a);
    const int j = co_await FirstOf(ra2, t);
    EXPECT_EQ(j, 1);
    EXPECT_TRUE(a.TrySend(9));
    EXPECT_EQ(*a.TryReceive(), 9);
    co_return true;
  }(loop.clock()));
  EXPECT_TRUE(r && *r);
}

// Which source a wait on an event, a timer, a channel and a context ends with, when each
// becomes ready at its own moment of manual time (or was ready before the wait began).
TEST(Wait, EndsWithTheFirstSourceToBecomeReady) {
  struct Case {
    const char* name;
    int event_at_ms, timer_at_ms, item_at_ms, cancel_at_ms;  // -1: never; 0: before the wait
    int want;
  };
  const Case cases[] = {
      {"event", 5, 10, 20, 30, 0},
      {"timer", 20, 5, 30, 40, 1},
      {"channel item", 20, 30, 5, 40, 2},
      {"context cancelled", 20, 30, 40, 5, 3},
      {"event set before the wait", 0, 10, 0, -1, 0},  // of two ready sources, the first listed
      {"context cancelled before the wait", -1, 10, -1, 0, 3},
      {"item queued before the wait", -1, 10, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Loop loop;
    ManualClock& clock = loop.clock();
    auto ev = std::make_shared<Event>();
    auto ch = std::make_shared<Channel<int>>(1);
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto at = [&](int ms, std::function<void()> fn) {
      if (ms == 0) fn();
      if (ms > 0) clock.ScheduleAfter(std::chrono::milliseconds(ms), std::move(fn));
    };
    at(c.event_at_ms, [ev] { ev->Set(); });
    at(c.item_at_ms, [ch] { EXPECT_TRUE(ch->TrySend(7)); });
    at(c.cancel_at_ms, cancel);
    auto t = loop.Spawn([](std::shared_ptr<Event> ev, std::shared_ptr<Channel<int>> ch, Context ctx, Clock& clock,
                           int timer_ms) -> asio::awaitable<std::pair<int, std::optional<int>>> {
      Timer timer(clock, std::chrono::milliseconds(timer_ms > 0 ? timer_ms : 0));
      Channel<int>::RecvOp recv(*ch);
      ContextDone done(ctx);
      const int i = co_await FirstOf(*ev, timer, recv, done);
      co_return std::pair{i, recv.value};
    }(ev, ch, ctx, clock, c.timer_at_ms));
    loop.Advance(100ms);
    ASSERT_TRUE(t.Done());
    auto [i, item] = *t.Take();
    EXPECT_EQ(i, c.want);
    // Only a receive that won took the item; otherwise it is still in the channel.
    EXPECT_EQ(item.has_value(), c.want == 2);
    if (c.item_at_ms >= 0 && c.want != 2) {
      EXPECT_EQ(ch->TryReceive(), std::optional<int>(7));
    }
  }
}

// A context ended while tasks wait on it reaches each of them, whichever way they wait on it
// (one wait per ContextDone, or one ContextDone shared by two waits); the sources they also
// waited on keep nothing of them.
TEST(Wait, CancellationMidWaitReachesEveryWaiter) {
  testkit::Loop loop;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto ch = std::make_shared<Channel<int>>(1);
  auto ev = std::make_shared<Event>();
  auto shared_done = std::make_shared<ContextDone>(ctx);
  auto receive = [](std::shared_ptr<Channel<int>> ch, Context ctx) -> asio::awaitable<Result<int>> {
    co_return co_await ch->Receive(ctx);
  };
  auto on_shared = [](std::shared_ptr<Event> ev, std::shared_ptr<ContextDone> done) -> asio::awaitable<int> {
    co_return co_await FirstOf(*ev, *done);
  };
  std::vector<Task<Result<int>>> receivers;
  for (int i = 0; i < 3; i++) receivers.push_back(loop.Spawn(receive(ch, ctx)));
  auto a = loop.Spawn(on_shared(ev, shared_done));
  auto b = loop.Spawn(on_shared(ev, shared_done));
  loop.RunUntilIdle();
  EXPECT_FALSE(a.Done());
  cancel();
  loop.RunUntilIdle();
  for (auto& r : receivers) {
    ASSERT_TRUE(r.Done());
    auto v = *r.Take();
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().Is(ErrorKind::kCancelled));
  }
  ASSERT_TRUE(a.Done() && b.Done());
  EXPECT_EQ(*a.Take(), 1);
  EXPECT_EQ(*b.Take(), 1);
  // The cancelled receivers left the channel: an item sent now stays for the next reader.
  EXPECT_TRUE(ch->TrySend(3));
  EXPECT_EQ(ch->TryReceive(), std::optional<int>(3));
  // And the event, set now, has nobody left to wake.
  EXPECT_TRUE(ev->Set());
}

// A source that records its registrations and fires from inside its own lock, as a source
// that hands over an item under its lock may: a wait that dropped its registrations there
// would take that lock again.
class ProbeSource : public Waitable {
 public:
  void Arm(const std::shared_ptr<Waker>& w, int index) override {
    std::lock_guard lk(mu_);
    armed_.push_back({w, index});
  }
  void Disarm(const Waker* w) override {
    EXPECT_FALSE(firing_) << "disarmed from inside the source's own lock";
    std::lock_guard lk(mu_);
    std::erase_if(armed_, [&](const auto& e) { return e.first.get() == w; });
    disarms_++;
  }
  // Claims and fires every registration under the lock.
  void Fire() {
    std::lock_guard lk(mu_);
    firing_ = true;
    for (auto& [w, i] : armed_) {
      if (w->Claim(i)) w->Fire();
    }
    firing_ = false;
  }
  size_t Armed() const {
    std::lock_guard lk(mu_);
    return armed_.size();
  }
  int disarms() const { return disarms_; }

 private:
  mutable std::mutex mu_;
  bool firing_ = false;
  int disarms_ = 0;
  std::vector<std::pair<std::shared_ptr<Waker>, int>> armed_;
};

// Whichever source wins, every source the wait armed has dropped it by the time the waiting
// task runs again (a source that goes right after the wait must not be touched by it).
TEST(Wait, EverySourceIsDisarmedBeforeTheWaiterResumes) {
  for (int winner : {0, 1, 2}) {
    SCOPED_TRACE(winner);
    testkit::Loop loop;
    auto probes = std::make_shared<std::array<ProbeSource, 3>>();
    auto t = loop.Spawn([](std::shared_ptr<std::array<ProbeSource, 3>> p) -> asio::awaitable<std::vector<size_t>> {
      auto& [a, b, c] = *p;
      const int i = co_await FirstOf(a, b, c);
      // What each source still held when the task went on, then the winner.
      co_return std::vector<size_t>{a.Armed() + b.Armed() + c.Armed(), static_cast<size_t>(a.disarms()),
                                    static_cast<size_t>(b.disarms()), static_cast<size_t>(c.disarms()),
                                    static_cast<size_t>(i)};
    }(probes));
    loop.RunUntilIdle();
    ASSERT_FALSE(t.Done());
    for (auto& p : *probes) EXPECT_EQ(p.Armed(), 1u);
    (*probes)[winner].Fire();
    loop.RunUntilIdle();
    ASSERT_TRUE(t.Done());
    EXPECT_EQ(*t.Take(), (std::vector<size_t>{0, 1, 1, 1, static_cast<size_t>(winner)}));
  }
}

// The list given to FirstOf is kept by the wait itself: the awaitable may be made in one
// statement and awaited in another, after the call's own arguments are gone.
TEST(Wait, FirstOfMadeBeforeItIsAwaited) {
  testkit::Loop loop;
  auto ev = std::make_shared<Event>();
  auto t = loop.Spawn([](std::shared_ptr<Event> ev, Clock& clock) -> asio::awaitable<int> {
    Timer timer(clock, 1h);
    auto wait = [&] { return FirstOf(timer, *ev); }();
    co_return co_await std::move(wait);
  }(ev, loop.clock()));
  loop.RunUntilIdle();
  EXPECT_FALSE(t.Done());
  ev->Set();
  loop.RunUntilIdle();
  ASSERT_TRUE(t.Done());
  EXPECT_EQ(*t.Take(), 1);
}

// A loop that goes with a task still waiting destroys the task; the sources that outlive it
// still hold its registration, and becoming ready afterwards wakes nobody and touches nothing
// of the destroyed task (the address sanitizer reports a touch).
TEST(Wait, SourcesOutliveAWaitDestroyedUnfinished) {
  auto ev = std::make_shared<Event>();
  auto probe = std::make_shared<ProbeSource>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool after = false;
  {
    testkit::Loop loop;
    auto t = loop.Spawn([](std::shared_ptr<Event> ev, std::shared_ptr<ProbeSource> probe, Context ctx,
                           bool* after) -> asio::awaitable<void> {
      ContextDone done(ctx);
      (void)co_await FirstOf(*ev, *probe, done);
      *after = true;
    }(ev, probe, ctx, &after));
    loop.RunUntilIdle();
    EXPECT_FALSE(t.Done());
  }
  probe->Fire();
  EXPECT_TRUE(ev->Set());
  cancel();
  EXPECT_FALSE(after);
}

// Many waits in a row on one long-lived context, each won by another source: every wait
// leaves the context's list (a link left behind would be touched by the cancellation below
// after its wait's frame is gone, which the address sanitizer reports).
TEST(Wait, ManyWaitsInARowLeaveNothingBehind) {
  testkit::Loop loop;
  auto [ctx, cancel] = WithCancel(Context::Background());
  constexpr int kWaits = 20000;
  auto t = loop.Spawn([](Context ctx, Clock& clock) -> asio::awaitable<int> {
    int won = 0;
    Channel<int> ch(1);
    for (int i = 0; i < kWaits; i++) {
      switch (i % 3) {
        case 0: {
          Event ev;
          ev.Set();
          ContextDone done(ctx);
          won += co_await FirstOf(done, ev) == 1;
          break;
        }
        case 1: {
          EXPECT_TRUE(ch.TrySend(i));
          auto v = co_await ch.Receive(ctx);
          won += v.has_value() && *v == i;
          break;
        }
        default: {
          auto r = co_await Sleep(ctx, 1ms, clock);
          won += r.has_value();
          break;
        }
      }
    }
    co_return won;
  }(ctx, loop.clock()));
  for (int i = 0; i < kWaits && !t.Done(); i++) loop.Advance(1ms);
  ASSERT_TRUE(t.Done());
  EXPECT_EQ(*t.Take(), kWaits);
  // Nothing waits any more: the cancellation finds no one to wake.
  cancel();
  EXPECT_EQ(loop.RunUntilIdle(), 0u);
}

TEST(AsyncMutex, SerializesHoldersAcrossWaits) {
  testkit::Loop loop;
  auto mu = std::make_shared<AsyncMutex>();
  auto counter = std::make_shared<int>(0);
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto worker = [](std::shared_ptr<AsyncMutex> mu, std::shared_ptr<int> counter,
                   std::shared_ptr<std::atomic<int>> inside, Clock& clock) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto g = co_await mu->Lock(Context());
      EXPECT_EQ(inside->fetch_add(1), 0);
      int v = *counter;
      co_await Sleep(Context(), std::chrono::microseconds(10), clock);
      *counter = v + 1;
      inside->fetch_sub(1);
    }
  };
  std::vector<Task<void>> ts;
  for (int i = 0; i < 4; ++i) ts.push_back(loop.Spawn(worker(mu, counter, inside, loop.clock())));
  loop.Advance(1999us);
  EXPECT_EQ(*counter, 199);  // 200 holders in turn, 10 us each
  loop.Advance(1us);
  for (auto& t : ts) ASSERT_TRUE(t.Done());
  EXPECT_EQ(*counter, 200);
  EXPECT_FALSE(mu->Locked());
}

TEST(TaskGroup, CloseReturnsAfterBoundWhenATaskIgnoresCancellation) {
  testkit::Loop loop;
  TaskGroup g;
  Clock& clock = loop.clock();
  g.Spawn([](Clock& c) -> asio::awaitable<void> { co_await Sleep(Context(), 500ms, c); }(clock));  // ignores the group
  g.Spawn([](Context ctx, Clock& c) -> asio::awaitable<void> { co_await Sleep(ctx, 1h, c); }(g.ctx(), clock));
  auto close = loop.Spawn(g.Close(50ms, clock));
  loop.RunUntilIdle();
  EXPECT_EQ(g.Running(), 1u);  // the one that listens ended at once
  loop.Advance(49ms);
  EXPECT_FALSE(close.Done());
  loop.Advance(1ms);
  ASSERT_TRUE(close.Done());
  auto r = *close.Take();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
  EXPECT_NE(r.error().Text().find("1 task(s) still running"), std::string::npos) << r.error().Text();
  loop.Advance(450ms);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, CloseEndsAtOnceWhenEveryTaskListens) {
  testkit::Loop loop;
  TaskGroup g;
  for (int i = 0; i < 3; ++i) {
    g.Spawn([](Context ctx, Clock& c) -> asio::awaitable<void> { co_await Sleep(ctx, 1h, c); }(g.ctx(), loop.clock()));
  }
  auto r = loop.Run(g.Close(5s, loop.clock()));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(g.Running(), 0u);
}

// The call goes on in the background after the caller's context ended; its result is dropped.
TEST(RunBlocking, ReturnsValueAndHonoursCancel) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto r = RunCo([](Context ctx, std::shared_future<void> gate, CancelFunc cancel) -> asio::awaitable<int> {
    auto v = co_await RunBlocking(Context(), [] { return 41 + 1; });
    EXPECT_TRUE(v.has_value());
    auto slow_fn = [gate, cancel] {
      cancel();  // the caller's context ends while the call is still running
      gate.wait();
      return 0;
    };
    auto slow = co_await RunBlocking(ctx, std::move(slow_fn));
    EXPECT_FALSE(slow.has_value());
    if (!slow) {
      EXPECT_TRUE(slow.error().Is(ErrorKind::kCancelled));
    }
    co_return *v;
  }(ctx, gate, cancel));
  release->set_value();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
}

}  // namespace
}  // namespace base
