// AwaitOp: waits for any Asio operation under a Context. The operation is cancelled
// (terminal cancellation, so it completes with operation_aborted) when the context ends or
// one of the given Waitables becomes ready, e.g. a ConnState's Interrupt().
//
//   auto [ec, n] = co_await base::AwaitOp(ctx, sock.async_read_some(buf, asio::deferred),
//                                         state.Interrupt(base::ConnState::Dir::kRead));
//
// Run it on the loop of the I/O object (Asio objects belong to their loop): it then costs no
// hop between threads. The cancellation is posted to the waiting task's loop whichever
// thread ends the context.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <span>
#include <utility>

#include "base/context.h"
#include "base/wait.h"

namespace base {
namespace detail {

// Arms the context and the sources with one waker that emits a terminal cancellation on
// `ex` (the waiting task's loop) while the operation is pending; disarms on destruction,
// which must happen on `ex`'s thread.
class OpCanceller {
 public:
  OpCanceller(const Context& ctx, std::span<Waitable* const> sources, boost::asio::any_io_executor ex);
  ~OpCanceller();
  OpCanceller(const OpCanceller&) = delete;
  OpCanceller& operator=(const OpCanceller&) = delete;

  // False when nothing can cancel the operation (no slot needed).
  bool active() const { return sh_ != nullptr; }
  boost::asio::cancellation_slot slot();

 private:
  struct Shared;
  std::shared_ptr<Shared> sh_;
  std::shared_ptr<Waker> waker_;
  ContextDone done_;
  std::span<Waitable* const> sources_;
};

}  // namespace detail

template <class Op, class... W>
auto AwaitOp(const Context& ctx, Op op, W&... interrupts)
    -> decltype(std::move(op)(boost::asio::as_tuple(boost::asio::use_awaitable))) {
  Waitable* list[sizeof...(W) + 1] = {static_cast<Waitable*>(&interrupts)..., nullptr};
  auto ex = co_await boost::asio::this_coro::executor;
  detail::OpCanceller c(ctx, std::span<Waitable* const>(list, sizeof...(W)), ex);
  if (!c.active()) {
    auto plain = std::move(op)(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto r = co_await std::move(plain);
    co_return r;
  }
  auto token = boost::asio::bind_cancellation_slot(c.slot(), boost::asio::as_tuple(boost::asio::use_awaitable));
  auto bound = std::move(op)(std::move(token));
  auto r = co_await std::move(bound);
  co_return r;
}

// The cancellation of a stream of Asio operations of one I/O object, one at a time (one
// direction of a socket): the context each runs under, and the object's own interrupts
// (Emit, e.g. on Close or a deadline), cancel the one pending. Cheaper than AwaitOp for
// each operation: it registers with a context once and keeps that while the next
// operations run under the same context.
//
// Begin, End, Pending and Emit run on the object's loop.
class OpGate {
 public:
  explicit OpGate(boost::asio::any_io_executor ex);
  ~OpGate();
  OpGate(const OpGate&) = delete;
  OpGate& operator=(const OpGate&) = delete;

  // Starts an operation under `ctx`; bind the returned slot to it.
  boost::asio::cancellation_slot Begin(const Context& ctx);
  // The operation completed.
  void End();
  bool Pending() const;
  // Cancels the pending operation (terminal).
  void Emit();

 private:
  struct Shared;
  std::shared_ptr<Shared> sh_;
  // The cancellation registered with, kept so that its identity stays unique; without the
  // values, which may hold the very object this gate belongs to (a request's records hold
  // its connection).
  Context ctx_;
  DoneRegistration reg_;
};

}  // namespace base
