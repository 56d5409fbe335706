/*
 * Exercises the dialer and the socket option functions on real sockets, using loopback peers where
 * a connection is needed. The dialer tests run a coroutine that dials, then hands what it saw back
 * through pointers for the test body to compare. The option tests skip the dialer: they build a
 * settings object, apply it to a fresh socket and read the result back from the system. Tests that
 * check log lines install a process-wide handler and remove it when done.
 */
#include "vorn-core/transport/internet/system_dialer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/testing/testing.h"
#include "platform/win/sockopt/sockopt.h"
#include "vorn-core/transport/internet/sockopt.h"
#include "vorn-core/transport/internet/testutil.h"

namespace vorn::internet {
namespace {

namespace asio = boost::asio;
using testing::CoreLog;

int GetInt(int fd, int level, int opt) {
  // Starts at -1 so that a failed read, which is also reported by the check below, is not mistaken
  // for an option that is off.
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, opt, &v, &len), 0);
  return v;
}

// A listener on a port picked by the system, which Dest() reads back. No test accepts from it: a
// TCP connect completes once the system has queued the connection.
struct Server {
  Server() {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener = *l;
  }
  ~Server() { listener->Close(); }
  net::Destination Dest() const {
    return net::Destination{net::ParseAddress("127.0.0.1"), net::Port(listener->Addr().port), net::Network::TCP};
  }
  base::ListenerPtr listener;
};

struct KeepAliveSeen {
  bool dialed = false;
  // -1 means not read, which differs from 0 for an option that is off.
  int on = -1, idle = -1, interval = -1;
};

// Failures are returned through err, not asserted, because some cases expect the dial to fail and
// because ASSERT macros cannot be used in a coroutine.
asio::awaitable<void> DialAndRead(DefaultSystemDialer* d, net::Destination dest, std::shared_ptr<const SocketConfig> s,
                                  KeepAliveSeen* seen, std::optional<base::Error>* err) {
  auto c = co_await d->Dial(base::Context(), net::Address(), dest, s);
  if (!c) {
    *err = c.error();
    co_return;
  }
  seen->dialed = true;
  // The options are read before the close, while the descriptor is still valid.
  const int fd = (*c)->NativeHandle();
  seen->on = GetInt(fd, SOL_SOCKET, SO_KEEPALIVE);
  seen->idle = GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE);
  seen->interval = GetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL);
  (*c)->Close();
}

TEST(SystemDialer, KeepAliveSettings) {
  Server srv;
  const int sys_idle = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int v = GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    ::close(fd);
    return v;
  }();
  struct Case {
    const char* name;
    bool settings;
    int idle, interval;
    int want_on, want_idle, want_interval;  // -2: the system's value is not checked
    std::string error;
  };
  // The rows follow the branches of DialKeepAlive: null settings, mixed signs, a negative with a
  // zero, and a zero replaced by 45 beside an explicit 10. The last row passes that function
  // unchanged as 50000 and is expected back from the socket as the platform layer's maximum.
  const Case cases[] = {
      {"no settings: 45 s / 45 s", false, 0, 0, 1, 45, 45, ""},
      {"idle 30 with interval -1", true, 30, -1, 0, 0, 0,
       "transport/internet: invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: 30 -1"},
      {"-1 with 0 switches it off", true, -1, 0, 0, sys_idle, -2, ""},
      {"0 with 10", true, 0, 10, 1, 45, 10, ""},
      {"two large values", true, 50000, 50000, 1, platform::win::kMaxKeepAliveSeconds,
       platform::win::kMaxKeepAliveSeconds, ""},
  };
  DefaultSystemDialer d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays null for the row without settings. An empty settings object would also give 45 and 45,
    // but through a different branch.
    std::shared_ptr<SocketConfig> s;
    if (c.settings) {
      s = std::make_shared<SocketConfig>();
      s->set_tcp_keep_alive_idle(c.idle);
      s->set_tcp_keep_alive_interval(c.interval);
    }
    KeepAliveSeen seen;
    std::optional<base::Error> err;
    base::testkit::RunCo(DialAndRead(&d, srv.Dest(), s, &seen, &err));
    if (!c.error.empty()) {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Text(), c.error);
      // A row that expects an error has no socket to examine.
      continue;
    }
    ASSERT_TRUE(seen.dialed) << (err ? err->Text() : "");
    EXPECT_EQ(seen.on, c.want_on);
    // With keep-alive off only the switch itself is compared, not the timings.
    if (c.want_on) {
      EXPECT_EQ(seen.idle, c.want_idle);
      EXPECT_EQ(seen.interval, c.want_interval);
    }
  }
  EXPECT_FALSE(d.DestIpAddress().has_value());
}

