/*
 * Applies Windows-numbered options to real sockets and reads them back through the Linux numbers,
 * so a wrong mapping shows up in the kernel's own answer. The interface test uses the loopback
 * device, looked up by name.
 */
#include "platform/win/sockopt/sockopt.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::win {
namespace {

// Owns the descriptor for one scope, so it is closed even when an ASSERT leaves the test early.
// Copying it would close the descriptor twice.
struct Fd {
  explicit Fd(int family, int type = SOCK_STREAM) : fd(::socket(family, type, 0)) {}
  ~Fd() { ::close(fd); }
  int fd;
};

int GetInt(int fd, int level, int opt) {
  // Starts at -1 so that a failed read cannot pass for an expected 0 or 1.
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, opt, &v, &len), 0);
  return v;
}

TEST(Sockopt, UnicastInterfaceInEachByteOrder) {
  auto lo = InterfaceIndexByName("lo");
  ASSERT_TRUE(lo.has_value());
  Fd v4(AF_INET);
  // IPv4 takes the index byte-swapped and IPv6 takes it plain, yet both must read back as the same
  // number.
  ASSERT_TRUE(SetsockoptInt(v4.fd, kIpProtoIp, kIpUnicastIf, static_cast<int32_t>(HostToNetwork32(*lo))));
  EXPECT_EQ(BoundInterfaceIndex(v4.fd).value(), *lo);
  Fd v6(AF_INET6);
  ASSERT_TRUE(SetsockoptInt(v6.fd, kIpProtoIpv6, kIpv6UnicastIf, static_cast<int32_t>(*lo)));
  EXPECT_EQ(BoundInterfaceIndex(v6.fd).value(), *lo);
  Fd unbound(AF_INET);
  EXPECT_EQ(BoundInterfaceIndex(unbound.fd).value(), 0u);
}

TEST(Sockopt, WindowsNumbersReachTheirLinuxOptions) {
  // An IPv6 stream socket, because the test sets both IPV6_V6ONLY and TCP options on it.
  Fd s(AF_INET6);
  ASSERT_TRUE(SetsockoptInt(s.fd, kSolSocket, kSoKeepAlive, 1));
  EXPECT_EQ(GetInt(s.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  ASSERT_TRUE(SetsockoptInt(s.fd, kIpProtoTcp, kTcpKeepIdle, 30));
  EXPECT_EQ(GetInt(s.fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  ASSERT_TRUE(SetsockoptInt(s.fd, kIpProtoTcp, kTcpKeepIntvl, 7));
  EXPECT_EQ(GetInt(s.fd, IPPROTO_TCP, TCP_KEEPINTVL), 7);
  ASSERT_TRUE(SetsockoptInt(s.fd, kIpProtoIpv6, kIpv6V6Only, 1));
  EXPECT_EQ(GetInt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
  ASSERT_TRUE(SetsockoptInt(s.fd, kIpProtoTcp, kTcpFastOpen, 1));
  EXPECT_EQ(GetInt(s.fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT), 1);
}

TEST(Sockopt, UnknownOptionAndInterfaceFail) {
  Fd s(AF_INET);
  // Level 6 is TCP, a known level, so the unknown number alone causes the failure.
  auto r = SetsockoptInt(s.fd, 6, 999, 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("unsupported socket option"), std::string::npos);
  EXPECT_FALSE(InterfaceIndexByName("no-such-if0"));
}

}  // namespace
}  // namespace platform::win
