#include "clientcore/win/cmd/tov-service/console.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "base/file.h"
#include "base/testing/testing.h"
#include "clientcore/win/cmd/tov-service/crash.h"
#include "clientcore/win/cmd/tov-service/version.h"
#include "clientcore/win/tun/leftovers.h"

namespace tov::service {
namespace {

using namespace std::chrono_literals;

// The hooks set in SetUp capture this and read the members when called, so a test changes deny,
// exe or ping_fails and the next Run sees it.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.connectSCM = [this](bool full) -> base::Result<std::unique_ptr<scm::Manager>> {
      // Only full access is refused, which lets a test show that status works without
      // administrator rights.
      if (deny && full) return base::Fail(scm::SysError(scm::kErrAccessDenied));
      return std::unique_ptr<scm::Manager>(new Proxy(mgr));
    };
    h.eventLog = events;
    h.registry = reg;
    h.dns = &dns;
    h.routes = &routes;
    h.dataDir = dir.path();
    h.exePath = [this]() -> base::Result<std::string> { return exe; };
    // Sleeping just moves the fake clock that h.now returns, so a 30 second wait ends at once and
    // its length can be checked exactly.
    h.sleep = [this](base::Duration d) { now += d; };
    h.now = [this] { return now; };
    h.pingUninstall = [this](const std::string& id) -> base::Result<void> {
      // Stored before the failure is decided, so a test can check which identifier was sent even
      // when the report fails.
      pinged = id;
      if (ping_fails) return base::Fail("dial tcp: i/o timeout");
      return base::Ok();
    };
    h.adapters.gone = [this](const std::string& name) {
      EXPECT_EQ(name, "tov-tun");
      return !adapterLeft;
    };
    h.adapters.takeOverAndClose = [this](const std::string&, const platform::win::Guid&) -> base::Result<void> {
      // From here on the gone hook reports the adapter as removed.
      adapterLeft = false;
      return base::Ok();
    };
    h.adapters.removeDevice = [](const std::string&, const std::string&, std::string&) -> base::Result<void> {
      // This route always fails, so an adapter can disappear here only through takeOverAndClose.
      return base::Fail("no device tool here");
    };
    h.out = &out;
    h.err = &err;
  }
  // Clears both streams first, so a test sees the output of the latest word alone. The program
  // name goes in front as args[0]; an empty list therefore leaves dispatch with no word.
  int Run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    args.insert(args.begin(), "tov-service");
    return dispatch(args, h);
  }
  // Forwards to the shared fake (each word gets its own "connection").
  struct Proxy : scm::Manager {
    // dispatch's functions own and destroy the manager they get, so each connection is a thin
    // object that shares the fake. Services and recorded calls stay in mgr from one word to the
    // next.
    explicit Proxy(std::shared_ptr<scm::MemoryManager> m) : m(std::move(m)) {}
    std::shared_ptr<scm::MemoryManager> m;
    base::Result<void> Create(const scm::ServiceConfig& c) override { return m->Create(c); }
    base::Result<void> Open(const std::string& n) override { return m->Open(n); }
    base::Result<void> Delete(const std::string& n) override { return m->Delete(n); }
    base::Result<void> SetRecovery(const std::string& n, const scm::Recovery& r) override {
      return m->SetRecovery(n, r);
    }
    base::Result<void> Start(const std::string& n) override { return m->Start(n); }
    base::Result<scm::ServiceStatus> Control(const std::string& n, uint32_t c) override { return m->Control(n, c); }
    base::Result<scm::ServiceStatus> Query(const std::string& n) override { return m->Query(n); }
    base::Result<scm::ServiceConfig> Config(const std::string& n) override { return m->Config(n); }
  };

  base::testkit::TempDir dir;
  std::shared_ptr<scm::MemoryManager> mgr = std::make_shared<scm::MemoryManager>();
  std::shared_ptr<platform::win::MemoryEventLog> events = std::make_shared<platform::win::MemoryEventLog>();
  std::shared_ptr<platform::win::Registry> reg = platform::win::NewMemoryRegistry();
  // Built from reg, so it must be declared after it. Rules and the machine identifier live in the
  // same fake registry.
  wintun::DnsPolicy dns{reg, {}};
  platform::win::MemoryRouteTable routes;
  std::string exe = "/opt/Tov Net/tov-service";
  bool deny = false, ping_fails = false;
  bool adapterLeft = false;
  std::string pinged;
  base::MonoTime now{};
  // Holds raw pointers to dns, routes, out and err, which are members of the same fixture and so
  // last as long as the tests use them.
  Host h;
  std::ostringstream out, err;
};

