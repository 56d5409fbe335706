// The executable and the supervisor in network namespaces of the test's own: routes left by a
// process killed while it had hijacked them are restored by `tov-service cleanup`, and the
// supervisor restarts a service whose process was killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/file.h"
#include "base/testing/testing.h"
#include "platform/netstack/testing/netns.h"
#include "platform/win/scm/scm.h"

namespace {

namespace nst = platform::netstack::testing;
namespace scm = platform::win::scm;
using namespace std::chrono_literals;

// Runs a shell command and returns what it printed, or an empty string if it could not be started.
// The exit status is dropped, so tests judge commands by their text.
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

class HostNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body but TearDown still runs; it then finds no pid file and
    // does nothing.
    if (auto why = nst::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
    auto ns = nst::NetnsTun::CreateEmpty();
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = std::move(*ns);
    n = ns_->name();
    ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "link", "add", "phys0", "type", "veth", "peer", "name", "phys0p"}), 0);
    ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "link", "set", "phys0", "up"}), 0);
    // A veth end has a carrier only while its peer is up too, so both ends are raised.
    ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "link", "set", "phys0p", "up"}), 0);
    ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "addr", "add", "10.50.0.2/24", "dev", "phys0"}), 0);
    ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "route", "add", "default", "via", "10.50.0.1", "metric", "5"}), 0);
  }
  void TearDown() override {
    // Stops a supervisor that a test left running and waits for its socket to vanish, so that it
    // is not still using the directory when `dir` is destroyed.
    auto pid = base::ReadFile(dir / "scm" / "scm.pid");
    if (pid) {
      ::kill(std::stoi(*pid), SIGTERM);
      (void)base::testkit::Eventually([&] { return !std::filesystem::exists(dir / "scm" / "scm.sock"); }, 10000ms);
    }
  }
  // A command inside the namespace with the test's state and pipe directories.
  std::string In(const std::string& cmd) {
    // The trailing redirection merges standard error into the output, so the error messages of the
    // commands can be compared as well.
    return "ip netns exec " + n + " env TOV_WIN_STATE_DIR=" + dir.path().string() +
           " TOV_PIPE_DIR=" + (dir / "run").string() + " " + cmd + " 2>&1";
  }
  std::string Routes() { return Output("ip -n " + n + " route show; ip -n " + n + " -6 route show"); }

  std::unique_ptr<nst::NetnsTun> ns_;
  std::string n;
  base::testkit::TempDir dir;
};

// What a killed tunnel leaves: the node's host route (journaled), and, when its device is the
// persistent tunnel adapter, the adapter with the routes that steer every packet into it.
TEST_F(HostNetnsTest, CleanupRestoresTheRoutesOfAKilledHijacker) {
  struct Case {
    const char* name;
    const char* arg;
    const char* dev;
    std::string said;  // the adapter line of cleanup
  } cases[] = {
      {"its own device", "", "tovk0", "没有残留适配器\n"},
      {"the tunnel adapter", "adapter", "tov-tun", "✅ 清掉了一块残留的 tov-tun 适配器（连同指进它的路由）\n"},
  };
  // Every case has to bring the routes back to this text, because the next one starts from the
  // same namespace.
  const std::string before = Routes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Output(In(TOV_SERVICE_BIN " cleanup")), "没有残留路由\n没有残留适配器\n");

    FILE* helper = ::popen(In(std::string(HIJACK_HELPER_BIN " ") + c.arg).c_str(), "r");
    ASSERT_NE(helper, nullptr);
    char line[128] = {};
    // Blocks until the helper reports, which it does only after hijacking the routes, so the
    // snapshot below cannot come too early. If the helper fails, its message lands in `line` and
    // is shown by the next assertion.
    ASSERT_NE(std::fgets(line, sizeof line, helper), nullptr);
    int pid = 0;
    ASSERT_EQ(std::sscanf(line, "ready %d", &pid), 1) << line;
    const std::string during = Routes();
    const std::string dev = std::string(" dev ") + c.dev;
    for (const std::string& want : {std::string("10.60.0.9 via 10.50.0.1 dev phys0"), "0.0.0.0/1" + dev,
                                    "128.0.0.0/1" + dev, "::/1" + dev, "8000::/1" + dev}) {
      EXPECT_NE(during.find(want), std::string::npos) << want << " in\n" << during;
    }
    // SIGKILL cannot be caught, so the helper gets no chance to undo anything. The pid is the one
    // it printed itself, not that of the shell started by popen.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ::pclose(helper);
    if (std::string(c.dev) == "tovk0") {
      // The device and its routes went with the process; the host route stayed.
      ASSERT_TRUE(base::testkit::Eventually([&] { return Routes().find("tovk0") == std::string::npos; }));
    } else {
      // A persistent device outlives the process that made it, so its routes must still be there
      // for cleanup to deal with.
      EXPECT_NE(Routes().find("0.0.0.0/1 dev tov-tun"), std::string::npos) << Routes();
    }
    EXPECT_NE(Routes().find("10.60.0.9 via 10.50.0.1"), std::string::npos);

    // The count is 1 in both cases because only the node's host route was journaled. The routes
    // into tov-tun go with the adapter and are reported in the adapter line.
    EXPECT_EQ(Output(In(TOV_SERVICE_BIN " cleanup")),
              "清掉了上次留下的 1 条路由残留 —— 说明上一次没有干净地停下来\n"
              "✅ 清掉 1 条残留路由\n" +
                  c.said);
    EXPECT_EQ(Routes(), before);
    // `ip link show` fails for a device that does not exist, so a nonzero status is the wanted
    // result in both cases.
    EXPECT_NE(nst::RunProgram({"ip", "-n", n, "link", "show", "tov-tun"}), 0);
    EXPECT_EQ(Output(In(TOV_SERVICE_BIN " cleanup")), "没有残留路由\n没有残留适配器\n");
  }
}

