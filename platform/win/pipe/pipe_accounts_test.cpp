// The pipe directory with more than one account: root's pipes where only root writes, the
// pipes of the others in the shared directory, and names that another account took while
// nobody served them. Needs root, to act as an ordinary account (uid and gid 1000) in a child
// process.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/task.h"
#include "base/testing/testing.h"
#include "platform/win/pipe/pipe.h"

namespace asio = boost::asio;

namespace platform::win {
namespace {

using base::testkit::RunCo;

const base::Context bg;
constexpr std::string_view kServiceSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)";
constexpr uid_t kUser = 1000;

// A process of the ordinary account that serves a Unix socket at `path` (first making the
// directory `mkdir_first`, when given) until it is stopped. Only plain system calls run
// after the fork.
class Squatter {
 public:
  explicit Squatter(const std::string& path, const std::string& mkdir_first = "") {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      int err = EPERM;
      if (::setgroups(0, nullptr) == 0 && ::setgid(kUser) == 0 && ::setuid(kUser) == 0) {
        err = 0;
        if (!mkdir_first.empty() && ::mkdir(mkdir_first.c_str(), 0777) != 0) err = errno;
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, path.c_str(), std::min(path.size(), sizeof(sa.sun_path) - 1));
        if (err == 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 4) != 0)) {
          err = errno;
        }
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

class PipeAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // the other account reaches the run directory
    settings.run_dir = (dir.path() / "run").string();
    access = *ParseSddl(kServiceSddl);
  }
  base::Result<std::unique_ptr<PipeListener>> Make(std::string_view name = R"(\\.\pipe\tovnet-ctl)") {
    return PipeListener::Create(name, access, settings);
  }
  static uint32_t Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static uid_t Owner(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  std::string In(const std::string& name) const { return settings.run_dir + "/" + name; }

  // Root dials the name while the listener accepts: the uid the listener saw.
  static asio::awaitable<base::Result<uint32_t>> DialAndAccept(PipeListener* l, PipeSettings s) {
    auto accept = base::Spawn(l->Accept(bg));
    auto c = co_await DialPipe(bg, R"(\\.\pipe\tovnet-ctl)", s);
    if (!c) l->Close();
    auto accepted = co_await accept.Wait(bg);
    if (!c) co_return base::Fail(c.error());
    if (!accepted) co_return base::Fail(accepted.error());
    auto a = std::move(*accepted);
    if (!a) co_return base::Fail(a.error());
    const auto* server_end = dynamic_cast<PipeConn*>(a->get());
    co_return server_end ? server_end->Peer().uid : uint32_t{99999};
  }
  static asio::awaitable<base::Result<base::ConnPtr>> Dial(PipeSettings s, std::string name) {
    auto c = co_await DialPipe(bg, std::move(name), s);
    co_return c;
  }

  base::testkit::TempDir dir;
  PipeSettings settings;
  PipeAccess access;
};

// The service stopped, its pipe directory left behind: another account cannot make the
// service's name in it, only in the shared directory, where root does not talk to it; the
// service then starts and is the one its clients reach.
TEST_F(PipeAccountsTest, AnotherAccountCannotTakeTheServicesName) {
  {
    auto l = Make();
    ASSERT_TRUE(l.has_value()) << l.error().Text();
  }
  ASSERT_TRUE(base::testkit::Eventually([&] { return !std::filesystem::exists(In("tovnet-ctl")); }));
  EXPECT_EQ(Mode(settings.run_dir), 0755u);
  EXPECT_EQ(Mode(In("shared")), 01777u);
  Squatter in_place(In("tovnet-ctl"));
  EXPECT_EQ(in_place.result(), EACCES);
  Squatter shared(In("shared/tovnet-ctl"));
  ASSERT_EQ(shared.result(), 0);

  auto r = RunCo(Dial(settings, R"(\\.\pipe\tovnet-ctl)"));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().Is(std::errc::permission_denied)) << r->error().Text();
  EXPECT_NE(r->error().Text().find("served by uid 1000"), std::string::npos) << r->error().Text();

  auto l = Make();
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ((*l)->Path(), In("tovnet-ctl"));
  auto peer = RunCo(DialAndAccept(l->get(), settings));
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(peer->has_value()) << peer->error().Text();
  EXPECT_EQ(**peer, 0u);
}

// A pipe directory left open to all by an earlier version, where another account made the
// service's name and the shared directory its own while the service was stopped: the service
// starts all the same, closes the directory and moves what the other account made aside.
TEST_F(PipeAccountsTest, TheServiceTakesBackAnOpenDirectory) {
  ASSERT_EQ(::mkdir(settings.run_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(settings.run_dir.c_str(), 01777), 0);
  Squatter squat(In("tovnet-ctl"), In("shared"));
  ASSERT_EQ(squat.result(), 0);
  ASSERT_EQ(Owner(In("shared")), kUser);

  auto l = Make();
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ((*l)->Path(), In("tovnet-ctl"));
  EXPECT_EQ(Owner(In("tovnet-ctl")), 0u);
  EXPECT_EQ(Mode(settings.run_dir), 0755u);
  EXPECT_EQ(Owner(In("shared")), 0u);
  EXPECT_EQ(Mode(In("shared")), 01777u);
  bool aside = false;
  for (const auto& e : std::filesystem::directory_iterator(settings.run_dir)) {
    if (e.path().filename().string().starts_with("shared.stale-")) aside = Owner(e.path().string()) == kUser;
  }
  EXPECT_TRUE(aside);
  auto peer = RunCo(DialAndAccept(l->get(), settings));
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(peer->has_value()) << peer->error().Text();
  EXPECT_EQ(**peer, 0u);
}

// Root makes its pipes only in a directory that no other account controls.
TEST_F(PipeAccountsTest, RootRefusesARunDirectoryOfAnotherAccount) {
  ASSERT_EQ(::mkdir(settings.run_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(settings.run_dir.c_str(), kUser, kUser), 0);
  auto l = Make();
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().Is(std::errc::permission_denied)) << l.error().Text();
  EXPECT_NE(l.error().Text().find("belongs to uid 1000"), std::string::npos) << l.error().Text();
  EXPECT_FALSE(std::filesystem::exists(In("tovnet-ctl")));
}

// Any account may create a pipe, in the shared directory; a client talks only to a server of
// the system account or of its own.
TEST_F(PipeAccountsTest, AnyAccountMayCreateAPipeButOnlyTheSystemOrTheCallerIsTalkedTo) {
  auto l = Make();
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  Squatter squat(In("shared/squat"));
  ASSERT_EQ(squat.result(), 0);
  auto r = RunCo(Dial(settings, R"(\\.\pipe\squat)"));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().Is(std::errc::permission_denied)) << r->error().Text();
  EXPECT_FALSE(PipeBusyOrMissing(r->error()));
  EXPECT_NE(r->error().Text().find("served by uid 1000"), std::string::npos) << r->error().Text();
}

}  // namespace
}  // namespace platform::win
