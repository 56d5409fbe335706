// A one-shot done signal: open until Close, then closed for good. Any number of tasks wait
// on it, alone or together with other waits (base::FirstOf).
#pragma once

#include <memory>

#include "base/error.h"
#include "base/wait.h"

namespace vorn::done {

class Instance {
 public:
  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // True once closed; never waits.
  bool Done() const { return c_.IsSet(); }
  // Becomes ready when the signal closes and stays ready.
  base::Waitable& Wait() { return c_; }
  // The first call closes the signal and wakes every waiter; later calls do nothing.
  base::Result<void> Close() {
    c_.Set();
    return base::Ok();
  }

 private:
  base::Event c_;
};

// An open signal.
inline std::shared_ptr<Instance> New() { return std::make_shared<Instance>(); }

}  // namespace vorn::done
