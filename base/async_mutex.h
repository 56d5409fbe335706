// AsyncMutex: a lock that a task may hold across waits, acquired under a context. Waiters
// are served in arrival order.
#pragma once

#include <mutex>

#include "base/context.h"
#include "base/wait.h"

namespace base {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Releases the lock when destroyed (unless released or moved from).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { Unlock(); }
    void Unlock() {
      if (m_) std::exchange(m_, nullptr)->Unlock();
    }
    bool Owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // The Waitable of one acquisition: when it wins, the lock is held by the waiter.
  class LockOp : public Waitable {
   public:
    explicit LockOp(AsyncMutex& m) : m_(m) {}
    void Arm(const std::shared_ptr<Waker>& w, int index) override;
    void Disarm(const Waker* w) override;

   private:
    AsyncMutex& m_;
  };

  // Acquires the lock, or fails with the context's cause.
  boost::asio::awaitable<Result<Guard>> Lock(const Context& ctx);
  bool TryLock();
  void Unlock();
  bool Locked() const;

 private:
  mutable std::mutex mu_;
  bool locked_ = false;
  WaiterList waiters_;
};

}  // namespace base
