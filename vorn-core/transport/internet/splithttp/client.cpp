/*
 * Settles how a split-HTTP dial talks to its server, hands out request clients under reuse limits,
 * and sends posts through a browser dialer or over raw HTTP/1.1 connections. GetXmuxClient() first
 * drops spent clients, then builds or picks one, all on state that has no lock of its own.
 * WaitReadCloser joins a reader already handed out with a body that arrives later, whichever of
 * Set() and Close() comes first. RawPostPool writes a post, keeps the connection while it still
 * owes the answer, and reads that answer before the next write there, so success from Post() means
 * sent, not accepted.
 */
#include "vorn-core/transport/internet/splithttp/client.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <deque>

#include "base/text.h"
#include "vorn-core/common/crypto/rand.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/transport/internet/reality/reality.h"
#include "vorn-core/transport/internet/tls/config.h"
#include "vorn-core/transport/internet/websocket/browser_dialer.h"

namespace vorn::internet::splithttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using base::Result;
using TlsConfig = ::vorn::transport::internet::tls::Config;
using RealityConfig = ::vorn::transport::internet::reality::Config;

// The protocol list decides only when it has exactly one entry: a lone "h3" gives "3", while "h2"
// with "http/1.1", an empty list or a lone "h2" gives "2". REALITY is fixed at "2". Null settings
// fail both casts and end at "1.1".
std::string DecideHTTPVersion(const google::protobuf::Message* security) {
  if (dynamic_cast<const RealityConfig*>(security)) return "2";
  if (const auto* t = dynamic_cast<const TlsConfig*>(security)) {
    if (t->next_protocol_size() == 1) {
      if (t->next_protocol(0) == "http/1.1") return "1.1";
      if (t->next_protocol(0) == "h3") return "3";
    }
    return "2";
  }
  return "1.1";
}

// An unknown mode is not an error: it ends as "packet-up", as automatic mode does without REALITY.
// An explicit "stream-one" is kept even when the download has settings of its own; only automatic
// mode looks at that flag.
std::string ResolveMode(const std::string& mode, const google::protobuf::Message* security, bool hasDownloadSettings) {
  if (mode.empty() || mode == "auto") {
    if (dynamic_cast<const RealityConfig*>(security)) return hasDownloadSettings ? "stream-up" : "stream-one";
    return "packet-up";
  }
  if (mode == "stream-one" || mode == "stream-up") return mode;
  return "packet-up";
}

std::string SchemeFor(const google::protobuf::Message* security) {
  return dynamic_cast<const RealityConfig*>(security) || dynamic_cast<const TlsConfig*>(security) ? "https" : "http";
}

// An empty string counts as unset at each step, and null settings fall through both casts to
// `fallback`.
std::string AuthorityFor(const Config& c, const google::protobuf::Message* security, const std::string& fallback) {
  if (!c.host().empty()) return c.host();
  if (const auto* t = dynamic_cast<const TlsConfig*>(security); t && !t->server_name().empty()) return t->server_name();
  if (const auto* r = dynamic_cast<const RealityConfig*>(security); r && !r->server_name().empty()) {
    return r->server_name();
  }
  return fallback;
}

// ---- XMUX

std::mutex& XmuxLock() {
  static std::mutex mu;
  return mu;
}

// The concurrency and connection limits are drawn once here and hold for the manager's whole life;
// the per-client limits are drawn anew for each client. A null config means a default one. A
// passed clock is kept by reference, so it must outlive the manager.
XmuxManager::XmuxManager(const XmuxConfig* config, Factory factory, base::Clock* clock)
    : xmuxConfig_(config ? *config : XmuxConfig{}),
      concurrency_(Rand(GetNormalizedMaxConcurrency(&xmuxConfig_))),
      connections_(Rand(GetNormalizedMaxConnections(&xmuxConfig_))),
      newConnFunc_(std::move(factory)),
      clock_(clock ? *clock : base::SystemClock()) {}

