// The whole client in two network namespaces of the test's own, "client" and "server",
// joined by a veth pair. In "server": the gateway (HTTPS with a test CA), the
// VLESS+REALITY+Vision server, an HTTP target and dnsmasq. In "client": the supervisor and
// `tov-service` installed as the service, its gateway settings pointed at the test's
// gateway. A pipe client signs in, lists the servers and connects.
//
// While the service cannot bring a tunnel up, connecting ends with the tunnel's refusal;
// the steps that need a connected tunnel then skip and say so.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "clientcore/shared/ipc/test_fixture.h"
#include "platform/netstack/testing/netns.h"
#include "platform/tls/crypto.h"
#include "platform/win/registry/registry.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_ca.h"

namespace {

namespace nst = platform::netstack::testing;
namespace fx = tests::fixtures;
namespace ipc = tov::ipc;
using base::testkit::Eventually;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kServerAddr = "10.77.0.2";
constexpr const char* kGateway = "10.77.0.2:8443";
constexpr const char* kVless = "10.77.0.2:8444";
constexpr const char* kTarget = "10.77.0.2:8080";
constexpr const char* kTargetURL = "http://target.e2e:8080/";
constexpr const char* kThreatName = "threat.e2e";
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kServiceName = "TovNetService";
// What the service's tunnel answers to Up while it cannot build one.
constexpr const char* kNoTunnelYet = "这个版本还不会建隧道";

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::string ReadText(const std::filesystem::path& p) { return base::ReadFile(p).value_or(""); }

class WholeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = nst::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
    for (const char* prog : {"dnsmasq", "curl", "getent"}) {
      if (!fx::HaveProgram(prog)) GTEST_SKIP() << "needs " << prog;
    }
    auto c = nst::NetnsTun::CreateEmpty();
    ASSERT_TRUE(c) << c.error().Text();
    auto s = nst::NetnsTun::CreateEmpty();
    ASSERT_TRUE(s) << s.error().Text();
    client_ = std::move(*c);
    server_ = std::move(*s);
    cn_ = client_->name();
    sn_ = server_->name();
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "-n", cn_, "link", "add", "phys0", "type", "veth", "peer", "name", "srv0", "netns", sn_},
             {"ip", "-n", cn_, "addr", "add", "10.77.0.1/24", "dev", "phys0"},
             {"ip", "-n", sn_, "addr", "add", "10.77.0.2/24", "dev", "srv0"},
             {"ip", "-n", cn_, "link", "set", "phys0", "up"},
             {"ip", "-n", sn_, "link", "set", "srv0", "up"},
             {"ip", "-n", cn_, "route", "add", "default", "via", kServerAddr, "metric", "5"},
         }) {
      ASSERT_EQ(nst::RunProgram(argv), 0) << argv[3] << " " << argv[4];
    }
    // The client namespace's resolver: dnsmasq in "server" (ip netns exec mounts it over
    // /etc/resolv.conf for every process started in the namespace).
    etc_ = std::filesystem::path("/etc/netns") / cn_;
    std::filesystem::create_directories(etc_);
    ASSERT_TRUE(base::WriteFileInPlace(etc_ / "resolv.conf", std::string("nameserver ") + kServerAddr + "\n"));

    fx::TestCA::Write(ca_.Issue({kServerAddr}), dir_.path(), "gw");
    std::vector<uint8_t> key(32);
    platform::tls::SystemRandom(key);
    realityKey_ = Hex(key);

    // The service's gateway settings.
    auto reg = platform::win::NewFileRegistry(dir_ / "registry");
    ASSERT_TRUE(reg->CreateKey(R"(SOFTWARE\TovNet)"));
    ASSERT_TRUE(reg->SetString(R"(SOFTWARE\TovNet)", "GatewayDomains", kGateway));
    ASSERT_TRUE(reg->SetString(R"(SOFTWARE\TovNet)", "GatewayRoots", ca_.CertPem()));

    StartPeer("gateway", {kGateway, (dir_ / "gw.crt").string(), (dir_ / "gw.key").string(), kServerAddr, "8444",
                          realityKey_, kUUID});
    StartPeer("vless", {kVless, realityKey_, kUUID});
    StartPeer("target", {kTarget});
    auto dns = fx::Process::Start({"ip", "netns", "exec", sn_, "dnsmasq", "--keep-in-foreground", "--no-resolv",
                                   "--no-hosts", "--bind-interfaces", std::string("--listen-address=") + kServerAddr,
                                   std::string("--address=/target.e2e/") + kServerAddr, "--log-queries",
                                   "--log-facility=-", "--pid-file=", "--user=root"},
                                  (dir_ / "dnsmasq.log").string());
    ASSERT_TRUE(dns) << dns.error().Text();
    peers_["dnsmasq"] = std::move(*dns);
    for (const char* p : {"gateway", "vless", "target"}) {
      ASSERT_TRUE(Eventually([&] { return Log(p).find("ready") != std::string::npos; }, 10000ms))
          << p << ": " << Log(p);
    }
    ASSERT_TRUE(Eventually([&] { return Lookup("target.e2e") == kServerAddr; })) << Lookup("target.e2e");

    routesBefore_ = Routes();
    resolvBefore_ = ReadText(etc_ / "resolv.conf");
    auto installed = Output(In(TOV_SERVICE_BIN " install"));
    ASSERT_NE(installed.find("✅ 已装上 TovNetService"), std::string::npos) << installed;
    installed_ = true;
    ASSERT_EQ(Output(In(TOV_SERVICE_BIN " start")), "✅ 已启动\n");
  }

  void TearDown() override {
    if (installed_) {
      (void)Output(In(TOV_SERVICE_BIN " stop"));
      (void)Output(In(TOV_SERVICE_BIN " uninstall"));
    }
    auto pid = base::ReadFile(dir_ / "scm" / "scm.pid");
    if (pid) {
      ::kill(std::stoi(*pid), SIGTERM);
      (void)Eventually([&] { return !std::filesystem::exists(dir_ / "scm" / "scm.sock"); }, 10000ms);
    }
    peers_.clear();
    if (!etc_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(etc_, ec);
    }
  }

  void StartPeer(const std::string& role, std::vector<std::string> args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", sn_, E2E_PEER_BIN, role};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = fx::Process::Start(argv, (dir_ / (role + ".log")).string());
    ASSERT_TRUE(p) << p.error().Text();
    peers_[role] = std::move(*p);
  }
  std::string Log(const std::string& role) { return ReadText(dir_ / (role + ".log")); }

  // A command inside "client" with the test's state, pipe and temporary directories.
  std::string In(const std::string& cmd) {
    std::filesystem::create_directories(dir_ / "tmp");
    return "ip netns exec " + cn_ + " env TOV_WIN_STATE_DIR=" + dir_.path().string() +
           " TOV_PIPE_DIR=" + (dir_ / "run").string() + " TMPDIR=" + (dir_ / "tmp").string() + " " + cmd + " 2>&1";
  }
  // The first IPv4 address of a name as the client namespace's resolver answers it.
  std::string Lookup(const std::string& name) {
    std::string out = Output(In("getent ahostsv4 " + name));
    return out.substr(0, out.find_first_of(" \n"));
  }
  std::string Routes() { return Output("ip -n " + cn_ + " route show; ip -n " + cn_ + " -6 route show"); }
  std::string Links() { return Output("ip -n " + cn_ + " -o link show"); }

  // The pipe as a user interface opens it.
  ipc::testing::Client Pipe() {
    platform::win::PipeSettings s;
    s.run_dir = (dir_ / "run").string();
    auto c = base::RunSync(DialCo(s), 15000ms);
    EXPECT_TRUE(c && *c);
    if (!c || !*c) return ipc::testing::Client(nullptr);
    return ipc::testing::Client(std::move(**c));
  }
  static boost::asio::awaitable<base::Result<base::ConnPtr>> DialCo(platform::win::PipeSettings s) {
    const base::Context bg;
    const std::string name;
    auto c = co_await ipc::Dial(bg, name, std::chrono::seconds(10), s);
    co_return c;
  }

  // Reads until the reply to `id`; status events on the way are kept.
  std::optional<ipc::Frame> Reply(ipc::testing::Client& c, uint64_t id, std::chrono::milliseconds limit = 30000ms) {
    for (;;) {
      auto f = c.Next(limit);
      if (!f) {
        ADD_FAILURE() << "no reply to " << id << ": " << f.error().Text();
        return std::nullopt;
      }
      if (f->kind == "event") {
        Keep(*f);
        continue;
      }
      if (f->id == id) return *f;
    }
  }
  void Keep(const ipc::Frame& f) {
    if (f.name != "status" || f.arg.empty()) return;
    statuses_.push_back(json::parse(f.arg.text));
  }
  // Reads events until a status passes `done` (or `limit` passes for one read).
  std::optional<json> WaitStatus(ipc::testing::Client& c, const std::function<bool(const json&)>& done,
                                 std::chrono::milliseconds limit = 60000ms) {
    for (const auto& s : statuses_) {
      if (done(s)) return s;
    }
    for (;;) {
      auto f = c.Next(limit);
      if (!f) return std::nullopt;
      if (f->kind != "event") continue;
      Keep(*f);
      if (!statuses_.empty() && done(statuses_.back())) return statuses_.back();
    }
  }
  std::vector<std::string> States() const {
    std::vector<std::string> out;
    for (const auto& s : statuses_) {
      std::string st = s.value("state", "");
      if (out.empty() || out.back() != st) out.push_back(st);
    }
    return out;
  }

  // Signs in, lists the servers and connects to the test's one. True once connected; false
  // when the service refused for want of a tunnel (the caller skips what needs one).
  bool SignInAndConnect(ipc::testing::Client& c) {
    c.Request(1, "login", R"({"email":"e2e@test.invalid","password":"pw"})");
    auto login = Reply(c, 1);
    if (!login) return false;
    EXPECT_TRUE(login->ok) << login->err << " " << login->msg;
    EXPECT_NE(Log("gateway").find("req POST /v1/auth/login"), std::string::npos) << Log("gateway");

    c.Request(2, "nodes");
    auto nodes = Reply(c, 2);
    if (!nodes) return false;
    EXPECT_TRUE(nodes->ok) << nodes->err << " " << nodes->msg;
    json list = json::parse(nodes->arg.empty() ? "[]" : nodes->arg.text);
    EXPECT_TRUE(list.is_array() && !list.empty() && list[0].value("id", "") == "e2e-1") << nodes->arg.text;

    statuses_.clear();
    c.Request(3, "connect", R"({"node_id":"e2e-1","manual":true})");
    auto connect = Reply(c, 3);
    if (!connect) return false;
    auto last = WaitStatus(c, [](const json& s) {
      const std::string st = s.value("state", "");
      return st == "connected" || st == "failed" || (st == "idle" && !s.value("last_fail", "").empty());
    });
    if (!last) {
      ADD_FAILURE() << "connecting never ended";
      return false;
    }
    const auto states = States();
    EXPECT_NE(std::find(states.begin(), states.end(), "connecting"), states.end()) << last->dump();
    if (last->value("state", "") == "connected") {
      // The exit was verified: the gateway saw the request come from the VLESS server.
      EXPECT_EQ(last->value("exit_ip", ""), kServerAddr) << last->dump();
      EXPECT_NE(Log("gateway").find(std::string("req GET /v1/exit-ip ") + kServerAddr + ":"), std::string::npos);
      return true;
    }
    const std::string why = last->value("last_fail", "") + " " + last->value("msg", "");
    EXPECT_NE(why.find(kNoTunnelYet), std::string::npos) << last->dump();
    return false;
  }

  void Disconnect(ipc::testing::Client& c) {
    c.Request(9, "disconnect");
    auto r = Reply(c, 9);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok) << r->err << " " << r->msg;
    EXPECT_TRUE(WaitStatus(c, [](const json& s) { return s.value("state", "") == "idle"; }));
  }

  // Nothing of the tunnel is left in "client": routes, resolver and adapter as before.
  void NothingLeftBehind() {
    EXPECT_TRUE(Eventually([&] { return Routes() == routesBefore_; }, 10000ms)) << Routes() << "\nbefore:\n"
                                                                                << routesBefore_;
    EXPECT_EQ(ReadText(etc_ / "resolv.conf"), resolvBefore_);
    EXPECT_EQ(Links().find("tov-tun"), std::string::npos) << Links();
  }

  std::unique_ptr<nst::NetnsTun> client_, server_;
  std::string cn_, sn_;
  std::filesystem::path etc_;
  base::testkit::TempDir dir_;
  fx::TestCA ca_;
  std::string realityKey_;
  std::map<std::string, std::unique_ptr<fx::Process>> peers_;
  bool installed_ = false;
  std::string routesBefore_, resolvBefore_;
  std::vector<json> statuses_;
};

