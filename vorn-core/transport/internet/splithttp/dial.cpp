/*
 * Opens the client side of a split-HTTP connection and presents its HTTP requests as one Conn.
 * Dial takes a request client from a table of reuse managers and opens either one two-way stream
 * or a download stream with a separate upload. Written bytes reach the upload through a SyncPipe
 * that feeds a streamed request body, or through a PacketUploader that cuts them into numbered
 * posts. Legs counts the connection on the reuse entries until ClientConn closes. Streams and
 * posts run as process tasks, so they outlast the call that started them; the reuse table and the
 * decoded download settings are guarded by XmuxLock.
 */
#include "vorn-core/transport/internet/splithttp/dial.h"

#include <cstring>
#include <map>

#include "base/secure_conn.h"
#include "base/text.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/uuid/uuid.h"
#include "vorn-core/transport/internet/reality/reality.h"
#include "vorn-core/transport/internet/splithttp/client_h3.h"
#include "vorn-core/transport/internet/tcp/tcp.h"
#include "vorn-core/transport/internet/websocket/browser_dialer.h"

namespace vorn::internet::splithttp {

namespace asio = boost::asio;
using base::Result;

namespace {

// Size limit of one item in the uploader's pipe, and also the unit in which the pipe's capacity is
// counted. With a post limit of 1000000 the pipe is made for (1000000 - 8192) / 8192 = 121 items;
// a small limit still leaves room for one.
constexpr size_t kPipeChunk = 8192;

// A response body as a stream reader. Close lets go of the body (a read in flight keeps
// its own): the body holds its request's context, whose values may hold the connection that
// owns this reader.
class BodyReader : public StreamReader {
 public:
  explicit BodyReader(base::http::BodyPtr b) : b_(std::move(b)) {}
  asio::awaitable<Result<size_t>> Read(base::Context, std::span<uint8_t> buf) override {
    base::http::BodyPtr b;
    {
      // The lock covers just the copying of the pointer. The read is awaited outside it on a
      // reference of its own, so Close need not wait for a read in flight.
      std::lock_guard lk(mu_);
      b = b_;
    }
    if (!b) co_return base::Fail(base::Eof());
    auto n = co_await b->Read(buf);
    co_return n;
  }
  Result<void> Close() override {
    base::http::BodyPtr b;
    {
      std::lock_guard lk(mu_);
      // Moving the pointer out makes a second Close do nothing and lets later reads end with Eof.
      b = std::move(b_);
    }
    if (b) b->Close();
    return base::Ok();
  }

 private:
  std::mutex mu_;
  base::http::BodyPtr b_;
};

// The dial function already ran TLS or REALITY: the HTTP client takes the secured
// connection as it is.
asio::awaitable<Result<base::SecureConnPtr>> AlreadySecured(base::Context, base::ConnPtr inner,
                                                            base::http::TlsClientConfig) {
  if (auto s = std::dynamic_pointer_cast<base::SecureConn>(inner)) co_return s;
  // The connection was handed over to this function, so it is closed here before the failure is
  // returned.
  inner->Close();
  co_return base::Fail(errors::New("splithttp: the dialled connection is not secured"));
}

// A secured connection that carries HTTP/2 whatever ALPN agreed (REALITY agrees none): how
// the HTTP client is told to speak HTTP/2 on it.
class AgreedH2 final : public base::SecureConn {
 public:
  explicit AgreedH2(base::SecureConnPtr s) : s_(std::move(s)) {}
  asio::awaitable<Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override {
    auto n = co_await s_->Read(ctx, buf);
    co_return n;
  }
  asio::awaitable<Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override {
    auto w = co_await s_->Write(ctx, data);
    co_return w;
  }
  void Close() override { s_->Close(); }
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  base::NetAddr LocalAddr() const override { return s_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { s_->SetWriteDeadline(t); }
  // Gives out the wrapped connection, so a caller that looks for the underlying type can step past
  // this wrapper.
  base::Conn* Inner() override { return s_.get(); }
  std::string NegotiatedProtocol() const override { return "h2"; }
  std::string Version() const override { return s_->Version(); }
  std::vector<std::vector<uint8_t>> PeerCertificates() const override { return s_->PeerCertificates(); }

 private:
  base::SecureConnPtr s_;
};

// Version "2": HTTP/2 on the secured connection.
asio::awaitable<Result<base::SecureConnPtr>> AlreadySecuredH2(base::Context ctx, base::ConnPtr inner,
                                                              base::http::TlsClientConfig cfg) {
  // The wrapper goes on after the check for a secured connection, so a plain one still fails here
  // instead of being announced as HTTP/2.
  auto s = co_await AlreadySecured(std::move(ctx), std::move(inner), std::move(cfg));
  if (!s) co_return base::Fail(s.error());
  co_return base::SecureConnPtr(std::make_shared<AgreedH2>(*s));
}

// A stream reader as the body source of a streamed request.
class ReaderSource : public base::http::BodySource {
 public:
  explicit ReaderSource(StreamReaderPtr r) : r_(std::move(r)) {}
  asio::awaitable<Result<size_t>> Read(base::Context ctx, std::span<uint8_t> buf) override {
    auto n = co_await r_->Read(ctx, buf);
    co_return n;
  }
  // When the HTTP client lets go of the body, the pipe behind it closes too, and a SyncPipe writer
  // still waiting for its chunk to be taken fails instead of waiting on.
  void Close() override { (void)r_->Close(); }

