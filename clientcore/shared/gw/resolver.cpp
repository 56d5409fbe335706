/*
 * Looks up a host by starting one task per source under a shared time limit and taking the first
 * non-empty answer from a common queue. A success goes into a mutex-guarded memo, which is read
 * back when the race fails or is cut short. The dial functions build on that lookup: they split
 * the address, resolve the host and try the results one after another, firing the hooks carried in
 * the context. Racers that use the resolver hold a shared pointer to it, so it has to be owned by
 * one, which New arranges.
 */
#include "clientcore/shared/gw/resolver.h"

#include <arpa/inet.h>

#include "base/channel.h"
#include "base/json.h"
#include "base/task.h"
#include "base/text.h"
#include "clientcore/shared/gw/dns.h"

namespace tov::gw {

namespace {

using Addrs = std::vector<std::string>;
using ResolverPtr = std::shared_ptr<const Resolver>;

// A failure sets err and leaves addrs empty. Both can be empty too, when a source answers without
// an address; runRace counts that answer but takes no error from it.
struct RaceAnswer {
  Addrs addrs;
  std::optional<base::Error> err;
};
using AnswerQueue = base::Channel<RaceAnswer>;

RaceAnswer ToAnswer(base::Result<Addrs> r) {
  if (!r) return RaceAnswer{{}, r.error()};
  return RaceAnswer{std::move(*r), std::nullopt};
}

// Racers take their arguments by value, since they run on after the statement that spawned them
// and a reference could dangle. The queue has room for one answer from each racer, so sending need
// not wait even when the lookup has stopped receiving.
boost::asio::awaitable<void> SystemRacer(ResolverPtr r, base::Context ctx, std::string host,
                                         std::shared_ptr<AnswerQueue> q) {
  auto res = co_await r->options().system(ctx, host);
  q->TrySend(ToAnswer(std::move(res)));
}

boost::asio::awaitable<void> StubRacer(base::Context ctx, std::string server, std::string host,
                                       std::shared_ptr<AnswerQueue> q) {
  auto res = co_await dns::Lookup(ctx, server, host);
  q->TrySend(ToAnswer(std::move(res)));
}

boost::asio::awaitable<void> DohRacer(ResolverPtr r, base::Context ctx, std::string endpoint, std::string host,
                                      std::shared_ptr<AnswerQueue> q) {
  auto res = co_await r->QueryDoH(ctx, endpoint, host);
  q->TrySend(ToAnswer(std::move(res)));
}

boost::asio::awaitable<base::Result<Addrs>> SystemLookup(base::Context ctx, std::string host) {
  auto r = co_await base::LookupHost(ctx, host, 0);
  co_return r;
}

// An IPv4 address in dotted form or in the IPv4-mapped IPv6 form.
bool IsIPv4Text(const std::string& s) {
  // Sixteen bytes fit the longer form: inet_pton writes 4 bytes for IPv4 and 16 for IPv6, so both
  // calls can share the buffer.
  unsigned char b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) return true;
  if (inet_pton(AF_INET6, s.c_str(), b) != 1) return false;
  // A mapped address is ten zero bytes, two 0xff bytes and then the four IPv4 bytes. The IPv6
  // loopback has a zero at the eleventh byte and is therefore refused.
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(prefix, prefix + 12, b);
}

// The JSON answer of a DNS-over-HTTPS query: the records of "Answer" (null entries are
// skipped), each with its type (1 for A) and data.
struct DohRecord {
  int64_t type = 0;
  std::string data;

  static constexpr auto kFields = std::tuple{
      base::Field("type", &DohRecord::type),
      base::Field("data", &DohRecord::data),
  };
};

struct DohAnswer {
  std::vector<std::optional<DohRecord>> Answer;

