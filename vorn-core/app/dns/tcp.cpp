/*
 * Sends each DNS question over a TCP connection of its own and hands the parsed answer to the
 * cache. New fixes the destination, the name and the dial function, which is the only difference
 * in how routed and local servers connect. sendQuery builds the requests and spawns one exchange
 * for each, then returns without waiting. An exchange packs, dials, writes, reads and parses in
 * turn; a failure at any of these steps is logged and offered to the failure queue, and the cache
 * is left as it was.
 */
#include "vorn-core/app/dns/tcp.h"

#include "base/task.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::app::dns {

std::shared_ptr<TCPNameServer> TCPNameServer::New(net::Destination dest, bool routed, DialFn dial, bool disableCache,
                                                  bool serveStale, uint32_t serveExpiredTTL,
                                                  std::vector<uint8_t> clientIP, base::Clock& clock) {
  dest.Network = net::Network::TCP;
  // The default port is set before the name is built, so the name, the cache and the log all show
  // the port really dialled.
  if (dest.Port.Value() == 0) dest.Port = net::Port(53);
  const std::string name = std::string(routed ? "TCP" : "TCPL") + "//" + dest.NetAddr();
  auto s = std::shared_ptr<TCPNameServer>(
      new TCPNameServer(std::make_shared<CacheController>(name, disableCache, serveStale, serveExpiredTTL, clock)));
  s->dest_ = dest;
  s->name_ = name;
  s->dial_ = std::move(dial);
  s->clientIP_ = std::move(clientIP);
  s->clock_ = &clock;
  errors::LogInfo(
      base::Context::Background(),
      routed ? "DNS: created TCP client initialized for " : "DNS: created Local TCP client initialized for ",
      dest.NetAddr());
  return s;
}

namespace {
boost::asio::awaitable<base::Result<base::ConnPtr>> DialSystemTCP(base::Context ctx, net::Destination dest) {
  co_return co_await base::Dial(ctx, "tcp", dest.NetAddr());
}
}  // namespace

TCPNameServer::DialFn TCPNameServer::LocalDial() { return DialSystemTCP; }

void TCPNameServer::sendQuery(base::Context ctx, FailureQueue failures, std::string domain, IPOption option) {
  errors::LogInfo(ctx, name_, " querying DNS for: ", domain);
  auto edns = GenEDNS0Options(clientIP_, 0);
  auto reqs = BuildReqMsgs(domain, option, RandomID, edns, clock_->Now());
  // Without a deadline of its own the query gives up after 5 seconds.
  base::Context qctx = ctx;
  if (!ctx.Deadline()) qctx = base::WithTimeout(ctx, std::chrono::seconds(5), *clock_).first;
  auto self = std::static_pointer_cast<TCPNameServer>(shared_from_this());
  auto group = base::ProcessTasks();
  qctx = QueryContext(qctx, "dns");
  // When both address families are wanted, their exchanges run side by side, and one can fail
  // without stopping the other. Passing `self` keeps the server alive until its exchange ends.
  for (auto& r : reqs) group->Spawn(exchange(self, group->Bind(qctx), failures, std::move(r)));
}

boost::asio::awaitable<void> TCPNameServer::exchange(std::shared_ptr<TCPNameServer> self, base::Context ctx,
                                                     FailureQueue failures, DnsRequest req) {
  auto fail = [&](const base::Error& e, const char* what) {
    errors::LogErrorInner(ctx, e, what);
    // The queue may be null, in which case the failure is just logged.
    if (failures) (void)failures->TrySend(errors::New(what).Base(e));
  };
  auto packed = PackMessage(req.message);
  if (!packed) {
    fail(packed.error(), "failed to pack dns query");
    co_return;
  }
  auto conn = co_await self->dial_(ctx, self->dest_);
  if (!conn) {
    fail(conn.error(), "failed to dial namesever");
    co_return;
  }
  std::vector<uint8_t> out;
  out.reserve(packed->size() + 2);
  // Length and message go out in a single write, high byte first: a message of 300 bytes starts
  // with 0x01 0x2C.
  out.push_back(static_cast<uint8_t>(packed->size() >> 8));
  out.push_back(static_cast<uint8_t>(packed->size()));
  out.insert(out.end(), packed->begin(), packed->end());
  auto w = co_await (*conn)->Write(ctx, out);
  if (!w) {
    (*conn)->Close();
    fail(w.error(), "failed to send query");
    co_return;
  }
  std::vector<uint8_t> len(2);
  auto r = co_await base::ReadFull(ctx, **conn, len);
  if (!r) {
    (*conn)->Close();
    fail(r.error(), "failed to read response length");
    co_return;
  }
  std::vector<uint8_t> body(static_cast<size_t>(len[0]) << 8 | len[1]);
  r = co_await base::ReadFull(ctx, **conn, body);
  (*conn)->Close();
  // The connection is closed before this check, so success and failure both release it; it is not
  // reused.
  if (!r) {
    fail(r.error(), "failed to read response length");
    co_return;
  }
  auto rec = ParseAnswerTo(body, req, self->clock_->Now());
  if (!rec) {
    fail(rec.error(), "failed to parse DNS over TCP response");
    co_return;
  }
  self->cache_->updateRecord(req, *rec);
}

}  // namespace vorn::app::dns
