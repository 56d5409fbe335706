/*
 * Opens outgoing connections at two levels. Dial picks a registered transport dialer by network
 * and protocol name. DialPath::DialSystem handles the lower level: it may rewrite the destination
 * from SRV or TXT records, resolve a domain to addresses, and then race several addresses, hand
 * the connection to another outbound handler or call the system dialer. The free functions at the
 * end forward to one process-wide DialPath, which needs InitSystemDialer before it can resolve
 * names or redirect.
 */
#include "vorn-core/transport/internet/dialer.h"

#include <map>

#include "base/rand.h"
#include "base/text.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/net/cnc/cnc.h"
#include "vorn-core/transport/internet/happy_eyeballs.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::internet {
namespace {

namespace asio = boost::asio;

// Built on first use and never destroyed, so lookups do not depend on static initialisation or
// destruction order.
std::map<std::string, DialFunc>& Dialers() {
  static auto* m = new std::map<std::string, DialFunc>();
  return *m;
}

// Cuts at most max_parts - 1 times, so the last part keeps its separators: "_sip._tcp.example.com"
// with a limit of 3 gives "_sip", "_tcp" and "example.com". Fewer separators give fewer parts,
// which the caller has to check.
std::vector<std::string> Split(std::string_view s, char sep, size_t max_parts) {
  std::vector<std::string> out;
  while (out.size() + 1 < max_parts) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.emplace_back(s);
  return out;
}

// Closes the uplink writer, then the downlink writer.
class RedirectCloser final : public common::Closable {
 public:
  RedirectCloser(std::shared_ptr<pipe::Writer> up, std::shared_ptr<pipe::Writer> down)
      : up_(std::move(up)), down_(std::move(down)) {}
  // Both writers are closed even if the first close fails; the uplink's error is then reported
  // ahead of the downlink's.
  base::Result<void> Close() override {
    auto a = up_->Close();
    auto b = down_->Close();
    if (!a) return a;
    return b;
  }

 private:
  std::shared_ptr<pipe::Writer> up_;
  std::shared_ptr<pipe::Writer> down_;
};

// The parameters are taken by value so that they live in the coroutine frame; the task goes on
// after Redirect, which spawned it, has returned.
asio::awaitable<void> DispatchRedirect(base::Context ctx, std::shared_ptr<OutboundHandler> handler,
                                       transport::Link link) {
  co_await handler->Dispatch(ctx, std::move(link));
}

}  // namespace

base::Result<void> RegisterTransportDialer(const std::string& name, DialFunc dial) {
  auto& m = Dialers();
  if (m.contains(name)) return base::Fail(errors::New(name, " dialer already registered").AtError());
  m.emplace(name, std::move(dial));
  return base::Ok();
}

asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest,
                                                  MemoryStreamConfigPtr settings) {
  auto& m = Dialers();
  if (dest.Network == net::Network::TCP) {
    // Missing settings stand for the default "tcp" transport, so this path needs that transport's
    // settings creator as well as its dialer.
    if (!settings) {
      auto s = ToMemoryStreamConfig(nullptr);
      if (!s) co_return base::Fail(errors::New("failed to create default stream settings").Base(s.error()));
      settings = *s;
    }
    auto it = m.find(settings->ProtocolName);
    if (it == m.end()) co_return base::Fail(errors::New(settings->ProtocolName, " dialer not registered").AtError());
    auto r = co_await it->second(ctx, dest, settings);
    co_return r;
  }
  if (dest.Network == net::Network::UDP) {
    // UDP does not look at the protocol name in the settings, and the settings are passed on even
    // when null.
    auto it = m.find("udp");
    if (it == m.end()) co_return base::Fail(errors::New("UDP dialer not registered").AtError());
    auto r = co_await it->second(ctx, dest, settings);
    co_return r;
  }
  co_return base::Fail(errors::New("unknown network ", net::NetworkName(dest.Network)));
}

// Fills in only what the caller left out. The DNS client and outbound manager have no default and
// may stay null until Init; each is checked where it is used.
DialPath::DialPath(Options o) : o_(std::move(o)) {
  if (!o_.system) o_.system = &EffectiveSystemDialer();
  if (!o_.records) o_.records = std::make_shared<DnsRecordResolver>();
  if (!o_.clock) o_.clock = &base::SystemClock();
}

DialPath::~DialPath() = default;

