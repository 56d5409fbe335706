// Socket options of the stream settings, applied to a new socket before it connects (dialed
// sockets) or binds (listening sockets). Options keep their Windows meaning through
// platform/win/sockopt.
#pragma once

#include <string>

#include "base/error.h"
#include "vorn-core/transport/internet/config.h"

namespace vorn::internet {

// The system of this program, as custom options name it.
inline constexpr std::string_view kSystemName = "windows";

// The network name of a socket: "tcp4", "tcp6", "udp4", "udp6" or "unix".
std::string NetworkOfSocket(int fd);

// `address` is the remote address text ("host:port").
base::Result<void> ApplyOutboundSocketOptions(const std::string& network, const std::string& address, int fd,
                                              const SocketConfig& config);
base::Result<void> ApplyInboundSocketOptions(const std::string& network, int fd, const SocketConfig& config);

}  // namespace vorn::internet
