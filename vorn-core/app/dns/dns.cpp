/*
 * Resolves domain names through a set of configured name servers, after a static host table has
 * been consulted. DNS::New builds one client per configured server from its address or URL scheme,
 * and the client hands its domain rules back through a callback, so that one shared matcher leads
 * from a matched rule to a server index. A lookup narrows the IP families, tries the hosts, orders
 * the clients by rule match and fallback, then asks them in turn or all at once. The client
 * applies its time-out and IP filters; failures are merged into one error. RegisterAll ties the
 * config type to DNS::New.
 */
#include "vorn-core/app/dns/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <cctype>

#include "base/task.h"
#include "vorn-core/app/dns/doh.h"
#include "vorn-core/app/dns/fakedns.h"
#include "vorn-core/app/dns/quic.h"
#include "vorn-core/app/dns/tcp.h"
#include "vorn-core/app/dns/udp.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/platform/filesystem/filesystem.h"
#include "vorn-core/common/platform/platform.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/common/strmatcher/geosite.h"
#include "vorn-core/common/uuid/uuid.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/features/dns/localdns/localdns.h"

namespace vorn::app::dns {
namespace {

// The cast through unsigned char matters: std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Gives the addresses between brackets with single spaces, such as "[a b]"; an empty list gives
// "[]".
std::string IPListText(const std::vector<net::Address>& ips) {
  std::string s = "[";
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i) s += " ";
    s += ips[i].String();
  }
  return s + "]";
}

// The system resolver as a name server: asked directly, never cached here.
class LocalNameServer final : public Server {
 public:
  LocalNameServer() : client_(localdns::New()) {
    errors::LogInfo(base::Context::Background(), "DNS: created localhost client");
  }
  // Besides caching, this answer steers DNS::parallelQuery, which asks such a server under the
  // feature's own context instead of a detached one.
  bool IsDisableCache() const override { return true; }
  std::string Name() const override { return "localhost"; }
  boost::asio::awaitable<base::Result<LookupResult>> QueryIP(base::Context ctx, std::string domain,
                                                             IPOption option) override {
    const base::MonoTime start = base::SystemClock().Now();
    auto r = co_await client_->LookupIP(ctx, domain, option);
    // Errors and empty answers go back unlogged; Client::QueryIP turns an empty list into
    // ErrEmptyAnswer.
    if (r && !r->IPs.empty()) {
      errors::LogInfo(ctx, "Localhost got answer: ", domain, " -> ", IPListText(r->IPs));
      LogDNS("localhost", domain, r->IPs, "got answer:", base::SystemClock().Since(start), std::nullopt);
    }
    co_return r;
  }

 private:
  std::shared_ptr<localdns::Client> client_;
};

// Opens a routed connection for a TCP name server. The instance is held weakly, so a stored dial
// function does not keep the core alive. The lock is taken per dial and the shared pointer is held
// across the awaited Dial, so the core cannot be destroyed halfway through it.
boost::asio::awaitable<base::Result<base::ConnPtr>> RoutedDial(base::Context ctx, std::weak_ptr<core::Instance> weak,
                                                               net::Destination dest) {
  auto inst = weak.lock();
  if (!inst) co_return base::Fail(errors::New("failed to dial namesever: the core is gone"));
  base::Context dctx = ToDnsContext(ctx, dest.String());
  co_return co_await core::Dial(dctx, inst, dest);
}

// A connection of a routed DNS-over-HTTPS server: a link through the core's dispatcher,
// addressed in the access log to the URL; h2c asks the outbound to copy no TLS settings.
boost::asio::awaitable<base::Result<base::ConnPtr>> RoutedDoHDial(base::Context ctx, std::weak_ptr<core::Instance> weak,
                                                                  std::string url, bool h2c, std::string host,
                                                                  net::Destination dest) {
  // An already cancelled context ends here with its own error, before the core is locked or a link
  // is opened.
  if (auto e = ctx.Err()) co_return base::Fail(*e);
  auto inst = weak.lock();
  if (!inst) co_return base::Fail(errors::New("failed to dial DOH server: the core is gone"));
  base::Context dctx = ToDnsContext(ctx, url);
  if (h2c) {
    dctx = session::ContextWithMitmAlpn11(dctx, false);
    dctx = session::ContextWithMitmServerName(dctx, host);
  }
  co_return co_await core::Dial(dctx, inst, dest);
}

// A connection of a local DNS-over-HTTPS server: the system dialer, noted in the access log.
boost::asio::awaitable<base::Result<base::ConnPtr>> LocalDoHDial(base::Context ctx, std::string url,
                                                                 net::Destination dest) {
  // The access record is written before the dial starts, so the attempt shows in the log as
  // accepted whether or not the connection is then made.
  auto access = std::make_shared<log::AccessMessage>();
  access->From = std::string("DNS");
  access->To = url;
  access->Status = std::string(log::AccessAccepted);
  access->Detour = "local";
  log::Record(access);
  const std::string address = dest.NetAddr();
  co_return co_await base::Dial(ctx, "tcp", address);
}

// "scheme://host[:port]" split; the scheme in lower case. Empty scheme when there is none.
struct ParsedURL {
  std::string scheme, host;
  uint16_t port = 0;
};
base::Result<ParsedURL> ParseURL(const std::string& text) {
  ParsedURL u;
  const auto sep = text.find("://");
  if (sep == std::string::npos) return u;
  u.scheme = Lower(text.substr(0, sep));
  std::string rest = text.substr(sep + 3);
  // The path goes first, so that neither the port nor the host can pick up what follows the slash.
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  auto hp = net::SplitHostPort(rest);
  if (hp && !hp->second.empty()) {
    auto port = net::PortFromString(hp->second);
    if (!port) return base::Fail(port.error());
    u.host = std::string(hp->first);
    u.port = port->Value();
  } else {
    u.host = rest;
  }
  // An IPv6 literal without a port reaches this point with its brackets, because the branch above
  // keeps the text whole. They are removed so that the host can be parsed as an address. The size
  // test leaves a bare "[]" alone.
  if (u.host.size() > 2 && u.host.front() == '[' && u.host.back() == ']') u.host = u.host.substr(1, u.host.size() - 2);
  if (u.host.empty()) return base::Fail(errors::New("no host in name server URL ", text));
  return u;
}

