/*
 * Applies a SocketConfig to an open socket descriptor, for outgoing connections and for listeners.
 * Both entry points run a fixed sequence of steps, passing over those whose setting is unset or
 * does not fit the network; custom options come last, so they can override what an earlier step
 * set. The first failure is returned at once, and options set before it stay set. Network names
 * such as tcp4 or udp6 steer the choices, and NetworkOfSocket derives one from a descriptor.
 */
#include "vorn-core/transport/internet/sockopt.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>

#include "base/conn.h"
#include "base/context.h"
#include "platform/win/sockopt/sockopt.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/net/address.h"

namespace vorn::internet {
namespace {

namespace win = platform::win;

bool IsTcp(const std::string& n) { return n == "tcp" || n == "tcp4" || n == "tcp6"; }
bool IsUdp(const std::string& n) { return n == "udp" || n == "udp4" || n == "udp6"; }

// A decimal integer, 0 when the text is not one.
int64_t Atoi(const std::string& s) {
  // from_chars has to consume the whole text: "12" gives 12, but "12x", "+5", an empty text and an
  // overflowing number give 0.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

bool IsMulticastHost(const std::string& address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return false;
  const net::Address a = net::ParseAddress(hp->first);
  if (!a || net::IsDomain(a.Family())) return false;
  const auto ip = a.IP();
  // IPv4 multicast has 1110 as its top four bits, a first byte of 224 to 239: 239 is 0xef, and
  // 0xef & 0xf0 is 0xe0. IPv6 multicast starts with the byte ff.
  if (ip.size() == 4) return (ip[0] & 0xf0) == 0xe0;
  return ip[0] == 0xff;
}

base::Result<void> ApplyTfoAndKeepAlive(int fd, const SocketConfig& c) {
  const int32_t tfo = ParseTFOValue(c);
  // A negative value leaves the socket's setting alone, 0 turns fast open off, and every positive
  // value, 256 as well as 1, is passed on as 1.
  if (tfo >= 0) {
    auto r = win::SetsockoptInt(fd, win::kIpProtoTcp, win::kTcpFastOpen, tfo > 0 ? 1 : 0);
    if (!r) return r;
  }
  // Only the sign counts here: above 0 switches keep-alive on, below 0 switches it off, and 0
  // leaves the socket as it is.
  if (c.tcp_keep_alive_idle() > 0) {
    auto r = win::SetsockoptInt(fd, win::kSolSocket, win::kSoKeepAlive, 1);
    if (!r) return base::Fail(errors::New("failed to set SO_KEEPALIVE", r.error()));
  } else if (c.tcp_keep_alive_idle() < 0) {
    auto r = win::SetsockoptInt(fd, win::kSolSocket, win::kSoKeepAlive, 0);
    if (!r) return base::Fail(errors::New("failed to unset SO_KEEPALIVE", r.error()));
  }
  return base::Ok();
}

base::Result<void> ApplyCustom(const std::string& network, int fd, const SocketConfig& c) {
  for (const auto& o : c.customsockopt()) {
    // An empty system matches everywhere. Entries for another system are skipped before the rest
    // of them is checked, so one config can serve several systems.
    if (!o.system().empty() && o.system() != kSystemName) {
      const base::Context bg;
      errors::LogDebug(bg, "CustomSockopt system not match: ", "want ", o.system(), " got ", kSystemName);
      continue;
    }
    // This is a prefix match: "tcp" covers tcp4 and tcp6, "tcp4" only itself, and an empty network
    // covers everything.
    if (!network.starts_with(o.network())) continue;
    if (o.opt().empty()) return base::Fail(errors::New("No opt!"));
    const int opt = static_cast<int>(Atoi(o.opt()));
    const int level = o.level().empty() ? 6 : static_cast<int>(Atoi(o.level()));
    if (o.type() == "int") {
      const int32_t v = static_cast<int32_t>(Atoi(o.value()));
      auto r = win::SetsockoptInt(fd, level, opt, v);
      if (!r) {
        return base::Fail(
            errors::New("failed to set CustomSockoptInt", std::to_string(opt), std::to_string(v), r.error()));
      }
    } else if (o.type() == "str") {
      return base::Fail(errors::New("failed to set CustomSockoptString: Str type does not supported on windows"));
    } else {
      return base::Fail(errors::New("unknown CustomSockopt type:", o.type()));
    }
  }
  return base::Ok();
}

}  // namespace

std::string NetworkOfSocket(int fd) {
  // The zeros serve as defaults, as the return values of getsockopt are not looked at: if both
  // calls fail, the result is tcp4.
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
  len = sizeof type;
  ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
  if (domain == AF_UNIX) return "unix";
  const std::string base = type == SOCK_DGRAM ? "udp" : "tcp";
  return base + (domain == AF_INET6 ? "6" : "4");
}

base::Result<void> ApplyOutboundSocketOptions(const std::string& network, const std::string& address, int fd,
                                              const SocketConfig& c) {
  if (!c.interface().empty()) {
    auto idx = win::InterfaceIndexByName(c.interface());
    if (!idx) return base::Fail(errors::New("failed to find the interface").Base(idx.error()));
    const bool multicast = IsUdp(network) && IsMulticastHost(address);
    // A dot in the address text selects the IPv4 options; text without one, such as a plain IPv6
    // literal, takes the other branch.
    if (address.find('.') != std::string::npos) {
      // IP_UNICAST_IF takes the index in network byte order, unlike its IPv6 counterpart: index 3
      // becomes 0x03000000 on a little-endian machine.
      const int32_t v = static_cast<int32_t>(win::HostToNetwork32(*idx));
      auto r = win::SetsockoptInt(fd, win::kIpProtoIp, win::kIpUnicastIf, v);
      if (!r) return base::Fail(errors::New("failed to set IP_UNICAST_IF").Base(r.error()));
      if (multicast) {
        r = win::SetsockoptInt(fd, win::kIpProtoIp, win::kIpMulticastIf, v);
        if (!r) return base::Fail(errors::New("failed to set IP_MULTICAST_IF").Base(r.error()));
      }
    } else {
      const int32_t v = static_cast<int32_t>(*idx);
      auto r = win::SetsockoptInt(fd, win::kIpProtoIpv6, win::kIpv6UnicastIf, v);
      if (!r) return base::Fail(errors::New("failed to set IPV6_UNICAST_IF").Base(r.error()));
      if (multicast) {
        r = win::SetsockoptInt(fd, win::kIpProtoIpv6, win::kIpv6MulticastIf, v);
        if (!r) return base::Fail(errors::New("failed to set IPV6_MULTICAST_IF").Base(r.error()));
      }
    }
  }
  if (IsTcp(network)) {
    auto r = ApplyTfoAndKeepAlive(fd, c);
    if (!r) return r;
  }
  return ApplyCustom(network, fd, c);
}

// Transparent proxying the Linux way: the socket accepts connections and datagrams for
// addresses that are not its own, and a datagram socket reports each datagram's original
// destination.
static base::Result<void> ApplyTransparent(const std::string& network, int fd, const SocketConfig& c) {
  // The address family decides which level and option names apply, and getsockname reports it even
  // for a socket that is not bound yet.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "getsockname"));
  }
  const bool v6 = ss.ss_family == AF_INET6;
  const int one = 1;
  const int level = v6 ? SOL_IPV6 : SOL_IP;
  // Linux grants this option only to a process with a network capability such as CAP_NET_ADMIN, so
  // it fails for an ordinary user.
  if (::setsockopt(fd, level, v6 ? IPV6_TRANSPARENT : IP_TRANSPARENT, &one, sizeof one) != 0) {
    return base::Fail(errors::New("failed to set IP_TRANSPARENT").Base(base::Error::FromErrno(errno, "setsockopt")));
  }
  // TCP needs no counterpart, since the local address of an accepted connection already is the
  // original destination.
  if (IsUdp(network) && c.receive_original_dest_address()) {
    if (::setsockopt(fd, level, v6 ? IPV6_RECVORIGDSTADDR : IP_RECVORIGDSTADDR, &one, sizeof one) != 0) {
      return base::Fail(
          errors::New("failed to set IP_RECVORIGDSTADDR").Base(base::Error::FromErrno(errno, "setsockopt")));
    }
  }
  return base::Ok();
}

base::Result<void> ApplyInboundSocketOptions(const std::string& network, int fd, const SocketConfig& c) {
  if (IsTcp(network)) {
    auto r = ApplyTfoAndKeepAlive(fd, c);
    if (!r) return r;
  }
  if (c.tproxy() == SocketConfig::TProxy) {
    auto r = ApplyTransparent(network, fd, c);
    if (!r) return r;
  }
  // When false, the system's default stays in place; the option is not actively turned off.
  if (c.v6only()) {
    auto r = win::SetsockoptInt(fd, win::kIpProtoIpv6, win::kIpv6V6Only, 1);
    if (!r) return base::Fail(errors::New("failed to set IPV6_V6ONLY").Base(r.error()));
  }
  return ApplyCustom(network, fd, c);
}

}  // namespace vorn::internet
