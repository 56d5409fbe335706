/*
 * Drives a Supervisor with requests, process exits and clock ticks that the tests supply
 * themselves, so no real service process runs and no test waits. A request passes through the
 * fixture's helpers with a user id and the fixture's clock, which moves when a test advances it.
 * The fake launcher hands out pids from 100, and the tests give those pids back as attaching or
 * exiting processes. Controls meant for the service land in a recorded list, and registrations
 * live in a temporary directory that further supervisors can load.
 */
#include "platform/win/scm/supervisor.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"

namespace platform::win::scm {
namespace {

using namespace std::chrono_literals;

class FakeLauncher : public Launcher {
 public:
  base::Result<int64_t> Launch(const ServiceConfig& cfg) override {
    // The name is recorded before the failure check, so a failed launch still counts as an
    // attempt, while next_pid advances on success alone.
    launched.push_back(cfg.name);
    if (fail) return base::Fail("no such file");
    return next_pid++;
  }
  std::vector<std::string> launched;
  int64_t next_pid = 100;
  bool fail = false;
};

ServiceConfig Svc() {
  ServiceConfig c;
  c.name = "TovNetService";
  c.display_name = "TovNet 网络加速服务";
  c.start_type = kAutoStart;
  // The inner quotes keep a path with a space together as one argument; the config query must
  // return them unchanged.
  c.binary_path = "\"/opt/tov net/tov-service\"";
  // The reset period is in seconds (86400 is one day) and the action delays are in milliseconds
  // (5000 is five seconds).
  c.recovery = {86400, {{kActionRestart, 5000}, {kActionRestart, 10000}, {kActionRestart, 30000}}};
  return c;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sup.send_control = [this](const std::string& name, const ControlMessage& m) {
      controls.push_back(name + " " + std::to_string(m.control));
      return true;
    };
  }
  // Uid 0 stands for the administrator; tests pass 1000 for an ordinary user.
  Response Do(Request r, uid_t uid = 0) { return sup.Handle(r, uid, t); }
  Request Op(std::string op, uint32_t control = 0) {
    Request r;
    r.op = std::move(op);
    r.name = "TovNetService";
    r.control = control;
    return r;
  }
  // A failed ASSERT here leaves this helper but not the calling test, which goes on and fails at
  // its own checks.
  void CreateAndStart() {
    Request c = Op("create");
    c.config = Svc();
    ASSERT_TRUE(Do(c).ok);
    ASSERT_TRUE(Do(Op("start")).ok);
  }
  base::testkit::TempDir dir;
  FakeLauncher launcher;
  // Declared after dir and launcher because members are built in that order and the constructor
  // takes both.
  Supervisor sup{dir.path(), launcher};
  std::vector<std::string> controls;
  base::MonoTime t{};
};

TEST_F(SupervisorTest, RegistrationsPersistAndNeedTheAdministrator) {
  Request c = Op("create");
  c.config = Svc();
  EXPECT_EQ(Do(c, 1000).code, kErrAccessDenied);
  Request hello = Op("hello");
  hello.full = true;
  EXPECT_EQ(Do(hello, 1000).code, kErrAccessDenied);
  hello.full = false;
  EXPECT_TRUE(Do(hello, 1000).ok);
  // An unprivileged query of an absent name reports the missing service, not a denied access.
  EXPECT_EQ(Do(Op("query"), 1000).code, kErrNoSuchService);
  ASSERT_TRUE(Do(c).ok);
  EXPECT_EQ(Do(c).code, kErrServiceExists);
  // Queries need no rights; a second supervisor over the directory sees the registration.
  EXPECT_TRUE(Do(Op("query"), 1000).ok);
  // Nothing is handed over in memory: the new supervisor knows the service through Load and the
  // shared directory.
  Supervisor again(dir.path(), launcher);
  again.Load();
  auto cfg = again.Handle(Op("config"), 1000, t);
  ASSERT_TRUE(cfg.ok);
  EXPECT_EQ(cfg.config->binary_path, Svc().binary_path);
  EXPECT_EQ(cfg.config->recovery.actions.size(), 3u);
  EXPECT_EQ(Do(Op("start"), 1000).code, kErrAccessDenied);
  EXPECT_EQ(Do(Op("control", kControlStop), 1000).code, kErrAccessDenied);
  ASSERT_TRUE(Do(Op("delete")).ok);
  EXPECT_EQ(Do(Op("open")).code, kErrNoSuchService);
  // The deletion must have reached the directory too, or this supervisor would bring the service
  // back.
  Supervisor third(dir.path(), launcher);
  third.Load();
  EXPECT_EQ(third.Handle(Op("open"), 0, t).code, kErrNoSuchService);
}

TEST_F(SupervisorTest, StatusReportsAndControls) {
  CreateAndStart();
  EXPECT_EQ(sup.StatusOf("TovNetService")->state, kStartPending);
  EXPECT_EQ(Do(Op("start")).code, kErrAlreadyRunning);
  // Only the started process may attach.
  EXPECT_FALSE(sup.Attach("TovNetService", 999));
  ASSERT_TRUE(sup.Attach("TovNetService", 100));
  // Not accepting stop yet.
  EXPECT_EQ(Do(Op("control", kControlStop)).code, kErrCannotAcceptControl);
  sup.Report("TovNetService", {kRunning, kAcceptStop | kAcceptShutdown, 0, false, 0, 0, 0});
  auto q = Do(Op("query"));
  EXPECT_EQ(q.status->state, kRunning);
  EXPECT_EQ(q.status->pid, 100);
  EXPECT_TRUE(Do(Op("control", kControlInterrogate), 1000).ok);
  EXPECT_TRUE(Do(Op("control", kControlStop)).ok);
  // The stop refused earlier is missing from the list: a control is checked against the accepted
  // set before it is sent.
  EXPECT_EQ(controls, (std::vector<std::string>{"TovNetService 4", "TovNetService 1"}));
  EXPECT_EQ(Do(Op("control", 99)).code, kErrInvalidControl);
  // A reported stop with an exit code is not restarted.
  sup.Report("TovNetService", {kStopped, 0, 1, false, 0, 0, 0});
  // The second argument is a wait status, with the exit code in the high byte: 1 << 8 is a normal
  // exit with code 1, and a bare 9 elsewhere is death by signal 9.
  sup.Exited(100, 1 << 8, t);
  EXPECT_EQ(sup.StatusOf("TovNetService")->state, kStopped);
  EXPECT_EQ(sup.StatusOf("TovNetService")->exit_code, 1u);
  EXPECT_FALSE(sup.NextDue());
  EXPECT_EQ(Do(Op("control", kControlStop)).code, kErrNotActive);
}

TEST_F(SupervisorTest, CrashesRestartAfterFiveTenThirtySecondsAndResetAfterADay) {
  CreateAndStart();
  struct Step {
    base::Duration wait;  // before the crash, since the last start
    base::Duration delay;
  } steps[] = {{1s, 5s}, {1s, 10s}, {1s, 30s}, {1s, 30s}, {25h, 5s}};
  int64_t pid = 100;
  for (const auto& s : steps) {
    t += s.wait;
    sup.Exited(pid, 9, t);  // killed
    auto st = sup.StatusOf("TovNetService");
    EXPECT_EQ(st->state, kStopped);
    EXPECT_EQ(st->exit_code, kErrProcessAborted);
    ASSERT_TRUE(sup.NextDue());
    EXPECT_EQ(*sup.NextDue() - t, s.delay);
    // One millisecond early must start nothing; the tick at exactly the due time must. The first
    // round crashes at 1s, is due at 6s and comes back as pid 101.
    sup.Tick(t + s.delay - 1ms);
    EXPECT_EQ(sup.StatusOf("TovNetService")->pid, 0);
    t += s.delay;
    sup.Tick(t);
    ++pid;
    EXPECT_EQ(sup.StatusOf("TovNetService")->pid, pid);
    EXPECT_EQ(sup.StatusOf("TovNetService")->state, kStartPending);
  }
  // A stop request cancels a pending restart.
  sup.Exited(pid, 9, t);
  ASSERT_TRUE(sup.NextDue());
  // The stop fails because no process is running, yet it still has to clear the scheduled restart.
  EXPECT_EQ(Do(Op("control", kControlStop)).code, kErrNotActive);
  EXPECT_FALSE(sup.NextDue());
}

TEST_F(SupervisorTest, DeleteWhileRunningForgetsAfterExit) {
  CreateAndStart();
  ASSERT_TRUE(Do(Op("delete")).ok);
  EXPECT_EQ(Do(Op("query")).code, kErrNoSuchService);
  // Deletion hides the service from requests at once, but its record lasts until the process
  // exits.
  sup.Exited(100, 9, t);  // a crash of a deleted service restarts nothing
  EXPECT_FALSE(sup.NextDue());
  EXPECT_FALSE(sup.StatusOf("TovNetService"));
  launcher.fail = true;
  Request c = Op("create");
  c.config = Svc();
  ASSERT_TRUE(Do(c).ok);
  EXPECT_EQ(Do(Op("start")).code, kErrStartFailed);
}

TEST(CommandLineTest, Split) {
  EXPECT_EQ(SplitCommandLine("\"/opt/a b/x\" run  -v"), (std::vector<std::string>{"/opt/a b/x", "run", "-v"}));
  EXPECT_EQ(SplitCommandLine("/usr/bin/x"), (std::vector<std::string>{"/usr/bin/x"}));
  EXPECT_TRUE(SplitCommandLine("  ").empty());
}

}  // namespace
}  // namespace platform::win::scm
