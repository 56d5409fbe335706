#include "vorn-core/common/task/periodic.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace vorn::task {
namespace {

using namespace std::chrono_literals;

// Records the clock time of every run; a run can be made to block or fail.
struct Recorder {
  explicit Recorder(base::Clock& c) : clock(c) {}
  base::Clock& clock;
  std::mutex mu;
  std::vector<base::MonoTime> runs;
  int fail_at = -1;  // index of the run that fails
  std::function<void(int)> during;

  base::Result<void> Run() {
    int index;
    {
      std::lock_guard lk(mu);
      index = static_cast<int>(runs.size());
      runs.push_back(clock.Now());
    }
    if (during) during(index);
    if (index == fail_at) return base::Fail("run failed");
    return base::Ok();
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return runs.size();
  }
};

TEST(Periodic, IntervalRunsFromTheEndOfOneRunToTheStartOfTheNext) {
  base::ManualClock clock;
  Recorder rec(clock);
  std::latch started(1), finish(1);
  rec.during = [&](int i) {
    if (i == 0) {
      started.count_down();
      finish.wait();
    }
  };
  rec.fail_at = 2;
  Periodic p(
      5s, [&] { return rec.Run(); }, clock);
  const base::MonoTime t0 = clock.Now();

  std::thread starter([&] { EXPECT_TRUE(p.Start().has_value()); });
  started.wait();
  clock.Advance(3s);  // the first run takes 3 s
  finish.count_down();
  starter.join();
  ASSERT_EQ(rec.Count(), 1u);

  clock.Advance(4s);  // 5 s after the first run began, but only 4 s after it ended
  EXPECT_EQ(rec.Count(), 1u);
  clock.Advance(1s);
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_EQ(rec.runs[1], t0 + 8s);

  // The third run fails: the task stops and nothing more is scheduled.
  clock.Advance(5s);
  ASSERT_EQ(rec.Count(), 3u);
  EXPECT_EQ(rec.runs[2], t0 + 13s);
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(1min);
  EXPECT_EQ(rec.Count(), 3u);
}

TEST(Periodic, FailedFirstRunIsReturnedAndTheTaskCanStartAgain) {
  base::ManualClock clock;
  Recorder rec(clock);
  rec.fail_at = 0;
  Periodic p(
      1s, [&] { return rec.Run(); }, clock);
  auto r = p.Start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "run failed");
  clock.Advance(10s);
  EXPECT_EQ(rec.Count(), 1u);

  EXPECT_TRUE(p.Start().has_value());
  EXPECT_EQ(rec.Count(), 2u);
  clock.Advance(1s);
  EXPECT_EQ(rec.Count(), 3u);
  // Starting a running task does nothing.
  EXPECT_TRUE(p.Start().has_value());
  EXPECT_EQ(rec.Count(), 3u);
}

TEST(Periodic, CloseDuringARunEndsTheChainAndAStartResumesIt) {
  base::ManualClock clock;
  Recorder rec(clock);
  Periodic* self = nullptr;
  rec.during = [&](int i) {
    if (i == 1) (void)self->Close();
  };
  Periodic p(
      2s, [&] { return rec.Run(); }, clock);
  self = &p;
  ASSERT_TRUE(p.Start().has_value());
  clock.Advance(2s);  // second run closes the task while it runs
  EXPECT_EQ(rec.Count(), 2u);
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(10s);
  EXPECT_EQ(rec.Count(), 2u);

  ASSERT_TRUE(p.Start().has_value());
  EXPECT_EQ(rec.Count(), 3u);
  clock.Advance(2s);
  EXPECT_EQ(rec.Count(), 4u);
  (void)p.Close();
  EXPECT_EQ(clock.Pending(), 0u);
}

// A run that was in progress across Close and a new Start schedules no second chain.
TEST(Periodic, LeftOverRunDoesNotDoubleTheChain) {
  base::ManualClock clock;
  Recorder rec(clock);
  std::latch started(1), finish(1);
  rec.during = [&](int i) {
    if (i == 0) {
      started.count_down();
      finish.wait();
    }
  };
  Periodic p(
      1s, [&] { return rec.Run(); }, clock);
  std::thread starter([&] { (void)p.Start(); });
  started.wait();
  (void)p.Close();
  ASSERT_TRUE(p.Start().has_value());  // second run, schedules the next
  finish.count_down();
  starter.join();
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(1s);
  EXPECT_EQ(rec.Count(), 3u);
  EXPECT_EQ(clock.Pending(), 1u);
}

}  // namespace
}  // namespace vorn::task
