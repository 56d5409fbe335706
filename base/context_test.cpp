/*
 * Checks how contexts end and what ends with them: values, deadlines, callbacks and waiting tasks.
 * Time moves only when a test advances a manual clock or loop, so deadlines are hit exactly and
 * without real delays. The task tests first let each coroutine reach its wait, then cancel or
 * advance, and read the error from the finished task.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include "base/async_mutex.h"
#include "base/channel.h"
#include "base/task.h"
#include "base/testing/testing.h"

namespace asio = boost::asio;

namespace base {
namespace {

inline const ContextKey<std::string> kNameKey{"name"};

TEST(Context, ValuesAndDetached) {
  auto [ctx, cancel] = WithCancel(Context::Background().WithValue(kNameKey, std::string("v1")));
  // The child's value hides the parent's under the same key without changing it, so v2 and v1 are
  // both readable.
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
  // The child has no timer of its own and ends through its parent. After 4s both are open; at 4 +
  // 1 = 5s the deadline counts as reached.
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
    // This handle dies before the cancel, so its callback must never run.
    auto reg2 = ctx.OnDone([&](const Error&) { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // The context has ended, so the callback runs inside OnDone and late is 1 on return.
  auto reg3 = ctx.OnDone([&](const Error&) { ++late; });
  EXPECT_EQ(late, 1);
}

// Every kind of wait ends with the cancelled error when the parent is cancelled, before any
// time passes.
TEST(Context, CancelEndsEveryWaitOfChildTasks) {
  testkit::Loop loop;
  auto [parent, cancel] = WithCancel(Context::Background());
  auto ch = std::make_shared<Channel<int>>(1);
  auto mu = std::make_shared<AsyncMutex>();
  // Held for the whole test, so the locker has to wait; likewise nothing is ever sent on the
  // channel.
  ASSERT_TRUE(mu->TryLock());

  auto sleeper = [](Context ctx, Clock& c) -> asio::awaitable<Result<void>> { co_return co_await Sleep(ctx, 1h, c); };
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
  tasks.push_back(loop.Spawn(sleeper(c1, loop.clock())));
  tasks.push_back(loop.Spawn(receiver(c2, ch)));
  // A value-child shares the parent's cancellation state, while c1 and c2 have their own, so both
  // routes are covered.
  tasks.push_back(loop.Spawn(locker(parent.WithValue(kNameKey, std::string("x")), mu)));
  loop.RunUntilIdle();
  // Proves that the tasks are really waiting; otherwise an early failure could pass for
  // cancellation.
  for (auto& t : tasks) EXPECT_FALSE(t.Done());
  cancel();
  loop.RunUntilIdle();
  for (auto& t : tasks) {
    ASSERT_TRUE(t.Done());
    auto r = t.Take();
    // The outer result is the task's outcome, the inner one what the coroutine returned.
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_TRUE(r->error().Is(ErrorKind::kCancelled)) << r->error().Text();
  }
  EXPECT_EQ(loop.clock().Pending(), 0u);  // the sleeper's timer went with it
}

TEST(Context, TimeoutGivesDeadlineExceeded) {
  testkit::Loop loop;
  // The clock is a parameter, not a capture: the lambda object is gone after this statement, while
  // the coroutine frame keeps its parameters.
  auto t = loop.Spawn([](Clock& c) -> asio::awaitable<Result<void>> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms, c);
    co_return co_await Sleep(ctx, 10s, c);
  }(loop.clock()));
  // The 20ms timeout beats the 10s sleep: still waiting at 19ms, ended at 19 + 1 = 20ms.
  loop.Advance(19ms);
  EXPECT_FALSE(t.Done());
  loop.Advance(1ms);
  ASSERT_TRUE(t.Done());
  auto r = t.Take();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().Is(ErrorKind::kDeadlineExceeded));
}

}  // namespace
}  // namespace base
