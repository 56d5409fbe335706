/*
 * Carries a plain byte stream over WebSocket frames on a connection whose handshake is done.
 * Reading parses frames out of a buffer, hands out unmasked payload and deals with control frames
 * on the way, so pings and the peer's close are answered only while someone reads. Data, pings,
 * pongs and close frames share one write lock, which keeps a frame from landing inside another. A
 * failed write is remembered and ends the write side, since the stream may stop in the middle of a
 * frame. The state is shared with the heartbeat and the closing task, so it can outlive the
 * connection object.
 */
#include "vorn-core/transport/internet/websocket/conn.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/async_mutex.h"
#include "base/rand.h"
#include "base/task.h"
#include "vorn-core/transport/internet/websocket/frame.h"

namespace vorn::internet::websocket {

namespace asio = boost::asio;
using base::Result;

namespace {

// The size of one underlying read, the amount of used bytes at which Fill compacts the buffer, and
// the cap on ReadMessage's own buffer.
constexpr size_t kReadChunk = 64 * 1024;
// Masked payloads are copied; a large write goes out in pieces of this size.
constexpr size_t kWriteChunk = 64 * 1024;
// Bounds the sending of a close frame, our own or the echo, so that a peer that has stopped
// reading cannot hold up the end of the connection.
constexpr auto kCloseBound = std::chrono::seconds(5);
constexpr uint16_t kNormalClosure = 1000;

}  // namespace

// Held by the Connection, the heartbeat and the closing task; the underlying connection is closed
// at the latest when the last of them lets go.
struct Connection::State {
  base::ConnPtr inner;
  // Decides the masking both ways: a client masks what it sends and accepts only unmasked frames,
  // a server the reverse.
  bool client = true;
  base::NetAddr remote;
  base::Clock* clock = nullptr;
  asio::any_io_executor ex;
  base::Duration heartbeat{0};

  // Read side: one reader at a time.
  std::vector<uint8_t> early;
  size_t early_pos = 0;
  std::vector<uint8_t> rbuf;
  // Bytes before rpos are used up; those from rpos to the end are received but not yet parsed or
  // handed out.
  size_t rpos = 0;
  FrameHeader cur;
  bool msg_text = false;   // the current message is text
  bool msg_ended = false;  // the last frame read so far ended its message
  uint64_t remaining = 0;  // payload bytes of the current data frame not yet read
  uint64_t cur_off = 0;    // payload bytes of the current frame read so far (for the mask)
  // Once set, every later Read that gets past the early data returns this error without touching
  // the stream.
  std::optional<base::Error> read_end;
  bool want_empty = false;  // ReadMessage: an empty final frame ends the call with 0

  // Write side: one frame at a time, data and control alike.
  base::AsyncMutex wmu;
  std::mutex mu;
  std::optional<base::Error> write_failed;  // guarded by mu
  std::atomic<bool> closed{false};
  // Claimed with exchange() before a close frame is written, so Close and the echo in Read cannot
  // both send one.
  std::atomic<bool> close_sent{false};

  base::TaskGroup tasks;  // the heartbeat

  ~State() {
    if (inner) inner->Close();
  }

  base::Clock& Clock() const { return clock ? *clock : base::SystemClock(); }
  size_t Avail() const { return rbuf.size() - rpos; }
  std::span<const uint8_t> Buffered() const { return {rbuf.data() + rpos, rbuf.size() - rpos}; }

  base::Error ClosedError(std::string_view op) const {
    return base::Error::OfKind(base::ErrorKind::kClosed,
                               std::string(op) + " websocket: use of closed network connection");
  }