XmuxClientPtr XmuxManager::newXmuxClient() {
  auto c = std::make_shared<XmuxClient>();
  c->conn = newConnFunc_();
  // The dial that creates the client uses up one reuse, hence the minus one: a draw of 3 leaves 2
  // later picks, and a draw of 1 leaves 0, so the next sweep drops the client. Without a limit
  // leftUsage stays at -1, which the sweep does not match.
  int32_t reuse = Rand(GetNormalizedCMaxReuseTimes(&xmuxConfig_));
  if (reuse > 0) c->leftUsage = reuse - 1;
  int32_t requests = Rand(GetNormalizedHMaxRequestTimes(&xmuxConfig_));
  // The sweep treats 0 or less as spent, so "no limit" has to be a large number here, not zero.
  c->LeftRequests = requests > 0 ? requests : 2147483647;
  int32_t secs = Rand(GetNormalizedHMaxReusableSecs(&xmuxConfig_));
  if (secs > 0) c->UnreusableAt = clock_.Now() + std::chrono::seconds(secs);
  xmuxClients_.push_back(c);
  return c;
}

XmuxClientPtr XmuxManager::GetXmuxClient(const base::Context& ctx) {
  const base::MonoTime now = clock_.Now();
  // Sweeping comes first so that the size checks and the pick below see only usable clients.
  // Erasing gives up just the manager's share: a connection still holding the pointer keeps its
  // client alive.
  std::erase_if(xmuxClients_, [&](const XmuxClientPtr& c) {
    bool closed = c->conn->IsClosed();
    bool expired = c->UnreusableAt && now > *c->UnreusableAt;
    if (closed || c->leftUsage == 0 || c->LeftRequests.load() <= 0 || expired) {
      errors::LogDebug(ctx, "XMUX: removing xmuxClient, IsClosed() = ", closed, ", OpenUsage = ", c->OpenUsage.load(),
                       ", leftUsage = ", c->leftUsage, ", LeftRequests = ", c->LeftRequests.load(),
                       ", UnreusableAt = ", expired);
      return true;
    }
    return false;
  });
  if (xmuxClients_.empty()) {
    errors::LogDebug(ctx, "XMUX: creating xmuxClient because xmuxClients is empty");
    return newXmuxClient();
  }
  // Until the list reaches connections_, each call adds a client, even when the existing ones are
  // idle. With a limit of 3 and nothing dropped, the first three calls create and the fourth is
  // the first to share.
  if (connections_ > 0 && static_cast<int32_t>(xmuxClients_.size()) < connections_) {
    errors::LogDebug(ctx, "XMUX: creating xmuxClient because maxConnections was not hit, xmuxClients = ",
                     static_cast<int64_t>(xmuxClients_.size()));
    return newXmuxClient();
  }
  std::vector<XmuxClientPtr> candidates;
  for (const auto& c : xmuxClients_) {
    // A limit below 1 means no limit. OpenUsage is only read here; whoever uses the client has to
    // keep it up to date.
    if (concurrency_ < 1 || c->OpenUsage.load() < concurrency_) candidates.push_back(c);
  }
  if (candidates.empty()) {
    errors::LogDebug(ctx, "XMUX: creating xmuxClient because maxConcurrency was hit, xmuxClients = ",
                     static_cast<int64_t>(xmuxClients_.size()));
    // This can take the list past connections_: a full set of busy clients grows rather than
    // exceeding the concurrency limit.
    return newXmuxClient();
  }
  // Relies on RandBetween leaving out its upper bound, since an index equal to the size would be
  // out of range.
  auto pick = candidates[static_cast<size_t>(crypto::RandBetween(0, static_cast<int64_t>(candidates.size())))];
  // The test for a positive value keeps the unlimited -1 from being counted down.
  if (pick->leftUsage > 0) --pick->leftUsage;
  return pick;
}

// ---- WaitReadCloser

