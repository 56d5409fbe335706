#include "vorn-core/common/signal/semaphore/semaphore.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testing/testing.h"

namespace asio = boost::asio;

namespace vorn::semaphore {
namespace {

asio::awaitable<void> Acquire(std::shared_ptr<Instance> s) {
  auto t = s->Wait();
  co_await base::FirstOf(t);
}

TEST(Semaphore, WaitBlocksUntilSignal) {
  auto s = New(2);
  EXPECT_TRUE(s->TryAcquire());
  EXPECT_TRUE(s->TryAcquire());
  EXPECT_FALSE(s->TryAcquire());
  auto waiter = base::Spawn(Acquire(s));
  EXPECT_FALSE(waiter.BlockingWait(std::chrono::milliseconds(20)));
  s->Signal();
  EXPECT_TRUE(waiter.BlockingWait(std::chrono::seconds(5)));
  // The waiter took the token it was given.
  EXPECT_EQ(s->Free(), 0u);
  s->Signal();
  s->Signal();
  s->Signal();  // beyond the count: no room, dropped
  EXPECT_EQ(s->Free(), 2u);
}

}  // namespace
}  // namespace vorn::semaphore
