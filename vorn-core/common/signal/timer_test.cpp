#include "vorn-core/common/signal/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <type_traits>

namespace vorn::signal {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  base::ManualClock clock;
  std::atomic<int> fired{0};
  base::MonoTime fired_at{};
  std::shared_ptr<ActivityTimer> timer;

  explicit Fixture(base::Duration timeout) {
    timer = CancelAfterInactivity(
        base::Context(),
        [this] {
          fired_at = clock.Now();
          fired.fetch_add(1);
        },
        timeout, clock);
  }
  // Advances second by second until the action ran or `limit` passed.
  void AdvanceUntilFired(base::Duration limit) {
    for (base::Duration d{}; d < limit && fired.load() == 0; d += 1s) clock.Advance(1s);
  }
};

TEST(ActivityTimer, RegularUpdatesKeepItAliveAndItFiresOnceAfterTheLast) {
  Fixture f(10s);
  for (int i = 0; i < 60; ++i) {
    f.clock.Advance(1s);
    f.timer->Update();
  }
  EXPECT_EQ(f.fired.load(), 0);
  const base::MonoTime last = f.clock.Now();
  f.AdvanceUntilFired(1min);
  ASSERT_EQ(f.fired.load(), 1);
  EXPECT_GE(f.fired_at - last, 10s);
  EXPECT_LE(f.fired_at - last, 20s);
  EXPECT_TRUE(f.timer->Expired());
  EXPECT_EQ(f.clock.Pending(), 0u);
  // After expiry nothing re-arms it.
  f.timer->Update();
  f.timer->SetTimeout(5s);
  f.clock.Advance(1min);
  EXPECT_EQ(f.fired.load(), 1);
}

TEST(ActivityTimer, WithoutActivityItFiresWithinTwoTimeouts) {
  Fixture f(10s);
  const base::MonoTime armed = f.clock.Now();
  f.AdvanceUntilFired(1min);
  ASSERT_EQ(f.fired.load(), 1);
  // The check made while arming took the arming mark; the next one finds none.
  EXPECT_EQ(f.fired_at - armed, 10s);
}

TEST(ActivityTimer, ZeroTimeoutFiresAtOnceAndLaterSetTimeoutDoesNothing) {
  Fixture f(1min);
  f.timer->SetTimeout(0s);
  EXPECT_EQ(f.fired.load(), 1);
  EXPECT_EQ(f.clock.Pending(), 0u);
  f.timer->SetTimeout(5s);
  f.clock.Advance(1min);
  EXPECT_EQ(f.fired.load(), 1);
  EXPECT_EQ(f.clock.Pending(), 0u);
}

TEST(ActivityTimer, ShorterTimeoutReplacesTheOldCheck) {
  Fixture f(300s);
  const base::MonoTime start = f.clock.Now();
  f.clock.Advance(5s);
  f.timer->SetTimeout(1s);  // as when one direction of a connection has ended
  EXPECT_EQ(f.clock.Pending(), 1u);
  f.AdvanceUntilFired(10s);
  ASSERT_EQ(f.fired.load(), 1);
  EXPECT_LE(f.fired_at - start, 7s);
  f.clock.Advance(10min);
  EXPECT_EQ(f.fired.load(), 1);
}

// The action may call back into the timer without deadlocking.
TEST(ActivityTimer, ActionMayCallTheTimer) {
  base::ManualClock clock;
  int fired = 0;
  std::shared_ptr<ActivityTimer> timer;
  timer = CancelAfterInactivity(
      base::Context(),
      [&] {
        ++fired;
        timer->SetTimeout(1s);
        timer->Update();
      },
      2s, clock);
  for (int i = 0; i < 10; ++i) clock.Advance(1s);
  EXPECT_EQ(fired, 1);
}

// Dropping the last owner stops the checks; the action never runs.
TEST(ActivityTimer, DroppedTimerNeverFires) {
  Fixture f(1s);
  f.timer.reset();
  f.clock.Advance(10s);
  EXPECT_EQ(f.fired.load(), 0);
  EXPECT_EQ(f.clock.Pending(), 0u);
}

// Only CancelAfterInactivity makes a timer, so every timer has the shared owner its checks
// need.
static_assert(!std::is_constructible_v<ActivityTimer, std::function<void()>, base::Clock&>);

// The action may drop the last owner of the timer, on both ways to expiry: the timer stays
// alive until the expiry is over and its lock is free while the action runs.
TEST(ActivityTimer, ActionMayDropTheLastOwner) {
  for (bool zero_timeout : {true, false}) {
    SCOPED_TRACE(zero_timeout ? "SetTimeout(0)" : "check");
    base::ManualClock clock;
    int fired = 0;
    std::shared_ptr<ActivityTimer> timer;
    timer = CancelAfterInactivity(
        base::Context(),
        [&] {
          ++fired;
          timer.reset();
        },
        2s, clock);
    std::weak_ptr<ActivityTimer> weak = timer;
    if (zero_timeout) {
      timer->SetTimeout(0s);
    } else {
      for (int i = 0; i < 5 && fired == 0; ++i) clock.Advance(1s);
    }
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(timer, nullptr);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(clock.Pending(), 0u);
  }
}

}  // namespace
}  // namespace vorn::signal
