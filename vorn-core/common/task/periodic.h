// Periodic: runs a function now and then again one interval after each run ends, until it
// fails or is closed.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/error.h"

namespace vorn::task {

class Periodic {
 public:
  using Func = std::function<base::Result<void>()>;

  // Timer-started runs of `execute` happen on `clock`'s timer thread (inside Advance for a
  // manual clock), concurrently with everything else; keep them short and never block.
  Periodic(base::Duration interval, Func execute, base::Clock& clock = base::SystemClock());
  // Closes the task.
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // Starts the task: runs `execute` once now, on the caller's thread, and returns that
  // run's error (the task then stays stopped). Starting a running task does nothing. A
  // closed or failed task may be started again.
  base::Result<void> Start();
  // Stops the task and drops its pending timer. A run in progress finishes but schedules no
  // other. Always succeeds.
  base::Result<void> Close();

  base::Duration Interval() const;

 private:
  struct State;
  static base::Result<void> Step(const std::shared_ptr<State>& s, uint64_t generation);

  std::shared_ptr<State> s_;
};

}  // namespace vorn::task