// Dials the peer over UDP, sends "hello" and stores what arrives. An early return leaves *got
// empty, so the caller's comparison fails as well.
asio::awaitable<void> UdpRoundTrip(DefaultSystemDialer* d, std::shared_ptr<const SocketConfig> s,
                                   base::PacketConnPtr peer, bool* connected, std::string* got) {
  const base::Context ctx;
  const net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(peer->LocalAddr().port), net::Network::UDP};
  auto c = co_await d->Dial(ctx, net::Address(), dest, s);
  EXPECT_TRUE(c.has_value());
  if (!c) co_return;
  // The connected flag is not part of the general connection interface, so the concrete wrapper is
  // needed to read it.
  auto* w = dynamic_cast<PacketConnWrapper*>(c->get());
  EXPECT_NE(w, nullptr);
  if (!w) co_return;
  *connected = w->Connected();
  EXPECT_EQ((*c)->RemoteAddr().port, peer->LocalAddr().port);
  const std::string hello = "hello";
  auto wr = co_await (*c)->Write(ctx, std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  EXPECT_TRUE(wr.has_value());
  std::vector<uint8_t> b(64);
  auto r = co_await peer->ReadFrom(ctx, b);
  // The buffer holds 64 bytes, so only the r->n received ones are copied; for "hello" that is 5.
  if (r) *got = std::string(b.begin(), b.begin() + static_cast<long>(r->n));
  (*c)->Close();
}

TEST(SystemDialer, UdpIsAnUnconnectedSocketUnlessBound) {
  auto peer = base::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(peer.has_value());
  DefaultSystemDialer d;
  struct Case {
    const char* name;
    std::string bind_address;
    uint32_t bind_port;
    bool connected;
  };
  // The explicit length 4 is needed because the addresses contain zero bytes: without it the
  // string would end at the first one and hold a single byte. Only the last row sets both address
  // and port, so only it expects a connected socket.
  const Case cases[] = {
      {"no bind settings", "", 0, false},
      {"address without port", std::string("\x7f\x00\x00\x01", 4), 0, false},
      {"address and port", std::string("\x7f\x00\x00\x01", 4), 40000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<SocketConfig>();
    s->set_bind_address(c.bind_address);
    s->set_bind_port(c.bind_port);
    // Starts as the opposite of the expected value, so a coroutine that returns before setting it
    // fails the check.
    bool connected = !c.connected;
    std::string got;
    base::testkit::RunCo(UdpRoundTrip(&d, s, *peer, &connected, &got));
    EXPECT_EQ(connected, c.connected);
    EXPECT_EQ(got, "hello");
  }
  (*peer)->Close();
}

TEST(SystemDialer, ControllersRunInOrderAndFailuresOnlyLog) {
  Server srv;
  auto log = std::make_shared<CoreLog>();
  log::RegisterHandler(log);
  DefaultSystemDialer d;
  std::vector<std::string> ran;
  // Controllers must tolerate running concurrently, so the shared list is guarded even though this
  // test makes one dial.
  std::mutex mu;
  // Fails on purpose: the second controller must still run and the dial must still succeed.
  d.controllers.push_back([&](const std::string& network, const std::string& address, int) -> base::Result<void> {
    std::lock_guard lk(mu);
    ran.push_back("1 " + network + " " + address);
    return base::Fail("binder failed");
  });
  d.controllers.push_back([&](const std::string& network, const std::string&, int) -> base::Result<void> {
    std::lock_guard lk(mu);
    ran.push_back("2 " + network);
    return base::Ok();
  });
  auto s = std::make_shared<SocketConfig>();
  // An interface that does not exist makes the socket options fail too, after both controllers
  // have run.
  s->set_interface("no-such-if0");
  KeepAliveSeen seen;
  std::optional<base::Error> err;
  base::testkit::RunCo(DialAndRead(&d, srv.Dest(), s, &seen, &err));
  log::RegisterHandler(nullptr);
  EXPECT_TRUE(seen.dialed);
  const std::string addr = "127.0.0.1:" + std::to_string(srv.listener->Addr().port);
  // The name is "tcp4" although the dial asks for "tcp", because it is taken from the socket
  // itself.
  EXPECT_EQ(ran, (std::vector<std::string>{"1 tcp4 " + addr, "2 tcp4"}));
  EXPECT_TRUE(log->Has("failed to apply external controller > binder failed"));
  EXPECT_TRUE(log->Has("failed to apply socket options > transport/internet: failed to find the interface"));
  // nullptr becomes an empty std::function, which is refused before the process-wide list is
  // touched.
  EXPECT_FALSE(RegisterDialerController(nullptr));
}

// Owns one descriptor and closes it at the end of its scope, so each loop pass starts from default
// options. It must not be copied, since both copies would close the same descriptor.
struct Sock {
  explicit Sock(int family, int type = SOCK_STREAM) : fd(::socket(family, type, 0)) {}
  ~Sock() { ::close(fd); }
  int fd;
};

TEST(SocketOptions, InterfaceByteOrderFollowsTheAddressFamily) {
  auto lo = platform::win::InterfaceIndexByName("lo");
  ASSERT_TRUE(lo.has_value());
  SocketConfig c;
  c.set_interface("lo");
  for (std::string address : {"127.0.0.1:80", "[::ffff:127.0.0.1]:80", "[::1]:80"}) {
    SCOPED_TRACE(address);
    // A bracket in the address selects an IPv6 socket, so the IPv4-mapped address is also tested
    // on one.
    Sock s(address.find('[') != std::string::npos ? AF_INET6 : AF_INET);
    auto r = ApplyOutboundSocketOptions(NetworkOfSocket(s.fd), address, s.fd, c);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // An index written in the wrong byte order would read back as a different number, so equality
    // with lo's index covers both families.
    EXPECT_EQ(platform::win::BoundInterfaceIndex(s.fd).value(), *lo);
  }
}

TEST(SocketOptions, CustomOptions) {
  auto log = std::make_shared<CoreLog>();
  log::RegisterHandler(log);
  struct Case {
    const char* name;
    std::string system, network, level, opt, value, type;
    std::string error;  // "" for success
    int want_nodelay;   // -1: not checked
  };
  // TCP_NODELAY is level 6 option 1 on both systems.
  const Case cases[] = {
      {"linux entries are skipped", "linux", "", "6", "1", "1", "int", "", 0},
      {"udp entries skip tcp sockets", "", "udp", "6", "1", "1", "int", "", 0},
      {"empty network applies", "windows", "", "", "1", "1", "int", "", 1},
      {"no opt", "", "", "", "", "1", "int", "transport/internet: No opt!", -1},
      {"strings refused", "", "", "6", "1", "x", "str",
       "transport/internet: failed to set CustomSockoptString: Str type does not supported on windows", -1},
      {"unknown type", "", "", "6", "1", "1", "bool", "transport/internet: unknown CustomSockopt type:bool", -1},
      {"setsockopt failure", "", "", "6", "999", "1", "int", "transport/internet: failed to set CustomSockoptInt9991",
       -1},
  };
  // Each entry is applied as "tcp4", so one for "udp" is skipped and one with an empty network
  // matches. TCP_NODELAY is off on a new socket, so reading 0 shows that an entry was skipped. The
  // row with an empty level still turns it on, so an empty level is taken as TCP.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sock s(AF_INET);
    SocketConfig cfg;
    // The entry belongs to cfg, so the pointer must not outlive it.
    auto* o = cfg.add_customsockopt();
    o->set_system(c.system);
    o->set_network(c.network);
    o->set_level(c.level);
    o->set_opt(c.opt);
    o->set_value(c.value);
    o->set_type(c.type);
    auto r = ApplyOutboundSocketOptions("tcp4", "127.0.0.1:80", s.fd, cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(GetInt(s.fd, IPPROTO_TCP, TCP_NODELAY) != 0, c.want_nodelay == 1);
    } else {
      ASSERT_FALSE(r);
      // Only the beginning is compared, which leaves room for further detail after it. In the
      // setsockopt row, "9991" is option 999 followed directly by value 1.
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    }
  }
  log::RegisterHandler(nullptr);
  // Skipping an entry for another system returns success, so the log is the only place where it
  // shows.
  EXPECT_TRUE(log->Has("CustomSockopt system not match: want linux got windows"));
}

