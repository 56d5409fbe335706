// Waiting for the first of several things: the building block of every blocking wait.
//
// A wait is a Waker shared by the task that waits and every source it waits on. A source
// that becomes ready claims the waker (only the first claim succeeds), performs its effect
// (hands over a channel item, grants a lock, ...) and fires it; the waiting task resumes on
// its own executor. Sources implement Waitable; FirstOf arms several and returns the index
// of the one that completed.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/clock.h"

namespace base {

class Waker {
 public:
  explicit Waker(std::move_only_function<void(int)> resume) : resume_(std::move(resume)) {}

  // True for the first caller only; that caller must then call Fire.
  bool Claim(int index) {
    int expected = -1;
    return winner_.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  bool Claimed() const { return winner_.load(std::memory_order_acquire) != -1; }
  int Winner() const { return winner_.load(std::memory_order_acquire); }
  // Gives the wait up for good: nobody can claim it any more, and the waiting task is
  // destroyed instead of resumed (a test loop that goes away with tasks still waiting).
  void Abandon() {
    Claim(-2);
    auto r = std::move(resume_);
  }
  // Resumes the waiting task (posted to its executor, never inline).
  void Fire() {
    if (resume_) {
      auto r = std::move(resume_);
      r(Winner());
    }
  }

 private:
  std::atomic<int> winner_{-1};
  std::move_only_function<void(int)> resume_;
};

class Waitable {
 public:
  virtual ~Waitable() = default;
  // Registers `w`; when this source is ready now or later, it claims `w` with `index` and,
  // on success, performs its effect and fires `w`.
  virtual void Arm(const std::shared_ptr<Waker>& w, int index) = 0;
  // Drops the registration of `w` (called once the wait completed, whoever won).
  virtual void Disarm(const Waker* w) = 0;
};

// A list of registered wakers, for implementing sources. Not locked: the source's own
// mutex guards it.
class WaiterList {
 public:
  struct Entry {
    std::shared_ptr<Waker> waker;
    int index;
    void* op;  // the source's per-wait record (where to put an item, ...)
  };
  void Add(std::shared_ptr<Waker> w, int index, void* op = nullptr) { list_.push_back({std::move(w), index, op}); }
  void Remove(const Waker* w) {
    list_.erase(std::remove_if(list_.begin(), list_.end(), [&](const Entry& e) { return e.waker.get() == w; }),
                list_.end());
  }
  bool Empty() const { return list_.empty(); }
  // Claims the oldest waker that can still be claimed and returns it (removed from the
  // list); stale entries met on the way are dropped. Empty optional when none.
  std::optional<Entry> ClaimFirst() {
    while (!list_.empty()) {
      Entry e = std::move(list_.front());
      list_.erase(list_.begin());
      if (e.waker->Claim(e.index)) return e;
    }
    return std::nullopt;
  }
  // Claims and fires every waker that can be claimed (the list ends empty, its room kept for
  // the next waits). Firing only posts, so the source's lock may be held.
  void FireAll() {
    for (auto& e : list_) {
      if (e.waker->Claim(e.index)) e.waker->Fire();
    }
    list_.clear();
  }
  // Claims every waker that can be claimed; returns them (the list ends empty).
  std::vector<Entry> ClaimAll() {
    std::vector<Entry> out;
    for (auto& e : list_) {
      if (e.waker->Claim(e.index)) out.push_back(std::move(e));
    }
    list_.clear();
    return out;
  }

