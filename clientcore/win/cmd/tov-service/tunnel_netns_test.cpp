// The machine's tunnel with real processes. The whole test process lives in a "client"
// namespace of its own (with a mount namespace whose /etc/resolv.conf is the test's), joined
// by a veth pair to a "server" namespace where the VLESS+REALITY test server and a target
// run. The tunnel starts the real `tov-service tunnel` child, steers the client namespace's
// routes and resolver into it, and must put everything back on Down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "clientcore/tovcore/rules.h"
#include "clientcore/tovcore/testing/dns_peer.h"
#include "clientcore/win/cmd/tov-service/tunnel.h"
#include "platform/netstack/testing/netns.h"
#include "platform/tls/crypto.h"
#include "tests/fixtures/process.h"

namespace tov::service {
namespace {

namespace fs = std::filesystem;
namespace nst = platform::netstack::testing;
using namespace std::chrono_literals;

constexpr const char* kUUID = "0c7f2bd6-6b43-4e1c-9c3a-3f2f6a8d1e55";
constexpr const char* kServerAddr = "10.231.0.2";
// Outside the private ranges, which the core sends around the server.
constexpr const char* kTargetAddr = "198.51.100.7";
constexpr const char* kGateway = "10.231.0.254";  // the client's default gateway, in the server namespace
constexpr int kServerPort = 8443;
constexpr int kTargetPort = 7007;

// What main() set up, or why it could not.
struct world {
  std::string skip;
  std::string client, server;
  fs::path dir;
};
world& World() {
  static world w;
  return w;
}

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string ReadText(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Creates the two namespaces, moves this process into the client one with a private
// resolver file, and leaves a helper behind that removes the namespaces when this process
// ends, however it ends. Runs before any thread exists.
std::string EnterClient() {
  world& w = World();
  const std::string id = std::to_string(::getpid());
  w.client = "wtun-c" + id;
  w.server = "wtun-s" + id;
  w.dir = fs::temp_directory_path() / ("tov-wtun-" + id);
  fs::remove_all(w.dir);
  fs::create_directories(w.dir / "state");
  const std::vector<std::vector<std::string>> setup = {
      {"ip", "netns", "add", w.client},
      {"ip", "netns", "add", w.server},
      {"ip", "-n", w.client, "link", "set", "lo", "up"},
      {"ip", "-n", w.server, "link", "set", "lo", "up"},
      {"ip", "-n", w.client, "link", "add", "wtun0", "type", "veth", "peer", "name", "wtun1", "netns", w.server},
      {"ip", "-n", w.client, "addr", "add", "10.231.0.1/24", "dev", "wtun0"},
      {"ip", "-n", w.server, "addr", "add", "10.231.0.2/24", "dev", "wtun1"},
      {"ip", "-n", w.server, "addr", "add", std::string(kGateway) + "/24", "dev", "wtun1"},
      {"ip", "-n", w.server, "addr", "add", std::string(kTargetAddr) + "/32", "dev", "lo"},
      {"ip", "-n", w.client, "link", "set", "wtun0", "up"},
      {"ip", "-n", w.server, "link", "set", "wtun1", "up"},
      {"ip", "-n", w.client, "route", "add", "default", "via", kGateway},
  };
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "pipe";
  pid_t helper = ::fork();
  if (helper == 0) {
    ::close(pipefd[1]);
    char b;
    while (::read(pipefd[0], &b, 1) > 0) {
    }
    nst::RunProgram({"ip", "-n", w.client, "link", "delete", "tov-tun"});
    nst::RunProgram({"ip", "netns", "delete", w.client});
    nst::RunProgram({"ip", "netns", "delete", w.server});
    fs::remove_all(w.dir);
    ::_exit(0);
  }
  ::close(pipefd[0]);
  ::fcntl(pipefd[1], F_SETFD, FD_CLOEXEC);  // stays open in this process only
  for (const auto& argv : setup) {
    if (nst::RunProgram(argv) != 0) return "setup failed: " + argv[4 < argv.size() ? 4 : argv.size() - 1];
  }
  // The resolver file the tunnel must point at its server and put back.
  const fs::path resolv = w.dir / "resolv.conf";
  std::ofstream(resolv) << "# the machine's own\nnameserver " << kServerAddr << "\noptions timeout:1\n";
  if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) failed";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount --make-rprivate / failed";
  if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return "bind mount of /etc/resolv.conf failed";
  int ns = ::open(("/run/netns/" + w.client).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return "setns into the client namespace failed";
  ::close(ns);
  ::setenv("TOV_WIN_STATE_DIR", (w.dir / "state").c_str(), 1);
  ::setenv("ProgramData", w.dir.c_str(), 1);
  return "";
}

// The routes, the resolver and the interfaces' DNS settings kept by the stand-in, as a user
// would compare them.
struct snapshot {
  std::string routes4, routes6, resolv, dns;
  bool operator==(const snapshot&) const = default;
};
snapshot Snap() {
  return {Output("ip route"), Output("ip -6 route"), ReadText("/etc/resolv.conf"),
          Output("ls " + (World().dir / "state" / "dns").string() + " 2>/dev/null")};
}

std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += base::Sprintf("%02x", c);
  return out;
}

// A threat list with these sites (category 2 each), sorted as the file wants.
std::string ThreatList(const std::vector<std::string>& sites) {
  auto put = [](std::string& b, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  std::vector<uint64_t> entries;
  for (const auto& s : sites) entries.push_back((tovcore::fnv1a(s) & ~uint64_t{3}) | 2);
  std::sort(entries.begin(), entries.end());
  std::string b = "TTHR";
  put(b, 1, 4);
  put(b, entries.size(), 4);
  put(b, 0, 4);
  b.append(8, '\0');
  for (uint64_t e : entries) put(b, e, 8);
  return b;
}

// Connects to the target: the address it says we came from, and whether `bytes` come back
// unchanged.
std::pair<std::string, bool> Whoami(size_t bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kTargetPort);
  ::inet_pton(AF_INET, kTargetAddr, &to.sin_addr);
  std::pair<std::string, bool> out{"", false};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return out;
  }
  std::string got;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') got.push_back(c);
  out.first = got;
  std::string data(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 131 + 7) & 0xff);
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string back;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    back.append(buf, size_t(n));
  }
  writer.join();
  ::close(fd);
  out.second = back == data;
  return out;
}

