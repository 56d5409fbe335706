/*
 * Passes each read and write to the wrapped connection and counts the bytes only after it
 * succeeds, so a failed operation adds nothing and the caller sees the inner result as it came.
 */
#include "vorn-core/transport/internet/stat/stat.h"

namespace vorn::stat {

namespace asio = boost::asio;

asio::awaitable<base::Result<size_t>> CounterConnection::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  auto r = co_await Connection->Read(ctx, buf);
  if (r && ReadCounter) ReadCounter->Add(static_cast<int64_t>(*r));
  co_return r;
}

asio::awaitable<base::Result<void>> CounterConnection::Write(const base::Context& ctx, std::span<const uint8_t> data) {
  auto r = co_await Connection->Write(ctx, data);
  if (r && WriteCounter) WriteCounter->Add(static_cast<int64_t>(data.size()));
  co_return r;
}

asio::awaitable<base::Result<void>> CounterConnection::WriteGathered(const base::Context& ctx, base::WriteParts parts) {
  auto r = co_await base::WriteGathered(ctx, *Connection, parts);
  if (r && WriteCounter) {
    int64_t n = 0;
    // The gathered write's result carries no size, so the parts are summed: parts of 3 and 5 bytes
    // add 8 in one call.
    for (const auto& p : parts) n += static_cast<int64_t>(p.size());
    WriteCounter->Add(n);
  }
  co_return r;
}

Unwrapped TryUnwrapStatsConn(const base::ConnPtr& conn) {
  if (!conn) return {};
  // Removes one layer only: a counting connection inside another comes back still wrapped.
  if (auto* c = dynamic_cast<CounterConnection*>(conn.get())) return {c->Connection, c->ReadCounter, c->WriteCounter};
  return {conn, nullptr, nullptr};
}

}  // namespace vorn::stat
