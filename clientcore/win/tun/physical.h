// The physical default route, and binding sockets to an interface so that they leave through
// it whatever routes the tunnel has put in place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/win/route/route.h"

namespace tov::wintun {

using platform::win::IpAddr;
using platform::win::IpPrefix;
using platform::win::RouteTable;

struct PhysicalRoute {
  uint64_t LUID = 0;
  uint32_t Index = 0;
  IpAddr NextHop;
  uint32_t Metric = 0;  // route metric plus the interface's IPv4 metric
  std::string AdapterN;
  std::vector<std::string> Rivals;
  // "<alias> (index=.. luid=..) → 网关 <next hop>, metric .."
  std::string String() const;
};

struct defaultCandidate {
  uint64_t LUID = 0;
  uint32_t Index = 0;
  IpAddr NextHop;
  uint32_t Metric = 0;
  std::string Name;
};

// The smallest metric wins; on equal metrics the earlier candidate. Rivals lists the others
// in table order.
std::optional<PhysicalRoute> pickDefault(const std::vector<defaultCandidate>& candidates);

// The physical default route; routes on the interface `excluded` are skipped (0 excludes
// nothing).
base::Result<PhysicalRoute> FindPhysicalDefault(uint64_t excluded, RouteTable& table);
base::Result<PhysicalRoute> FindPhysicalDefault(uint64_t excluded);

// setsockopt with the option's bytes as the platform takes them.
using SetsockoptFunc = std::function<base::Result<void>(int fd, int level, int opt, std::span<const uint8_t> value)>;

// The bytes of IP_UNICAST_IF (network byte order) or IPV6_UNICAST_IF (host byte order).
std::array<uint8_t, 4> UnicastIfBytes(uint32_t index, bool ipv6);

// Binds the socket's outgoing traffic to the interface: IP_UNICAST_IF (level 0, option 31)
// for IPv4, IPV6_UNICAST_IF (level 41, option 31) for IPv6. `set` replaces the platform's
// setsockopt in tests.
base::Result<void> BindToInterface(int fd, uint32_t index, bool ipv6, const SetsockoptFunc& set = {});

// A socket control: network name ("tcp4", "udp6", ...), address and socket.
using SocketControl = std::function<base::Result<void>(const std::string& network, const std::string& address, int fd)>;

// For the core's sockets: IPv4 binding always, IPv6 unless the network ends in "4";
// binding failures are ignored.
SocketControl DialerControl(uint32_t index, SetsockoptFunc set = {});
// For the service's own dials around the tunnel: IPv4 only when the network does not end in
// "6", IPv6 only when it does; failures are returned, so the dial fails.
SocketControl strictBind(uint32_t index, SetsockoptFunc set = {});

}  // namespace tov::wintun
