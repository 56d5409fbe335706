/*
 * Answers IP lookups for caching name servers, from the cache where possible and by query
 * otherwise. QueryIPCached merges the cached pair for the name; a miss goes through Fetch, which
 * uses the controller's SingleFlight group, to DoFetch, which subscribes, starts the queries and
 * waits for the records. A stale hit returns at once and leaves Pull to run the same fetch in the
 * background. Merge serves both ways and stores the TTL unsigned, so a negative one must be cast
 * back to int32_t before it is compared.
 */
#include "vorn-core/app/dns/nameserver.h"

#include <any>

#include "base/task.h"
#include "base/text.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/core/instance.h"

namespace vorn::app::dns {
namespace {

std::string AddrText(const std::vector<net::Address>& ips) {
  std::string s = "[";
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i) s += " ";
    s += ips[i].String();
  }
  return s + "]";
}

struct WaitOutcome {
  std::shared_ptr<const IPRecord> rec;
  std::optional<base::Error> err;
};

// Waits for one family's record: the first of a published record, a failure of any send,
// or the end of the context.
boost::asio::awaitable<WaitOutcome> WaitFamily(const base::Context& ctx, std::shared_ptr<pubsub::Subscriber> sub,
                                               const FailureQueue& failures) {
  WaitOutcome out;
  // Without a subscriber there is nothing to wait for: neither a record nor an error comes back.
  if (!sub) co_return out;
  base::Channel<std::any>::RecvOp rec(sub->Wait());
  base::Channel<base::Error>::RecvOp fail(*failures);
  base::ContextDone cd(ctx);
  // The index follows the argument order: 0 record, 1 failure, 2 end of the context. A channel
  // that wakes without a value falls to the last branch below, which reports cancellation if the
  // context itself has no error.
  const int i = co_await base::FirstOf(rec, fail, cd);
  if (i == 0 && rec.value) {
    (void)sub->Close();
    // The cast throws on any other type, so publishers must send exactly a shared_ptr<const
    // IPRecord>.
    out.rec = std::any_cast<std::shared_ptr<const IPRecord>>(*rec.value);
  } else if (i == 1 && fail.value) {
    out.err = *fail.value;
  } else {
    out.err = ctx.Err().value_or(base::Cancelled());
  }
  co_return out;
}

boost::asio::awaitable<FetchResult> DoFetch(base::Context ctx, std::shared_ptr<CachedNameserver> server,
                                            std::string name, IPOption option) {
  CacheController& cache = server->getCacheController();
  // Subscribing comes before sending; otherwise an answer that arrives quickly could be published
  // with nobody listening, and the wait would last until the context ends.
  auto [sub4, sub6] = cache.registerSubscribers(name, option);
  // Room for one failure from each of the two possible queries, so a sender need not wait for a
  // reader.
  auto failures = std::make_shared<base::Channel<base::Error>>(2);
  const base::MonoTime start = cache.clock().Now();
  server->sendQuery(ctx, failures, name, option);
  WaitOutcome w4 = co_await WaitFamily(ctx, sub4, failures);
  WaitOutcome w6 = co_await WaitFamily(ctx, sub6, failures);
  CacheController::closeSubscribers(sub4, sub6);
  FetchResult r = Merge(option, w4.rec.get(), w6.rec.get(), {w4.err, w6.err}, cache.clock().Now());
  // Callers get at least 1 second, also when a record ran out while the other family was awaited;
  // a negative value would read as a huge unsigned TTL. The plain "record not found" keeps its 0.
  if (static_cast<int32_t>(r.TTL) <= 0 && !(r.TTL == 0 && r.Err && IsRecordNotFound(*r.Err))) r.TTL = 1;
  LogDNS(server->Name(), name, r.IPs, "got answer:", cache.clock().Since(start), r.Err);
  co_return r;
}

// Names arrive here ending in a dot, so the suffix cannot run into the name: "a.test." gives
// "a.test.46", "a.test.4" or "a.test.6". A request for both families does not share a flight with
// one for a single family.
std::string FlightKey(const std::string& name, const IPOption& o) {
  if (o.IPv4Enable && o.IPv6Enable) return name + "46";
  if (o.IPv4Enable) return name + "4";
  if (o.IPv6Enable) return name + "6";
  return name;
}

