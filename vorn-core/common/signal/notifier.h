// Notifier: a one-slot wake-up. Signals made before the waiter wakes count as one.
#pragma once

#include <memory>

#include "base/channel.h"

namespace vorn::signal {

class Notifier {
 public:
  struct Wakeup {};
  // One wait; once it won a FirstOf, the wake-up is consumed.
  using Wait_t = base::Channel<Wakeup>::RecvOp;

  Notifier() : c_(1) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Leaves a wake-up when none is pending; never waits.
  void Signal() { c_.TrySend(Wakeup{}); }
  // A wait that consumes the pending wake-up. Bind it to a named local before FirstOf.
  Wait_t Wait() { return Wait_t(c_); }

 private:
  base::Channel<Wakeup> c_;
};

inline std::shared_ptr<Notifier> NewNotifier() { return std::make_shared<Notifier>(); }

}  // namespace vorn::signal
