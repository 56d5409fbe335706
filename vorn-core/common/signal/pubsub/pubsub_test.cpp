/*
 * Drives the service with a manual clock, so the periodic clean-up runs only when a test advances
 * time, and the number of pending timers shows whether it is still scheduled.
 */
#include "vorn-core/common/signal/pubsub/pubsub.h"

#include <gtest/gtest.h>

namespace vorn::pubsub {
namespace {

using namespace std::chrono_literals;

TEST(PubSub, SlowSubscriberKeepsTheFirstSixteen) {
  base::ManualClock clock;
  Service s(clock);
  auto slow = s.Subscribe("t");
  auto other = s.Subscribe("other");
  // Nobody reads meanwhile: 0 to 15 fill the queue, 16 to 19 are dropped.
  for (int i = 0; i < 20; ++i) s.Publish("t", i);
  s.Publish("nobody", 1);
  std::vector<int> got;
  while (auto v = slow->Wait().TryReceive()) got.push_back(std::any_cast<int>(*v));
  ASSERT_EQ(got.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
  EXPECT_FALSE(other->Wait().TryReceive());
}

TEST(PubSub, ClosedSubscribersAreSweptAndTheSweepStopsWhenNothingIsLeft) {
  base::ManualClock clock;
  Service s(clock);
  auto sub = s.Subscribe("t");
  EXPECT_EQ(clock.Pending(), 1u);  // the next clean-up in 30 s
  ASSERT_TRUE(sub->Close());
  EXPECT_TRUE(sub->IsClosed());
  // The closed subscriber is still in the map here; Publish skips it.
  s.Publish("t", 1);
  EXPECT_FALSE(sub->Wait().TryReceive());

  clock.Advance(30s);  // removes the subscriber and its topic
  // The sweep that emptied the map still succeeded, so one more run is scheduled; that one fails
  // and ends the task.
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(30s);  // nothing left: the clean-up stops
  EXPECT_EQ(clock.Pending(), 0u);
  auto again = s.Cleanup();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "nothing to do");

  auto next = s.Subscribe("u");
  EXPECT_EQ(clock.Pending(), 1u);
  s.Publish("u", std::string("v"));
  auto v = next->Wait().TryReceive();
  ASSERT_TRUE(v);
  EXPECT_EQ(std::any_cast<std::string>(*v), "v");
}

}  // namespace
}  // namespace vorn::pubsub
