#include "clientcore/shared/ipc/pipe.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/error.hpp>

#include "clientcore/shared/ipc/test_fixture.h"

#include <cstring>
extern "C" uintptr_t __ubsan_vptr_type_cache[128];
namespace asio = boost::asio;

namespace tov::ipc {
namespace {

using base::testkit::Eventually;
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
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(settings.run_dir + "/tovnet-ctl"); }));
}

TEST_F(ListenTest, CancelClosesEveryClientAndWaitsForThem) {
  Start();
  auto gate = std::make_shared<base::Event>();  // never set: the request ends by cancellation
  handler->On("Speedtest", {.gate = gate});
  Client a = ConnectRegistered();
  Client b = ConnectRegistered();
  b.Request(1, "speedtest");
  ASSERT_TRUE(Eventually([&] { return handler->Count() == 1; }));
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
  ASSERT_TRUE(dial.BlockingWait(std::chrono::milliseconds(5000)));
  auto c = dial.Take();
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(c->has_value());
  EXPECT_TRUE(c->error().Is(std::errc::permission_denied)) << c->error().Text();
  EXPECT_NE(c->error().Text().find("access denied"), std::string::npos) << c->error().Text();
  EXPECT_TRUE(log.WaitFor("uid 998"));
  EXPECT_EQ(server->Clients(), 0u);
  EXPECT_EQ(handler->Count(), 0u);
  // The listener goes on serving.
  EXPECT_FALSE(listen.Done());
}

// Runs in a child process: fills the descriptor table, lets a client connect while the
// listener cannot accept, frees descriptors, and checks that the waiting client is served and
// the pipe stays. Returns what went wrong, empty when nothing did.
std::string ServeThroughDescriptorExhaustion(PipeFixture& f) {
  f.Start();
  Client first = f.Connect();
  if (!first.Valid()) return "no first client";
  first.Request(1, "logout");
  if (!first.Next()) return "no reply before the limit";
  first.Close();
  // Rehearsal of the failure path with descriptors to spare: what makes a descriptor at its
  // first use (each loop's reactor, the error categories) is made now.
  {
    boost::system::error_code full(EMFILE, boost::asio::error::get_system_category());
    const base::Error e = base::Error::FromCode(full).Wrap("accept");
    if (!TransientAcceptError(e) || e.Text().empty()) return "error codes";
    boost::system::error_code eof = boost::asio::error::eof;
    if (!base::Error::FromCode(eof).Is(base::ErrorKind::kEndOfStream)) return "eof";
    auto slept = base::RunSync(base::Sleep(base::Context(), 1ms), 5000ms);
    if (!slept) return "sleep";
    // Each runtime loop makes its reactor at first use: make them all now.
    for (size_t i = 0; i < base::Runtime::Get().threads(); ++i) {
      (void)boost::asio::use_service<boost::asio::detail::epoll_reactor>(base::Runtime::Get().loop(i));
    }
    // Asio reports some failures as a thrown system_error that the runtime catches.
    try {
      boost::throw_exception(boost::system::system_error(full, "accept"));
    } catch (const boost::system::system_error& thrown) {
      if (thrown.code() != full || std::string(thrown.what()).empty()) return "system_error";
    }
  }

  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return "getrlimit";
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 256);
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return "setrlimit";
  std::vector<int> fill;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fill.push_back(fd);
  }
  if (errno != EMFILE || fill.empty()) return "could not fill the descriptor table";
  std::memset(__ubsan_vptr_type_cache, 0, sizeof(uintptr_t) * 128);
  // One descriptor for the client's socket; none is left for the server's end. The client
  // waits for the server's verdict meanwhile.
  ::close(fill.back());
  fill.pop_back();
  auto dial = f.StartDial(std::chrono::seconds(10));
  if (!f.log.WaitFor("管道接受连接失败")) return "no log line for the failed accept";
  if (f.listen.Done()) return "the listener stopped";
  for (int fd : fill) ::close(fd);

  if (!dial.BlockingWait(std::chrono::milliseconds(10000))) return "the dial did not end";
  auto dialled = dial.Take();
  if (!dialled || !*dialled) return "the client could not connect";
  Client waiting(std::move(**dialled));
  waiting.Request(2, "logout");
  auto reply = waiting.Next();
  if (!reply) return "the waiting client got no reply: " + reply.error().Text();
  if (reply->id != 2 || !reply->ok) return "wrong reply";
  if (!std::filesystem::exists(f.settings.run_dir + "/tovnet-ctl")) return "the socket file is gone";
  Client later = f.Connect();
  if (!later.Valid()) return "a later client could not connect";
  later.Request(3, "logout");
  if (!later.Next()) return "no reply for a later client";
  for (const auto& l : f.log.Lines()) {
    if (l.find("管道接受连接失败") != std::string::npos && l.find("Too many open files") == std::string::npos) {
      return "unexpected log line: " + l;
    }
  }
  f.Stop();
  return "";
}

TEST_F(ListenTest, TransientAcceptErrorsAreRetried) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs with a full descriptor table. Under UndefinedBehaviorSanitizer every check
  // of an object's dynamic type that misses the sanitizer's small cache probes the object's
  // memory through a pipe, which cannot be made then, and the check reports a bogus "invalid
  // vptr"; which checks miss depends on what else ran. The child (a fresh process that reads
  // its sanitizer options at start) is told not to report those, so it never needs a
  // descriptor it cannot have; every other check stays on, and the same code is type-checked
  // in the other tests.
  base::testkit::TempDir sdir;
  const auto supp = sdir / "ubsan.supp";
  std::ofstream(supp) << "vptr:*\nvptr_check:*\n";
  const char* was = std::getenv("UBSAN_OPTIONS");
  const std::string before = was ? was : "";
  const std::string child = (before.empty() ? "" : before + ":") + "suppressions=" + supp.string();
  ::setenv("UBSAN_OPTIONS", child.c_str(), 1);
  EXPECT_EXIT(
      {
        const std::string err = ServeThroughDescriptorExhaustion(*this);
        std::fprintf(stderr, "%s\n", err.c_str());
        std::fflush(stderr);
        std::_Exit(err.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  if (was) {
    ::setenv("UBSAN_OPTIONS", before.c_str(), 1);
  } else {
    ::unsetenv("UBSAN_OPTIONS");
  }
}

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
