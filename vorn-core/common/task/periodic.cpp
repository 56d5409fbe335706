#include "vorn-core/common/task/periodic.h"

#include <mutex>
#include <optional>

namespace vorn::task {

struct Periodic::State {
  State(base::Duration i, Func f, base::Clock& c) : interval(i), execute(std::move(f)), clock(c) {}

  const base::Duration interval;
  const Func execute;
  base::Clock& clock;

  std::mutex access;
  std::optional<base::Clock::TimerId> timer;
  bool running = false;
  // Counts starts, so that a run left over from before a Close and a new Start neither
  // stops the new chain of runs nor schedules a second one.
  uint64_t generation = 0;
};

Periodic::Periodic(base::Duration interval, Func execute, base::Clock& clock)
    : s_(std::make_shared<State>(interval, std::move(execute), clock)) {}

Periodic::~Periodic() { (void)Close(); }

base::Duration Periodic::Interval() const { return s_->interval; }

base::Result<void> Periodic::Step(const std::shared_ptr<State>& s, uint64_t generation) {
  {
    std::lock_guard lk(s->access);
    if (!s->running || s->generation != generation) return base::Ok();
  }
  auto r = s->execute();
  std::lock_guard lk(s->access);
  if (s->generation != generation) return r;
  if (!r) {
    s->running = false;
    return r;
  }
  if (s->running) {
    std::weak_ptr<State> weak = s;
    s->timer = s->clock.ScheduleAfter(s->interval, [weak, generation] {
      if (auto st = weak.lock()) {
        // The error of a timer-started run only stops the task.
        (void)Step(st, generation);
      }
    });
  }
  return base::Ok();
}

base::Result<void> Periodic::Start() {
  uint64_t generation;
  {
    std::lock_guard lk(s_->access);
    if (s_->running) return base::Ok();
    s_->running = true;
    generation = ++s_->generation;
  }
  // A copy: `execute` may destroy this object.
  std::shared_ptr<State> s = s_;
  return Step(s, generation);
}

base::Result<void> Periodic::Close() {
  std::optional<base::Clock::TimerId> timer;
  {
    std::lock_guard lk(s_->access);
    s_->running = false;
    timer = std::exchange(s_->timer, std::nullopt);
  }
  if (timer) s_->clock.Cancel(*timer);
  return base::Ok();
}

}  // namespace vorn::task
