// The SOCKS inbound: SOCKS 4, 4a and 5 on one port, with UDP ASSOCIATE; a connection whose
// first byte is no SOCKS version goes to the HTTP proxy server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/proxy/http/server.h"
#include "vorn-core/proxy/proxy.h"
#include "vorn-core/proxy/socks/config.pb.h"

namespace vorn::socks {

// The UDP permissions of the live associations: a TCP association adds one for the client's
// host (and the UDP port its request named, 0 for any) when it opens and removes it when
// its connection closes.
class UDPFilter {
 public:
  // Returns the permission's number for Remove.
  uint64_t Add(const base::NetAddr& client, uint16_t port);
  void Remove(uint64_t id);
  // Whether a live association of the source's host allows its port.
  bool Check(const base::NetAddr& source) const;

 private:
  struct entry {
    std::string host;
    uint16_t port = 0;
  };
  mutable std::mutex mu_;
  std::map<uint64_t, entry> entries_;
  uint64_t next_ = 1;
};

class Server final : public proxy::Inbound {
 public:
  Server(proxy::socks::ServerConfig config, std::shared_ptr<policy::Manager> policy, bool cone,
         base::Clock& clock = base::SystemClock());

  std::vector<net::Network> Network() const override;
  boost::asio::awaitable<base::Result<void>> Process(base::Context ctx, net::Network network, base::ConnPtr conn,
                                                     std::shared_ptr<routing::Dispatcher> dispatcher) override;

  const std::shared_ptr<UDPFilter>& Filter() const { return udpFilter_; }

 private:
  boost::asio::awaitable<base::Result<void>> processTCP(base::Context ctx, base::ConnPtr conn,
                                                        std::shared_ptr<routing::Dispatcher> dispatcher, uint8_t first);
  boost::asio::awaitable<base::Result<void>> handleUDPPayload(base::Context ctx, base::ConnPtr conn,
                                                              std::shared_ptr<routing::Dispatcher> dispatcher);

  proxy::socks::ServerConfig config_;
  std::shared_ptr<policy::Manager> policyManager_;
  bool cone_;
  base::Clock& clock_;
  std::shared_ptr<UDPFilter> udpFilter_;
  std::shared_ptr<http::Server> httpServer_;
};

// The cone switch comes from the context, the policy manager from its core instance.
base::Result<std::shared_ptr<Server>> NewServer(const base::Context& ctx, const proxy::socks::ServerConfig& config,
                                                base::Clock& clock = base::SystemClock());

// Registers the server's creator; calling it again does nothing.
base::Result<void> RegisterServer();

}  // namespace vorn::socks