// The A record the fake DNS address answers for `name` ("" without an answer).
std::string AskFakeDNS(const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, "172.19.0.53", &to.sin_addr);
  auto q = tovcore::testing::Query(0x4242, name, 1);
  std::vector<uint8_t> a(4096);
  ssize_t n = -1;
  if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
    n = ::recv(fd, a.data(), a.size(), 0);
  ::close(fd);
  if (n <= 0) return "";
  a.resize(size_t(n));
  return tovcore::testing::LastA(a);
}

// The real child process; records its process id, and runs `after` once it is up, while the
// tunnel's Up still goes on.
class recordingStarter final : public tunnelChildStarter {
 public:
  explicit recordingStarter(tunnelChild::Options o) : real_(processChildStarter(std::move(o))) {}
  base::Result<std::shared_ptr<tunnelChildHandle>> Start(std::string_view config, uint32_t phys_index,
                                                         const std::optional<childThreat>& threat,
                                                         tunnelChildHandle::BlockFunc on_blocked) override {
    auto c = real_->Start(config, phys_index, threat, std::move(on_blocked));
    if (c) {
      if (auto* p = dynamic_cast<tunnelChild*>(c->get())) pid = p->pid();
      if (after) after();
    }
    return c;
  }
  std::atomic<pid_t> pid{-1};
  std::function<void()> after;

 private:
  std::shared_ptr<tunnelChildStarter> real_;
};

class TunnelNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!World().skip.empty()) return;
    platform::tls::Bytes priv(32);
    platform::tls::SystemRandom(priv);
    pub_ = new platform::tls::Bytes(*platform::tls::X25519PublicKey(priv));
    auto p = tests::fixtures::Process::Start(
        {"ip", "netns", "exec", World().server, TUNNEL_PEER_BIN, kUUID, Hex(priv), "5e11",
         base::Sprintf("0.0.0.0:%d", kServerPort), base::Sprintf("%s:%d", kTargetAddr, kTargetPort)},
        (World().dir / "peer.log").string());
    if (p) peer_ = p->release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    if (!World().skip.empty()) GTEST_SKIP() << World().skip;
    ASSERT_NE(peer_, nullptr);
    ASSERT_TRUE(tests::fixtures::WaitForListener(kTargetAddr, kTargetPort, 10s)) << ReadText(World().dir / "peer.log");
    tunnelChild::Options o;
    o.exe = TOV_SERVICE_BIN;
    starter_ = std::make_shared<recordingStarter>(o);
    winTunnelOptions to;
    to.children = starter_;
    to.guardEvery = 1s;
    journal_ = std::make_shared<wintun::Leftovers>(World().dir / "routes.json");
    tunnel_ = std::make_unique<winTunnel>([this](const std::string& l) { logs_.Add(l); }, journal_, to);
    tunnel_->SetTunnelLost([this](std::string reason) {
      std::lock_guard lk(mu_);
      lost_.push_back(std::move(reason));
      cv_.notify_all();
    });
    tunnel_->SetCallbacks({}, [this](std::string reason) {
      std::lock_guard lk(mu_);
      lost_.push_back("guard: " + reason);
      cv_.notify_all();
    });
  }
  void TearDown() override {
    if (tunnel_) (void)base::RunSync(tunnel_->Down(), 30s);
    tunnel_.reset();
  }

  coord::Spec spec() const {
    coord::Spec s;
    s.NodeID = "n1";
    s.Endpoint.protocol = "vless-reality";
    s.Endpoint.host = kServerAddr;
    s.Endpoint.port = kServerPort;
    s.Endpoint.params = {{"uuid", kUUID},
                         {"pbk", base::EncodeBase64(*pub_)},
                         {"sid", "5e11"},
                         {"sni", "real.test"},
                         {"flow", "vorn-flow-vision"}};
    s.Mode = "global";
    s.Protect = true;
    s.DialTimeoutMs = 20000;
    return s;
  }
  base::Result<void> up() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
    auto r = base::RunSync(tunnel_->Up(ctx, spec()), 40s);
    cancel();
    if (!r) return base::Fail(r.error());
    return *r;
  }
  std::string logs() const {
    std::string all;
    for (const auto& l : logs_.Lines()) all += l + "\n";
    return all;
  }

  static platform::tls::Bytes* pub_;
  static tests::fixtures::Process* peer_;
  std::shared_ptr<recordingStarter> starter_;
  std::shared_ptr<wintun::Leftovers> journal_;
  base::testkit::LogCapture logs_;
  std::unique_ptr<winTunnel> tunnel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lost_;
};
platform::tls::Bytes* TunnelNetnsTest::pub_ = nullptr;
tests::fixtures::Process* TunnelNetnsTest::peer_ = nullptr;

