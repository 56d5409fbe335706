// HTTP/2 client sessions with nghttp2 over a byte stream.
//
// The session lives under one mutex; a reader task feeds it the connection's bytes and
// writes what it answers. Each request task submits its stream, flushes and waits on its
// stream's notification queue. Flow control is manual: the window opens as the body is
// read, so a slow reader holds the sender back instead of filling memory.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

#include "base/async_mutex.h"
#include "base/channel.h"
#include "base/http/h2_session.h"
#include "base/http/internal.h"
#include "base/task.h"

namespace base::http::detail {

namespace {

constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnWindow = 16 << 20;
// The most a response's header block may unpack to, each field counted as its name, its
// value and 32 bytes. The compression table lets a server name one big field again with each
// byte of a block, so a block's size says nothing of what it unpacks to.
constexpr size_t kMaxHeaderListSize = 10 << 20;

struct Stream {
  int32_t id = 0;
  int pending_status = 0;
  Headers pending_headers;
  size_t pending_size = 0;  // of the header block coming in, as kMaxHeaderListSize counts it
  int status = 0;
  Headers headers;
  bool headers_done = false;
  std::deque<std::string> data;
  size_t front_off = 0;
  size_t buffered = 0;
  bool eof = false;
  bool closed = false;
  std::optional<Error> err;
  std::string req_body;
  size_t req_off = 0;
  // A streamed request body: what the pump read and the session has not sent yet.
  BodySourcePtr src;
  std::string up;
  size_t up_off = 0;
  bool up_eof = false;
  Channel<bool> notify{1};
  Channel<bool> up_notify{1};

