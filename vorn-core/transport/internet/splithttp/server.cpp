/*
 * Serves split-HTTP requests and joins those of one session into a connection. ServeHTTP checks
 * host, path, padding and mode, then passes the request to StreamUp, PacketUp or Download. Uploads
 * go into the session's UploadQueue, which puts packets back in order; Download wraps that queue
 * and its own response in a SplitConn and hands it to addConn. A request without a session uses
 * its own body as the upload. Download ends its session, and Reap ends one whose download never
 * came. Response writers are borrowed from their requests, so writes must stop before a request
 * returns.
 */
#include "vorn-core/transport/internet/splithttp/server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/text.h"
#include "vorn-core/common/crypto/rand.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/protocol/http/headers.h"
#include "vorn-core/transport/internet/splithttp/padding.h"

namespace vorn::internet::splithttp {

namespace asio = boost::asio;
using base::Result;

// ---- PostBudget

std::shared_ptr<const void> PostBudget::Take(size_t n) {
  size_t used = used_.load();
  // When another thread changed the count in between, the exchange fails and loads the new value,
  // so the limit is checked again before the next try.
  do {
    // Written as a subtraction so that the sum cannot overflow; the first test keeps limit_ - n
    // from wrapping. With a limit of 1000 and 900 used, 200 more are refused because 900 > 800.
    if (n > limit_ || used > limit_ - n) return nullptr;
  } while (!used_.compare_exchange_weak(used, used + n));
  // Returns its bytes when the last reference goes. It cannot be copied, which would return them
  // twice, and it keeps the budget alive until then.
  struct Hold {
    Hold(std::shared_ptr<PostBudget> b, size_t bytes) : budget(std::move(b)), n(bytes) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { budget->used_.fetch_sub(n); }
    const std::shared_ptr<PostBudget> budget;
    const size_t n;
  };
  return std::make_shared<const Hold>(shared_from_this(), n);
}

// ---- UploadQueue

UploadQueue::UploadQueue(int64_t max_packets)
    : maxPackets_(max_packets), pushedPackets_(static_cast<size_t>(std::max<int64_t>(1, max_packets))) {}

StreamReaderPtr UploadQueue::reader() const {
  // The pointer is copied under the lock, so the caller can await a read on it without holding the
  // mutex.
  std::lock_guard lk(mu_);
  return reader_;
}

asio::awaitable<Result<void>> UploadQueue::Push(base::Context ctx, Packet p) {
  // Held until the send is over, so Close, which takes the same lock, cannot drain the queue
  // between the check of closed_ and the send.
  auto guard = co_await writeCloseMutex_.Lock(ctx);
  if (!guard) co_return base::Fail(guard.error());
  if (closed_.load()) co_return base::Fail(errors::New("packet queue closed"));
  if (nomore_) co_return base::Fail(errors::New("h.reader already exists"));
  // A pushed reader is the last item of the queue: later pushes fail, whether they carry a payload
  // or another reader.
  if (p.Reader) nomore_ = true;
  auto sent = co_await pushedPackets_.Send(ctx, std::move(p));
  if (!sent) {
    if (sent.error().Is(base::ErrorKind::kClosed)) co_return base::Fail(errors::New("packet queue closed"));
    co_return base::Fail(sent.error());
  }
  co_return base::Ok();
}

asio::awaitable<Result<size_t>> UploadQueue::Read(base::Context ctx, std::span<uint8_t> buf) {
  // Once a streamed upload has arrived, it serves all reads and the packet heap is no longer used.
  if (auto r = reader()) {
    auto n = co_await r->Read(ctx, buf);
    co_return n;
  }
  if (closed_.load()) co_return base::Fail(base::Eof());
  if (heap_.empty()) {
    auto p = co_await pushedPackets_.Receive(ctx);
    if (!p) co_return base::Fail(p.error());
    if (p->Reader) {
      StreamReaderPtr r = p->Reader;
      {
        std::lock_guard lk(mu_);
        reader_ = r;
      }
      auto n = co_await r->Read(ctx, buf);
      co_return n;
    }
    heap_.push(std::move(*p));
  }
  while (!heap_.empty()) {
    Packet p = heap_.top();
    heap_.pop();
    // Only the packet that is next in sequence gives bytes to the caller.
    if (p.Seq == nextSeq_) {
      size_t n = std::min(buf.size(), p.Payload.size());
      std::memcpy(buf.data(), p.Payload.data(), n);
      if (n < p.Payload.size()) {
        // The rest goes back under the same Seq and nextSeq_ stays, so a 10-byte payload read into
        // a 4-byte buffer comes out as 4, 4 and 2 bytes.
        p.Payload.erase(0, n);
        heap_.push(std::move(p));
      } else {
        nextSeq_ = p.Seq + 1;
      }
      co_return n;
    }
    if (p.Seq < nextSeq_) continue;  // a duplicate
    // The packet in hand is already popped, so this counts the others: with a maximum of 2, three
    // more packets waiting behind a gap end the read with an error.
    if (static_cast<int64_t>(heap_.size()) > maxPackets_) {
      co_return base::Fail(errors::New("packet queue is too large"));
    }
    // Put back before the wait, so a cancelled Receive does not lose it. With nextSeq_ at 3 and
    // packet 5 in hand, the read waits here for another packet.
    heap_.push(std::move(p));
    auto next = co_await pushedPackets_.Receive(ctx);
    if (!next) co_return base::Fail(next.error());
    heap_.push(std::move(*next));
  }
  // Reached when the heap held only duplicates. Zero bytes do not mean the end here; SplitConn
  // reads again.
  co_return size_t{0};
}

asio::awaitable<Result<void>> UploadQueue::Close() {
  auto guard = co_await writeCloseMutex_.Lock(base::Context::Background());
  if (!guard) co_return base::Fail(guard.error());
  // Only the first call drains the queue; later ones go straight to closing the reader.
  if (!closed_.exchange(true)) {
    auto ex = co_await asio::this_coro::executor;
    // Lets work already posted to the executor run before the queue is drained.
    co_await asio::post(ex, asio::use_awaitable);
    // Payloads left in the queue are dropped. A reader nobody received is kept so that it gets
    // closed below; otherwise its StreamUp request would go on waiting for its connection to be
    // done.
    while (auto p = pushedPackets_.TryReceive()) {
      if (p->Reader) {
        std::lock_guard lk(mu_);
        reader_ = p->Reader;
      }
    }
    pushedPackets_.Close();
  }
  if (auto r = reader()) co_return r->Close();
  co_return base::Ok();
}

// ---- CloseGate

CloseGate::Entered CloseGate::Enter(const base::Context& ctx) {
  // Each operation runs under a child context, so Close can end it without touching the caller's
  // own context.
  auto [child, cancel] = base::WithCancel(ctx);
  std::lock_guard lk(mu_);
  if (closed_) {
    cancel();
    // Real ids start at 1, so Leave finds nothing under 0 and returns.
    return {child, 0};
  }
  const uint64_t id = ++next_;
  ops_[id] = std::move(cancel);
  return {child, id};
}

void CloseGate::Leave(uint64_t id) {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    auto it = ops_.find(id);
    if (it == ops_.end()) return;
    cancel = std::move(it->second);
    ops_.erase(it);
  }
  // Called after the lock is released, so work started by the cancellation may use the gate
  // without a deadlock.
  cancel();
}

