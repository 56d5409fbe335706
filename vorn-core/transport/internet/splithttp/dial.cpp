#include "vorn-core/transport/internet/splithttp/dial.h"

#include <cstring>
#include <map>

#include "base/secure_conn.h"
#include "base/text.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/uuid/uuid.h"
#include "vorn-core/transport/internet/splithttp/client_h3.h"
#include "vorn-core/transport/internet/tcp/tcp.h"

namespace vorn::internet::splithttp {

namespace asio = boost::asio;
using base::Result;

namespace {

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
  void Close() override { (void)r_->Close(); }

 private:
  StreamReaderPtr r_;
};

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
  t.dial = [dial](base::Context ctx, std::string, std::string) { return dial(std::move(ctx)); };
  t.tls = httpVersion_ == "2" ? AlreadySecuredH2 : AlreadySecured;
  t.http2 = httpVersion_ == "2";
  t.keep_alive = httpVersion_ != "1.1";
  t.idle_timeout = std::chrono::seconds(300);
  base::http::ClientOptions o;
  o.transport = base::http::Transport::New(std::move(t));
  o.follow_redirects = false;
  client_ = std::make_shared<base::http::Client>(o);
}

// The stream tasks own what they use and outlive the client, which the reuse manager may drop
// while they run: they are the process's.
DefaultDialerClient::~DefaultDialerClient() = default;

asio::awaitable<void> DefaultDialerClient::RunStream(base::Context ctx, std::shared_ptr<base::http::Client> client,
                                                     base::http::Request req, bool uploadOnly,
                                                     std::shared_ptr<WaitReadCloser> reader,
                                                     std::shared_ptr<std::atomic<bool>> closed,
                                                     std::shared_ptr<base::Event> connected) {
  const std::string method = req.method;
  const std::string url = req.url;
  auto resp = co_await client->Do(ctx, std::move(req));
  if (!resp) {
    if (!uploadOnly) {
      closed->store(true);
      errors::LogInfoInner(ctx, resp.error(), "failed to ", method, " ", url);
    }
    connected->Set();
    (void)reader->Close();
    co_return;
  }
  connected->Set();
  if (resp->status != 200 || uploadOnly) {
    if (resp->status != 200 && !uploadOnly)
      errors::LogInfo(ctx, "unexpected status ", static_cast<int64_t>(resp->status));
    auto drained = co_await base::http::ReadBody(resp->body, 0);
    (void)drained;
    (void)reader->Close();
    co_return;
  }
  reader->Set(std::make_shared<BodyReader>(resp->body));
}

asio::awaitable<Result<OpenedStream>> DefaultDialerClient::OpenStream(base::Context ctx, std::string url,
                                                                      std::string sessionId, StreamReaderPtr body,
                                                                      bool uploadOnly) {
  HttpRequest req;
  req.method = body ? GetNormalizedUplinkHTTPMethod(transportConfig_) : "GET";
  req.url = std::move(url);
  req.has_body = body != nullptr;
  FillStreamRequest(transportConfig_, req, sessionId, "");
  base::http::Request request = ToRequest(req);
  if (body) request.body_stream = std::make_shared<ReaderSource>(body);
  auto reader = std::make_shared<WaitReadCloser>();
  auto connected = std::make_shared<base::Event>();
  auto trace = std::make_shared<base::http::Trace>();
  auto remote = std::make_shared<base::NetAddr>();
  std::weak_ptr<base::Event> weak = connected;
  trace->got_conn = [weak, remote](const base::http::ConnInfo& info) {
    *remote = info.remote;
    if (auto c = weak.lock()) c->Set();
  };
  base::Context detached = base::http::WithTrace(ctx.Detached(), trace);
  auto tasks = base::ProcessTasks();
  tasks->Spawn(RunStream(tasks->Bind(detached), client_, std::move(request), uploadOnly, reader, closed_, connected));
  base::ContextDone done(ctx);
  const int i = co_await base::FirstOf(*connected, done);
  if (i == 1) co_return base::Fail(*ctx.Err());
  OpenedStream out;
  out.reader = reader;
  out.remote = *remote;
  co_return out;
}