// Takes the service through install, start, crash, restart, stop and uninstall with the real
// executable, checking the console's texts and the supervisor's own view of the state.
TEST_F(HostNetnsTest, TheSupervisorRestartsAKilledServiceAfterFiveSeconds) {
  EXPECT_EQ(Output(In(TOV_SERVICE_BIN " status")), "TovNetService：没装\n");
  auto installed = Output(In(TOV_SERVICE_BIN " install"));
  ASSERT_NE(installed.find("✅ 已装上 TovNetService"), std::string::npos) << installed;
  EXPECT_NE(Output(In(TOV_SERVICE_BIN " install")).find("🔴 TovNetService 已经装过了 —— 先 uninstall"),
            std::string::npos);
  auto started = Output(In(TOV_SERVICE_BIN " start"));
  ASSERT_EQ(started, "✅ 已启动\n");
  auto st = Output(In(TOV_SERVICE_BIN " status"));
  EXPECT_EQ(st, "TovNetService\n  状态: 运行中\n  启动: 自动\n  exe : " TOV_SERVICE_BIN "\n");

  // A normal user asks too.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  // Mode 0711 lets other accounts pass through the directory without listing it. That is enough
  // for an unprivileged status query to give the same text, while stop is refused.
  EXPECT_EQ(Output(In("setpriv --reuid=65534 --regid=65534 --clear-groups " TOV_SERVICE_BIN " status")), st);
  EXPECT_EQ(Output(In("setpriv --reuid=65534 --regid=65534 --clear-groups " TOV_SERVICE_BIN " stop")),
            "🔴 连不上服务管理器（要管理员）：Access is denied.\n");

  scm::ConnectOptions o;
  o.dir = dir / "scm";
  // Connects to the supervisor already running for this state directory; if there were none, the
  // test should fail here and not start its own.
  o.start_supervisor = false;
  auto m = scm::Connect(o);
  ASSERT_TRUE(m) << m.error().Text();
  auto first = (*m)->Query("TovNetService");
  ASSERT_TRUE(first);
  ASSERT_GT(first->pid, 0);
  // The pipe answers while it runs.
  ASSERT_TRUE(std::filesystem::exists(dir / "run" / "tovnet-ctl"));

  ASSERT_EQ(::kill(static_cast<pid_t>(first->pid), SIGKILL), 0);
  // The stopped state lasts only until the restart, so it must be seen within the five-second
  // delay; the 3000 ms limit keeps the wait inside it.
  ASSERT_TRUE(base::testkit::Eventually(
      [&] {
        auto s = (*m)->Query("TovNetService");
        return s && s->state == scm::kStopped && s->exit_code == scm::kErrProcessAborted;
      },
      3000ms));
  // The clock starts when the stop is noticed, slightly after the real crash. If that takes 300
  // ms, a five-second delay measures as 4.7 s, hence the lower bound of 4500 ms below.
  auto crashed_at = std::chrono::steady_clock::now();
  std::optional<scm::ServiceStatus> again;
  ASSERT_TRUE(base::testkit::Eventually(
      [&] {
        auto s = (*m)->Query("TovNetService");
        // A running state alone is not proof of a restart; the pid must differ from that of the
        // killed process.
        if (s && s->state == scm::kRunning && s->pid != first->pid) again = *s;
        return again.has_value();
      },
      15000ms));
  // Not before the first recovery delay.
  EXPECT_GE(std::chrono::steady_clock::now() - crashed_at, 4500ms);

  EXPECT_EQ(Output(In(TOV_SERVICE_BIN " stop")), "✅ 已停止\n");
  auto stopped = (*m)->Query("TovNetService");
  ASSERT_TRUE(stopped);
  // A requested stop ends with code 0, unlike the aborted code recorded after the kill.
  EXPECT_EQ(stopped->exit_code, 0u);
  auto gone = Output(In(TOV_SERVICE_BIN " uninstall"));
  EXPECT_NE(gone.find("✅ 已卸掉 TovNetService"), std::string::npos) << gone;
  EXPECT_EQ(Output(In(TOV_SERVICE_BIN " status")), "TovNetService：没装\n");
  auto events = base::ReadFile(dir / "eventlog" / "TovNetService.log");
  ASSERT_TRUE(events);
  EXPECT_NE(events->find("服务已启动，管道在听："), std::string::npos);
  EXPECT_NE(events->find("收尾完成，用了 "), std::string::npos);
  auto crash = base::ReadFile(dir / "drive_c" / "ProgramData" / "TovNet" / "service-stderr.log");
  ASSERT_TRUE(crash);
  // One banner per service process, appended.
  size_t banners = 0;
  // Each search resumes one byte past the last hit, so no banner is counted twice.
  for (size_t at = crash->find("=== 服务启动 "); at != std::string::npos; at = crash->find("=== 服务启动 ", at + 1)) {
    ++banners;
  }
  // One banner comes from the first start and one from the restart. The console commands add none,
  // since they never call captureCrash.
  EXPECT_EQ(banners, 2u);
}

}  // namespace
