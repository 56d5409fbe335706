// A dial bound to an interface leaves through that link: the client's namespace has two
// veth links to two peer namespaces that both hold 10.231.0.2; the route prefers the first
// link, and which peer accepts the connection shows the link it took.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/testing/testing.h"
#include "platform/win/sockopt/sockopt.h"
#include "vorn-core/transport/internet/system_dialer.h"

namespace vorn::internet {
namespace {

namespace asio = boost::asio;

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

int OpenNs(const std::string& name) { return ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC); }

// A listening socket on 10.231.0.2:7000 made inside the namespace.
int ListenInside(const std::string& ns) {
  int fd = -1;
  std::thread t([&] {
    const int nsfd = OpenNs(ns);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
    ::close(nsfd);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7000);
    ::inet_pton(AF_INET, "10.231.0.2", &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  t.join();
  return fd;
}

// True when a connection is waiting on the listener within `wait_ms` of real time.
bool Accepted(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) != 1) return false;
  const int c = ::accept(fd, nullptr, nullptr);
  if (c < 0) return false;
  ::close(c);
  return true;
}

class InterfaceNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !Shell("ip -V")) GTEST_SKIP() << "needs root and ip";
    const std::string id = std::to_string(::getpid());
    client_ = "spn" + id + "c";
    peer0_ = "spn" + id + "p0";
    peer1_ = "spn" + id + "p1";
    for (const auto& ns : {client_, peer0_, peer1_}) ASSERT_TRUE(Shell("ip netns add " + ns)) << ns;
    made_ = true;
    const std::vector<std::string> cmds = {
        "ip -n " + client_ + " link add cli0 type veth peer name srv0 netns " + peer0_,
        "ip -n " + client_ + " link add cli1 type veth peer name srv1 netns " + peer1_,
        "ip -n " + client_ + " addr add 10.231.1.1/24 dev cli0",
        "ip -n " + client_ + " addr add 10.231.2.1/24 dev cli1",
        "ip -n " + client_ + " link set lo up",
        "ip -n " + client_ + " link set cli0 up",
        "ip -n " + client_ + " link set cli1 up",
        "ip -n " + client_ + " route add 10.231.0.2/32 dev cli0 metric 10",
        "ip -n " + client_ + " route add 10.231.0.2/32 dev cli1 metric 20",
        "ip -n " + peer0_ + " addr add 10.231.0.2/24 dev srv0",
        "ip -n " + peer0_ + " link set srv0 up",
        "ip -n " + peer0_ + " route add 10.231.1.0/24 dev srv0",
        "ip -n " + peer1_ + " addr add 10.231.0.2/24 dev srv1",
        "ip -n " + peer1_ + " link set srv1 up",
        "ip -n " + peer1_ + " route add 10.231.2.0/24 dev srv1",
    };
    for (const auto& c : cmds) ASSERT_TRUE(Shell(c)) << c;
    l0_ = ListenInside(peer0_);
    l1_ = ListenInside(peer1_);
    ASSERT_GE(l0_, 0);
    ASSERT_GE(l1_, 0);
    // This thread, and the runtime's threads it starts from here on, live in the client's
    // namespace: the dials below open their sockets there.
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int c = OpenNs(client_);
    ASSERT_EQ(::setns(c, CLONE_NEWNET), 0);
    ::close(c);
  }
  void TearDown() override {
    if (home_ >= 0) {
      (void)::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
    if (l0_ >= 0) ::close(l0_);
    if (l1_ >= 0) ::close(l1_);
    if (made_) {
      for (const auto& ns : {client_, peer0_, peer1_}) Shell("ip netns del " + ns);
    }
  }

  std::string client_, peer0_, peer1_;
  bool made_ = false;
  int l0_ = -1, l1_ = -1, home_ = -1;
};

asio::awaitable<void> DialOnce(std::shared_ptr<const SocketConfig> s, bool* ok) {
  DefaultSystemDialer d;
  const net::Destination dest{net::ParseAddress("10.231.0.2"), net::Port(7000), net::Network::TCP};
  auto c = co_await d.Dial(base::Context(), net::Address(), dest, s);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  *ok = c.has_value();
  if (c) (*c)->Close();
}

TEST_F(InterfaceNetns, DialLeavesThroughTheNamedLink) {
  const uint32_t cli1 = ::if_nametoindex("cli1");
  ASSERT_NE(cli1, 0u);
  auto by_name = std::make_shared<SocketConfig>();
  by_name->set_interface("cli1");
  auto by_option = std::make_shared<SocketConfig>();
  auto* o = by_option->add_customsockopt();
  o->set_system("windows");
  o->set_level("0");
  o->set_opt("31");  // IP_UNICAST_IF: the index in network byte order
  o->set_value(std::to_string(static_cast<int32_t>(platform::win::HostToNetwork32(cli1))));
  o->set_type("int");
  struct Case {
    const char* name;
    std::shared_ptr<const SocketConfig> s;
    bool via_second;
  };
  const Case cases[] = {
      {"no settings: the preferred route", nullptr, false},
      {"interface cli1", by_name, true},
      {"IP_UNICAST_IF to cli1", by_option, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    base::testkit::RunCo(DialOnce(c.s, &ok));
    ASSERT_TRUE(ok);
    // The dial has returned, so the chosen peer has the connection at once; the other one
    // gets a short look.
    const int used = c.via_second ? l1_ : l0_;
    const int unused = c.via_second ? l0_ : l1_;
    EXPECT_TRUE(Accepted(used, 2000));
    EXPECT_FALSE(Accepted(unused, 100));
  }
}

}  // namespace
}  // namespace vorn::internet
