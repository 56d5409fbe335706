// Context: cancellation with its cause, an optional deadline, and an immutable chain of
// typed values, passed to every operation that may wait.
//
// Cancelling a context ends every wait made under it or under any of its children. A
// detached context keeps the values and drops the cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/wait.h"

namespace base {

// A typed key for context values; its identity is its address, so declare keys as
// objects with static storage: `inline const base::ContextKey<Inbound> kInboundKey{"inbound"};`
template <class T>
struct ContextKey {
  const char* name;
};

namespace detail {
struct CancelState;
// A waker listed with a context's end without a record of its own: the link lives in the
// wait (ContextDone) and is threaded into the context's list; its fields belong to the
// context's lock while linked.
struct DoneLink {
  DoneLink* prev = nullptr;
  DoneLink* next = nullptr;
  std::shared_ptr<Waker> waker;
  int index = 0;
  bool linked = false;
};
struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  const void* key;
  std::shared_ptr<const void> value;
};
}  // namespace detail

// Undoes an OnDone registration when destroyed or reset.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::weak_ptr<detail::CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  DoneRegistration(DoneRegistration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  DoneRegistration& operator=(DoneRegistration&& o) noexcept {
    if (this != &o) {
      Reset();
      state_ = std::move(o.state_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  ~DoneRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context;

// Cancel functions are plain std::function<void()>; calling one twice is harmless.
using CancelFunc = std::function<void()>;

// The Waitable of a context's end.
class ContextDone : public Waitable {
 public:
  explicit ContextDone(const Context& ctx);
  ~ContextDone() override;
  ContextDone(const ContextDone&) = delete;
  ContextDone& operator=(const ContextDone&) = delete;
  void Arm(const std::shared_ptr<Waker>& w, int index) override;
  void Disarm(const Waker* w) override;

 private:
  std::shared_ptr<detail::CancelState> state_;
  std::mutex mu_;
  // Most waits arm one waker: it is linked into the context's list through `link_` (no
  // allocation); others are registered as callbacks.
  const Waker* first_ = nullptr;
  detail::DoneLink link_;
  std::vector<std::pair<const Waker*, DoneRegistration>> regs_;
};

class Context {
 public:
  // The background context: never ends, no values.
  Context() = default;
  static Context Background() { return Context(); }

  bool Done() const;
  // False for contexts that can never end (the background context and detached ones).
  bool Cancellable() const { return cancel_ != nullptr; }
  // True when both end together (the same context, or copies and value-children of it).
  bool SharesCancellation(const Context& o) const { return cancel_ == o.cancel_; }
  // The cause once ended: cancelled ("context canceled") or deadline exceeded.
  std::optional<Error> Err() const;
  std::optional<MonoTime> Deadline() const;
  // The clock that measures the deadline (the system clock when none was given).
  Clock& GetClock() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    for (auto n = values_.get(); n; n = n->parent.get()) {
      if (n->key == &key) return static_cast<const T*>(n->value.get());
    }
    return nullptr;
  }
  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    Context c = *this;
    c.values_ = std::make_shared<const detail::ValueNode>(
        detail::ValueNode{values_, &key, std::make_shared<const T>(std::move(value))});
    return c;
  }
  // The same values, never cancelled.
  Context Detached() const {
    Context c;
    c.values_ = values_;
    return c;
  }
  // The same cancellation, without the values: for holding on to a context's identity
  // without keeping what its values hold alive.
  Context CancellationOnly() const {
    Context c;
    c.cancel_ = cancel_;
    return c;
  }

  // Runs `fn` once with the cause when the context ends; at once (inline) when it already
  // has. The registration is dropped when the returned handle goes. `fn` must not block.
  [[nodiscard]] DoneRegistration OnDone(std::function<void(const Error&)> fn) const;

  // Waits until the context ends; returns the cause.
  boost::asio::awaitable<Error> Wait() const;

 private:
  friend class ContextDone;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, MonoTime, Clock&);
  static Context Derive(const Context& parent, Clock* clock, std::optional<MonoTime> deadline);

  std::shared_ptr<detail::CancelState> cancel_;
  std::shared_ptr<const detail::ValueNode> values_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline, Clock& clock = SystemClock());
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                                  Clock& clock = SystemClock()) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

// Waits until `w` completes or `ctx` ends; returns the context's cause in the latter case.
boost::asio::awaitable<Result<void>> WaitFor(const Context& ctx, Waitable& w);

// Sleeps for `d` on `clock`; fails with the context's cause when it ends first.
boost::asio::awaitable<Result<void>> Sleep(const Context& ctx, Duration d, Clock& clock = SystemClock());

}  // namespace base