 private:
  std::vector<Entry> list_;
};

namespace detail {
// While set, every wait started on the calling thread is listed in `parked` (test loops,
// which abandon the waits still parked when they go). Returns the previous list.
std::vector<std::weak_ptr<Waker>>* TrackWaits(std::vector<std::weak_ptr<Waker>>* parked);

// Blocks of at most kWaitBlockSize bytes kept on a per-thread free list (a block freed on
// another thread joins that thread's list): every wait makes one shared record, and taking
// it from the list costs no allocation.
inline constexpr size_t kWaitBlockSize = 64;
void* AllocWaitBlock(size_t size);
void FreeWaitBlock(void* p, size_t size);

template <class T>
struct WaitBlockAllocator {
  using value_type = T;
  WaitBlockAllocator() = default;
  template <class U>
  WaitBlockAllocator(const WaitBlockAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(AllocWaitBlock(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { FreeWaitBlock(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const WaitBlockAllocator<U>&) const {
    return true;
  }
};
}  // namespace detail

namespace detail {
// Arms each source in turn until one has claimed `w`; tracks the wait on a test loop.
void ArmAll(std::span<Waitable* const> sources, const std::shared_ptr<Waker>& w);

// Arms every source on one waker that resumes `handler` on its own executor. Before the
// waiter resumes, every source is disarmed there (never inside a source's lock). `self` is
// the wait's record: it lives in the waiting task's frame until the wait completes.
template <class Self, class Handler>
void StartWait(Self& self, Handler&& handler) {
  auto resume = [&self, h = std::forward<Handler>(handler)](int i) mutable {
    auto ex = boost::asio::get_associated_executor(h);
    boost::asio::post(ex, [&self, h = std::move(h), i]() mutable {
      for (Waitable* s : self.Sources()) s->Disarm(self.waker.get());
      std::move(h)(i);
    });
  };
  // What std::move_only_function keeps without an allocation of its own.
  static_assert(sizeof(resume) <= 3 * sizeof(void*) && std::is_nothrow_move_constructible_v<decltype(resume)>);
  self.waker = std::allocate_shared<Waker>(WaitBlockAllocator<Waker>(), std::move(resume));
  ArmAll(self.Sources(), self.waker);
}

// The record of FirstOf: the sources by value, since the call that listed them has returned
// by the time the wait starts.
template <size_t N>
struct FirstOfWait {
  std::array<Waitable*, N> sources;
  std::shared_ptr<Waker> waker;
  std::span<Waitable* const> Sources() const { return sources; }
  template <class Handler>
  void operator()(Handler&& h) {
    StartWait(*this, std::forward<Handler>(h));
  }
};
struct WaitAnyWait {
  std::span<Waitable* const> sources;
  std::shared_ptr<Waker> waker;
  std::span<Waitable* const> Sources() const { return sources; }
  template <class Handler>
  void operator()(Handler&& h) {
    StartWait(*this, std::forward<Handler>(h));
  }
};
}  // namespace detail

// Waits until one of `sources` completes and returns its index. The list must outlive the
// wait. No coroutine of its own: a suspended wait holds only the operation's record.
inline boost::asio::awaitable<int> WaitAny(std::span<Waitable* const> sources) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(int)>(detail::WaitAnyWait{sources, {}},
                                                                                       boost::asio::use_awaitable);
}

// The same over a fixed list, kept in the wait's record (so temporaries' addresses are not
// kept past the statement).
template <class... W>
boost::asio::awaitable<int> FirstOf(W&... sources) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(int)>(
      detail::FirstOfWait<sizeof...(W)>{{static_cast<Waitable*>(&sources)...}, {}}, boost::asio::use_awaitable);
}

// A one-shot signal: open until Set, then set for good. Any number of tasks wait on it.
class Event : public Waitable {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // The first call sets the event and wakes every waiter; later calls do nothing. True for
  // the call that set it.
  bool Set();
  bool IsSet() const;
  void Arm(const std::shared_ptr<Waker>& w, int index) override;
  void Disarm(const Waker* w) override;

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  WaiterList waiters_;
};

// A one-shot timer on a clock, started at construction; a Waitable that becomes ready at
// its due time and stays ready.
class Timer : public Waitable {
 public:
  Timer(Clock& clock, Duration after);
  Timer(Clock& clock, MonoTime at);
  ~Timer() override;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  bool Fired() const;
  // Stops the timer; true when it had not fired.
  bool Stop();
  void Arm(const std::shared_ptr<Waker>& w, int index) override;
  void Disarm(const Waker* w) override;

 private:
  Clock& clock_;
  std::shared_ptr<Event> event_;
  Clock::TimerId id_;
};

// A periodic ticker. Each tick runs `on_tick` (on the clock's thread, must not block) and
// leaves one pending tick for a waiter; ticks that nobody takes are merged into one.
class Ticker : public Waitable {
 public:
  Ticker(Clock& clock, Duration period, std::function<void()> on_tick = {});
  ~Ticker() override;
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void Stop();
  // Restarts with a new period, counted from now.
  void Reset(Duration period);
  // Takes a pending tick without waiting.
  bool TryTake();
  void Arm(const std::shared_ptr<Waker>& w, int index) override;
  void Disarm(const Waker* w) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace base
