/*
 * Delivers lists of pooled buffers to a connection by one vectored system call, by a copy into one
 * larger array, or by one write per buffer. The factories at the end look beneath a counting
 * connection to pick the writer. A list passed to WriteMultiBuffer belongs to the callee, which
 * releases it or hands it on, also when a write fails. BufferedWriter stands in front of another
 * writer and serialises its calls with mu_; the socket writers take no lock.
 */
#include "vorn-core/common/buf/writers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/bytespool/bytespool.h"
#include "vorn-core/common/common.h"
#include "vorn-core/transport/internet/stat/stat.h"

namespace vorn::buf {

namespace asio = boost::asio;

// A failed write adds nothing to the counter, even if part of the data left, since the result does
// not say how much.
asio::awaitable<base::Result<void>> WriteAllBytes(base::Conn& conn, base::Context ctx, std::span<const uint8_t> data,
                                                  stats::Counter* counter) {
  auto r = co_await conn.Write(ctx, data);
  if (r && counter) counter->Add(static_cast<int64_t>(data.size()));
  co_return r;
}

SequentialWriter::SequentialWriter(base::ConnPtr conn, base::Context ctx, bool join)
    : conn_(std::move(conn)), ctx_(std::move(ctx)), join_(join) {
  // Only a joining writer: one that is not keeps one write per buffer (Vision shapes its
  // records so), which a record layer's gathered write would not.
  if (!join_) return;
  // Gathered writes go to the inner connection directly and so pass by a counting wrapper; its
  // write counter is taken over here and advanced by WriteMultiBuffer.
  stat::Unwrapped u = stat::TryUnwrapStatsConn(conn_);
  if (auto* g = dynamic_cast<base::GatherConn*>(u.conn.get())) {
    // gather_ is a raw pointer into the object that gather_conn_ keeps alive, so the two are set
    // together.
    gather_conn_ = std::move(u.conn);
    gather_ = g;
    gather_counter_ = std::move(u.write_counter);
  }
}

asio::awaitable<base::Result<void>> SequentialWriter::WriteMultiBuffer(MultiBuffer mb) {
  // The pieces are views into the buffers of mb, so the list is released only after the write has
  // ended. pieces_ is shared by all calls, so two lists must not be in flight at once.
  if (gather_) {
    pieces_.clear();
    int64_t bytes = 0;
    for (const Buffer& b : mb) {
      if (b.IsEmpty()) continue;
      pieces_.push_back(b.Bytes());
      bytes += b.Len();
    }
    base::Result<void> r;
    if (!pieces_.empty()) r = co_await gather_->WriteGathered(ctx_, pieces_);
    pieces_.clear();
    ReleaseMulti(mb);
    if (r && gather_counter_) gather_counter_->Add(bytes);
    co_return r;
  }
  if (!join_) {
    // An empty buffer still gets its write here, unlike in a joining writer: skipping it would
    // lose an empty datagram.
    for (Buffer& b : mb) {
      base::Result<void> r;
      if (packet_) {
        base::NetAddr to;
        if (b.UDP) {
          if (auto a = b.UDP->RawNetAddr()) to = *a;
        }
        r = co_await packet_->WriteTo(ctx_, b.Bytes(), to);
      } else {
        r = co_await conn_->Write(ctx_, b.Bytes());
      }
      // The buffer goes back before the result is looked at, so a failure leaves just the rest of
      // the list to release.
      b.Release();
      if (!r) {
        ReleaseMulti(mb);
        co_return r;
      }
    }
    ReleaseMulti(mb);
    co_return base::Ok();
  }
  // The joined bytes of several buffers, in one array from the pool.
  struct joined {
    std::span<uint8_t> array;
    // Returns the array on every way out of the coroutine, including the early co_return after a
    // failed write. It is empty when nothing had to be joined.
    ~joined() {
      if (!array.empty()) bytespool::Free(array);
    }
  } join;
  size_t i = 0;
  while (i < mb.size()) {
    // The buffers from i on that fit one joined write together.
    size_t end = i;
    // The first buffer is taken whatever its size, so each round makes progress. Others follow
    // while the sum stays within the limit: eight buffers of 8192 make exactly 65536 and go
    // together, and a ninth of 1 byte starts the next write.
    int64_t bytes = 0;
    while (end < mb.size() && (end == i || bytes + mb[end].Len() <= kJoinedWrite)) bytes += mb[end++].Len();
    base::Result<void> r;
    if (bytes == 0) {
      // Nothing to write.
    } else if (end - i == 1) {
      r = co_await conn_->Write(ctx_, mb[i].Bytes());
    } else {
      // A group of two or more stays within kJoinedWrite, so it fits the array, which is allocated
      // at the first join and reused by later groups.
      if (join.array.empty()) join.array = bytespool::Alloc(kJoinedWrite);
      size_t at = 0;
      for (size_t k = i; k < end; ++k) {
        const std::span<const uint8_t> part = mb[k].Bytes();
        // memcpy from a null pointer is undefined even for zero bytes, so an empty part is
        // skipped.
        if (!part.empty()) std::memcpy(join.array.data() + at, part.data(), part.size());
        at += part.size();
      }
      const std::span<const uint8_t> all(join.array.data(), at);
      r = co_await conn_->Write(ctx_, all);
    }
    for (; i < end; ++i) mb[i].Release();
    if (!r) {
      ReleaseMulti(mb);
      co_return r;
    }
  }
  ReleaseMulti(mb);
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> SequentialWriter::Write(std::span<const uint8_t> data) {
  if (packet_) {
    base::NetAddr none;
    auto r = co_await packet_->WriteTo(ctx_, data, none);
    co_return r;
  }
  auto r = co_await conn_->Write(ctx_, data);
  co_return r;
}

namespace {

// The most views one gather call takes; the kernel refuses a longer list (EMSGSIZE).
constexpr size_t kMaxGatherViews = IOV_MAX;

// MSG_DONTWAIT makes a full socket return EAGAIN instead of blocking the thread, and MSG_NOSIGNAL
// turns a closed peer into EPIPE instead of a SIGPIPE that could end the process.
ssize_t SendGather(int fd, const iovec* iov, int count) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(count);
  return ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

BufferToBytesWriter::BufferToBytesWriter(base::ConnPtr conn, int fd, std::shared_ptr<stats::Counter> counter,
                                         base::Context ctx, GatherFunc gather)
    : conn_(std::move(conn)),
      fd_(fd),
      counter_(std::move(counter)),
      ctx_(std::move(ctx)),
      gather_(gather ? std::move(gather) : GatherFunc(SendGather)) {}

BufferToBytesWriter::~BufferToBytesWriter() {
  if (fd_ >= 0) ::close(fd_);
}

asio::awaitable<base::Result<void>> BufferToBytesWriter::Write(std::span<const uint8_t> data) {
  auto r = co_await conn_->Write(ctx_, data);
  co_return r;
}

asio::awaitable<base::Result<void>> BufferToBytesWriter::WriteMultiBuffer(MultiBuffer mb) {
  const int64_t total = mb.Len();
  if (total == 0) {
    ReleaseMulti(mb);
    co_return base::Ok();
  }
  // A single buffer needs no gathering: the connection writes it and waits for room itself.
  if (mb.size() == 1) {
    auto r = co_await WriteAllBytes(*conn_, ctx_, mb.front().Bytes(), counter_.get());
    ReleaseMulti(mb);
    co_return r;
  }

  cache_.clear();
  // Empty buffers get no view, so each view in cache_ holds at least one byte.
  for (const Buffer& b : mb) {
    if (!b.IsEmpty()) cache_.push_back(iovec{b.Bytes().data(), static_cast<size_t>(b.Len())});
  }
  int64_t written = 0;
  size_t next = 0;  // the first view not written whole
  base::Result<void> result;
  while (written < total) {
    // A long list takes several calls: with a limit of 1024, 2053 views go as 1024, 1024 and 5
    // when each call is taken whole.
    const size_t count = std::min(cache_.size() - next, kMaxGatherViews);
    const ssize_t n = gather_(fd_, cache_.data() + next, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        result = base::Fail(base::Error::FromErrno(errno, "write"));
        break;
      }
      // The socket is full: let the connection wait for room and write the rest of the
      // current view, then go on gathering.
      std::span<const uint8_t> piece(static_cast<const uint8_t*>(cache_[next].iov_base), cache_[next].iov_len);
      // The connection takes the whole view or fails, so on success the view counts in full. After
      // a partial gather the view is already cut down to its unsent rest.
      auto w = co_await conn_->Write(ctx_, piece);
      if (!w) {
        result = std::move(w);
        break;
      }
      written += static_cast<int64_t>(piece.size());
      next++;
      continue;
    }
    // Steps over the views that went out whole and trims the one cut in the middle. With views of
    // 8192, 8192 and 100, a call that takes 5000 leaves 3192 of the first; the next 5000 finish it
    // and take 1808 of the second, leaving 6384.
    written += n;
    size_t left = static_cast<size_t>(n);
    while (left > 0 && next < cache_.size()) {
      if (left >= cache_[next].iov_len) {
        left -= cache_[next].iov_len;
        next++;
      } else {
        cache_[next].iov_base = static_cast<uint8_t*>(cache_[next].iov_base) + left;
        cache_[next].iov_len -= left;
        left = 0;
      }
    }
  }
  cache_.clear();
  // Bytes gathered before a failure are counted too, unlike in SequentialWriter, whose gathered
  // list counts whole or not at all.
  if (counter_) counter_->Add(written);
  ReleaseMulti(mb);
  co_return result;
}

asio::awaitable<IoResult> BufferToBytesWriter::ReadFrom(base::ConnPtr source, base::Context ctx) {
  std::shared_ptr<Reader> reader = NewReader(std::move(source), ctx);
  SizeCounter sc;
  auto count = CountSize(&sc);
  auto r = co_await Copy(*reader, *this, count);
  // The count is filled in while Copy runs, so it is reported also when the copy fails midway.
  IoResult out{static_cast<size_t>(sc.Size), std::nullopt};
  if (!r) out.err = std::move(r).error();
  co_return out;
}

base::Result<std::shared_ptr<BufferToBytesWriter>> NewBufferToBytesWriter(base::ConnPtr conn,
                                                                          std::shared_ptr<stats::Counter> counter,
                                                                          base::Context ctx) {
  const int fd = conn ? RawHandle(*conn) : -1;
  if (fd < 0) return base::Fail("no socket descriptor");
  // With its own descriptor the writer never sends to a number that the connection has closed and
  // the system has given to another file. The new writer owns it and closes it in its destructor.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return base::Fail(base::Error::FromErrno(errno, "dup"));
  return std::make_shared<BufferToBytesWriter>(std::move(conn), own, std::move(counter), std::move(ctx));
}

BufferedWriter::BufferedWriter(std::shared_ptr<buf::Writer> writer) : writer_(std::move(writer)), buffer_(New()) {}

std::shared_ptr<BufferedWriter> NewBufferedWriter(std::shared_ptr<Writer> writer) {
  return std::make_shared<BufferedWriter>(std::move(writer));
}

// The caller must hold mu_. The buffer is moved out before the write, so buffer_ is null
// afterwards and the held bytes are gone even if the write fails; the next write takes a new
// buffer.
asio::awaitable<base::Result<void>> BufferedWriter::FlushInternal() {
  if (buffer_.IsNull() || buffer_.IsEmpty()) co_return base::Ok();
  Buffer b = std::move(buffer_);
  if (auto* bytes = dynamic_cast<BytesWriter*>(writer_.get())) {
    auto r = co_await bytes->Write(b.Bytes());
    b.Release();
    co_return r;
  }
  MultiBuffer mb;
  mb.push_back(std::move(b));
  auto r = co_await writer_->WriteMultiBuffer(std::move(mb));
  co_return r;
}

// The caller must hold mu_. Unbuffered data goes straight on when the next writer takes bytes,
// otherwise it is cut into buffers that are flushed one by one. The loop advances because a full
// buffer is flushed at once and so never meets the next round.
asio::awaitable<base::Result<void>> BufferedWriter::WriteLocked(std::span<const uint8_t> data) {
  if (!buffered_) {
    if (auto* bytes = dynamic_cast<BytesWriter*>(writer_.get())) {
      auto r = co_await bytes->Write(data);
      co_return r;
    }
  }
  while (!data.empty()) {
    if (buffer_.IsNull()) buffer_ = New();
    const IoResult w = buffer_.Write(data);
    data = data.subspan(w.n);
    if (!buffered_ || buffer_.IsFull()) {
      auto f = co_await FlushInternal();
      if (!f) co_return f;
    }
  }
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> BufferedWriter::Write(std::span<const uint8_t> data) {
  if (data.empty()) co_return base::Ok();
  base::Context bg;
  auto g = co_await mu_.Lock(bg);
  if (!g) co_return base::Fail(g.error());
  auto r = co_await WriteLocked(data);
  co_return r;
}

asio::awaitable<base::Result<void>> BufferedWriter::WriteByte(uint8_t b) {
  // The array lives in this coroutine's frame, so the span stays valid while Write is suspended.
  const uint8_t one[1] = {b};
  auto r = co_await Write(one);
  co_return r;
}

asio::awaitable<base::Result<void>> BufferedWriter::WriteMultiBuffer(MultiBuffer mb) {
  // Returns before the lock and leaves flushNext_ set, so an empty list does not use up a
  // SetFlushNext.
  if (mb.IsEmpty()) {
    ReleaseMulti(mb);
    co_return base::Ok();
  }
  base::Context bg;
  auto g = co_await mu_.Lock(bg);
  if (!g) {
    ReleaseMulti(mb);
    co_return base::Fail(g.error());
  }
  if (!buffered_) {
    auto r = co_await writer_->WriteMultiBuffer(std::move(mb));
    co_return r;
  }
  MultiBufferContainer held;
  (void)held.WriteMultiBuffer(std::move(mb));
  while (!held.IsEmpty()) {
    if (buffer_.IsNull()) buffer_ = New();
    // Copies from the front of the list into the free room; Commit then makes those bytes part of
    // the buffer. A held header of 40 bytes and a payload of 500 thus end up in one buffer of 540.
    const int32_t n = SplitBytes(held, buffer_.Room());
    buffer_.Commit(n);
    if (buffer_.IsFull()) {
      auto f = co_await FlushInternal();
      if (!f) {
        (void)held.Close();
        co_return f;
      }
    }
  }
  (void)held.Close();
  // Buffering is off before the flush runs and stays off if the flush fails.
  if (flushNext_) {
    buffered_ = false;
    flushNext_ = false;
    auto f = co_await FlushInternal();
    co_return f;
  }
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> BufferedWriter::Flush() {
  base::Context bg;
  auto g = co_await mu_.Lock(bg);
  if (!g) co_return base::Fail(g.error());
  auto r = co_await FlushInternal();
  co_return r;
}

asio::awaitable<base::Result<void>> BufferedWriter::SetBuffered(bool on) {
  base::Context bg;
  auto g = co_await mu_.Lock(bg);
  if (!g) co_return base::Fail(g.error());
  buffered_ = on;
  if (!on) {
    auto r = co_await FlushInternal();
    co_return r;
  }
  co_return base::Ok();
}

// Only WriteMultiBuffer acts on the flag; a plain Write in between is held like any other. If the
// lock fails, the flag stays unset and the caller is not told.
asio::awaitable<void> BufferedWriter::SetFlushNext() {
  base::Context bg;
  auto g = co_await mu_.Lock(bg);
  if (g) flushNext_ = true;
}

asio::awaitable<IoResult> BufferedWriter::ReadFrom(base::ConnPtr source, base::Context ctx) {
  // The held bytes must leave before those of the source. With buffering off, the lists from Copy
  // also pass on without being copied into buffer_.
  auto off = co_await SetBuffered(false);
  if (!off) co_return IoResult{0, std::move(off).error()};
  std::shared_ptr<Reader> reader = NewReader(std::move(source), ctx);
  SizeCounter sc;
  auto count = CountSize(&sc);
  auto r = co_await Copy(*reader, *this, count);
  IoResult out{static_cast<size_t>(sc.Size), std::nullopt};
  if (!r) out.err = std::move(r).error();
  co_return out;
}

asio::awaitable<base::Result<void>> BufferedWriter::Close() {
  auto f = co_await Flush();
  // After a failed flush the next writer is left open.
  if (!f) co_return f;
  co_return common::Close(writer_);
}

asio::awaitable<base::Result<void>> noOpWriter::WriteMultiBuffer(MultiBuffer mb) {
  ReleaseMulti(mb);
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> noOpWriter::Write(std::span<const uint8_t>) { co_return base::Ok(); }

asio::awaitable<IoResult> noOpWriter::ReadFrom(base::Conn& source, base::Context ctx) {
  Buffer b = New();
  size_t total = 0;
  for (;;) {
    // Clearing gives the whole buffer back as room, so one buffer serves a source of any length.
    b.Clear();
    auto r = co_await source.Read(ctx, b.Room());
    if (!r) {
      if (base::IsEof(r.error())) co_return IoResult{total, std::nullopt};
      co_return IoResult{total, std::move(r).error()};
    }
    total += *r;
  }
}

const std::shared_ptr<noOpWriter>& Discard() {
  // noOpWriter has no state, so tasks can share the one object; the language makes its first
  // creation happen once even across threads.
  static const std::shared_ptr<noOpWriter> w = std::make_shared<noOpWriter>();
  return w;
}

namespace {

std::shared_ptr<Writer> newConnWriter(base::ConnPtr conn, base::Context ctx, bool join) {
  stat::Unwrapped u = stat::TryUnwrapStatsConn(conn);
  if (u.conn && IsStreamSocket(RawHandle(*u.conn))) {
    // If the descriptor cannot be duplicated, the code falls through to a SequentialWriter on the
    // original connection, counting wrapper included. That is why conn is not moved before this
    // point.
    auto w = NewBufferToBytesWriter(u.conn, u.write_counter, ctx);
    if (w) return *w;
  }
  return std::make_shared<SequentialWriter>(std::move(conn), std::move(ctx), join);
}

}  // namespace

std::shared_ptr<Writer> NewWriter(base::ConnPtr conn, base::Context ctx) {
  return newConnWriter(std::move(conn), std::move(ctx), false);
}

std::shared_ptr<Writer> NewStreamWriter(base::ConnPtr conn, base::Context ctx) {
  return newConnWriter(std::move(conn), std::move(ctx), true);
}

std::shared_ptr<Writer> NewWriter(base::PacketConnPtr conn, base::Context ctx) {
  return std::make_shared<SequentialWriter>(std::move(conn), std::move(ctx));
}

}  // namespace vorn::buf
