#include "base/wait.h"

#include <gtest/gtest.h>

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
  auto start = std::chrono::steady_clock::now();
  clock.Advance(2min);
  EXPECT_EQ(ticks, 4);
  EXPECT_TRUE(t.TryTake());
  EXPECT_FALSE(t.TryTake());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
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
  ManualClock clock;
  auto t = Spawn([](Clock& c) -> asio::awaitable<Result<void>> { co_return co_await Sleep(Context(), 10s, c); }(clock));
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(9s);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(t.Done());
  clock.Advance(1s);
  ASSERT_TRUE(t.BlockingWait(std::chrono::milliseconds(1000)));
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
  auto r = RunCo([]() -> asio::awaitable<bool> {
    Channel<int> a(1), b(1);
    EXPECT_TRUE(b.TrySend(7));
    Channel<int>::RecvOp ra(a), rb(b);
    const int i = co_await FirstOf(ra, rb);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(*rb.value, 7);
    EXPECT_FALSE(ra.value.has_value());
    // Timer wins; a late item in `a` is not consumed by the finished wait.
    Timer t(SystemClock(), 5ms);
    Channel<int>::RecvOp ra2(a);
    const int j = co_await FirstOf(ra2, t);
    EXPECT_EQ(j, 1);
    EXPECT_TRUE(a.TrySend(9));
    EXPECT_EQ(*a.TryReceive(), 9);
    co_return true;
  }());
  EXPECT_TRUE(r && *r);
}

TEST(AsyncMutex, SerializesHoldersAcrossWaits) {
  auto mu = std::make_shared<AsyncMutex>();
  auto counter = std::make_shared<int>(0);
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto worker = [](std::shared_ptr<AsyncMutex> mu, std::shared_ptr<int> counter,
                   std::shared_ptr<std::atomic<int>> inside) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto g = co_await mu->Lock(Context());
      EXPECT_EQ(inside->fetch_add(1), 0);
      int v = *counter;
      co_await Sleep(Context(), std::chrono::microseconds(10));
      *counter = v + 1;
      inside->fetch_sub(1);
    }
  };
  std::vector<Task<void>> ts;
  for (int i = 0; i < 4; ++i) ts.push_back(Spawn(worker(mu, counter, inside)));
  for (auto& t : ts) ASSERT_TRUE(t.BlockingWait(std::chrono::milliseconds(10000)));
  EXPECT_EQ(*counter, 200);
  EXPECT_FALSE(mu->Locked());
}

TEST(TaskGroup, CloseReturnsAfterBoundWhenATaskIgnoresCancellation) {
  TaskGroup g;
  g.Spawn([]() -> asio::awaitable<void> { co_await Sleep(Context(), 500ms); }());  // ignores the group
  g.Spawn([](Context ctx) -> asio::awaitable<void> { co_await Sleep(ctx, 1h); }(g.ctx()));
  auto start = std::chrono::steady_clock::now();
  auto r = g.CloseBlocking(50ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
  EXPECT_NE(r.error().Text().find("1 task(s) still running"), std::string::npos) << r.error().Text();
  EXPECT_GE(took, std::chrono::milliseconds(45));
  EXPECT_LT(took, std::chrono::milliseconds(400));
}

TEST(RunBlocking, ReturnsValueAndHonoursCancel) {
  auto r = RunCo([]() -> asio::awaitable<int> {
    auto v = co_await RunBlocking(Context(), [] { return 41 + 1; });
    EXPECT_TRUE(v.has_value());
    auto [ctx, cancel] = WithTimeout(Context(), 10ms);
    auto slow = co_await RunBlocking(ctx, [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return 0;
    });
    EXPECT_FALSE(slow.has_value());
    co_return *v;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
}

}  // namespace
}  // namespace base
