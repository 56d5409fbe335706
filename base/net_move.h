// Handing a connection's socket to another loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "base/conn.h"
#include "base/error.h"

namespace base {

// Hands the socket of `conn` (a TCP connection of Dial or Listen itself, not one wrapping
// it) to a new connection served on `loop`, with the same deadlines: it must be called on
// the connection's own loop while no read or write of it is under way. Bytes the kernel
// holds stay in the socket, so nothing is lost or reordered. `conn` is closed afterwards
// without touching the socket (its later calls fail). Fails, leaving `conn` as it was,
// for any other connection, off its loop, with an operation pending, or once closed.
Result<ConnPtr> MoveToLoop(const ConnPtr& conn, const boost::asio::any_io_executor& loop);

}  // namespace base