bool CloseGate::Close() {
  std::unordered_map<uint64_t, base::CancelFunc> ops;
  {
    std::lock_guard lk(mu_);
    // True goes to the first caller alone, which lets SplitConn run its own closing steps once.
    if (closed_) return false;
    closed_ = true;
    // Emptying the map under the lock means a Leave that comes later finds no entry and does
    // nothing.
    ops.swap(ops_);
  }
  for (auto& [id, cancel] : ops) cancel();
  return true;
}

bool CloseGate::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

base::Error ClosedConnError() {
  // Never deleted, so the error stays usable while other static objects are destroyed at exit.
  static const base::Error* e =
      new base::Error(base::Error::OfKind(base::ErrorKind::kClosed, "splithttp: use of closed connection"));
  return *e;
}

// ---- PumpedReader

namespace {

asio::awaitable<void> Pump(StreamReaderPtr inner, std::shared_ptr<base::Channel<PumpedReader::Chunk>> chunks) {
  const base::Context bg;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    // Reads without the caller's context: a cancelled PumpedReader::Read gives up its wait, while
    // the bytes of this read still arrive in the channel for the next one.
    auto n = co_await inner->Read(bg, buf);
    PumpedReader::Chunk c;
    if (n) {
      c.data.assign(reinterpret_cast<const char*>(buf.data()), *n);
    } else {
      c.err = n.error();
    }
    auto sent = co_await chunks->Send(bg, std::move(c));
    // An error is sent on before the loop ends, so the reader learns why the stream stopped.
    if (!sent || !n) co_return;
  }
}

}  // namespace

