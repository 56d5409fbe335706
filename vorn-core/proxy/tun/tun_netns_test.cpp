// The TUN inbound on a real TUN device inside a namespace of the test's own, whose default
// route goes into "tov-tun". A dispatcher that connects every session straight to a server
// on this machine's loopback stands in for routing and the freedom outbound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "base/conn.h"
#include "base/file.h"
#include "base/runtime.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "platform/netstack/testing/netns.h"
#include "platform/win/tun/wintun.h"
#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/task/task.h"
#include "vorn-core/proxy/tun/handler.h"
#include "vorn-core/proxy/tun/testing/direct.h"

namespace vorn::proxy::tun {
namespace {

namespace nst = platform::netstack::testing;
using namespace std::chrono_literals;

using testing::AcceptLoop;
using testing::DirectDispatcher;
using testing::Targets;
using testing::UdpEcho;

int ConnCount() {
  const char* v = getenv("TOV_TUN_CONNS");
  return v ? atoi(v) : 1000;
}

class TunNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = nst::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
    auto ns = nst::NetnsTun::CreateEmpty();
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = std::move(*ns);
    targets_ = std::make_shared<Targets>();

    base::ListenOptions lo;
    lo.backlog = 4096;  // a thousand connections arrive at once
    auto echo = base::Listen("tcp", "127.0.0.1:0", lo);
    ASSERT_TRUE(echo);
    auto http = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(http);
    body_ = std::make_shared<std::string>(1 << 20, 'h');
    for (size_t i = 0; i < body_->size(); i += 997) (*body_)[i] = char('a' + i % 26);
    targets_->Add("10.99.0.7:7", net::Network::TCP, (*echo)->Addr());
    targets_->Add("10.99.0.10:80", net::Network::TCP, (*http)->Addr());
    servers_.Spawn(AcceptLoop(servers_.ctx(), *echo, &conns_, nullptr));
    servers_.Spawn(AcceptLoop(servers_.ctx(), *http, &conns_, body_));
    listeners_ = {*echo, *http};
    for (const char* name : {"one", "two"}) {
      auto p = base::ListenPacket("udp", "127.0.0.1:0");
      ASSERT_TRUE(p);
      targets_->Add(std::string(name) == "one" ? "10.99.0.8:7" : "10.99.0.9:7", net::Network::UDP, (*p)->LocalAddr());
      servers_.Spawn(UdpEcho(servers_.ctx(), *p, name));
      packets_.push_back(*p);
    }

    Config cfg;
    cfg.set_name("tov-tun");
    cfg.set_mtu(1420);
    handler_ = Handler::New(cfg);
    auto dispatcher = std::make_shared<DirectDispatcher>(targets_);
    base::Result<void> init = base::Fail("not run");
    ASSERT_TRUE(ns_->RunInside([&] { init = handler_->Init(base::Context::Background(), nullptr, dispatcher); }));
    ASSERT_TRUE(init) << init.error().Text();
    const std::string& n = ns_->name();
    ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "addr", "add", "10.77.0.2/24", "dev", "tov-tun"}), 0);
    ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "link", "set", "tov-tun", "mtu", "1420", "up"}), 0);
    ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "route", "add", "default", "dev", "tov-tun"}), 0);
  }
  void TearDown() override {
    if (handler_) {
      auto r = base::testkit::RunCo(handler_->Close());
      EXPECT_TRUE(r && *r);
    }
    for (auto& l : listeners_) l->Close();
    for (auto& p : packets_) p->Close();
    (void)servers_.CloseBlocking(5s);
    (void)conns_.CloseBlocking(5s);
  }

  std::unique_ptr<nst::NetnsTun> ns_;
  std::shared_ptr<Targets> targets_;
  std::shared_ptr<std::string> body_;
  std::shared_ptr<Handler> handler_;
  base::TaskGroup servers_;
  base::TaskGroup conns_;
  std::vector<base::ListenerPtr> listeners_;
  std::vector<base::PacketConnPtr> packets_;
};