void WaitReadCloser::Set(StreamReaderPtr body) {
  bool late = false;
  {
    std::lock_guard lk(mu_);
    body_ = body;
    // Storing the body and firing the event under one lock settles the race with Close(). If
    // Close() fired it first, Set() on the event reports false and the body has no one left to
    // close it but this method.
    late = !wait_.Set();
  }
  if (late) (void)body->Close();
}

asio::awaitable<Result<size_t>> WaitReadCloser::Read(base::Context ctx, std::span<uint8_t> buf) {
  StreamReaderPtr body;
  {
    std::lock_guard lk(mu_);
    body = body_;
  }
  if (!body) {
    // The mutex is released before waiting: Set() needs it to deliver the body, and a std::mutex
    // must not be held across a suspension that may resume on another thread.
    base::ContextDone done(ctx);
    const int i = co_await base::FirstOf(wait_, done);
    if (i == 1) co_return base::Fail(*ctx.Err());
    std::lock_guard lk(mu_);
    body = body_;
  }
  // The event fired without a body, which means Close() came before any response.
  if (!body) co_return base::Fail(base::ClosedPipe());
  auto n = co_await body->Read(ctx, buf);
  co_return n;
}

Result<void> WaitReadCloser::Close() {
  StreamReaderPtr body;
  {
    std::lock_guard lk(mu_);
    if (body_) {
      body = body_;
    } else {
      // Wakes a waiting Read() and also leaves the mark by which a later Set() knows to close its
      // body.
      wait_.Set();
    }
  }
  if (body) return body->Close();
  return base::Ok();
}

// ---- browser client

bool BrowserDialerClient::IsClosed() const { return false; }

namespace {

// The download that the browser streams: the control connection's messages.
class BrowserBody : public StreamReader {
 public:
  explicit BrowserBody(base::ConnPtr c) : c_(std::move(c)) {}
  asio::awaitable<Result<size_t>> Read(base::Context ctx, std::span<uint8_t> buf) override {
    auto n = co_await c_->Read(ctx, buf);
    co_return n;
  }
  Result<void> Close() override {
    c_->Close();
    return base::Ok();
  }

 private:
  base::ConnPtr c_;
};

// The request's cookies, taken out of its header set: the page sets them itself.
browser_dialer::Cookies TakeCookies(base::http::Headers& headers) {
  browser_dialer::Cookies cookies;
  for (auto& [k, v] : ParseCookies(headers)) cookies.emplace(k, v);
  headers.Del("Cookie");
  return cookies;
}

}  // namespace

asio::awaitable<Result<OpenedStream>> BrowserDialerClient::OpenStream(base::Context ctx, std::string url,
                                                                      std::string sessionId, StreamReaderPtr body,
                                                                      bool) {
  // Only downloads can be streamed this way, so the upload has to go through PostPacket().
  if (body) co_return base::Fail(errors::New("bidirectional streaming for browser dialer not implemented yet"));
  auto dialer = browser_dialer::Default();
  if (!dialer) co_return base::Fail(errors::New("browser dialer is not available"));
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  FillStreamRequest(transportConfig_, req, sessionId, "");
  browser_dialer::Cookies cookies = TakeCookies(req.headers);
  auto c = co_await dialer->DialGet(ctx, req.url, req.headers, std::move(cookies));
  if (!c) co_return base::Fail(c.error());
  OpenedStream out;
  out.remote = (*c)->RemoteAddr();
  out.local = (*c)->LocalAddr();
  out.reader = std::make_shared<BrowserBody>(*c);
  co_return out;
}

asio::awaitable<Result<void>> BrowserDialerClient::PostPacket(base::Context ctx, std::string url, std::string sessionId,
                                                              std::string seq, std::string payload,
                                                              std::shared_ptr<base::Event> written) {
  auto dialer = browser_dialer::Default();
  if (!dialer) co_return base::Fail(errors::New("browser dialer is not available"));
  HttpRequest req;
  req.method = GetNormalizedUplinkHTTPMethod(transportConfig_);
  req.url = url;
  FillPacketRequest(transportConfig_, req, sessionId, seq, std::move(payload));
  browser_dialer::Cookies cookies = TakeCookies(req.headers);
  // The payload may have been placed outside the body, in which case the request goes out with an
  // empty one.
  std::string body = req.has_body ? std::move(req.body) : std::string();
  auto r = co_await dialer->DialWithBody(ctx, req.method, req.url, req.headers, std::move(cookies), std::move(body));
  // Set after the dialer returns, on failure as well as success. The early return without a dialer
  // leaves it unset, so a caller must also watch the result.
  if (written) written->Set();
  co_return r;
}

