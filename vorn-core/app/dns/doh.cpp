/*
 * Sends DNS questions as HTTP POST requests and files the answers in the server's cache. New
 * prepares the name, the cache and one transport, which gets its connections and its TLS step
 * through two hooks. sendQuery returns no result: it builds the requests and spawns an exchange
 * for each, which packs the message, posts it, parses the reply and updates the cache, where
 * waiting lookups are woken. A failure on the way goes to the failure queue instead.
 */
#include "vorn-core/app/dns/doh.h"

#include "base/http/h2c.h"
#include "base/rand.h"
#include "base/task.h"
#include "base/text.h"
#include "platform/tls/conn.h"
#include "platform/tls/fingerprints.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/utils/browser.h"
#include "vorn-core/common/utils/padding.h"

namespace vorn::app::dns {
namespace {

// The TLS handshake with the browser-like hello: the server name is the URL's host.
boost::asio::awaitable<base::Result<base::SecureConnPtr>> ChromeTLS(
    base::Context ctx, base::ConnPtr inner, std::string host, std::shared_ptr<const platform::tls::TrustStore> roots) {
  auto spec = platform::tls::HelloSpecFor(platform::tls::Fingerprint{"Chrome", "133", std::nullopt, {}});
  if (!spec) {
    // The caller gets only an error back, so the connection has to be closed here.
    inner->Close();
    co_return base::Fail(spec.error());
  }
  platform::tls::ClientConfig cfg;
  cfg.server_name = host;
  cfg.hello = std::move(*spec);
  cfg.verify.roots = std::move(roots);
  auto conn = std::make_shared<platform::tls::ClientConn>(inner, std::move(cfg));
  auto h = co_await conn->Handshake(ctx);
  if (!h) {
    // From here on the TLS connection holds the inner one, so closing goes through it.
    conn->Close();
    co_return base::Fail(h.error());
  }
  co_return base::SecureConnPtr(conn);
}

// The transport gives a plain "host:port", and the "tcp:" in front makes it a destination the
// dialer accepts. The arguments are taken by value so that they last across the wait.
boost::asio::awaitable<base::Result<base::ConnPtr>> DialFor(base::Context ctx, DoHNameServer::DialFn dial,
                                                            std::string address) {
  auto dest = net::ParseDestination("tcp:" + address);
  if (!dest) co_return base::Fail(dest.error());
  co_return co_await dial(ctx, *dest);
}

}  // namespace

base::Result<std::shared_ptr<DoHNameServer>> DoHNameServer::New(const std::string& url, Options o) {
  base::Clock& clock = o.clock ? *o.clock : base::SystemClock();
  const auto sep = url.find("://");
  if (sep == std::string::npos) return base::Fail(errors::New("not a DNS-over-HTTPS URL: ", url));
  // Whatever scheme was configured is replaced by https, so a prefix such as https+local only
  // serves to choose the mode before this point.
  const std::string https = "https" + url.substr(sep);
  auto parsed = base::http::ParseUrl(https);
  if (!parsed) return base::Fail(parsed.error());
  const std::string mode = o.routed ? "DOH" : "DOHL";
  // An IPv6 host comes out of the parser without brackets. They are put back so that its colons
  // cannot be confused with the one before a port.
  std::string host = parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
  if (parsed->explicit_port) host += ":" + std::to_string(parsed->port);
  const std::string name = mode + "//" + host;
  // The object must be owned by a shared pointer from the start, because sendQuery calls
  // shared_from_this. The clock is kept as a plain pointer and has to outlive the server.
  auto s = std::shared_ptr<DoHNameServer>(new DoHNameServer(
      std::make_shared<CacheController>(name, o.disableCache, o.serveStale, o.serveExpiredTTL, clock)));
  s->name_ = name;
  s->url_ = https;
  s->host_ = parsed->host;
  s->routed_ = o.routed;
  s->clientIP_ = std::move(o.clientIP);
  s->clock_ = &clock;
  base::http::TransportOptions t;
  DialFn dial = std::move(o.dial);
  t.dial = [dial](base::Context ctx, std::string, std::string address) {
    return DialFor(std::move(ctx), dial, std::move(address));
  };
  t.clock = &clock;
  if (o.h2c) {
    // Cleartext HTTP/2 without an upgrade step. It takes the place of the TLS hook, although the
    // stored URL still says https.
    t.tls = base::http::PriorKnowledgeH2();
  } else {
    // The roots stay null when no PEM text is configured. Text that cannot be read fails the
    // construction here and not the first query.
    std::shared_ptr<const platform::tls::TrustStore> roots;
    if (!o.rootsPem.empty()) {
      auto store = platform::tls::TrustStore::FromPem(o.rootsPem);
      if (!store) return base::Fail(store.error());
      roots = std::move(*store);
    }
    const std::string tls_host = parsed->host;
    // The TLS settings offered by the transport are ignored, since ChromeTLS builds its own from
    // the captured host and roots.
    t.tls = [tls_host, roots](base::Context ctx, base::ConnPtr inner, base::http::TlsClientConfig) {
      return ChromeTLS(std::move(ctx), std::move(inner), tls_host, roots);
    };
  }
  t.idle_timeout = std::chrono::seconds(300);
  t.read_idle_timeout = std::chrono::seconds(45);
  s->transport_ = base::http::Transport::New(std::move(t));
  errors::LogInfo(base::Context::Background(), "DNS: created ", mode, " client for ", url, ", with h2c ",
                  o.h2c ? "true" : "false");
  return s;
}

void DoHNameServer::sendQuery(base::Context ctx, FailureQueue failures, std::string domain, IPOption option) {
  errors::LogInfo(ctx, name_, " querying: ", domain);
  // A routed server asked for its own host name would need its own answer to connect. The dot is
  // added because `domain` ends with one and `name_` does not: "DOH//dns.example" is compared with
  // "DOH//dns.example.".
  if (routed_ && name_ + "." == "DOH//" + domain) {
    errors::LogError(ctx, name_, " tries to resolve itself! Use IP or set \"hosts\" instead");
    if (failures) (void)failures->TrySend(errors::New("tries to resolve itself! ", name_));
    return;
  }
  // Between 100 and 299 bytes, drawn once per call, so the queries for both families carry the
  // same padding.
  const int padding = 100 + static_cast<int>(base::FastIntn(200));
  auto edns = GenEDNS0Options(clientIP_, padding);
  // The ID can be 0 in each query because HTTP already ties a reply to its request.
  auto reqs = BuildReqMsgs(
      domain, option, [] { return uint16_t{0}; }, edns, clock_->Now());
  // Without a deadline of its own the query gives up after 5 seconds.
  base::Context qctx = ctx;
  if (!ctx.Deadline()) qctx = base::WithTimeout(ctx, std::chrono::seconds(5), *clock_).first;
  qctx = QueryContext(qctx, "https");
  // Each exchange holds the server through `self`, so the server stays alive until the last one
  // has ended, even if its owner drops it.
  auto self = std::static_pointer_cast<DoHNameServer>(shared_from_this());
  auto group = base::ProcessTasks();
  for (auto& r : reqs) group->Spawn(exchange(self, group->Bind(qctx), failures, std::move(r)));
}

boost::asio::awaitable<void> DoHNameServer::exchange(std::shared_ptr<DoHNameServer> self, base::Context ctx,
                                                     FailureQueue failures, DnsRequest req) {
  // The queue may be null, and then the failure is only logged. TrySend does not wait, and its
  // result is ignored.
  auto fail = [&](const base::Error& e, const std::string& what) {
    errors::LogErrorInner(ctx, e, what);
    if (failures) (void)failures->TrySend(errors::New(what).Base(e));
  };
  auto packed = PackMessage(req.message);
  if (!packed) {
    fail(packed.error(), "failed to pack dns query for " + req.domain);
    co_return;
  }
  auto body = co_await self->dohHTTPSContext(ctx, std::move(*packed));
  if (!body) {
    fail(body.error(), "failed to retrieve response for " + req.domain);
    co_return;
  }
  auto rec = ParseAnswerTo(*body, req, self->clock_->Now());
  if (!rec) {
    fail(rec.error(), "failed to handle DOH response for " + req.domain);
    co_return;
  }
  self->cache_->updateRecord(req, *rec);
}

boost::asio::awaitable<base::Result<std::vector<uint8_t>>> DoHNameServer::dohHTTPSContext(base::Context ctx,
                                                                                          std::vector<uint8_t> body) {
  base::http::Request r;
  r.method = "POST";
  r.url = url_;
  r.body.assign(body.begin(), body.end());
  r.headers.Set("Accept", "application/dns-message");
  r.headers.Set("Content-Type", "application/dns-message");
  utils::TryDefaultHeadersWith(r.headers, "fetch");
  // The length is based on a random number from 100 to 999, so that requests differ in size.
  r.headers.Set("X-Padding", utils::H2Base62Pad(100 + base::FastIntn(900)));
  auto resp = co_await transport_->RoundTrip(ctx, std::move(r));
  if (!resp) co_return base::Fail(resp.error());
  // A DNS message is at most 65535 bytes: a longer body is no answer.
  constexpr size_t kMaxMessage = 65535;
  // The body of an error reply is read up to a bound and dropped before the status is reported.
  if (resp->status != 200) {
    (void)co_await base::http::ReadBody(resp->body, kMaxMessage + 1);
    co_return base::Fail(errors::New(base::Sprintf("DOH server returned code %d", resp->status)));
  }
  auto got = co_await base::http::ReadBody(resp->body, kMaxMessage);
  if (got.err) co_return base::Fail(*got.err);
  // Reaching the limit with more to come is an error, since a message cut at 65535 bytes must not
  // be parsed as if it were whole.
  if (got.truncated) co_return base::Fail(errors::New("DOH response longer than a DNS message"));
  co_return std::vector<uint8_t>(got.data.begin(), got.data.end());
}

}  // namespace vorn::app::dns