TEST_F(TunNetnsTest, CurlThroughTheTunnel) {
  // The server sends its mebibyte and closes at once; a slow reader still gets every byte of
  // it after the outbound's side has ended.
  for (const char* rate : {"", "2M"}) {
    auto dir = base::testkit::TempDir();
    std::string out = (dir.path() / "body").string();
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_->name(), "curl", "-sS", "--max-time", "20", "-o", out};
    if (*rate) argv.insert(argv.end(), {"--limit-rate", rate});
    argv.push_back("http://10.99.0.10/file");
    ASSERT_EQ(nst::RunProgram(argv), 0) << "rate " << rate;
    auto got = base::ReadFile(out, 4 << 20);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == *body_) << "rate " << rate << ": " << got->size() << " bytes";
  }
}

TEST_F(TunNetnsTest, ManyConcurrentTcpConnectionsEachChecked) {
  // With several loops the device has a queue per loop (at most eight), each with its shard
  // of the stack, and the connections spread over them.
  const size_t loops = base::Runtime::Get().threads();
  auto& stack = *handler_->stack()->stack();
  EXPECT_EQ(stack.Shards(), loops > 1 ? std::min<size_t>(loops, 8) : 1);
  EXPECT_EQ(handler_->stack()->endpoint()->Links().size(), stack.Shards());
  auto r = nst::RunTcpEchoClients(*ns_, "10.99.0.7", 7, ConnCount(), 4096, 120s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->bytes_checked, uint64_t(ConnCount()) * 4096);
  auto big = nst::RunTcpEchoClients(*ns_, "10.99.0.7", 7, 2, 16 << 20, 120s);
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->bytes_checked, 2u * (16 << 20));
  size_t used = 0;
  for (size_t i = 0; i < stack.Shards(); i++) {
    used += stack.WithStack([](platform::netstack::Stack& s) { return s.stats().tcp_requests; }, i) > 0;
  }
  EXPECT_GE(used, std::min<size_t>(stack.Shards(), 2));
}

TEST_F(TunNetnsTest, OneUdpSocketGetsEachReplyFromItsOwnServer) {
  std::string failure;
  ASSERT_TRUE(ns_->RunInside([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct Case {
      const char* ip;
      const char* want;
    } cases[] = {{"10.99.0.8", "one:ping-a"}, {"10.99.0.9", "two:ping-b"}, {"10.99.0.8", "one:ping-c"}};
    const char* msgs[] = {"ping-a", "ping-b", "ping-c"};
    for (int i = 0; i < 3; i++) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(7);
      inet_pton(AF_INET, cases[i].ip, &to.sin_addr);
      ASSERT_GT(::sendto(fd, msgs[i], strlen(msgs[i]), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      char buf[256];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      ASSERT_GT(n, 0) << "no reply from " << cases[i].ip;
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      EXPECT_STREQ(ip, cases[i].ip);
      EXPECT_EQ(ntohs(from.sin_port), 7);
      EXPECT_EQ(std::string(buf, size_t(n)), cases[i].want);
    }
    ::close(fd);
  }));
  // All three datagrams went through one session.
  EXPECT_EQ(handler_->stack()->udp()->Sessions(), 1u);
}

// The server answers, half-closes and goes on reading. The application must see that end of
// stream while its own side is still open (the request's uplink-only time is far longer than
// the wait here), and what it sends after it must still reach the server.
TEST_F(TunNetnsTest, TheServersCloseReachesTheApplicationWhileItsOwnSideGoesOn) {
  targets_->uplink_only = std::chrono::minutes(5);
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof sa;
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(ls, 4), 0);
  const timeval guard{20, 0};  // only ends a hung test
  setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
  targets_->Add("10.99.0.11:9", net::Network::TCP, base::NetAddr{"tcp", "127.0.0.1", ntohs(sa.sin_port)});
  std::string got;
  std::thread server([ls, guard, &got] {
    const int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) return;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    if (::write(c, "a", 1) == 1) {
      ::shutdown(c, SHUT_WR);
      char b[64];
      ssize_t n;
      while ((n = ::read(c, b, sizeof b)) > 0) got.append(b, size_t(n));
    }
    ::close(c);
  });
  ASSERT_TRUE(ns_->RunInside([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.99.0.11", &to.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    char b[8];
    EXPECT_EQ(::read(fd, b, sizeof b), 1);
    errno = 0;
    EXPECT_EQ(::read(fd, b, sizeof b), 0) << "no end of stream: " << strerror(errno);
    EXPECT_EQ(::write(fd, "after", 5), 5);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }));
  server.join();
  ::close(ls);
  EXPECT_EQ(got, "after");
}