TEST_F(ConsoleTest, UsageForMissingUnknownAndMiscasedWords) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"bogus"}, {"Install"}, {"VERSION"}, {"Status"}, {"tunnel2"}}) {
    EXPECT_EQ(Run(args), 2);
    EXPECT_EQ(out.str(), kUsage);
    EXPECT_TRUE(err.str().empty());
  }
  // Extra arguments do not disturb a known word.
  EXPECT_EQ(Run({"version", "extra", "args"}), 0);
  // Tied to the value of kVersion, so the two must change together.
  EXPECT_EQ(out.str(), "0.4.22\n");
  EXPECT_TRUE(std::string(kUsage).ends_with("-Verb RunAs -Wait\n"));
}

TEST_F(ConsoleTest, InstallRegistersOnceWithRecoveryAndEventSource) {
  EXPECT_EQ(Run({"install"}), 0);
  EXPECT_EQ(out.str(), "✅ 已装上 TovNetService\n   exe: /opt/Tov Net/tov-service\n   下一步：tov-service start\n");
  const auto& e = mgr->services.at("TovNetService");
  // The default exe path holds a blank, so the stored command line carries quotes; the path
  // printed above does not.
  EXPECT_EQ(e.cfg.binary_path, "\"/opt/Tov Net/tov-service\"");
  EXPECT_EQ(e.cfg.display_name, "TovNet 网络加速服务");
  EXPECT_EQ(e.cfg.description, "为 TovNet 客户端提供隧道、路由与网关连接。停掉它加速就断了。");
  EXPECT_EQ(e.cfg.start_type, scm::kAutoStart);
  EXPECT_EQ(e.cfg.error_control, 0u);
  ASSERT_EQ(e.cfg.recovery.actions.size(), 3u);
  EXPECT_EQ(e.cfg.recovery.actions[0].delay_ms, 5000u);
  EXPECT_EQ(e.cfg.recovery.actions[1].delay_ms, 10000u);
  EXPECT_EQ(e.cfg.recovery.actions[2].delay_ms, 30000u);
  EXPECT_EQ(e.cfg.recovery.reset_seconds, 86400u);
  EXPECT_TRUE(events->HasSource("TovNetService"));

  size_t calls = mgr->calls.size();
  EXPECT_EQ(Run({"install"}), 1);
  EXPECT_EQ(err.str(), "🔴 TovNetService 已经装过了 —— 先 uninstall\n");
  // One more call proves that the second install stopped before Create and left the existing
  // configuration alone.
  EXPECT_EQ(mgr->calls.size(), calls + 1);  // only the open

  // Reinstall over a kept event source: no warning; a failed recovery only warns.
  mgr->services.clear();
  mgr->fail["recovery"] = scm::SysError(scm::kErrAccessDenied);
  // No blank in this path, so it must be stored without quotes.
  exe = "/usr/bin/tov-service";
  EXPECT_EQ(Run({"install"}), 0);
  EXPECT_EQ(out.str(),
            "⚠️ 自动重启没配上（Access is denied.）—— 服务装好了，但崩了不会自己起来\n"
            "✅ 已装上 TovNetService\n   exe: /usr/bin/tov-service\n   下一步：tov-service start\n");
  EXPECT_EQ(mgr->services.at("TovNetService").cfg.binary_path, "/usr/bin/tov-service");
}

TEST_F(ConsoleTest, AdministratorWordsFailWithoutRights) {
  deny = true;
  // cleanup is not in the list because it never connects to the service manager.
  for (const char* w : {"install", "uninstall", "start", "stop"}) {
    EXPECT_EQ(Run({w}), 1) << w;
    EXPECT_EQ(err.str(), "🔴 连不上服务管理器（要管理员）：Access is denied.\n") << w;
  }
  // status needs none.
  EXPECT_EQ(Run({"status"}), 0);
  EXPECT_EQ(out.str(), "TovNetService：没装\n");
}

