// The VLESS peer run as several processes sharing its port: every process listens before
// the peer says "ready", and none outlives the peer, whether it ends in order or is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "tests/fixtures/process.h"

namespace tests::e2e {
namespace {

namespace fx = tests::fixtures;
using base::testkit::Eventually;
using namespace std::chrono_literals;

const std::string kKey(64, '7');
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs a command; its standard output.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// True while `pid` runs (a zombie does not).
bool Alive(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The processes listening on the TCP port of 127.0.0.1.
std::set<pid_t> Listeners(uint16_t port) {
  std::set<pid_t> pids;
  const std::string out = Output("ss -Hltnp 'sport = :" + std::to_string(port) + "'");
  for (size_t at = out.find("pid="); at != std::string::npos; at = out.find("pid=", at + 4)) {
    pids.insert(static_cast<pid_t>(std::atoi(out.c_str() + at + 4)));
  }
  return pids;
}

// The exit status of the peer run with these arguments (-1 when it did not end normally).
int ExitStatus(std::vector<std::string> args) {
  args.insert(args.begin(), E2E_PEER_BIN);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, E2E_PEER_BIN, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class VlessProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fx::HaveProgram("ss")) GTEST_SKIP() << "needs ss";
    auto port = fx::FreePort("127.0.0.1");
    ASSERT_TRUE(port) << port.error().Text();
    port_ = *port;
    log_ = dir_.path() / "vless.log";
    auto p = fx::Process::Start(
        {E2E_PEER_BIN, "vless", "127.0.0.1:" + std::to_string(port_), kKey, kUuid, "--processes", "3"}, log_.string());
    ASSERT_TRUE(p) << p.error().Text();
    peer_ = std::move(*p);
    ASSERT_TRUE(Eventually([&] { return ReadAll(log_).find("ready") != std::string::npos || !peer_->Running(); }, 60s));
    ASSERT_NE(ReadAll(log_).find("ready"), std::string::npos) << ReadAll(log_);
    // Every process listens once the peer is ready: the peer itself does not.
    servers_ = Listeners(port_);
    ASSERT_EQ(servers_.size(), 3u) << Output("ss -Hltnp 'sport = :" + std::to_string(port_) + "'");
    EXPECT_EQ(servers_.count(peer_->pid()), 0u);
  }

  bool AllEnded() {
    for (pid_t s : servers_) {
      if (Alive(s)) return false;
    }
    return true;
  }

  base::testkit::TempDir dir_;
  std::filesystem::path log_;
  uint16_t port_ = 0;
  std::unique_ptr<fx::Process> peer_;
  std::set<pid_t> servers_;
};

TEST_F(VlessProcessesTest, EndingThePeerEndsEveryServer) {
  ::kill(peer_->pid(), SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !peer_->Running(); }, 30s));
  // The peer waits for its servers before it ends.
  EXPECT_TRUE(AllEnded());
  EXPECT_TRUE(Listeners(port_).empty());
}

TEST_F(VlessProcessesTest, KillingThePeerEndsEveryServer) {
  ::kill(peer_->pid(), SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !peer_->Running(); }, 30s));
  EXPECT_TRUE(Eventually([&] { return AllEnded(); }, 30s));
  EXPECT_TRUE(Eventually([&] { return Listeners(port_).empty(); }, 30s));
}

TEST(VlessPeerArgsTest, BadProcessCountsAreRefused) {
  const struct {
    std::vector<std::string> tail;
  } cases[] = {
      {{"--processes"}},       {{"--processes", "0"}}, {{"--processes", "-2"}},
      {{"--processes", "65"}}, {{"--processes", "x"}}, {{"vless", "extra", "--processes", "2"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"vless", "127.0.0.1:1", kKey, kUuid};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    std::string shown;
    for (const auto& a : c.tail) shown += a + " ";
    EXPECT_EQ(ExitStatus(args), 2) << shown;
  }
}

}  // namespace
}  // namespace tests::e2e
