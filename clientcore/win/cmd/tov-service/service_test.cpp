// The service runtime around a real coordinator and the real control pipe (a Unix socket in
// the test's directory); the coordinator's tunnel is the test's. The runtime runs on a thread
// of its own and the runtime's loops, as in the service: the test waits for what they
// signal (status reports, log lines, the tunnel's and the handler's calls).
#include "clientcore/win/cmd/tov-service/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/testing/testing.h"
#include "clientcore/shared/coord/connect_fakes.h"
#include "clientcore/shared/coord/coord_fixture.h"
#include "clientcore/shared/ipc/test_fixture.h"

namespace tov::service {
namespace {

using base::testkit::RunCo;
using namespace std::chrono_literals;

// Up waits until its context ends; Down notes whether the control pipe still answered.
class HangingTunnel : public coord::Tunnel {
 public:
  boost::asio::awaitable<base::Result<void>> Up(base::Context ctx, coord::Spec) override {
    {
      std::lock_guard lock(mu);
      ups++;
    }
    changed.notify_all();
    auto err = co_await ctx.Wait();
    co_return base::Fail(err);
  }
  // Blocks the test thread until an Up has begun.
  bool WaitUp(std::chrono::milliseconds limit = 10000ms) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return ups.load() > 0; });
  }
  boost::asio::awaitable<base::Result<void>> Down() override {
    const base::Context bg;
    auto conn = co_await ipc::Dial(bg, pipe, 200ms, settings);
    if (conn) (*conn)->Close();
    std::lock_guard lock(mu);
    downs.push_back(conn.has_value());
    co_return base::Ok();
  }
  std::vector<bool> Downs() {
    std::lock_guard lock(mu);
    return downs;
  }
  std::atomic<int> ups{0};
  std::string pipe;
  platform::win::PipeSettings settings;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<bool> downs;  // per Down: the pipe accepted a client then
};

// A handler whose "status" ignores cancellation until released.
class StuckHandler : public ipc::testing::FakeHandler {
 public:
  Op<ipc::Status> Status(base::Context) override { return Stuck(this); }
  static Op<ipc::Status> Stuck(StuckHandler* self) {
    self->entered.Set();
    auto _ = co_await base::FirstOf(self->release);
    (void)_;
    co_return ipc::Status{};
  }
  base::Event entered;
  base::Event release;
};

class ServiceTest : public coord::testing::CoordParts {
 protected:
  void SetUp() override {
    CoordParts::SetUp();
    settings.run_dir = (pipeDir / "run").string();
    std::filesystem::create_directories(settings.run_dir);
    tunnel->pipe = pipe;
    tunnel->settings = settings;
  }
  void TearDown() override {
    if (runner.joinable()) runner.join();
    CoordParts::TearDown();
  }
  std::shared_ptr<coord::Coordinator> Coordinator() {
    coord::Deps d = MakeDeps();
    d.GW = nullptr;
    d.Protect = false;
    d.Tunnel = tunnel;
    d.Clock = nullptr;  // the system clock: the stop must not wait for a test's hand
    return Make(d);
  }
  RuntimeOptions Options(std::shared_ptr<coord::Coordinator> c) {
    RuntimeOptions o;
    o.build = [c](LogFunc, OnStatusFunc, OnEventFunc) { return Built(c); };
    o.pipeName = pipe;
    o.pipe = settings;
    o.stopClock = &stopClock;
    return o;
  }
  static boost::asio::awaitable<base::Result<std::shared_ptr<coord::Coordinator>>> Built(
      std::shared_ptr<coord::Coordinator> c) {
    if (!c) co_return base::Fail("boom");
    co_return c;
  }
  void Start(RuntimeOptions o) {
    svc = std::make_unique<service>([this](const std::string& l) { lines.Add(l); }, std::move(o));
    runner = std::thread([this] {
      StatusFunc st = [this](const scm::ServiceStatus& s) {
        {
          std::lock_guard lock(smu);
          reports.push_back(s);
        }
        reported.notify_all();
      };
      auto r = base::RunSync(svc->Execute({"tov-service"}, requests, st), 30000ms);
      ASSERT_TRUE(r) << r.error().Text();
      result = *r;
      finished = true;
    });
  }
  std::vector<scm::ServiceStatus> Reports() {
    std::lock_guard lock(smu);
    return reports;
  }
  // Blocks the test thread until the last report says "running", or until `n` reports came.
  bool Running() {
    std::unique_lock lock(smu);
    return reported.wait_for(lock, 10000ms, [&] { return !reports.empty() && reports.back().state == scm::kRunning; });
  }
  bool WaitReports(size_t n) {
    std::unique_lock lock(smu);
    return reported.wait_for(lock, 10000ms, [&] { return reports.size() >= n; });
  }
  void Request(uint32_t cmd) {
    scm::ChangeRequest r;
    r.cmd = cmd;
    r.current = Reports().back();
    ASSERT_TRUE(requests->TrySend(r));
  }
  std::optional<base::ConnPtr> Client() {
    const base::Context bg;
    auto c = base::RunSync(ipc::Dial(bg, pipe, 2s, settings), 5000ms);
    if (!c || !*c) return std::nullopt;
    return **c;
  }

