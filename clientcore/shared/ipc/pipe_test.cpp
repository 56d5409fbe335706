#include "clientcore/shared/ipc/pipe.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/error.hpp>

#include "clientcore/shared/ipc/test_fixture.h"

namespace asio = boost::asio;

namespace tov::ipc {
namespace {

using testing::Client;
using testing::PipeFixture;
using namespace std::chrono_literals;

using ListenTest = PipeFixture;

TEST_F(ListenTest, CancelWithoutClientsEndsWithTheContextsError) {
  Start();
  EXPECT_FALSE(listen.Done());
  Stop();
  auto r = listen.Take();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().Is(base::ErrorKind::kCancelled)) << r->error().Text();
  EXPECT_FALSE(std::filesystem::exists(settings.run_dir + "/tovnet-ctl"));
}

TEST_F(ListenTest, CancelClosesEveryClientAndWaitsForThem) {
  Start();
  auto gate = std::make_shared<base::Event>();  // never set: the request ends by cancellation
  handler->On("Speedtest", {.gate = gate});
  Client a = ConnectRegistered();
  Client b = ConnectRegistered();
  b.Request(1, "speedtest");
  loop.RunUntilIdle();  // the request is in the socket: the server reads it at once
  ASSERT_EQ(handler->Count(), 1u);
  Stop();
  EXPECT_TRUE(listen.Done());
  EXPECT_EQ(server->Clients(), 0u);
  EXPECT_TRUE(a.Ends());
  EXPECT_TRUE(b.Ends());
  // Stopping is not a read failure.
  EXPECT_FALSE(log.Contains("管道帧读不动了"));
}

TEST_F(ListenTest, PeerOutsideTheAccessListIsRefused) {
  // The test cannot switch users: the credential hook reports a system service account.
  settings.peer_cred = [](int fd) -> base::Result<platform::win::PeerCred> {
    auto real = platform::win::ReadPeerCred(fd);
    if (real) *real = platform::win::PeerCred{real->pid, 998, 998, {}};
    return real;
  };
  Start();
  // The refused client is told so at once: no retry, and not the end of a stream that a
  // stopped service would give.
  auto dial = StartDial(std::chrono::seconds(10));
  ASSERT_TRUE(Settle(dial));
  auto c = dial.Take();
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(c->has_value());
  EXPECT_TRUE(c->error().Is(std::errc::permission_denied)) << c->error().Text();
  EXPECT_NE(c->error().Text().find("access denied"), std::string::npos) << c->error().Text();
  EXPECT_TRUE(log.Contains("uid 998"));
  EXPECT_EQ(server->Clients(), 0u);
  EXPECT_EQ(handler->Count(), 0u);
  // The listener goes on serving.
  EXPECT_FALSE(listen.Done());
}

// The accept calls of this test binary fail with `g_accept_error` while it is set, as the
// kernel fails them when the process is out of descriptors or memory: the connection stays in
// the listen queue. (A descriptor table filled for real would also starve the sanitizers,
// whose type checks open a pipe whenever their cache misses, and a check that cannot make one
// reports an object of a valid type as invalid.)
std::atomic<int> g_accept_error{0};
std::atomic<int> g_accepts_failed{0};

}  // namespace
}  // namespace tov::ipc

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  if (int e = tov::ipc::g_accept_error.load()) {
    tov::ipc::g_accepts_failed.fetch_add(1);
    errno = e;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_accept4, fd, addr, len, 0));
}

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  if (int e = tov::ipc::g_accept_error.load()) {
    tov::ipc::g_accepts_failed.fetch_add(1);
    errno = e;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_accept4, fd, addr, len, flags));
}