 private:
  StreamReaderPtr r_;
};

// Copies the fields except has_body; a streamed body is attached by the caller afterwards as
// body_stream.
base::http::Request ToRequest(const HttpRequest& r) {
  base::http::Request out;
  out.method = r.method;
  out.url = r.url;
  out.headers = r.headers;
  out.body = r.body;
  return out;
}

}  // namespace

// ---- DefaultDialerClient

DefaultDialerClient::DefaultDialerClient(Config config, std::string httpVersion, RawPostPool::DialFunc dialUploadConn)
    : transportConfig_(std::move(config)),
      httpVersion_(std::move(httpVersion)),
      closed_(std::make_shared<std::atomic<bool>>(false)),
      uploadRawPool_(dialUploadConn, closed_) {
  base::http::TransportOptions t;
  RawPostPool::DialFunc dial = dialUploadConn;
  // The network and address that the HTTP client asks for are ignored: the dial function already
  // has its destination bound, whatever host the URL names.
  t.dial = [dial](base::Context ctx, std::string, std::string) { return dial(std::move(ctx)); };
  t.tls = httpVersion_ == "2" ? AlreadySecuredH2 : AlreadySecured;
  t.http2 = httpVersion_ == "2";
  // Over HTTP/1.1 this client does not keep connections for a next request. It carries the streams
  // there, while the posts go through uploadRawPool_, which does its own reuse.
  t.keep_alive = httpVersion_ != "1.1";
  t.idle_timeout = std::chrono::seconds(300);
  // The XMUX keep-alive period: an HTTP/2 connection without a frame for that long is
  // pinged, so that a dead shared connection is found; 45 s when 0, no check when negative.
  const int64_t keepAlive = transportConfig_.has_xmux() ? transportConfig_.xmux().hkeepaliveperiod() : 0;
  if (keepAlive >= 0) t.read_idle_timeout = keepAlive == 0 ? std::chrono::seconds(45) : std::chrono::seconds(keepAlive);
  base::http::ClientOptions o;
  o.transport = base::http::Transport::New(std::move(t));
  // A redirect comes back as the answer itself and then counts as a failure, like other statuses
  // that are not 200.
  o.follow_redirects = false;
  client_ = std::make_shared<base::http::Client>(o);
}

// The stream tasks own what they use and outlive the client, which the reuse manager may drop
// while they run: they are the process's.
DefaultDialerClient::~DefaultDialerClient() = default;

// Settles both things that OpenStream hands out: `connected` is set on each path, and `reader`
// either gets the response body or is closed. It takes what it uses as arguments because the
// client object may be gone while it runs.
asio::awaitable<void> DefaultDialerClient::RunStream(base::Context ctx, std::shared_ptr<base::http::Client> client,
                                                     base::http::Request req, bool uploadOnly,
                                                     std::shared_ptr<WaitReadCloser> reader,
                                                     std::shared_ptr<std::atomic<bool>> closed,
                                                     std::shared_ptr<base::Event> connected) {
  // Copied before the request is moved away, since the log line of a failure still names them.
  const std::string method = req.method;
  const std::string url = req.url;
  auto resp = co_await client->Do(ctx, std::move(req));
  if (!resp) {
    // A failed download marks the shared client as closed. A failed upload-only stream does
    // neither that nor any logging.
    if (!uploadOnly) {
      closed->store(true);
      errors::LogInfoInner(ctx, resp.error(), "failed to ", method, " ", url);
    }
    // Set on failure too: without a connection the trace callback does not fire, and OpenStream
    // would go on waiting for it.
    connected->Set();
    (void)reader->Close();
    co_return;
  }
  connected->Set();
  if (resp->status != 200 || uploadOnly) {
    if (resp->status != 200 && !uploadOnly)
      errors::LogInfo(ctx, "unexpected status ", static_cast<int64_t>(resp->status));
    // This answer's body is not handed on, so it is dealt with here, and the reader is closed
    // because nothing will be set on it.
    auto drained = co_await base::http::ReadBody(resp->body, 0);
    (void)drained;
    (void)reader->Close();
    co_return;
  }
  reader->Set(std::make_shared<BodyReader>(resp->body));
}

// Returns once the request has a connection, not once the answer has arrived. The reader it gives
// out is filled later by RunStream, so a bad status shows up on reading and not as a failed open.
asio::awaitable<Result<OpenedStream>> DefaultDialerClient::OpenStream(base::Context ctx, std::string url,
                                                                      std::string sessionId, StreamReaderPtr body,
                                                                      bool uploadOnly) {
  HttpRequest req;
  req.method = body ? GetNormalizedUplinkHTTPMethod(transportConfig_) : "GET";
  req.url = std::move(url);
  req.has_body = body != nullptr;
  // A stream has no sequence number, so the empty text leaves it out. In stream-one mode the
  // session id is empty as well, and the URL stays as configured.
  FillStreamRequest(transportConfig_, req, sessionId, "");
  base::http::Request request = ToRequest(req);
  if (body) request.body_stream = std::make_shared<ReaderSource>(body);
  auto reader = std::make_shared<WaitReadCloser>();
  auto connected = std::make_shared<base::Event>();
  auto trace = std::make_shared<base::http::Trace>();
  auto addrs = std::make_shared<std::pair<base::NetAddr, base::NetAddr>>();  // remote, local
  // The trace holds the event weakly, so it does not keep it alive through the request's context.
  // The addresses are stored before the event is set, so they are in place when the wait below
  // wakes up; after a failure without a connection they stay empty.
  std::weak_ptr<base::Event> weak = connected;
  trace->got_conn = [weak, addrs](const base::http::ConnInfo& info) {
    *addrs = {info.remote, info.local};
    if (auto c = weak.lock()) c->Set();
  };
  // The request runs on the detached context, so the end of the dial's context does not by itself
  // end a stream that is already in use.
  base::Context detached = base::http::WithTrace(ctx.Detached(), trace);
  auto tasks = base::ProcessTasks();
  tasks->Spawn(RunStream(tasks->Bind(detached), client_, std::move(request), uploadOnly, reader, closed_, connected));
  base::ContextDone done(ctx);
  // Index 0 is the connection and index 1 the end of the caller's context. In the second case the
  // caller gets the context's error and no reader.
  const int i = co_await base::FirstOf(*connected, done);
  if (i == 1) co_return base::Fail(*ctx.Err());
  OpenedStream out;
  out.reader = reader;
  out.remote = addrs->first;
  out.local = addrs->second;
  co_return out;
}

// Sends one numbered batch, through the raw pool on HTTP/1.1 and through the HTTP client
// otherwise. On the raw path `written` is not set here; PostTask sets it after the return.
asio::awaitable<Result<void>> DefaultDialerClient::PostPacket(base::Context ctx, std::string url, std::string sessionId,
                                                              std::string seq, std::string payload,
                                                              std::shared_ptr<base::Event> written) {
  HttpRequest req;
  req.method = GetNormalizedUplinkHTTPMethod(transportConfig_);
  req.url = std::move(url);
  FillPacketRequest(transportConfig_, req, sessionId, seq, std::move(payload));
  base::Context detached = ctx.Detached();
  if (httpVersion_ == "1.1") {
    // A raw post returns once it is written; its answer is read when the connection is
    // next used.
    auto r = co_await uploadRawPool_.Post(detached, req, sessionId);
    co_return r;
  }
  // Signals that the request has gone out, well before its answer. The uploader can then start the
  // next post without waiting a round trip.
  if (written) {
    auto trace = std::make_shared<base::http::Trace>();
    trace->wrote_request = [written](const std::optional<base::Error>&) { written->Set(); };
    detached = base::http::WithTrace(detached, trace);
  }
  auto f = co_await client_->Fetch(detached, ToRequest(req), 0);
  if (!f) {
    // A failed exchange marks the whole client as closed. A status other than 200 fails this post
    // alone, as the connection itself worked.
    closed_->store(true);
    co_return base::Fail(f.error());
  }
  if (f->status != 200) co_return base::Fail(errors::New("bad status code:", base::http::StatusText(f->status)));
  co_return base::Ok();
}

asio::awaitable<void> DefaultDialerClient::Settle(base::Context ctx) {
  // Posts over HTTP/2 return with their answers.
  if (httpVersion_ == "1.1") co_await uploadRawPool_.Settle(ctx);
}

// ---- reuse table

namespace {

// Settings are compared by address and not by content, so two equal settings objects get separate
// managers. The factory given to a manager holds the settings, and while it lives their address
// cannot pass to another object and match the wrong entry.
struct DialerConf {
  std::string dest;
  const void* settings;
  bool operator<(const DialerConf& o) const { return std::tie(dest, settings) < std::tie(o.dest, o.settings); }
};

// Callers hold XmuxLock while they use the map; the function itself locks nothing.
std::map<DialerConf, std::shared_ptr<XmuxManager>>& Managers() {
  static std::map<DialerConf, std::shared_ptr<XmuxManager>> m;
  return m;
}

// Makes the client for the HTTP version that the security settings lead to. Nothing is dialled
// yet: the closures hold the destination and the settings, and run when the client needs a
// connection.
std::shared_ptr<DialerClient> createHTTPClient(const net::Destination& dest, const MemoryStreamConfigPtr& settings) {
  const auto* config = dynamic_cast<const Config*>(settings->ProtocolSettings.get());
  std::string version = DecideHTTPVersion(settings->SecuritySettings.get());
  if (version == "3") {
    H3Dial dial = [dest, settings](base::Context ctx) { return DialH3(std::move(ctx), dest, settings); };
    return std::make_shared<H3DialerClient>(config ? *config : Config{}, dial);
  }
  RawPostPool::DialFunc dial = [dest, settings](base::Context ctx) {
    return tcp::Dial(std::move(ctx), dest, settings);
  };
  return std::make_shared<DefaultDialerClient>(config ? *config : Config{}, version, dial);
}

}  // namespace

// Finds or makes the manager for this destination and these settings, then lets it choose a
// client. The entry is null for the browser's client, so callers test it before they count a use
// or a request on it.
ClientAndEntry getHTTPClient(const base::Context& ctx, const net::Destination& dest,
                             const MemoryStreamConfigPtr& settings) {
  // Through the browser (not under REALITY, which the browser cannot speak): nothing is
  // shared.
  if (browser_dialer::Default() && !dynamic_cast<const reality::Config*>(settings->SecuritySettings.get())) {
    const auto* config = dynamic_cast<const Config*>(settings->ProtocolSettings.get());
    return {std::make_shared<BrowserDialerClient>(config ? *config : Config{}), nullptr};
  }
  // One lock spans lookup, creation and choice, so two dials at once cannot make two managers for
  // the same key.
  std::lock_guard lk(XmuxLock());
  DialerConf key{dest.String(), settings.get()};
  auto& m = Managers()[key];
  if (!m) {
    const auto* config = dynamic_cast<const Config*>(settings->ProtocolSettings.get());
    m = std::make_shared<XmuxManager>(config && config->has_xmux() ? &config->xmux() : nullptr,
                                      [dest, settings] { return createHTTPClient(dest, settings); });
  }
  XmuxClientPtr entry = m->GetXmuxClient(ctx);
  // The cast holds because the factory above makes nothing but DialerClient objects.
  return {std::static_pointer_cast<DialerClient>(entry->conn), entry};
}

// ---- packet uploader

PacketUploader::PacketUploader(int64_t maxPostBytes, Range interval, NextFn next, base::Clock* clock)
    : maxPostBytes_(maxPostBytes),
      interval_(interval),
      next_(std::move(next)),
      clock_(clock ? *clock : base::SystemClock()),
      pipe_(static_cast<size_t>(std::max<int64_t>(
          1, (maxPostBytes - static_cast<int64_t>(kPipeChunk)) / static_cast<int64_t>(kPipeChunk)))) {}

// Returns when the bytes are queued, not when they are posted; a full pipe is what slows the
// writer down. A failed post therefore shows up on a later write, through failed_.
asio::awaitable<Result<void>> PacketUploader::Write(base::Context ctx, std::span<const uint8_t> data) {
  while (!data.empty()) {
    {
      std::lock_guard lk(mu_);
      if (failed_) co_return base::Fail(*failed_);
    }
    size_t n = std::min(data.size(), kPipeChunk);
    std::string chunk(reinterpret_cast<const char*>(data.data()), n);
    auto sent = co_await pipe_.Send(ctx, std::move(chunk));
    if (!sent) {
      std::lock_guard lk(mu_);
      // Interrupt stores its error before it closes the pipe, so a send that fails for that reason
      // reports the post's own error. For other causes it is ClosedPipe, and ClientConn puts the
      // context's error in its place if the context has ended.
      co_return base::Fail(failed_ ? *failed_ : base::ClosedPipe());
    }
    data = data.subspan(n);
  }
  co_return base::Ok();
}

void PacketUploader::Close() { pipe_.Close(); }

void PacketUploader::Interrupt(base::Error e) {
  {
    std::lock_guard lk(mu_);
    // The first error is kept; posts that fail after it do not replace it.
    if (!failed_) failed_ = std::move(e);
  }
  pipe_.Close();
}

bool PacketUploader::Failed() {
  std::lock_guard lk(mu_);
  return failed_.has_value();
}

// Runs one post apart from the loop. A failure interrupts the uploader before `written` is set, so
// when the loop wakes up from that event its Failed check already sees the error.
asio::awaitable<void> PacketUploader::PostTask(base::Context ctx, std::shared_ptr<PacketUploader> self, PostFn post,
                                               std::string seq, std::string payload,
                                               std::shared_ptr<base::Event> written,
                                               std::shared_ptr<base::Event> ended) {
  auto posted = co_await post(ctx, std::move(seq), std::move(payload), written);
  if (!posted) {
    errors::LogInfoInner(ctx, posted.error(), "failed to send upload");
    self->Interrupt(posted.error());
  }
  // Set whatever the outcome. This covers the raw HTTP/1.1 path and posts that fail before they
  // are written, where the loop would otherwise wait without end.
  written->Set();
  ended->Set();
}

// Gathers queued chunks into a batch, spaces the batches out and starts one post for each. The
// list of posts belongs to Run, which waits for the unfinished ones whichever way this loop ends.
asio::awaitable<void> PacketUploader::Loop(base::Context ctx, std::shared_ptr<PacketUploader> self,
                                           std::vector<std::shared_ptr<base::Event>>& posts) {
  uint64_t seq = 0;
  std::optional<base::MonoTime> last;
  std::string carry;
  for (;;) {
    std::string batch = std::move(carry);
    // A moved-from string has unspecified content, so it is emptied explicitly; leftovers would be
    // sent twice.
    carry.clear();
    if (batch.empty()) {
      auto first = co_await self->pipe_.Receive(ctx);
      if (!first) co_return;
      batch = std::move(*first);
    }
    // Takes what is queued already and does not wait for more. A lone small write goes out by
    // itself, while a busy writer fills its posts up to the limit.
    while (static_cast<int64_t>(batch.size()) < self->maxPostBytes_) {
      auto more = self->pipe_.TryReceive();
      if (!more) break;
      batch += *more;
    }
    if (static_cast<int64_t>(batch.size()) > self->maxPostBytes_) {
      // With a limit of 10000 and two chunks of 8192 the batch is 16384 bytes: 10000 go now, and
      // 6384 open the next batch ahead of newer data.
      carry = batch.substr(static_cast<size_t>(self->maxPostBytes_));
      batch.resize(static_cast<size_t>(self->maxPostBytes_));
    }
    // A lower bound of 0 or less turns the spacing off. The delay is drawn anew for each batch and
    // measured from the start of the previous post: with 30 ms drawn and 12 ms gone by, the loop
    // sleeps 18 ms. The first batch has no predecessor and waits the full delay.
    if (self->interval_.from > 0) {
      base::Duration wait = std::chrono::milliseconds(Rand(self->interval_));
      if (last) wait -= self->clock_.Since(*last);
      if (wait > base::Duration::zero()) {
        auto slept = co_await base::Sleep(ctx, wait, self->clock_);
        if (!slept) co_return;
      }
    }
    last = self->clock_.Now();
    // Asked for once per batch, because the upload client may have to be replaced between two
    // posts.
    Next next = self->next_();
    auto written = std::make_shared<base::Event>();
    auto ended = std::make_shared<base::Event>();
    // Finished posts are dropped, so on a long connection the list holds about as many events as
    // there are posts still running.
    std::erase_if(posts, [](const std::shared_ptr<base::Event>& e) { return e->IsSet(); });
    posts.push_back(ended);
    auto tasks = base::ProcessTasks();
    // The post runs on the process tasks' context and not on `ctx`, so the end of the loop does
    // not cut it off. Sequence numbers start at 0 and go up by one per batch.
    tasks->Spawn(PostTask(tasks->ctx(), self, next.post, std::to_string(seq), std::move(batch), written, ended));
    // Waiting until the request is written keeps the posts leaving in sequence order, while their
    // answers may still overlap.
    if (next.waitWritten) {
      auto w = co_await base::WaitFor(ctx, *written);
      if (!w) co_return;
    }
    ++seq;
    if (self->Failed()) co_return;
  }
}

// Done is set after the loop has ended and the remaining posts have finished, or once the context
// ends that wait. CloseAfterUploads relies on this before it closes the download.
asio::awaitable<void> PacketUploader::Run(base::Context ctx, std::shared_ptr<PacketUploader> self) {
  std::vector<std::shared_ptr<base::Event>> posts;
  co_await Loop(ctx, self, posts);
  for (const auto& ended : posts) {
    auto w = co_await base::WaitFor(ctx, *ended);
    if (!w) break;
  }
  self->done_.Set();
}

// ---- streamed uplink

asio::awaitable<Result<void>> SyncPipe::Write(base::Context ctx, std::span<const uint8_t> data) {
  // An empty chunk would make the reader return zero bytes, so none is sent.
  if (data.empty()) co_return base::Ok();
  std::string chunk(reinterpret_cast<const char*>(data.data()), data.size());
  auto sent = co_await chunks_.Send(ctx, std::move(chunk));
  if (!sent) co_return base::Fail(ctx.Done() ? *ctx.Err() : base::ClosedPipe());
  // The second half of the handover: the write returns after the reader has used up the whole
  // chunk, so at most one chunk per writer is under way.
  auto taken = co_await taken_.Receive(ctx);
  if (!taken) co_return base::Fail(ctx.Done() ? *ctx.Err() : base::ClosedPipe());
  co_return base::Ok();
}

// Closes the chunk side alone. The reader then ends with Eof, a normal end of the body, and the
// acknowledgement channel stays open for a chunk still being read.
void SyncPipe::CloseWrite() { chunks_.Close(); }

asio::awaitable<Result<size_t>> SyncPipe::Read(base::Context ctx, std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  if (off_ == pending_.size()) {
    auto c = co_await chunks_.Receive(ctx);
    if (!c) {
      if (ctx.Done()) co_return base::Fail(*ctx.Err());
      co_return base::Fail(closed_.load() ? base::ClosedPipe() : base::Eof());
    }
    pending_ = std::move(*c);
    off_ = 0;
  }
  size_t n = std::min(buf.size(), pending_.size() - off_);
  std::memcpy(buf.data(), pending_.data() + off_, n);
  off_ += n;
  // The writer is released once the chunk is used up. For 5000 bytes read into a 4096-byte buffer,
  // the first read gives 4096, the second 904, and the acknowledgement follows the second.
  if (off_ == pending_.size()) taken_.TrySend(true);
  co_return n;
}

// Gives out the rest of a partly read chunk, or else the next whole one, and acknowledges it at
// once. It shares pending_ and off_ with Read, so the two can be mixed but must not run at the
// same time.
asio::awaitable<Result<std::string>> SyncPipe::ReadChunk(base::Context ctx) {
  std::string out;
  if (off_ < pending_.size()) {
    out = off_ == 0 ? std::move(pending_) : pending_.substr(off_);
  } else {
    auto c = co_await chunks_.Receive(ctx);
    if (!c) {
      if (ctx.Done()) co_return base::Fail(*ctx.Err());
      co_return base::Fail(closed_.load() ? base::ClosedPipe() : base::Eof());
    }
    out = std::move(*c);
  }
  // After the move pending_ is unspecified. Clearing it together with off_ restores "offset equals
  // size", the state in which the next read goes to the channel.
  pending_.clear();
  off_ = 0;
  taken_.TrySend(true);
  co_return out;
}

Result<void> SyncPipe::Close() {
  // Stored before the channels close, since a reader woken by the closing looks at it to tell
  // ClosedPipe from Eof.
  closed_.store(true);
  chunks_.Close();
  taken_.Close();
  return base::Ok();
}

// ---- the connection

namespace {

// The request clients of one connection and the open uses it counts on their reuse entries:
// one on each distinct entry among the upload's and the download's. The packet-up uploader
// replaces a spent upload client, and the count moves with it.
class Legs {
 public:
  Legs(std::shared_ptr<DialerClient> upload, XmuxClientPtr uploadEntry, XmuxClientPtr downloadEntry)
      : upload_(std::move(upload)), uploadEntry_(std::move(uploadEntry)), downloadEntry_(std::move(downloadEntry)) {
    if (uploadEntry_) uploadEntry_->OpenUsage++;
    // When both directions share an entry it is counted once, and OnClose makes the same
    // comparison so that the numbers match.
    if (downloadEntry_ && downloadEntry_ != uploadEntry_) downloadEntry_->OpenUsage++;
  }
  std::pair<std::shared_ptr<DialerClient>, XmuxClientPtr> Upload() const {
    std::lock_guard lk(mu_);
    return {upload_, uploadEntry_};
  }
  void Replace(std::shared_ptr<DialerClient> client, XmuxClientPtr entry) {
    std::lock_guard lk(mu_);
    // After OnClose the uses are already taken off, and a new one would have nothing to take it
    // off again. If upload and download share entry A and the upload moves to B, B gains a use and
    // A keeps its one for the download.
    if (closes_.load() == 0 && entry != uploadEntry_) {
      if (entry && entry != downloadEntry_) entry->OpenUsage++;
      if (uploadEntry_ && uploadEntry_ != downloadEntry_) uploadEntry_->OpenUsage--;
    }
    upload_ = std::move(client);
    uploadEntry_ = std::move(entry);
  }
  // Only the first call takes the uses off.
  void OnClose() {
    // The counter goes up before the lock is taken. A Replace already inside finishes its move
    // first, and the new entry is the one released here; a later Replace sees the counter and
    // leaves the uses alone.
    if (closes_.fetch_add(1) != 0) return;
    std::lock_guard lk(mu_);
    if (uploadEntry_) uploadEntry_->OpenUsage--;
    if (downloadEntry_ && downloadEntry_ != uploadEntry_) downloadEntry_->OpenUsage--;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<DialerClient> upload_;
  XmuxClientPtr uploadEntry_;
  XmuxClientPtr downloadEntry_;
  std::atomic<int> closes_{0};
};

// Closes the download after the uploader is done and the posts' answers are settled. The five
// seconds cover both waits together, so a stuck post cannot hold the download open for good.
asio::awaitable<void> CloseAfterUploads(std::shared_ptr<PacketUploader> uploader, std::shared_ptr<Legs> legs,
                                        StreamReaderPtr reader) {
  auto timed = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  const base::Context bounded = timed.first;
  base::ContextDone done(bounded);
  const int which = co_await base::FirstOf(uploader->Done(), done);
  // Looked up after the wait, because the uploader may have changed its client while it sent the
  // last batches.
  std::shared_ptr<DialerClient> client = legs->Upload().first;
  if (which == 0 && client) co_await client->Settle(bounded);
  timed.second();
  (void)reader->Close();
}

// Reads and writes end with their context and with Close: the response body's reads do not
// heed a context, so the body is read ahead by a task (PumpedReader). The addresses are
// those of the HTTP connection that carries the downlink.
class ClientConn : public base::Conn {
 public:
  ClientConn(StreamReaderPtr reader, std::shared_ptr<PacketUploader> uploader, std::shared_ptr<SyncPipe> pipe,
             std::shared_ptr<Legs> legs, base::NetAddr remote, base::NetAddr local)
      : reader_(std::make_shared<PumpedReader>(std::move(reader), base::ProcessTasks())),
        uploader_(std::move(uploader)),
        pipe_(std::move(pipe)),
        legs_(std::move(legs)),
        remote_(std::move(remote)),
        local_(std::move(local)) {}
  ~ClientConn() override { Close(); }
  asio::awaitable<Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override {
    if (gate_.Closed()) co_return base::Fail(base::Eof());
    // The operation runs on the gate's context, through which Close can end it as well as the
    // caller. Leave must follow on both outcomes, so it comes before the result is looked at.
    auto op = gate_.Enter(ctx);
    auto n = co_await reader_->Read(op.ctx, buf);
    gate_.Leave(op.id);
    // The order decides which error the caller sees: its own context first, then the closed
    // connection, then what the stream reported.
    if (!n && ctx.Done()) co_return base::Fail(*ctx.Err());
    if (!n && gate_.Closed()) co_return base::Fail(base::Eof());
    co_return n;
  }
  asio::awaitable<Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override {
    if (gate_.Closed()) co_return base::Fail(ClosedConnError());
    auto op = gate_.Enter(ctx);
    Result<void> w;
    // Dial gives the connection either a pipe or an uploader and leaves the other null.
    if (pipe_) {
      w = co_await pipe_->Write(op.ctx, data);
    } else {
      w = co_await uploader_->Write(op.ctx, data);
    }
    gate_.Leave(op.id);
    if (!w && ctx.Done()) co_return base::Fail(*ctx.Err());
    if (!w && gate_.Closed()) co_return base::Fail(ClosedConnError());
    co_return w;
  }
  void Close() override {
    // The gate lets the first call through alone, so an explicit Close followed by the
    // destructor's does the work once.
    if (!gate_.Close()) return;
    legs_->OnClose();
    // Ends the request body with Eof instead of an error, so the upload finishes as a complete
    // body.
    if (pipe_) pipe_->CloseWrite();
    if (uploader_) {
      // The download ends the server's side of the session: it closes once the posts of
      // what was written before Close are sent, so those bytes are not lost.
      uploader_->Close();
      // The task gets references of its own to uploader, legs and reader, since this may run in
      // the destructor and the connection is then gone before the posts are.
      base::ProcessTasks()->Spawn(CloseAfterUploads(uploader_, legs_, reader_));
      return;
    }
    (void)reader_->Close();
  }
  base::NetAddr LocalAddr() const override { return local_; }
  base::NetAddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