// Compares without regard to case. It is used both on the configured address, to choose the server
// type, and on a client's name, to skip that client when a lookup does not allow fake answers.
bool IsFakeDNS(const std::string& name) { return Lower(name) == "fakedns"; }

// The cached domain-list file named by vorn.mph.cache (VORN_MPH_CACHE), or empty text.
std::string MphCachePath() {
  return platform::NewEnvFlag("vorn.mph.cache").GetValue([] { return std::string(); });
}

// The whole of one list of the cached domain-list file as a single rule: it matches when the
// list yields any id.
class mphMatcherWrapper final : public strmatcher::Matcher {
 public:
  explicit mphMatcherWrapper(std::shared_ptr<strmatcher::IndexMatcher> m) : m_(std::move(m)) {}
  bool Match(std::string_view text) const override { return !m_->Match(text).empty(); }
  std::string String() const override { return "mph-matcher"; }
  strmatcher::Type Kind() const override { return strmatcher::Type::Substr; }
  const std::string& Pattern() const override {
    // Pattern returns a reference, so the text needs static storage to outlive the call.
    static const std::string kText = "mph-matcher";
    return kText;
  }

 private:
  std::shared_ptr<strmatcher::IndexMatcher> m_;
};

// The list `name` of the cached domain-list file at `path`, read through the core's
// file-open hook.
base::Result<std::shared_ptr<strmatcher::IndexMatcher>> LoadCachedList(const std::string& path,
                                                                       const std::string& name) {
  BASE_ASSIGN_OR_RETURN(auto data, filesystem::ReadFile(path));
  return strmatcher::LoadGeoSiteMatcher(data, name);
}

// The host table of the cached domain-list file; null when any step fails.
std::unique_ptr<StaticHosts> HostsFromCache(const std::string& path) {
  // The file is read once and both the matcher and the host table come from those bytes, so a file
  // replaced in between cannot pair a matcher with another file's table. A null result makes
  // DNS::New build the hosts from the config instead.
  auto data = filesystem::ReadFile(path);
  if (!data) return nullptr;
  auto m = strmatcher::LoadGeoSiteMatcher(*data, "HOSTS");
  if (!m) return nullptr;
  auto table = strmatcher::LoadGeoSiteHosts(*data);
  if (!table) return nullptr;
  auto hosts = NewStaticHostsFromCache(*m, *table);
  if (!hosts) return nullptr;
  errors::LogDebug(base::Context::Background(),
                   "MphDomainMatcher loaded from cache for DNS hosts, size: ", static_cast<int64_t>((*m)->Size()));
  return std::move(*hosts);
}

// Every path succeeds; the Result type lets Client::QueryIP unwrap it with the same macro as calls
// that can fail.
base::Result<std::vector<net::IPBytes>> ToIPBytes(const std::vector<net::Address>& ips) {
  std::vector<net::IPBytes> out;
  for (const auto& a : ips) out.push_back(a.IP());
  return out;
}

std::vector<net::Address> FromIPBytes(const std::vector<net::IPBytes>& ips) {
  std::vector<net::Address> out;
  for (const auto& b : ips) out.push_back(net::IPAddress(b));
  return out;
}

}  // namespace

