// The core started from a VLESS+REALITY+Vision node description, with its TUN inbound in
// an application namespace whose default route goes into the adapter. Three namespaces of
// the test's own: the application's ("tov-tun"), the core's (its loop threads, so every
// socket of the outbound, are made there) and the server's, joined to the core's by a veth
// pair. The server's holds the VLESS test server with REALITY and the targets it connects to
// (TCP echo, HTTP, two UDP echo servers, iperf3), at documentation addresses that exist only
// there and that the core's routing sends to the proxy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/runtime.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "clientcore/tovcore/register.h"
#include "clientcore/tovcore/start.h"
#include "clientcore/tovcore/testing/netns_udp.h"
#include "platform/netstack/testing/netns.h"
#include "platform/tls/crypto.h"
#include "tests/fixtures/vless_server.h"
#include "vorn-core/app/proxyman/inbound/handler.h"
#include "vorn-core/features/inbound/inbound.h"
#include "vorn-core/proxy/tun/handler.h"
#include "vorn-core/proxy/tun/testing/direct.h"
#include "vorn-core/transport/internet/reality/reality.h"

namespace tov::tovcore {
namespace {

namespace nst = platform::netstack::testing;
namespace fx = tests::fixtures;
using namespace std::chrono_literals;

constexpr char kUUID[] = "5f0c2a7e-93d1-4b8e-a6c4-2e1d9b7f3a60";
constexpr char kServerAddr[] = "10.215.0.2";  // the server's end of the veth pair
constexpr char kEcho[] = "198.51.100.7";
constexpr char kUdpOne[] = "198.51.100.8";
constexpr char kUdpTwo[] = "198.51.100.9";
constexpr char kHttp[] = "198.51.100.10";
constexpr char kIperf[] = "198.51.100.11";

int ConnCount() {
  const char* v = getenv("TOV_TUN_CONNS");
  return v ? atoi(v) : 1000;
}

std::string base64Url(const std::vector<uint8_t>& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : in) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(t[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(t[(acc << (6 - bits)) & 63]);
  return out;
}

// The running core's TUN inbound.
std::shared_ptr<vorn::proxy::tun::Handler> tunHandler() {
  auto instance = runningInstance();
  if (!instance) return nullptr;
  auto manager = std::dynamic_pointer_cast<vorn::inbound::Manager>(instance->GetFeature(vorn::inbound::ManagerType()));
  if (!manager) return nullptr;
  auto h = manager->GetHandler(base::Context::Background(), "tun-in");
  if (!h) return nullptr;
  auto always = std::dynamic_pointer_cast<vorn::proxyman::inbound::AlwaysOnInboundHandler>(*h);
  if (!always) return nullptr;
  return std::dynamic_pointer_cast<vorn::proxy::tun::Handler>(always->GetInbound());
}

// Moves the calling thread into the named namespace (and back on destruction).
class InNamespace {
 public:
  explicit InNamespace(const std::string& name) {
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~InNamespace() {
    if (home_ < 0) return;
    (void)::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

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

 private:
  pid_t pid_ = -1;
};

// A server that accepts TCP and never answers: it reads what comes until the connection
// ends and counts the ends.
struct SilentServer {
  std::atomic<int> accepted{0};
  std::atomic<int> ended{0};
};

boost::asio::awaitable<void> silentConn(base::Context ctx, base::ConnPtr conn, std::shared_ptr<SilentServer> s) {
  std::vector<uint8_t> room(4096);
  for (;;) {
    auto n = co_await conn->Read(ctx, room);
    if (!n) break;
  }
  conn->Close();
  ++s->ended;
}

boost::asio::awaitable<void> silentAccept(base::Context ctx, base::ListenerPtr l, base::TaskGroup* conns,
                                          std::shared_ptr<SilentServer> s) {
  for (;;) {
    auto c = co_await l->Accept(ctx);
    if (!c) co_return;
    ++s->accepted;
    conns->Spawn(silentConn(conns->ctx(), *c, s));
  }
}

class VlessTunNetnsTest : public ::testing::Test {
 protected:
  // The core's server is one that accepts TCP and never answers.
  virtual bool silentServer() const { return false; }

  void SetUp() override {
    if (auto why = nst::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
    auto pair = nst::VethPair::Create(1500);
    ASSERT_TRUE(pair) << pair.error().Text();
    pair_ = std::move(*pair);
    {
      // The loop threads start inside the core's namespace and keep it.
      InNamespace core(pair_->a().name());
      ASSERT_TRUE(core.ok());
      (void)base::Runtime::Get().NextLoop();
    }
    RegisterCore();
    const std::string& core = pair_->a().name();
    const std::string& srv = pair_->b().name();
    for (const char* ip : {kEcho, kUdpOne, kUdpTwo, kHttp, kIperf})
      ASSERT_EQ(nst::RunProgram({"ip", "-n", srv, "addr", "add", std::string(ip) + "/32", "dev", "lo"}), 0);
    ASSERT_EQ(nst::RunProgram({"ip", "-n", core, "route", "add", "198.51.100.0/24", "via", kServerAddr}), 0);

    // Targets and the VLESS server, made inside the server's namespace.
    body_ = std::make_shared<std::string>(1 << 20, 'h');
    for (size_t i = 0; i < body_->size(); i += 997) (*body_)[i] = char('a' + i % 26);
    makeRealityKeys();
    base::Result<void> made = base::Fail("not run");
    ASSERT_TRUE(pair_->b().RunInside([&] { made = startServers(); }));
    ASSERT_TRUE(made) << made.error().Text();

    auto app = nst::NetnsTun::CreateEmpty();
    ASSERT_TRUE(app) << app.error().Text();
    app_ = std::move(*app);
    const uint16_t port = silentServer() ? silentPort_ : server_->Port();
    const std::string desc = R"({"protocol":"vless-reality","host":")" + std::string(kServerAddr) + R"(","port":)" +
                             std::to_string(port) + R"(,"params":{"uuid":")" + kUUID + R"(","pbk":")" + publicKey_ +
                             R"(","sid":"5e11","sni":"real.test","flow":"vorn-flow-vision"},)"
                             R"("mtu":1420,"log_level":"error"})";
    base::Result<void> started = base::Fail("not run");
    ASSERT_TRUE(app_->RunInside([&] { started = StartTunNamed(desc); }));
    ASSERT_TRUE(started) << started.error().Text();
    ASSERT_TRUE(testing::RouteIntoTun(*app_));
  }

  void TearDown() override {
    // Every TCP session ends once the application's connection is gone (UDP sessions and
    // the multiplexed connection under them wait for their idle timers).
    if (auto h = tunHandler()) {
      auto st = h->stack()->stack();
      bool ended = base::testkit::Eventually([&] { return st->RunningHandlers() == 0; }, 60s);
      EXPECT_TRUE(ended) << st->RunningHandlers() << " TCP sessions still running, " << st->Connections()
                         << " endpoints";
    }
    for (auto& l : listeners_) l->Close();
    for (auto& p : packets_) p->Close();
    (void)servers_.CloseBlocking(5s);
    (void)conns_.CloseBlocking(5s);
    // The core keeps running until the process ends (one instance per process).
  }

  void makeRealityKeys() {
    platform::tls::Bytes priv(32);
    platform::tls::SystemRandom(priv);
    const auto pub = *platform::tls::X25519PublicKey(priv);
    reality_.set_dest("127.0.0.1:9");
    reality_.add_server_names("real.test");
    reality_.set_private_key(std::string(priv.begin(), priv.end()));
    reality_.add_short_ids("\x5e\x11");
    publicKey_ = base64Url(std::vector<uint8_t>(pub.begin(), pub.end()));
  }

  base::Result<void> startServers() {
    base::ListenOptions lo;
    lo.backlog = 4096;  // a thousand connections arrive at once
    auto echo = base::Listen("tcp", std::string(kEcho) + ":7", lo);
    if (!echo) return base::Fail(echo.error());
    auto http = base::Listen("tcp", std::string(kHttp) + ":80");
    if (!http) return base::Fail(http.error());
    listeners_ = {*echo, *http};
    servers_.Spawn(vorn::proxy::tun::testing::AcceptLoop(servers_.ctx(), *echo, &conns_, nullptr));
    servers_.Spawn(vorn::proxy::tun::testing::AcceptLoop(servers_.ctx(), *http, &conns_, body_));
    for (auto [ip, name] : {std::pair{kUdpOne, "one"}, std::pair{kUdpTwo, "two"}}) {
      auto p = base::ListenPacket("udp", std::string(ip) + ":7");
      if (!p) return base::Fail(p.error());
      servers_.Spawn(vorn::proxy::tun::testing::UdpEcho(servers_.ctx(), *p, name));
      packets_.push_back(*p);
    }
    auto sc = vorn::internet::reality::GetREALITYConfig(reality_);
    if (!sc) return base::Fail(sc.error());
    fx::VlessServerOptions so;
    so.uuid = kUUID;
    so.security = fx::RealitySecurity(*sc);
    so.listen = std::string(kServerAddr) + ":0";
    auto server = fx::VlessServer::Start(so);
    if (!server) return base::Fail(server.error());
    server_ = std::move(*server);
    auto silent = base::Listen("tcp", std::string(kServerAddr) + ":0", lo);
    if (!silent) return base::Fail(silent.error());
    silentPort_ = (*silent)->Addr().port;
    listeners_.push_back(*silent);
    servers_.Spawn(silentAccept(servers_.ctx(), *silent, &conns_, silent_));
    return base::Ok();
  }

  std::unique_ptr<nst::VethPair> pair_;
  std::unique_ptr<nst::NetnsTun> app_;
  vorn::internet::reality::Config reality_;
  std::string publicKey_;
  std::shared_ptr<std::string> body_;
  std::unique_ptr<fx::VlessServer> server_;
  std::shared_ptr<SilentServer> silent_ = std::make_shared<SilentServer>();
  uint16_t silentPort_ = 0;
  base::TaskGroup servers_;
  base::TaskGroup conns_;
  std::vector<base::ListenerPtr> listeners_;
  std::vector<base::PacketConnPtr> packets_;
};

TEST_F(VlessTunNetnsTest, CurlThroughTheTunnel) {
  auto dir = base::testkit::TempDir();
  std::string out = (dir.path() / "body").string();
  ASSERT_EQ(nst::RunProgram({"ip", "netns", "exec", app_->name(), "curl", "-sS", "--max-time", "20", "-o", out,
                             std::string("http://") + kHttp + "/file"}),
            0);
  auto got = base::ReadFile(out, 4 << 20);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == *body_);
  // It went as a VLESS request with the Vision flow.
  EXPECT_EQ(server_->visionRequests.load(), 1);
  EXPECT_EQ(server_->lastCommand.load(), 1);
}

TEST_F(VlessTunNetnsTest, ManyConcurrentTcpConnectionsEachChecked) {
  // Each client closes once its echo is back. VLESS carries no half-close to the server: after
  // one the downlink ends by the core's policy, a second without traffic, which a thousand
  // handshakes at once, or megabytes still in flight, on a loaded machine can exceed.
  auto r = nst::RunTcpEchoClients(*app_, kEcho, 7, ConnCount(), 4096, 300s, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->bytes_checked, uint64_t(ConnCount()) * 4096);
  auto big = nst::RunTcpEchoClients(*app_, kEcho, 7, 2, 16 << 20, 300s, false);
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->bytes_checked, 2u * (16 << 20));
  EXPECT_GE(server_->visionRequests.load(), ConnCount() + 2);
}

TEST_F(VlessTunNetnsTest, OneUdpSocketGetsEachReplyFromItsOwnServer) {
  ASSERT_TRUE(app_->RunInside([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct Case {
      const char* ip;
      const char* msg;
      const char* want;
    } cases[] = {
        {kUdpOne, "ping-a", "one:ping-a"}, {kUdpTwo, "ping-b", "two:ping-b"}, {kUdpOne, "ping-c", "one:ping-c"}};
    for (const Case& c : cases) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(7);
      inet_pton(AF_INET, c.ip, &to.sin_addr);
      ASSERT_GT(::sendto(fd, c.msg, strlen(c.msg), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      char buf[256];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      ASSERT_GT(n, 0) << "no reply from " << c.ip;
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      EXPECT_STREQ(ip, c.ip);
      EXPECT_EQ(ntohs(from.sin_port), 7);
      EXPECT_EQ(std::string(buf, size_t(n)), c.want);
    }
    ::close(fd);
  }));
  // One session for the socket (full cone), its datagrams multiplexed (XUDP) over one
  // VLESS connection, each to its own server.
  auto h = tunHandler();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->stack()->udp()->Sessions(), 1u);
  EXPECT_EQ(server_->lastCommand.load(), 3);
  EXPECT_EQ(server_->requests.load(), 1);
  EXPECT_EQ(server_->udpPackets.load(), 3);
}

TEST_F(VlessTunNetnsTest, Iperf3TcpBothWaysAndUdp) {
  if (nst::RunProgram({"sh", "-c", "command -v iperf3 >/dev/null"}) != 0) GTEST_SKIP() << "iperf3 is not installed";
  // The server's namespace is the test's own: the ports are free. A server serves one test at a
  // time and takes the next only once it has wound the last one down, which on a loaded machine
  // can be after the next client has asked (it is then refused as busy): each run has a server
  // of its own.
  const std::vector<std::vector<std::string>> runs = {
      {"-t", "2"}, {"-t", "2", "-R"}, {"-t", "2", "-u", "-b", "100M", "-l", "1200"}};
  int next_port = 5201;
  for (const auto& extra : runs) {
    const std::string port = std::to_string(next_port++);
    Child srv({"ip", "netns", "exec", pair_->b().name(), "iperf3", "-s", "-1", "-B", kIperf, "-p", port});
    ASSERT_TRUE(srv.ok());
    ASSERT_TRUE(base::testkit::Eventually(
        [&] {
          return nst::RunProgram(
                     {"sh", "-c",
                      "ip netns exec " + pair_->b().name() + " ss -ltn | grep -q '" + kIperf + ":" + port + " '"}) == 0;
        },
        std::chrono::seconds(30)))
        << "iperf3 server did not start";
    std::vector<std::string> argv = {"ip",   "netns", "exec", app_->name(),        "iperf3", "-c",
                                     kIperf, "-p",    port,   "--connect-timeout", "5000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_EQ(nst::RunProgram(argv), 0) << extra.back();
  }
  EXPECT_GE(server_->visionRequests.load(), 4);  // control and data connections of both TCP runs
  EXPECT_GT(server_->udpPackets.load(), 0);      // the UDP run went through the server (lossy at 100M)
}

class SilentServerTunNetnsTest : public VlessTunNetnsTest {
 protected:
  bool silentServer() const override { return true; }
};

TEST_F(SilentServerTunNetnsTest, SessionsEndSoonAfterTheApplicationCloses) {
  // Each application connection sends a request and closes at once; the core's REALITY
  // handshake with the server never completes. The sessions end by the policy's time after
  // the application's end (1 s), not with the handshake's wait.
  constexpr int kConns = 20;
  ASSERT_TRUE(app_->RunInside([&] {
    for (int i = 0; i < kConns; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(7);
      inet_pton(AF_INET, kEcho, &to.sin_addr);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      const char req[] = "GET / HTTP/1.0\r\n\r\n";
      ASSERT_GT(::send(fd, req, sizeof req - 1, MSG_NOSIGNAL), 0);
      ::close(fd);
    }
  }));
  ASSERT_TRUE(base::testkit::Eventually([&] { return silent_->accepted.load() == kConns; }, 30s))
      << silent_->accepted.load() << " of " << kConns << " server connections made";
  // Without a bound they would stay until the idle timers of minutes, or for good.
  EXPECT_TRUE(base::testkit::Eventually([&] { return silent_->ended.load() == kConns; }, 30s))
      << silent_->ended.load() << " of " << kConns << " server connections ended";
  auto h = tunHandler();
  ASSERT_TRUE(h);
  auto st = h->stack()->stack();
  EXPECT_TRUE(base::testkit::Eventually([&] { return st->RunningHandlers() == 0; }, 30s))
      << st->RunningHandlers() << " TCP sessions still running";
}

}  // namespace
}  // namespace tov::tovcore