// Replaces both pointers without a lock, so it must run before any dial or lookup that could run
// at the same time.
void DialPath::Init(std::shared_ptr<dns::Client> dns, std::shared_ptr<OutboundManager> outbounds) {
  o_.dns = std::move(dns);
  o_.outbounds = std::move(outbounds);
}

// Resolves a domain to the families the strategy permits, narrowed to the family of the local
// address if there is one. On success the list is never empty.
asio::awaitable<base::Result<std::vector<net::Address>>> DialPath::LookupForIP(base::Context ctx, std::string domain,
                                                                               DomainStrategy s, net::Address local) {
  if (!o_.dns) co_return base::Fail(errors::New("DNS client not initialized").AtError());
  const bool none = !local;
  const bool local4 = local && net::IsIPv4(local.Family());
  const bool local6 = local && net::IsIPv6(local.Family());
  dns::IPOption opt;
  // Without a local address only the preferred families are asked for: USE_IP46 asks for IPv4.
  // With one, only its own family can be enabled, and a fallback family counts too, so USE_IP46
  // with a local IPv6 address asks for IPv6 at once.
  opt.IPv4Enable = (none && PreferIP4(s)) || (local4 && (PreferIP4(s) || FallbackIP4(s)));
  opt.IPv6Enable = (none && PreferIP6(s)) || (local6 && (PreferIP6(s) || FallbackIP6(s)));
  auto r = co_await o_.dns->LookupIP(ctx, domain, opt);
  // With a local address the fallback family was already part of the first query, so a second one
  // is made only without it. Its result replaces the first, including the error that is reported.
  if ((!r || r->IPs.empty()) && HasFallback(s) && none) {
    dns::IPOption fb;
    fb.IPv4Enable = FallbackIP4(s);
    fb.IPv6Enable = FallbackIP6(s);
    r = co_await o_.dns->LookupIP(ctx, domain, fb);
  }
  if (!r) co_return base::Fail(r.error());
  // Turning an empty answer into an error lets DialSystem index the list without checking its
  // size.
  if (r->IPs.empty()) co_return base::Fail(dns::ErrEmptyAnswer());
  co_return std::move(r->IPs);
}

// An empty optional means the destination stays as it is, a value replaces it, and an error means
// the strategy could not be applied. sockopt must not be null.
asio::awaitable<base::Result<std::optional<net::Destination>>> DialPath::AddressPortStrategy(
    base::Context ctx, net::Destination dest, std::shared_ptr<const SocketConfig> sockopt) {
  using Found = std::optional<net::Destination>;
  const auto strategy = sockopt->address_port_strategy();
  if (strategy == pb::None) co_return Found();
  bool srv = false, port = false, address = false;
  switch (strategy) {
    case pb::SrvPortOnly:
      srv = port = true;
      break;
    case pb::SrvAddressOnly:
      srv = address = true;
      break;
    case pb::SrvPortAndAddress:
      srv = port = address = true;
      break;
    case pb::TxtPortOnly:
      port = true;
      break;
    case pb::TxtAddressOnly:
      address = true;
      break;
    case pb::TxtPortAndAddress:
      port = address = true;
      break;
    default:
      co_return base::Fail(errors::New("unknown AddressPortStrategy"));
  }
  // Records are looked up by name, so an IP destination or one without an address is left alone.
  if (!dest.Address || !net::IsDomain(dest.Address.Family())) co_return Found();
  const std::string domain = dest.Address.Domain();
  net::Destination out = dest;
  if (srv) {
    errors::LogDebug(ctx, "query SRV record for ", domain);
    const auto parts = Split(domain, '.', 3);
    if (parts.size() != 3) co_return base::Fail(errors::New("invalid address format", domain));
    // The first character of each label is cut off below, so two characters are the least that
    // leaves a name: "_sip" becomes "sip".
    if (parts[0].size() < 2 || parts[1].size() < 2) co_return base::Fail(errors::New("invalid address format", domain));
    const base::Context bg;
    auto recs = co_await o_.records->LookupSRV(bg, parts[0].substr(1), parts[1].substr(1), parts[2]);
    if (!recs) co_return base::Fail(errors::New("failed to lookup SRV record").Base(recs.error()));
    if (recs->empty()) co_return base::Fail(errors::New("failed to lookup SRV record"));
    // Only the first record is used; priority and weight are logged but play no part in the choice
    // here.
    const SRV& first = recs->front();
    errors::LogDebug(ctx, "SRV record: ",
                     base::Sprintf("addr=%s, port=%d, priority=%d, weight=%d", first.Target, first.Port, first.Priority,
                                   first.Weight));
    // The two flags are independent, and a part that is not selected keeps the value from dest.
    if (port) out.Port = net::Port(first.Port);
    if (address) out.Address = net::ParseAddress(first.Target);
    co_return Found(out);
  }
  errors::LogDebug(ctx, "query TXT record for ", domain);
  auto recs = co_await o_.records->LookupTXT(ctx, domain);
  // Unlike the SRV branch, a failed TXT lookup is logged here and reported as no change.
  if (!recs) {
    errors::LogErrorInner(ctx, recs.error(), "failed to lookup TXT record");
    co_return Found();
  }
  for (const auto& text : *recs) {
    errors::LogDebug(ctx, "TXT record: ", text);
    auto hp = net::SplitHostPort(text);
    const std::string host = hp ? std::string(hp->first) : std::string();
    const std::string ptext = hp ? std::string(hp->second) : std::string();
    auto p = net::PortFromString(ptext);
    // A text without a valid port is skipped even if only the address is wanted. The first text
    // that passes decides the result.
    if (!p) continue;
    if (port) out.Port = *p;
    if (address) out.Address = net::ParseAddress(host);
    co_return Found(out);
  }
  co_return Found();
}