TEST_F(ConsoleTest, StartStopStatusAndTheWaitLimit) {
  EXPECT_EQ(Run({"start"}), 1);
  EXPECT_EQ(err.str(), "🔴 TovNetService 没装：The specified service does not exist as an installed service.\n");
  ASSERT_EQ(Run({"install"}), 0);
  EXPECT_EQ(Run({"start"}), 0);
  EXPECT_EQ(out.str(), "✅ 已启动\n");
  EXPECT_EQ(Run({"status"}), 0);
  EXPECT_EQ(out.str(), "TovNetService\n  状态: 运行中\n  启动: 自动\n  exe : \"/opt/Tov Net/tov-service\"\n");
  // The fake now stays in the stopping state after a stop request, so waitState must run into its
  // limit.
  mgr->after_stop = scm::kStopPending;
  auto t0 = now;
  EXPECT_EQ(Run({"stop"}), 1);
  EXPECT_EQ(err.str(), "🔴 等了 30s 还停在 正在停止（想要 已停止）\n");
  // Measured on the fake clock: 150 pauses of 200 ms make the 30 s.
  EXPECT_GE(now - t0, 30s);
  mgr->after_stop.reset();
  EXPECT_EQ(Run({"stop"}), 0);
  EXPECT_EQ(out.str(), "✅ 已停止\n");
  mgr->fail["start"] = scm::SysError(scm::kErrAlreadyRunning);
  EXPECT_EQ(Run({"start"}), 1);
  EXPECT_EQ(err.str(), "🔴 起不来：An instance of the service is already running.\n");
  EXPECT_EQ(stateName(9), "未知(9)");
  // 0 is what status shows as the start type when it cannot read the configuration.
  EXPECT_EQ(startTypeName(0), "未知(0)");
}

TEST_F(ConsoleTest, UninstallOfAServiceThatRefusesToStopStillDeletes) {
  ASSERT_EQ(Run({"install"}), 0);
  ASSERT_EQ(Run({"start"}), 0);
  // The refusal must cost a warning only: the service and its event source are still removed and
  // the exit code stays 0.
  mgr->fail["stop"] = scm::SysError(scm::kErrCannotAcceptControl);
  EXPECT_EQ(Run({"uninstall"}), 0);
  EXPECT_EQ(out.str(),
            "⚠️ 停不下来（The service cannot accept control messages at this time.），继续删\n"
            "✅ 已卸掉 TovNetService\n"
            "没有残留路由\n"
            "没有残留适配器\n");
  EXPECT_TRUE(mgr->services.empty());
  EXPECT_FALSE(events->HasSource("TovNetService"));
  EXPECT_EQ(Run({"uninstall"}), 1);
  // Only the beginning is compared, since the system's own message follows it.
  EXPECT_TRUE(err.str().starts_with("🔴 TovNetService 没装："));
}

