// The door inbound: forwards every connection or UDP source to one destination without a
// protocol of its own: a fixed address and port, one picked by the local port through the
// port map, or, with follow-redirect, the destination the connection was addressed to (as
// the inbound handler found it) or the server name of a TLS connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/proxy/dokodemo/config.pb.h"
#include "vorn-core/proxy/proxy.h"

namespace vorn::dokodemo {

// A port map entry: the host and the port that replace the destination's, either empty.
struct PortTarget {
  std::string host;
  std::optional<net::Port> port;
};

class DokodemoDoor final : public proxy::Inbound {
 public:
  // Fails with "no network specified" when no network is configured, and names the entry
  // of a port map entry whose key or port is no port number.
  base::Result<void> Init(const proxy::dokodemo::Config& config, std::shared_ptr<policy::Manager> policy,
                          std::shared_ptr<session::Sockopt> sockopt);

  std::vector<net::Network> Network() const override { return networks_; }
  boost::asio::awaitable<base::Result<void>> Process(base::Context ctx, net::Network network, base::ConnPtr conn,
                                                     std::shared_ptr<routing::Dispatcher> dispatcher) override;

 private:
  // The destination of a connection accepted on `local` without follow-redirect.
  base::Result<net::Destination> fixedDestination(const base::NetAddr& local, net::Network network) const;

  proxy::dokodemo::Config config_;
  std::shared_ptr<policy::Manager> policyManager_;
  net::Address address_;
  uint32_t port_ = 0;
  std::map<uint16_t, PortTarget> portMap_;
  std::vector<net::Network> networks_;
  std::shared_ptr<session::Sockopt> sockopt_;
};

// Registers the creator of Config; calling it again does nothing.
base::Result<void> RegisterAll();

}  // namespace vorn::dokodemo