  static constexpr auto kFields = std::tuple{base::Field("Answer", &DohAnswer::Answer)};
};

const base::ContextKey<base::http::TracePtr> kDialTraceKey{"gw.dial_trace"};

// Null when the context carries no trace. The raw pointer does not own the trace, so the caller
// must keep the context alive while using it, as DialViaImpl does with its own copy.
const base::http::Trace* DialTraceOf(const base::Context& ctx) {
  const base::http::TracePtr* t = ctx.Value(kDialTraceKey);
  return t ? t->get() : nullptr;
}

boost::asio::awaitable<base::Result<base::ConnPtr>> DialViaImpl(ResolverPtr r, base::Context ctx, base::DialFunc dial,
                                                                std::string network, std::string address) {
  const base::http::Trace* trace = DialTraceOf(ctx);
  auto hp = base::SplitHostPort(address);
  // An address that does not split goes to the dialer as it is, so the caller gets the dialer's
  // own error. The connect hooks fire for it, the name hooks do not.
  if (!hp) {
    if (trace && trace->connect_start) trace->connect_start(network, address);
    auto c = co_await dial(ctx, network, address);
    if (trace && trace->connect_done) {
      trace->connect_done(network, address, c ? std::nullopt : std::optional<base::Error>(c.error()));
    }
    co_return c;
  }
  if (trace && trace->dns_start) trace->dns_start(hp->first);
  auto addrs = co_await r->Lookup(ctx, hp->first);
  if (trace && trace->dns_done) {
    trace->dns_done(addrs ? *addrs : Addrs{}, addrs ? std::nullopt : std::optional<base::Error>(addrs.error()));
  }
  if (!addrs) co_return base::Fail(addrs.error());
  // Holds the failure of the latest address: if two addresses both refuse, the caller sees the
  // second error.
  std::optional<base::Error> last;
  for (const auto& a : *addrs) {
    std::string target = base::JoinHostPort(a, hp->second);
    if (trace && trace->connect_start) trace->connect_start(network, target);
    auto c = co_await dial(ctx, network, target);
    if (trace && trace->connect_done) {
      trace->connect_done(network, target, c ? std::nullopt : std::optional<base::Error>(c.error()));
    }
    if (c) co_return c;
    last = c.error();
    // Once the context has ended, further addresses would be dialled in vain, so the failure just
    // recorded is returned.
    if (ctx.Done()) break;
  }
  // An empty list never enters the loop and leaves last unset, and dereferencing it below would be
  // undefined.
  if (!last) co_return base::Fail("lookup " + hp->first + ": no addresses");
  co_return base::Fail(*last);
}

}  // namespace

base::Context WithDialTrace(const base::Context& ctx, base::http::TracePtr trace) {
  return ctx.WithValue(kDialTraceKey, std::move(trace));
}

std::vector<std::string> DefaultDnsServers() { return {"223.5.5.5:53", "119.29.29.29:53", "1.1.1.1:53", "8.8.8.8:53"}; }

std::vector<std::string> DefaultDohEndpoints() {
  return {"https://223.5.5.5/resolve", "https://223.6.6.6/resolve", "https://1.1.1.1/dns-query",
          "https://8.8.8.8/resolve"};
}

Resolver::Resolver(ResolverOptions o) : o_(std::move(o)) {
  // The clock is settled first because the default transport and client below are built with it.
  // It is a raw pointer, so a clock passed in must outlive the resolver.
  if (!o_.clock) o_.clock = &base::SystemClock();
  if (!o_.system) o_.system = SystemLookup;
  // A client passed in is used unchanged, and doh_roots then plays no part.
  if (!o_.doh_client) {
    base::http::TransportOptions t;
    t.clock = o_.clock;
    t.roots = o_.doh_roots;
    base::http::ClientOptions c;
    c.transport = base::http::Transport::New(t);
    c.timeout = kRaceLimit;
    c.clock = o_.clock;
    o_.doh_client = std::make_shared<base::http::Client>(c);
  }
}

std::shared_ptr<Resolver> Resolver::New(ResolverOptions opts) {
  // The constructor is private, which rules out make_shared. Without an owning shared_ptr,
  // shared_from_this would throw in Lookup and the dial functions.
  return std::shared_ptr<Resolver>(new Resolver(std::move(opts)));
}

boost::asio::awaitable<base::Result<Addrs>> Resolver::Lookup(base::Context ctx, std::string host) const {
  if (base::IsIpLiteral(host)) co_return Addrs{host};
  ResolverPtr self = shared_from_this();
  // The limit is laid over the caller's context, so the race ends at 2.5 seconds or when the
  // caller cancels, whichever comes first.
  auto race = base::WithTimeout(ctx, kRaceLimit, *o_.clock);
  base::Context rctx = race.first;
  base::CancelFunc cancel = race.second;
  // The lookup's own racers: the first answer ends the others, and the lookup returns once
  // they have seen that (they end at once when cancelled).
  base::TaskGroup racers(rctx);
  auto r = co_await runRace(self, racers, host);
  // Cancelling has to precede Close: otherwise Close would wait for racers still busy with their
  // queries, and a fast answer would be held back by up to the one-second bound.
  cancel();
  const base::Duration bound = std::chrono::seconds(1);
  (void)co_await racers.Close(bound, *o_.clock);
  co_return r;
}

