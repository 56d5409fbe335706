/*
 * Runs a TLS client engine that does no I/O of its own over a transport connection. Bytes read
 * from the transport are fed to the engine, and whatever the engine wants sent is drained into a
 * buffer and written out. The engine is touched only under mu_, which is never held across a
 * co_await, while write_mu_ is held across transport writes. Where both are needed, write_mu_ is
 * taken first. Reads, writes and readiness waits start the handshake themselves if it has not
 * finished.
 */
#include "platform/tls/conn.h"

#include <algorithm>

namespace platform::tls {

namespace {
// Bounds how much plaintext is sealed at once, so that a large write does not need an equally
// large output buffer.
constexpr size_t kWriteChunk = 64 * 1024;

// Nothing above a ClientConn reads the engine's events; they are dropped as they come.
void DropEvents(Client& c) {
  // Callers hold mu_, since this changes the engine.
  while (c.NextEvent()) {
  }
}
}  // namespace

ClientConn::ClientConn(base::ConnPtr inner, ClientConfig config)
    : inner_(std::move(inner)), client_(std::move(config)) {
  // A second, non-owning view of the object inner_ owns. It is null when the transport cannot
  // report readiness; ReadMore then goes straight to the read and ReadableNow answers true.
  inner_ready_ = dynamic_cast<base::ReadinessConn*>(inner_.get());
}

ClientConn::~ClientConn() { inner_->Close(); }

void ClientConn::Close() {
  // Set before the transport is closed, so that a read failing because of the close finds the flag
  // and reports end of stream instead of the transport's error.
  closed_ = true;
  inner_->Close();
}

size_t ClientConn::HeldBufferBytes() const {
  std::lock_guard lk(mu_);
  return client_.BufferCapacity() + write_buf_.capacity();
}

bool ClientConn::HandshakeDone() const {
  std::lock_guard lk(mu_);
  return client_.HandshakeDone();
}

ConnectionState ClientConn::State() const {
  std::lock_guard lk(mu_);
  return client_.state();
}

Bytes ClientConn::TakePendingPlaintext() {
  std::lock_guard lk(mu_);
  return client_.TakePendingPlaintext();
}

Bytes ClientConn::TakePendingRaw() {
  std::lock_guard lk(mu_);
  return client_.TakePendingRaw();
}

size_t ClientConn::PendingPlaintextSize() const {
  std::lock_guard lk(mu_);
  return client_.PendingPlaintext().size();
}

size_t ClientConn::PendingRawSize() const {
  std::lock_guard lk(mu_);
  return client_.PendingRaw().size();
}

boost::asio::awaitable<base::Result<void>> ClientConn::Flush(const base::Context& ctx) {
  // Taken before the output leaves the engine. TLS records are numbered by their order, so two
  // tasks that took output in one order and wrote it in the other would break the stream for the
  // peer.
  auto guard = co_await write_mu_.Lock(ctx);
  if (!guard) co_return base::Fail(guard.error());
  // A write failure is permanent: part of a record may have gone out, and nothing sent after it
  // could be decoded.
  if (write_failed_) co_return base::Fail(*write_failed_);
  Buffer& out = write_buf_;
  {
    std::lock_guard lk(mu_);
    client_.TakeOutput(out);
  }
  if (out.empty()) co_return base::Ok();
  auto w = co_await inner_->Write(ctx, out);
  if (!w) write_failed_ = w.error();
  co_return w;
}

boost::asio::awaitable<base::Result<void>> ClientConn::ReadMore(const base::Context& ctx, bool checked) {
  // When the transport has nothing yet, the buffers go before the wait and come back once
  // bytes have arrived (one look per transport read, which on a busy connection brings up
  // to ReadSize::kMax bytes; none when the caller has just looked).
  if (inner_ready_ && (checked || !inner_ready_->ReadableNow())) {
    {
      std::lock_guard lk(mu_);
      client_.ReleaseIdleBuffers();
    }
    // Only tried, not waited for: a writer holding the lock may be sending from write_buf_, and
    // then the buffer stays as it is.
    if (write_mu_.TryLock()) {
      base::AsyncMutex::Guard g(&write_mu_);
      // Swapping with an empty temporary gives the memory back, whereas clear() would normally
      // keep the capacity.
      Buffer().swap(write_buf_);
    }
    auto w = co_await inner_ready_->WaitReadableAfterCheck(ctx);
    if (!w) {
      std::lock_guard lk(mu_);
      // End of stream goes to the engine, whose verdict becomes the result; other transport errors
      // are returned as they are.
      if (base::IsEof(w.error())) co_return client_.FeedEof();
      co_return base::Fail(w.error());
    }
  }
  // The transport reads straight into the engine's buffer of received bytes; only this
  // task touches that buffer until CommitInput.
  std::span<uint8_t> space;
  {
    std::lock_guard lk(mu_);
    space = client_.InputSpace(read_size_.Next());
  }
  auto n = co_await inner_->Read(ctx, space);
  std::lock_guard lk(mu_);
  read_size_.Got(n ? *n : 0);
  // The space lent by InputSpace is handed back with zero bytes before the engine is told anything
  // else.
  if (!n) {
    (void)client_.CommitInput(0);
    if (base::IsEof(n.error())) co_return client_.FeedEof();
    co_return base::Fail(n.error());
  }
  auto fed = client_.CommitInput(*n);
  DropEvents(client_);
  co_return fed;
}

boost::asio::awaitable<base::Result<void>> ClientConn::Handshake(const base::Context& ctx) {
  // A reader and a writer may both arrive before the handshake is done. The second waits here,
  // then gets the stored result of the first, success or failure.
  auto guard = co_await handshake_mu_.Lock(ctx);
  if (!guard) co_return base::Fail(guard.error());
  if (!handshake_result_) {
    auto r = co_await RunHandshake(ctx);
    // A cancelled or timed-out attempt leaves the engine part way; it is not retried.
    handshake_result_ = r;
  }
  co_return *handshake_result_;
}

boost::asio::awaitable<base::Result<void>> ClientConn::RunHandshake(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    auto s = client_.Start();
    if (!s) co_return s;
  }
  while (true) {
    // Output first: it may carry the alert of a failure.
    auto f = co_await Flush(ctx);
    bool done;
    std::optional<base::Error> failed;
    {
      std::lock_guard lk(mu_);
      done = client_.HandshakeDone();
      failed = client_.error();
    }
    // The engine's own error goes ahead of a failed flush, as it names the cause.
    if (failed) co_return base::Fail(*failed);
    if (!f) co_return f;
    if (done) {
      if (!keep_handshake_state_) {
        std::lock_guard lk(mu_);
        client_.DropHandshakeState();
      }
      co_return base::Ok();
    }
    auto r = co_await ReadMore(ctx);
    // One last flush lets out an alert the engine may have queued over the bad input. Its result
    // is ignored so that the read error is the one reported.
    if (!r) {
      (void)co_await Flush(ctx);
      co_return r;
    }
  }
}

