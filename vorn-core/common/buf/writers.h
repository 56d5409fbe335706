// The writers that deliver lists of buffers: gather writes to stream sockets, one write per
// buffer to datagram sockets and other streams, a writer that holds a header back until the
// first payload can leave with it, and one that discards everything.
#pragma once

#include <sys/uio.h>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/async_mutex.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gather.h"
#include "vorn-core/common/buf/io.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/features/stats/stats.h"

namespace vorn::buf {

// Writes all of `data` (a connection writes every byte or fails); the bytes written are
// added to `counter` when there is one.
boost::asio::awaitable<base::Result<void>> WriteAllBytes(base::Conn& conn, base::Context ctx,
                                                         std::span<const uint8_t> data, stats::Counter* counter);

// One write per buffer: on a datagram socket one datagram per buffer (to the buffer's
// datagram address when it has one, else to the socket's peer). A writer made to join
// (for a connection that is a byte stream) writes consecutive buffers of a list as one,
// up to kJoinedWrite bytes per write: a record layer underneath then makes full records and
// one system call per write instead of one per buffer. Where the connection (or the one a
// counting connection wraps) takes gathered writes, the whole list goes as one gathered
// write and nothing is joined; the writer must then be its list's only writer.
class SequentialWriter final : public Writer, public BytesWriter {
 public:
  static constexpr int32_t kJoinedWrite = 64 * 1024;

  SequentialWriter(base::ConnPtr conn, base::Context ctx, bool join = false);
  SequentialWriter(base::PacketConnPtr conn, base::Context ctx) : packet_(std::move(conn)), ctx_(std::move(ctx)) {}

  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(MultiBuffer mb) override;
  boost::asio::awaitable<base::Result<void>> Write(std::span<const uint8_t> data) override;

 private:
  base::ConnPtr conn_;
  base::PacketConnPtr packet_;
  base::Context ctx_;
  bool join_ = false;
  // The gathered writes of a joining writer's connection, past a counting wrapper (whose
  // write counter then counts here), or nothing.
  base::ConnPtr gather_conn_;
  base::GatherConn* gather_ = nullptr;
  std::shared_ptr<stats::Counter> gather_counter_;
  std::vector<base::Piece> pieces_;
};

// Gather writes to a stream socket: a whole list in one vectored system call. Like the
// scatter reader it writes through its own duplicate of the socket's descriptor and waits
// for room through the connection. It must be the only writer of its connection.
class BufferToBytesWriter final : public Writer, public BytesWriter {
 public:
  // The vectored write: bytes written, or -1 with errno set. Replaceable for tests.
  using GatherFunc = std::function<ssize_t(int fd, const iovec* iov, int count)>;

  // `fd` is the writer's own descriptor of the socket of `conn`; the writer closes it.
  BufferToBytesWriter(base::ConnPtr conn, int fd, std::shared_ptr<stats::Counter> counter, base::Context ctx,
                      GatherFunc gather = nullptr);
  ~BufferToBytesWriter() override;
  BufferToBytesWriter(const BufferToBytesWriter&) = delete;
  BufferToBytesWriter& operator=(const BufferToBytesWriter&) = delete;

  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(MultiBuffer mb) override;
  boost::asio::awaitable<base::Result<void>> Write(std::span<const uint8_t> data) override;
  // Copies `source` into this writer; the count, and the copy's failure if any.
  boost::asio::awaitable<IoResult> ReadFrom(base::ConnPtr source, base::Context ctx);

  const base::ConnPtr& Conn() const { return conn_; }

 private:
  base::ConnPtr conn_;
  int fd_;
  std::shared_ptr<stats::Counter> counter_;
  base::Context ctx_;
  GatherFunc gather_;
  std::vector<iovec> cache_;
};

// A gather writer over a plain socket; fails when the socket cannot be duplicated.
base::Result<std::shared_ptr<BufferToBytesWriter>> NewBufferToBytesWriter(base::ConnPtr conn,
                                                                          std::shared_ptr<stats::Counter> counter,
                                                                          base::Context ctx);

// Holds what is written back until a buffer fills up, Flush, or buffering ends. All its
// operations are serialised; the lock is held while the next writer is called.
class BufferedWriter final : public Writer, public BytesWriter {
 public:
  explicit BufferedWriter(std::shared_ptr<buf::Writer> writer);

  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(MultiBuffer mb) override;
  // Takes every byte unless a flush fails.
  boost::asio::awaitable<base::Result<void>> Write(std::span<const uint8_t> data) override;
  boost::asio::awaitable<base::Result<void>> WriteByte(uint8_t b);
  boost::asio::awaitable<base::Result<void>> Flush();
  // Switching buffering off flushes what is held.
  boost::asio::awaitable<base::Result<void>> SetBuffered(bool on);
  // Ends buffering after the next list.
  boost::asio::awaitable<void> SetFlushNext();
  boost::asio::awaitable<IoResult> ReadFrom(base::ConnPtr source, base::Context ctx);
  // Flushes, then closes the next writer when it can be closed.
  boost::asio::awaitable<base::Result<void>> Close();

  bool Buffered() const { return buffered_; }

 private:
  boost::asio::awaitable<base::Result<void>> FlushInternal();
  boost::asio::awaitable<base::Result<void>> WriteLocked(std::span<const uint8_t> data);

  base::AsyncMutex mu_;
  std::shared_ptr<buf::Writer> writer_;
  Buffer buffer_;
  bool buffered_ = true;
  bool flushNext_ = false;
};

std::shared_ptr<BufferedWriter> NewBufferedWriter(std::shared_ptr<Writer> writer);

// Discards everything; one shared value serves every task.
class noOpWriter final : public Writer, public BytesWriter {
 public:
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(MultiBuffer mb) override;
  boost::asio::awaitable<base::Result<void>> Write(std::span<const uint8_t> data) override;
  // Reads `source` to its end; the total, and a failure other than the end of stream.
  boost::asio::awaitable<IoResult> ReadFrom(base::Conn& source, base::Context ctx);
};
const std::shared_ptr<noOpWriter>& Discard();

// The writer for a sink: a Writer as it is; a gather writer for a plain stream socket (also
// below a counting connection, whose write counter it then counts into); one write per
// buffer for datagram sockets and every other stream.
inline std::shared_ptr<Writer> NewWriter(std::shared_ptr<Writer> writer) { return writer; }
std::shared_ptr<Writer> NewWriter(base::ConnPtr conn, base::Context ctx);
std::shared_ptr<Writer> NewWriter(base::PacketConnPtr conn, base::Context ctx);
// The same for a connection known to be a byte stream (a protocol's own connection, never
// a datagram flow): a connection other than a plain socket gets a joining SequentialWriter.
std::shared_ptr<Writer> NewStreamWriter(base::ConnPtr conn, base::Context ctx);

}  // namespace vorn::buf