  void Wake() {
    notify.TrySend(true);
    up_notify.TrySend(true);
  }
};

bool IsConnectionSpecific(std::string_view name) {
  return EqualFold(name, "connection") || EqualFold(name, "keep-alive") || EqualFold(name, "proxy-connection") ||
         EqualFold(name, "transfer-encoding") || EqualFold(name, "upgrade") || EqualFold(name, "host") ||
         EqualFold(name, "content-length") || EqualFold(name, "te");
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The client's side of the session: its streams and the owner's hooks. `dead` is set by Kill.
struct H2Conn::Impl : H2Session {
  std::map<int32_t, std::shared_ptr<Stream>> streams;
  bool goaway = false;
  size_t active = 0;
  // Transitions seen inside the session's callbacks, reported once the lock is released.
  bool became_idle = false;
  bool orphan = false;  // the owner is gone; close once the last stream ends
  AsyncMutex write_mu;
  Hooks hooks;
  std::weak_ptr<H2Conn> owner;
  Context ctx;
  CancelFunc cancel;
  // The health check: when the server's last bytes came (under `mu`), and a signal of each
  // read for a check waiting on an answer to its ping.
  Health health;
  MonoTime last_read{};
  Channel<bool> got_read{1};

  std::shared_ptr<Stream> Find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // Ends the session for good; every open stream fails with `why`. Called with `mu` held;
  // returns true when this call ended it.
  bool KillLocked(const Error& why) {
    if (dead) return false;
    dead = true;
    for (auto& [id, s] : streams) {
      if (!s->err && !(s->eof && s->headers_done)) s->err = why;
      s->closed = true;
      s->Wake();
    }
    streams.clear();
    active = 0;
    return true;
  }

  // Reports a session that became idle; an orphaned session (its owner is gone) closes then.
  void AfterEvents() {
    bool idle, orph;
    {
      std::lock_guard lk(mu);
      idle = std::exchange(became_idle, false);
      orph = orphan;
    }
    if (!idle) return;
    if (orph) {
      Kill(Error::New("http2: connection closed"));
      return;
    }
    auto o = owner.lock();
    if (o && hooks.on_idle) hooks.on_idle(o.get(), true);
  }

  void Kill(const Error& why) {
    bool died;
    {
      std::lock_guard lk(mu);
      died = KillLocked(why);
      became_idle = false;
    }
    if (!died) return;
    cancel();
    conn->Close();
    auto o = owner.lock();
    if (o && hooks.on_dead) hooks.on_dead(o.get());
  }
};

namespace {

using Impl = H2Conn::Impl;

ssize_t ReadRequestBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                        nghttp2_data_source* src, void*) {
  auto* s = static_cast<Stream*>(src->ptr);
  if (s->src) {
    size_t n = std::min(length, s->up.size() - s->up_off);
    if (n) std::memcpy(buf, s->up.data() + s->up_off, n);
    s->up_off += n;
    if (s->up_off == s->up.size()) {
      s->up.clear();
      s->up_off = 0;
      s->up_notify.TrySend(true);
      if (s->up_eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }
  size_t n = std::min(length, s->req_body.size() - s->req_off);
  if (n) std::memcpy(buf, s->req_body.data() + s->req_off, n);
  s->req_off += n;
  if (s->req_off == s->req_body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    s->up_notify.TrySend(true);  // the whole body has left for the connection
  }
  return static_cast<ssize_t>(n);
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* ud) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* impl = static_cast<Impl*>(ud);
  auto s = impl->Find(frame->hd.stream_id);
  if (!s || s->headers_done) return 0;  // trailers are dropped
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  s->pending_size += namelen + valuelen + 32;
  if (s->pending_size > kMaxHeaderListSize) {
    // The session resets the stream; the request fails with this rather than the reset.
    if (!s->err)
      s->err = Error::New("http2: server's response headers exceed " + std::to_string(kMaxHeaderListSize) + " bytes");
    s->pending_headers = Headers();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (n == ":status") {
    int code = 0;
    for (char c : v) code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : code;
    s->pending_status = code;
  } else if (!n.empty() && n[0] != ':') {
    s->pending_headers.Add(std::string(n), std::string(v));
  }
  return 0;
}

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* impl = static_cast<Impl*>(ud);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      auto s = impl->Find(frame->hd.stream_id);
      if (!s) return 0;
      if (!s->headers_done) {
        if (s->pending_status >= 200 && !s->err) {
          s->status = s->pending_status;
          s->headers = std::move(s->pending_headers);
          s->headers_done = true;
        }
        s->pending_headers = Headers();
        s->pending_status = 0;
        s->pending_size = 0;
      }
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->eof = true;
      s->Wake();
      break;
    }
    case NGHTTP2_DATA: {
      auto s = impl->Find(frame->hd.stream_id);
      if (s && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        s->eof = true;
        s->Wake();
      }
      break;
    }
    case NGHTTP2_GOAWAY:
      impl->goaway = true;
      break;
    default:
      break;
  }
  return 0;
}

int OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* ud) {
  auto* impl = static_cast<Impl*>(ud);
  auto s = impl->Find(stream_id);
  if (!s) {
    nghttp2_session_consume_connection(session, len);
    return 0;
  }
  s->data.emplace_back(reinterpret_cast<const char*>(data), len);
  s->buffered += len;
  s->Wake();
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* ud) {
  auto* impl = static_cast<Impl*>(ud);
  auto s = impl->Find(stream_id);
  if (!s) return 0;
  s->closed = true;
  if (!s->err && !(s->eof && s->headers_done)) {
    if (error_code == NGHTTP2_NO_ERROR) {
      s->err = Error::New("http2: stream closed before the response ended");
    } else {
      Error e = Error::New(std::string("http2: stream reset by peer: ") + nghttp2_http2_strerror(error_code));
      if (error_code == NGHTTP2_REFUSED_STREAM && !s->headers_done) e = MarkRetryable(e);
      s->err = e;
    }
  }
  s->Wake();
  impl->streams.erase(stream_id);
  if (impl->active > 0 && --impl->active == 0) impl->became_idle = true;
  return 0;
}

// Writes frames taken from the session. A failed write ends the session: a frame may have
// been cut in half.
boost::asio::awaitable<Result<void>> WriteOut(std::shared_ptr<Impl> impl, AsyncMutex::Guard guard, std::string out) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  auto w = co_await impl->conn->Write(impl->ctx, bytes);
  guard.Unlock();
  if (!w) {
    impl->Kill(w.error().Wrap("http2: write"));
    co_return Fail(w.error());
  }
  co_return Ok();
}

// Writes whatever the session has queued.
boost::asio::awaitable<Result<void>> Flush(std::shared_ptr<Impl> impl, Context ctx) {
  auto guard = co_await impl->write_mu.Lock(ctx);
  if (!guard) co_return Fail(guard.error());
  auto out = impl->Drain();
  if (!out) {
    impl->Kill(out.error());  // nothing more when the session had already ended
    co_return Fail(out.error());
  }
  impl->AfterEvents();
  if (out->empty()) co_return Ok();
  // The frames have left the session: they must reach the connection whole, whoever asked
  // for the flush, or the peer reads half a frame. So the write runs under the session's own
  // context and keeps the write lock; the caller waits for it under its own context and may
  // stop waiting.
  auto w = Spawn(WriteOut(impl, std::move(*guard), std::move(*out)));
  auto r = co_await w.Wait(ctx);
  if (!r) co_return Fail(r.error());
  co_return *r;
}