asio::awaitable<Result<void>> DefaultDialerClient::PostPacket(base::Context ctx, std::string url, std::string sessionId,
                                                              std::string seq, std::string payload) {
  HttpRequest req;
  req.method = GetNormalizedUplinkHTTPMethod(transportConfig_);
  req.url = std::move(url);
  FillPacketRequest(transportConfig_, req, sessionId, seq, std::move(payload));
  base::Context detached = ctx.Detached();
  if (httpVersion_ == "1.1") {
    auto r = co_await uploadRawPool_.Post(detached, req, sessionId);
    co_return r;
  }
  auto f = co_await client_->Fetch(detached, ToRequest(req), 0);
  if (!f) {
    closed_->store(true);
    co_return base::Fail(f.error());
  }
  if (f->status != 200) co_return base::Fail(errors::New(base::Sprintf("bad status code:%d", f->status)));
  co_return base::Ok();
}

asio::awaitable<void> DefaultDialerClient::Settle(base::Context ctx) {
  // Posts over HTTP/2 return with their answers.
  if (httpVersion_ == "1.1") co_await uploadRawPool_.Settle(ctx);
}

// ---- reuse table

namespace {

struct DialerConf {
  std::string dest;
  const void* settings;
  bool operator<(const DialerConf& o) const { return std::tie(dest, settings) < std::tie(o.dest, o.settings); }
};

std::map<DialerConf, std::shared_ptr<XmuxManager>>& Managers() {
  static std::map<DialerConf, std::shared_ptr<XmuxManager>> m;
  return m;
}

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

ClientAndEntry getHTTPClient(const base::Context& ctx, const net::Destination& dest,
                             const MemoryStreamConfigPtr& settings) {
  std::lock_guard lk(XmuxLock());
  DialerConf key{dest.String(), settings.get()};
  auto& m = Managers()[key];
  if (!m) {
    const auto* config = dynamic_cast<const Config*>(settings->ProtocolSettings.get());
    m = std::make_shared<XmuxManager>(config && config->has_xmux() ? &config->xmux() : nullptr,
                                      [dest, settings] { return createHTTPClient(dest, settings); });
  }
  XmuxClientPtr entry = m->GetXmuxClient(ctx);
  return {std::static_pointer_cast<DialerClient>(entry->conn), entry};
}

// ---- packet uploader

PacketUploader::PacketUploader(int64_t maxPostBytes, Range interval, PostFn post, base::Clock* clock)
    : maxPostBytes_(maxPostBytes),
      interval_(interval),
      post_(std::move(post)),
      clock_(clock ? *clock : base::SystemClock()),
      pipe_(static_cast<size_t>(std::max<int64_t>(
          1, (maxPostBytes - static_cast<int64_t>(kPipeChunk)) / static_cast<int64_t>(kPipeChunk)))) {}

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
    if (!failed_) failed_ = std::move(e);
  }
  pipe_.Close();
}

asio::awaitable<void> PacketUploader::Run(base::Context ctx, std::shared_ptr<PacketUploader> self) {
  struct ended {
    PacketUploader& u;
    ~ended() { u.done_.Set(); }
  } end{*self};
  uint64_t seq = 0;
  std::optional<base::MonoTime> last;
  std::string carry;
  for (;;) {
    std::string batch = std::move(carry);
    carry.clear();
    if (batch.empty()) {
      auto first = co_await self->pipe_.Receive(ctx);
      if (!first) co_return;
      batch = std::move(*first);
    }
    while (static_cast<int64_t>(batch.size()) < self->maxPostBytes_) {
      auto more = self->pipe_.TryReceive();
      if (!more) break;
      batch += *more;
    }
    if (static_cast<int64_t>(batch.size()) > self->maxPostBytes_) {
      carry = batch.substr(static_cast<size_t>(self->maxPostBytes_));
      batch.resize(static_cast<size_t>(self->maxPostBytes_));
    }
    if (self->interval_.from > 0) {
      base::Duration wait = std::chrono::milliseconds(Rand(self->interval_));
      if (last) wait -= self->clock_.Since(*last);
      if (wait > base::Duration::zero()) {
        auto slept = co_await base::Sleep(ctx, wait, self->clock_);
        if (!slept) co_return;
      }
    }
    last = self->clock_.Now();
    auto posted = co_await self->post_(ctx, std::to_string(seq), std::move(batch));
    if (!posted) {
      errors::LogInfoInner(ctx, posted.error(), "failed to send upload");
      self->Interrupt(posted.error());
      co_return;
    }
    ++seq;
  }
}

