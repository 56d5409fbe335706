// Gathered writes: many parts in one write, for byte streams whose writes each take a lock
// and wake a sender (a QUIC stream, and the wrappers over one).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>

#include "base/conn.h"

namespace base {

using WriteParts = std::span<const std::span<const uint8_t>>;

// A connection that takes a whole list of parts in one write: the parts go out in order, as
// one Write of them joined would send them (every byte or a failure).
class GatheredWriter {
 public:
  virtual ~GatheredWriter() = default;
  virtual boost::asio::awaitable<Result<void>> WriteGathered(const Context& ctx, WriteParts parts) = 0;
};

// Writes `parts` through the connection's gathered write when it has one, else with one
// Write per part (a connection that keeps message boundaries then keeps one per part).
boost::asio::awaitable<Result<void>> WriteGathered(const Context& ctx, Conn& conn, WriteParts parts);

}  // namespace base
