// Time: monotonic and wall clocks, timers and tickers, and a manual clock for tests.
//
// Every component takes a Clock& (default SystemClock()) so that tests can drive time by
// hand. A clock only schedules callbacks; the awaitable waits (Sleep, timers in FirstOf)
// are built on that in wait.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace base {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;
using WallTime = std::chrono::time_point<std::chrono::system_clock, Duration>;

using namespace std::chrono_literals;

class Clock {
 public:
  using TimerId = uint64_t;
  virtual ~Clock() = default;

  virtual MonoTime Now() const = 0;
  virtual WallTime WallNow() const = 0;

  // Runs `fn` once at or after `at`: on the runtime loop of the thread that scheduled it
  // (system clock; the next runtime loop when that thread runs none, test loops included)
  // or inside Advance (manual clock). `fn` must not block. Returns an
  // id for Cancel.
  virtual TimerId Schedule(MonoTime at, std::function<void()> fn) = 0;
  // Removes a scheduled callback; true when it had not run yet. A callback that is running
  // at the moment keeps running.
  virtual bool Cancel(TimerId id) = 0;

  TimerId ScheduleAfter(Duration d, std::function<void()> fn) { return Schedule(Now() + d, std::move(fn)); }
  Duration Since(MonoTime t) const { return Now() - t; }
};

// The process's real clock. Its callbacks run on the loop that scheduled them.
Clock& SystemClock();

// A clock that moves only when told. Starts at an arbitrary fixed point.
class ManualClock : public Clock {
 public:
  ManualClock();
  explicit ManualClock(WallTime wall_start);
  ~ManualClock() override;

  MonoTime Now() const override;
  WallTime WallNow() const override;
  TimerId Schedule(MonoTime at, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;

  // Moves time forward by `d`; every callback due by then runs, in order of due time, with
  // Now() equal to its due time while it runs. Callbacks scheduled by those callbacks and
  // due within the window run too.
  void Advance(Duration d);
  // Moves the wall clock only (monotonic time is unchanged).
  void SetWall(WallTime t);
  // Number of pending callbacks.
  size_t Pending() const;
  // The due time of the earliest pending callback.
  std::optional<MonoTime> NextDue() const;
  // Blocks the calling (test) thread until at least `n` callbacks are pending or the real
  // time `limit` passed; true when reached. Lets a test advance only after the task under
  // test has started its wait.
  bool WaitForPending(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  // Advances in `step` increments for `total`, letting other threads run in between (each
  // step waits briefly for pending work to settle). Useful with coroutine loops that sleep.
  void AdvanceStepwise(Duration total, Duration step);

 private:
  struct Entry {
    TimerId id;
    std::function<void()> fn;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  MonoTime now_;
  Duration wall_offset_;
  TimerId next_id_ = 1;
  std::multimap<MonoTime, Entry> timers_;
  std::map<TimerId, MonoTime> index_;
};

// Converts to seconds as a double.
inline double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace base