// ---- streamed uplink

asio::awaitable<Result<void>> SyncPipe::Write(base::Context ctx, std::span<const uint8_t> data) {
  if (data.empty()) co_return base::Ok();
  std::string chunk(reinterpret_cast<const char*>(data.data()), data.size());
  auto sent = co_await chunks_.Send(ctx, std::move(chunk));
  if (!sent) co_return base::Fail(ctx.Done() ? *ctx.Err() : base::ClosedPipe());
  auto taken = co_await taken_.Receive(ctx);
  if (!taken) co_return base::Fail(ctx.Done() ? *ctx.Err() : base::ClosedPipe());
  co_return base::Ok();
}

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
  if (off_ == pending_.size()) taken_.TrySend(true);
  co_return n;
}

Result<void> SyncPipe::Close() {
  closed_.store(true);
  chunks_.Close();
  taken_.Close();
  return base::Ok();
}

// ---- the connection

namespace {

asio::awaitable<void> CloseAfterUploads(std::shared_ptr<PacketUploader> uploader, std::shared_ptr<DialerClient> client,
                                        StreamReaderPtr reader) {
  auto timed = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  const base::Context bounded = timed.first;
  base::ContextDone done(bounded);
  const int which = co_await base::FirstOf(uploader->Done(), done);
  if (which == 0 && client) co_await client->Settle(bounded);
  timed.second();
  (void)reader->Close();
}

// Reads and writes end with their context and with Close: the response body's reads do not
// heed a context, so the body is read ahead by a task (PumpedReader).
class ClientConn : public base::Conn {
 public:
  ClientConn(StreamReaderPtr reader, std::shared_ptr<PacketUploader> uploader, std::shared_ptr<DialerClient> client,
             base::NetAddr remote, std::function<void()> onClose)
      : reader_(std::make_shared<PumpedReader>(std::move(reader), base::ProcessTasks())),
        uploader_(std::move(uploader)),
        client_(std::move(client)),
        remote_(std::move(remote)),
        onClose_(std::move(onClose)) {}
  ClientConn(StreamReaderPtr reader, std::shared_ptr<SyncPipe> pipe, base::NetAddr remote,
             std::function<void()> onClose)
      : reader_(std::make_shared<PumpedReader>(std::move(reader), base::ProcessTasks())),
        pipe_(std::move(pipe)),
        remote_(std::move(remote)),
        onClose_(std::move(onClose)) {}
  ~ClientConn() override { Close(); }
  asio::awaitable<Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override {
    if (gate_.Closed()) co_return base::Fail(base::Eof());
    auto op = gate_.Enter(ctx);
    auto n = co_await reader_->Read(op.ctx, buf);
    gate_.Leave(op.id);
    if (!n && ctx.Done()) co_return base::Fail(*ctx.Err());
    if (!n && gate_.Closed()) co_return base::Fail(base::Eof());
    co_return n;
  }
  asio::awaitable<Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override {
    if (gate_.Closed()) co_return base::Fail(ClosedConnError());
    auto op = gate_.Enter(ctx);
    Result<void> w;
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
    if (!gate_.Close()) return;
    if (onClose_) onClose_();
    if (pipe_) pipe_->CloseWrite();
    if (uploader_) {
      // The download ends the server's side of the session: it closes once the posts of
      // what was written before Close are sent, so those bytes are not lost.
      uploader_->Close();
      base::ProcessTasks()->Spawn(CloseAfterUploads(uploader_, client_, reader_));
      return;
    }
    (void)reader_->Close();
  }
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

 private:
  StreamReaderPtr reader_;
  std::shared_ptr<PacketUploader> uploader_;
  std::shared_ptr<DialerClient> client_;  // of the posts
  std::shared_ptr<SyncPipe> pipe_;
  base::NetAddr remote_;
  std::function<void()> onClose_;
  CloseGate gate_;
};

asio::awaitable<Result<void>> PostWith(std::shared_ptr<DialerClient> client, XmuxClientPtr entry, std::string url,
                                       std::string sessionId, base::Context ctx, std::string seq, std::string payload) {
  if (entry) entry->LeftRequests--;
  auto r = co_await client->PostPacket(ctx, url, sessionId, seq, std::move(payload));
  co_return r;
}

}  // namespace

