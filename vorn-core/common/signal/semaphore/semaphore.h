// A counting semaphore as a queue of tokens: taking a token acquires one unit, Signal puts
// it back. The wait is a base::Waitable, so it combines with other waits in base::FirstOf.
#pragma once

#include <cstddef>
#include <memory>

#include "base/channel.h"
#include "base/context.h"

namespace vorn::semaphore {

struct Token {};

// One wait for a token; once it won a FirstOf, the token is taken.
using TokenWait = base::Channel<Token>::RecvOp;

class Instance {
 public:
  // A semaphore of `n` units, all free (n >= 1).
  explicit Instance(size_t n) : token_(n) {
    for (size_t i = 0; i < n; ++i) token_.TrySend(Token{});
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // A wait that takes one token when it completes. Bind it to a named local and pass that to
  // FirstOf: `auto t = sem.Wait(); int i = co_await base::FirstOf(t, other);`.
  TokenWait Wait() { return TokenWait(token_); }
  // Takes a token when one is free now.
  bool TryAcquire() { return token_.TryReceive().has_value(); }
  // Gives a taken token back. Every Signal must match a token taken before; one beyond the
  // count has no room and is dropped.
  void Signal() { token_.TrySend(Token{}); }
  // Number of free tokens.
  size_t Free() const { return token_.Size(); }

 private:
  base::Channel<Token> token_;
};

inline std::shared_ptr<Instance> New(size_t n) { return std::make_shared<Instance>(n); }

}  // namespace vorn::semaphore
