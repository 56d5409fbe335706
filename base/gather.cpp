/*
 * Picks the path at run time: a GatherConn gets the whole list at once, while others get
 * sequential writes that end at the first failure.
 */
#include "base/gather.h"

namespace base {

boost::asio::awaitable<Result<void>> WriteGathered(const Context& ctx, Conn& conn, std::span<const Piece> pieces) {
  if (auto* g = dynamic_cast<GatherConn*>(&conn)) {
    auto r = co_await g->WriteGathered(ctx, pieces);
    co_return r;
  }
  for (const Piece& p : pieces) {
    if (p.empty()) continue;
    auto r = co_await conn.Write(ctx, p);
    if (!r) co_return r;
  }
  co_return Ok();
}

}  // namespace base