boost::asio::awaitable<FetchResult> DoFetchShared(base::Context ctx, std::shared_ptr<CachedNameserver> server,
                                                  std::string name, IPOption option) {
  co_return co_await DoFetch(std::move(ctx), std::move(server), std::move(name), option);
}

boost::asio::awaitable<FetchResult> Fetch(base::Context ctx, std::shared_ptr<CachedNameserver> server, std::string name,
                                          IPOption option) {
  const std::string key = FlightKey(name, option);
  SingleFlight& group = server->getCacheController().requestGroup();
  // The lambda is no coroutine itself: it calls one that takes its arguments by value, so the
  // running fetch owns its copies and does not depend on the captures.
  SingleFlight::Fn fn = [ctx, server, name, option]() { return DoFetchShared(ctx, server, name, option); };
  co_return co_await group.Do(ctx, key, std::move(fn));
}

// A refresh in the background: its result only fills the cache.
boost::asio::awaitable<void> Pull(base::Context ctx, std::shared_ptr<CachedNameserver> server, std::string name,
                                  IPOption option) {
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(8), server->getCacheController().clock());
  FetchResult r = co_await Fetch(c, server, name, option);
  (void)r;
  cancel();
}

base::Result<LookupResult> ToResult(FetchResult r) {
  // An error wins over addresses, but Merge sets one only when it has no address to give, so none
  // are lost here.
  if (r.Err) return base::Fail(*r.Err);
  return LookupResult{std::move(r.IPs), r.TTL};
}

}  // namespace

base::Context ToDnsContext(const base::Context& ctx, const std::string& serverAddress) {
  // Starting from the background context drops the deadline and cancellation of `ctx`; whoever
  // sends with the result has to set a time limit again.
  base::Context out = base::Context::Background();
  if (auto inst = core::FromContext(ctx)) out = core::toContext(out, inst);
  if (auto inbound = session::InboundFromContext(ctx)) out = session::ContextWithInbound(out, inbound);
  if (auto content = session::ContentFromContext(ctx)) out = session::ContextWithContent(out, content);
  auto access = std::make_shared<log::AccessMessage>();
  access->From = std::string("DNS");
  access->To = serverAddress;
  access->Status = std::string(log::AccessAccepted);
  access->Reason = std::string();
  return log::ContextWithAccessMessage(out, access);
}

base::Context QueryContext(const base::Context& ctx, std::string protocol) {
  // A new record instead of a change to the one `ctx` carries, which other holders of that context
  // may still be using.
  auto content = std::make_shared<session::Content>();
  content->Protocol = std::move(protocol);
  content->SkipDNSResolve = true;
  return session::ContextWithContent(ctx, content);
}

void LogDNS(std::string server, std::string domain, const std::vector<net::Address>& ips, std::string status,
            base::Duration elapsed, const std::optional<base::Error>& err) {
  auto m = std::make_shared<log::DNSLog>();
  m->Server = std::move(server);
  m->Domain = std::move(domain);
  for (const auto& a : ips) m->Result.push_back(a.String());
  m->Status = std::move(status);
  m->Elapsed = elapsed;
  m->Error = err;
  log::Record(m);
}

bool CachedNameserver::IsDisableCache() const { return cache_->IsDisableCache(); }

boost::asio::awaitable<base::Result<LookupResult>> CachedNameserver::QueryIP(base::Context ctx, std::string domain,
                                                                             IPOption option) {
  // Holding a shared pointer keeps the server alive across the suspensions of the query. The
  // server must already be owned by a shared_ptr, or shared_from_this throws.
  auto self = shared_from_this();
  co_return co_await QueryIPCached(std::move(ctx), std::move(self), std::move(domain), option);
}