// A program running until the test ends.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    if (posix_spawnp(&pid_, a[0], nullptr, nullptr, a.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0; }
  // True once the program has ended (it is then reaped).
  bool Exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(TunNetnsTest, Iperf3TcpBothWaysAndUdp) {
  if (nst::RunProgram({"sh", "-c", "command -v iperf3 >/dev/null"}) != 0) GTEST_SKIP() << "iperf3 is not installed";
  // iperf3 speaks TCP control and data (and UDP data) to one port. A server serves one test at
  // a time and takes the next only once it has wound the last one down, which on a loaded
  // machine can be after the next client has asked (it is then refused as busy): each run has
  // a server of its own. The port is taken below the ephemeral range, so the outgoing
  // connections of tests running beside this one cannot hold it; a port that is taken anyway
  // makes the server exit, and another one is tried.
  std::mt19937 rng(std::random_device{}());
  const std::vector<std::vector<std::string>> runs = {
      {"-t", "2"}, {"-t", "2", "-R"}, {"-t", "2", "-u", "-b", "100M", "-l", "1200"}};
  for (const auto& extra : runs) {
    std::unique_ptr<Child> srv;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 10 && !srv; ++attempt) {
      port = uint16_t(20000 + rng() % 10000);
      auto child = std::make_unique<Child>(
          std::vector<std::string>{"iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(port)});
      ASSERT_TRUE(child->ok());
      // A loaded machine (the whole suite runs in parallel) may take a while to start it.
      bool listening = base::testkit::Eventually(
          [&] {
            return child->Exited() ||
                   nst::RunProgram(
                       {"sh", "-c", "ss -ltnp | grep 127.0.0.1:" + std::to_string(port) + " | grep -q iperf3"}) == 0;
          },
          std::chrono::seconds(30));
      if (listening && !child->Exited()) srv = std::move(child);
    }
    ASSERT_TRUE(srv) << "iperf3 server did not start";
    std::string dest = "10.99.0.11:" + std::to_string(port);
    targets_->Add(dest, net::Network::TCP, base::NetAddr{"tcp", "127.0.0.1", port});
    targets_->Add(dest, net::Network::UDP, base::NetAddr{"udp", "127.0.0.1", port});
    std::vector<std::string> argv = {"ip",  "netns",      "exec", ns_->name(),          "iperf3",
                                     "-c",  "10.99.0.11", "-p",   std::to_string(port), "--connect-timeout",
                                     "5000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_EQ(nst::RunProgram(argv), 0) << extra.back();
  }
}

TEST_F(TunNetnsTest, TcpToNonMappedIPv6IsRefused) {
  const std::string& n = ns_->name();
  ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "-6", "addr", "add", "fd00:77::2/64", "dev", "tov-tun", "nodad"}), 0);
  ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "-6", "route", "add", "default", "dev", "tov-tun"}), 0);
  int err = 0;
  ASSERT_TRUE(ns_->RunInside([&] {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(80);
    inet_pton(AF_INET6, "2001:db8::1", &to.sin6_addr);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) err = errno;
    ::close(fd);
  }));
  EXPECT_EQ(err, ECONNREFUSED);
}

}  // namespace
}  // namespace vorn::proxy::tun
