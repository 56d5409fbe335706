/*
 * Sends DNS queries over one shared QUIC connection, each on a stream of its own. sendQuery
 * returns at once and spawns one exchange per family; each exchange takes the connection from
 * getConnection, writes the query, reads the reply and passes the record to the cache controller,
 * or an error to the failure queue. The connection is opened on first use and replaced once it has
 * closed. `mu_` guards only the pointer and is never held across a wait, while `dialMu_` is held
 * through the whole dial.
 */
#include "vorn-core/app/dns/quic.h"

#include "base/http/http.h"
#include "base/task.h"
#include "platform/tls/verify.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/log/log.h"

namespace vorn::app::dns {

base::Result<std::shared_ptr<QUICNameServer>> QUICNameServer::New(const std::string& url, Options o) {
  // The server keeps a pointer to this clock, so a clock passed in the options must outlive it.
  base::Clock& clock = o.clock ? *o.clock : base::SystemClock();
  const auto sep = url.find("://");
  if (sep == std::string::npos) return base::Fail(errors::New("not a DNS-over-QUIC URL: ", url));
  // The scheme is swapped for https so that the URL parser takes it, and only what follows "://"
  // matters. The port must be read through explicit_port: without one in the URL it is 853, the
  // standard DNS-over-QUIC port, not the https default.
  auto parsed = base::http::ParseUrl("https" + url.substr(sep));
  if (!parsed) return base::Fail(parsed.error());
  const std::string host = parsed->host;
  const uint16_t port = parsed->explicit_port ? parsed->port : 853;
  if (host.empty()) return base::Fail(errors::New("no host in DNS-over-QUIC URL ", url));
  auto s = std::shared_ptr<QUICNameServer>(new QUICNameServer(
      std::make_shared<CacheController>(url, o.disableCache, o.serveStale, o.serveExpiredTTL, clock)));
  s->name_ = url;
  s->host_ = host;
  s->port_ = port;
  s->destination_ = base::NetAddr{"udp", host, port}.String();
  s->rootsPem_ = std::move(o.rootsPem);
  s->clientIP_ = std::move(o.clientIP);
  s->clock_ = &clock;
  errors::LogInfo(base::Context::Background(), "DNS: created Local DNS-over-QUIC client for ", url);
  return s;
}

// Does not run during an exchange, since each one holds a shared pointer to the server.
QUICNameServer::~QUICNameServer() {
  if (connection_) connection_->CloseWithError(0, "");
}

void QUICNameServer::sendQuery(base::Context ctx, FailureQueue failures, std::string domain, IPOption option) {
  errors::LogInfo(ctx, name_, " querying: ", domain);
  auto edns = GenEDNS0Options(clientIP_, 0);
  // DNS-over-QUIC requires message ID 0. The stream already ties a reply to its query, though
  // ParseAnswerTo still checks that the reply carries the same 0.
  auto reqs = BuildReqMsgs(
      domain, option, [] { return uint16_t{0}; }, edns, clock_->Now());
  // Without a deadline of its own the query gives up after 5 seconds.
  base::Context qctx = ctx;
  if (!ctx.Deadline()) qctx = base::WithTimeout(ctx, std::chrono::seconds(5), *clock_).first;
  qctx = QueryContext(qctx, "quic");
  auto self = std::static_pointer_cast<QUICNameServer>(shared_from_this());
  auto group = base::ProcessTasks();
  // The requests are moved into their coroutines, and `self` and the bound context are copied,
  // because this function returns before the exchanges finish.
  for (auto& r : reqs) group->Spawn(exchange(self, group->Bind(qctx), failures, std::move(r)));
}

boost::asio::awaitable<base::Result<platform::quic::SessionPtr>> QUICNameServer::getConnection(base::Context ctx) {
  platform::quic::SessionPtr current;
  {
    std::lock_guard lk(mu_);
    current = connection_;
  }
  // The usual case: an open connection is taken without touching `dialMu_`, so queries do not
  // queue behind each other.
  if (current && !current->Closed()) co_return current;
  // One caller opens the connection; the others wait for it and take it.
  auto guard = co_await dialMu_.Lock(ctx);
  if (!guard) co_return base::Fail(guard.error());
  {
    std::lock_guard lk(mu_);
    // Read again under `dialMu_`, because another caller may have connected while this one waited;
    // without this check each waiter would open a connection and close the one before.
    current = connection_;
  }
  if (current && !current->Closed()) co_return current;
  if (current) current->CloseWithError(0, "");
  auto fresh = co_await openConnection();
  // One more try after a failure. The dial does not take `ctx`, so the two tries can last up to 8
  // seconds each, whatever deadline the query has, and other callers without an open connection
  // wait meanwhile.
  if (!fresh) fresh = co_await openConnection();
  if (!fresh) co_return base::Fail(fresh.error());
  {
    std::lock_guard lk(mu_);
    connection_ = *fresh;
  }
  co_return *fresh;
}

namespace {

boost::asio::awaitable<base::Result<platform::quic::SessionPtr>> DialQuic(std::string host, uint16_t port,
                                                                          std::string rootsPem) {
  // A fresh context: the connection outlives the query that opened it. The handshake gives
  // up after 8 seconds.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(8));
  auto addrs = co_await base::LookupHost(ctx, host);
  if (!addrs || addrs->empty()) {
    cancel();
    co_return base::Fail(addrs ? base::Error::New("no address for " + host) : addrs.error());
  }
  // Only the first address is tried. A colon occurs only in an IPv6 literal, and the local socket
  // has to be of the same family as the remote address.
  const std::string ip = addrs->front();
  const bool v6 = ip.find(':') != std::string::npos;
  auto pc = base::ListenPacket(v6 ? "udp6" : "udp4", v6 ? "[::]:0" : "0.0.0.0:0");
  if (!pc) {
    cancel();
    co_return base::Fail(pc.error());
  }
  platform::tls::ClientConfig tls;
  tls.server_name = host;
  // Without PEM text the roots of the default client configuration stay as they are.
  if (!rootsPem.empty()) {
    auto roots = platform::tls::TrustStore::FromPem(rootsPem);
    if (!roots) {
      (*pc)->Close();
      cancel();
      co_return base::Fail(roots.error());
    }
    tls.verify.roots = *roots;
  }
  platform::quic::SessionOptions so;
  std::vector<std::string> alpn = {"http/1.1", "h2", "doq"};
  base::NetAddr remote{"udp", ip, port};
  auto s = co_await platform::quic::Dial(ctx, *pc, remote, std::move(tls), std::move(alpn), so);
  cancel();
  co_return s;
}

}  // namespace

// Writes one access record per dial, so a getConnection that tries twice leaves two.
boost::asio::awaitable<base::Result<platform::quic::SessionPtr>> QUICNameServer::openConnection() {
  auto s = co_await DialQuic(host_, port_, rootsPem_);
  auto access = std::make_shared<log::AccessMessage>();
  access->From = std::string("DNS");
  access->To = destination_;
  access->Status = std::string(log::AccessAccepted);
  access->Detour = "local";
  log::Record(access);
  co_return s;
}

boost::asio::awaitable<void> QUICNameServer::exchange(std::shared_ptr<QUICNameServer> self, base::Context ctx,
                                                      FailureQueue failures, DnsRequest req) {
  // Besides logging, this wakes the waiter in DoFetch, which would otherwise sit until its context
  // ends. TrySend does not wait, so an exchange never hangs on a queue nobody reads.
  auto fail = [&](const base::Error& e, const char* what) {
    errors::LogErrorInner(ctx, e, what);
    if (failures) (void)failures->TrySend(errors::New(what).Base(e));
  };
  auto packed = PackMessage(req.message);
  if (!packed) {
    fail(packed.error(), "failed to pack dns query");
    co_return;
  }
  std::vector<uint8_t> out;
  out.reserve(packed->size() + 2);
  // The message goes out behind its length in two bytes, high byte first, as DNS over a stream
  // requires: 300 bytes give 1 and 44.
  out.push_back(static_cast<uint8_t>(packed->size() >> 8));
  out.push_back(static_cast<uint8_t>(packed->size()));
  out.insert(out.end(), packed->begin(), packed->end());
  auto session = co_await self->getConnection(ctx);
  if (!session) {
    fail(session.error(), "failed to open quic connection");
    co_return;
  }
  // A stream carries a single query. Its write side is closed after the message, which tells the
  // server that nothing more will come, while the read side stays open for the reply.
  auto stream = co_await (*session)->OpenStreamSync(ctx);
  if (!stream) {
    fail(stream.error(), "failed to open quic connection");
    co_return;
  }
  base::ConnPtr conn = *stream;
  auto w = co_await conn->Write(ctx, out);
  if (!w) {
    conn->Close();
    fail(w.error(), "failed to send query");
    co_return;
  }
  (void)conn->CloseWrite();
  std::vector<uint8_t> len(2);
  auto r = co_await base::ReadFull(ctx, *conn, len);
  if (!r) {
    conn->Close();
    fail(r.error(), "failed to read response length");
    co_return;
  }
  // The same two-byte length read back: 1 and 44 give 300. Two bytes also limit the buffer to
  // 65535, whatever the server sends.
  std::vector<uint8_t> body(static_cast<size_t>(len[0]) << 8 | len[1]);
  r = co_await base::ReadFull(ctx, *conn, body);
  conn->Close();
  if (!r) {
    fail(r.error(), "failed to read response length");
    co_return;
  }
  auto rec = ParseAnswerTo(body, req, self->clock_->Now());
  if (!rec) {
    fail(rec.error(), "failed to handle response");
    co_return;
  }
  // A reply with an error code or without addresses arrives here too, not in the failure queue, so
  // it is recorded like any other answer.
  self->cache_->updateRecord(req, *rec);
}

}  // namespace vorn::app::dns
