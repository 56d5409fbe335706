// The record cache of a caching name server: the latest answer per name and family,
// published to the callers waiting for it, concurrent fetches of one key joined, expired
// records swept every five minutes, a cap on the number of names, and memory given back
// once the number of names has fallen far below its peak.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/wait.h"
#include "vorn-core/app/dns/messages.h"
#include "vorn-core/common/signal/pubsub/pubsub.h"
#include "vorn-core/common/task/periodic.h"

namespace vorn::app::dns {

// The two family records of a name.
struct RecordPair {
  std::shared_ptr<const IPRecord> A;
  std::shared_ptr<const IPRecord> AAAA;
};

// The shared outcome of one fetch.
struct FetchResult {
  std::vector<net::Address> IPs;
  uint32_t TTL = 0;
  std::optional<base::Error> Err;
};

// Concurrent calls with the same key share one execution and its result.
class SingleFlight {
 public:
  using Fn = std::function<boost::asio::awaitable<FetchResult>()>;
  boost::asio::awaitable<FetchResult> Do(const base::Context& ctx, const std::string& key, Fn fn);
  // Calls in flight now (for tests).
  size_t InFlight() const;

 private:
  struct Call {
    base::Event done;
    FetchResult result;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
};

class CacheController {
 public:
  static constexpr size_t kDefaultMaxNames = 65536;

  CacheController(std::string name, bool disableCache, bool serveStale, uint32_t serveExpiredTTL,
                  base::Clock& clock = base::SystemClock(), size_t maxNames = kDefaultMaxNames);
  ~CacheController();

  const std::string& Name() const { return name_; }
  bool IsDisableCache() const { return disableCache_; }
  bool ServeStale() const { return serveStale_; }
  // Minus the stale limit in seconds; 0 means no limit.
  int32_t ServeExpiredTTL() const { return serveExpiredTTL_; }
  base::Clock& clock() { return clock_; }

  // Files a parsed answer to `req` and publishes it to the callers that wait for it.
  void updateRecord(const DnsRequest& req, const IPRecord& rec);
  std::optional<RecordPair> findRecords(const std::string& name) const;
  std::pair<std::shared_ptr<pubsub::Subscriber>, std::shared_ptr<pubsub::Subscriber>> registerSubscribers(
      const std::string& name, const vorn::dns::IPOption& option);
  static void closeSubscribers(const std::shared_ptr<pubsub::Subscriber>& a,
                               const std::shared_ptr<pubsub::Subscriber>& b);

  // One sweep; "nothing to do. stopping..." on an empty map, which stops the periodic task.
  base::Result<void> CacheCleanup();

  SingleFlight& requestGroup() { return requestGroup_; }

  // For tests.
  size_t Size() const;
  size_t HighWatermark() const;
  bool CleanupRunning() const;

 private:
  struct Entry {
    RecordPair pair;
    std::list<std::string>::iterator order;
  };
  using Map = std::unordered_map<std::string, Entry>;

  std::vector<std::string> collectExpiredKeys(base::MonoTime deadline) const;
  void writeAndShrink(const std::vector<std::string>& keys, base::MonoTime deadline);
  void migrate();
  base::MonoTime sweepDeadline() const;
  void storeLocked(const std::string& name, RecordPair pair);

  std::string name_;
  bool disableCache_;
  bool serveStale_;
  int32_t serveExpiredTTL_;
  base::Clock& clock_;
  size_t maxNames_;

  mutable std::shared_mutex mu_;
  Map ips_;
  // Names in the order they were first stored: the oldest goes first when the cap is hit.
  std::list<std::string> order_;
  std::unique_ptr<Map> dirtyips_;
  size_t highWatermark_ = 0;

  std::unique_ptr<pubsub::Service> pub_;
  std::unique_ptr<task::Periodic> cacheCleanup_;
  std::atomic<bool> cleanupRunning_{false};
  SingleFlight requestGroup_;
};

}  // namespace vorn::app::dns