FetchResult Merge(const IPOption& option, const IPRecord* a, const IPRecord* aaaa,
                  std::vector<std::optional<base::Error>> errs, base::MonoTime now) {
  FetchResult out;
  auto from = [&](const IPsResult& g) {
    FetchResult r;
    r.IPs = g.IPs;
    r.TTL = static_cast<uint32_t>(g.TTL);
    r.Err = g.Err;
    return r;
  };
  // With one family asked, the other record is ignored and a null one gives "record not found".
  if (option.IPv4Enable != option.IPv6Enable) return from(GetIPs(option.IPv4Enable ? a : aaaa, now));
  // With both asked, one record is not enough: a cached A record without its AAAA counts as not
  // found, which makes QueryIPCached fetch the two again.
  if (!a || !aaaa) {
    out.Err = ErrRecordNotFound();
    return out;
  }
  int32_t ttl = 300;
  std::vector<base::Error> found;
  for (const auto& e : errs) {
    if (e) found.push_back(*e);
  }
  for (const IPRecord* r : {a, aaaa}) {
    IPsResult g = GetIPs(r, now);
    if (g.Err) {
      found.push_back(*g.Err);
    } else {
      out.IPs.insert(out.IPs.end(), g.IPs.begin(), g.IPs.end());
    }
    // The pair lives as long as its shorter half, also when that half is an error: A with 120 s
    // left and an empty AAAA with 30 s give 30.
    ttl = std::min(ttl, g.TTL);
  }
  out.TTL = static_cast<uint32_t>(ttl);
  if (!out.IPs.empty()) return out;
  // GetIPs without an error has at least one address, so both records failed if we get here. Two
  // equal errors, by identity or by text, are reported once instead of combined.
  if (found.size() == 2 &&
      found[0].Walk([&](const base::Error& c) { return c.SameAs(found[1]) || c.Text() == found[1].Text(); })) {
    out.Err = found[0];
    return out;
  }
  std::vector<std::optional<base::Error>> all(found.begin(), found.end());
  out.Err = errors::CombineAll(all);
  return out;
}

boost::asio::awaitable<base::Result<LookupResult>> QueryIPCached(base::Context ctx,
                                                                 std::shared_ptr<CachedNameserver> server,
                                                                 std::string domain, IPOption option) {
  // The dot makes "a.test" and "a.test." share one cache entry and one flight key.
  if (domain.empty() || domain.back() != '.') domain += ".";
  CacheController& cache = server->getCacheController();
  if (cache.IsDisableCache()) {
    errors::LogDebug(ctx, "DNS cache is disabled. Querying IP for ", domain, " at ", server->Name());
  } else if (auto pair = cache.findRecords(domain)) {
    FetchResult m = Merge(option, pair->A.get(), pair->AAAA.get(), {}, cache.clock().Now());
    if (!(m.Err && IsRecordNotFound(*m.Err))) {
      const int32_t ttl = static_cast<int32_t>(m.TTL);
      if (ttl > 0) {
        errors::LogDebug(ctx, server->Name(), " cache HIT ", domain, " -> ", AddrText(m.IPs),
                         m.Err ? " " + m.Err->Text() : std::string());
        LogDNS(server->Name(), domain, m.IPs, "cache HIT:", base::Duration::zero(), m.Err);
        co_return ToResult(std::move(m));
      }
      // `ttl` is zero or negative here, and a limit of 0 means stale records are served at any
      // age. With a limit of -60, a record 30 s past expiry is served and one 60 s past is not.
      if (cache.ServeStale() && (cache.ServeExpiredTTL() == 0 || ttl > cache.ServeExpiredTTL())) {
        errors::LogDebug(ctx, server->Name(), " cache OPTIMISTE ", domain, " -> ", AddrText(m.IPs));
        LogDNS(server->Name(), domain, m.IPs, "cache OPTIMISTE:", base::Duration::zero(), m.Err);
        auto group = base::ProcessTasks();
        // Detached, since the refresh has to go on after this caller has its answer and its
        // context has ended.
        group->Spawn(Pull(group->Bind(ctx.Detached()), server, domain, option));
        // Replaces the zero or negative TTL, and a short one brings the caller back soon, when the
        // refreshed record may be there.
        m.TTL = 1;
        co_return ToResult(std::move(m));
      }
    }
  }
  FetchResult r = co_await Fetch(ctx, server, domain, option);
  co_return ToResult(std::move(r));
}

}  // namespace vorn::app::dns