 private:
  StreamReaderPtr reader_;
  std::shared_ptr<PacketUploader> uploader_;
  std::shared_ptr<SyncPipe> pipe_;
  std::shared_ptr<Legs> legs_;
  base::NetAddr remote_;
  base::NetAddr local_;
  CloseGate gate_;
};

// The request URL: scheme, authority, then the settings' path and query.
std::string RequestUrl(const Config& c, const google::protobuf::Message* security, const std::string& authority) {
  std::string url = SchemeFor(security) + "://" + authority + GetNormalizedPath(c);
  auto [query, hasQuery] = GetNormalizedQuery(c);
  // A setting such as "/p/?" has a query that is present but empty; no bare "?" is sent for it.
  if (hasQuery && !query.empty()) url += "?" + query;
  return url;
}

// The decoded download settings of the stream settings, made once and kept with them;
// under the reuse managers' lock.
Result<MemoryStreamConfigPtr> DownloadSettingsOf(const MemoryStreamConfigPtr& settings, const Config& config) {
  std::lock_guard lk(XmuxLock());
  // Keeping one decoded object does more than save work: the reuse table compares settings by
  // address, so decoding again for each dial would give each dial a manager of its own, and
  // downloads would never share a connection.
  if (settings->DownloadSettings) return settings->DownloadSettings;
  auto decoded = ToMemoryStreamConfig(
      std::make_shared<const ::vorn::transport::internet::StreamConfig>(config.downloadsettings()));
  if (!decoded) return base::Fail(decoded.error());
  if (settings->SocketSettings && settings->SocketSettings->penetrate()) {
    (*decoded)->SocketSettings = settings->SocketSettings;
  }
  settings->DownloadSettings = *decoded;
  return *decoded;
}

// The post of the next batch (the uploader's step 5): one left request less on the upload
// entry; a spent or expired entry gives way to the client that the reuse manager picks now.
PacketUploader::Next NextPost(const std::shared_ptr<Legs>& legs, const net::Destination& dest,
                              const MemoryStreamConfigPtr& settings, const std::string& url,
                              const std::string& sessionId) {
  auto [client, entry] = legs->Upload();
  if (entry) {
    // The count goes down before the test. With 1 request left the result is 0, so this very post
    // already goes out on the replacement.
    const int32_t left = --entry->LeftRequests;
    const bool expired = entry->UnreusableAt && base::SystemClock().Now() > *entry->UnreusableAt;
    if (left <= 0 || expired) {
      // An empty context is used because the uploader calls this long after the dial and its
      // context may have ended.
      ClientAndEntry fresh = getHTTPClient(base::Context(), dest, settings);
      legs->Replace(fresh.client, fresh.entry);
      client = fresh.client;
      entry = fresh.entry;
    }
  }
  PacketUploader::Next next;
  // The browser's posts are not waited for.
  next.waitWritten = dynamic_cast<BrowserDialerClient*>(client.get()) == nullptr;
  // The closure holds the client chosen for this batch, so a later replacement does not touch
  // posts that are still running.
  next.post = [client, url, sessionId](base::Context ctx, std::string seq, std::string payload,
                                       std::shared_ptr<base::Event> written) {
    return client->PostPacket(std::move(ctx), url, sessionId, std::move(seq), std::move(payload), std::move(written));
  };
  return next;
}

}  // namespace

// Opens the streams that the mode needs and wraps them in a ClientConn. The download is opened
// before the upload, and its connection supplies the addresses that the Conn reports.
asio::awaitable<Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest, MemoryStreamConfigPtr settings) {
  const auto* config = settings ? dynamic_cast<const Config*>(settings->ProtocolSettings.get()) : nullptr;
  if (!config) co_return base::Fail(errors::New("splithttp: stream settings without split-HTTP settings").AtError());
  const google::protobuf::Message* security = settings->SecuritySettings.get();
  const std::string version = DecideHTTPVersion(security);
  // Changed before the client lookup, since the destination is both part of the reuse key and what
  // the dial functions are bound to.
  if (version == "3") dest.Network = net::Network::UDP;
  // The HTTP client's connections always go to `dest`; the URL's authority only names the
  // host in the requests.
  const std::string authority = AuthorityFor(*config, security, dest.Address.String());
  const std::string url = RequestUrl(*config, security, authority);

  auto [client, entry] = getHTTPClient(ctx, dest, settings);
  const std::string mode = ResolveMode(config->mode(), security, config->has_downloadsettings());
  std::string sessionId;
  // The id lets the server join the separate upload and download requests. In stream-one mode a
  // single request carries both directions and needs none.
  if (mode != "stream-one") sessionId = uuid::New().String();
  errors::LogInfo(ctx, base::Sprintf("XHTTP is dialing to %s, mode %s, HTTP version %s, host %s", dest.String(), mode,
                                     version, authority));

  // Without download settings both directions use the same client, entry and URL.
  std::shared_ptr<DialerClient> downClient = client;
  XmuxClientPtr downEntry = entry;
  std::string downUrl = url;
  if (config->has_downloadsettings()) {
    auto down = DownloadSettingsOf(settings, *config);
    if (!down) co_return base::Fail(down.error());
    const MemoryStreamConfigPtr& ds = *down;
    const auto* downConfig = dynamic_cast<const Config*>(ds->ProtocolSettings.get());
    if (!downConfig) co_return base::Fail(errors::New("XHTTP downloadSettings must use the splithttp transport"));
    if (!ds->Destination) co_return base::Fail(errors::New("XHTTP downloadSettings need an address and a port"));
    net::Destination downDest = *ds->Destination;
    const google::protobuf::Message* downSecurity = ds->SecuritySettings.get();
    const std::string downVersion = DecideHTTPVersion(downSecurity);
    if (downVersion == "3") downDest.Network = net::Network::UDP;
    const std::string downAuthority = AuthorityFor(*downConfig, downSecurity, downDest.Address.String());
    downUrl = RequestUrl(*downConfig, downSecurity, downAuthority);
    ClientAndEntry d = getHTTPClient(ctx, downDest, ds);
    downClient = d.client;
    downEntry = d.entry;
    errors::LogInfo(ctx, base::Sprintf("XHTTP is downloading from %s, mode %s, HTTP version %s, host %s",
                                       downDest.String(), "stream-down", downVersion, downAuthority));
  }

  Range postBytes = GetNormalizedScMaxEachPostBytes(*config);
  // Whatever is neither of the two stream modes is treated as packet-up.
  const bool packetUp = mode != "stream-one" && mode != "stream-up";
  // With a limit of 0 the loop would cut each batch down to nothing and carry all of it over,
  // posting empty bodies without end.
  if (packetUp && postBytes.from < 1) {
    co_return base::Fail(errors::New("`scMaxEachPostBytes` should be bigger than 0"));
  }
  // Made after the checks that can return early, because it counts its uses at once and has no
  // destructor to take them off. Each failure below therefore calls OnClose itself.
  auto legs = std::make_shared<Legs>(client, entry, downEntry);
  if (mode == "stream-one") {
    auto pipe = std::make_shared<SyncPipe>();
    // A stream uses up one of the entry's allowed requests, just as a post does.
    if (entry) entry->LeftRequests--;
    auto one = co_await client->OpenStream(ctx, url, "", pipe, false);
    if (!one) {
      legs->OnClose();
      co_return base::Fail(one.error());
    }
    co_return base::ConnPtr(std::make_shared<ClientConn>(one->reader, nullptr, pipe, legs, one->remote, one->local));
  }
  if (downEntry) downEntry->LeftRequests--;
  auto down = co_await downClient->OpenStream(ctx, downUrl, sessionId, nullptr, false);
  if (!down) {
    legs->OnClose();
    co_return base::Fail(down.error());
  }
  if (mode == "stream-up") {
    auto pipe = std::make_shared<SyncPipe>();
    if (entry) entry->LeftRequests--;
    // Upload-only: the reader of this stream is not used, and the data comes in through the
    // download opened above.
    auto up = co_await client->OpenStream(ctx, url, sessionId, pipe, true);
    if (!up) {
      // The download is already open at this point, so a failed upload has to release both the
      // counted uses and that stream.
      legs->OnClose();
      (void)down->reader->Close();
      co_return base::Fail(up.error());
    }
    co_return base::ConnPtr(std::make_shared<ClientConn>(down->reader, nullptr, pipe, legs, down->remote, down->local));
  }
  // The size limit is drawn once and holds for the whole connection, whereas the delay between
  // posts is drawn again for each batch.
  const int64_t maxPost = Rand(postBytes);
  PacketUploader::NextFn next = [legs, dest, settings, url, sessionId] {
    return NextPost(legs, dest, settings, url, sessionId);
  };
  auto uploader = std::make_shared<PacketUploader>(maxPost, GetNormalizedScMinPostsIntervalMs(*config), next);
  auto tasks = base::ProcessTasks();  // the uploader outlives the dial
  // Started on the process tasks' context and not on `ctx`, which may end as soon as the dial
  // returns.
  tasks->Spawn(PacketUploader::Run(tasks->ctx(), uploader));
  co_return base::ConnPtr(
      std::make_shared<ClientConn>(down->reader, uploader, nullptr, legs, down->remote, down->local));
}

}  // namespace vorn::internet::splithttp