// Returns a connection backed by two pipes instead of a socket. What the caller writes goes into
// upW and reaches the handler through upR; what the handler writes to downW comes back through
// downR. The handler runs as a separate task, so its failures do not show in this return value.
base::Result<base::ConnPtr> DialPath::Redirect(const base::Context& ctx, const net::Destination& dest,
                                               const std::string& tag, std::shared_ptr<OutboundHandler> handler) {
  errors::LogInfo(ctx, "redirecting request ", dest, " to ", tag);
  auto chain = session::OutboundsFromContext(ctx);
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = dest;
  ob->Tag = tag;
  // The new entry goes last because DialSystem reads the back of the chain. chain is a local copy,
  // so the caller's context keeps its own list.
  chain.push_back(ob);
  const base::Context rctx = session::ContextWithOutbounds(ctx, chain);
  const auto options = pipe::OptionsFromContext(rctx);
  auto [upR, upW] = pipe::New(options);
  auto [downR, downW] = pipe::New(options);
  transport::Link link{upR, downW};
  // Not cancelled with the dial that made it: the connection outlives it. The owning group's
  // close ends it.
  if (o_.process_tasks) {
    // A task in the process-wide group is not ended by DialPath::Close, which closes only tasks_.
    auto g = base::ProcessTasks();
    g->Spawn(DispatchRedirect(g->Bind(rctx.Detached()), std::move(handler), std::move(link)));
  } else {
    tasks_.Spawn(DispatchRedirect(tasks_.Bind(rctx.Detached()), std::move(handler), std::move(link)));
  }
  std::vector<cnc::ConnectionOption> opts{
      cnc::ConnectionInputMulti(upW),
      dest.Network == net::Network::TCP ? cnc::ConnectionOutputMulti(downR) : cnc::ConnectionOutputMultiUDP(downR),
      cnc::ConnectionOnClose(std::make_shared<RedirectCloser>(upW, downW)),
  };
  return base::ConnPtr(cnc::NewConnection(opts));
}

