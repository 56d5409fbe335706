// ActivityTimer: runs an action once a connection has seen no activity for a time-out.
//
// Update marks activity and never waits or locks. A check runs every time-out; the first
// check that finds no mark since the one before it expires the timer, so expiry comes
// between one and two time-outs after the last Update. The action runs at most once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "vorn-core/common/task/periodic.h"

namespace vorn::signal {

// What copy loops report their traffic to.
class ActivityUpdater {
 public:
  virtual ~ActivityUpdater() = default;
  virtual void Update() = 0;
};

class ActivityTimer final : public ActivityUpdater, public std::enable_shared_from_this<ActivityTimer> {
  // Only CancelAfterInactivity makes a timer: the checks reach it through its shared owner.
  struct Token {
    explicit Token() = default;
  };

 public:
  ActivityTimer(Token, std::function<void()> on_timeout, base::Clock& clock);
  // Stops the checks; the action does not run. The timer lives as long as its owners hold
  // it.
  ~ActivityTimer() override;
  ActivityTimer(const ActivityTimer&) = delete;
  ActivityTimer& operator=(const ActivityTimer&) = delete;

  void Update() override;
  // Re-arms the timer with a new time-out (a mark is made, so it does not expire now); 0
  // runs the action at once. Does nothing once the timer expired.
  void SetTimeout(base::Duration timeout);
  // True once the action ran (or is running).
  bool Expired() const { return consumed_.load(std::memory_order_acquire); }

 private:
  void Check(uint64_t generation);
  // Expires the timer; with a generation, only when that check task is still the current
  // one.
  void Expire(std::optional<uint64_t> generation);

  friend std::shared_ptr<ActivityTimer> CancelAfterInactivity(const base::Context&, std::function<void()>,
                                                              base::Duration, base::Clock&);

  // Held while the check task is replaced; never while the action runs.
  std::mutex mu_;
  std::atomic<bool> updated_{false};
  std::unique_ptr<task::Periodic> check_task_;
  uint64_t generation_ = 0;
  std::function<void()> on_timeout_;
  std::atomic<bool> consumed_{false};
  base::Clock& clock_;
};

// A timer that runs `cancel` after `timeout` without activity; `ctx` is not used.
std::shared_ptr<ActivityTimer> CancelAfterInactivity(const base::Context& ctx, std::function<void()> cancel,
                                                     base::Duration timeout, base::Clock& clock = base::SystemClock());

}  // namespace vorn::signal
