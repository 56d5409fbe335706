// The whole client end to end (tests/e2e/harness.h): the supervisor, the service, the
// gateway, the VLESS+REALITY+Vision server, an HTTP target and dnsmasq as real processes in
// two namespaces. A pipe client signs in, lists the servers and connects.
//
// While the service cannot bring a tunnel up, connecting ends with the tunnel's refusal;
// the steps that need a connected tunnel then skip and say so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "base/testing/testing.h"
#include "tests/e2e/harness.h"

namespace tests::e2e {
namespace {

using base::testkit::Eventually;
using nlohmann::json;
using namespace std::chrono_literals;

class WholeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = WholeClient::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
    auto w = WholeClient::Start();
    ASSERT_TRUE(w) << w.error().Text();
    w_ = std::move(*w);
  }

  std::unique_ptr<PipeSession> Pipe() {
    auto p = w_->Pipe();
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }

  // Signs in, lists and connects. True once connected with the exit verified; false when
  // the service refused for want of a tunnel.
  bool Connect(PipeSession& pipe) {
    auto r = w_->SignInAndConnect(pipe);
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return false;
    }
    outcome_ = *r;
    EXPECT_EQ(outcome_.nodes, std::vector<std::string>{kNodeId});
    const std::string gw = w_->Log("gateway");
    EXPECT_NE(gw.find("req POST /v1/auth/login "), std::string::npos) << gw;
    EXPECT_NE(gw.find("req GET /v1/bootstrap "), std::string::npos) << gw;
    EXPECT_NE(std::find(outcome_.states.begin(), outcome_.states.end(), "connecting"), outcome_.states.end())
        << outcome_.last.dump();
    if (outcome_.connected) {
      // The exit was verified: the gateway saw the request come from the server side
      // (through the VLESS server), not from the client's own address.
      EXPECT_EQ(outcome_.last.value("exit_ip", ""), kGatewayAddr) << outcome_.last.dump();
      EXPECT_NE(gw.find(std::string("req GET /v1/exit-ip ") + kGatewayAddr + ":"), std::string::npos) << gw;
      EXPECT_EQ(outcome_.states.front(), "connecting");
      return true;
    }
    const std::string why = outcome_.last.value("last_fail", "") + " " + outcome_.last.value("msg", "");
    EXPECT_NE(why.find(kNoTunnelYet), std::string::npos) << outcome_.last.dump();
    return false;
  }
  std::string Seen() const {
    std::string seen;
    for (const auto& st : outcome_.states) seen += (seen.empty() ? "" : " → ") + st;
    return seen;
  }

  void Disconnect(PipeSession& pipe) {
    auto r = pipe.Call("disconnect");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->ok) << r->err << " " << r->msg;
    EXPECT_TRUE(pipe.WaitStatus([](const json& s) { return s.value("state", "") == "idle"; }));
  }

  // Nothing of the tunnel is left in "client": routes, resolver and adapter as before, and
  // no DNS servers kept for an adapter that is gone.
  void NothingLeftBehind() {
    EXPECT_TRUE(Eventually([&] { return w_->Routes() == w_->routesBefore(); }, 10000ms))
        << w_->Routes() << "\nbefore:\n"
        << w_->routesBefore();
    EXPECT_EQ(w_->Resolver(), w_->resolverBefore());
    EXPECT_EQ(w_->Links().find("tov-tun"), std::string::npos) << w_->Links();
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(w_->dir() / "dns" / "tov-tun"); }, 10000ms));
  }

  // The self-test's output and exit code, run as `prefix` + the program + " selftest".
  std::string Selftest(const std::string& prefix = "") {
    return Output(w_->In(prefix + TOV_SERVICE_BIN " selftest; echo exit=$?"));
  }

  std::string Curl() { return Output(w_->In(std::string("curl -sS --max-time 30 ") + kTargetURL)); }

  std::unique_ptr<WholeClient> w_;
  ConnectOutcome outcome_;
};