// ---- raw HTTP/1.1 posts

Result<std::string> SerializeH1Request(const HttpRequest& req) {
  auto url = base::http::ParseUrl(req.url);
  if (!url) return base::Fail(url.error());
  std::string out;
  out.reserve(req.body.size() + 512);
  out += req.method + " " + url->target + " HTTP/1.1\r\n";
  out += "Host: " + (req.headers.Has("Host") ? req.headers.Get("Host") : url->Authority()) + "\r\n";
  for (const auto& [k, v] : req.headers.List()) {
    // Both headers are written by this function itself; copying them from the set would send them
    // twice.
    if (base::http::EqualFold(k, "Host") || base::http::EqualFold(k, "Content-Length")) continue;
    out += k + ": " + v + "\r\n";
  }
  // Written even for an empty body, as "Content-Length: 0", so the server knows where the request
  // ends on a connection that stays open.
  out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n\r\n";
  out += req.body;
  return out;
}

// One kept connection. A post or Settle() takes it out of idle_ while working on it, so its fields
// need no lock. RespBuf lives here and not in the reader because one read may bring bytes beyond
// the current answer.
struct RawPostPool::H1Conn {
  base::ConnPtr Conn;
  beast::flat_buffer RespBuf;
  int UnreadedResponsesCount = 0;
  std::deque<std::string> Owners;  // of the unread answers, oldest first
};

RawPostPool::~RawPostPool() {
  std::lock_guard lk(mu_);
  for (auto& c : idle_) c->Conn->Close();
}

size_t RawPostPool::Idle() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

namespace {

// Reads one answer; its status.
asio::awaitable<Result<int>> ReadAnswer(base::Context ctx, RawPostPool::H1Conn& c) {
  bhttp::response_parser<bhttp::string_body> p;
  // A body or header above 65536 bytes makes the answer fail; the body is parsed only to find its
  // end, since just the status is returned.
  p.body_limit(64 * 1024);
  p.header_limit(64 * 1024);
  for (;;) {
    if (c.RespBuf.size() > 0) {
      beast::error_code ec;
      // One call may stop early, for instance after the header, so the loop feeds the parser again
      // while it consumes bytes. When it takes none, the rest stays in the buffer and more is read
      // behind it.
      size_t used = p.put(c.RespBuf.data(), ec);
      c.RespBuf.consume(used);
      if (p.is_done()) co_return static_cast<int>(p.get().result_int());
      if (ec && ec != bhttp::error::need_more) co_return base::Fail(base::Error::New(ec.message()));
      if (used > 0) continue;
    }
    auto space = c.RespBuf.prepare(4096);
    std::span<uint8_t> into(static_cast<uint8_t*>(space.data()), space.size());
    auto n = co_await c.Conn->Read(ctx, into);
    if (!n) {
      // An answer without a stated length ends with the connection, so end of stream completes it
      // if the parser accepts that; otherwise the read error stands.
      if (base::IsEndOfStream(n.error()) && p.got_some()) {
        beast::error_code ec;
        p.put_eof(ec);
        if (!ec && p.is_done()) co_return static_cast<int>(p.get().result_int());
      }
      co_return base::Fail(n.error());
    }
    c.RespBuf.commit(*n);
  }
}

}  // namespace