boost::asio::awaitable<base::Result<Addrs>> Resolver::runRace(ResolverPtr self, base::TaskGroup& racers,
                                                              std::string host) const {
  const base::Context rctx = racers.ctx();
  // One for the system resolver plus one per server and endpoint, so 1 + 4 + 4 = 9 with the
  // default lists. The number serves both as queue capacity and as the count of answers to expect.
  const size_t count = 1 + o_.servers.size() + o_.doh.size();
  auto q = std::make_shared<AnswerQueue>(count);
  racers.Spawn(SystemRacer(self, rctx, host, q));
  for (const auto& s : o_.servers) racers.Spawn(StubRacer(rctx, s, host, q));
  for (const auto& e : o_.doh) racers.Spawn(DohRacer(self, rctx, e, host, q));

  std::optional<base::Error> last;
  for (size_t got = 0; got < count; ++got) {
    auto a = co_await q->Receive(rctx);
    // Receiving failed, typically because the race's context ended. The memory is tried first,
    // even for a cancelled caller; after that the context's own error is preferred, so that a
    // time-out and a cancel stay distinguishable.
    if (!a) {
      Addrs memo = Recall(host);
      if (!memo.empty()) co_return memo;
      base::Error cause = rctx.Err() ? *rctx.Err() : a.error();
      co_return base::Fail(cause.Wrap("lookup " + host));
    }
    if (!a->err && !a->addrs.empty()) {
      // The memo gets its copy before the next line moves the addresses out; the other way round
      // it would store an empty list.
      Remember(host, a->addrs);
      co_return std::move(a->addrs);
    }
    if (a->err) last = a->err;
  }
  Addrs memo = Recall(host);
  if (!memo.empty()) co_return memo;
  if (last) co_return base::Fail(*last);
  co_return base::Fail("lookup " + host + ": 没有任何解析器给出答案");
}

boost::asio::awaitable<base::Result<base::ConnPtr>> Resolver::DialVia(base::Context ctx, base::DialFunc dial,
                                                                      std::string network, std::string address) const {
  ResolverPtr self = shared_from_this();
  auto c = co_await DialViaImpl(self, ctx, dial, network, address);
  co_return c;
}

boost::asio::awaitable<base::Result<base::ConnPtr>> Resolver::Dial(base::Context ctx, std::string network,
                                                                   std::string address) const {
  ResolverPtr self = shared_from_this();
  base::DialFunc sys = base::SystemDialFunc();
  auto c = co_await DialViaImpl(self, ctx, sys, network, address);
  co_return c;
}

base::DialFunc Resolver::DialFuncVia(base::DialFunc dial) const {
  ResolverPtr self = shared_from_this();
  if (!dial) dial = base::SystemDialFunc();
  // The lambda is no coroutine itself: it copies its captures into the arguments of DialViaImpl,
  // so the pending dial does not depend on the function object staying alive.
  return [self, dial](base::Context ctx, std::string network, std::string address) {
    return DialViaImpl(self, std::move(ctx), dial, std::move(network), std::move(address));
  };
}

void Resolver::Remember(const std::string& host, std::vector<std::string> addrs) const {
  std::lock_guard lk(mu_);
  // A newer answer replaces the old one and restarts its twelve hours.
  memo_[host] = MemoEntry{std::move(addrs), o_.clock->Now()};
}

std::vector<std::string> Resolver::Recall(const std::string& host) const {
  std::lock_guard lk(mu_);
  auto it = memo_.find(host);
  if (it == memo_.end()) return {};
  // The comparison is strict, so an entry aged exactly twelve hours still counts. Reading does not
  // renew the age.
  if (o_.clock->Now() - it->second.learned > kMemoLife) return {};
  return it->second.addrs;
}

boost::asio::awaitable<base::Result<Addrs>> Resolver::QueryDoH(base::Context ctx, std::string endpoint,
                                                               std::string host) const {
  base::http::Request req;
  // Escaping keeps characters such as & in a host name from adding query parameters. Just A
  // records are requested, so this source contributes no native IPv6 addresses.
  req.url = endpoint + "?type=A&name=" + base::http::QueryEscape(host);
  req.headers.Set("Accept", "application/dns-json");
  std::shared_ptr<base::http::Client> client = o_.doh_client;
  auto f = co_await client->Fetch(ctx, req, kDohBodyLimit);
  if (!f) co_return base::Fail(f.error());
  // The status is checked before the body error, so a refusal with a broken body is reported by
  // its status.
  if (f->status != 200) co_return base::Fail(base::Sprintf("gw: DoH %s 回了 %d", endpoint, f->status));
  if (f->body.err) co_return base::Fail(f->body.err->Wrap("gw: DoH " + endpoint));
  auto answer = base::DecodeJson<DohAnswer>(f->body.data);
  if (!answer) co_return base::Fail(base::Errorf("gw: DoH %s: 答案解不开：%w", endpoint, answer.error()));
  Addrs kept;
  for (const auto& rec : answer->Answer) {
    if (rec && rec->type == 1 && IsIPv4Text(rec->data)) kept.push_back(rec->data);
  }
  // Turned into a failure so that runRace has an error to report; a plain empty list would leave
  // it none.
  if (kept.empty()) co_return base::Fail(base::Sprintf("gw: DoH %s 没给出 A 记录", endpoint));
  co_return kept;
}

}  // namespace tov::gw