// Builds the client for one configured server in three stages: choose the server, register its
// domain rules through addRule, then set up IP filters and options. A server passed in by the
// caller wins over the configured address, though the rules and filters of the config still apply.
// addRule is called only during this function, so it may refer to an object that is still being
// built.
base::Result<std::shared_ptr<Client>> Client::New(
    const NameServer& ns, Options o, DispatcherGetter dispatcher,
    const std::function<void(std::shared_ptr<strmatcher::Matcher>, uint16_t)>& addRule,
    std::shared_ptr<Server> server) {
  auto c = std::make_shared<Client>();
  // The client keeps a plain pointer to the clock, and servers are handed a reference to it, so a
  // clock given in the options has to outlive them.
  base::Clock& clock = o.clock ? *o.clock : base::SystemClock();
  c->clock_ = &clock;
  const auto& addr = ns.address();
  const bool is_domain = addr.address().has_domain();
  const std::string domain = is_domain ? addr.address().domain() : std::string();
  std::vector<NameServer::PriorityDomain> domains(ns.prioritized_domain().begin(), ns.prioritized_domain().end());
  std::vector<NameServer::OriginalRule> rules(ns.original_rules().begin(), ns.original_rules().end());
  if (server) {
    c->server_ = std::move(server);
  } else if (is_domain && IsFakeDNS(domain)) {
    // The engine the core holds now; a core that never gets one is not built.
    std::shared_ptr<vorn::dns::FakeDNSEngine> engine;
    if (auto inst = core::FromContext(o.ctx)) {
      // The callback does nothing with the feature: the call is made to register the dependency,
      // while the engine itself is fetched on the next lines. That fetch can yield null, and the
      // server is then built with a null engine.
      auto req = core::RequireFeatures<vorn::dns::FakeDNSEngine>(
          o.ctx, [](std::shared_ptr<vorn::dns::FakeDNSEngine>) -> base::Result<void> { return base::Ok(); });
      if (!req) return base::Fail(req.error());
      engine = std::dynamic_pointer_cast<vorn::dns::FakeDNSEngine>(inst->GetFeature(vorn::dns::FakeDNSEngineType()));
    }
    c->server_ = std::make_shared<FakeDNSServer>(std::move(engine));
  } else if (is_domain && Lower(domain) == "localhost") {
    // The localhost server also claims names that belong to a local network. They are appended
    // after the configured domains, so the numbering of the configured rules is not disturbed.
    c->server_ = std::make_shared<LocalNameServer>();
    for (const auto& [t, d] :
         std::initializer_list<std::pair<DomainMatchingType, const char*>>{{Regex, "^[^.]+$"},
                                                                           {Subdomain, "local"},
                                                                           {Subdomain, "localdomain"},
                                                                           {Subdomain, "localhost"},
                                                                           {Subdomain, "lan"},
                                                                           {Subdomain, "home.arpa"},
                                                                           {Subdomain, "example"},
                                                                           {Subdomain, "invalid"},
                                                                           {Subdomain, "test"}}) {
      NameServer::PriorityDomain pd;
      pd.set_type(t);
      pd.set_domain(d);
      domains.push_back(pd);
    }
    // All nine entries added above are covered by one display rule. The size must equal their
    // number, because the loop below counts domains against it: with 8, the last entry would get a
    // display text of its own. Change both together.
    NameServer::OriginalRule r;
    r.set_rule("geosite:private");
    r.set_size(9);
    rules.push_back(r);
  } else if (auto url = is_domain ? ParseURL(domain) : base::Result<ParsedURL>(ParsedURL{});
             is_domain && url && (url->scheme == "tcp" || url->scheme == "tcp+local")) {
    const bool routed = url->scheme == "tcp";
    // A URL without a port arrives here with port 0, as ParseURL fills in no default.
    net::Destination dest{net::ParseAddress(url->host), net::Port(url->port), net::Network::TCP};
    TCPNameServer::DialFn dial = TCPNameServer::LocalDial();
    if (routed) {
      // If the context carries no core, the weak pointer is empty: the server is still created,
      // but each dial through it fails with "the core is gone".
      std::weak_ptr<core::Instance> weak = core::FromContext(o.ctx);
      dial = [weak](base::Context c, net::Destination d) { return RoutedDial(std::move(c), weak, std::move(d)); };
    }
    c->server_ = TCPNameServer::New(dest, routed, std::move(dial), o.disableCache, o.serveStale, o.serveExpiredTTL,
                                    o.clientIP, clock);
  } else if (is_domain && url &&
             (url->scheme == "https" || url->scheme == "h2c" || url->scheme == "https+local" ||
              url->scheme == "h2c+local")) {
    DoHNameServer::Options d;
    d.routed = url->scheme == "https" || url->scheme == "h2c";
    d.h2c = url->scheme == "h2c" || url->scheme == "h2c+local";
    d.disableCache = o.disableCache;
    d.serveStale = o.serveStale;
    d.serveExpiredTTL = o.serveExpiredTTL;
    d.clientIP = o.clientIP;
    d.clock = &clock;
    // Only the scheme is replaced, so an "h2c+local" URL is shown as "https" with the same host
    // and path. This text is for the access log and the dial context; the server itself is created
    // from the configured URL.
    const std::string https = "https" + domain.substr(domain.find("://"));
    if (d.routed) {
      std::weak_ptr<core::Instance> weak = core::FromContext(o.ctx);
      const bool h2c = d.h2c;
      const std::string host = url->host;
      d.dial = [weak, https, h2c, host](base::Context c, net::Destination dest) {
        return RoutedDoHDial(std::move(c), weak, https, h2c, host, std::move(dest));
      };
    } else {
      d.dial = [https](base::Context c, net::Destination dest) { return LocalDoHDial(std::move(c), https, dest); };
    }
    auto server = DoHNameServer::New(domain, std::move(d));
    if (!server) return base::Fail(errors::New("failed to create nameserver").Base(server.error()).AtWarning());
    c->server_ = *server;
  } else if (is_domain && url && url->scheme == "quic+local") {
    QUICNameServer::Options q;
    q.disableCache = o.disableCache;
    q.serveStale = o.serveStale;
    q.serveExpiredTTL = o.serveExpiredTTL;
    q.clientIP = o.clientIP;
    q.clock = &clock;
    auto server = QUICNameServer::New(domain, std::move(q));
    if (!server) return base::Fail(errors::New("failed to create nameserver").Base(server.error()).AtWarning());
    c->server_ = *server;
  } else if (is_domain && !url) {
    return base::Fail(errors::New("failed to create nameserver").Base(url.error()).AtWarning());
  } else if (!is_domain && (addr.network() == common::net::Unknown || addr.network() == common::net::UDP)) {
    const auto& ip = addr.address().ip();
    // The address arrives as raw bytes, so its length is what tells the family: 4 for IPv4, 16 for
    // IPv6. Other lengths are refused before the bytes are read as an address.
    if (ip.size() != 4 && ip.size() != 16) return base::Fail(errors::New("failed to create nameserver: bad address"));
    net::Destination dest{net::IPAddress(std::span(reinterpret_cast<const uint8_t*>(ip.data()), ip.size())),
                          net::Port(static_cast<uint16_t>(addr.port())), net::Network::UDP};
    c->server_ = ClassicNameServer::New(dest, NewDispatcherTransport(dispatcher, clock), o.disableCache, o.serveStale,
                                        o.serveExpiredTTL, o.clientIP, clock);
  } else {
    return base::Fail(errors::New("failed to create nameserver")
                          .Base(errors::New("No available name server could be created from ",
                                            is_domain ? domain : std::string("address"))
                                    .AtWarning())
                          .AtWarning());
  }
  // A server with a tag whose list the cached domain-list file holds takes that whole list as
  // its one rule instead of its configured domains.
  bool from_cache = false;
  // An unset path, an empty tag or a list that fails to load leaves the configured domains in
  // force, and the load error is not reported. On success the rule gets index 0, which is the
  // position of "[MPH Cache]" in domains_, so the rule log can still name it.
  if (const std::string path = MphCachePath(); !path.empty() && !ns.tag().empty()) {
    if (auto list = LoadCachedList(path, ns.tag())) {
      errors::LogDebug(base::Context::Background(), "MphDomainMatcher loaded from cache for ", ns.tag(), " dns tag)");
      addRule(std::make_shared<mphMatcherWrapper>(std::move(*list)), 0);
      c->domains_ = {"[MPH Cache]"};
      from_cache = true;
    }
  }
  // Domain rules and their display texts.
  size_t cursor = 0, used = 0;
  // The cached list replaces the configured domains, so the loop below has nothing to do and
  // domains_ keeps its single entry.
  if (from_cache) domains.clear();
  for (const auto& pd : domains) {
    auto m = ToStrMatcher(pd.type(), pd.domain());
    if (!m) {
      errors::LogErrorInner(base::Context::Background(), m.error(),
                            "failed to create domain matcher, ignore domain rule [type: ",
                            DomainMatchingType_Name(pd.type()), ", domain: ", pd.domain(), "]");
      // A domain that cannot be compiled is replaced by a rule for a placeholder name instead of
      // being dropped. Dropping it would leave the count for its display rule one short, and the
      // domains after it would be logged under the wrong rule.
      m = strmatcher::New(strmatcher::Type::Full, "hack.fix.index.for.illegal.domain.rule");
    }
    uint16_t idx;
    // Display rules cover runs of consecutive domains. With one rule "A" of size 2 and domains d1,
    // d2, d3, the first two get index 0 and the text "A" is stored once; the cursor then passes
    // the rules, and d3 gets index 1 with its matcher's own text. The index therefore points at
    // the right entry of domains_ in both branches.
    if (cursor < rules.size()) {
      idx = static_cast<uint16_t>(cursor);
      if (used == 0) c->domains_.push_back(rules[cursor].rule());
      ++used;
      // A rule of size 0 counts as 1, so each rule reached here takes at least one domain and the
      // cursor moves on.
      if (used >= std::max<uint32_t>(rules[cursor].size(), 1)) {
        ++cursor;
        used = 0;
      }
    } else {
      idx = static_cast<uint16_t>(c->domains_.size());
      c->domains_.push_back((*m)->String());
    }
    addRule(*m, idx);
  }
  if (ns.expected_geoip_size() > 0) {
    auto m = vorn::router::BuildOptimizedGeoIPMatcher(ns.expected_geoip());
    if (!m) return base::Fail(errors::New("failed to create expected ip matcher").Base(m.error()).AtWarning());
    c->expectedIPs_ = *m;
  }
  if (ns.unexpected_geoip_size() > 0) {
    auto m = vorn::router::BuildOptimizedGeoIPMatcher(ns.unexpected_geoip());
    if (!m) return base::Fail(errors::New("failed to create unexpected ip matcher").Base(m.error()).AtWarning());
    c->unexpectedIPs_ = *m;
  }
  c->skipFallback_ = ns.skipfallback();
  c->actPrior_ = ns.actprior();
  c->actUnprior_ = ns.actunprior();
  c->tag_ = o.tag;
  // Zero in the config means the default of 4 seconds. It is not the zero that ForServer can
  // store, which turns the deadline off.
  c->timeout_ = ns.timeoutms() == 0 ? base::Duration(std::chrono::seconds(4))
                                    : base::Duration(std::chrono::milliseconds(ns.timeoutms()));
  c->finalQuery_ = ns.finalquery();
  c->ipOption_ = o.ipOption;
  c->policyID_ = ns.policyid();
  // With this flag set, QueryIP takes the allowed families from the route probe at query time and
  // does not look at ipOption_.
  c->checkSystem_ = ns.query_strategy() == USE_SYS;
  return c;
}

