// The name-server kinds and what they share: the Server interface, the caching kinds'
// interface, and the cached query path that answers from the record cache, serves stale
// records while refreshing them, and sends one set of queries per name and family set
// however many callers ask at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "vorn-core/app/dns/cache.h"
#include "vorn-core/features/dns/dns.h"

namespace vorn::app::dns {

using vorn::dns::LookupResult;

class Server {
 public:
  virtual ~Server() = default;
  virtual bool IsDisableCache() const = 0;
  virtual std::string Name() const = 0;
  virtual boost::asio::awaitable<base::Result<LookupResult>> QueryIP(base::Context ctx, std::string domain,
                                                                     IPOption option) = 0;
};

using FailureQueue = std::shared_ptr<base::Channel<base::Error>>;

class CachedNameserver : public Server, public std::enable_shared_from_this<CachedNameserver> {
 public:
  virtual CacheController& getCacheController() = 0;
  // Starts sending the queries of the asked families and returns at once; each send that
  // fails puts its error on `failures` (when given), each answer goes to the cache
  // controller.
  virtual void sendQuery(base::Context ctx, FailureQueue failures, std::string domain, IPOption option) = 0;

  bool IsDisableCache() const override;
  // The cached query path.
  boost::asio::awaitable<base::Result<LookupResult>> QueryIP(base::Context ctx, std::string domain,
                                                             IPOption option) override;

 protected:
  explicit CachedNameserver(std::shared_ptr<CacheController> cache) : cache_(std::move(cache)) {}
  std::shared_ptr<CacheController> cache_;
};

// The context of a routed query: a fresh one that keeps only the core instance, the inbound
// record and the content record of `ctx`, with an access-log record {from "DNS", to
// `serverAddress`, "accepted"} that the dispatcher writes when it routes the query.
base::Context ToDnsContext(const base::Context& ctx, const std::string& serverAddress);
// The context of one query sent over TCP, HTTPS or QUIC: `ctx` with a content record naming
// `protocol` and asking that the destination not be resolved again.
base::Context QueryContext(const base::Context& ctx, std::string protocol);
// A DNS log record.
void LogDNS(std::string server, std::string domain, const std::vector<net::Address>& ips, std::string status,
            base::Duration elapsed, const std::optional<base::Error>& err);

// Merges a record pair for the asked families.
FetchResult Merge(const IPOption& option, const IPRecord* a, const IPRecord* aaaa,
                  std::vector<std::optional<base::Error>> errs, base::MonoTime now);

// The cached query path over any caching server.
boost::asio::awaitable<base::Result<LookupResult>> QueryIPCached(base::Context ctx,
                                                                 std::shared_ptr<CachedNameserver> server,
                                                                 std::string domain, IPOption option);

}  // namespace vorn::app::dns
