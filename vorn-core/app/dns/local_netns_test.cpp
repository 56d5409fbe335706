// The localhost name server through the system resolver of a network namespace of the
// test's own: dnsmasq answers on 127.0.0.1:53 inside it, and a child process of this test
// enters it with its own /etc/resolv.conf bind-mounted over the host's, as ip netns exec
// does, and asks through the DNS feature.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/testing.h"
#include "platform/netstack/testing/netns.h"
#include "vorn-core/app/dns/dns.h"
#include "vorn-core/app/dns/testing/dnsmasq.h"
#include "vorn-core/common/log/log.h"

extern char** environ;

namespace vorn::app::dns {
namespace {

using namespace std::chrono_literals;
namespace nst = platform::netstack::testing;

constexpr const char* kChildEnv = "TOV_DNS_LOCAL_NETNS_CHILD";

// A program started with its arguments prepared before the fork; killed with the test.
pid_t Start(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Runs this test binary's inside half in the namespace with `resolv` as its resolv.conf;
// its exit status.
int RunInside(const std::string& netns, const std::string& resolv) {
  const std::string nspath = "/run/netns/" + netns;
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=LocalDnsNetns.InsideTheNamespace";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.push_back(std::string(kChildEnv) + "=1");
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only system calls from here on: the child of a threaded process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWNS) != 0) _exit(90);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) _exit(91);
    const int fd = open(nspath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(92);
    if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) _exit(93);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LocalDnsNetns, TheNamespacesResolverAnswersTheLocalServer) {
  if (std::getenv(kChildEnv)) GTEST_SKIP();
  if (auto why = nst::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
  if (!testing::Dnsmasq::Available()) GTEST_SKIP() << "needs dnsmasq";
  auto ns = nst::NetnsTun::CreateEmpty();
  ASSERT_TRUE(ns) << ns.error().Text();
  const pid_t server =
      Start({"ip", "netns", "exec", (*ns)->name(), "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
             "--no-resolv", "--no-hosts", "--bind-interfaces", "--user=root", "--listen-address=127.0.0.1", "--port=53",
             "--pid-file=", "--local=/netns.test/", "--host-record=svc.netns.test,10.77.0.9,fd00:77::9",
             "--host-record=v4only.netns.test,10.77.0.10"});
  ASSERT_GT(server, 0);
  // dnsmasq binds TCP with UDP: a TCP connect inside the namespace shows it is ready.
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    ASSERT_TRUE((*ns)->RunInside([&] {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ready = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      close(fd);
    }));
    if (!ready) usleep(20000);
  }
  ASSERT_TRUE(ready) << "dnsmasq did not start in " << (*ns)->name();
  const auto resolv = std::filesystem::temp_directory_path() / ("resolv-" + (*ns)->name() + ".conf");
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n";
  EXPECT_EQ(RunInside((*ns)->name(), resolv.string()), 0);
  std::filesystem::remove(resolv);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
}

class LocalLogs final : public log::Handler {
 public:
  void Handle(log::MessagePtr m) override {
    if (auto d = std::dynamic_pointer_cast<const log::DNSLog>(m)) {
      std::lock_guard lk(mu);
      records.push_back(*d);
    }
  }
  std::mutex mu;
  std::vector<log::DNSLog> records;
};

boost::asio::awaitable<base::Result<LookupResult>> LookUp(std::shared_ptr<DNS> d, std::string name, IPOption o) {
  co_return co_await d->LookupIP(base::Context::Background(), name, o);
}

// Run by the test above, inside the namespace.
TEST(LocalDnsNetns, InsideTheNamespace) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "run inside the namespace by the test above";
  auto logs = std::make_shared<LocalLogs>();
  log::RegisterHandler(logs);
  // No name server configured: the feature asks the system resolver.
  auto d = DNS::New(base::Context::Background(), Config(), {});
  ASSERT_TRUE(d) << d.error().Text();
  const net::Address v4 = net::ParseAddress("10.77.0.9"), v6 = net::ParseAddress("fd00:77::9");
  struct Case {
    const char* name;
    IPOption option;
    std::vector<net::Address> want;  // empty: a failure
  };
  const Case cases[] = {
      {"svc.netns.test", {true, true, false}, {v4, v6}}, {"svc.netns.test.", {true, false, false}, {v4}},
      {"svc.netns.test", {false, true, false}, {v6}},    {"v4only.netns.test", {false, true, false}, {}},
      {"missing.netns.test", {true, true, false}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base::RunSync(LookUp(*d, c.name, c.option), 10000ms);
    ASSERT_TRUE(r) << r.error().Text();
    if (c.want.empty()) {
      EXPECT_FALSE(*r);
      continue;
    }
    ASSERT_TRUE(*r) << r->error().Text();
    auto got = (*r)->IPs;
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.String() < b.String(); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ((*r)->TTL, 300u);
  }
  log::RegisterHandler(nullptr);
  std::lock_guard lk(logs->mu);
  ASSERT_EQ(logs->records.size(), 3u);
  EXPECT_EQ(logs->records[0].Server, "localhost");
  EXPECT_EQ(logs->records[0].Domain, "svc.netns.test");
  EXPECT_EQ(logs->records[0].Status, "got answer:");
  EXPECT_EQ(logs->records[0].Result.size(), 2u);
}

}  // namespace
}  // namespace vorn::app::dns
