#include "clientcore/shared/ipc/pipe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "clientcore/shared/ipc/test_fixture.h"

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
  Client c = Connect();
  EXPECT_TRUE(c.Ends());
  EXPECT_TRUE(log.WaitFor("uid 998"));
  EXPECT_EQ(server->Clients(), 0u);
  EXPECT_EQ(handler->Count(), 0u);
  // The listener goes on serving.
  EXPECT_FALSE(listen.Done());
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
  loop.Advance(29ms);
  EXPECT_FALSE(dial.Done());
  loop.Advance(1ms);
  // The connect itself goes through the kernel.
  ASSERT_TRUE(dial.BlockingWait(std::chrono::milliseconds(5000)));
  auto c = dial.Take();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->has_value()) << c->error().Text();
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
  auto c = base::testkit::RunCo(DialCo(settings, 0s, &clock));
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->has_value());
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