// Makes a client with no config behind it: no domain rules and no IP filters are set. DNS::New
// uses it for the default localhost server, with a time-out of zero.
std::shared_ptr<Client> Client::ForServer(std::shared_ptr<Server> server, IPOption option, base::Duration timeout) {
  auto c = std::make_shared<Client>();
  c->server_ = std::move(server);
  c->ipOption_ = option;
  c->timeout_ = timeout;
  return c;
}

// Asks this one server and filters its answer. The families are cut first, then the query runs
// under the time-out, then the strict filters apply, and last the preferences. An answer that a
// strict filter empties becomes ErrEmptyAnswer, so the caller goes on to the next server. The TTL
// is passed on as the server gave it.
boost::asio::awaitable<base::Result<LookupResult>> Client::QueryIP(base::Context ctx, std::string domain,
                                                                   IPOption option) {
  if (checkSystem_) {
    const auto f = RouteProbe::Global().Check();
    option.IPv4Enable = option.IPv4Enable && f.ipv4;
    option.IPv6Enable = option.IPv6Enable && f.ipv6;
  } else {
    option.IPv4Enable = option.IPv4Enable && ipOption_.IPv4Enable;
    option.IPv6Enable = option.IPv6Enable && ipOption_.IPv6Enable;
  }
  // With both families off there is nothing to ask, so the server is not contacted.
  if (!option.IPv4Enable && !option.IPv6Enable) co_return base::Fail(vorn::dns::ErrEmptyAnswer());
  // The client's tag travels as the inbound tag of the query context. DNS::IsOwnLink compares that
  // tag with those of the clients to recognise the feature's own traffic.
  auto inbound = std::make_shared<session::Inbound>();
  inbound->Tag = tag_;
  base::Context qctx = session::ContextWithInbound(ctx, inbound);
  // A zero time-out (the default local client) sets no deadline: the system resolver is
  // asked without one rather than under one that has already passed.
  base::Context tctx = qctx;
  base::CancelFunc cancel = [] {};
  if (timeout_ > base::Duration::zero()) std::tie(tctx, cancel) = base::WithTimeout(qctx, timeout_, *clock_);
  auto r = co_await server_->QueryIP(tctx, domain, option);
  // Ends the timed context as soon as the answer is in, instead of leaving its timer until the
  // deadline. Without a time-out this is the empty function set above.
  cancel();
  if (!r) co_return r;
  if (r->IPs.empty()) co_return base::Fail(vorn::dns::ErrEmptyAnswer());
  BASE_CO_ASSIGN_OR_RETURN(auto ips, ToIPBytes(r->IPs));
  if (expectedIPs_ && !actPrior_) {
    // FilterIPs splits the list into matching and other addresses. Expected IPs keep the first
    // part, unexpected IPs the second. If the answer is a and b and only a is expected, a remains;
    // if neither is expected, the server counts as having no answer.
    ips = expectedIPs_->FilterIPs(ips).first;
    errors::LogDebug(ctx, "domain ", domain, " expectedIPs ", IPListText(FromIPBytes(ips)), " matched at server ",
                     Name());
    if (ips.empty()) co_return base::Fail(vorn::dns::ErrEmptyAnswer());
  }
  if (unexpectedIPs_ && !actUnprior_) {
    ips = unexpectedIPs_->FilterIPs(ips).second;
    errors::LogDebug(ctx, "domain ", domain, " unexpectedIPs ", IPListText(FromIPBytes(ips)), " matched at server ",
                     Name());
    if (ips.empty()) co_return base::Fail(vorn::dns::ErrEmptyAnswer());
  }
  if (expectedIPs_ && actPrior_) {
    auto m = expectedIPs_->FilterIPs(ips).first;
    // In this mode the list is a preference and not a condition: an answer without a single match
    // is kept whole, so the filter cannot make the query fail.
    if (!m.empty()) ips = m;
    errors::LogDebug(ctx, "domain ", domain, " priorIPs ", IPListText(FromIPBytes(ips)), " matched at server ", Name());
  }
  if (unexpectedIPs_ && actUnprior_) {
    auto m = unexpectedIPs_->FilterIPs(ips).second;
    // Here too the addresses off the list are preferred, but an answer made up entirely of
    // unexpected addresses is kept.
    if (!m.empty()) ips = m;
    errors::LogDebug(ctx, "domain ", domain, " unpriorIPs ", IPListText(FromIPBytes(ips)), " matched at server ",
                     Name());
  }
  co_return LookupResult{FromIPBytes(ips), r->TTL};
}

