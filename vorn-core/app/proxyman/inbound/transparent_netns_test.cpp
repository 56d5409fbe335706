// Transparent proxying through the kernel: this test process runs in a namespace of its own
// (entered in main, before any thread starts) that a second namespace reaches over a veth
// pair. In ours, TPROXY rules send TCP and UDP for 198.51.100.0/24 to one inbound, and a
// REDIRECT rule sends TCP for 203.0.113.0/24 to another. The client's sockets are made on a
// thread inside the client namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/testing/testing.h"
#include "vorn-core/app/proxyman/inbound/handler.h"
#include "vorn-core/app/proxyman/inbound/testing/fakes.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"

namespace {

std::string g_server;  // the namespace this process runs in; empty when none could be made
std::string g_client;

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

namespace vorn::proxyman::inbound {
namespace {

using app::proxyman::ReceiverConfig;
namespace pbnet = ::vorn::common::net;

constexpr uint16_t kTproxyPort = 7001;
constexpr uint16_t kRedirectPort = 7002;

// Runs `fn` on a thread inside the client namespace.
template <class F>
void InClient(F fn) {
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + g_client).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter the client namespace";
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
}

void Timeouts(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Connects, sends `msg` and reads until the echo is whole or the peer ends; the echo.
std::string TcpEcho(const char* ip, uint16_t port, const std::string& msg) {
  std::string got;
  InClient([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    Timeouts(fd);
    sockaddr_in a = Addr(ip, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return;
    }
    (void)::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    char b[256];
    while (got.size() < msg.size()) {
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
    ::close(fd);
  });
  return got;
}

class TransparentNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_server.empty()) GTEST_SKIP() << "needs root, ip and iptables";
    const std::string s = g_server, c = g_client;
    const std::vector<std::string> cmds = {
        "ip netns add " + c,
        "ip -n " + c + " link add c0 type veth peer name s0 netns " + s,
        "ip -n " + c + " addr add 10.77.0.1/24 dev c0",
        "ip -n " + c + " link set lo up",
        "ip -n " + c + " link set c0 up",
        "ip -n " + c + " route add default via 10.77.0.2",
        "ip -n " + s + " addr add 10.77.0.2/24 dev s0",
        "ip -n " + s + " link set lo up",
        "ip -n " + s + " link set s0 up",
        "ip -n " + s + " rule add fwmark 1 lookup 100",
        "ip -n " + s + " route add local 0.0.0.0/0 dev lo table 100",
        "ip netns exec " + s + " iptables -t mangle -A PREROUTING -p tcp -d 198.51.100.0/24 -j TPROXY --on-port " +
            std::to_string(kTproxyPort) + " --tproxy-mark 1",
        "ip netns exec " + s + " iptables -t mangle -A PREROUTING -p udp -d 198.51.100.0/24 -j TPROXY --on-port " +
            std::to_string(kTproxyPort) + " --tproxy-mark 1",
        "ip netns exec " + s + " iptables -t nat -A PREROUTING -p tcp -d 203.0.113.0/24 -j REDIRECT --to-ports " +
            std::to_string(kRedirectPort),
    };
    for (const auto& cmd : cmds) {
      if (!Shell(cmd)) GTEST_SKIP() << "set-up failed: " << cmd;
    }
    made_ = true;
  }
  void TearDown() override {
    if (made_) Shell("ip netns del " + g_client);
  }
  bool made_ = false;
};

core::InboundHandlerConfig Inbound(const std::string& tag, uint16_t port, bool tproxy, const std::string& name) {
  ReceiverConfig r;
  auto* range = r.mutable_port_list()->add_range();
  range->set_from(port);
  range->set_to(port);
  r.set_receive_original_destination(true);
  if (tproxy) r.mutable_stream_settings()->mutable_socket_settings()->set_tproxy(internet::SocketConfig::TProxy);
  testing::TestInboundConfig p;
  p.add_network(pbnet::TCP);
  if (tproxy) p.add_network(pbnet::UDP);
  p.set_mode("echo");
  p.set_name(name);
  core::InboundHandlerConfig c;
  c.set_tag(tag);
  *c.mutable_receiver_settings() = *serial::ToTypedMessage(&r);
  *c.mutable_proxy_settings() = *serial::ToTypedMessage(&p);
  return c;
}

net::Destination Dest(const char* ip, uint16_t port, net::Network n) {
  return net::Destination{net::ParseAddress(ip), net::Port(port), n};
}

TEST_F(TransparentNetns, TProxyAndRedirectGiveTheOriginalDestination) {
  testing::RegisterTestParts();
  core::testing::RegisterTestCreators();
  RegisterAll();
  outbound::RegisterAll();
  core::Config config;
  core::testing::AddApp(config, app::proxyman::InboundConfig());
  core::testing::AddApp(config, app::proxyman::OutboundConfig());
  core::testing::AddApp(config, core::testing::Feature("d", "dispatcher"));
  *config.add_inbound() = Inbound("tproxy-in", kTproxyPort, true, "tp");
  *config.add_inbound() = Inbound("redirect-in", kRedirectPort, false, "rd");
  auto v = core::New(config);
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE((*v)->Start());
  auto tp = testing::ByName("tp");
  auto rd = testing::ByName("rd");
  ASSERT_TRUE(tp && rd);
  log::testing::LogCapture logs;

  // TProxy: a connection to an address that is nobody's reaches the inbound with it as target.
  EXPECT_EQ(TcpEcho("198.51.100.7", 80, "through tproxy"), "through tproxy");
  // A connection to the listener itself loops back: closed before the protocol sees it.
  EXPECT_EQ(TcpEcho("10.77.0.2", kTproxyPort, "loop"), "");
  // Redirect: the address before NAT comes from the socket.
  EXPECT_EQ(TcpEcho("203.0.113.5", 8080, "through redirect"), "through redirect");
  // UDP through TProxy: the datagram's original destination is read from the socket.
  InClient([] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    Timeouts(fd);
    sockaddr_in a = Addr("198.51.100.9", 53);
    (void)::sendto(fd, "q1", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
  });
  ASSERT_TRUE(base::testkit::Eventually([&] {
    for (const auto& s : tp->TakeSeen()) {
      if (s.network == net::Network::UDP && !s.datagrams.empty()) return true;
    }
    return false;
  }));

  bool tcpSeen = false, udpSeen = false;
  for (const auto& s : tp->TakeSeen()) {
    ASSERT_EQ(s.outbounds.size(), 1u);
    if (s.network == net::Network::TCP) {
      tcpSeen = true;
      EXPECT_EQ(s.outbounds[0]->Target, Dest("198.51.100.7", 80, net::Network::TCP));
      EXPECT_EQ(s.inbound->Local, Dest("198.51.100.7", 80, net::Network::TCP));
      EXPECT_EQ(s.inbound->Source.Address, net::ParseAddress("10.77.0.1"));
    } else {
      udpSeen = true;
      EXPECT_EQ(s.outbounds[0]->Target, Dest("198.51.100.9", 53, net::Network::UDP));
      EXPECT_EQ(s.datagrams, std::vector<std::string>{"q1"});
      EXPECT_EQ(s.datagramTargets.at(0), Dest("198.51.100.9", 53, net::Network::UDP));
    }
  }
  EXPECT_TRUE(tcpSeen && udpSeen);
  auto redirected = rd->TakeSeen();
  ASSERT_EQ(redirected.size(), 1u);
  EXPECT_EQ(redirected[0].outbounds.at(0)->Target, Dest("203.0.113.5", 8080, net::Network::TCP));
  bool loop = false;
  for (const auto& l : logs.Lines()) loop = loop || l.find("loopback connection detected") != std::string::npos;
  EXPECT_TRUE(loop);
  ASSERT_TRUE(base::testkit::Eventually([&] { return tp->ended == 1 && rd->ended == 1; }));
  EXPECT_TRUE(base::testkit::Await((*v)->Close()));
}

}  // namespace
}  // namespace vorn::proxyman::inbound

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Enter our own namespace before the runtime starts its threads, so that every socket of
  // the core is made inside it.
  const std::string id = std::to_string(::getpid());
  bool made = false;
  if (::geteuid() == 0 && Shell("ip -V") && Shell("iptables -V") && Shell("ip netns add tovin" + id + "s")) {
    made = true;
    const int fd = ::open(("/run/netns/tovin" + id + "s").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) {
      g_server = "tovin" + id + "s";
      g_client = "tovin" + id + "c";
    }
    if (fd >= 0) ::close(fd);
  }
  const int r = RUN_ALL_TESTS();
  if (made) Shell("ip netns del tovin" + id + "s");
  return r;
}