boost::asio::awaitable<base::Result<size_t>> ClientConn::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  if (!HandshakeDone()) {
    auto h = co_await Handshake(ctx);
    if (!h) co_return base::Fail(h.error());
  }
  if (buf.empty()) co_return size_t{0};
  while (true) {
    base::Result<size_t> r;
    bool has_output;
    {
      std::lock_guard lk(mu_);
      r = client_.Read(buf);
      DropEvents(client_);
      has_output = client_.HasOutput();
    }
    // A KeyUpdate answer or an alert may be waiting.
    if (has_output) {
      auto f = co_await Flush(ctx);
      // A failed flush is reported only when no plaintext came. If 100 bytes were already
      // decrypted into buf, they are returned, as they could not be read again.
      if (!f && r && *r == 0) co_return base::Fail(f.error());
    }
    if (!r) co_return base::Fail(closed_ ? base::Eof() : r.error());
    // Zero bytes means that the engine needs more input, so the loop reads from the transport and
    // tries again.
    if (*r > 0) co_return *r;
    auto more = co_await ReadMore(ctx);
    if (!more) {
      if (closed_) co_return base::Fail(base::Eof());
      (void)co_await Flush(ctx);
      co_return base::Fail(more.error());
    }
  }
}

// True means that a read is worth trying, not that plaintext is there: the transport may hold only
// part of a record. Closed, failed and unfinished connections also answer true, so that the caller
// goes on to meet that state.
bool ClientConn::ReadableNow() {
  if (closed_) return true;
  {
    std::lock_guard lk(mu_);
    if (!client_.HandshakeDone() || client_.Failed()) return true;
    if (!client_.PendingPlaintext().empty() || !client_.PendingRaw().empty()) return true;
  }
  return !inner_ready_ || inner_ready_->ReadableNow();
}

boost::asio::awaitable<base::Result<void>> ClientConn::WaitReadable(const base::Context& ctx) {
  auto r = co_await WaitReadableFrom(ctx, false);
  co_return r;
}

boost::asio::awaitable<base::Result<void>> ClientConn::WaitReadableAfterCheck(const base::Context& ctx) {
  auto r = co_await WaitReadableFrom(ctx, true);
  co_return r;
}

