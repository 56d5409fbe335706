// ConnState: what every connection keeps besides its bytes, so each implementation of Conn
// (or PacketConn, Listener) keeps the same promises (see conn.h): a deadline per direction
// that ends the pending and every later operation of that direction, a closed flag that ends
// both, the waits they end, and the standard errors for both.
//
// Thread-safe: deadlines and Close may come from any task while others wait. An operation
// checks Check() before it starts and waits on Interrupt() beside its own readiness (FirstOf,
// or AwaitOp for an Asio operation); after an interrupted wait, Check() says why.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/wait.h"

namespace base {

class ConnState {
 public:
  enum class Dir { kRead = 0, kWrite = 1 };

  // `what` names the connection in errors, e.g. "tcp 1.2.3.4:5->6.7.8.9:10".
  explicit ConnState(Clock& clock, std::string what = {});
  ~ConnState();
  ConnState(const ConnState&) = delete;
  ConnState& operator=(const ConnState&) = delete;

  Clock& clock() const;
  const std::string& what() const { return what_; }
  // Sets the name; call before the connection is shared.
  void SetWhat(std::string what) { what_ = std::move(what); }

  // Sets or clears `d`'s deadline. A deadline at or before now interrupts the pending
  // operation of that direction at once; a later one when it passes.
  void SetDeadline(Dir d, std::optional<MonoTime> t);
  std::optional<MonoTime> Deadline(Dir d) const;
  bool DeadlinePassed(Dir d) const;

  // Marks the connection closed and interrupts every wait. True for the first call.
  bool Close();
  bool Closed() const;

  // Why an operation of direction `d` cannot go on, or nothing: after Close, end of stream
  // for a read and ClosedError for a write; after the deadline, TimeoutError.
  std::optional<Error> Check(Dir d) const;

  // Calls `fn(d)` whenever direction `d` is interrupted: for both on Close, and when its
  // deadline passes or is set in the past. Any thread; `fn` must not block. For objects that
  // cancel their own operations (Asio sockets, see OpGate) rather than wait on Interrupt().
  // Set it before the connection is shared.
  void SetInterruptHandler(std::function<void(Dir)> fn);

  // Ready once `d`'s deadline has passed or the connection is closed (and stays so until the
  // deadline is moved).
  Waitable& Interrupt(Dir d);

  // kTimeout: "read <what>: i/o timeout" (or "write").
  Error TimeoutError(Dir d) const;
  // kClosed: "<op> <what>: use of closed network connection".
  Error ClosedError(std::string_view op) const;

 private:
  struct Shared;
  class InterruptOp : public Waitable {
   public:
    InterruptOp(ConnState* s, int dir) : s_(s), dir_(dir) {}
    void Arm(const std::shared_ptr<Waker>& w, int index) override;
    void Disarm(const Waker* w) override;

   private:
    ConnState* s_;
    int dir_;
  };

  std::shared_ptr<Shared> sh_;
  std::string what_;
  InterruptOp interrupt_[2];
};

}  // namespace base
