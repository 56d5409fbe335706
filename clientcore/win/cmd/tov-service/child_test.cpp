// The tunnel child with real processes: the service binary itself for the child's own
// failures, a test build of the child (the core with stand-ins for the inbound manager and
// the SOCKS outbound) inside a namespace of the test's own for a running core, and small
// shell children for the parent's handling of what a child may do.
#include "clientcore/win/cmd/tov-service/child.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "clientcore/tovcore/rules.h"
#include "clientcore/tovcore/testing/dns_peer.h"
#include "clientcore/tovcore/testing/netns_udp.h"
#include "platform/netstack/testing/netns.h"

namespace tov::service {
namespace {

namespace fs = std::filesystem;
namespace nst = platform::netstack::testing;
using namespace std::chrono_literals;
// For children that must end (or answer) by themselves: far beyond what any needs.
constexpr std::chrono::milliseconds kPatient = 30s;

class TunnelChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tov-child-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The service binary captures its standard error into the data directory below.
    ::setenv("ProgramData", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  std::string stderrLog() {
    std::ifstream f(dir_ / "TovNet" / "service-stderr.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Runs the service binary's child with `input` on its standard input: its exit code.
  int runRaw(const std::string& input) {
    auto p = spawnChild(TOV_SERVICE_BIN, {"tunnel"});
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return -1;
    if (!input.empty()) {
      EXPECT_EQ(::write(p->in, input.data(), input.size()), ssize_t(input.size()));
    }
    ::close(p->in);
    char b[256];
    while (::read(p->out, b, sizeof b) > 0) {
    }
    ::close(p->out);
    int st = 0;
    ::waitpid(p->pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  fs::path dir_;
};

TEST_F(TunnelChildTest, UnreadableStartRecordsEndTheChildWithOne) {
  struct Case {
    std::string input;
    std::string logged;
  } cases[] = {
      {"", "子进程读不到启动配置：EOF"},
      {"not json\n", "子进程解不开启动配置："},
      {R"({"config":{},"phys_index":"one"})", "子进程解不开启动配置："},  // no line feed: still the first line
      {R"({"config":{},"threat":{"on":"yes"}})"
       "\n",
       "子进程解不开启动配置：threat:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    fs::remove_all(dir_ / "TovNet");
    EXPECT_EQ(runRaw(c.input), 1);
    EXPECT_NE(stderrLog().find(c.logged), std::string::npos) << stderrLog();
  }
}

TEST_F(TunnelChildTest, ACoreThatNeverStartsFailsWithTheChildsText) {
  tunnelChild::Options o;
  o.exe = TOV_SERVICE_BIN;
  auto c = startTunnelChild(R"({"protocol":"socks","host":"h","port":1})", 1, std::nullopt, {}, o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "核心启动失败（试了 8 次）: tovcore: socks 出站缺账号或密码");
}

TEST_F(TunnelChildTest, ANonObjectConfigIsRefusedBeforeAnyChild) {
  auto c = startTunnelChild("[1,2]", 1, std::nullopt, {}, {});
  ASSERT_FALSE(c);
}

TEST_F(TunnelChildTest, WhatAChildSaysAtStart) {
  struct Case {
    const char* name;
    std::string body;
    std::string err;  // empty: the start succeeds
    std::string or_err = {};
  } cases[] = {
      {"log_first", "read l; printf 'core log line\\r\\n\\n'; echo '[1]'; echo '{\"ok\":true}'; cat >/dev/null", ""},
      {"refused", "read l; echo '{\"ok\":false,\"err\":\"boom: no adapter\"}'; exit 1", "boom: no adapter"},
      // Whichever the parent notices first: the exit or the end of the output.
      {"silent_exit", "read l; exit 3", "隧道子进程还没说话就退了（看 service-stderr.log）",
       "子进程没说清起没起来: EOF"},
      {"closed_output", "exec >&-; read l; sleep 5", "子进程没说清起没起来: EOF"},
      {"hangs", "exec sleep 30", "隧道子进程 300ms 没起来"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnelChild::Options o;
    o.exe = script(c.name, c.body);
    // Only the child that never answers waits out the short limit; a loaded machine can take
    // longer than that to start a shell, and the others must not fail for it.
    o.readyWait = c.err == "隧道子进程 300ms 没起来" ? 300ms : kPatient;
    o.stopWait = kPatient;
    auto child = startTunnelChild(R"({"protocol":"socks"})", 7, std::nullopt, {}, o);
    if (c.err.empty()) {
      ASSERT_TRUE(child) << child.error().Text();
      std::vector<std::string> logs;
      (*child)->stop([&](const std::string& l) { logs.push_back(l); });
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0].rfind("隧道子进程 " + std::to_string((*child)->pid()) + " 自己退了（用了 ", 0), 0u) << logs[0];
      EXPECT_TRUE(WIFEXITED((*child)->status()));
    } else {
      ASSERT_FALSE(child);
      if (child.error().Text() != c.or_err) {
        EXPECT_EQ(child.error().Text(), c.err);
      }
    }
  }
}

TEST_F(TunnelChildTest, ThreatUpdatesGoInAndBlockReportsComeOut) {
  // The child echoes every line it receives to a file and reports one block.
  const fs::path got = dir_ / "got";
  tunnelChild::Options o;
  o.stopWait = kPatient;
  o.exe = script("echoer",
                 "read l; echo \"$l\" > " + got.string() +
                     "; echo '{\"ok\":true}'; echo 'noise'; echo '{\"blocked\":{\"site\":\"bad.test\",\"cat\":2}}'; "
                     "while read l; do echo \"$l\" >> " +
                     got.string() + "; done");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, int>> blocked;
  childThreat start{"/lists/a.tthr", true, {"ok.test"}};
  auto child = startTunnelChild(R"({"protocol":"socks","host":"h"})", 42, start,
                                [&](const std::string& site, int cat) {
                                  std::lock_guard lk(mu);
                                  blocked.emplace_back(site, cat);
                                  cv.notify_all();
                                },
                                o);
  ASSERT_TRUE(child) << child.error().Text();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !blocked.empty(); }));
    EXPECT_EQ(blocked[0], (std::pair<std::string, int>{"bad.test", 2}));
  }
  (*child)->sendThreat(childThreat{"", false, {}});
  (*child)->stop({});
  ASSERT_TRUE((*child)->waitDone(0ms));
  std::ifstream f(got);
  std::string first, second;
  std::getline(f, first);
  std::getline(f, second);
  EXPECT_EQ(first, R"({"config":{"protocol":"socks","host":"h"},"phys_index":42,)"
                   R"("threat":{"list":"/lists/a.tthr","on":true,"allow":["ok.test"]}})");
  EXPECT_EQ(second, R"({"threat":{"list":"","on":false}})");
  // A write to a child that is gone is ignored.
  (*child)->sendThreat(start);
}

TEST_F(TunnelChildTest, AChildThatIgnoresTheEndOfItsInputIsKilled) {
  tunnelChild::Options o;
  o.exe = script("stubborn", "read l; echo '{\"ok\":true}'; exec sleep 30");
  o.stopWait = 300ms;
  auto child = startTunnelChild(R"({})", 1, std::nullopt, {}, o);
  ASSERT_TRUE(child) << child.error().Text();
  std::vector<std::string> logs;
  (*child)->stop([&](const std::string& l) { logs.push_back(l); });
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "隧道子进程 300ms 内没自己退，杀掉（适配器由系统收回）");
  ASSERT_TRUE((*child)->waitDone(0ms));
  EXPECT_TRUE(WIFSIGNALED((*child)->status()));
}

// Whether the process runs (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A child never outlives its parent process, even when it reads nothing and ignores every
// polite signal; and it lives as long as the parent, also when the thread that started it
// ended long before.
TEST_F(TunnelChildTest, AChildEndsWithItsParentAndOnlyThen) {
  const std::string hung = script("hung", "trap '' HUP INT TERM PIPE; exec sleep 60");
  auto parent = spawnChild(CHILD_TESTBIN, {"parent", hung});
  ASSERT_TRUE(parent) << parent.error().Text();
  std::string line;
  char c;
  while (::read(parent->out, &c, 1) == 1 && c != '\n') line += c;
  const pid_t child = static_cast<pid_t>(std::atoi(line.c_str()));
  ASSERT_GT(child, 0) << line;
  std::this_thread::sleep_for(300ms);  // the starting thread has ended by now
  EXPECT_TRUE(running(child));
  ASSERT_EQ(::kill(parent->pid, SIGKILL), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(parent->pid, &st, 0), parent->pid);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (running(child) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running(child));
  if (running(child)) ::kill(child, SIGKILL);
  ::close(parent->in);
  ::close(parent->out);
}

// Links of the child's descriptors.
std::vector<std::string> fdLinks(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto t = fs::read_symlink(e.path(), ec);
    if (!ec) out.push_back(e.path().filename().string() + " -> " + t.string());
  }
  return out;
}

