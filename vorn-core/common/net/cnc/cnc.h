// A stream connection over a pair of buffer reader and writer (typically the ends of two
// in-process pipes), so that code written for sockets can talk to a link. Without an output
// reads end at once; without an input writes fail as after Close.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/buf/buffered_reader.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/signal/done/done.h"

namespace vorn::cnc {

class Connection;

// Applied to a new connection, in the order given.
using ConnectionOption = std::function<void(Connection&)>;

// Bytes written to the connection go to `writer`.
ConnectionOption ConnectionInputMulti(std::shared_ptr<buf::Writer> writer);
// Reads are served from `reader` as a byte stream (a buffer may be spread over reads).
ConnectionOption ConnectionOutputMulti(std::shared_ptr<buf::Reader> reader);
// Reads are served from `reader` one datagram at a time; what does not fit is dropped.
ConnectionOption ConnectionOutputMultiUDP(std::shared_ptr<buf::Reader> reader);
// `closer` runs last in Close.
ConnectionOption ConnectionOnClose(std::shared_ptr<common::Closable> closer);

class Connection final : public base::Conn, public buf::Reader, public buf::Writer {
 public:
  Connection();

  // At least one byte, or the reader's error. The context is not watched: Close ends a
  // blocked read.
  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> dst) override;
  // The closed-pipe error after Close; otherwise the bytes go to the writer in standard
  // buffers and its result comes back.
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override;
  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Closes the done signal, interrupts the reader, closes the writer when it can be closed
  // and runs the close hook.
  void Close() override;
  // Close, with the close hook's result; a second call does nothing and succeeds.
  base::Result<void> CloseWithResult();

  base::NetAddr LocalAddr() const override { return local; }
  base::NetAddr RemoteAddr() const override { return remote; }
  // Deadlines are not supported; they are accepted and ignored.
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

  std::shared_ptr<buf::BufferedReader> reader;
  std::shared_ptr<buf::Writer> writer;
  std::shared_ptr<done::Instance> done;
  std::shared_ptr<common::Closable> onClose;
  base::NetAddr local;
  base::NetAddr remote;

 private:
  std::atomic<bool> closed_{false};
};

std::shared_ptr<Connection> NewConnection(const std::vector<ConnectionOption>& options);

}  // namespace vorn::cnc