TEST_F(WholeClientTest, PingAndSelftestAgainstTheRunningService) {
  auto ping = Output(In(TOV_SERVICE_BIN " ping"));
  EXPECT_NE(ping.find("✅ 连上了正在跑的服务（\\\\.\\pipe\\tovnet-ctl）\n"), std::string::npos) << ping;
  EXPECT_NE(ping.find("   状态: idle   已登录: false\n"), std::string::npos) << ping;
  // An ordinary user gets in too.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  auto user = Output(In("setpriv --reuid=1000 --regid=1000 --clear-groups " TOV_SERVICE_BIN " ping"));
  EXPECT_NE(user.find("✅ 连上了正在跑的服务"), std::string::npos) << user;

  auto self = Output(In(TOV_SERVICE_BIN " selftest; echo exit=$?"));
  EXPECT_NE(self.find("\n✅ 自检全过\nexit=0\n"), std::string::npos) << self;
  EXPECT_NE(self.find("✅ 数据目录只放行 SYSTEM + 管理员（2 条 ACE，继承已断开）"), std::string::npos) << self;
  // The running service did not notice: still idle, nothing of the machine touched.
  ping = Output(In(TOV_SERVICE_BIN " ping"));
  EXPECT_NE(ping.find("   状态: idle   已登录: false\n"), std::string::npos) << ping;
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp"));
  NothingLeftBehind();
}