TEST_F(TunnelNetnsTest, TrafficAndNamesGoThroughTheServerAndDownPutsTheMachineBack) {
  const snapshot before = Snap();
  // Without the tunnel the target sees us come straight over the veth.
  EXPECT_EQ(Whoami(16).first, "10.231.0.1");

  const fs::path list1 = World().dir / "threat-1.bin", list2 = World().dir / "threat-2.bin";
  std::ofstream(list1, std::ios::binary) << ThreatList({"ads.test"});
  std::ofstream(list2, std::ios::binary) << ThreatList({"ads.test", "evil.test"});
  tunnel_->ApplyThreat({list1.string(), true, {}});
  // A new list arrives while Up still runs (the child already has the first one).
  starter_->after = [this, list2] { tunnel_->ApplyThreat({list2.string(), true, {}}); };

  auto r = up();
  ASSERT_TRUE(r) << r.error().Text() << "\n" << logs();
  EXPECT_EQ(nst::RunProgram({"ip", "link", "show", "tov-tun"}), 0);
  EXPECT_EQ(ReadText("/etc/resolv.conf"), "nameserver 172.19.0.53\n");
  EXPECT_NE(Snap().dns.find("tov-tun"), std::string::npos);  // the adapter's DNS servers

  // Through the adapter and the VLESS server: the target sees the server's own address.
  auto [from, echoed] = Whoami(1 << 20);
  EXPECT_EQ(from, kTargetAddr) << logs();
  EXPECT_TRUE(echoed);

  for (const char* name : {"www.ads.test", "www.evil.test"}) EXPECT_EQ(AskFakeDNS(name), "0.0.0.0") << name;

  ASSERT_TRUE(base::RunSync(tunnel_->Down(), 30s));
  EXPECT_EQ(Snap(), before);
  EXPECT_NE(nst::RunProgram({"ip", "link", "show", "tov-tun"}), 0);
  EXPECT_TRUE(journal_->Read().empty());
  EXPECT_NE(logs().find("隧道已拆，路由已还原"), std::string::npos) << logs();
  // The child ended at the end of its input and its adapter went with it.
  EXPECT_NE(logs().find("等适配器消失：true"), std::string::npos) << logs();
  std::lock_guard lk(mu_);
  EXPECT_TRUE(lost_.empty());
}

TEST_F(TunnelNetnsTest, TheGuardAnswersNamesAloneAndStaysWhileTheNetworkDoesNotChange) {
  const snapshot before = Snap();
  const fs::path list = World().dir / "threat-guard.bin";
  std::ofstream(list, std::ios::binary) << ThreatList({"ads.test"});
  tunnel_->ApplyThreat({list.string(), true, {}});
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
  auto r = base::RunSync(tunnel_->UpGuard(ctx), 40s);
  cancel();
  ASSERT_TRUE(r && *r) << (r ? r->error().Text() : r.error().Text()) << "\n" << logs();
  EXPECT_NE(logs().find("查询转给 10.231.0.2"), std::string::npos) << logs();
  EXPECT_EQ(ReadText("/etc/resolv.conf"), "nameserver 172.19.0.53\n");
  EXPECT_EQ(AskFakeDNS("www.ads.test"), "0.0.0.0");
  // Only name queries enter the adapter: everything else stays on the physical network.
  EXPECT_EQ(Whoami(16).first, "10.231.0.1");
  // Several watcher periods on an unchanged network: no loss.
  std::this_thread::sleep_for(3500ms);
  {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(lost_.empty()) << lost_.front();
  }
  ASSERT_TRUE(base::RunSync(tunnel_->Down(), 30s));
  EXPECT_EQ(Snap(), before);
  EXPECT_NE(nst::RunProgram({"ip", "link", "show", "tov-tun"}), 0);
}

// A killed child is replaced on the adapter it left, whose routes and addresses stayed: the
// traffic goes through the server again, and Down still puts the machine back.
TEST_F(TunnelNetnsTest, AKilledChildIsReplacedOnItsAdapterAndDownStillPutsTheMachineBack) {
  const snapshot before = Snap();
  auto r = up();
  ASSERT_TRUE(r) << r.error().Text() << "\n" << logs();
  const snapshot during = Snap();
  const pid_t pid = starter_->pid.load();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(base::testkit::Eventually([&] { return logs().find("隧道子进程原地换好了") != std::string::npos; }, 20s))
      << logs();
  EXPECT_NE(starter_->pid.load(), pid);
  EXPECT_EQ(Snap(), during);
  auto [from, echoed] = Whoami(1 << 16);
  EXPECT_EQ(from, kTargetAddr) << logs();
  EXPECT_TRUE(echoed);
  {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(lost_.empty()) << lost_.front();
  }
  ASSERT_TRUE(base::RunSync(tunnel_->Down(), 30s));
  EXPECT_EQ(Snap(), before);
  EXPECT_NE(nst::RunProgram({"ip", "link", "show", "tov-tun"}), 0);
}

}  // namespace
}  // namespace tov::service

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto& w = tov::service::World();
  w.skip = platform::netstack::testing::WhyCannotRun();
  if (w.skip.empty()) w.skip = tov::service::EnterClient();
  return RUN_ALL_TESTS();
}
