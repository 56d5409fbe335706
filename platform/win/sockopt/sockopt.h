// Windows socket options on socket handles, kept with their Windows levels, numbers and
// value encodings, applied to the Linux socket underneath:
// - IP_UNICAST_IF (IP 31, index in network byte order) and IPV6_UNICAST_IF (IPv6 31, index
//   in host byte order) bind the socket to the interface: SO_BINDTOIFINDEX with that index;
// - IP_MULTICAST_IF (IP 9, network byte order) and IPV6_MULTICAST_IF (IPv6 9, host order)
//   choose the multicast interface by index;
// - TCP Fast Open (TCP 15), SO_KEEPALIVE (socket level 0xffff, 8), IPV6_V6ONLY (IPv6 27),
//   and the integer options of the table in sockopt.cpp, at their Linux numbers.
// An option outside the table fails with "unsupported socket option".
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace platform::win {

inline constexpr int kIpProtoIp = 0;
inline constexpr int kIpProtoIpv6 = 41;
inline constexpr int kIpProtoTcp = 6;
inline constexpr int kSolSocket = 0xffff;

inline constexpr int kIpUnicastIf = 31;
inline constexpr int kIpMulticastIf = 9;
inline constexpr int kIpv6UnicastIf = 31;
inline constexpr int kIpv6MulticastIf = 9;
inline constexpr int kTcpFastOpen = 15;
inline constexpr int kSoKeepAlive = 8;
inline constexpr int kIpv6V6Only = 27;
inline constexpr int kTcpKeepIdle = 3;
inline constexpr int kTcpKeepIntvl = 17;
// Keep-alive times above this are set to it (the Linux limit).
inline constexpr int kMaxKeepAliveSeconds = 32767;

// setsockopt with a 4-byte integer, by Windows level and option number.
base::Result<void> SetsockoptInt(int fd, int level, int opt, int32_t value);

// The index of the network interface with this name (the adapter's friendly name here is
// the Linux interface name).
base::Result<uint32_t> InterfaceIndexByName(const std::string& name);

// The interface index the socket is bound to (0 for none): what IP_UNICAST_IF /
// IPV6_UNICAST_IF set.
base::Result<uint32_t> BoundInterfaceIndex(int fd);

// Host-to-network byte order of a 32-bit value (what IP_UNICAST_IF takes).
uint32_t HostToNetwork32(uint32_t v);

}  // namespace platform::win
