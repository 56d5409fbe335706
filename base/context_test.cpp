#include "base/context.h"

#include <gtest/gtest.h>

#include "base/async_mutex.h"
#include "base/channel.h"
#include "base/task.h"
#include "base/testing/testing.h"

namespace asio = boost::asio;

namespace base {
namespace {

using testkit::RunCo;

inline const ContextKey<std::string> kNameKey{"name"};

TEST(Context, ValuesAndDetached) {
  auto [ctx, cancel] = WithCancel(Context::Background().WithValue(kNameKey, std::string("v1")));
  Context child = ctx.WithValue(kNameKey, std::string("v2"));
  ASSERT_NE(child.Value(kNameKey), nullptr);
  EXPECT_EQ(*child.Value(kNameKey), "v2");
  EXPECT_EQ(*ctx.Value(kNameKey), "v1");
  Context det = child.Detached();
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kCancelled));
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  EXPECT_FALSE(det.Done());
  EXPECT_EQ(*det.Value(kNameKey), "v2");
}

TEST(Context, DeadlineOnManualClock) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s, clock);
  auto [child, cc] = WithCancel(ctx);
  clock.Advance(4s);
  EXPECT_FALSE(child.Done());
  clock.Advance(1s);
  ASSERT_TRUE(child.Done());
  EXPECT_EQ(child.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kDeadlineExceeded));
}

TEST(Context, OnDoneRunsOnceAndRegistrationDrops) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int fired = 0, dropped = 0;
  auto reg = ctx.OnDone([&](const Error&) { ++fired; });
  {
    auto reg2 = ctx.OnDone([&](const Error&) { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto reg3 = ctx.OnDone([&](const Error&) { ++late; });
  EXPECT_EQ(late, 1);
}

// Every kind of wait ends promptly with the cancelled error when the parent is cancelled.
TEST(Context, CancelEndsEveryWaitOfChildTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto ch = std::make_shared<Channel<int>>(1);
  auto mu = std::make_shared<AsyncMutex>();
  ASSERT_TRUE(mu->TryLock());

  auto sleeper = [](Context ctx) -> asio::awaitable<Result<void>> { co_return co_await Sleep(ctx, 1h); };
  auto receiver = [](Context ctx, std::shared_ptr<Channel<int>> ch) -> asio::awaitable<Result<void>> {
    auto r = co_await ch->Receive(ctx);
    if (!r) co_return Fail(r.error());
    co_return Ok();
  };
  auto locker = [](Context ctx, std::shared_ptr<AsyncMutex> mu) -> asio::awaitable<Result<void>> {
    auto g = co_await mu->Lock(ctx);
    if (!g) co_return Fail(g.error());
    co_return Ok();
  };
  auto [c1, x1] = WithCancel(parent);
  auto [c2, x2] = WithCancel(parent);
  std::vector<Task<Result<void>>> tasks;
  tasks.push_back(Spawn(sleeper(c1)));
  tasks.push_back(Spawn(receiver(c2, ch)));
  tasks.push_back(Spawn(locker(parent.WithValue(kNameKey, std::string("x")), mu)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto& t : tasks) EXPECT_FALSE(t.Done());
  auto start = std::chrono::steady_clock::now();
  cancel();
  for (auto& t : tasks) {
    ASSERT_TRUE(t.BlockingWait(std::chrono::milliseconds(1000)));
    auto r = t.Take();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_TRUE(r->error().Is(ErrorKind::kCancelled)) << r->error().Text();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST(Context, TimeoutGivesDeadlineExceeded) {
  auto r = RunCo([]() -> asio::awaitable<Result<void>> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    co_return co_await Sleep(ctx, 10s);
  }());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().Is(ErrorKind::kDeadlineExceeded));
}

}  // namespace
}  // namespace base
