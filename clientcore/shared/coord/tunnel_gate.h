// The host's tunnel as the coordinator drives it. Every Up, UpGuard and Down of the host
// runs one at a time here, whoever calls it and whatever lock the caller holds. Each Up (or
// UpGuard) makes its caller the owner of what comes up and returns the owner's token; a
// Down in the name of an owner that has been replaced does nothing. So a connect task that
// was left behind inside Up (stopped past its grace) can neither remove a newer tunnel nor
// keep a second tunnel child beside it:
//   - a Down for whatever is up, made while an Up runs, revokes that Up: the Up tears down
//     what it brought up before it returns, and reports a failure;
//   - an Up made while something is still up takes that down first.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/async_mutex.h"
#include "base/context.h"
#include "base/error.h"
#include "clientcore/shared/coord/deps.h"

namespace tov::coord {

class tunnelGate {
 public:
  // Down's owner for "whatever is up".
  static constexpr uint64_t kAnyOwner = 0;

  struct upResult {
    uint64_t owner = 0;  // the caller's token, also when the Up failed
    base::Result<void> result;
  };

  explicit tunnelGate(std::shared_ptr<Tunnel> tunnel);

  // The host's tunnel also offers the protection-only guard.
  bool hasGuard() const { return guard_ != nullptr; }

  // Brings the tunnel for `spec` up. Waiting for a running call counts against `ctx`.
  boost::asio::awaitable<upResult> Up(base::Context ctx, Spec spec);
  // Brings the protection-only guard up; fails at once when the host has none.
  boost::asio::awaitable<upResult> UpGuard(base::Context ctx);
  // Takes down what is up: anything for kAnyOwner, otherwise only while `owner` still owns
  // it. Never waits for a running Up (it revokes it instead).
  boost::asio::awaitable<base::Result<void>> Down(uint64_t owner = kAnyOwner);

  // The owner of what is up or being brought up (0 for none).
  uint64_t current() const;

 private:
  static boost::asio::awaitable<base::Result<void>> InnerUp(tunnelGate* g, base::Context ctx, const Spec* spec);
  boost::asio::awaitable<upResult> bringUp(base::Context ctx, const Spec* spec);

  std::shared_ptr<Tunnel> tunnel_;
  GuardTunnel* guard_ = nullptr;
  base::AsyncMutex calls_;  // one call into the host at a time
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  uint64_t owner_ = 0;    // what is up, or may be partly up after a failed Up
  uint64_t rising_ = 0;   // the owner whose Up runs now
  bool revoked_ = false;  // a Down came while that Up ran
};

}  // namespace tov::coord