asio::awaitable<Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest, MemoryStreamConfigPtr settings) {
  const auto* config = settings ? dynamic_cast<const Config*>(settings->ProtocolSettings.get()) : nullptr;
  if (!config) co_return base::Fail(errors::New("splithttp: stream settings without split-HTTP settings").AtError());
  const google::protobuf::Message* security = settings->SecuritySettings.get();
  const std::string version = DecideHTTPVersion(security);
  if (version == "3") dest.Network = net::Network::UDP;
  // The HTTP client's connections always go to `dest`; the URL's authority only names the
  // host in the requests.
  const std::string authority = AuthorityFor(*config, security, dest.Address.String());
  std::string url = SchemeFor(security) + "://" + authority + GetNormalizedPath(*config);
  auto [query, hasQuery] = GetNormalizedQuery(*config);
  if (hasQuery && !query.empty()) url += "?" + query;

  auto [client, entry] = getHTTPClient(ctx, dest, settings);
  const std::string mode = ResolveMode(config->mode(), security, config->has_downloadsettings());
  std::string sessionId;
  if (mode != "stream-one") sessionId = uuid::New().String();
  errors::LogInfo(ctx, base::Sprintf("XHTTP is dialing to %s, mode %s, HTTP version %s, host %s", dest.String(), mode,
                                     version, authority));
  if (config->has_downloadsettings()) {
    co_return base::Fail(errors::New("XHTTP downloadSettings are not supported yet").AtError());
  }
  std::function<void()> onClose = [entry] {
    if (entry) entry->OpenUsage--;
  };
  if (mode == "stream-one" || mode == "stream-up") {
    auto pipe = std::make_shared<SyncPipe>();
    if (entry) entry->OpenUsage++;
    StreamReaderPtr upBody = pipe;
    StreamReaderPtr reader;
    base::NetAddr remote;
    if (mode == "stream-one") {
      if (entry) entry->LeftRequests--;
      auto one = co_await client->OpenStream(ctx, url, "", upBody, false);
      if (!one) {
        if (entry) entry->OpenUsage--;
        co_return base::Fail(one.error());
      }
      reader = one->reader;
      remote = one->remote;
    } else {
      if (entry) entry->LeftRequests--;
      auto down = co_await client->OpenStream(ctx, url, sessionId, nullptr, false);
      if (!down) {
        if (entry) entry->OpenUsage--;
        co_return base::Fail(down.error());
      }
      reader = down->reader;
      remote = down->remote;
      if (entry) entry->LeftRequests--;
      auto up = co_await client->OpenStream(ctx, url, sessionId, upBody, true);
      if (!up) {
        if (entry) entry->OpenUsage--;
        (void)reader->Close();
        co_return base::Fail(up.error());
      }
    }
    co_return base::ConnPtr(std::make_shared<ClientConn>(reader, pipe, remote, onClose));
  }
  Range postBytes = GetNormalizedScMaxEachPostBytes(*config);
  if (postBytes.from < 1) co_return base::Fail(errors::New("`scMaxEachPostBytes` should be bigger than 0"));
  const int64_t maxPost = Rand(postBytes);
  if (entry) entry->OpenUsage++;
  if (entry) entry->LeftRequests--;
  auto opened = co_await client->OpenStream(ctx, url, sessionId, nullptr, false);
  if (!opened) {
    if (entry) entry->OpenUsage--;
    co_return base::Fail(opened.error());
  }
  PacketUploader::PostFn post = [client, entry, url, sessionId](base::Context c, std::string seq, std::string payload) {
    return PostWith(client, entry, url, sessionId, std::move(c), std::move(seq), std::move(payload));
  };
  auto uploader = std::make_shared<PacketUploader>(maxPost, GetNormalizedScMinPostsIntervalMs(*config), post);
  auto tasks = base::ProcessTasks();  // the uploader outlives the dial
  tasks->Spawn(PacketUploader::Run(tasks->ctx(), uploader));
  co_return base::ConnPtr(std::make_shared<ClientConn>(opened->reader, uploader, client, opened->remote, onClose));
}

}  // namespace vorn::internet::splithttp