TEST(SocketOptions, FastOpenAndKeepAliveSwitches) {
  struct Case {
    int tfo, idle;
    int want_tfo, want_keepalive;  // -1: untouched
  };
  // Zeros leave a new socket as it is, negatives must read back as off, and a fast open value of 5
  // reads back as the plain switch 1.
  const Case cases[] = {{0, 0, 0, 0}, {-3, -1, 0, 0}, {5, 10, 1, 1}};
  for (const auto& c : cases) {
    Sock s(AF_INET);
    SocketConfig cfg;
    cfg.set_tfo(c.tfo);
    cfg.set_tcp_keep_alive_idle(c.idle);
    // A new socket already has keep-alive off, so it is turned on first; otherwise reading 0 would
    // not show that the negative idle value switched it off.
    if (c.idle < 0) {
      ASSERT_TRUE(platform::win::SetsockoptInt(s.fd, platform::win::kSolSocket, 8, 1));
    }
    ASSERT_TRUE(ApplyInboundSocketOptions("tcp4", s.fd, cfg));
    EXPECT_EQ(GetInt(s.fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT), c.want_tfo) << c.tfo;
    EXPECT_EQ(GetInt(s.fd, SOL_SOCKET, SO_KEEPALIVE), c.want_keepalive) << c.idle;
  }
  // The v6-only option exists at the IPv6 level, so it needs an AF_INET6 socket of its own.
  Sock v6(AF_INET6);
  SocketConfig only;
  only.set_v6only(true);
  ASSERT_TRUE(ApplyInboundSocketOptions("tcp6", v6.fd, only));
  EXPECT_EQ(GetInt(v6.fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
}

}  // namespace
}  // namespace vorn::internet
