// Runs an operation a fixed number of times, pausing longer after each failure, and gives
// one error that lists the distinct failures.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vorn::retry {

using Operation = std::function<boost::asio::awaitable<base::Result<void>>()>;

class Strategy {
 public:
  virtual ~Strategy() = default;
  // Success as soon as the operation succeeds. Otherwise, after the last attempt, an error
  // whose text lists the failures ("[a b]", a failure with the same text as the one before
  // it once) with ErrRetryFailed inside. A pause follows every failure, the last one too;
  // the context's end cuts a pause short and comes back as the error.
  virtual boost::asio::awaitable<base::Result<void>> On(base::Context ctx, Operation op) = 0;
};

// `attempts` attempts with pauses of 0, step, 2 step, ... milliseconds on `clock`.
std::unique_ptr<Strategy> ExponentialBackoff(int attempts, uint32_t step_ms, base::Clock& clock = base::SystemClock());

// "all retry attempts failed".
const base::Error& ErrRetryFailed();

}  // namespace vorn::retry
