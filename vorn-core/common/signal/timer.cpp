#include "vorn-core/common/signal/timer.h"

namespace vorn::signal {

ActivityTimer::ActivityTimer(Token, std::function<void()> on_timeout, base::Clock& clock)
    : on_timeout_(std::move(on_timeout)), clock_(clock) {}

ActivityTimer::~ActivityTimer() {
  std::unique_ptr<task::Periodic> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(check_task_);
  }
  if (old) (void)old->Close();  // stopping a check task cannot fail
}

void ActivityTimer::Update() { updated_.store(true, std::memory_order_release); }

void ActivityTimer::Check(uint64_t generation) {
  if (updated_.exchange(false, std::memory_order_acq_rel)) return;
  Expire(generation);
}

void ActivityTimer::Expire(std::optional<uint64_t> generation) {
  // The action may drop the last owner: the timer stays alive until this returns, and its
  // lock is not held while the action runs.
  const std::shared_ptr<ActivityTimer> self = weak_from_this().lock();
  std::unique_ptr<task::Periodic> old;
  std::function<void()> action;
  {
    std::lock_guard lk(mu_);
    // A check task that was replaced never fires.
    if (generation && *generation != generation_) return;
    if (consumed_.exchange(true, std::memory_order_acq_rel)) return;
    old = std::move(check_task_);
    action = std::move(on_timeout_);
  }
  if (old) (void)old->Close();  // stopping a check task cannot fail
  old.reset();
  if (action) action();
}

void ActivityTimer::SetTimeout(base::Duration timeout) {
  if (consumed_.load(std::memory_order_acquire)) return;
  if (timeout <= base::Duration::zero()) {
    Expire(std::nullopt);
    return;
  }
  std::unique_ptr<task::Periodic> old;
  std::unique_lock lk(mu_);
  if (consumed_.load(std::memory_order_acquire)) return;
  const uint64_t generation = ++generation_;
  std::weak_ptr<ActivityTimer> weak = weak_from_this();
  // The first check, made by Start below while the lock is held, only takes the mark put
  // just before; it never expires the timer (an old check finishing on the timer thread may
  // have taken the mark first, and expiring here would need the lock we hold).
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto check = [weak, generation, first]() -> base::Result<void> {
    auto self = weak.lock();
    if (!self) return base::Ok();
    if (first->exchange(false)) {
      self->updated_.store(false, std::memory_order_release);
      return base::Ok();
    }
    self->Check(generation);
    return base::Ok();
  };
  old = std::move(check_task_);
  if (old) (void)old->Close();  // stopping a check task cannot fail
  check_task_ = std::make_unique<task::Periodic>(timeout, std::move(check), clock_);
  Update();
  (void)check_task_->Start();
  lk.unlock();
}

std::shared_ptr<ActivityTimer> CancelAfterInactivity(const base::Context&, std::function<void()> cancel,
                                                     base::Duration timeout, base::Clock& clock) {
  auto t = std::make_shared<ActivityTimer>(ActivityTimer::Token{}, std::move(cancel), clock);
  t->SetTimeout(timeout);
  return t;
}

}  // namespace vorn::signal