boost::asio::awaitable<base::Result<void>> ClientConn::WaitReadableFrom(const base::Context& ctx, bool checked) {
  if (!HandshakeDone()) {
    auto h = co_await Handshake(ctx);
    if (!h) co_return h;
    // The handshake has read from the transport since the caller looked, so that look no longer
    // counts.
    checked = false;
  }
  while (true) {
    bool ready, has_output;
    {
      std::lock_guard lk(mu_);
      ready = closed_ || client_.ReadAhead();
      DropEvents(client_);
      has_output = client_.HasOutput();
    }
    // A KeyUpdate answer or an alert may be waiting.
    if (has_output) {
      auto f = co_await Flush(ctx);
      // Readiness outranks a failed flush, as in Read: what has already arrived can still be
      // consumed.
      if (!f && !ready) co_return f;
    }
    if (ready) co_return base::Ok();
    // Only the first transport wait follows the caller's look; a part of a record read
    // since may have more behind it.
    auto more = co_await ReadMore(ctx, checked);
    checked = false;
    if (!more) {
      if (closed_) co_return base::Fail(base::Eof());
      (void)co_await Flush(ctx);
      co_return base::Fail(more.error());
    }
  }
}

// Never waits and never touches the transport. Zero means nothing for now, not end of stream, and
// is also the answer before the handshake is done or after Close. Output the engine queues here
// stays there until a later flush or write.
base::Result<size_t> ClientConn::TryRead(std::span<uint8_t> buf) {
  if (closed_ || buf.empty()) return size_t{0};
  std::lock_guard lk(mu_);
  if (!client_.HandshakeDone()) return size_t{0};
  auto r = client_.Read(buf);
  DropEvents(client_);
  return r;
}

boost::asio::awaitable<base::Result<void>> ClientConn::Write(const base::Context& ctx, std::span<const uint8_t> data) {
  // Lives in this coroutine's frame, so the span passed on stays valid until the write completes.
  const base::Piece one[1] = {data};
  auto r = co_await WriteGathered(ctx, one);
  co_return r;
}

boost::asio::awaitable<base::Result<void>> ClientConn::WriteGathered(const base::Context& ctx,
                                                                     std::span<const base::Piece> pieces) {
  if (!HandshakeDone()) {
    auto h = co_await Handshake(ctx);
    if (!h) co_return h;
  }
  // Held for all chunks, so that another task's write cannot land between them. The caller's
  // pieces must stay valid until the end.
  auto guard = co_await write_mu_.Lock(ctx);
  if (!guard) co_return base::Fail(guard.error());
  if (write_failed_) co_return base::Fail(*write_failed_);
  // Up to kWriteChunk bytes of the pieces at a time are sealed into records, straight from
  // the pieces, and sent.
  size_t piece = 0, offset = 0;  // the next byte: pieces[piece][offset]
  // Pieces of 100 and 50 KiB go out in three passes: 64 KiB of the first, then its last 36 KiB
  // with 28 KiB of the second, then the remaining 22 KiB. With no pieces the body still runs once,
  // which sends any output already waiting.
  do {
    write_views_.clear();
    size_t n = 0;
    while (piece < pieces.size() && n < kWriteChunk) {
      const ByteView p = pieces[piece].subspan(offset);
      const size_t take = std::min(p.size(), kWriteChunk - n);
      // An empty piece adds no view, but the index below still moves past it.
      if (take > 0) write_views_.push_back(p.first(take));
      n += take;
      offset += take;
      if (offset == pieces[piece].size()) {
        ++piece;
        offset = 0;
      }
    }
    Buffer& out = write_buf_;
    std::optional<base::Error> failed;
    {
      std::lock_guard lk(mu_);
      auto w = client_.WriteGathered(write_views_);
      // Kept until the output has been written, since that may hold an alert about this very
      // failure.
      if (!w) failed = w.error();
      client_.TakeOutput(out);
    }
    write_views_.clear();
    if (!out.empty()) {
      auto r = co_await inner_->Write(ctx, out);
      if (!r) write_failed_ = r.error();
      if (!r && !failed) co_return r;
    }
    if (failed) co_return base::Fail(*failed);
  } while (piece < pieces.size());
  co_return base::Ok();
}

boost::asio::awaitable<base::Result<void>> ClientConn::CloseGracefully(const base::Context& ctx, base::Duration bound) {
  {
    std::lock_guard lk(mu_);
    (void)client_.Close();
  }
  // The bound covers the wait for write_mu_ as well as the write, so a stuck writer cannot hold up
  // the close for longer.
  auto [bounded, cancel] = base::WithTimeout(ctx, bound, ctx.GetClock());
  auto r = co_await Flush(bounded);
  cancel();
  // The transport is closed whether or not the flush succeeded; the caller still gets the flush
  // result.
  inner_->Close();
  co_return r;
}

}  // namespace platform::tls
