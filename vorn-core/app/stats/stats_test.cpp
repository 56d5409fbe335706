/*
 * Exercises the statistics feature from its smallest part to its largest: a counter and an online
 * map alone, then the manager's registry, then channels started, fed and closed through the
 * manager. Time comes from a manual clock and channel tasks run on a test loop, so each test moves
 * both itself. The two coroutine helpers wrap publishing and receiving so that plain test code can
 * run them on that loop.
 */
#include "vorn-core/app/stats/stats.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/testing.h"

namespace vorn::app::stats {
namespace {

TEST(Stats, CounterSetAndAdd) {
  Counter c;
  c.Set(3);
  // Set returns the value it replaced, while Add returns the sum: 3 comes back here, then 5 + 2 =
  // 7.
  EXPECT_EQ(c.Set(5), 3);
  EXPECT_EQ(c.Add(2), 7);
  EXPECT_EQ(c.Value(), 7);
}

TEST(Stats, OnlineMapCountsUsesAndIgnoresLoopback) {
  base::ManualClock clock;
  OnlineMap m(clock);
  m.AddIP("127.0.0.1");
  m.AddIP("[::1]");
  EXPECT_EQ(m.Count(), 0);
  EXPECT_TRUE(m.List().empty());

  m.AddIP("10.0.0.2");
  // The clock moves between two adds of the same address, so the time checked below proves that a
  // repeat refreshes the last-seen time.
  clock.SetWall(clock.WallNow() + std::chrono::seconds(5));
  m.AddIP("10.0.0.2");
  m.AddIP("10.0.0.3");
  EXPECT_EQ(m.Count(), 2);
  EXPECT_EQ(m.IPTimeMap().at("10.0.0.2"), clock.WallNow());
  // This address was added twice, so one removal leaves one use and it stays listed; the second
  // removal below drops it. Removing an unknown address changes nothing.
  m.RemoveIP("10.0.0.2");
  m.RemoveIP("10.9.9.9");
  auto list = m.List();
  // Sorted so that the comparison does not depend on the order List returns.
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  m.RemoveIP("10.0.0.2");
  EXPECT_EQ(m.Count(), 1);
  EXPECT_EQ(m.List(), std::vector<std::string>{"10.0.0.3"});
}

TEST(Stats, RegistrationsRefuseTakenNamesAndKeepTheFirst) {
  Manager m;
  auto first = m.RegisterCounter("user>>>a>>>traffic>>>uplink");
  ASSERT_TRUE(first);
  (*first)->Add(4);
  auto again = m.RegisterCounter("user>>>a>>>traffic>>>uplink");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("Counter user>>>a>>>traffic>>>uplink already registered."), std::string::npos);
  EXPECT_EQ(m.GetCounter("user>>>a>>>traffic>>>uplink")->Value(), 4);
  // Unregistering a name that was never registered counts as success.
  EXPECT_TRUE(m.UnregisterCounter("nobody"));
  EXPECT_FALSE(m.RegisterOnlineMap("x") && m.RegisterOnlineMap("x"));
  EXPECT_FALSE(m.RegisterChannel("c") && m.RegisterChannel("c"));
  int seen = 0;
  // The visitor returns false on its first call, since 1 < 1 does not hold, and that ends the
  // walk.
  m.VisitCounters([&](const std::string&, const auto&) { return ++seen < 1; });
  EXPECT_EQ(seen, 1);
}

TEST(Stats, OnlineUsersLeaveOutEmptyMaps) {
  Manager m;
  auto a = *m.RegisterOnlineMap("user>>>a>>>online");
  auto b = *m.RegisterOnlineMap("user>>>b>>>online");
  a->AddIP("10.0.0.1");
  b->AddIP("10.0.0.2");
  // Map b stays registered but holds no address, so its name is left out of the users.
  b->RemoveIP("10.0.0.2");
  EXPECT_EQ(m.GetAllOnlineUsers(), std::vector<std::string>{"user>>>a>>>online"});
}

// The channel is taken by value, so the coroutine's frame keeps it alive while the publish is
// suspended.
boost::asio::awaitable<void> publish(std::shared_ptr<vorn::stats::Channel> c, int v) {
  const base::Context ctx;
  co_await c->Publish(ctx, v);
}

boost::asio::awaitable<base::Result<std::any>> receive(vorn::stats::Subscriber s) {
  const base::Context ctx;
  auto r = co_await s->Receive(ctx);
  co_return r;
}

TEST(Stats, ChannelsStartWithTheManagerAndCloseTheirSubscribers) {
  // Declared before the manager and so destroyed after it.
  base::testkit::Loop loop;  // the channels' tasks run on it
  Manager m;
  auto early = *m.RegisterChannel("early");
  auto earlySub = *early->Subscribe();
  ASSERT_TRUE(base::testkit::RunCo(loop, publish(early, 1)));  // queued until the start
  ASSERT_TRUE(m.Start());
  auto got = base::testkit::RunCo(loop, receive(earlySub));
  // There are three layers to open: what RunCo returns, the Result of Receive, and the std::any
  // that holds the int.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::any_cast<int>(**got), 1);

  auto late = *m.RegisterChannel("late");  // started at once
  auto lateSub = *late->Subscribe();
  ASSERT_TRUE(base::testkit::RunCo(loop, publish(late, 2)));
  got = base::testkit::RunCo(loop, receive(lateSub));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::any_cast<int>(**got), 2);

  ASSERT_TRUE(m.UnregisterChannel("late"));
  got = base::testkit::RunCo(loop, receive(lateSub));  // closed and drained: end of stream
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // Lets work still pending on the loop run before the subscriber list is read.
  loop.RunUntilIdle();
  EXPECT_TRUE(late->Subscribers().empty());
  ASSERT_TRUE(base::testkit::RunCo(loop, publish(late, 3)));  // dropped
  EXPECT_FALSE(lateSub->TryReceive());

  // A channel that never started keeps its subscribers open.
  Manager idle;
  auto never = *idle.RegisterChannel("never");
  auto neverSub = *never->Subscribe();
  ASSERT_TRUE(idle.UnregisterChannel("never"));
  EXPECT_EQ(never->Subscribers().size(), 1u);
  EXPECT_FALSE(neverSub->IsClosed());

  ASSERT_TRUE(m.Close());
  EXPECT_EQ(m.GetChannel("early"), nullptr);
  EXPECT_TRUE(m.GetOnlineMap("x") == nullptr);
}

TEST(Stats, SubscriberLimit) {
  // The limit is one subscriber, so the second subscription is the one refused.
  Channel c(false, 1, 4);
  ASSERT_TRUE(c.Subscribe());
  auto second = c.Subscribe();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("Number of subscribers has reached limit"), std::string::npos);
}

}  // namespace
}  // namespace vorn::app::stats
