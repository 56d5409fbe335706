// Test support for the TUN inbound: a dispatcher that connects every session straight to a
// server on this machine's loopback (a stand-in for routing and the freedom outbound), and
// small loopback servers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

#include "base/conn.h"
#include "base/context.h"
#include "base/task.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/features/routing/routing.h"

namespace vorn::proxy::tun::testing {

// Destinations (host:port text) to loopback servers, and back for UDP replies.
struct Targets {
  std::map<std::string, base::NetAddr> to;
  std::map<std::string, net::Destination> back;
  // How long a TCP request may go on once its response has ended, before it is cut.
  base::Duration uplink_only = std::chrono::seconds(1);
  // `dest` is "a.b.c.d:port".
  void Add(const std::string& dest, net::Network n, const base::NetAddr& server);
};

class DirectDispatcher final : public routing::Dispatcher {
 public:
  explicit DirectDispatcher(std::shared_ptr<Targets> t) : t_(std::move(t)) {}
  boost::asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context&, net::Destination) override;
  boost::asio::awaitable<base::Result<void>> DispatchLink(const base::Context& ctx, net::Destination dest,
                                                          transport::Link link) override;
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }

 private:
  std::shared_ptr<Targets> t_;
};

// Accepts until the listener fails; each connection echoes (no body) or answers one HTTP
// request with `http_body`, on a task of `group`.
boost::asio::awaitable<void> AcceptLoop(base::Context ctx, base::ListenerPtr l, base::TaskGroup* group,
                                        std::shared_ptr<std::string> http_body);
// Echoes every datagram prefixed with "<name>:".
boost::asio::awaitable<void> UdpEcho(base::Context ctx, base::PacketConnPtr p, std::string name);

}  // namespace vorn::proxy::tun::testing