  // Reads more of the underlying stream into rbuf.
  asio::awaitable<Result<void>> Fill(const base::Context& ctx) {
    // Dropping the used bytes is free when nothing is left. Otherwise the rest is moved only after
    // 64 KiB have been used, which keeps the copying rare. Either way rpos and spans from
    // Buffered() are stale after a Fill.
    if (rpos == rbuf.size()) {
      rbuf.clear();
      rpos = 0;
    } else if (rpos >= kReadChunk) {
      rbuf.erase(rbuf.begin(), rbuf.begin() + static_cast<std::ptrdiff_t>(rpos));
      rpos = 0;
    }
    const size_t old = rbuf.size();
    // Grows by a whole chunk and is cut back to what arrived: with 10 bytes left and 100 read, the
    // size goes from 10 to 65546 to 110. On failure it returns to 10, or the filler zeros would be
    // parsed as frames.
    rbuf.resize(old + kReadChunk);
    const std::span<uint8_t> into(rbuf.data() + old, kReadChunk);
    auto r = co_await inner->Read(ctx, into);
    if (!r) {
      rbuf.resize(old);
      co_return base::Fail(r.error());
    }
    rbuf.resize(old + *r);
    co_return base::Ok();
  }

  // What a failed read of the underlying stream means for the reader. `inside` is true when
  // the stream ended inside a frame.
  base::Error ReadFailure(const base::Error& e, bool inside) {
    // A read that fails because of our own Close is a normal end, so this is asked before the
    // error is looked at.
    if (closed) return base::Eof();
    if (base::IsEndOfStream(e)) {
      read_end = inside ? base::UnexpectedEof() : base::Eof();
      return *read_end;
    }
    if (e.Is(base::ErrorKind::kUnexpectedEof)) {
      read_end = e;
      return e;
    }
    // Other errors, such as a passed deadline, are not kept in read_end. The buffer and the frame
    // position are intact, so a later Read can go on from the same place.
    return e;
  }

  // Sends one frame; the caller holds wmu.
  asio::awaitable<Result<void>> WriteFrame(const base::Context& ctx, Opcode op, std::span<const uint8_t> payload) {
    // A new key for each frame; a server leaves it unused.
    std::array<uint8_t, 4> key{};
    if (client) {
      const uint64_t r = base::FastUint64();
      std::memcpy(key.data(), &r, key.size());
    }
    std::vector<uint8_t> out;
    // 14 is the longest frame header: 2 bytes, 8 of extended length and 4 of mask key.
    out.reserve(14 + std::min(payload.size(), kWriteChunk));
    AppendFrameHeader(out, true, op, payload.size(), client ? &key : nullptr);
    size_t done = 0;
    // The body runs at least once, so an empty payload still sends its header, as a ping does. The
    // header announces the full length and goes out with the first piece: 150000 bytes leave as
    // 65536, 65536 and 18928. Passing `done` to ApplyMask keeps the mask in step from piece to
    // piece.
    do {
      const size_t n = std::min(payload.size() - done, kWriteChunk);
      const size_t at = out.size();
      out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(done),
                 payload.begin() + static_cast<std::ptrdiff_t>(done + n));
      if (client) ApplyMask(std::span<uint8_t>(out.data() + at, n), key, done);
      done += n;
      auto w = co_await inner->Write(ctx, out);
      if (!w) co_return w;
      out.clear();
    } while (done < payload.size());
    co_return base::Ok();
  }

  std::optional<base::Error> WriteFailed() {
    std::lock_guard lk(mu);
    return write_failed;
  }
  void SetWriteFailed(const base::Error& e) {
    std::lock_guard lk(mu);
    // The first failure is kept, since later ones are only its consequences.
    if (!write_failed) write_failed = e;
  }
};

