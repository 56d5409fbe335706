#include "platform/win/pipe/pipe.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/task.h"
#include "base/testing/testing.h"

namespace asio = boost::asio;

namespace platform::win {
namespace {

using base::Context;
using base::testkit::RunCo;
using namespace std::chrono_literals;

// The background context, bound to a name: no temporaries inside co_await expressions.
const Context bg;

constexpr std::string_view kServiceSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)";

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(PipeSddl, ServiceListGrantsTheThreeAccounts) {
  auto a = ParseSddl(kServiceSddl);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_TRUE(a->system);
  EXPECT_TRUE(a->administrators);
  EXPECT_TRUE(a->interactive);
  auto only_sy = ParseSddl("D:(A;;GA;;;SY)");
  ASSERT_TRUE(only_sy.has_value());
  EXPECT_TRUE(only_sy->system);
  EXPECT_FALSE(only_sy->interactive);
}

TEST(PipeSddl, RefusesWhatItCannotEnforce) {
  for (std::string_view bad :
       {"", "O:SYD:P(A;;GA;;;SY)", "D:P", "D:P(A;;GA;;;WD)", "D:P(D;;GA;;;SY)", "D:P(A;;GR;;;SY)", "D:P(A;OI;GA;;;SY)",
        "D:P(A;;GA;;SY)", "D:P(A;;GA;;;SY", "D:X(A;;GA;;;SY)"}) {
    EXPECT_FALSE(ParseSddl(bad).has_value()) << bad;
  }
}

TEST(PipePath, MapsNamesIntoTheRunDirectory) {
  PipeSettings s;
  s.run_dir = "/run/x";
  struct Case {
    std::string_view name;
    std::string want;  // empty: refused
  } cases[] = {
      {R"(\\.\pipe\tovnet-ctl)", "/run/x/tovnet-ctl"},
      {R"(\\.\PIPE\tovnet-ctl-selftest)", "/run/x/tovnet-ctl-selftest"},
      {"tovnet-ctl", "/run/x/tovnet-ctl"},
      {R"(\\.\pipe\)", ""},
      {"", ""},
      {"..", ""},
      {R"(\\.\pipe\..)", ""},
      {"a/b", ""},
      {R"(\\.\pipe\a\b)", ""},
      {"../../etc/x", ""},
      {"shared", ""},  // the other accounts' directory
      {"shared-x", "/run/x/shared-x"},
  };
  for (const auto& c : cases) {
    auto p = PipePath(c.name, s);
    if (c.want.empty()) {
      EXPECT_FALSE(p.has_value()) << c.name;
    } else {
      ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().Text();
      EXPECT_EQ(*p, c.want);
    }
  }
  EXPECT_EQ(SharedPipePath("/run/x/tovnet-ctl"), "/run/x/shared/tovnet-ctl");
  s.run_dir = "/tmp/" + std::string(120, 'd');
  EXPECT_FALSE(PipePath("tovnet-ctl", s).has_value());
}

TEST(PipePeer, AccessListDecidesByAccount) {
  PipeAccess all{true, true, true};
  PipeSettings s;
  s.admin_group = "root";  // gid 0 exists everywhere
  struct Case {
    const char* what;
    PeerCred peer;
    PipeAccess access;
    bool want;
  } cases[] = {
      {"system account", {1, 0, 0, {}}, all, true},
      {"first regular account", {1, 1000, 1000, {}}, all, true},
      {"last regular account", {1, 60000, 60000, {}}, all, true},
      {"nobody", {1, 65534, 65534, {}}, all, false},
      {"system service account", {1, 999, 999, {}}, all, false},
      {"administrator by supplementary group", {1, 500, 500, {27, 0}}, all, true},
      {"administrator by primary group", {1, 500, 0, {}}, all, true},
      {"regular account without IU", {1, 1000, 1000, {}}, PipeAccess{true, true, false}, false},
      {"root without SY", {1, 0, 5, {}}, PipeAccess{false, false, true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerAllowed(c.peer, c.access, s), c.want) << c.what;
  s.admin_group = "no-such-group-here";
  EXPECT_FALSE(PeerAllowed(PeerCred{1, 500, 0, {0}}, all, s));
}

TEST(PipeDialErrors, OnlyMissingOrBusyIsRetried) {
  EXPECT_TRUE(PipeBusyOrMissing(base::Error::FromErrno(ENOENT, "dial")));
  EXPECT_TRUE(PipeBusyOrMissing(base::Error::FromErrno(ECONNREFUSED, "dial")));
  EXPECT_TRUE(PipeBusyOrMissing(base::Error::FromErrno(EAGAIN, "dial")));
  EXPECT_FALSE(PipeBusyOrMissing(base::Error::FromErrno(EACCES, "dial")));
  EXPECT_FALSE(PipeBusyOrMissing(base::Error::FromErrno(EPERM, "dial")));
  EXPECT_FALSE(PipeBusyOrMissing(base::Error::New("pipe name x: not a plain name")));
}

// The pipes are real Unix sockets, made on the test loop: the clients' blocking waits drive
// it while the kernel carries the bytes, and a listener closed from the test thread is closed
// (its socket file removed) at once.
class PipeSocketTest : public ::testing::Test {
 public:
  PipeSocketTest() {
    settings.run_dir = (dir.path() / "run").string();
    access = *ParseSddl(kServiceSddl);
  }
  base::Result<std::unique_ptr<PipeListener>> Make() {
    return PipeListener::Create(R"(\\.\pipe\tovnet-ctl)", access, settings,
                                [this](const std::string& l) { log.Add(l); });
  }

  base::testkit::Loop loop;
  base::testkit::TempDir dir;
  PipeSettings settings;
  PipeAccess access;
  base::testkit::LogCapture log;
};

struct Ends {
  base::ConnPtr client;
  base::ConnPtr server;
};

asio::awaitable<Ends> Connect(PipeListener* l, PipeSettings s) {
  auto accept = base::Spawn(l->Accept(bg));
  auto c = co_await DialPipe(bg, R"(\\.\pipe\tovnet-ctl)", s);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  auto a = co_await accept.WaitBounded(bg, 5s);
  EXPECT_TRUE(a.has_value() && a->has_value());
  Ends e;
  if (c) e.client = *c;
  if (a && *a) e.server = **a;
  co_return e;
}

TEST_F(PipeSocketTest, ServesAPeerWithItsOwnCredentials) {
  auto l = Make();
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  struct stat st {};
  ASSERT_EQ(::lstat((*l)->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ((*l)->Path(), settings.run_dir + "/tovnet-ctl");

  auto ok = RunCo([](PipeListener* l, PipeSettings s) -> asio::awaitable<bool> {
    Ends e = co_await Connect(l, s);
    if (!e.client || !e.server) co_return false;
    // Neither end is inherited by child processes.
    EXPECT_TRUE(::fcntl(e.server->NativeHandle(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(e.client->NativeHandle(), F_GETFD) & FD_CLOEXEC);
    auto* pc = dynamic_cast<PipeConn*>(e.server.get());
    EXPECT_NE(pc, nullptr);
    if (pc) {
      EXPECT_EQ(pc->Peer().uid, ::getuid());
      EXPECT_EQ(pc->Peer().pid, ::getpid());
    }
    auto w = co_await e.client->Write(bg, Bytes("hello"));
    EXPECT_TRUE(w.has_value());
    std::array<uint8_t, 16> buf{};
    auto n = co_await e.server->Read(bg, buf);
    EXPECT_EQ(n.value_or(0), 5u);
    // A read of an empty buffer returns at once.
    auto zero = co_await e.server->Read(bg, std::span<uint8_t>());
    EXPECT_EQ(zero.value_or(99), 0u);
    // The peer going away is end of stream, for reads and writes.
    e.client->Close();
    auto end = co_await e.server->Read(bg, buf);
    EXPECT_FALSE(end.has_value());
    EXPECT_TRUE(!end && base::IsEof(end.error())) << (end ? "" : end.error().Text());
    std::string big(1 << 20, 'x');
    base::Result<void> wr;
    for (int i = 0; i < 4 && wr; ++i) {
      auto r = co_await e.server->Write(bg, Bytes(big));
      wr = r;
    }
    EXPECT_FALSE(wr.has_value());
    EXPECT_TRUE(!wr && base::IsEof(wr.error())) << (wr ? "" : wr.error().Text());
    co_return true;
  }((*l).get(), settings));
  EXPECT_TRUE(ok);
  (*l)->Close();
  EXPECT_FALSE(std::filesystem::exists((*l)->Path()));
}

TEST_F(PipeSocketTest, CloseFromAnotherTaskEndsABlockedRead) {
  auto l = Make();
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  auto ok = RunCo([](PipeListener* l, PipeSettings s) -> asio::awaitable<bool> {
    Ends e = co_await Connect(l, s);
    if (!e.client || !e.server) co_return false;
    auto reader = base::Spawn([](base::ConnPtr c) -> asio::awaitable<base::Result<size_t>> {
      std::array<uint8_t, 16> buf{};
      auto r = co_await c->Read(bg, buf);
      co_return r;
    }(e.server));
    e.server->Close();
    auto r = co_await reader.WaitBounded(bg, 5s);
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(r && !r->has_value() && base::IsEof(r->error()));
    // Every later read and write is end of stream; a second Close is harmless.
    std::array<uint8_t, 4> buf{};
    auto again = co_await e.server->Read(bg, buf);
    EXPECT_TRUE(!again && base::IsEof(again.error()));
    auto w = co_await e.server->Write(bg, Bytes("x"));
    EXPECT_TRUE(!w && base::IsEof(w.error()));
    e.server->Close();
    // The client sees its peer go.
    auto c = co_await e.client->Read(bg, buf);
    EXPECT_TRUE(!c && base::IsEof(c.error()));
    co_return true;
  }((*l).get(), settings));
  EXPECT_TRUE(ok);
}

// A refused account learns so at the dial ("access denied"), distinct from a pipe that is
// gone; the refusal is logged and the listener goes on waiting.
TEST_F(PipeSocketTest, RefusedPeerIsToldAndLogged) {
  // The test cannot switch users: the hook reports a system service account (uid 999).
  settings.peer_cred = [](int fd) -> base::Result<PeerCred> {
    auto real = ReadPeerCred(fd);
    if (!real) return real;
    real->uid = 999;
    real->gid = 999;
    real->groups.clear();
    return real;
  };
  auto l = Make();
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  auto ok = RunCo([](PipeListener* l, PipeSettings s) -> asio::awaitable<bool> {
    auto accept = base::Spawn(l->Accept(bg));
    auto c = co_await DialPipe(bg, "tovnet-ctl", s);
    EXPECT_FALSE(c.has_value());
    if (c) co_return false;
    EXPECT_TRUE(c.error().Is(std::errc::permission_denied)) << c.error().Text();
    EXPECT_NE(c.error().Text().find("access denied"), std::string::npos) << c.error().Text();
    EXPECT_FALSE(PipeBusyOrMissing(c.error()));
    // The listener goes on waiting instead of handing the peer over.
    EXPECT_FALSE(accept.Done());
    l->Close();
    auto a = co_await accept.WaitBounded(bg, 5s);
    EXPECT_TRUE(a.has_value() && !a->has_value());
    co_return true;
  }((*l).get(), settings));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(log.Contains("uid 999")) << (log.Lines().empty() ? "" : log.Lines()[0]);
}

// Dials `uids.size()` times while one Accept runs; the hook gives the n-th connection the
// n-th uid, and each is refused (the dialler is told). Before a dial whose entry in `advance`
// is set, the clock moves on by that much.
asio::awaitable<bool> DialRefused(PipeListener* l, PipeSettings s, base::ManualClock* clock,
                                  std::vector<base::Duration> advance) {
  auto accept = base::Spawn(l->Accept(bg));
  for (auto d : advance) {
    if (d > base::Duration::zero()) clock->Advance(d);
    auto c = co_await DialPipe(bg, "tovnet-ctl", s);
    EXPECT_TRUE(!c && c.error().Is(std::errc::permission_denied));
    if (c) co_return false;
  }
  l->Close();
  auto a = co_await accept.WaitBounded(bg, 5s);
  EXPECT_TRUE(a.has_value() && !a->has_value());
  co_return true;
}

// A local account that connects again and again gets one line a minute, not one per connect.
TEST_F(PipeSocketTest, RefusalsAreLoggedOncePerUidAndMinute) {
  base::ManualClock clock;
  settings.clock = &clock;
  auto next = std::make_shared<std::atomic<size_t>>(0);
  const std::vector<uint32_t> uids = {999, 999, 999, 998, 999, 999, 999};
  settings.peer_cred = [next, uids](int fd) -> base::Result<PeerCred> {
    auto real = ReadPeerCred(fd);
    if (!real) return real;
    real->pid = 4242;
    real->uid = real->gid = uids[next->fetch_add(1) % uids.size()];
    real->groups.clear();
    return real;
  };
  auto l = Make();
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  const std::vector<base::Duration> advance = {0s, 10s, 20s, 0s, 31s, 0s, 0s};
  EXPECT_EQ(RunCo(DialRefused((*l).get(), settings, &clock, advance)), true);
  const std::string refused = "⚠️ 管道拒绝了一条无权访问的连接（pid 4242，uid ";
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{refused + "999）", refused + "998）",
                                                   refused + "999）；上一条之后又拒绝了 2 次"}));
}

// The administrators group is looked up away from the event loop and kept for a while.
TEST_F(PipeSocketTest, AdministratorsGroupIsCachedBriefly) {
  base::ManualClock clock;
  settings.clock = &clock;
  settings.admin_group = "tovadm";
  struct Seen {
    std::mutex mu;
    std::vector<std::string> names;
  };
  auto seen = std::make_shared<Seen>();
  settings.group_lookup = [seen](const std::string& name) -> std::optional<uint32_t> {
    std::lock_guard lk(seen->mu);
    seen->names.push_back(name);
    return 4321;
  };
  // An administrator that is no regular account: only the group admits it.
  settings.peer_cred = [](int fd) -> base::Result<PeerCred> {
    auto real = ReadPeerCred(fd);
    if (!real) return real;
    real->uid = real->gid = 500;
    real->groups = {27, 4321};
    return real;
  };
  auto l = Make();
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  auto admitted = [](PipeListener* l, PipeSettings s, base::ManualClock* clock) -> asio::awaitable<int> {
    int n = 0;
    for (auto d : {0s, 10s, 19s, 1s}) {
      clock->Advance(d);
      Ends e = co_await Connect(l, s);
      if (e.client && e.server) ++n;
    }
    co_return n;
  };
  EXPECT_EQ(RunCo(admitted((*l).get(), settings, &clock)), 4);
  std::lock_guard lk(seen->mu);
  // Looked up at 0 s and again at 30 s.
  EXPECT_EQ(seen->names, (std::vector<std::string>{"tovadm", "tovadm"}));
}

TEST_F(PipeSocketTest, StaleSocketIsReplacedLiveOneIsNot) {
  {
    auto first = Make();
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    // A second server on the same name while the first one serves.
    auto second = Make();
    EXPECT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().Is(std::errc::address_in_use)) << second.error().Text();
  }
  EXPECT_FALSE(std::filesystem::exists(settings.run_dir + "/tovnet-ctl"));
  // A socket file nobody listens on (left by a crashed run) is replaced.
  const std::string path = settings.run_dir + "/tovnet-ctl";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(path));
  auto again = Make();
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  auto ok = RunCo([](PipeListener* l, PipeSettings s) -> asio::awaitable<bool> {
    Ends e = co_await Connect(l, s);
    co_return e.client&& e.server;
  }((*again).get(), settings));
  EXPECT_TRUE(ok.value_or(false));
}

TEST_F(PipeSocketTest, AFileThatIsNoSocketIsKept) {
  std::filesystem::create_directories(settings.run_dir);
  std::ofstream(settings.run_dir + "/tovnet-ctl") << "keep";
  auto l = Make();
  EXPECT_FALSE(l.has_value());
  EXPECT_TRUE(std::filesystem::exists(settings.run_dir + "/tovnet-ctl"));
}

// A server that has the socket but does not take the client from its queue gives no
// verdict: after kVerdictWait the pipe counts as busy, which callers retry.
TEST_F(PipeSocketTest, AServerThatDoesNotAcceptIsBusy) {
  settings.clock = &loop.clock();
  auto l = Make();
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  auto dial = loop.Spawn([](PipeSettings s) -> asio::awaitable<base::Result<base::ConnPtr>> {
    auto c = co_await DialPipe(bg, "tovnet-ctl", s);
    co_return c;
  }(settings));
  // A Unix socket's connect completes in the call: the dial waits for its verdict at once.
  loop.RunUntilIdle();
  ASSERT_GE(loop.clock().Pending(), 1u);
  loop.Advance(kVerdictWait - 1ms);
  EXPECT_FALSE(dial.Done());
  loop.Advance(1ms);
  ASSERT_TRUE(dial.BlockingWait(5000ms));
  auto r = dial.Take();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(PipeBusyOrMissing(r->error())) << r->error().Text();
}

TEST_F(PipeSocketTest, DialWithoutServerIsMissing) {
  auto r = RunCo([](PipeSettings s) -> asio::awaitable<base::Result<base::ConnPtr>> {
    auto c = co_await DialPipe(bg, R"(\\.\pipe\tovnet-ctl)", s);
    co_return c;
  }(settings));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(PipeBusyOrMissing(r->error())) << r->error().Text();
}

}  // namespace
}  // namespace platform::win
