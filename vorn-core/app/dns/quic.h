// DNS over QUIC, always from this machine: one connection at a time, shared by every query,
// one stream per query carrying the message behind its 2-byte length.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/async_mutex.h"
#include "platform/quic/session.h"
#include "vorn-core/app/dns/nameserver.h"

namespace vorn::app::dns {

class QUICNameServer final : public CachedNameserver {
 public:
  struct Options {
    // PEM roots that verify the server; the system's when empty.
    std::string rootsPem;
    bool disableCache = false;
    bool serveStale = false;
    uint32_t serveExpiredTTL = 0;
    std::vector<uint8_t> clientIP;
    base::Clock* clock = nullptr;
  };
  // `url` is "quic+local://host[:port]"; the port is 853 when absent.
  static base::Result<std::shared_ptr<QUICNameServer>> New(const std::string& url, Options o);
  ~QUICNameServer() override;

  std::string Name() const override { return name_; }
  CacheController& getCacheController() override { return *cache_; }
  void sendQuery(base::Context ctx, FailureQueue failures, std::string domain, IPOption option) override;

  // "host:port" the connections go to.
  const std::string& Destination() const { return destination_; }

 private:
  explicit QUICNameServer(std::shared_ptr<CacheController> cache) : CachedNameserver(std::move(cache)) {}
  static boost::asio::awaitable<void> exchange(std::shared_ptr<QUICNameServer> self, base::Context ctx,
                                               FailureQueue failures, DnsRequest req);
  // The current connection while it is open, else a new one (a second attempt when the
  // first fails).
  boost::asio::awaitable<base::Result<platform::quic::SessionPtr>> getConnection(base::Context ctx);
  boost::asio::awaitable<base::Result<platform::quic::SessionPtr>> openConnection();

  std::string name_, host_, destination_;
  uint16_t port_ = 853;
  std::string rootsPem_;
  std::vector<uint8_t> clientIP_;
  base::Clock* clock_ = nullptr;
  std::mutex mu_;
  platform::quic::SessionPtr connection_;
  base::AsyncMutex dialMu_;
};

}  // namespace vorn::app::dns
