// The readers that turn byte sources into lists of buffers: one read per call, one datagram
// per call, scatter reads that fill up to eight buffers with one system call, a time-out
// wrapper, and the pair that rewrites datagram addresses.
//
// Readers over connections keep the context they were made with and use it for every read;
// a copy through them is ended by closing or interrupting one side, or by that context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/features/stats/stats.h"

namespace base {
class ReadinessConn;
}  // namespace base

namespace vorn::buf {

// "IO timeout": a read with a time-out that expired.
const base::Error& ErrIOTimeout();
// "not a TimeoutReader": a timed copy from a reader without timed reads.
const base::Error& ErrNotTimeoutReader();

// Whether a value of vorn.buf.readv allows scatter reads: unset, "auto" or "enable".
bool ReadVAllowed(const std::optional<std::string>& setting);
// The process-wide decision, taken once from the environment.
bool ReadVEnabled();

// One read of the connection into a new standard buffer: the buffer when at least one byte
// came, with the read's error; otherwise no buffer and the error.
boost::asio::awaitable<ReadResult> ReadBuffer(base::Conn& conn, base::Context ctx);

// After a read that filled the last buffer of `mb`, goes on filling new buffers from
// `tryRead` (std::span<uint8_t> → bytes, never waiting: 0 when a read would wait) while each
// comes back full, up to `max` buffers in all. Returns the bytes added.
template <typename TryRead>
int64_t FillWhileReady(MultiBuffer& mb, size_t max, TryRead&& tryRead) {
  int64_t added = 0;
  while (!mb.empty() && mb.size() < max && mb.back().IsFull()) {
    Buffer b = New();
    const size_t n = tryRead(b.Room());
    if (n == 0) break;
    b.Commit(static_cast<int32_t>(n));
    added += static_cast<int64_t>(n);
    mb.push_back(std::move(b));
  }
  return added;
}

// One buffer per read, taken once the connection has something to read where it can say
// so (base::ReadinessConn). A reader told to batch (SetBatch) goes on filling buffers, up to
// eight, while the connection (a ReadyConn, also below a counting connection) has more at
// once after a read that filled its buffer.
class SingleReader final : public Reader {
 public:
  SingleReader(base::ConnPtr conn, base::Context ctx);
  boost::asio::awaitable<ReadResult> ReadMultiBuffer() override;
  const base::ConnPtr& Conn() const { return conn_; }
  // Only for a stream whose bytes all go through this reader: a reader above that may take
  // the rest of the stream over between reads (Vision) must not batch until it cannot.
  void SetBatch(bool on) { batch_ = on; }

 private:
  base::ConnPtr conn_;
  base::Context ctx_;
  ReadyConn* ready_ = nullptr;  // conn_ or the connection below its counters
  // The same when it can wait for readiness: then no buffer is held while it has nothing.
  base::ReadinessConn* readiness_ = nullptr;
  std::shared_ptr<stats::Counter> readyCounter_;
  bool batch_ = false;
};

// One datagram per read, as a list of one buffer.
class PacketReader final : public Reader {
 public:
  PacketReader(base::PacketConnPtr conn, base::Context ctx) : conn_(std::move(conn)), ctx_(std::move(ctx)) {}
  boost::asio::awaitable<ReadResult> ReadMultiBuffer() override;

 private:
  base::PacketConnPtr conn_;
  base::Context ctx_;
};

// How many buffers the next scatter read fills (1 to 8): doubles while reads fill every
// buffer offered and falls back to what the last read used otherwise.
struct allocStrategy {
  uint32_t current = 1;
  void Adjust(uint32_t n);
};

// Fills up to eight standard buffers per system call from a stream socket. It reads the
// socket through its own duplicate of the descriptor, so a Close of the connection from
// another task never lets it read a descriptor that was reused meanwhile; it waits for data
// through the connection itself, so its deadlines, Close and the context end the wait.
class ReadVReader final : public Reader {
 public:
  // `fd` is the reader's own descriptor of the socket of `conn`; the reader closes it.
  ReadVReader(base::ConnPtr conn, int fd, std::shared_ptr<stats::Counter> counter, base::Context ctx);
  ~ReadVReader() override;
  ReadVReader(const ReadVReader&) = delete;
  ReadVReader& operator=(const ReadVReader&) = delete;