  base::testkit::TempDir pipeDir;
  std::string pipe = R"(\\.\pipe\tovnet-ctl)";
  platform::win::PipeSettings settings;
  std::shared_ptr<HangingTunnel> tunnel = std::make_shared<HangingTunnel>();
  base::ManualClock stopClock;
  std::shared_ptr<base::Channel<scm::ChangeRequest>> requests = std::make_shared<base::Channel<scm::ChangeRequest>>(8);
  std::unique_ptr<service> svc;
  std::thread runner;
  std::atomic<bool> finished{false};
  std::pair<bool, uint32_t> result{true, 99};
  base::testkit::LogCapture lines;
  std::mutex smu;
  std::condition_variable reported;
  std::vector<scm::ServiceStatus> reports;
};

TEST_F(ServiceTest, StopWhileConnectingTakesTheTunnelDownBeforeThePipe) {
  SignedIn();
  gw::Bootstrap b;
  b.version = 1;
  b.nodes = {coord::testing::TwoLegNode("n1", {"reality"})};
  CacheBundle(b);
  auto c = Coordinator();
  Start(Options(c));
  ASSERT_TRUE(Running());
  EXPECT_TRUE(lines.Contains("服务已启动，管道在听：\\\\.\\pipe\\tovnet-ctl"));
  ASSERT_TRUE(Client());
  auto connected = RunCo(c->Connect("", true));
  ASSERT_TRUE(connected && *connected);
  ASSERT_TRUE(tunnel->WaitUp());
  EXPECT_EQ(c->Status().state, "connecting");
  size_t downs_before = tunnel->Downs().size();

  Request(scm::kControlStop);
  runner.join();
  EXPECT_EQ(result, (std::pair<bool, uint32_t>{false, 0}));
  // The tunnel went down while the pipe still answered; the pipe is gone now.
  auto downs = tunnel->Downs();
  ASSERT_GT(downs.size(), downs_before);
  EXPECT_TRUE(downs[downs_before]);
  EXPECT_FALSE(base::RunSync(ipc::Dial(base::Context(), pipe, 0ms, settings), 5000ms).value().has_value());
  EXPECT_EQ(c->Status().state, "idle");
  EXPECT_TRUE(lines.Contains("收到停止指令，开始收尾"));
  EXPECT_TRUE(lines.Contains("收尾完成，用了 0s"));  // the stop clock did not move
  auto r = Reports();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].state, scm::kStartPending);
  EXPECT_EQ(r[0].wait_hint_ms, 10000u);
  EXPECT_EQ(r[0].accepts, 0u);
  EXPECT_EQ(r[1].state, scm::kRunning);
  EXPECT_EQ(r[1].accepts, scm::kAcceptStop | scm::kAcceptShutdown);
  EXPECT_EQ(r[2].state, scm::kStopPending);
  EXPECT_EQ(r[2].wait_hint_ms, 10000u);
}