TEST_F(TunnelChildTest, TheCoreRunsInTheChildAndEndsWithIt) {
  if (auto why = nst::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
  auto ns = nst::NetnsTun::CreateEmpty();
  ASSERT_TRUE(ns) << ns.error().Text();
  // A descriptor the parent leaves open across exec: the child must not have it.
  const fs::path marker = dir_ / "marker";
  std::ofstream(marker) << "x";
  int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);

  tunnelChild::Options o;
  o.exe = CHILD_TESTBIN;
  // The child exits by itself here; under the sanitizers on a loaded machine that can take
  // longer than the service's own limit.
  o.stopWait = kPatient;
  ::setenv("TOV_TEST_FAIL_STARTS", "2", 1);  // the third try starts the core
  const std::string desc = R"({"protocol":"socks","host":"198.51.100.9","port":1080,"params":{"login":"u","pass":"p"},)"
                           R"("mtu":1420,"log_level":"warning"})";
  base::Result<std::shared_ptr<tunnelChild>> child = base::Fail("not run");
  ASSERT_TRUE((*ns)->RunInside([&] { child = startTunnelChild(desc, 1, childThreat{"", true, {}}, {}, o); }));
  ::unsetenv("TOV_TEST_FAIL_STARTS");
  ::close(leaked);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ(nst::RunProgram({"ip", "-n", (*ns)->name(), "link", "show", "tov-tun"}), 0);
  for (const auto& l : fdLinks((*child)->pid())) EXPECT_EQ(l.find(marker.string()), std::string::npos) << l;

  std::vector<std::string> logs;
  (*child)->stop([&](const std::string& l) { logs.push_back(l); });
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("自己退了"), std::string::npos) << logs[0];
  int st = (*child)->status();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);

  // A new child takes the adapter name again after the first one ended without stopping its core.
  ASSERT_TRUE((*ns)->RunInside([&] { child = startTunnelChild(desc, 1, std::nullopt, {}, o); }));
  ASSERT_TRUE(child) << child.error().Text();
  (*child)->kill();
  EXPECT_TRUE(WIFSIGNALED((*child)->status()));
}