// A body the peer's windows held back is partly still in the session after the request's
// flush: the request counts as written once the session has taken its last bytes, or once the
// stream or its answer has ended.
boost::asio::awaitable<void> WaitBodyTaken(std::shared_ptr<Impl> impl, std::shared_ptr<Stream> s, Context ctx) {
  for (;;) {
    {
      std::lock_guard lk(impl->mu);
      if (s->src || s->req_off >= s->req_body.size() || s->closed || (s->headers_done && s->eof) || impl->dead) {
        co_return;
      }
    }
    auto r = co_await s->up_notify.Receive(ctx);
    if (!r) co_return;
  }
}

boost::asio::awaitable<void> FlushDetached(std::shared_ptr<Impl> impl) {
  Context ctx = impl->ctx;
  auto r = co_await Flush(impl, ctx);
  (void)r;
}

// Feeds a streamed request body to its stream: one read at a time, the next only once the
// session has taken the last. Ends with the body, the stream or the session.
boost::asio::awaitable<void> PumpBody(std::shared_ptr<Impl> impl, std::shared_ptr<Stream> s, Context ctx) {
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    std::span<uint8_t> into(buf.data(), buf.size());
    auto n = co_await s->src->Read(ctx, into);
    const bool eof = !n && IsEof(n.error());
    bool stop = false;
    {
      std::lock_guard lk(impl->mu);
      if (impl->dead || s->closed) {
        stop = true;
      } else if (!n && !eof) {
        // The body broke off: the stream is reset so that the peer does not take it as whole.
        nghttp2_submit_rst_stream(impl->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
      } else {
        if (eof) {
          s->up_eof = true;
        } else {
          s->up.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        nghttp2_session_resume_data(impl->session, s->id);
      }
    }
    if (stop) break;
    auto f = co_await Flush(impl, ctx);
    if (!f || !n) break;
    for (;;) {
      bool drained;
      {
        std::lock_guard lk(impl->mu);
        drained = s->up.empty() || s->closed || impl->dead;
      }
      if (drained) break;
      auto w = co_await s->up_notify.Receive(ctx);
      if (!w) break;
    }
  }
  s->src->Close();
}

boost::asio::awaitable<void> ReadLoop(std::shared_ptr<Impl> impl) {
  std::vector<uint8_t> buf(32 * 1024);
  Context ctx = impl->ctx;
  Clock& clock = impl->health.clock ? *impl->health.clock : SystemClock();
  for (;;) {
    std::span<uint8_t> into(buf.data(), buf.size());
    auto r = co_await impl->conn->Read(ctx, into);
    if (!r) {
      Error why = IsEof(r.error()) ? Error::New("http2: server closed the connection") : r.error().Wrap("http2: read");
      impl->Kill(why);
      co_return;
    }
    {
      std::lock_guard lk(impl->mu);
      impl->last_read = clock.Now();
    }
    impl->got_read.TrySend(true);
    auto received = impl->Receive(std::span<const uint8_t>(buf.data(), *r));
    if (!received) {
      impl->Kill(received.error());  // nothing more when the session had already ended
      co_return;
    }
    impl->AfterEvents();
    auto f = co_await Flush(impl, ctx);
    if (!f) {
      impl->Kill(f.error());
      co_return;
    }
    if (impl->Over()) {
      impl->Kill(Error::New("http2: session ended"));
      co_return;
    }
  }
}

// Pings a connection that has been silent for the read-idle time and ends it when the
// ping, too, gets no answer: a dead connection (a peer gone without a word, a path that
// drops everything) is found instead of being handed requests that never end. Ends with
// the session.
boost::asio::awaitable<void> HealthCheck(std::shared_ptr<Impl> impl) {
  const Context ctx = impl->ctx;
  Clock& clock = impl->health.clock ? *impl->health.clock : SystemClock();
  for (;;) {
    MonoTime since;
    {
      std::lock_guard lk(impl->mu);
      if (impl->dead) co_return;
      since = impl->last_read;
    }
    const Duration left = since + impl->health.read_idle - clock.Now();
    if (left > Duration::zero()) {
      auto slept = co_await Sleep(ctx, left, clock);
      if (!slept) co_return;
      continue;
    }
    {
      std::lock_guard lk(impl->mu);
      if (impl->dead) co_return;
      nghttp2_submit_ping(impl->session, NGHTTP2_FLAG_NONE, nullptr);
    }
    (void)impl->got_read.TryReceive();
    auto flushed = co_await Flush(impl, ctx);
    if (!flushed) co_return;
    const MonoTime pinged = clock.Now();
    Timer answer(clock, impl->health.ping_timeout);
    bool heard = false;
    while (!heard) {
      Channel<bool>::RecvOp read(impl->got_read);
      ContextDone done(ctx);
      const int i = co_await FirstOf(read, answer, done);
      if (i == 2) co_return;
      if (i == 1) break;
      std::lock_guard lk(impl->mu);
      heard = impl->last_read >= pinged;
    }
    if (!heard) {
      impl->Kill(Error::New("http2: client connection lost"));
      co_return;
    }
  }
}

class H2Body final : public Body {
 public:
  H2Body(std::shared_ptr<Impl> impl, std::shared_ptr<Stream> s, Context ctx)
      : impl_(std::move(impl)), s_(std::move(s)), ctx_(std::move(ctx)) {}
  ~H2Body() override { Close(); }

  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (done_) co_return Fail(Eof());
    if (out.empty()) co_return size_t{0};
    for (;;) {
      size_t got = 0;
      std::optional<Error> err;
      bool end = false;
      {
        std::lock_guard lk(impl_->mu);
        while (!s_->data.empty() && got < out.size()) {
          auto& front = s_->data.front();
          size_t n = std::min(out.size() - got, front.size() - s_->front_off);
          std::memcpy(out.data() + got, front.data() + s_->front_off, n);
          got += n;
          s_->front_off += n;
          if (s_->front_off == front.size()) {
            s_->data.pop_front();
            s_->front_off = 0;
          }
        }
        s_->buffered -= got;
        if (got > 0 && !impl_->dead) nghttp2_session_consume(impl_->session, s_->id, got);
        if (got == 0) {
          if (s_->err) {
            err = s_->err;
          } else if (s_->eof) {
            end = true;
          }
        }
      }
      if (got > 0) {
        auto f = co_await Flush(impl_, ctx_);
        (void)f;  // a failed flush ends the session; the bytes already here are still good
        co_return got;
      }
      if (err) {
        done_ = true;
        co_return Fail(*err);
      }
      if (end) {
        done_ = true;
        co_return Fail(Eof());
      }
      auto w = co_await s_->notify.Receive(ctx_);
      if (!w) {
        Close();
        co_return Fail(w.error());
      }
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    done_ = true;
    bool flush = false;
    {
      std::lock_guard lk(impl_->mu);
      if (!impl_->dead && !s_->closed) {
        nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_CANCEL);
        flush = true;
      }
      if (s_->buffered > 0 && !impl_->dead) nghttp2_session_consume_connection(impl_->session, s_->buffered);
      s_->data.clear();
      s_->buffered = 0;
    }
    // The flush ends with the connection; nobody waits for it.
    if (flush) (void)Spawn(FlushDetached(impl_));
  }

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<Stream> s_;
  Context ctx_;
  bool done_ = false;
  bool closed_ = false;
};

}  // namespace