  boost::asio::awaitable<ReadResult> ReadMultiBuffer() override;
  // The number of buffers the next read offers.
  uint32_t NextReadBuffers() const { return alloc_.current; }
  const base::ConnPtr& Conn() const { return conn_; }

 private:
  class multiReader;

  base::ConnPtr conn_;
  int fd_;
  std::unique_ptr<multiReader> mr_;
  allocStrategy alloc_;
  std::shared_ptr<stats::Counter> counter_;
  base::Context ctx_;
};

// A plain socket (no wrapper) with a descriptor, or none.
int RawHandle(base::Conn& conn);
// Whether the descriptor is a stream socket. Scatter reads and gather writes are only for
// those: on a datagram socket a gather write would send one datagram for a whole list (or
// fail without a peer address) and a scatter read would split one datagram over buffers.
bool IsStreamSocket(int fd);

// A scatter reader over a plain socket; fails when the socket cannot be duplicated.
base::Result<std::shared_ptr<ReadVReader>> NewReadVReader(base::ConnPtr conn, std::shared_ptr<stats::Counter> counter,
                                                          base::Context ctx);
std::shared_ptr<Reader> NewPacketReader(base::PacketConnPtr conn, base::Context ctx);

// The reader for a source: a Reader as it is; a scatter reader for a plain stream socket
// (also below a counting connection, whose read counter it then counts into) while scatter
// reads are enabled; else one buffer per read.
inline std::shared_ptr<Reader> NewReader(std::shared_ptr<Reader> reader) { return reader; }
std::shared_ptr<Reader> NewReader(base::ConnPtr conn, base::Context ctx);
// The same with the scatter-read decision given.
std::shared_ptr<Reader> NewReader(base::ConnPtr conn, base::Context ctx, bool readv);
inline std::shared_ptr<Reader> NewReader(base::PacketConnPtr conn, base::Context ctx) {
  return NewPacketReader(std::move(conn), std::move(ctx));
}

// A reader whose reads can time out without losing data: a timed read that expires leaves
// its read running, and the next read collects its result.
class TimeoutWrapperReader final : public TimeoutReader, public EndSignal {
 public:
  explicit TimeoutWrapperReader(std::shared_ptr<buf::Reader> inner, std::shared_ptr<stats::Counter> counter = nullptr,
                                base::Clock& clock = base::SystemClock());
  ~TimeoutWrapperReader() override;
  base::Waitable* WriterEnded() override { return Reader ? WriterEndedOf(*Reader) : nullptr; }

  boost::asio::awaitable<ReadResult> ReadMultiBuffer() override;
  // An empty list and no error when `timeout` passes first.
  boost::asio::awaitable<ReadResult> ReadMultiBufferTimeout(base::Duration timeout) override;

  std::shared_ptr<buf::Reader> Reader;
  std::shared_ptr<stats::Counter> Counter;

  // The state of a read left running (shared with its task).
  struct Pending;

 private:
  ReadResult Collect();

  base::Clock& clock_;
  std::shared_ptr<Pending> pending_;
  // The read left running, held by its task as well: it ends with the inner reader's read,
  // which may come after this reader is gone (the end of the link ends it).
  std::shared_ptr<base::TaskGroup> tasks_;
};

// Sends datagrams addressed to `OriginalDest` to `Dest` instead (the port stays).
class EndpointOverrideReader final : public buf::Reader {
 public:
  EndpointOverrideReader(std::shared_ptr<buf::Reader> inner, net::Address dest, net::Address original)
      : Reader(std::move(inner)), Dest(std::move(dest)), OriginalDest(std::move(original)) {}
  boost::asio::awaitable<ReadResult> ReadMultiBuffer() override;

  std::shared_ptr<buf::Reader> Reader;
  net::Address Dest;
  net::Address OriginalDest;
};

// Labels datagrams that come from `Dest` with `OriginalDest` instead (the port stays).
class EndpointOverrideWriter final : public buf::Writer {
 public:
  EndpointOverrideWriter(std::shared_ptr<buf::Writer> inner, net::Address dest, net::Address original)
      : Writer(std::move(inner)), Dest(std::move(dest)), OriginalDest(std::move(original)) {}
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(MultiBuffer mb) override;

  std::shared_ptr<buf::Writer> Writer;
  net::Address Dest;
  net::Address OriginalDest;
};

}  // namespace vorn::buf
