// Readiness of a connection's read side, for a reader that holds no buffer while nothing has
// arrived: it waits until a read would not block, then takes a buffer and reads. An optional
// side of a base::Conn (found with dynamic_cast); a reader whose connection lacks it reads as
// usual.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"

namespace base {

class ReadinessConn {
 public:
  virtual ~ReadinessConn() = default;
  // True when a Read would return without waiting: bytes have arrived, the stream has ended
  // or failed, the connection is closed, or it cannot tell without reading. Takes no bytes.
  virtual bool ReadableNow() = 0;
  // Waits until ReadableNow would say true, taking no bytes; ends early with the errors a
  // Read would end with (a passed read deadline, the context's cancellation). Close from
  // another task ends it too (with success or end of stream); the read after it reports
  // the end. Only for the reading task, between its reads.
  virtual boost::asio::awaitable<Result<void>> WaitReadable(const Context& ctx) = 0;
  // WaitReadable for a caller that has just seen ReadableNow say false (with nothing read
  // since): a connection that looks at its transport for ReadableNow does not look again
  // before it waits. What arrived meanwhile still ends the wait.
  virtual boost::asio::awaitable<Result<void>> WaitReadableAfterCheck(const Context& ctx) { return WaitReadable(ctx); }
};

}  // namespace base