Result<std::shared_ptr<H2Conn>> H2Conn::Start(ConnPtr conn, Hooks hooks, Health health) {
  auto impl = std::make_shared<Impl>();
  impl->conn = conn;
  impl->hooks = std::move(hooks);
  impl->health = health;
  impl->last_read = (health.clock ? *health.clock : SystemClock()).Now();
  auto [ctx, cancel] = WithCancel(Context::Background());
  impl->ctx = ctx;
  impl->cancel = cancel;

  H2Session::Options options;
  options.side = H2Session::Side::kClient;
  options.callbacks = {.on_header = OnHeader,
                       .on_frame_recv = OnFrameRecv,
                       .on_data_chunk_recv = OnDataChunk,
                       .on_stream_close = OnStreamClose};
  options.settings = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
  };
  options.connection_window = kConnWindow;
  auto opened = impl->Open(options, impl.get());
  if (!opened) {
    conn->Close();
    return Fail(opened.error());
  }

  auto self = std::shared_ptr<H2Conn>(new H2Conn());
  self->conn_ = conn;
  self->impl_ = impl;
  impl->owner = self;
  // Both end with the connection (its close ends the read loop), which they keep alive.
  (void)Spawn(ReadLoop(impl));
  (void)Spawn(FlushDetached(impl));
  if (health.read_idle > Duration::zero()) (void)Spawn(HealthCheck(impl));
  return self;
}

