// The whole client (tests/e2e/harness.h) against an ordinary local account (uid and gid 1000)
// that tries to keep the service from working.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/testing/testing.h"
#include "tests/e2e/harness.h"

namespace tests::e2e {
namespace {

using base::testkit::Eventually;
using namespace std::chrono_literals;

// A process of the ordinary account that serves a Unix socket at `path` until it is
// stopped. Only plain system calls run after the fork.
class Squatter {
 public:
  explicit Squatter(const std::string& path) {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      int err = EPERM;
      if (::setgroups(0, nullptr) == 0 && ::setgid(1000) == 0 && ::setuid(1000) == 0) {
        err = 0;
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, path.c_str(), std::min(path.size(), sizeof(sa.sun_path) - 1));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 4) != 0) err = errno;
      }
      (void)!::write(ready[1], &err, sizeof(err));
      char b;
      (void)!::read(stop[0], &b, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    if (::read(ready[0], &result_, sizeof(result_)) != sizeof(result_)) result_ = -1;
    ::close(ready[0]);
  }
  ~Squatter() {
    if (stop_ >= 0) ::close(stop_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // 0 once it serves; else the errno of what failed.
  int result() const { return result_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  int result_ = -1;
};

class HostileUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = WholeClient::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
    auto w = WholeClient::Start();
    ASSERT_TRUE(w) << w.error().Text();
    w_ = std::move(*w);
    // The ordinary account reaches the pipe directory.
    ASSERT_EQ(::chmod(w_->dir().c_str(), 0711), 0);
  }
  std::string Ping(const std::string& prefix = "") { return Output(w_->In(prefix + TOV_SERVICE_BIN " ping")); }

  std::unique_ptr<WholeClient> w_;
};

// While the service is stopped another account tries to take the control pipe's name: it
// cannot make it where the service's pipe lives, only in the shared folder, and the service
// starts again and answers root and that account alike.
TEST_F(HostileUsersTest, AnotherAccountCannotKeepTheServiceFromStarting) {
  const auto run = w_->dir() / "run";
  ASSERT_NE(Ping().find("✅ 连上了正在跑的服务"), std::string::npos);
  const std::string stopped = Output(w_->In(TOV_SERVICE_BIN " stop"));
  ASSERT_NE(stopped.find("✅ 已停止"), std::string::npos) << stopped;
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(run / "tovnet-ctl"); }));

  Squatter in_place((run / "tovnet-ctl").string());
  EXPECT_EQ(in_place.result(), EACCES);
  Squatter shared((run / "shared" / "tovnet-ctl").string());
  EXPECT_EQ(shared.result(), 0);
  // Nobody is talked to in the meantime.
  EXPECT_EQ(Ping().find("✅ 连上了正在跑的服务"), std::string::npos);

  // The old process may still be ending after it reported its stop (the sanitizers' exit
  // checks take a while on a busy machine); until it has, a start is refused.
  std::string started;
  EXPECT_TRUE(Eventually(
      [&] {
        started = Output(w_->In(TOV_SERVICE_BIN " start"));
        return started.find("already running") == std::string::npos;
      },
      15000ms));
  EXPECT_NE(started.find("✅ 已启动"), std::string::npos) << started << "\nthe service's events:\n" << w_->EventLog();
  EXPECT_TRUE(Eventually([&] { return Ping().find("✅ 连上了正在跑的服务") != std::string::npos; }, 15000ms)) << Ping();
  const std::string user = Ping("setpriv --reuid=1000 --regid=1000 --clear-groups ");
  EXPECT_NE(user.find("✅ 连上了正在跑的服务"), std::string::npos) << user;
}

}  // namespace
}  // namespace tests::e2e
