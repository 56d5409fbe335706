// One UDP exchange made from inside a test namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/netstack/testing/netns.h"

namespace tov::tovcore::testing {

struct UdpAnswer {
  std::vector<uint8_t> bytes;
  std::string from;  // "ip:port"
};

// Sends `payload` to ip:port from a socket inside the namespace and waits up to 5 s for
// one datagram back.
inline std::optional<UdpAnswer> ExchangeInside(platform::netstack::testing::NetnsTun& ns, const std::string& ip,
                                               uint16_t port, const std::vector<uint8_t>& payload) {
  std::optional<UdpAnswer> out;
  auto r = ns.RunInside([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
      std::vector<uint8_t> b(4096);
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        b.resize(static_cast<size_t>(n));
        out = UdpAnswer{b, std::string(text) + ":" + std::to_string(ntohs(from.sin_port))};
      }
    }
    ::close(fd);
  });
  if (!r) return std::nullopt;
  return out;
}

// Addresses the adapter and sends the namespace's default route into it.
inline bool RouteIntoTun(platform::netstack::testing::NetnsTun& ns) {
  namespace nst = platform::netstack::testing;
  const std::string& n = ns.name();
  return nst::RunProgram({"ip", "-n", n, "addr", "add", "172.19.0.2/30", "dev", "tov-tun"}) == 0 &&
         nst::RunProgram({"ip", "-n", n, "link", "set", "tov-tun", "mtu", "1420", "up"}) == 0 &&
         nst::RunProgram({"ip", "-n", n, "route", "add", "default", "dev", "tov-tun"}) == 0;
}

}  // namespace tov::tovcore::testing