TEST_F(ConsoleTest, CleanupOnACleanMachineAndWithLeftovers) {
  EXPECT_EQ(Run({"cleanup"}), 0);
  EXPECT_EQ(out.str(), "没有残留路由\n没有残留适配器\n");
  // A journal with one route still there, a rule and an adapter left behind (a tunnel child
  // that ended with its service: the routes into the adapter go with it).
  uint64_t luid = platform::win::MakeLuid(3, 6);
  wintun::PhysicalRoute phys{luid, 3, *platform::win::IpAddr::Parse("192.168.1.1"), 0, "eth0", {}};
  // Uses the same journal file and route table as the cleanup word, so what is recorded here is
  // what its sweep finds.
  wintun::Leftovers j(dir / "routes.json", &routes);
  ASSERT_TRUE(j.Record(phys, *platform::win::IpPrefix::Parse("203.0.113.7/32")));
  // The table entry repeats the interface, prefix and next hop of the recorded route, so the
  // journal's route is really present when the sweep runs.
  routes.routes = {{luid, 3, *platform::win::IpPrefix::Parse("203.0.113.7/32"), phys.NextHop, 1}};
  ASSERT_TRUE(wintun::SetNRPT("172.19.0.53", dns));
  adapterLeft = true;
  EXPECT_EQ(Run({"cleanup"}), 0);
  // The first line comes from the sweep through its callback; the other three are printed by
  // cleanup itself.
  EXPECT_EQ(out.str(),
            "清掉了上次留下的 1 条路由残留 —— 说明上一次没有干净地停下来\n"
            "✅ 清掉 1 条残留路由\n"
            "✅ 删掉了查网址的 NRPT 规则\n"
            "✅ 清掉了一块残留的 tov-tun 适配器（连同指进它的路由）\n");
  EXPECT_TRUE(routes.routes.empty());
  EXPECT_FALSE(adapterLeft);
  // An adapter that cannot be removed is said, and the word still succeeds.
  adapterLeft = true;
  // Replaces the hook that succeeded. removeDevice fails as well, so the adapter stays and cleanup
  // has to report it.
  h.adapters.takeOverAndClose = [](const std::string&, const platform::win::Guid&) -> base::Result<void> {
    return base::Fail("busy");
  };
  EXPECT_EQ(Run({"cleanup"}), 0);
  EXPECT_NE(
      out.str().find("⚠️ 清残留适配器时出了点问题：接管残留适配器 tov-tun 失败（busy）"),
      std::string::npos)
      << out.str();
}

TEST_F(ConsoleTest, ReportUninstallAlwaysExitsZero) {
  EXPECT_EQ(Run({"report-uninstall"}), 0);
  EXPECT_TRUE(out.str().starts_with("拿不到机器标识，不报（")) << out.str();
  // Proves that nothing was sent when no identifier could be read.
  EXPECT_TRUE(pinged.empty());
  ASSERT_TRUE(reg->CreateKey(R"(SOFTWARE\Microsoft\Cryptography)"));
  // The blank and the line break around the value must be trimmed: the identifier sent is
  // win-1234-abcd.
  ASSERT_TRUE(reg->SetString(R"(SOFTWARE\Microsoft\Cryptography)", "MachineGuid", " 1234-abcd \n"));
  ping_fails = true;
  EXPECT_EQ(Run({"report-uninstall"}), 0);
  EXPECT_EQ(out.str(), "卸载报到没报上去（不影响卸载）：dial tcp: i/o timeout\n");
  EXPECT_EQ(pinged, "win-1234-abcd");
  ping_fails = false;
  EXPECT_EQ(Run({"report-uninstall"}), 0);
  EXPECT_EQ(out.str(), "已报：这台卸载了\n");
}

// Each process that captures writes its banner below what is there; nothing is truncated.
TEST(CaptureCrashTest, BannersAppendAndStderrLandsInTheFile) {
  base::testkit::TempDir dir;
  // Neither directory exists yet, so the test also needs captureCrash to create the path.
  auto sub = dir / "a" / "b";
  for (int round = 0; round < 2; ++round) {
    // A child process keeps the redirected stderr away from the test runner, and two children
    // stand for two starts of the service.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      captureCrash(sub);
      std::fprintf(stderr, "panic: round %d\n", round);
      std::fflush(stderr);
      ::_exit(3);
    }
    int st = 0;
    // Waiting here finishes one round before the next begins, which fixes the order of the banners
    // checked below.
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  }
  auto text = base::ReadFile(sub / "service-stderr.log");
  ASSERT_TRUE(text);
  size_t first = text->find("\n=== 服务启动 ");
  size_t second = text->find("\n=== 服务启动 ", first + 1);
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  // The banner starts with its line break, so offset 0 means nothing was written before it.
  EXPECT_EQ(first, 0u);
  // Each message must follow its own banner: round 0 before the second one, round 1 after it.
  EXPECT_LT(text->find("panic: round 0"), second);
  EXPECT_GT(text->find("panic: round 1"), second);
  EXPECT_NE(text->find("（下面如果有东西，那就是崩溃现场）===\npanic: round 0\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((sub / "service-stderr.log").c_str(), &st), 0);
  // The log must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(crashBanner("2025-01-31 08:05:09"),
            "\n=== 服务启动 2025-01-31 08:05:09（下面如果有东西，那就是崩溃现场）===\n");
}

}  // namespace
}  // namespace tov::service