TEST_F(ServiceTest, AClientThatKeepsThePipeBusyDoesNotHoldTheStop) {
  auto c = Coordinator();
  auto handler = std::make_shared<StuckHandler>();
  RuntimeOptions o = Options(c);
  o.handler = [handler](std::shared_ptr<coord::Coordinator>) { return handler; };
  Start(o);
  ASSERT_TRUE(Running());
  auto client = Client();
  ASSERT_TRUE(client);
  const std::string req = "{\"kind\":\"req\",\"id\":1,\"name\":\"status\"}\n";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(req.data()), req.size());
  ASSERT_TRUE(base::RunSync((*client)->Write(base::Context(), bytes), 5000ms).value().has_value());
  ASSERT_TRUE(base::RunSync(base::WaitFor(base::Context(), handler->entered), 10000ms));

  Request(scm::kControlShutdown);
  ASSERT_TRUE(lines.WaitFor("收到系统关机指令，开始收尾"));
  ASSERT_TRUE(stopClock.WaitForPending(1));
  EXPECT_FALSE(finished.load());
  stopClock.Advance(4s);
  runner.join();
  EXPECT_EQ(result, (std::pair<bool, uint32_t>{false, 0}));
  EXPECT_TRUE(lines.Contains("🔴 管道 4s 内没关干净，直接退出（隧道已经先拆过了）"));
  EXPECT_FALSE(tunnel->Downs().empty());
  handler->release.Set();
  (*client)->Close();
}

TEST_F(ServiceTest, InterrogateAnswersUnchangedAndUnknownRequestsAreLogged) {
  auto c = Coordinator();
  RuntimeOptions o = Options(c);
  bool asked = false;
  o.afterUpdate = [&asked](LogFunc) {
    asked = true;
    return true;
  };
  Start(o);
  ASSERT_TRUE(Running());
  // Signed out: no start-up connect; the relaunch marker's reconnect is still tried.
  ASSERT_TRUE(lines.WaitFor("自动更新：更新前是连着的，接着连"));
  EXPECT_TRUE(asked);
  EXPECT_TRUE(lines.Contains("启动即连：这次不连（没登录，或者用户没开）"));
  scm::ChangeRequest q;
  q.cmd = scm::kControlInterrogate;
  q.current.state = scm::kRunning;
  q.current.accepts = 5;
  q.current.wait_hint_ms = 1234;  // whatever it carries comes back as it is
  ASSERT_TRUE(requests->TrySend(q));
  ASSERT_TRUE(WaitReports(3));
  EXPECT_EQ(Reports().size(), 3u);
  EXPECT_EQ(Reports()[2], q.current);
  scm::ChangeRequest odd;
  odd.cmd = 99;
  ASSERT_TRUE(requests->TrySend(odd));
  ASSERT_TRUE(lines.WaitFor("收到不认识的 SCM 指令 99"));
  Request(scm::kControlStop);
  runner.join();
  EXPECT_EQ(result.second, 0u);
}

TEST_F(ServiceTest, FailedStarts) {
  // The coordinator cannot be built: no pipe, exit code 1.
  Start(Options(nullptr));
  runner.join();
  EXPECT_EQ(result, (std::pair<bool, uint32_t>{false, 1}));
  EXPECT_TRUE(lines.Contains("🔴 起不来：boom"));
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(settings.run_dir + "/tovnet-ctl"));

  // The pipe cannot come up (its directory is a file).
  auto c = Coordinator();
  RuntimeOptions o = Options(c);
  o.pipe.run_dir = (pipeDir / "not-a-dir").string();
  ASSERT_TRUE(base::WriteFileAtomic(pipeDir / "not-a-dir", "x"));
  o.pipeReadyLimit = 300ms;
  Start(o);
  runner.join();
  EXPECT_EQ(result, (std::pair<bool, uint32_t>{false, 1}));
  EXPECT_TRUE(lines.Contains("管道没能起来：300ms 内没能连上自己的管道: "));
  EXPECT_EQ(c->Status().state, "idle");
}

}  // namespace
}  // namespace tov::service
