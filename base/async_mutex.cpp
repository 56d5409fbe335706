/*
 * Hands the lock from holder to waiter: Lock tries TryLock first, then queues through LockOp, and
 * Unlock gives ownership straight to the first waiter it can claim.
 */
#include "base/async_mutex.h"

namespace base {

void AsyncMutex::LockOp::Arm(const std::shared_ptr<Waker>& w, int index) {
  {
    std::lock_guard lk(m_.mu_);
    if (m_.locked_) {
      m_.waiters_.Add(w, index);
      return;
    }
    // Claiming comes first: if another source already won this waker, setting locked_ would leave
    // the mutex held by nobody.
    if (!w->Claim(index)) return;
    m_.locked_ = true;
  }
  w->Fire();
}

void AsyncMutex::LockOp::Disarm(const Waker* w) {
  std::lock_guard lk(m_.mu_);
  m_.waiters_.Remove(w);
}

boost::asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::Lock(const Context& ctx) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  if (TryLock()) co_return Guard(this);
  LockOp op(*this);
  ContextDone done(ctx);
  const int i = co_await FirstOf(op, done);
  if (i == 1) co_return Fail(*ctx.Err());
  // Arm or Unlock has already left locked_ true for this task.
  co_return Guard(this);
}

bool AsyncMutex::TryLock() {
  std::lock_guard lk(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::Unlock() {
  std::optional<WaiterList::Entry> next;
  {
    std::lock_guard lk(mu_);
    next = waiters_.ClaimFirst();
    if (!next) locked_ = false;  // else ownership passes to the next waiter
  }
  if (next) next->waker->Fire();
}

bool AsyncMutex::Locked() const {
  std::lock_guard lk(mu_);
  return locked_;
}

}  // namespace base