H2Conn::~H2Conn() {
  if (!impl_) return;
  bool busy;
  {
    std::lock_guard lk(impl_->mu);
    busy = impl_->active > 0 && !impl_->dead;
    impl_->orphan = true;
  }
  // Requests still running finish first; the session closes after the last one.
  if (!busy) impl_->Kill(Error::New("http2: connection closed"));
}

bool H2Conn::Usable() const {
  std::lock_guard lk(impl_->mu);
  if (impl_->dead || impl_->goaway) return false;
  uint32_t max = nghttp2_session_get_remote_settings(impl_->session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return impl_->active < max;
}

size_t H2Conn::Active() const {
  std::lock_guard lk(impl_->mu);
  return impl_->active;
}

void H2Conn::Close() { impl_->Kill(Error::New("http2: connection closed")); }

boost::asio::awaitable<Result<Response>> H2Conn::RoundTrip(Context ctx, const Request& req, const Url& url) {
  uses_.fetch_add(1);
  const Trace* trace = TraceOf(ctx);
  auto s = std::make_shared<Stream>();
  s->req_body = req.body;
  s->src = req.body_stream;

  std::vector<std::pair<std::string, std::string>> fields;
  // A CONNECT names only the authority it asks a tunnel to (RFC 9113, section 8.5).
  const bool connect = req.method == "CONNECT";
  fields.emplace_back(":method", req.method);
  if (!connect) fields.emplace_back(":scheme", url.scheme);
  fields.emplace_back(":authority", req.headers.Has("Host") ? req.headers.Get("Host") : url.Authority());
  if (!connect) fields.emplace_back(":path", url.target);
  for (const auto& [name, value] : req.headers.List()) {
    if (IsConnectionSpecific(name)) continue;
    fields.emplace_back(Lower(name), value);
  }
  const bool has_body =
      s->src || !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (has_body && !s->src) fields.emplace_back("content-length", std::to_string(req.body.size()));
  std::vector<nghttp2_nv> nva = H2HeaderList(fields);

  bool was_idle = false;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->dead || impl_->goaway) {
      if (s->src) s->src->Close();
      co_return Fail(MarkRetryable(Error::New("http2: connection is closing")));
    }
    nghttp2_data_provider prd;
    prd.source.ptr = s.get();
    prd.read_callback = ReadRequestBody;
    int32_t id =
        nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(), has_body ? &prd : nullptr, s.get());
    if (id < 0) {
      if (s->src) s->src->Close();
      co_return Fail(std::string("http2: cannot open stream: ") + nghttp2_strerror(id));
    }
    s->id = id;
    impl_->streams[id] = s;
    was_idle = impl_->active++ == 0;
  }
  if (was_idle && impl_->hooks.on_idle) impl_->hooks.on_idle(this, false);

  auto f = co_await Flush(impl_, ctx);
  if (trace && trace->wrote_request) {
    if (f) co_await WaitBodyTaken(impl_, s, ctx);
    trace->wrote_request(f ? std::nullopt : std::optional<Error>(f.error()));
  }
  if (!f) {
    if (s->src) s->src->Close();
    // A caller that stopped waiting leaves a live session: its stream goes, the session stays.
    bool reset = false;
    {
      std::lock_guard lk(impl_->mu);
      if (!impl_->dead && !s->closed) {
        nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
        reset = true;
      }
    }
    if (reset) (void)Spawn(FlushDetached(impl_));
    co_return Fail(MarkRetryable(f.error()));
  }
  if (s->src) (void)Spawn(PumpBody(impl_, s, ctx));

  auto body = std::make_shared<H2Body>(impl_, s, ctx);
  bool first = true;
  for (;;) {
    std::optional<Error> err;
    bool ready = false;
    bool any = false;
    {
      std::lock_guard lk(impl_->mu);
      any = s->headers_done || s->pending_status != 0 || s->closed;
      if (s->headers_done) {
        ready = true;
      } else if (s->err) {
        err = s->err;
      } else if (s->closed) {
        err = Error::New("http2: stream closed without a response");
      }
    }
    if (any && first) {
      first = false;
      if (trace && trace->first_byte) trace->first_byte();
    }
    if (ready) break;
    if (err) {
      body->Close();
      co_return Fail(*err);
    }
    auto w = co_await s->notify.Receive(ctx);
    if (!w) {
      body->Close();
      co_return Fail(w.error());
    }
  }
  Response resp;
  {
    std::lock_guard lk(impl_->mu);
    resp.status = s->status;
    resp.headers = s->headers;
  }
  resp.proto = "HTTP/2.0";
  resp.url = url.String();
  resp.body = body;
  co_return resp;
}

}  // namespace base::http::detail