// A threat list of one site: the list file's header and one sorted entry.
std::string OneSiteList(const std::string& site, int category) {
  auto put = [](std::string& b, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  std::string b = "TTHR";
  put(b, 1, 4);
  put(b, 1, 4);
  put(b, 0, 4);
  b.append(8, '\0');
  put(b, (tovcore::fnv1a(site) & ~uint64_t{3}) | uint64_t(category), 8);
  return b;
}

TEST_F(TunnelChildTest, TheChildsGuardReportsABlockedSite) {
  if (auto why = nst::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
  auto ns = nst::NetnsTun::CreateEmpty();
  ASSERT_TRUE(ns) << ns.error().Text();
  const fs::path list = dir_ / "threat.bin";
  std::ofstream(list, std::ios::binary) << OneSiteList("ads.test", 2);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, int>> blocked;
  tunnelChild::Options o;
  o.exe = CHILD_TESTBIN;
  // The child exits by itself here; under the sanitizers on a loaded machine that can take
  // longer than the service's own limit.
  o.stopWait = kPatient;
  auto starter = processChildStarter(o);
  const std::string desc =
      R"({"protocol":"socks","host":"198.51.100.9","port":1080,"params":{"login":"u","pass":"p"},)"
      R"("mtu":1420,"log_level":"warning","protect":{"upstream":"127.0.0.1:53","fake_dns":"172.19.0.53"}})";
  base::Result<std::shared_ptr<tunnelChildHandle>> child = base::Fail("not run");
  ASSERT_TRUE((*ns)->RunInside([&] {
    child = starter->Start(desc, 1, childThreat{list.string(), true, {}}, [&](const std::string& site, int cat) {
      std::lock_guard lk(mu);
      blocked.emplace_back(site, cat);
      cv.notify_all();
    });
  }));
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE(tovcore::testing::RouteIntoTun(**ns));

  auto a =
      tovcore::testing::ExchangeInside(**ns, "172.19.0.53", 53, tovcore::testing::Query(0x2222, "www.ads.test", 1));
  ASSERT_TRUE(a);
  EXPECT_EQ(tovcore::testing::LastA(a->bytes), "0.0.0.0");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !blocked.empty(); }));
    EXPECT_EQ(blocked[0], (std::pair<std::string, int>{"ads.test", 2}));
  }
  // A threat update to the running child; then the end of its input ends it cleanly.
  (*child)->sendThreat(childThreat{"", false, {}});
  (*child)->stop({});
  EXPECT_TRUE((*child)->waitDone(0ms));
  auto* process = dynamic_cast<tunnelChild*>(child->get());
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(WIFEXITED(process->status()) && WEXITSTATUS(process->status()) == 0) << process->status();
}

}  // namespace
}  // namespace tov::service
