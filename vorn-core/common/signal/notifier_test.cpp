/*
 * Runs a counting coroutine on a test loop that is driven by hand, so each count is read only
 * after the task has gone back to sleep or ended.
 */
#include "vorn-core/common/signal/notifier.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/task.h"
#include "base/testing/testing.h"

namespace asio = boost::asio;

namespace vorn::signal {
namespace {

// Counts wake-ups until `stop` is set.
asio::awaitable<void> CountWakeups(std::shared_ptr<Notifier> n, std::shared_ptr<base::Event> stop,
                                   std::shared_ptr<std::atomic<int>> count) {
  for (;;) {
    auto w = n->Wait();
    const int i = co_await base::FirstOf(w, *stop);
    // FirstOf gives the index of the wait that won: 0 is the wake-up, 1 is the stop event, which
    // ends the loop uncounted.
    if (i == 1) co_return;
    count->fetch_add(1);
  }
}

TEST(Notifier, SignalsBeforeTheWaiterWakesCountAsOne) {
  base::testkit::Loop loop;
  auto n = NewNotifier();
  // The first signal fills the single slot and the next two find it full, so the count reaches 1,
  // not 3.
  n->Signal();
  n->Signal();
  n->Signal();
  auto stop = std::make_shared<base::Event>();
  auto count = std::make_shared<std::atomic<int>>(0);
  auto t = loop.Spawn(CountWakeups(n, stop, count));
  loop.RunUntilIdle();
  // Nothing else is pending: the waiter stays asleep until the next signal.
  EXPECT_EQ(count->load(), 1);
  EXPECT_FALSE(t.Done());
  n->Signal();
  loop.RunUntilIdle();
  EXPECT_EQ(count->load(), 2);
  stop->Set();
  loop.RunUntilIdle();
  ASSERT_TRUE(t.Done());
  EXPECT_EQ(count->load(), 2);
}

}  // namespace
}  // namespace vorn::signal
