// Closing helpers, the shared "undecided" error, and the checks of start-up registrations.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace vorn::common {

// The root of every object the core makes from a configuration (CreateObject), so that
// callers can ask for the interface they need with dynamic_pointer_cast. Interfaces derive
// from it virtually, so one object may offer several.
class Object {
 public:
  virtual ~Object() = default;
};

// Close() closes at once: it stops what the object does (listeners, sessions, its tasks'
// context) and does not wait. Close(bound) closes and then waits, at most `bound` of the
// object's clock, until every task the object started has ended, and fails with kTimeout when
// some have not: what an owner that goes away awaits. Objects that start no task of their own
// keep the default, which is Close().
class Closable : public virtual Object {
 public:
  virtual base::Result<void> Close() = 0;
  virtual boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);
};

class Interruptible : public virtual Object {
 public:
  virtual void Interrupt() = 0;
};

// Closes every member in order, on past failures, and gives them joined with Combine.
class ChainedClosable final : public Closable {
 public:
  ChainedClosable() = default;
  explicit ChainedClosable(std::vector<std::shared_ptr<Closable>> members) : members_(std::move(members)) {}
  base::Result<void> Close() override;
  // Each member in order, with what is left of the bound.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;

 private:
  std::vector<std::shared_ptr<Closable>> members_;
};

// "common: not enough information for making a decision": what a router without a route
// gives. One shared record, never changed.
const base::Error& ErrUndecided();

namespace detail {
template <class P>
auto* Raw(const P& p) {
  if constexpr (std::is_pointer_v<P>) {
    return p;
  } else {
    return p.get();
  }
}
}  // namespace detail

// Closes the object (a pointer or smart pointer) when it offers Close; otherwise, and for
// none, succeeds.
template <class P>
base::Result<void> Close(const P& obj) {
  auto* o = detail::Raw(obj);
  if (!o) return base::Ok();
  using T = std::remove_cvref_t<decltype(*o)>;
  if constexpr (requires { o->Close(); }) {
    if constexpr (std::is_void_v<decltype(o->Close())>) {
      o->Close();
      return base::Ok();
    } else {
      return o->Close();
    }
  } else if constexpr (std::is_polymorphic_v<T>) {
    if (auto* c = dynamic_cast<Closable*>(const_cast<std::remove_const_t<T>*>(o))) return c->Close();
    return base::Ok();
  } else {
    return base::Ok();
  }
}

// Closes the object (none succeeds) and waits up to `bound` for its tasks.
boost::asio::awaitable<base::Result<void>> CloseWithin(std::shared_ptr<Closable> obj, base::Duration bound);

// What is left of a close bound that started at construction, on `clock`; never negative.
class CloseBudget {
 public:
  explicit CloseBudget(base::Duration bound, base::Clock& clock = base::SystemClock())
      : clock_(clock), end_(clock.Now() + bound) {}
  base::Duration Left() const { return std::max(base::Duration::zero(), end_ - clock_.Now()); }

 private:
  base::Clock& clock_;
  base::MonoTime end_;
};

// As Close, for an object that may be absent.
template <class P>
base::Result<void> CloseIfExists(const P& obj) {
  if (!detail::Raw(obj)) return base::Ok();
  return Close(obj);
}

// Interrupts the object when it can be interrupted, else closes it when it can be closed.
template <class P>
base::Result<void> Interrupt(const P& obj) {
  auto* o = detail::Raw(obj);
  if (!o) return base::Ok();
  using T = std::remove_cvref_t<decltype(*o)>;
  if constexpr (requires { o->Interrupt(); }) {
    o->Interrupt();
    return base::Ok();
  } else if constexpr (std::is_polymorphic_v<T>) {
    if (auto* i = dynamic_cast<Interruptible*>(const_cast<std::remove_const_t<T>*>(o))) {
      i->Interrupt();
      return base::Ok();
    }
    return Close(obj);
  } else {
    return Close(obj);
  }
}

// Stops the program: writes the message and a line feed to standard error and aborts. The
// one way the core stops on a programming fault (a broken invariant, a missing algorithm).
[[noreturn]] void Panic(std::string_view message);
// Stops the program with the error ("panic: " and its text): a failed start-up
// registration is a defect of the build.
[[noreturn]] void Panic(const base::Error& e);
inline void Must(const base::Result<void>& r) {
  if (!r) Panic(r.error());
}
inline void Must(const std::optional<base::Error>& e) {
  if (e) Panic(*e);
}
template <class T>
T Must2(base::Result<T> r) {
  if (!r) Panic(r.error());
  return std::move(*r);
}

}  // namespace vorn::common