RouteProbe& RouteProbe::Global() {
  // Allocated once and never deleted, so the probe stays usable for code that still runs while
  // static objects are destroyed at exit.
  static RouteProbe* p = new RouteProbe();
  return *p;
}

namespace {
// Tells whether the system has a route to the target. Connecting a UDP socket sends no packet: the
// kernel only picks a route and a source address, so the call is quick and fails when there is no
// route. The target must be an address literal with a port; a host name gives false.
bool ConnectUDP(const std::string& target) {
  auto hp = base::SplitHostPort(target);
  if (!hp) return false;
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // inet_pton returns 1 only for a literal of the requested family, so the text itself decides
  // between IPv4 and IPv6.
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, hp->first.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(hp->second);
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
             inet_pton(AF_INET6, hp->first.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(hp->second);
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return false;
  }
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

RouteProbe::ProbeFn RouteProbe::SocketProbe(std::string ipv4_target, std::string ipv6_target) {
  return [ipv4_target, ipv6_target] { return Families{ConnectUDP(ipv4_target), ConnectUDP(ipv6_target)}; };
}

// The clock is kept by pointer and must outlive its use here. Clearing until_ discards the
// remembered result, so the next Check runs the new probe at once.
void RouteProbe::Set(ProbeFn probe, base::Clock& clock) {
  std::unique_lock lk(mu_);
  probe_ = std::move(probe);
  clock_ = &clock;
  until_.reset();
}

// Returns the families that have a route, remembered for 100 ms. Many callers can read a fresh
// result together under the shared lock; only a stale or absent one takes the exclusive lock and
// probes.
RouteProbe::Families RouteProbe::Check() {
  {
    std::shared_lock lk(mu_);
    if (until_ && *until_ > clock_->Now()) return last_;
  }
  std::unique_lock lk(mu_);
  // Tested again because another thread may have refreshed the result between the release of the
  // shared lock and this one. Without it, threads that waited here would each repeat the probe.
  if (until_ && *until_ > clock_->Now()) return last_;
  if (!probe_) probe_ = SocketProbe("8.8.8.8:53", "[2001:4860:4860::8888]:53");
  last_ = probe_();
  // The clock is read after the probe, so its running time does not shorten the 100 ms. The
  // comparison is strict: a result that expires at 100 is reused at 99 and renewed at 100.
  until_ = clock_->Now() + std::chrono::milliseconds(100);
  return last_;
}

// Reduces the failures of several servers to one error. "Record not found" is ignored in the
// comparison. If the rest agree, the first of them stands for all, and a shared empty answer is
// returned bare so that callers can recognise it. For example, not found, empty, empty gives
// ErrEmptyAnswer, while only "not found" errors give a wrapped ErrRecordNotFound. An empty list,
// as when serial mode skipped every server, also counts as an empty answer.
base::Error mergeQueryErrors(const std::string& domain, const std::vector<base::Error>& errs) {
  if (errs.empty()) return vorn::dns::ErrEmptyAnswer();
  std::optional<base::Error> first;
  bool differ = false;
  for (const auto& e : errs) {
    if (IsRecordNotFound(e)) continue;
    if (!first) {
      first = e;
      continue;
    }
    // An error agrees with the first if anything Walk visits in it is the same error or has the
    // same text, so an extra layer of wrapping does not count as a difference.
    const bool same = e.Walk([&](const base::Error& c) { return c.SameAs(*first) || c.Text() == first->Text(); });
    if (!same) differ = true;
  }
  if (differ) {
    // The combined error is built from the full list, including the "not found" entries that the
    // comparison left out.
    std::vector<std::optional<base::Error>> all(errs.begin(), errs.end());
    return errors::New("returning nil for domain ", domain).Base(*errors::CombineAll(all));
  }
  if (first && vorn::dns::IsEmptyAnswer(*first)) return vorn::dns::ErrEmptyAnswer();
  return errors::New("returning nil for domain ", domain).Base(first ? *first : ErrRecordNotFound());
}

// Builds the whole feature, and any failure gives up the build instead of leaving out a server.
// Per-server settings override the feature's own where they are present. The clock has to outlive
// the returned object, since the clients point to it.
base::Result<std::shared_ptr<DNS>> DNS::New(const base::Context& ctx, const Config& config, DispatcherGetter dispatcher,
                                            base::Clock& clock, ServerFactory factory) {
  // Zero means that no client address is configured; otherwise the raw length has to be that of an
  // IPv4 or IPv6 address.
  const size_t cip = config.client_ip().size();
  if (cip != 0 && cip != 4 && cip != 16)
    return base::Fail(errors::New("unexpected client IP length ", static_cast<int>(cip)));
  auto d = std::make_shared<DNS>();
  d->ctx_ = ctx;
  switch (config.query_strategy()) {
    case USE_IP:
      d->ipOption_ = {true, true, false};
      break;
    case USE_SYS:
      d->ipOption_ = {true, true, false};
      d->checkSystem_ = true;
      break;
    case USE_IP4:
      d->ipOption_ = {true, false, false};
      break;
    case USE_IP6:
      d->ipOption_ = {false, true, false};
      break;
    default:
      return base::Fail(errors::New("unexpected query strategy ", static_cast<int>(config.query_strategy())));
  }
  // The cached host table, if it loads, takes the place of the configured static hosts; the two
  // are not merged.
  if (const std::string path = MphCachePath(); !path.empty()) d->hosts_ = HostsFromCache(path);
  if (!d->hosts_) {
    auto hosts = StaticHosts::New(config.static_hosts());
    if (!hosts) return base::Fail(errors::New("failed to create hosts").Base(hosts.error()));
    d->hosts_ = std::move(*hosts);
  }
  // A generated tag contains a new UUID, so features without a configured tag do not share one.
  // Servers without their own tag inherit it.
  d->tag_ = config.tag().empty() ? "vorn.system." + uuid::New().String() : config.tag();
  d->matcherInfos_.resize(1);
  std::vector<uint8_t> feature_cip(config.client_ip().begin(), config.client_ip().end());
  for (const auto& ns : config.name_server()) {
    // This is the index the new client will have, so it must be taken before the push_back below.
    // The rule callback stores it, and sortClients uses it to find the client again.
    const uint16_t k = static_cast<uint16_t>(d->clients_.size());
    NSClient::Options o;
    o.clientIP = (ns.client_ip().size() == 4 || ns.client_ip().size() == 16)
                     ? std::vector<uint8_t>(ns.client_ip().begin(), ns.client_ip().end())
                     : feature_cip;
    o.disableCache = ns.has_disablecache() ? ns.disablecache() : config.disablecache();
    o.serveStale = ns.has_servestale() ? ns.servestale() : config.servestale();
    o.serveExpiredTTL = ns.has_serveexpiredttl() ? ns.serveexpiredttl() : config.serveexpiredttl();
    o.tag = ns.tag().empty() ? d->tag_ : ns.tag();
    o.ipOption = d->ipOption_;
    // A server can only narrow the families of the feature. If the feature is set to IPv6 and the
    // server to IPv4, the options go from {false, true} to {false, false}, and the check below
    // rejects the config.
    if (ns.query_strategy() == USE_IP4) o.ipOption.IPv6Enable = false;
    if (ns.query_strategy() == USE_IP6) o.ipOption.IPv4Enable = false;
    o.ipOption.FakeEnable = false;
    o.clock = &clock;
    o.ctx = ctx;
    if (!o.ipOption.IPv4Enable && !o.ipOption.IPv6Enable)
      return base::Fail(errors::New("no QueryStrategy available for ", ns.address().ShortDebugString()));
    DNS* raw = d.get();
    auto c = NSClient::New(
        ns, o, dispatcher,
        [raw, k](std::shared_ptr<strmatcher::Matcher> m, uint16_t ruleIdx) {
          const uint32_t id = raw->domainMatcher_.Add(std::move(m));
          // matcherInfos_ is indexed by the id the matcher gave out, so it has to grow before the
          // entry is written.
          if (id >= raw->matcherInfos_.size()) raw->matcherInfos_.resize(id + 1);
          raw->matcherInfos_[id] = {k, ruleIdx};
        },
        factory ? factory(ns) : nullptr);
    if (!c) return base::Fail(errors::New("failed to create client").Base(c.error()));
    d->clients_.push_back(*c);
  }
  if (d->clients_.empty()) {
    // With no configured server the system resolver answers everything. This also guarantees that
    // clients_ is not empty, on which the last resort in sortClients depends.
    d->clients_.push_back(NSClient::ForServer(std::make_shared<LocalNameServer>(), d->ipOption_, base::Duration(0)));
  }
  d->disableFallback_ = config.disablefallback();
  d->disableFallbackIfMatch_ = config.disablefallbackifmatch();
  d->enableParallelQuery_ = config.enableparallelquery();
  return d;
}

bool DNS::IsOwnLink(const base::Context& ctx) const {
  auto inbound = session::InboundFromContext(ctx);
  if (!inbound) return false;
  return std::any_of(clients_.begin(), clients_.end(), [&](const auto& c) { return c->Tag() == inbound->Tag; });
}

// Chooses the servers for a domain and their order: first those with a matching rule, then the
// fallback ones in config order. With clients 0, 1 and 2 and a rule of 2 matching, the order is 2,
// 0, 1. If disableFallbackIfMatch_ is set, it is just 2.
std::vector<std::shared_ptr<NSClient>> DNS::sortClients(const std::string& domain) const {
  std::vector<std::shared_ptr<NSClient>> out;
  std::vector<bool> used(clients_.size(), false);
  std::vector<std::string> ruleTexts, names;
  bool matched = false;
  auto ids = domainMatcher_.Match(domain);
  // Sorting makes the order of the servers follow the rule ids and not the order in which the
  // matcher happens to report them.
  std::sort(ids.begin(), ids.end());
  for (uint32_t id : ids) {
    if (id >= matcherInfos_.size()) continue;
    const auto& info = matcherInfos_[id];
    if (info.clientIdx >= clients_.size()) continue;
    const auto& c = clients_[info.clientIdx];
    // The text is collected before the duplicate check: a server matched by two rules is listed
    // once in the result, but both rules show in the log.
    if (info.domainRuleIdx < c->Domains().size()) {
      ruleTexts.push_back(c->Domains()[info.domainRuleIdx] + "(DNS idx:" + std::to_string(info.clientIdx) + ")");
    }
    if (used[info.clientIdx]) continue;
    used[info.clientIdx] = true;
    out.push_back(c);
    names.push_back(c->Name());
    matched = true;
    // A final server cuts the list off behind itself: neither further matches nor fallback servers
    // follow it, and the log lines below are passed over.
    if (c->FinalQuery()) return out;
  }
  // Fallback is ruled out either altogether or just for domains that matched a rule. A server
  // already chosen is not added twice.
  if (!disableFallback_ && !(disableFallbackIfMatch_ && matched)) {
    for (size_t i = 0; i < clients_.size(); ++i) {
      if (used[i] || clients_[i]->SkipFallback()) continue;
      used[i] = true;
      out.push_back(clients_[i]);
      names.push_back(clients_[i]->Name());
      if (clients_[i]->FinalQuery()) return out;
    }
  }
  const base::Context bg;
  if (matched) {
    std::string t;
    for (const auto& r : ruleTexts) t += (t.empty() ? "" : ", ") + r;
    errors::LogDebug(bg, "domain ", domain, " matches following rules: [", t, "]");
  }
  if (!out.empty()) {
    std::string t;
    for (const auto& n : names) t += (t.empty() ? "" : ", ") + n;
    errors::LogDebug(bg, "domain ", domain, " will use DNS in order: [", t, "]");
  }
  // Reached when no rule matched and fallback is off or every server opts out of it. The first
  // server is then asked regardless of its own fallback setting, so a lookup has at least one
  // server to try.
  if (out.empty() && !clients_.empty()) {
    out.push_back(clients_[0]);
    errors::LogWarning(bg, "domain ", domain, " will use the first DNS: ", clients_[0]->Name());
  }
  return out;
}

// The caller's context is not used: queries run under the context the feature was built with. The
// flow is to normalise the name, narrow the families, consult the hosts, then ask the servers.
boost::asio::awaitable<base::Result<LookupResult>> DNS::LookupIP(const base::Context&, std::string domain,
                                                                 IPOption option) {
  // One trailing dot is removed, so "a.b." and "a.b" meet the same rules and hosts. The name "."
  // becomes empty and is refused on the next line.
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (domain.empty()) co_return base::Fail(errors::New("empty domain name"));
  if (checkSystem_) {
    const auto f = RouteProbe::Global().Check();
    option.IPv4Enable = option.IPv4Enable && f.ipv4;
    option.IPv6Enable = option.IPv6Enable && f.ipv6;
  } else {
    option.IPv4Enable = option.IPv4Enable && ipOption_.IPv4Enable;
    option.IPv6Enable = option.IPv6Enable && ipOption_.IPv6Enable;
  }
  if (!option.IPv4Enable && !option.IPv6Enable) co_return base::Fail(vorn::dns::ErrEmptyAnswer());
  // There are three outcomes: an error ends the lookup, an absent value means the table has no
  // entry and the servers are asked, and a list decides the matter here. A list holding a single
  // domain only changes the name, and the lookup goes on with the new one.
  auto found = hosts_->Lookup(domain, option);
  if (!found) {
    if (vorn::dns::IsEmptyAnswer(found.error())) co_return base::Fail(found.error());
    co_return base::Fail(errors::New("returning nil for domain ", domain).Base(found.error()));
  }
  if (*found) {
    const auto& list = **found;
    if (list.empty()) co_return base::Fail(vorn::dns::ErrEmptyAnswer());
    if (list.size() == 1 && list[0].Family() == net::AddressFamily::Domain) {
      errors::LogInfo(ctx_, "domain replaced: ", domain, " -> ", list[0].Domain());
      domain = list[0].Domain();
    } else {
      errors::LogInfo(ctx_, "returning ", static_cast<int>(list.size()), " IP(s) for domain ", domain, " -> ",
                      IPListText(list));
      // Hosts entries carry no TTL of their own, so a fixed 10 is reported.
      co_return LookupResult{list, 10};
    }
  }
  if (enableParallelQuery_) co_return co_await parallelQuery(domain, option);
  co_return co_await serialQuery(domain, option);
}

// Asks one server after another and returns the first answer with addresses, so a later server is
// contacted only after the earlier ones have failed. A skipped fake DNS server adds no error to
// the merge.
boost::asio::awaitable<base::Result<LookupResult>> DNS::serialQuery(std::string domain, IPOption option) {
  std::vector<base::Error> errs;
  for (const auto& c : sortClients(domain)) {
    if (!option.FakeEnable && IsFakeDNS(c->Name())) {
      errors::LogDebug(ctx_, "skip DNS resolution for domain ", domain, " at server ", c->Name());
      continue;
    }
    auto r = co_await c->QueryIP(ctx_, domain, option);
    if (r && !r->IPs.empty()) co_return r;
    const base::Error e = r ? vorn::dns::ErrEmptyAnswer() : r.error();
    errors::LogInfoInner(ctx_, e, "failed to lookup ip for domain ", domain, " at server ", c->Name(),
                         " in serial query mode");
    errs.push_back(e);
  }
  co_return base::Fail(mergeQueryErrors(domain, errs));
}

namespace {

struct queryResult {
  base::Result<LookupResult> r;
  size_t index = 0;
};

// Sends exactly one result, success or not, since parallelQuery counts on one for each client. The
// client and the channel are held by shared pointers, so the task can finish after parallelQuery
// has returned.
boost::asio::awaitable<void> AskOne(base::Context ctx, std::shared_ptr<NSClient> c, std::string domain, IPOption option,
                                    size_t index, std::shared_ptr<base::Channel<queryResult>> out) {
  auto r = co_await c->QueryIP(ctx, domain, option);
  (void)out->TrySend(queryResult{std::move(r), index});
}

}  // namespace

// Asks all chosen servers at once but respects their order by group: an answer is returned only
// when each earlier group has failed completely. Within a group the servers race, and the first
// usable answer wins.
boost::asio::awaitable<base::Result<LookupResult>> DNS::parallelQuery(std::string domain, IPOption option) {
  auto list = sortClients(domain);
  const size_t n = list.size();
  // There is room for one result per server, so TrySend never finds the channel full, even when a
  // slow task reports after the answer has been returned. The minimum of 1 covers an empty list.
  auto results = std::make_shared<base::Channel<queryResult>>(std::max<size_t>(n, 1));
  for (size_t i = 0; i < n; ++i) {
    const auto& c = list[i];
    if (!option.FakeEnable && IsFakeDNS(c->Name())) {
      errors::LogDebug(ctx_, "skip DNS resolution for domain ", domain, " at server ", c->Name());
      (void)results->TrySend(queryResult{base::Fail(vorn::dns::ErrEmptyAnswer()), i});
      continue;
    }
    base::Context qctx = ctx_;
    if (!c->IsDisableCache()) qctx = ctx_.Detached();
    auto group = base::ProcessTasks();
    group->Spawn(AskOne(group->Bind(qctx), c, domain, option, i, results));
  }
  // Groups: runs of equal policy IDs.
  std::vector<size_t> groupOf(n);
  std::vector<std::pair<size_t, size_t>> groups;
  for (size_t i = 0; i < n; ++i) {
    // Only neighbours are joined. Policy IDs 1, 1, 2, 1 give the groups 0-1, 2 and 3, so the last
    // server does not race with the first two.
    if (i == 0 || list[i]->PolicyID() != list[i - 1]->PolicyID()) groups.push_back({i, i});
    groups.back().second = i;
    groupOf[i] = groups.size() - 1;
  }
  std::vector<size_t> outstanding;
  for (auto& g : groups) outstanding.push_back(g.second - g.first + 1);
  std::vector<std::optional<base::Result<LookupResult>>> filed(n);
  std::vector<base::Error> errs;
  size_t current = 0;
  for (size_t got = 0; got < n; ++got) {
    auto qr = co_await results->Receive(base::Context::Background());
    if (!qr) break;
    // The result is filed under the server's position, because results arrive in any order and one
    // from a later group may have to wait.
    filed[qr->index] = std::move(qr->r);
    --outstanding[groupOf[qr->index]];
    // Suppose servers 0 and 1 form the first group and 2 the second. If 2 answers first, its
    // result is filed and the loop breaks, as two results are outstanding. When 0 and then 1 fail,
    // the count reaches zero, the group is closed, and the loop goes straight on to return the
    // waiting answer of 2.
    while (current < groups.size()) {
      for (size_t i = groups[current].first; i <= groups[current].second; ++i) {
        if (filed[i] && *filed[i] && !(*filed[i])->IPs.empty()) co_return **filed[i];
      }
      if (outstanding[current] > 0) break;
      for (size_t i = groups[current].first; i <= groups[current].second; ++i) {
        // A filed result that is not an error got here because its address list was empty, so it
        // is recorded as an empty answer.
        const base::Error e = (*filed[i] && !*filed[i]) ? filed[i]->error() : vorn::dns::ErrEmptyAnswer();
        errors::LogInfoInner(ctx_, e, "failed to lookup ip for domain ", domain, " at server ", list[i]->Name(),
                             " in parallel query mode");
        errs.push_back(e);
      }
      ++current;
    }
  }
  co_return base::Fail(mergeQueryErrors(domain, errs));
}

void RegisterAll() {
  // Later calls do nothing, so the config type is registered once however many callers ask for it.
  static std::once_flag once;
  std::call_once(once, [] {
    common::Must(common::RegisterConfig<Config>(
        [](const base::Context& ctx, const Config& config) -> base::Result<std::shared_ptr<DNS>> {
          // Routed servers send through the core's dispatcher, which the core adds with the
          // other features; a core that never gets one is not built (unresolved dependency).
          struct Slot {
            std::mutex mu;
            std::shared_ptr<routing::Dispatcher> d;
          };
          // The slot is shared by the callback that fills it and the getter given to DNS::New. The
          // getter reads it at the time of the call, so a dispatcher that arrives after
          // construction is still found; until then it returns null. The mutex is needed because
          // the two may run on different threads.
          auto slot = std::make_shared<Slot>();
          auto req = core::RequireFeatures<routing::Dispatcher>(
              ctx, [slot](std::shared_ptr<routing::Dispatcher> d) -> base::Result<void> {
                std::lock_guard lk(slot->mu);
                slot->d = std::move(d);
                return base::Ok();
              });
          if (!req) return base::Fail(req.error());
          return DNS::New(ctx, config, [slot]() {
            std::lock_guard lk(slot->mu);
            return slot->d;
          });
        }));
  });
}

}  // namespace vorn::app::dns