// The order of the steps matters: the record lookup may produce a new domain, which is then
// resolved, and the result is what the handler or the system dialer receives.
asio::awaitable<base::Result<base::ConnPtr>> DialPath::DialSystem(base::Context ctx, net::Destination dest,
                                                                  std::shared_ptr<const SocketConfig> sockopt) {
  net::Address source;
  std::string outbound_name;
  net::Address original;
  const auto chain = session::OutboundsFromContext(ctx);
  if (!chain.empty() && chain.back()) {
    const auto& ob = *chain.back();
    // With a dialer proxy the connection leaves through another handler, so this outbound's
    // gateway is not taken as source. That also lifts its restriction on the address families
    // looked up.
    if (!(sockopt && !sockopt->dialer_proxy().empty())) source = ob.Gateway;
    outbound_name = ob.Name;
    // Falls back to the current target when no original one was recorded.
    original = ob.OriginalTarget.Address ? ob.OriginalTarget.Address : ob.Target.Address;
  }
  // Without socket options there is no strategy to apply, and a domain reaches the system dialer
  // unresolved.
  if (!sockopt) {
    auto r = co_await o_.system->Dial(ctx, source, dest, nullptr);
    co_return r;
  }
  {
    auto nd = co_await AddressPortStrategy(ctx, dest, sockopt);
    // Both an error and an empty result keep the original destination; the dial goes on in either
    // case.
    if (nd && *nd) {
      dest = **nd;
      errors::LogInfo(ctx, "replace destination with ", dest);
    }
  }
  if (HasStrategy(sockopt->domain_strategy()) && dest.Address && net::IsDomain(dest.Address.Family())) {
    DomainStrategy strategy = sockopt->domain_strategy();
    // Lets the family of the original target decide the order: with USE_IP and an IPv4 original,
    // IPv4 is asked for first and IPv6 only if that yields nothing. A source address already fixes
    // the family, so it rules this out.
    if (outbound_name == "freedom" && dest.Network == net::Network::UDP && original && !source) {
      strategy = GetDynamicStrategy(strategy, original.Family());
    }
    const std::string domain = dest.Address.Domain();
    auto ips = co_await LookupForIP(ctx, domain, strategy, source);
    if (!ips) {
      errors::LogErrorInner(ctx, ips.error(), "failed to resolve ip");
      // A forcing strategy ends the dial here. Otherwise dest still holds the domain, and the
      // proxy handler or system dialer gets the name.
      if (ForceIP(sockopt->domain_strategy())) co_return base::Fail(ips.error());
    } else {
      const auto& he = sockopt->happy_eyeballs();
      // Racing needs at least two addresses, TCP, a non-zero delay and concurrency, and no dialer
      // proxy, since the race dials through the system dialer directly. In all other cases one
      // address is picked.
      if (sockopt->has_happy_eyeballs() && he.try_delayms() != 0 && he.max_concurrent_try() != 0 && ips->size() >= 2 &&
          sockopt->dialer_proxy().empty() && dest.Network == net::Network::TCP) {
        auto r = co_await TcpRaceDial(ctx, *o_.system, *o_.clock, source, *ips, dest.Port, sockopt, domain);
        co_return r;
      }
      // A single address needs no random draw; with three, the index is 0, 1 or 2, which spreads
      // dials over the answers.
      const size_t pick = ips->size() == 1 ? 0 : static_cast<size_t>(base::FastIntn(static_cast<int64_t>(ips->size())));
      dest.Address = (*ips)[pick];
      errors::LogInfo(ctx, "replace destination with ", dest);
    }
  }
  if (!sockopt->dialer_proxy().empty()) {
    if (!o_.outbounds) co_return base::Fail(errors::New("there is no outbound manager for dialerProxy").AtError());
    auto h = o_.outbounds->GetHandler(sockopt->dialer_proxy());
    if (!h) co_return base::Fail(errors::New("there is no outbound handler for dialerProxy").AtError());
    co_return Redirect(ctx, dest, sockopt->dialer_proxy(), std::move(h));
  }
  auto r = co_await o_.system->Dial(ctx, source, dest, sockopt);
  co_return r;
}

asio::awaitable<base::Result<void>> DialPath::Close(base::Duration bound) {
  auto r = co_await tasks_.Close(bound);
  co_return r;
}

DialPath& DefaultDialPath() {
  // Never destroyed, so redirected connections and late callers do not outlive it. Its redirect
  // tasks go to the process-wide group.
  static auto* p = new DialPath(DialPath::Options{.process_tasks = true});
  return *p;
}

asio::awaitable<base::Result<std::vector<net::Address>>> LookupForIP(base::Context ctx, std::string domain,
                                                                     DomainStrategy strategy, net::Address local) {
  auto r = co_await DefaultDialPath().LookupForIP(std::move(ctx), std::move(domain), strategy, std::move(local));
  co_return r;
}

asio::awaitable<base::Result<base::ConnPtr>> DialSystem(base::Context ctx, net::Destination dest,
                                                        std::shared_ptr<const SocketConfig> sockopt) {
  auto r = co_await DefaultDialPath().DialSystem(std::move(ctx), std::move(dest), std::move(sockopt));
  co_return r;
}

// Until this has run, lookups on the default path fail for want of a DNS client, and dials with a
// dialer proxy fail for want of an outbound manager.
void InitSystemDialer(std::shared_ptr<dns::Client> dns, std::shared_ptr<OutboundManager> outbounds) {
  DefaultDialPath().Init(std::move(dns), std::move(outbounds));
}

}  // namespace vorn::internet
