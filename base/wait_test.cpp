#include "base/wait.h"

#include <gtest/gtest.h>

#include <future>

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
