/*
 * Translates Windows socket option numbers and value encodings into Linux setsockopt calls.
 * SetsockoptInt first handles the options whose value or meaning differs, such as interface
 * indexes, fast open and keep-alive times, and leaves the rest to a lookup table. System call
 * failures come back as errors built from errno and a label naming the call. The interface helpers
 * supply the index to bind to and read the binding back, in host byte order.
 */
#include "platform/win/sockopt/sockopt.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::win {
namespace {

base::Result<void> Set(int fd, int level, int opt, const void* v, socklen_t len, const char* what) {
  if (::setsockopt(fd, level, opt, v, len) != 0) return base::Fail(base::Error::FromErrno(errno, what));
  return base::Ok();
}

base::Result<void> SetInt(int fd, int level, int opt, int v, const char* what) {
  return Set(fd, level, opt, &v, sizeof v, what);
}

// Both address families end here, so the index must already be in host byte order. Index 0 removes
// the binding.
base::Result<void> BindToIndex(int fd, uint32_t index) {
  const int v = static_cast<int>(index);
  return Set(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &v, sizeof v, "setsockopt SO_BINDTOIFINDEX");
}

struct Plain {
  int win_level, win_opt, level, opt;
};

// Integer options whose Windows number maps onto a Linux one.
constexpr Plain kPlain[] = {
    {kSolSocket, 0x0004, SOL_SOCKET, SO_REUSEADDR},
    {kSolSocket, kSoKeepAlive, SOL_SOCKET, SO_KEEPALIVE},
    {kSolSocket, 0x0020, SOL_SOCKET, SO_BROADCAST},
    {kSolSocket, 0x1001, SOL_SOCKET, SO_SNDBUF},
    {kSolSocket, 0x1002, SOL_SOCKET, SO_RCVBUF},
    {kIpProtoIp, 4, IPPROTO_IP, IP_TTL},
    {kIpProtoIp, 3, IPPROTO_IP, IP_TOS},
    {kIpProtoIp, 10, IPPROTO_IP, IP_MULTICAST_TTL},
    {kIpProtoIp, 11, IPPROTO_IP, IP_MULTICAST_LOOP},
    {kIpProtoIpv6, 4, IPPROTO_IPV6, IPV6_UNICAST_HOPS},
    {kIpProtoIpv6, kIpv6V6Only, IPPROTO_IPV6, IPV6_V6ONLY},
    {kIpProtoTcp, 1, IPPROTO_TCP, TCP_NODELAY},
    {kIpProtoTcp, kTcpKeepIdle, IPPROTO_TCP, TCP_KEEPIDLE},
    {kIpProtoTcp, 16, IPPROTO_TCP, TCP_KEEPCNT},
    {kIpProtoTcp, kTcpKeepIntvl, IPPROTO_TCP, TCP_KEEPINTVL},
};

}  // namespace

// On a little-endian host, index 2 becomes 0x02000000, which SetsockoptInt turns back into 2 for
// the IPv4 options.
uint32_t HostToNetwork32(uint32_t v) { return htonl(v); }

base::Result<void> SetsockoptInt(int fd, int level, int opt, int32_t value) {
  if (level == kIpProtoIp && opt == kIpUnicastIf) return BindToIndex(fd, ntohl(static_cast<uint32_t>(value)));
  if (level == kIpProtoIpv6 && opt == kIpv6UnicastIf) return BindToIndex(fd, static_cast<uint32_t>(value));
  if (level == kIpProtoIp && opt == kIpMulticastIf) {
    // The addresses stay zero, so the kernel picks the interface by index and not by a local
    // address.
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(ntohl(static_cast<uint32_t>(value)));
    return Set(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m, "setsockopt IP_MULTICAST_IF");
  }
  if (level == kIpProtoIpv6 && opt == kIpv6MulticastIf) {
    return SetInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, value, "setsockopt IPV6_MULTICAST_IF");
  }
  if (level == kIpProtoTcp && opt == kTcpFastOpen) {
    // One Windows option serves both roles: the client's fast connect and the listener's
    // queue (a listener asks for 256 pending fast-open requests when switched on).
    auto c = SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, value ? 1 : 0, "setsockopt TCP_FASTOPEN");
    auto l = SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN, value ? 256 : 0, "setsockopt TCP_FASTOPEN");
    // One accepted half is enough for success; if both fail, the caller gets the error of the
    // connect side.
    if (!c && !l) return c;
    return base::Ok();
  }
  // Changes just the value, for example 0 to 1 and 40000 to 32767; the table below then does the
  // call. The probe count, option 16, is not clamped.
  if (level == kIpProtoTcp && (opt == kTcpKeepIdle || opt == kTcpKeepIntvl)) {
    // Windows takes any 32-bit number of seconds; Linux stops at 32767.
    value = std::clamp(value, 1, kMaxKeepAliveSeconds);
  }
  for (const auto& p : kPlain) {
    // Level and number must both match, since numbers repeat between levels: 4 is the TTL under IP
    // and the hop limit under IPv6.
    if (p.win_level == level && p.win_opt == opt) return SetInt(fd, p.level, p.opt, value, "setsockopt");
  }
  return base::Fail("unsupported socket option: level " + std::to_string(level) + " option " + std::to_string(opt));
}

base::Result<uint32_t> InterfaceIndexByName(const std::string& name) {
  const unsigned idx = ::if_nametoindex(name.c_str());
  // Real interface indexes start at 1, so 0 can serve as the failure mark.
  if (idx == 0) return base::Fail(base::Error::FromErrno(errno, "route ip+net: no such network interface"));
  return static_cast<uint32_t>(idx);
}

base::Result<uint32_t> BoundInterfaceIndex(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &v, &len) != 0) {
    // Older kernels have no getter for the index: read the bound device's name instead.
    char dev[IF_NAMESIZE + 1] = {};
    socklen_t dl = sizeof dev;
    if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &dl) != 0) {
      return base::Fail(base::Error::FromErrno(errno, "getsockopt SO_BINDTODEVICE"));
    }
    // An empty name means no device is bound, which is reported as index 0 and not as an error.
    if (dev[0] == 0) return uint32_t{0};
    return static_cast<uint32_t>(::if_nametoindex(dev));
  }
  return static_cast<uint32_t>(v);
}

}  // namespace platform::win