PumpedReader::~PumpedReader() { (void)Close(); }

asio::awaitable<Result<size_t>> PumpedReader::Read(base::Context ctx, std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  // A new chunk is fetched only when the last one is used up; a full 64 KiB chunk serves four
  // reads of 16 KiB.
  if (off_ == pending_.size()) {
    if (final_) co_return base::Fail(*final_);
    if (ctx.Done()) co_return base::Fail(*ctx.Err());
    // The pump starts with the first read that needs data, and the exchange keeps a second one
    // from starting.
    if (!started_.exchange(true)) tasks_->Spawn(Pump(inner_, chunks_));
    auto c = co_await chunks_->Receive(ctx);
    if (!c) {
      // A cancelled context is not stored in final_, so a later read with a live context can go
      // on. The end of the stream is stored and repeated.
      if (ctx.Done()) co_return base::Fail(*ctx.Err());
      final_ = base::Eof();  // closed
      co_return base::Fail(*final_);
    }
    if (c->err) {
      final_ = *c->err;
      co_return base::Fail(*final_);
    }
    pending_ = std::move(c->data);
    off_ = 0;
  }
  const size_t n = std::min(buf.size(), pending_.size() - off_);
  std::memcpy(buf.data(), pending_.data() + off_, n);
  off_ += n;
  co_return n;
}

Result<void> PumpedReader::Close() {
  // Ends a Pump that waits to send; closing the inner reader is meant for one that waits to read.
  chunks_->Close();
  return inner_->Close();
}

// ---- HttpServerConn

HttpServerConn::HttpServerConn(StreamReaderPtr body, ResponseWriter* w) : body_(std::move(body)), w_(w) {}

asio::awaitable<Result<size_t>> HttpServerConn::Read(base::Context ctx, std::span<uint8_t> buf) {
  auto n = co_await body_->Read(ctx, buf);
  co_return n;
}

asio::awaitable<Result<void>> HttpServerConn::Write(base::Context ctx, std::span<const uint8_t> data) {
  auto guard = co_await mu_.Lock(ctx);
  if (!guard) co_return base::Fail(guard.error());
  // Checked under the lock: once Close has set done_ and Drain has held the lock, no later write
  // can reach the response writer.
  if (done_.IsSet()) co_return base::Fail(base::ClosedPipe());
  auto w = co_await w_->Write(ctx, data);
  if (!w) co_return w;
  // Each write is flushed, so the client does not wait for a buffer to fill.
  auto f = co_await w_->Flush(ctx);
  co_return f;
}

Result<void> HttpServerConn::Close() {
  // Touches neither body nor writer; it only wakes the request handler waiting on Done() and makes
  // later writes fail.
  done_.Set();
  return base::Ok();
}

asio::awaitable<void> HttpServerConn::Drain(base::Duration bound) {
  auto timed = base::WithTimeout(base::Context::Background(), bound);
  const base::Context ctx = timed.first;
  // Getting the lock proves that no write is in progress. Call Close first, or a new write may
  // follow; the wait gives up after the bound.
  auto guard = co_await mu_.Lock(ctx);
  (void)guard;
  timed.second();
}

namespace {

// The joined connection handed to the inbound handler.
class SplitConn : public base::Conn {
 public:
  using ReadFn = std::function<asio::awaitable<Result<size_t>>(base::Context, std::span<uint8_t>)>;
  SplitConn(std::shared_ptr<HttpServerConn> writer, std::shared_ptr<UploadQueue> queue, base::NetAddr remote,
            base::NetAddr local)
      : writer_(std::move(writer)), queue_(std::move(queue)), remote_(std::move(remote)), local_(std::move(local)) {}

