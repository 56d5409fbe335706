/*
 * Spawns tasks that wait on one shared signal and checks that a single Close ends them, that a
 * second Close also succeeds, and that a late waiter does not block.
 */
#include "vorn-core/common/signal/done/done.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testing/testing.h"

namespace asio = boost::asio;

namespace vorn::done {
namespace {

// Taking the pointer by value keeps the signal alive while the coroutine is suspended.
asio::awaitable<void> WaitFor(std::shared_ptr<Instance> d) { co_await base::FirstOf(d->Wait()); }

TEST(Done, CloseWakesEveryWaiterAndIsIdempotent) {
  auto d = New();
  EXPECT_FALSE(d->Done());
  auto a = base::Spawn(WaitFor(d));
  auto b = base::Spawn(WaitFor(d));
  EXPECT_FALSE(a.Done());
  EXPECT_TRUE(d->Close().has_value());
  EXPECT_TRUE(d->Done());
  EXPECT_TRUE(a.BlockingWait(std::chrono::seconds(5)));
  EXPECT_TRUE(b.BlockingWait(std::chrono::seconds(5)));
  EXPECT_TRUE(d->Close().has_value());
  EXPECT_TRUE(d->Done());
  // A wait after the close completes at once.
  auto c = base::Spawn(WaitFor(d));
  EXPECT_TRUE(c.BlockingWait(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vorn::done
