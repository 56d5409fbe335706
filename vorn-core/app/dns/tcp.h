// DNS over TCP: one connection per query, the message behind its 2-byte length. Routed
// ("TCP") through the core's dispatcher, or local ("TCPL") through the system dialer.
#pragma once

#include "base/conn.h"
#include "vorn-core/app/dns/nameserver.h"
#include "vorn-core/common/net/destination.h"

namespace vorn::app::dns {

class TCPNameServer final : public CachedNameserver {
 public:
  // Makes the connection of one query.
  using DialFn = std::function<boost::asio::awaitable<base::Result<base::ConnPtr>>(base::Context, net::Destination)>;

  // `routed` names the server "TCP", else "TCPL"; the port is 53 when 0.
  static std::shared_ptr<TCPNameServer> New(net::Destination dest, bool routed, DialFn dial, bool disableCache,
                                            bool serveStale, uint32_t serveExpiredTTL, std::vector<uint8_t> clientIP,
                                            base::Clock& clock = base::SystemClock());
  // The system dialer.
  static DialFn LocalDial();

  std::string Name() const override { return name_; }
  CacheController& getCacheController() override { return *cache_; }
  void sendQuery(base::Context ctx, FailureQueue failures, std::string domain, IPOption option) override;

 private:
  TCPNameServer(std::shared_ptr<CacheController> cache) : CachedNameserver(std::move(cache)) {}
  static boost::asio::awaitable<void> exchange(std::shared_ptr<TCPNameServer> self, base::Context ctx,
                                               FailureQueue failures, DnsRequest req);

  net::Destination dest_;
  std::string name_;
  DialFn dial_;
  std::vector<uint8_t> clientIP_;
  base::Clock* clock_ = nullptr;
};

}  // namespace vorn::app::dns