TEST_F(WholeClientTest, PingAndSelftestAgainstTheRunningService) {
  auto ping = Output(w_->In(TOV_SERVICE_BIN " ping"));
  EXPECT_NE(ping.find("✅ 连上了正在跑的服务（\\\\.\\pipe\\tovnet-ctl）\n"), std::string::npos) << ping;
  EXPECT_NE(ping.find("   状态: idle   已登录: false\n"), std::string::npos) << ping;
  // An ordinary user gets in too.
  ASSERT_EQ(::chmod(w_->dir().c_str(), 0711), 0);
  auto user = Output(w_->In("setpriv --reuid=1000 --regid=1000 --clear-groups " TOV_SERVICE_BIN " ping"));
  EXPECT_NE(user.find("✅ 连上了正在跑的服务"), std::string::npos) << user;

  auto self = Selftest();
  EXPECT_NE(self.find("\n✅ 自检全过\nexit=0\n"), std::string::npos) << self;
  EXPECT_NE(self.find("✅ 数据目录只放行 SYSTEM + 管理员（2 条 ACE，继承已断开）"), std::string::npos) << self;
  // An ordinary user's self-test: its own pipe, its own test directory beside the data
  // directory (owned by the user, closed to everyone else), its own temporary folder.
  ASSERT_EQ(::chmod((w_->dir() / "tmp").c_str(), 01777), 0);
  self = Selftest("setpriv --reuid=1000 --regid=1000 --clear-groups ");
  EXPECT_NE(self.find("✅ 管道建起来了，也连上了：\\\\.\\pipe\\tovnet-ctl-selftest\n"), std::string::npos) << self;
  EXPECT_NE(self.find("✅ 数据目录只放行 SYSTEM + 管理员（3 条 ACE，继承已断开）"), std::string::npos) << self;
  EXPECT_NE(self.find("\n✅ 自检全过\nexit=0\n"), std::string::npos) << self;
  EXPECT_EQ(self.find("拿不到机器标识"), std::string::npos) << self;  // the machine's values are readable
  // The running service did not notice, and the self-tests left nothing behind.
  ping = Output(w_->In(TOV_SERVICE_BIN " ping"));
  EXPECT_NE(ping.find("   状态: idle   已登录: false\n"), std::string::npos) << ping;
  EXPECT_TRUE(std::filesystem::is_empty(w_->dir() / "tmp"));
  for (const auto& e : std::filesystem::directory_iterator(w_->dir() / "drive_c" / "ProgramData")) {
    EXPECT_EQ(e.path().filename(), "TovNet") << e.path();
  }
  NothingLeftBehind();
}

// The data directory's folder on a volume that shows every file as readable by all (a FUSE
// view with forced permissions, for the self-test alone): the access check reads the list
// back from the volume and the self-test fails naming who is let in.
TEST_F(WholeClientTest, SelftestFailsWhereTheDataDirectoryWouldBeReadableByAll) {
  if (Output("command -v bindfs").empty()) GTEST_SKIP() << "bindfs is not installed (make setup installs it)";
  const std::filesystem::path under = w_->dir() / "share-under", share = w_->dir() / "share";
  std::filesystem::create_directories(under);
  std::filesystem::create_directories(share);
  auto self = Output(w_->In("unshare --mount --propagation private sh -c 'bindfs --perms=a+rX " + under.string() + " " +
                            share.string() + " && ProgramData=" + share.string() +
                            " " TOV_SERVICE_BIN " selftest; echo exit=$?; umount " + share.string() + "'"));
  EXPECT_NE(self.find("🔴 数据目录权限：数据目录放行了 [Users Everyone] —— 令牌对本机其他用户可读\n"), std::string::npos)
      << self;
  EXPECT_EQ(self.find("      🔴"), std::string::npos) << self;  // the six requests passed
  EXPECT_EQ(self.find("自检全过"), std::string::npos) << self;
  EXPECT_NE(self.find("🔴 自检没全过\nexit=1\n"), std::string::npos) << self;
  // The test directory was removed through the view.
  EXPECT_TRUE(std::filesystem::is_empty(under));
  EXPECT_TRUE(std::filesystem::is_empty(w_->dir() / "tmp"));
}

