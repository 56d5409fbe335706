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
    if (i == 1) co_return;
    count->fetch_add(1);
  }
}

TEST(Notifier, SignalsBeforeTheWaiterWakesCountAsOne) {
  auto n = NewNotifier();
  n->Signal();
  n->Signal();
  n->Signal();
  auto stop = std::make_shared<base::Event>();
  auto count = std::make_shared<std::atomic<int>>(0);
  auto t = base::Spawn(CountWakeups(n, stop, count));
  ASSERT_TRUE(base::testkit::Eventually([&] { return count->load() == 1; }));
  // Nothing else is pending: the waiter stays asleep until the next signal.
  EXPECT_FALSE(t.BlockingWait(std::chrono::milliseconds(20)));
  EXPECT_EQ(count->load(), 1);
  n->Signal();
  ASSERT_TRUE(base::testkit::Eventually([&] { return count->load() == 2; }));
  stop->Set();
  ASSERT_TRUE(t.BlockingWait(std::chrono::seconds(5)));
  EXPECT_EQ(count->load(), 2);
}

}  // namespace
}  // namespace vorn::signal