  asio::awaitable<Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override {
    if (gate_.Closed()) co_return base::Fail(base::Eof());
    if (ctx.Done()) co_return base::Fail(*ctx.Err());
    auto op = gate_.Enter(ctx);
    Result<size_t> n = 0;
    while (true) {
      // With a session the upload comes from its queue, without one from the body of the same
      // request.
      if (queue_) {
        n = co_await queue_->Read(op.ctx, buf);
      } else {
        n = co_await writer_->Read(op.ctx, buf);
      }
      // Empty or duplicate packets yield zero bytes, which the caller should not see, so the read
      // is repeated unless the buffer itself is empty.
      if (!n || *n > 0 || buf.empty()) break;
    }
    gate_.Leave(op.id);
    if (!n) {
      // Ended by the caller's context: its cause. Ended by Close: the end of the stream, as
      // every later read is.
      if (ctx.Done()) co_return base::Fail(*ctx.Err());
      if (gate_.Closed()) co_return base::Fail(base::Eof());
    }
    co_return n;
  }
  asio::awaitable<Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override {
    if (gate_.Closed()) co_return base::Fail(ClosedConnError());
    if (ctx.Done()) co_return base::Fail(*ctx.Err());
    auto op = gate_.Enter(ctx);
    auto r = co_await writer_->Write(op.ctx, data);
    gate_.Leave(op.id);
    // The caller's own cancellation is reported before a close, since both reach the writer as the
    // same cancelled context.
    if (!r && ctx.Done()) co_return base::Fail(*ctx.Err());
    if (!r && gate_.Closed()) co_return base::Fail(ClosedConnError());
    co_return r;
  }
  void Close() override {
    // The gate cancels running reads and writes first. Closing the writer then wakes Download,
    // which closes the upload queue, a step that has to be awaited and cannot be done here.
    if (!gate_.Close()) return;
    closed_.Set();
    (void)writer_->Close();
  }
  base::Event& Closed() { return closed_; }
  const std::shared_ptr<UploadQueue>& queue() const { return queue_; }
  base::NetAddr LocalAddr() const override { return local_; }
  base::NetAddr RemoteAddr() const override { return remote_; }
  // Deadlines have no effect on this connection; time limits come from the context of each call.
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

 private:
  std::shared_ptr<HttpServerConn> writer_;
  std::shared_ptr<UploadQueue> queue_;
  base::NetAddr remote_, local_;
  CloseGate gate_;
  base::Event closed_;
};

bool IsValidHTTPHost(std::string_view request, std::string_view config) {
  std::string_view host = request;
  // The port is ignored: example.com:8443 matches a configured example.com, in upper or lower
  // case.
  if (auto hp = base::SplitHostPort(request)) {
    return base::http::EqualFold(hp->first, config);
  }
  // An IPv6 host without a port still has its brackets: [::1] is compared as ::1.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return base::http::EqualFold(host, config);
}

// Joined values of name+sep+i for i = 0, 1, ... up to the first missing or empty one.
template <class Get>
std::string JoinChunks(const std::string& stem, Get get) {
  std::string out;
  for (int i = 0;; ++i) {
    std::string v = get(stem + std::to_string(i));
    if (v.empty()) break;
    out += v;
  }
  return out;
}

std::string TooLarge(int64_t limit) {
  return base::Sprintf(
      "Too large upload. scMaxEachPostBytes is set to %d"
      "but request size exceed it. Adjust scMaxEachPostBytes on the server to be at least as large as client.",
      limit);
}

}  // namespace

// ---- RequestHandler

std::shared_ptr<RequestHandler> RequestHandler::New(HandlerOptions opts) {
  std::shared_ptr<RequestHandler> h(new RequestHandler(std::move(opts)));
  // Background tasks take a shared pointer from weak_, which keeps the handler alive while they
  // run.
  h->weak_ = h;
  return h;
}

