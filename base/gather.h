// Gathered writes: several pieces of a byte stream written as one write, without joining
// them in a buffer first. An optional side of a base::Conn (found with dynamic_cast), for a
// connection that does better with the pieces than with one joined span: a record layer
// that seals them straight into its records. WriteGathered serves every connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"

namespace base {

using Piece = std::span<const uint8_t>;

class GatherConn {
 public:
  virtual ~GatherConn() = default;
  // Writes the concatenation of `pieces` exactly as Write would write it joined: every
  // byte or a failure, serialized whole with other writes. Empty pieces are allowed. The
  // pieces and the list must stay valid until the write ends.
  virtual boost::asio::awaitable<Result<void>> WriteGathered(const Context& ctx, std::span<const Piece> pieces) = 0;
};

// The gathered write of `conn` where it has one, else the pieces one Write each (empty
// ones skipped).
boost::asio::awaitable<Result<void>> WriteGathered(const Context& ctx, Conn& conn, std::span<const Piece> pieces);

}  // namespace base