TEST_F(WholeClientTest, SignInListConnectAndDisconnect) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe);
  if (!Connect(*pipe)) {
    NothingLeftBehind();
    GTEST_SKIP() << "the service has no tunnel yet (\"" << kNoTunnelYet
                 << "\"): the connected steps are skipped; states " << Seen();
  }
  // The data path: the name resolves through the tunnel and the page comes through the
  // TUN adapter and the VLESS server.
  const std::string during = w_->Routes();
  EXPECT_NE(during.find("dev tov-tun"), std::string::npos) << during;
  EXPECT_EQ(Curl(), kTargetPage);
  EXPECT_NE(w_->Log("vless").find(std::string("req vless tcp ") + kTarget), std::string::npos) << w_->Log("vless");
  // A name on the threat list (the list is fetched beside the connect and handed to the
  // running tunnel when it has arrived).
  EXPECT_TRUE(Eventually([&] { return w_->Lookup(kThreatName) == "0.0.0.0"; }, 15000ms))
      << w_->Lookup(kThreatName) << "\n"
      << w_->Log("gateway");
  EXPECT_NE(w_->Log("gateway").find("req GET /v1/rules/threat "), std::string::npos);

  Disconnect(*pipe);
  NothingLeftBehind();
  // Without the tunnel the page comes straight from the client's own address.
  EXPECT_EQ(Curl(), kTargetPage);
  EXPECT_NE(w_->Log("target").find("req GET / 10.77.0.1:"), std::string::npos) << w_->Log("target");
}

TEST_F(WholeClientTest, AKilledTunnelChildHeals) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe);
  if (!Connect(*pipe)) GTEST_SKIP() << "the service has no tunnel yet; states " << Seen();
  const int64_t child = w_->ChildPid();
  ASSERT_NE(child, 0);
  pipe->ClearStatuses();
  ASSERT_EQ(::kill(static_cast<pid_t>(child), SIGKILL), 0);
  auto healed = pipe->WaitStatus([](const json& s) { return s.value("state", "") == "connected"; });
  ASSERT_TRUE(healed) << "no reconnect after the child was killed: " << healed.error().Text();
  EXPECT_NE(w_->ChildPid(), child);
  EXPECT_EQ(Curl(), kTargetPage);
  Disconnect(*pipe);
  NothingLeftBehind();
}

TEST_F(WholeClientTest, AKilledServiceIsRestartedAndItsJournalRestoresTheRoutes) {
  {
    auto pipe = Pipe();
    ASSERT_TRUE(pipe);
    if (!Connect(*pipe)) GTEST_SKIP() << "the service has no tunnel yet; states " << Seen();
  }
  const int64_t service = w_->ServicePid();
  ASSERT_NE(service, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(service), SIGKILL), 0);
  // The supervisor starts it again after about 5 s; its start sweeps the journal.
  EXPECT_TRUE(Eventually(
      [&] {
        const int64_t now = w_->ServicePid();
        return now != 0 && now != service && Output(w_->In(TOV_SERVICE_BIN " ping")).find("✅") != std::string::npos;
      },
      30000ms));
  NothingLeftBehind();
}

TEST_F(WholeClientTest, AStoppedServerHealsThenGivesUp) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe);
  if (!Connect(*pipe)) GTEST_SKIP() << "the service has no tunnel yet; states " << Seen();
  pipe->ClearStatuses();
  w_->StopPeer("vless");
  auto recovering = pipe->WaitStatus([](const json& s) { return s.value("state", "") == "recovering"; }, 120000ms);
  EXPECT_TRUE(recovering) << "the heartbeat never noticed the server had gone";
  auto gaveUp = pipe->WaitStatus(
      [](const json& s) { return s.value("state", "") == "failed" || s.value("state", "") == "idle"; }, 300000ms);
  ASSERT_TRUE(gaveUp) << gaveUp.error().Text();
  EXPECT_FALSE(gaveUp->value("last_fail", "").empty()) << gaveUp->dump();
  NothingLeftBehind();
}

}  // namespace
}  // namespace tests::e2e