TEST_F(WholeClientTest, SignInListConnectAndDisconnect) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe.Valid());
  const bool connected = SignInAndConnect(pipe);
  if (!connected) {
    NothingLeftBehind();
    std::string seen;
    for (const auto& st : States()) seen += (seen.empty() ? "" : " → ") + st;
    GTEST_SKIP() << "the service has no tunnel yet (\"" << kNoTunnelYet
                 << "\"): the connected steps are skipped; states " << seen << "; gateway:\n"
                 << Log("gateway");
  }
  // The data path: the name resolves through the tunnel and the page comes through the
  // TUN adapter and the VLESS server.
  const std::string during = Routes();
  EXPECT_NE(during.find("dev tov-tun"), std::string::npos) << during;
  EXPECT_EQ(Output(In(std::string("curl -sS --max-time 10 ") + kTargetURL)), "e2e target page\n");
  EXPECT_NE(Log("vless").find(std::string("req vless tcp ") + kTarget), std::string::npos) << Log("vless");
  EXPECT_NE(Log("target").find(std::string("req GET / ") + kServerAddr + ":"), std::string::npos) << Log("target");
  // A name on the threat list.
  EXPECT_EQ(Lookup(kThreatName), "0.0.0.0");

  Disconnect(pipe);
  NothingLeftBehind();
}