namespace tov::ipc {
namespace {

struct AcceptFailure {
  int err;
  const char* text;
};

class TransientAcceptTest : public PipeFixture, public ::testing::WithParamInterface<AcceptFailure> {};

// A client that connects while the listener cannot accept waits in the queue, is served
// once accepting works again, and the pipe stays; the failure is logged with its cause.
// (ECONNABORTED, which the kernel gives once for a connection that went away in the queue,
// Asio takes in by waiting again.)
TEST_P(TransientAcceptTest, ErrorsAreRetried) {
  const AcceptFailure c = GetParam();
  settings.clock = &loop.clock();  // the back-off between accepts
  Start();
  Client first = Connect();
  ASSERT_TRUE(first.Valid());
  first.Request(1, "logout");
  ASSERT_TRUE(first.Next());

  g_accepts_failed = 0;
  g_accept_error = c.err;
  struct Reset {
    ~Reset() { g_accept_error = 0; }
  } reset;
  // The client waits for the server's verdict meanwhile.
  auto dial = StartDial(std::chrono::seconds(10));
  // The listener finds the client and cannot accept it; it tries again after its pause.
  loop.RunUntilIdle();
  ASSERT_TRUE(log.Contains("管道接受连接失败"));
  ASSERT_GE(g_accepts_failed.load(), 1);
  EXPECT_FALSE(listen.Done());
  const int once = g_accepts_failed.load();
  loop.Advance(kAcceptBackoff);
  EXPECT_GT(g_accepts_failed.load(), once);
  EXPECT_FALSE(listen.Done());
  g_accept_error = 0;
  loop.Advance(kAcceptBackoff);

  ASSERT_TRUE(Settle(dial));
  auto dialled = dial.Take();
  ASSERT_TRUE(dialled && *dialled) << (dialled && !*dialled ? dialled->error().Text() : "");
  Client waiting(std::move(**dialled));
  waiting.Request(2, "logout");

  auto reply = waiting.Next();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->id, 2u);
  EXPECT_TRUE(reply->ok);
  EXPECT_TRUE(std::filesystem::exists(settings.run_dir + "/tovnet-ctl"));
  Client later = Connect();
  ASSERT_TRUE(later.Valid());
  later.Request(3, "logout");
  EXPECT_TRUE(later.Next());
  for (const auto& l : log.Lines()) {
    if (l.find("管道接受连接失败") != std::string::npos) {
      EXPECT_NE(l.find(c.text), std::string::npos) << l;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TransientAcceptTest,
                         ::testing::Values(AcceptFailure{EMFILE, "Too many open files"},
                                           AcceptFailure{ENFILE, "Too many open files in system"},
                                           AcceptFailure{ENOBUFS, "No buffer space available"},
                                           AcceptFailure{ENOMEM, "Cannot allocate memory"}));

TEST(TransientAcceptError, Classes) {
  for (int e : {EMFILE, ENFILE, ECONNABORTED, ENOBUFS, ENOMEM}) {
    EXPECT_TRUE(TransientAcceptError(base::Error::FromErrno(e, "accept"))) << e;
  }
  for (int e : {EBADF, EINVAL, EACCES}) EXPECT_FALSE(TransientAcceptError(base::Error::FromErrno(e, "accept"))) << e;
}

TEST_F(ListenTest, BadNameFailsAtOnce) {
  handler = std::make_shared<testing::FakeHandler>();
  server = std::make_shared<Server>(handler);
  auto r = base::testkit::RunCo(
      [](std::shared_ptr<Server> s, platform::win::PipeSettings st) -> asio::awaitable<base::Result<void>> {
        const base::Context bg;
        const std::string name = R"(\\.\pipe\a/b)";
        auto l = co_await Listen(bg, s, name, st);
        co_return l;
      }(server, settings));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().Text().starts_with("ipc: 建管道失败: ")) << r->error().Text();
}

class DialTest : public ::testing::Test {
 public:
  DialTest() { settings.run_dir = (dir.path() / "run").string(); }

  static asio::awaitable<base::Result<base::ConnPtr>> DialCo(platform::win::PipeSettings s, base::Duration timeout,
                                                             base::Clock* clock) {
    const base::Context bg;
    const std::string name;
    auto c = co_await Dial(bg, name, timeout, s, clock);
    co_return c;
  }

  base::testkit::Loop loop;
  base::ManualClock& clock = loop.clock();
  base::testkit::TempDir dir;
  platform::win::PipeSettings settings;
};

TEST_F(DialTest, SucceedsOnTheFirstRetryAfterTheListenerAppears) {
  auto dial = loop.Spawn(DialCo(settings, 5s, &clock));
  // The first attempt finds nothing and the dial sleeps 30 ms.
  loop.RunUntilIdle();
  EXPECT_FALSE(dial.Done());
  EXPECT_GE(clock.Pending(), 1u);
  auto l = platform::win::PipeListener::Create(kPipeName, platform::win::PipeAccess{true, true, true}, settings);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  auto accept = base::Spawn((*l)->Accept(base::Context()));
  loop.Advance(29ms);
  EXPECT_FALSE(dial.Done());
  loop.Advance(1ms);
  // The connect itself goes through the kernel.
  ASSERT_TRUE(dial.BlockingWait(std::chrono::milliseconds(5000)));
  auto c = dial.Take();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->has_value()) << c->error().Text();
  EXPECT_TRUE(accept.BlockingWait(std::chrono::milliseconds(5000)));
}

TEST_F(DialTest, GivesUpAfterItsTimeout) {
  auto dial = loop.Spawn(DialCo(settings, 100ms, &clock));
  loop.Advance(99ms);
  EXPECT_FALSE(dial.Done());
  loop.Advance(21ms);
  ASSERT_TRUE(dial.BlockingWait(std::chrono::milliseconds(5000)));
  auto c = dial.Take();
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(c->has_value());
  EXPECT_TRUE(c->error().Text().starts_with(R"(连 \\.\pipe\tovnet-ctl 超时：)")) << c->error().Text();
  EXPECT_TRUE(c->error().Is(std::errc::no_such_file_or_directory));
}

TEST_F(DialTest, FirstAttemptIsMadeWhateverTheTimeout) {
  auto l = platform::win::PipeListener::Create("", platform::win::PipeAccess{true, true, true}, settings);
  EXPECT_FALSE(l.has_value());  // an empty name is no pipe of the platform layer
  auto l2 = platform::win::PipeListener::Create(kPipeName, platform::win::PipeAccess{true, true, true}, settings);
  ASSERT_TRUE(l2.has_value());
  auto accept = base::Spawn((*l2)->Accept(base::Context()));
  auto c = base::testkit::RunCo(DialCo(settings, 0s, &clock));
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->has_value());
  EXPECT_TRUE(accept.BlockingWait(std::chrono::milliseconds(5000)));
}

TEST_F(DialTest, HardErrorsAreNotRetried) {
  // A run directory path through a regular file: ENOTDIR, which no retry can mend.
  std::filesystem::create_directories(dir.path());
  { std::ofstream(dir.path() / "file") << "x"; }
  settings.run_dir = (dir.path() / "file").string();
  auto c = base::testkit::RunCo(DialCo(settings, 5s, &clock));
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(c->has_value());
  EXPECT_FALSE(c->error().Text().starts_with("连 ")) << c->error().Text();
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace tov::ipc
