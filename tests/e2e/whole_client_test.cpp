// The whole client end to end (tests/e2e/harness.h): the supervisor, the service, the
// gateway, the VLESS+REALITY+Vision server, an HTTP target and dnsmasq as real processes in
// two namespaces. A pipe client signs in, lists the servers and connects.
//
// While the service cannot bring a tunnel up, connecting ends with the tunnel's refusal;
// the steps that need a connected tunnel then skip and say so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include "base/file.h"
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
        << w_->routesBefore() << "\nthe service's events:\n"
        << w_->EventLog();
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
  if (!std::filesystem::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse on this machine";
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
  EXPECT_NE(w_->Log("vless").find(std::string("req vless vision tcp ") + kTarget), std::string::npos)
      << w_->Log("vless");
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
  ASSERT_EQ(::kill(static_cast<pid_t>(child), SIGKILL), 0);
  // A new child takes over the adapter; the connection stays as it was.
  ASSERT_TRUE(Eventually(
      [&] {
        const int64_t now = w_->ChildPid();
        return now != 0 && now != child;
      },
      30000ms))
      << "no new child after the child was killed:\n"
      << w_->EventLog();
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

// The update leg through the running service: the gateway's bootstrap offers a newer
// release, the service fetches its signed manifest and installer from the download host
// over HTTPS (its own client, the system's trust store), checks both and stages the
// installer, and "update_apply" checks it again before it starts it.
class UpdateTest : public ::testing::Test {
 protected:
  void Start(UpdateOffer offer) {
    if (auto why = WholeClient::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
    auto w = WholeClient::Start({.update = std::move(offer)});
    ASSERT_TRUE(w) << w.error().Text();
    w_ = std::move(*w);
    auto p = w_->Pipe();
    ASSERT_TRUE(p) << p.error().Text();
    pipe_ = std::move(*p);
    auto nodes = w_->SignIn(*pipe_);
    ASSERT_TRUE(nodes) << nodes.error().Text();
  }

  // The "update" reply's view.
  json Update() {
    auto r = pipe_->Call("update");
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return json::object();
    }
    EXPECT_TRUE(r->ok) << r->err << " " << r->msg;
    return json::parse(r->arg.empty() ? "{}" : r->arg.text, nullptr, false);
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(w_->UpdateDir(), ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string Staged() const { return (w_->UpdateDir() / "TovNet-Setup-0.5.0.exe").string(); }

  std::unique_ptr<WholeClient> w_;
  std::unique_ptr<PipeSession> pipe_;
};

// A stand-in for the installer: it notes its arguments in its working directory.
constexpr const char* kInstaller = "#!/bin/sh\nprintf '%s\\n' \"$@\" > args.tmp && mv args.tmp installer-args\n";

TEST_F(UpdateTest, AnOfferedReleaseIsDownloadedCheckedAndStaged) {
  Start({.installer = kInstaller});
  json first = Update();
  EXPECT_EQ(first.value("current", ""), "0.4.22") << first.dump();
  EXPECT_EQ(first.value("latest", ""), "0.5.0") << first.dump();
  EXPECT_EQ(first.value("url", ""), w_->InstallerURL()) << first.dump();
  EXPECT_TRUE(first.value("has", false)) << first.dump();
  EXPECT_FALSE(first.value("staged", false)) << first.dump();

  const std::string ready = "✅ 自动更新：0.5.0 已就绪（sha256 " + tests::fixtures::Sha256Hex(kInstaller).substr(0, 12) +
                            "…），等用户点「更新」";
  ASSERT_TRUE(Eventually([&] { return w_->EventLog().find(ready) != std::string::npos; }, 30000ms))
      << w_->EventLog() << "\n"
      << w_->Log("download");
  EXPECT_EQ(Files(), std::vector<std::string>{"TovNet-Setup-0.5.0.exe"});
  EXPECT_EQ(base::ReadFile(Staged()).value_or(""), kInstaller);
  // The manifest and the installer came from the download host, each once.
  const std::string dl = w_->Log("download");
  EXPECT_NE(dl.find("req GET /TovNet-Setup-0.5.0.exe.sig 10.77.0.1:"), std::string::npos) << dl;
  EXPECT_NE(dl.find("req GET /TovNet-Setup-0.5.0.exe 10.77.0.1:"), std::string::npos) << dl;

  json second = Update();
  EXPECT_TRUE(second.value("staged", false)) << second.dump();
  EXPECT_EQ(second.value("staged_version", ""), "0.5.0") << second.dump();
  EXPECT_EQ(second.value("stage_err", ""), "") << second.dump();
}

TEST_F(UpdateTest, AnInstallerOverTheLimitIsRefused) {
  Start({.installer = kInstaller, .generated = 314572801});
  Update();
  const std::string why = "下载安装包失败：" + w_->InstallerURL() + " 超过 314572800 字节";
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually(
      [&] { return w_->EventLog().find("🔴 自动更新：0.5.0 没能就绪 —— " + why) != std::string::npos; }, 180000ms))
      << w_->EventLog();
  std::cout << "refused after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
            << " ms\n";
  json v = Update();
  EXPECT_EQ(v.value("stage_err", ""), why) << v.dump();
  EXPECT_FALSE(v.value("staged", false)) << v.dump();
  EXPECT_TRUE(Files().empty()) << ::testing::PrintToString(Files());
}

TEST_F(UpdateTest, ApplyStartsAGoodInstallerAndRefusesAChangedOne) {
  Start({.installer = kInstaller});
  auto none = pipe_->Call("update_apply");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->ok);
  EXPECT_EQ(none->err, "not_staged") << none->msg;

  Update();
  ASSERT_TRUE(Eventually([&] { return Update().value("staged", false); }, 30000ms)) << w_->EventLog();
  // The staged installer starts detached with the silent switches, after the marker.
  auto good = pipe_->Call("update_apply");
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_TRUE(good->ok) << good->err << " " << good->msg;
  const auto dir = w_->UpdateDir();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir / "installer-args"); }, 10000ms)) << w_->EventLog();
  EXPECT_EQ(base::ReadFile(dir / "installer-args").value_or(""),
            "/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/SP-\n/LOG=" + (dir / "install-0.5.0.log").string() + "\n");
  json marker = json::parse(base::ReadFile(dir / "relaunch.json").value_or(""), nullptr, false);
  EXPECT_EQ(marker.value("from", ""), "0.4.22") << marker.dump();
  EXPECT_EQ(marker.value("to", ""), "0.5.0") << marker.dump();
  EXPECT_FALSE(marker.value("reconnect", true)) << marker.dump();
  EXPECT_TRUE(marker.contains("session") && marker.contains("at")) << marker.dump();
  EXPECT_NE(
      w_->EventLog().find("自动更新：安装程序已启动（0.4.22 → 0.5.0，日志 " + (dir / "install-0.5.0.log").string()),
      std::string::npos)
      << w_->EventLog();

  // Changed on disk after staging: not run, and no longer staged.
  std::ofstream(Staged(), std::ios::app) << "echo changed\n";
  std::filesystem::remove(dir / "installer-args");
  auto changed = pipe_->Call("update_apply");
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_FALSE(changed->ok);
  EXPECT_EQ(changed->err, "install_failed");
  EXPECT_EQ(changed->msg, "安装包验证没过，会重新下载，稍后再试");
  json v = Update();
  EXPECT_FALSE(v.value("staged", false)) << v.dump();
  EXPECT_EQ(v.value("stage_err", ""), "安装包验证没过，重新下载") << v.dump();
  auto again = pipe_->Call("update_apply");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->err, "not_staged");
}

}  // namespace
}  // namespace tests::e2e
