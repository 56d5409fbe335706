// What a kernel UDP socket offers a caller that drives it with its own system calls
// (batched I/O on the descriptor). base's UDP packet connections implement it; wrappers
// that change the datagrams or their addresses do not, so a dynamic_cast to it finds only
// plain sockets.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace base {

class RawUdpSocket {
 public:
  // Runs `fn` with the socket's descriptor unless the connection is closed, with no close
  // in between; false (and `fn` not run) once closed. `fn` must not block.
  virtual bool WithRawSocket(const std::function<void(int fd)>& fn) = 0;
  // Waits until the socket is readable (or, `write`, writable), under `ctx`, Close and
  // the direction's deadline.
  virtual boost::asio::awaitable<Result<void>> WaitReady(const Context& ctx, bool write) = 0;

 protected:
  ~RawUdpSocket() = default;
};

}  // namespace base