RequestHandler::RequestHandler(HandlerOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::SystemClock()),
      host_(opts_.config.host()),
      path_(GetNormalizedPath(opts_.config)),
      budget_(std::make_shared<PostBudget>(opts_.max_buffered_bytes)),
      local_(opts_.localAddr) {}

void RequestHandler::SetLocalAddr(base::NetAddr a) {
  std::lock_guard lk(localMu_);
  local_ = std::move(a);
}

RequestHandler::~RequestHandler() = default;

// Only cancels the background tasks; the overload with a bound also waits for them to end.
void RequestHandler::Close() { tasks_.Cancel(); }

asio::awaitable<Result<void>> RequestHandler::Close(base::Duration bound) {
  auto r = co_await tasks_.Close(bound, clock_);
  co_return r;
}

std::shared_ptr<HttpSession> RequestHandler::FindSession(const std::string& id) const {
  std::lock_guard lk(sessionMu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<HttpSession> RequestHandler::upsertSession(const std::string& id) {
  std::shared_ptr<HttpSession> s;
  {
    // Lookup and insertion share one lock, so an upload and a download that arrive together under
    // a new id get the same session.
    std::lock_guard lk(sessionMu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) return it->second;
    // The limit stops new sessions only; requests of existing ones were served by the lookup
    // above.
    if (sessions_.size() >= opts_.max_sessions) return nullptr;
    s = std::make_shared<HttpSession>(GetNormalizedScMaxBufferedPosts(opts_.config));
    sessions_[id] = s;
  }
  tasks_.Spawn(Reap(tasks_.ctx(), weak_.lock(), id, s));
  return s;
}

void RequestHandler::RemoveSession(const std::string& id, const HttpSession* s) {
  std::lock_guard lk(sessionMu_);
  auto it = sessions_.find(id);
  // The pointer is compared because the id may belong to a newer session by now, which an older
  // request or reaper must not remove.
  if (it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
}

asio::awaitable<void> RequestHandler::Reap(base::Context ctx, std::shared_ptr<RequestHandler> self, std::string id,
                                           std::shared_ptr<HttpSession> s) {
  base::Timer reap(self->clock_, kSessionReap);
  base::ContextDone done(ctx);
  const int i = co_await base::FirstOf(reap, s->isFullyConnected, done);
  // A session whose download came is ended by that request. One that never got it goes at
  // its time, or when the handler closes: left in the map, its queue would hold a streamed
  // upload's body, which holds the server session, which holds this handler.
  if (i == 1) co_return;
  // Out of the map before the queue closes, so a request arriving meanwhile under this id gets a
  // new session and not a closed queue.
  self->RemoveSession(id, s.get());
  auto r = co_await s->uploadQueue->Close();
  (void)r;
}

base::NetAddr RequestHandler::RemoteAddr(const ServerRequest& req) const {
  // Stands when the peer's address is not an IP literal with a port.
  base::NetAddr addr{"tcp", "0.0.0.0", 0};
  if (auto hp = base::SplitHostPort(req.remote_addr); hp && base::IsIpLiteral(hp->first)) {
    addr.host = hp->first;
    addr.port = hp->second;
  }
  if (req.proto == "HTTP/3.0") addr.network = "udp";
  const auto& trusted = opts_.trusted_x_forwarded_for;
  // X-Forwarded-For counts only if the request carries at least one of the configured headers;
  // with none configured it is ignored.
  bool admitted = std::any_of(trusted.begin(), trusted.end(), [&](const std::string& h) { return req.headers.Has(h); });
  if (admitted) {
    auto list = vorn::http::ParseXForwardedFor(req.headers);
    if (!list.empty() && net::IsIP(list.front().Family())) {
      addr = base::NetAddr{"tcp", list.front().String(), 0};
    }
  }
  return addr;
}

asio::awaitable<void> RequestHandler::ServeHTTP(base::Context ctx, ServerRequest req, ResponseWriter& w) {
  const Config& c = opts_.config;
  if (!host_.empty() && !IsValidHTTPHost(req.host, host_)) {
    errors::LogInfo(ctx, "failed to validate host, request:", req.host, ", config:", host_);
    w.WriteHeader(404);
    co_return;
  }
  UrlParts url = SplitUrl(req.url);
  std::string reqPath = url.Path();
  if (!reqPath.starts_with(path_)) {
    errors::LogInfo(ctx, "failed to validate path, request:", reqPath, ", config:", path_);
    w.WriteHeader(404);
    co_return;
  }
  WriteResponseHeader(c, w.Header(), req.method, req.headers);
  // Set before the remaining checks, so the 400 and 500 answers below carry filler too; the 404
  // answers above do not.
  ApplyXPaddingToResponse(&w.Header(), ResponsePaddingConfig(c));
  // Answered before the padding check, so such a request needs no filler.
  if (req.method == "OPTIONS") {
    w.WriteHeader(200);
    co_return;
  }

  HttpRequest meta_req;
  meta_req.method = req.method;
  meta_req.url = req.url;
  meta_req.headers = req.headers;
  auto [padding, where] = ExtractXPaddingFromRequest(c, &meta_req, c.xpaddingobfsmode());
  Range bounds = GetNormalizedXPaddingBytes(c);
  if (!IsPaddingValid(c, padding, bounds.from, bounds.to, c.xpaddingmethod())) {
    errors::LogInfo(ctx, "invalid padding (", where, ") length:", static_cast<int64_t>(padding.size()));
    w.WriteHeader(400);
    co_return;
  }
  Meta meta = ExtractMetaFromRequest(c, meta_req, path_);
  const std::string& mode = c.mode();
  // Without a session id the request has to carry both directions itself, which the packet-up mode
  // does not permit.
  if (meta.session_id.empty() && !(mode.empty() || mode == "auto" || mode == "stream-one" || mode == "stream-up")) {
    errors::LogInfo(ctx, "stream-one mode is not allowed");
    w.WriteHeader(400);
    co_return;
  }
  std::shared_ptr<HttpSession> session;
  if (!meta.session_id.empty()) {
    session = upsertSession(meta.session_id);
    if (!session) {
      errors::LogInfo(ctx, "failed to make session ", meta.session_id, ": too many sessions");
      w.WriteHeader(500);
      co_return;
    }
  }

  // With a session, a GET without a sequence number is the download. A sequence number makes any
  // method a packet, and other methods without one stream their body. Requests without a session
  // go to Download.
  if (!meta.session_id.empty() && (req.method != "GET" || !meta.seq.empty())) {
    if (meta.seq.empty()) {
      co_await StreamUp(ctx, req, w, session);
    } else {
      co_await PacketUp(ctx, req, w, session, meta.seq);
    }
    co_return;
  }
  co_await Download(ctx, req, w, session, meta.session_id);
}

asio::awaitable<void> RequestHandler::StreamUp(base::Context ctx, ServerRequest& req, ResponseWriter& w,
                                               std::shared_ptr<HttpSession> s) {
  const Config& c = opts_.config;
  const std::string& mode = c.mode();
  if (!(mode.empty() || mode == "auto" || mode == "stream-up")) {
    errors::LogInfo(ctx, "stream-up mode is not allowed");
    w.WriteHeader(400);
    co_return;
  }
  auto conn = std::make_shared<HttpServerConn>(req.body, &w);
  Packet p;
  p.Reader = conn;
  // From here the session's connection reads this request's body through conn; success means that
  // it is queued, not that it was read.
  auto pushed = co_await s->uploadQueue->Push(ctx, std::move(p));
  if (!pushed) {
    errors::LogInfoInner(ctx, pushed.error(), "failed to upload (PushReader)");
    // The queue refuses a second stream for the same session, and uploads after it was closed.
    w.WriteHeader(409);
    (void)conn->Close();
    co_return;
  }
  w.Header().Set("X-Accel-Buffering", "no");
  w.Header().Set("Cache-Control", "no-store");
  // Sent while the upload is still running; KeepAlive may then write filler as the body of this
  // answer.
  w.WriteHeader(200);
  base::TaskGroup keepalive(ctx);
  if (!req.headers.Get("Referer").empty() && GetNormalizedScStreamUpServerSecs(c).to > 0) {
    keepalive.Spawn(KeepAlive(keepalive.ctx(), weak_.lock(), conn));
  }
  base::ContextDone done(ctx);
  // The request has to stay open while its body is read. Closing the session's queue closes conn,
  // which ends this wait.
  const int i = co_await base::FirstOf(conn->Done(), done);
  (void)i;
  (void)conn->Close();
  // KeepAlive writes through the borrowed w, so it is given up to a second to end before this
  // request returns.
  auto closed = co_await keepalive.Close(std::chrono::seconds(1), clock_);
  (void)closed;
}

asio::awaitable<void> RequestHandler::KeepAlive(base::Context ctx, std::shared_ptr<RequestHandler> self,
                                                std::shared_ptr<HttpServerConn> conn) {
  const Config& c = self->opts_.config;
  while (!ctx.Done()) {
    int32_t n = Rand(GetNormalizedXPaddingBytes(c));
    std::string pad(static_cast<size_t>(std::max(0, n)), 'X');
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(pad.data()), pad.size());
    auto wr = co_await conn->Write(ctx, data);
    // The write fails once conn is closed or the context cancelled, which ends the loop.
    if (!wr) co_return;
    int32_t secs = Rand(GetNormalizedScStreamUpServerSecs(c));
    auto slept = co_await base::Sleep(ctx, std::chrono::seconds(secs), self->clock_);
    if (!slept) co_return;
  }
}

asio::awaitable<void> RequestHandler::PacketUp(base::Context ctx, ServerRequest& req, ResponseWriter& w,
                                               std::shared_ptr<HttpSession> s, const std::string& seqText) {
  const Config& c = opts_.config;
  const std::string& mode = c.mode();
  if (!(mode.empty() || mode == "auto" || mode == "packet-up")) {
    errors::LogInfo(ctx, "packet-up mode is not allowed");
    w.WriteHeader(400);
    co_return;
  }
  const std::string placement = GetNormalizedUplinkDataPlacement(c);
  const std::string& key = c.uplinkdatakey();
  const int64_t limit = GetNormalizedScMaxEachPostBytes(c).to;

  std::string headerData, cookieData, bodyData;
  if (placement == "header" || placement == "auto") {
    std::string joined =
        JoinChunks(CanonicalHeaderKey(key) + "-", [&](const std::string& n) { return req.headers.Get(n); });
    // Decoded only after joining, so the sender may cut the base64 text at any character.
    auto d = DecodeBase64Url(joined);
    if (!d) {
      errors::LogInfo(ctx, "Invalid base64 in header's payload: ", d.error().Text());
      w.WriteHeader(400);
      co_return;
    }
    headerData = std::move(*d);
  }
  if (placement == "cookie" || placement == "auto") {
    std::string joined =
        JoinChunks(key + "_", [&](const std::string& n) { return CookieValue(req.headers, n).value_or(""); });
    auto d = DecodeBase64Url(joined);
    if (!d) {
      errors::LogInfo(ctx, "Invalid base64 in cookies' payload: ", d.error().Text());
      w.WriteHeader(400);
      co_return;
    }
    cookieData = std::move(*d);
  }
  if (placement == "body" || placement == "auto") {
    // A declared length over the limit is refused before the body is read.
    if (req.content_length > limit) {
      errors::LogInfo(ctx, TooLarge(limit));
      w.WriteHeader(413);
      co_return;
    }
    // Without a positive declared length one byte more than the limit is read: at a limit of 1000,
    // getting 1001 bytes is enough for the size check below to refuse the post.
    const size_t want =
        req.content_length > 0 ? static_cast<size_t>(req.content_length) : static_cast<size_t>(limit) + 1;
    std::vector<uint8_t> buf(want);
    size_t got = 0;
    std::optional<base::Error> err;
    while (got < want) {
      std::span<uint8_t> rest(buf.data() + got, want - got);
      auto n = co_await req.body->Read(ctx, rest);
      if (!n) {
        if (!base::IsEndOfStream(n.error())) err = n.error();
        break;
      }
      got += *n;
    }
    // The end of the body is normal when no length was declared, but an error when fewer bytes
    // came than promised.
    if (!err && req.content_length > 0 && got < want) err = base::UnexpectedEof();
    if (err) {
      errors::LogInfoInner(ctx, *err, "failed to read body payload");
      w.WriteHeader(400);
      co_return;
    }
    bodyData.assign(reinterpret_cast<const char*>(buf.data()), got);
  }
  std::string payload;
  if (placement == "header") {
    payload = std::move(headerData);
  } else if (placement == "cookie") {
    payload = std::move(cookieData);
  } else if (placement == "body") {
    // Copied, not moved: bodyData is looked at again below to choose the cache header.
    payload = bodyData;
  } else if (placement == "auto") {
    payload = headerData + cookieData + bodyData;
  }
  // Checked again for the joined payload, since "auto" adds up header, cookie and body parts that
  // may each fit alone.
  if (static_cast<int64_t>(payload.size()) > limit) {
    errors::LogInfo(ctx, TooLarge(limit));
    w.WriteHeader(413);
    co_return;
  }
  uint64_t seq = 0;
  auto [ptr, ec] = std::from_chars(seqText.data(), seqText.data() + seqText.size(), seq);
  // The whole text has to be a number: from_chars stops at the 'a' of "12a" without an error, and
  // only the pointer shows it.
  if (ec != std::errc() || ptr != seqText.data() + seqText.size()) {
    auto e = base::Error::New(base::Sprintf(
        "parsing %q: %s", seqText, ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    errors::LogInfoInner(ctx, e, "failed to upload (ParseUint)");
    w.WriteHeader(500);
    co_return;
  }
  Packet p;
  // The budget is shared by all sessions of the handler. The hold travels with the packet, so the
  // bytes stay counted until the packet is gone.
  p.Hold = budget_->Take(payload.size());
  if (!p.Hold) {
    errors::LogInfoInner(ctx, errors::New("too many bytes of posts buffered"), "failed to upload (PushPayload)");
    w.WriteHeader(500);
    co_return;
  }
  p.Payload = std::move(payload);
  p.Seq = seq;
  auto pushed = co_await s->uploadQueue->Push(ctx, std::move(p));
  if (!pushed) {
    errors::LogInfoInner(ctx, pushed.error(), "failed to upload (PushPayload)");
    w.WriteHeader(500);
    co_return;
  }
  // An empty body means that any payload came in headers or cookies, so the answer must not be
  // stored by a cache.
  if (bodyData.empty()) w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
}

asio::awaitable<void> RequestHandler::Download(base::Context ctx, ServerRequest& req, ResponseWriter& w,
                                               std::shared_ptr<HttpSession> s, const std::string& sessionId) {
  const Config& c = opts_.config;
  // Tells Reap to leave the session alone; from here this request closes and removes it.
  if (s) s->isFullyConnected.Set();
  w.Header().Set("X-Accel-Buffering", "no");
  w.Header().Set("Cache-Control", "no-store");
  if (!c.nosseheader()) w.Header().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);
  // Sends the headers at once, so the client sees the download open before its first bytes exist.
  auto flushed = co_await w.Flush(ctx);
  auto conn = std::make_shared<HttpServerConn>(req.body, &w);
  base::NetAddr local;
  {
    // SetLocalAddr may change the address meanwhile, so it is copied under the lock.
    std::lock_guard lk(localMu_);
    local = local_;
  }
  auto split = std::make_shared<SplitConn>(conn, s ? s->uploadQueue : nullptr, RemoteAddr(req), local);
  if (flushed && opts_.addConn) opts_.addConn(split);
  base::ContextDone done(ctx);
  // The connection writes through w, which belongs to this request, so the call stays here until
  // the connection is closed or the request cancelled.
  const int i = co_await base::FirstOf(conn->Done(), done);
  (void)i;
  split->Close();
  // The response writer ends with this request: no write of the connection may outlive it.
  co_await conn->Drain(std::chrono::seconds(5));
  if (s) {
    // Also closes the reader of a streamed upload, which lets its StreamUp request finish.
    auto r = co_await s->uploadQueue->Close();
    (void)r;
  } else {
    (void)req.body->Close();
  }
  if (s) RemoveSession(sessionId, s.get());
}

}  // namespace vorn::internet::splithttp
