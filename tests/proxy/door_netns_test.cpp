// The door inbound's follow-redirect through the kernel: this test process runs in a
// namespace of its own (entered in main, before any thread starts) that a client namespace
// reaches over a veth pair. A REDIRECT rule sends the client's TCP for 203.0.113.0/24 to the
// door, which forwards each connection to the address the client dialled: a server on
// 203.0.113.5 in our namespace that tells whom it saw.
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
#include "vorn-core/app/dispatcher/default.h"
#include "vorn-core/app/proxyman/inbound/handler.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/common/net/config.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/proxy/dokodemo/dokodemo.h"
#include "vorn-core/proxy/freedom/freedom.h"
#include "vorn-core/transport/internet/tcp/tcp.h"

namespace {

std::string g_server;  // the namespace this process runs in; empty when none could be made
std::string g_client;

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

namespace vorn {
namespace {

namespace pbnet = ::vorn::common::net;
constexpr uint16_t kDoorPort = 7003;

void Timeouts(int fd) {
  timeval tv{10, 0};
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

// Connects from the client namespace and reads what the server says.
std::string Ask(const char* ip, uint16_t port) {
  std::string got;
  std::thread t([&] {
    const int ns = ::open(("/run/netns/" + g_client).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter the client namespace";
      return;
    }
    ::close(ns);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    Timeouts(fd);
    sockaddr_in a = Addr(ip, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char b[256];
      for (;;) {
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) break;
        got.append(b, static_cast<size_t>(n));
      }
    }
    ::close(fd);
  });
  t.join();
  return got;
}

class DoorNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_server.empty()) GTEST_SKIP() << "needs root, ip and iptables";
    const std::string s = g_server, c = g_client;
    const std::vector<std::string> cmds = {
        "ip netns add " + c,
        "ip -n " + c + " link add c0 type veth peer name s0 netns " + s,
        "ip -n " + c + " addr add 10.78.0.1/24 dev c0",
        "ip -n " + c + " link set lo up",
        "ip -n " + c + " link set c0 up",
        "ip -n " + c + " route add default via 10.78.0.2",
        "ip -n " + s + " addr add 10.78.0.2/24 dev s0",
        "ip -n " + s + " addr add 203.0.113.5/32 dev lo",
        "ip -n " + s + " link set lo up",
        "ip -n " + s + " link set s0 up",
        "ip netns exec " + s + " iptables -t nat -A PREROUTING -p tcp -d 203.0.113.0/24 -j REDIRECT --to-ports " +
            std::to_string(kDoorPort),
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

TEST_F(DoorNetns, FollowRedirectReachesTheDialledAddress) {
  core::testing::RegisterTestCreators();
  dispatcher::RegisterAll();
  proxyman::inbound::RegisterAll();
  proxyman::outbound::RegisterAll();
  ASSERT_TRUE(internet::tcp::RegisterAll());
  ASSERT_TRUE(freedom::RegisterAll());
  ASSERT_TRUE(dokodemo::RegisterAll());

  // The server on the dialled address names the peer it saw.
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at = Addr("203.0.113.5", 8080);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(ls, 4), 0);
  std::thread server([ls] {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int c = ::accept(ls, reinterpret_cast<sockaddr*>(&peer), &len);
      if (c < 0) return;
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      const std::string said = std::string("seen ") + ip;
      (void)::send(c, said.data(), said.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });

  app::proxyman::ReceiverConfig r;
  auto* range = r.mutable_port_list()->add_range();
  range->set_from(kDoorPort);
  range->set_to(kDoorPort);
  r.set_receive_original_destination(true);
  proxy::dokodemo::Config door;
  door.add_networks(pbnet::TCP);
  door.set_follow_redirect(true);
  core::Config config;
  core::testing::AddApp(config, app::dispatcher::Config());
  core::testing::AddApp(config, app::proxyman::InboundConfig());
  core::testing::AddApp(config, app::proxyman::OutboundConfig());
  auto* in = config.add_inbound();
  in->set_tag("door");
  *in->mutable_receiver_settings() = *serial::ToTypedMessage(&r);
  *in->mutable_proxy_settings() = *serial::ToTypedMessage(&door);
  auto* out = config.add_outbound();
  out->set_tag("direct");
  proxy::freedom::Config direct;
  *out->mutable_proxy_settings() = *serial::ToTypedMessage(&direct);
  auto v = core::New(config);
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE((*v)->Start());

  // Through the door the server sees our own address, not the client's.
  EXPECT_EQ(Ask("203.0.113.5", 8080), "seen 203.0.113.5");
  EXPECT_TRUE(base::testkit::Await((*v)->Close()));
  ::shutdown(ls, SHUT_RDWR);
  ::close(ls);
  server.join();
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Enter our own namespace before the runtime starts its threads, so that every socket of
  // the core is made inside it.
  const std::string id = std::to_string(::getpid());
  bool made = false;
  if (::geteuid() == 0 && Shell("ip -V") && Shell("iptables -V") && Shell("ip netns add tovdoor" + id + "s")) {
    made = true;
    const int fd = ::open(("/run/netns/tovdoor" + id + "s").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) {
      g_server = "tovdoor" + id + "s";
      g_client = "tovdoor" + id + "c";
    }
    if (fd >= 0) ::close(fd);
  }
  const int r = RUN_ALL_TESTS();
  if (made) Shell("ip netns del tovdoor" + id + "s");
  return r;
}
