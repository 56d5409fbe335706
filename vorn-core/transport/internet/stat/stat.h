// Connections of the core's transports, and the counting connection that adds the bytes
// read and written to statistics counters.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/conn.h"
#include "base/gathered_write.h"
#include "vorn-core/features/stats/stats.h"

namespace vorn::stat {

// What every transport dial of the core returns.
using Connection = base::Conn;

// Counts what passes through the wrapped connection. Absent counters are skipped; results
// pass unchanged.
class CounterConnection final : public base::Conn, public base::GatheredWriter {
 public:
  CounterConnection(base::ConnPtr conn, std::shared_ptr<stats::Counter> read_counter,
                    std::shared_ptr<stats::Counter> write_counter)
      : Connection(std::move(conn)), ReadCounter(std::move(read_counter)), WriteCounter(std::move(write_counter)) {}

  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  // A write either takes every byte or fails; only a write that succeeded is counted.
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override;
  // The wrapped connection's gathered write where it has one.
  boost::asio::awaitable<base::Result<void>> WriteGathered(const base::Context& ctx, base::WriteParts parts) override;
  void Close() override { Connection->Close(); }
  base::Result<void> CloseWrite() override { return Connection->CloseWrite(); }
  base::NetAddr LocalAddr() const override { return Connection->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return Connection->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { Connection->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { Connection->SetWriteDeadline(t); }
  base::Conn* Inner() override { return Connection.get(); }
  // The wrapped socket's descriptor, for socket options; reading or writing it directly
  // skips the counters (TryUnwrapStatsConn gives them to such callers).
  int NativeHandle() override { return Connection->NativeHandle(); }

  base::ConnPtr Connection;
  std::shared_ptr<stats::Counter> ReadCounter;
  std::shared_ptr<stats::Counter> WriteCounter;
};

struct Unwrapped {
  base::ConnPtr conn;
  std::shared_ptr<stats::Counter> read_counter;
  std::shared_ptr<stats::Counter> write_counter;
};

// A counting connection's wrapped connection and counters; any other connection itself
// with no counters; nothing for no connection.
Unwrapped TryUnwrapStatsConn(const base::ConnPtr& conn);

}  // namespace vorn::stat
