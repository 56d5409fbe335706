/*
 * Drives the backoff strategy on a manual clock, so pauses are checked to the millisecond without
 * real waiting. Each test fills a shared Script with the failures to hand out, spawns runOn as a
 * task, then lets the loop go idle and advances the clock by the pause it expects. The operation
 * notes its call times in the Script, and the result lands in a shared Outcome that the test reads
 * once done is set.
 */
#include "vorn-core/common/retry/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/task.h"
#include "base/testing/testing.h"

namespace vorn::retry {
namespace {

using namespace std::chrono_literals;

// The size of `at` is the number of attempts made so far, and therefore also the index of the next
// failure to hand out.
struct Script {
  std::mutex mu;
  std::vector<std::string> failures;  // one per attempt; past the end: success
  std::vector<base::MonoTime> at;
  base::Clock* clock = nullptr;
};

// The pointer is taken by value, so the coroutine frame keeps the script alive. The lock lasts
// until the return, so no co_await may be put after it: the mutex would stay locked while the
// attempt is suspended.
boost::asio::awaitable<base::Result<void>> attempt(std::shared_ptr<Script> s) {
  std::lock_guard lk(s->mu);
  const size_t i = s->at.size();
  s->at.push_back(s->clock->Now());
  if (i < s->failures.size()) co_return base::Fail(s->failures[i]);
  co_return base::Ok();
}

struct Outcome {
  std::atomic<bool> done{false};
  std::optional<base::Error> err;
};

boost::asio::awaitable<void> runOn(std::shared_ptr<Strategy> st, std::shared_ptr<Script> s,
                                   std::shared_ptr<Outcome> out) {
  Operation op = [s] { return attempt(s); };
  auto r = co_await st->On(base::Context(), op);
  if (!r) out->err = r.error();
  // Set last, so a test that sees done also sees the error written before it.
  out->done = true;
}

TEST(Retry, PausesGrowByTheStepAndSuccessEndsAtOnce) {
  base::testkit::Loop loop;  // the retried operation runs on it
  base::ManualClock& clock = loop.clock();
  auto s = std::make_shared<Script>();
  s->clock = &clock;
  s->failures = {"x", "x", "x"};
  auto out = std::make_shared<Outcome>();
  std::shared_ptr<Strategy> st = ExponentialBackoff(5, 100, clock);
  base::TaskGroup group;
  group.Spawn(runOn(st, s, out));
  const base::MonoTime t0 = clock.Now();
  // Pause 0 after the first failure, then 100 ms, then 200 ms.
  loop.RunUntilIdle();
  // The one pending timer is the 100 ms pause: the pause of 0 is already over and the second
  // attempt has failed.
  ASSERT_EQ(clock.Pending(), 1u);
  loop.Advance(100ms);
  ASSERT_EQ(clock.Pending(), 1u);
  loop.Advance(200ms);
  ASSERT_TRUE(out->done.load());
  EXPECT_FALSE(out->err);
  std::lock_guard lk(s->mu);
  ASSERT_EQ(s->at.size(), 4u);
  EXPECT_EQ(s->at[0] - t0, 0ms);
  EXPECT_EQ(s->at[1] - t0, 0ms);
  EXPECT_EQ(s->at[2] - t0, 100ms);
  // 0 + 100 + 200 = 300 ms. The script holds three failures, so the fourth attempt succeeds and
  // the fifth is not made.
  EXPECT_EQ(s->at[3] - t0, 300ms);
}

TEST(Retry, AllFailedListsDistinctFailuresInOrder) {
  base::testkit::Loop loop;  // the retried operation runs on it
  base::ManualClock& clock = loop.clock();
  auto s = std::make_shared<Script>();
  s->clock = &clock;
  // The neighbouring "a" failures merge into one, which gives "[a b]".
  s->failures = {"a", "a", "b"};
  auto out = std::make_shared<Outcome>();
  std::shared_ptr<Strategy> st = ExponentialBackoff(3, 10, clock);
  base::TaskGroup group;
  group.Spawn(runOn(st, s, out));
  loop.RunUntilIdle();
  ASSERT_EQ(clock.Pending(), 1u);
  loop.Advance(10ms);
  ASSERT_EQ(clock.Pending(), 1u);
  loop.Advance(20ms);  // the pause after the last failure
  ASSERT_TRUE(out->done.load());
  ASSERT_TRUE(out->err);
  EXPECT_NE(out->err->Text().find("[a b]"), std::string::npos) << out->err->Text();
  EXPECT_NE(out->err->Text().find("all retry attempts failed"), std::string::npos) << out->err->Text();
}

TEST(Retry, ZeroAttemptsFailAtOnceWithAnEmptyList) {
  base::testkit::Loop loop;  // the retried operation runs on it
  base::ManualClock& clock = loop.clock();
  auto s = std::make_shared<Script>();
  // With no scripted failures an attempt would succeed, so the error below can only come from
  // making none.
  s->clock = &clock;
  auto out = std::make_shared<Outcome>();
  std::shared_ptr<Strategy> st = ExponentialBackoff(0, 10, clock);
  base::TaskGroup group;
  group.Spawn(runOn(st, s, out));
  loop.RunUntilIdle();
  ASSERT_TRUE(out->done.load());
  ASSERT_TRUE(out->err);
  EXPECT_NE(out->err->Text().find("[]"), std::string::npos) << out->err->Text();
  EXPECT_TRUE(s->at.empty());
}

}  // namespace
}  // namespace vorn::retry