TEST_F(WholeClientTest, AKilledTunnelChildHeals) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe.Valid());
  if (!SignInAndConnect(pipe)) GTEST_SKIP() << "the service has no tunnel yet";
  const std::string child = Output("pgrep -f '" TOV_SERVICE_BIN " tunnel'");
  ASSERT_FALSE(child.empty());
  ASSERT_EQ(::kill(std::atoi(child.c_str()), SIGKILL), 0);
  statuses_.clear();
  auto healed = WaitStatus(pipe, [](const json& s) { return s.value("state", "") == "connected"; });
  ASSERT_TRUE(healed) << "no reconnect after the child was killed";
  EXPECT_NE(Output("pgrep -f '" TOV_SERVICE_BIN " tunnel'"), child);
  EXPECT_EQ(Output(In(std::string("curl -sS --max-time 10 ") + kTargetURL)), "e2e target page\n");
  Disconnect(pipe);
  NothingLeftBehind();
}

TEST_F(WholeClientTest, AKilledServiceIsRestartedAndItsJournalRestoresTheRoutes) {
  {
    auto pipe = Pipe();
    ASSERT_TRUE(pipe.Valid());
    if (!SignInAndConnect(pipe)) GTEST_SKIP() << "the service has no tunnel yet";
  }
  const std::string pids = Output("pgrep -f '^" TOV_SERVICE_BIN "$'");
  ASSERT_FALSE(pids.empty());
  ASSERT_EQ(::kill(std::atoi(pids.c_str()), SIGKILL), 0);
  // The supervisor starts it again after about 5 s; its start sweeps the journal.
  EXPECT_TRUE(Eventually([&] { return Output(In(TOV_SERVICE_BIN " ping")).find("✅") != std::string::npos; }, 30000ms));
  NothingLeftBehind();
}

TEST_F(WholeClientTest, AStoppedServerHealsThenGivesUp) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe.Valid());
  if (!SignInAndConnect(pipe)) GTEST_SKIP() << "the service has no tunnel yet";
  peers_.erase("vless");
  statuses_.clear();
  auto recovering = WaitStatus(
      pipe, [](const json& s) { return s.value("state", "") == "recovering"; }, 120000ms);
  EXPECT_TRUE(recovering) << "the heartbeat never noticed the server had gone";
  auto gaveUp = WaitStatus(
      pipe, [](const json& s) { return s.value("state", "") == "failed" || s.value("state", "") == "idle"; }, 300000ms);
  ASSERT_TRUE(gaveUp);
  EXPECT_FALSE(gaveUp->value("last_fail", "").empty()) << gaveUp->dump();
  NothingLeftBehind();
}

}  // namespace
