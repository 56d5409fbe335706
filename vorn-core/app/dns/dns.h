// The DNS feature: the core's configurable DNS client. A name is answered from the static
// host table first; otherwise an ordered list of name-server clients, picked per name by
// domain rules, is asked one after another (serial mode) or all at once (parallel mode).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "vorn-core/app/dns/config.pb.h"
#include "vorn-core/app/dns/hosts.h"
#include "vorn-core/app/dns/nameserver.h"
#include "vorn-core/app/dns/udp.h"
#include "vorn-core/app/router/geoip.h"
#include "vorn-core/common/strmatcher/strmatcher.h"
#include "vorn-core/features/dns/dns.h"
#include "vorn-core/features/routing/routing.h"

namespace vorn::app::dns {

// One configured name server inside the feature.
class Client {
 public:
  // Makes the server from the configuration; the dispatcher carries routed queries.
  struct Options {
    std::vector<uint8_t> clientIP;
    bool disableCache = false;
    bool serveStale = false;
    uint32_t serveExpiredTTL = 0;
    std::string tag;
    IPOption ipOption;
    base::Clock* clock = nullptr;
    // The construction context: it carries the core instance that routed TCP goes through.
    base::Context ctx;
  };
  // `addRule(matcher, ruleIndex)` files one domain rule of this client. A `server` given is
  // used instead of one made from the address.
  static base::Result<std::shared_ptr<Client>> New(
      const NameServer& ns, Options o, DispatcherGetter dispatcher,
      const std::function<void(std::shared_ptr<strmatcher::Matcher>, uint16_t)>& addRule,
      std::shared_ptr<Server> server = nullptr);
  // Wraps an existing server (the default local client).
  static std::shared_ptr<Client> ForServer(std::shared_ptr<Server> server, IPOption option, base::Duration timeout);

  std::string Name() const { return server_->Name(); }
  bool IsDisableCache() const { return server_->IsDisableCache(); }
  bool SkipFallback() const { return skipFallback_; }
  bool FinalQuery() const { return finalQuery_; }
  uint32_t PolicyID() const { return policyID_; }
  base::Duration Timeout() const { return timeout_; }
  const std::string& Tag() const { return tag_; }
  const std::vector<std::string>& Domains() const { return domains_; }

  boost::asio::awaitable<base::Result<LookupResult>> QueryIP(base::Context ctx, std::string domain, IPOption option);

 private:
  std::shared_ptr<Server> server_;
  bool skipFallback_ = false;
  std::vector<std::string> domains_;
  std::shared_ptr<vorn::router::GeoIPMatcher> expectedIPs_, unexpectedIPs_;
  bool actPrior_ = false, actUnprior_ = false;
  std::string tag_;
  base::Duration timeout_ = std::chrono::seconds(4);
  bool finalQuery_ = false;
  IPOption ipOption_;
  bool checkSystem_ = false;
  uint32_t policyID_ = 0;
  base::Clock* clock_ = &base::SystemClock();
};

using NSClient = Client;

class DNS final : public vorn::dns::Client {
 public:
  // Makes the server of a configured name server in place of the built-in kinds (tests);
  // null falls back to them.
  using ServerFactory = std::function<std::shared_ptr<Server>(const NameServer&)>;
  // Routed servers send through what `dispatcher` returns once the core has a dispatcher.
  static base::Result<std::shared_ptr<DNS>> New(const base::Context& ctx, const Config& config,
                                                DispatcherGetter dispatcher, base::Clock& clock = base::SystemClock(),
                                                ServerFactory factory = {});

  boost::asio::awaitable<base::Result<LookupResult>> LookupIP(const base::Context& ctx, std::string domain,
                                                              IPOption option) override;
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }

  // True when the context carries an inbound record whose tag is the tag of one of the
  // clients: the request is one of this feature's own queries.
  bool IsOwnLink(const base::Context& ctx) const;

  // The ordered clients for a name.
  std::vector<std::shared_ptr<NSClient>> sortClients(const std::string& domain) const;

 private:
  struct DomainMatcherInfo {
    uint16_t clientIdx = 0;
    uint16_t domainRuleIdx = 0;
  };
  boost::asio::awaitable<base::Result<LookupResult>> serialQuery(std::string domain, IPOption option);
  boost::asio::awaitable<base::Result<LookupResult>> parallelQuery(std::string domain, IPOption option);

  IPOption ipOption_;
  bool checkSystem_ = false;
  std::unique_ptr<StaticHosts> hosts_;
  std::vector<std::shared_ptr<NSClient>> clients_;
  base::Context ctx_;
  strmatcher::MatcherGroup domainMatcher_;
  std::vector<DomainMatcherInfo> matcherInfos_;
  bool disableFallback_ = false, disableFallbackIfMatch_ = false, enableParallelQuery_ = false;
  std::string tag_;
};

// Which address families have a route, for the USE_SYS strategy: probed by connecting (not
// sending on) a UDP socket to one IPv4 and one IPv6 address on port 53, and held for 100 ms.
class RouteProbe {
 public:
  struct Families {
    bool ipv4 = false;
    bool ipv6 = false;
  };
  using ProbeFn = std::function<Families()>;
  // The process-wide probe.
  static RouteProbe& Global();
  // The addresses probed ("host:port"); tests point them into their own namespace.
  static ProbeFn SocketProbe(std::string ipv4_target, std::string ipv6_target);
  void Set(ProbeFn probe, base::Clock& clock = base::SystemClock());
  Families Check();

 private:
  std::shared_mutex mu_;
  ProbeFn probe_;
  base::Clock* clock_ = &base::SystemClock();
  Families last_;
  std::optional<base::MonoTime> until_;
};

// Merges the failures of every asked server into the one error a lookup returns.
base::Error mergeQueryErrors(const std::string& domain, const std::vector<base::Error>& errs);

// Registers the creator of vorn.app.dns.Config; called once at start.
void RegisterAll();

}  // namespace vorn::app::dns
