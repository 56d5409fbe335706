// The supervisor's socket against clients that try to hold it up: many connections, endless
// lines, clients that never read, and a descriptor limit. Runs the real supervisor program;
// needs root, to connect also as an ordinary account (uid and gid 1000) from a child process.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.h"
#include "platform/win/scm/supervisor.h"

namespace platform::win::scm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kUser = 1000;

int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), std::min(path.size(), sizeof(sa.sun_path) - 1));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the supervisor closed the connection within `limit` (end of stream or reset).
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char b[4096];
    ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// Sends `bytes` (as much as the socket takes without waiting when `partial`); false when the
// supervisor closed the connection meanwhile.
bool Send(int fd, const std::string& bytes, bool partial = false) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | (partial ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return partial && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// One request and its answer line, within `limit`; empty when none came.
std::string Ask(int fd, const std::string& line, std::chrono::milliseconds limit = 5000ms) {
  if (!Send(fd, line + "\n")) return "";
  std::string in;
  const auto until = Clock::now() + limit;
  while (in.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
    char b[4096];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return "";
    in.append(b, static_cast<size_t>(n));
  }
  return in.substr(0, in.find('\n'));
}

// Runs `fn` as the ordinary account in a child process and gives what it returned (-1 when
// it could not become that account). With `hold`, the child then keeps what it opened until
// the test ends.
class AsUser {
 public:
  explicit AsUser(std::function<int()> fn, bool hold = false) {
    int answer[2], stop[2];
    if (::pipe(answer) != 0 || ::pipe(stop) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(answer[0]);
      ::close(stop[1]);
      int r = -1;
      if (::setgroups(0, nullptr) == 0 && ::setgid(kUser) == 0 && ::setuid(kUser) == 0) r = fn();
      (void)!::write(answer[1], &r, sizeof r);
      char b;
      if (hold) (void)!::read(stop[0], &b, 1);
      ::_exit(0);
    }
    ::close(answer[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    if (::read(answer[0], &result_, sizeof result_) != sizeof result_) result_ = -2;
    ::close(answer[0]);
  }
  ~AsUser() {
    if (stop_ >= 0) ::close(stop_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  int result() const { return result_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  int result_ = -2;
};

// Whether a fresh connection of the ordinary account gets "hello" answered.
int UserHello(const std::string& sock) {
  int fd = Dial(sock);
  if (fd < 0) return 0;
  const bool ok = Ask(fd, R"({"op":"hello"})").find(R"("ok":true)") != std::string::npos;
  ::close(fd);
  return ok ? 1 : 0;
}

// Process time (user and system) of a process so far.
std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

class SupervisorSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Starts the supervisor over a fresh directory, with at most `files` descriptors when
  // given, and waits until it answers.
  void Start(rlim_t files = 0) {
    const std::string program = TOV_SCM_BIN;
    const std::string d = dir_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (files > 0) {
        rlimit l{files, files};
        ::setrlimit(RLIMIT_NOFILE, &l);
      }
      ::execl(program.c_str(), program.c_str(), d.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(base::testkit::Eventually([&] {
      int fd = Dial(sock_);
      if (fd < 0) return false;
      const bool ok = Ask(fd, R"({"op":"hello"})").find(R"("ok":true)") != std::string::npos;
      ::close(fd);
      return ok;
    })) << "the supervisor does not answer";
  }
  base::testkit::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path() / "scm";
  std::string sock_ = (dir_ / "scm.sock").string();
  pid_t pid_ = -1;
};

// How many of `fds` stay open once at least `closed` of them were closed (at most `limit`
// to wait for that), after a short while more for any further close.
int OpenAfterCloses(const std::vector<int>& fds, size_t closed, std::chrono::milliseconds limit) {
  std::vector<bool> gone(fds.size(), false);
  size_t n = 0;
  auto sweep = [&](std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    for (;;) {
      std::vector<pollfd> ps;
      std::vector<size_t> idx;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!gone[i]) {
          ps.push_back({fds[i], POLLIN, 0});
          idx.push_back(i);
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (ps.empty() || left <= 0 || ::poll(ps.data(), ps.size(), static_cast<int>(left)) <= 0) return;
      for (size_t k = 0; k < ps.size(); ++k) {
        if (!ps[k].revents) continue;
        char b[4096];
        ssize_t r = ::recv(ps[k].fd, b, sizeof b, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
          gone[idx[k]] = true;
          ++n;
        }
      }
      if (wait == limit && n >= closed) return;
    }
  };
  sweep(limit);
  sweep(300ms);
  int open = 0;
  for (size_t i = 0; i < fds.size(); ++i) open += gone[i] ? 0 : 1;
  return open;
}

// Another account gets a few connections at once, and loses them when it sends no whole
// request for a while; root is served meanwhile.
TEST_F(SupervisorSocketTest, ClientsOfOtherAccountsAreCappedAndTimedOut) {
  Start();
  const std::string sock = sock_;
  AsUser holder(
      [&] {
        std::vector<int> fds;
        for (int i = 0; i < 40; ++i) {
          int fd = Dial(sock);
          if (fd >= 0) fds.push_back(fd);
        }
        if (fds.size() != 40) return -3;
        return OpenAfterCloses(fds, 40 - kMaxUserClients, 20000ms);
      },
      true);
  EXPECT_EQ(holder.result(), static_cast<int>(kMaxUserClients));
  int fd = Dial(sock_);
  ASSERT_GE(fd, 0);
  EXPECT_NE(Ask(fd, R"({"op":"hello"})", 10000ms).find(R"("ok":true)"), std::string::npos)
      << "root is not served while another account holds its connections";
  ::close(fd);
  AsUser refused([&] { return UserHello(sock); });
  EXPECT_EQ(refused.result(), 0) << "the held connections leave no room for another one";
  // Once the held connections have been idle for kUserIdle they go, and another one is
  // served again.
  const auto until = Clock::now() + kUserIdle + 20s;
  int later = 0;
  while (later == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(500ms);
    AsUser again([&] { return UserHello(sock); });
    later = again.result();
  }
  EXPECT_EQ(later, 1) << "the idle connections were not closed";
}

// A line longer than its sender may send ends the connection; one within the limit is
// answered.
TEST_F(SupervisorSocketTest, LinesAreBounded) {
  Start();
  const std::string sock = sock_;
  struct Case {
    const char* what;
    bool root;
    size_t bytes;
    bool closed;
  } cases[] = {
      {"another account, 8 KiB", false, 8 << 10, true},
      {"root, 128 KiB", true, 128 << 10, true},
      {"another account, 2 KiB", false, 2 << 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A request whose name fills the line; the line's end only comes after the check.
    const std::string line = R"({"op":"hello","name":")" + std::string(c.bytes, 'x');
    auto closed = [&] {
      int fd = Dial(sock);
      const bool gone = !Send(fd, line) || ClosedWithin(fd, 2000ms);
      ::close(fd);
      return gone ? 1 : 0;
    };
    if (c.root) {
      EXPECT_EQ(closed(), c.closed ? 1 : 0);
    } else {
      AsUser user(closed);
      EXPECT_EQ(user.result(), c.closed ? 1 : 0);
    }
  }
  int fd = Dial(sock_);
  EXPECT_NE(Ask(fd, R"({"op":"hello","name":")" + std::string(32 << 10, 'x') + R"("})").find(R"("ok":true)"),
            std::string::npos);
  ::close(fd);
}

// Clients that send requests and never read the answers: the others are answered at once
// (the answers wait, bounded, and such a client is not read from meanwhile).
TEST_F(SupervisorSocketTest, AClientThatDoesNotReadHoldsNobodyUp) {
  Start();
  std::string flood;
  for (int i = 0; i < 20000; ++i)
    flood += R"({"op":"query","name":"nope"})"
             "\n";
  std::vector<int> stuck;
  for (int i = 0; i < 16; ++i) {
    int fd = Dial(sock_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send(fd, flood, true));
    stuck.push_back(fd);
  }
  // A supervisor that waited on each of them, even for a second, would keep a fresh client
  // waiting far longer than the bound of each answer here.
  for (int i = 0; i < 5; ++i) {
    for (int fd : stuck) (void)Send(fd, flood.substr(0, 64 << 10), true);
    int fd = Dial(sock_);
    ASSERT_GE(fd, 0);
    EXPECT_NE(Ask(fd, R"({"op":"hello"})", 6000ms).find(R"("ok":true)"), std::string::npos) << "round " << i;
    ::close(fd);
  }
  for (int fd : stuck) ::close(fd);
}

// At the descriptor limit the supervisor takes and closes what it cannot serve instead of
// spinning, and serves again once descriptors are free.
TEST_F(SupervisorSocketTest, TheDescriptorLimitDoesNotSpin) {
  Start(24);
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) {
    int fd = Dial(sock_);
    if (fd >= 0) held.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  const auto before = CpuTime(pid_);
  std::this_thread::sleep_for(1000ms);
  const auto spent = CpuTime(pid_) - before;
  EXPECT_LT(spent, 300ms) << "the supervisor spins at the descriptor limit";
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(base::testkit::Eventually([&] {
    int fd = Dial(sock_);
    const bool ok = fd >= 0 && Ask(fd, R"({"op":"hello"})", 1000ms).find(R"("ok":true)") != std::string::npos;
    if (fd >= 0) ::close(fd);
    return ok;
  }));
}

}  // namespace
}  // namespace platform::win::scm