namespace {

// The code goes in network byte order: 1000 becomes the bytes 3 and 232.
std::vector<uint8_t> ClosePayload(uint16_t code) {
  return {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
}

// Sends the close message with its bound, then closes the underlying connection.
asio::awaitable<void> SendCloseAndEnd(std::shared_ptr<Connection::State> st, base::AsyncMutex::Guard guard) {
  // Starts from the background context because Close has already cancelled the connection's own
  // tasks. The caller hands over the held write lock, so no other frame can follow the close
  // frame. The result doesn't matter, as the stream is closed in either case.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCloseBound, st->Clock());
  const std::vector<uint8_t> payload = ClosePayload(kNormalClosure);
  auto w = co_await st->WriteFrame(ctx, Opcode::kClose, payload);
  (void)w;
  cancel();
  guard.Unlock();
  st->inner->Close();
}

asio::awaitable<void> Heartbeat(base::Context ctx, std::shared_ptr<Connection::State> st) {
  for (;;) {
    auto s = co_await base::Sleep(ctx, st->heartbeat, st->Clock());
    if (!s) co_return;
    auto g = co_await st->wmu.Lock(ctx);
    if (!g) co_return;
    // Close may have run while this waited for the lock.
    if (st->closed) co_return;
    const std::span<const uint8_t> none;
    // Not sent under `ctx`: cancelling the tasks must not cut a ping off in the middle of a frame.
    auto w = co_await st->WriteFrame(base::Context::Background(), Opcode::kPing, none);
    if (!w) {
      st->SetWriteFailed(w.error());
      co_return;
    }
  }
}

}  // namespace

Connection::Connection(base::ConnPtr inner, ConnOptions opts) : st_(std::make_shared<State>()) {
  st_->inner = std::move(inner);
  st_->client = opts.client;
  st_->remote = std::move(opts.remote);
  st_->clock = opts.clock;
  st_->ex = std::move(opts.executor);
  st_->heartbeat = opts.heartbeat;
  // `early` is handed to the reader as it is, before anything else, while `initial` goes into the
  // parse buffer and is read as frames ahead of the stream.
  st_->early = std::move(opts.early);
  st_->rbuf = std::move(opts.initial);
  // Comes last because the coroutine uses the state filled in above. A heartbeat of zero means no
  // pings.
  if (st_->heartbeat > base::Duration::zero()) st_->tasks.Spawn(Heartbeat(st_->tasks.ctx(), st_), st_->ex);
}

Connection::~Connection() { Close(); }

asio::awaitable<Result<size_t>> Connection::Read(const base::Context& ctx, std::span<uint8_t> buf) {
  State& st = *st_;
  if (st.closed) co_return base::Fail(base::Eof());
  if (buf.empty()) co_return size_t{0};
  // Served before the context is checked, so these bytes arrive even when the context has already
  // ended.
  if (st.early_pos < st.early.size()) {
    const size_t n = std::min(buf.size(), st.early.size() - st.early_pos);
    std::memcpy(buf.data(), st.early.data() + st.early_pos, n);
    st.early_pos += n;
    if (st.early_pos == st.early.size()) {
      st.early.clear();
      st.early_pos = 0;
    }
    co_return n;
  }
  if (auto e = ctx.Err()) co_return base::Fail(*e);
  for (;;) {
    if (st.closed) co_return base::Fail(base::Eof());
    if (st.read_end) co_return base::Fail(*st.read_end);
    if (st.remaining > 0) {
      if (st.Avail() == 0) {
        auto f = co_await st.Fill(ctx);
        if (!f) co_return base::Fail(st.ReadFailure(f.error(), true));
        continue;
      }
      // One call gives bytes of a single frame at most. A 10-byte frame read into a 4-byte buffer
      // comes as 4, 4 and 2, and only the last call can set msg_ended.
      const size_t n = static_cast<size_t>(std::min<uint64_t>({st.remaining, st.Avail(), buf.size()}));
      std::memcpy(buf.data(), st.rbuf.data() + st.rpos, n);
      // The mask repeats every 4 bytes counted from the start of the payload, so a read that
      // starts at offset 6 must go on with key byte 2.
      if (st.cur.masked) ApplyMask(buf.first(n), st.cur.mask, st.cur_off);
      st.rpos += n;
      st.cur_off += n;
      st.remaining -= n;
      st.msg_ended = st.remaining == 0 && st.cur.fin;
      co_return n;
    }
    auto parsed = ParseFrameHeader(st.Buffered());
    if (!parsed) {
      st.read_end = parsed.error();
      co_return base::Fail(parsed.error());
    }
    // No error and no header means that the header is not complete yet. If the stream ends now,
    // leftover bytes make it an unexpected end, while an empty buffer is a clean one.
    if (!*parsed) {
      auto f = co_await st.Fill(ctx);
      if (!f) co_return base::Fail(st.ReadFailure(f.error(), st.Avail() > 0));
      continue;
    }
    const FrameHeader h = (*parsed)->header;
    const size_t hsize = (*parsed)->size;
    // A client must mask and a server must not, so a peer whose masking equals our own role breaks
    // the protocol, and reading ends for good.
    if (h.masked == st.client) {
      st.read_end = base::Error::New(st.client ? "websocket: masked frame from the server"
                                               : "websocket: unmasked frame from the client");
      co_return base::Fail(*st.read_end);
    }
    if (!IsControl(h.opcode)) {
      st.rpos += hsize;
      st.cur = h;
      st.remaining = h.length;
      st.cur_off = 0;
      // A continuation frame carries no type of its own and keeps that of the message's first
      // frame.
      if (h.opcode != Opcode::kContinuation) st.msg_text = h.opcode == Opcode::kText;
      st.msg_ended = h.length == 0 && h.fin;
      // An empty final frame has no bytes to return, so plain reads skip it. ReadMessage has to be
      // told, or it would wait for the next message.
      if (st.msg_ended && st.want_empty) co_return size_t{0};
      continue;
    }
    // A control frame is taken whole.
    const size_t whole = hsize + static_cast<size_t>(h.length);
    // rpos stays on the header until the whole frame is here. If a Fill fails for a passing
    // reason, the next Read parses the same control frame again.
    while (st.Avail() < whole) {
      auto f = co_await st.Fill(ctx);
      if (!f) co_return base::Fail(st.ReadFailure(f.error(), true));
    }
    std::vector<uint8_t> payload(st.rbuf.begin() + static_cast<std::ptrdiff_t>(st.rpos + hsize),
                                 st.rbuf.begin() + static_cast<std::ptrdiff_t>(st.rpos + whole));
    if (h.masked) ApplyMask(payload, h.mask, 0);
    st.rpos += whole;
    if (h.opcode == Opcode::kPing) {
      auto g = co_await st.wmu.Lock(ctx);
      if (!g) co_return base::Fail(g.error());
      // Nothing may follow a close frame or a broken write, so the ping is then dropped. A pong
      // that fails to go out ends only the write side; reading continues.
      if (st.closed || st.close_sent || st.WriteFailed()) continue;
      auto w = co_await st.WriteFrame(ctx, Opcode::kPong, payload);
      if (!w) st.SetWriteFailed(w.error());
      continue;
    }
    if (h.opcode == Opcode::kPong) continue;
    // Close: the stream ends here; the close is answered unless a write is under way.
    st.read_end = base::Eof();
    if (!st.close_sent && st.wmu.TryLock()) {
      base::AsyncMutex::Guard g(&st.wmu);
      // Close may have claimed the close frame since the check above, so the exchange decides.
      if (!st.close_sent.exchange(true) && !st.WriteFailed()) {
        // Only the two bytes of the status code are echoed, without the reason text; a close
        // without a code gets an empty one back.
        const std::vector<uint8_t> echo =
            payload.size() >= 2 ? std::vector<uint8_t>(payload.begin(), payload.begin() + 2) : std::vector<uint8_t>{};
        auto [cctx, cancel] = base::WithTimeout(ctx, kCloseBound, st.Clock());
        auto w = co_await st.WriteFrame(cctx, Opcode::kClose, echo);
        (void)w;
        cancel();
      }
    }
    co_return base::Fail(*st.read_end);
  }
}

asio::awaitable<Result<Connection::Message>> Connection::ReadMessage(const base::Context& ctx, size_t limit) {
  State& st = *st_;
  Message m;
  // One byte more than the limit lets a message that is too long show itself: with a limit of 4096
  // the buffer holds 4097.
  std::vector<uint8_t> buf(std::min<size_t>(limit + 1, kReadChunk));
  st.want_empty = true;
  // Clears what an earlier plain Read left behind, which would otherwise end this message after
  // its first piece.
  st.msg_ended = false;
  for (;;) {
    auto n = co_await Read(ctx, buf);
    if (!n) {
      st.want_empty = false;
      co_return base::Fail(n.error());
    }
    m.data.insert(m.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    if (m.data.size() > limit) {
      st.want_empty = false;
      co_return base::Fail("websocket: message longer than " + std::to_string(limit) + " bytes");
    }
    if (st.msg_ended) break;
  }
  st.want_empty = false;
  st.msg_ended = false;
  m.text = st.msg_text;
  co_return m;
}

asio::awaitable<Result<void>> Connection::Write(const base::Context& ctx, std::span<const uint8_t> data) {
  // Writing no bytes sends nothing, whereas WriteMessage with empty data sends an empty message.
  if (data.empty()) co_return base::Ok();
  auto w = co_await WriteMessage(ctx, false, data);
  co_return w;
}

asio::awaitable<Result<void>> Connection::WriteMessage(const base::Context& ctx, bool text,
                                                       std::span<const uint8_t> data) {
  State& st = *st_;
  if (st.closed) co_return base::Fail(st.ClosedError("write"));
  if (auto e = ctx.Err()) co_return base::Fail(*e);
  auto g = co_await st.wmu.Lock(ctx);
  if (!g) co_return base::Fail(g.error());
  // Checked again because Close may have run during the wait for the lock.
  if (st.closed) co_return base::Fail(st.ClosedError("write"));
  if (auto failed = st.WriteFailed()) co_return base::Fail(*failed);
  if (st.close_sent) co_return base::Fail(st.ClosedError("write"));
  auto w = co_await st.WriteFrame(ctx, text ? Opcode::kText : Opcode::kBinary, data);
  if (!w) {
    // A write that fails because Close took the stream away is reported as use of a closed
    // connection and not as a stream error.
    if (st.closed) co_return base::Fail(st.ClosedError("write"));
    st.SetWriteFailed(w.error());
    co_return w;
  }
  co_return base::Ok();
}

void Connection::Close() {
  // Only the first call does the work, so the destructor may follow an explicit Close.
  if (st_->closed.exchange(true)) return;
  // Also ends the heartbeat's hold on the state, which would otherwise keep it alive.
  st_->tasks.Cancel();
  // A write under way owns the stream: the close message cannot go in front of its rest.
  if (st_->close_sent.exchange(true) || !st_->wmu.TryLock()) {
    // Reached too when the peer's close was already answered: no second close frame is due, so the
    // stream is closed at once.
    st_->inner->Close();
    return;
  }
  base::AsyncMutex::Guard guard(&st_->wmu);
  // After a failed write the peer could take a close frame for the rest of the broken frame.
  if (st_->WriteFailed()) {
    st_->inner->Close();
    return;
  }
  // Close cannot wait, and the destructor calls it too, so the sending goes to a process-wide task
  // that holds the state and the lock by itself.
  base::ProcessTasks()->Spawn(SendCloseAndEnd(st_, std::move(guard)), st_->ex);
}

base::Result<void> Connection::CloseWrite() {
  // There is no half-close here: this ends reading as well.
  Close();
  return base::Ok();
}

base::NetAddr Connection::LocalAddr() const { return st_->inner->LocalAddr(); }

// An address given in the options goes before that of the underlying stream.
base::NetAddr Connection::RemoteAddr() const { return st_->remote.Empty() ? st_->inner->RemoteAddr() : st_->remote; }

// Deadlines act on the underlying stream, so bytes that are already buffered can still be read
// after one has passed.
void Connection::SetReadDeadline(std::optional<base::MonoTime> t) { st_->inner->SetReadDeadline(t); }
void Connection::SetWriteDeadline(std::optional<base::MonoTime> t) { st_->inner->SetWriteDeadline(t); }
base::Conn* Connection::Inner() { return st_->inner.get(); }

std::shared_ptr<Connection> NewConnection(base::ConnPtr inner, ConnOptions opts) {
  return std::make_shared<Connection>(std::move(inner), std::move(opts));
}

}  // namespace vorn::internet::websocket
