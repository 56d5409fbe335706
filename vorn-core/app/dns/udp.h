// Classic DNS over UDP. Queries carry random IDs; an answer is taken only when it comes from
// the server the query went to and its ID, name, type and class match a pending query.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/conn.h"
#include "vorn-core/app/dns/nameserver.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/features/routing/routing.h"

namespace vorn::app::dns {

// Where the UDP kind sends its datagrams and whence its answers come: through the core's
// routing (the UDP dispatcher) or from a socket of this machine.
class PacketTransport {
 public:
  // Called with every datagram that comes back and its sender.
  using Receiver = std::function<void(const base::Context&, const net::Destination& source, std::vector<uint8_t>)>;
  virtual ~PacketTransport() = default;
  virtual void SetReceiver(Receiver r) = 0;
  virtual boost::asio::awaitable<void> Send(base::Context ctx, net::Destination dest, std::vector<uint8_t> payload) = 0;
};

// The routing dispatcher once the core has one (null before).
using DispatcherGetter = std::function<std::shared_ptr<routing::Dispatcher>()>;
// Through the routing dispatcher, as a UDP link of its own; the link is made at the first
// query, when the core's dispatcher exists.
std::shared_ptr<PacketTransport> NewDispatcherTransport(DispatcherGetter dispatcher,
                                                        base::Clock& clock = base::SystemClock());
// Straight from this machine: one unconnected socket, read by a task of its own.
std::shared_ptr<PacketTransport> NewSocketTransport();

class ClassicNameServer final : public CachedNameserver {
 public:
  static std::shared_ptr<ClassicNameServer> New(net::Destination address, std::shared_ptr<PacketTransport> transport,
                                                bool disableCache, bool serveStale, uint32_t serveExpiredTTL,
                                                std::vector<uint8_t> clientIP,
                                                base::Clock& clock = base::SystemClock());

  std::string Name() const override { return name_; }
  CacheController& getCacheController() override { return *cache_; }
  void sendQuery(base::Context ctx, FailureQueue failures, std::string domain, IPOption option) override;

  // An answer datagram from `source`.
  void HandleResponse(const base::Context& ctx, const net::Destination& source, std::span<const uint8_t> payload);
  base::Result<void> RequestsCleanup();
  size_t Pending() const;

 private:
  struct udpDnsRequest {
    DnsRequest req;
    base::Context ctx;
  };
  ClassicNameServer(net::Destination address, std::shared_ptr<PacketTransport> transport,
                    std::shared_ptr<CacheController> cache, std::vector<uint8_t> clientIP, base::Clock& clock);
  // Files the request under a fresh ID no other pending request holds.
  void addPendingRequest(udpDnsRequest& r);
  boost::asio::awaitable<void> sendAll(base::Context ctx, FailureQueue failures, std::vector<DnsRequest> reqs);

  net::Destination address_;
  std::string name_;
  std::shared_ptr<PacketTransport> transport_;
  std::vector<uint8_t> clientIP_;
  base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<uint16_t, udpDnsRequest> requests_;
  std::unique_ptr<task::Periodic> requestsCleanup_;
  std::atomic<bool> cleanupRunning_{false};
};

}  // namespace vorn::app::dns