asio::awaitable<bool> RawPostPool::ReadOwed(base::Context ctx, H1Conn& c, const std::string& owner,
                                            std::optional<base::Error>& failure) {
  while (c.UnreadedResponsesCount > 0) {
    auto status = co_await ReadAnswer(ctx, c);
    --c.UnreadedResponsesCount;
    std::string of;
    // Answers arrive in the order of the requests, so the oldest owner belongs to the answer just
    // read.
    if (!c.Owners.empty()) {
      of = std::move(c.Owners.front());
      c.Owners.pop_front();
    }
    std::optional<base::Error> err;
    if (!status) {
      err = errors::New(base::Sprintf("error while reading response: %s", status.error().Text()));
    } else if (*status != 200) {
      // The earlier post on this connection was refused: the client is unfit for reuse.
      err = errors::New(base::Sprintf("got non-200 error response code: %d", *status));
    }
    if (!err) continue;
    // Raised even when the failure belongs to another owner, so that the reuse manager stops
    // handing out this client.
    closed_->store(true);
    c.Conn->Close();
    if (of.empty() || of == owner) {
      failure = err;
    } else {
      std::lock_guard lk(mu_);
      // Example: "a" posted and got a 403, and "b" meets it. The error waits under "a", while "b"
      // gets false without a failure and tries elsewhere. An error already waiting for "a" is
      // kept.
      failed_.emplace(of, *err);
    }
    co_return false;
  }
  co_return true;
}

asio::awaitable<Result<void>> RawPostPool::Post(base::Context ctx, const HttpRequest& req, const std::string& owner) {
  if (!owner.empty()) {
    std::lock_guard lk(mu_);
    // A parked failure is reported once and then forgotten; the request that meets it is not sent.
    if (auto it = failed_.find(owner); it != failed_.end()) {
      base::Error e = it->second;
      failed_.erase(it);
      co_return base::Fail(e);
    }
  }
  auto bytes = SerializeH1Request(req);
  if (!bytes) co_return base::Fail(bytes.error());
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  // A new connection will serve later posts too, so its dial is not tied to the context of this
  // one.
  const base::Context bg = base::Context::Background();
  for (;;) {
    std::shared_ptr<H1Conn> c;
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        // Removing the connection gives this post sole use of it. The last one returned is taken
        // first.
        c = idle_.back();
        idle_.pop_back();
      }
    }
    bool fresh = false;
    if (c) {
      std::optional<base::Error> failure;
      const bool fine = co_await ReadOwed(ctx, *c, owner, failure);
      if (failure) co_return base::Fail(*failure);
      if (!fine) continue;  // another connection's refusal: this post goes elsewhere
    } else {
      auto conn = co_await dial_(bg);
      if (!conn) co_return base::Fail(conn.error());
      c = std::make_shared<H1Conn>();
      c->Conn = *conn;
      fresh = true;
    }
    auto w = co_await c->Conn->Write(ctx, data);
    // A kept connection may have died while idle, so its write error only moves the post on. On a
    // fresh connection the error is final, which stops the loop from redialing.
    if (!w) {
      c->Conn->Close();
      if (fresh) co_return base::Fail(w.error());
      continue;
    }
    // The count and the owner queue grow together, also for an empty owner, or later answers would
    // be matched to the wrong post.
    ++c->UnreadedResponsesCount;
    c->Owners.push_back(owner);
    std::lock_guard lk(mu_);
    idle_.push_back(std::move(c));
    co_return base::Ok();
  }
}

asio::awaitable<void> RawPostPool::Settle(base::Context ctx) {
  std::vector<std::shared_ptr<H1Conn>> owing;
  {
    std::lock_guard lk(mu_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      // Owing connections leave the pool first, so no post can read the same answer meanwhile.
      // Those held by a running post are not in idle_ and are passed over.
      if ((*it)->UnreadedResponsesCount > 0) {
        owing.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : owing) {
    std::optional<base::Error> failure;
    const std::string none;
    const bool fine = co_await ReadOwed(ctx, *c, none, failure);
    // The failed connection is already closed and is not returned; an owner's error waits in
    // failed_ for its next post.
    if (!fine) continue;
    std::lock_guard lk(mu_);
    idle_.push_back(std::move(c));
  }
}

}  // namespace vorn::internet::splithttp
