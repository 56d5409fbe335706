// The reverse proxy end to end, one core per process: an application connection to the
// portal core's public inbound reaches a target on the bridge core's side, through the
// connection that the bridge opened towards the portal over a VLESS outbound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/conn.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "tests/fixtures/bulk.h"
#include "tests/fixtures/process.h"

namespace {

namespace asio = boost::asio;
using tests::fixtures::Process;

// An echo server on 127.0.0.1, in the test's own process.
class EchoServer {
 public:
  EchoServer() {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    if (!l) return;
    listener_ = *l;
    port_ = listener_->Addr().port;
    tasks_.Spawn(serve(listener_, &tasks_));
  }
  ~EchoServer() {
    if (listener_) listener_->Close();
    (void)tasks_.CloseBlocking(std::chrono::seconds(5));
  }
  uint16_t Port() const { return port_; }

 private:
  static asio::awaitable<void> serve(base::ListenerPtr l, base::TaskGroup* tasks) {
    for (;;) {
      auto c = co_await l->Accept(tasks->ctx());
      if (!c) co_return;
      tasks->Spawn(echo(*c, tasks->ctx()));
    }
  }
  static asio::awaitable<void> echo(base::ConnPtr c, base::Context ctx) {
    std::vector<uint8_t> b(64 * 1024);
    for (;;) {
      auto n = co_await c->Read(ctx, b);
      if (!n || *n == 0) break;
      auto w = co_await c->Write(ctx, std::span<const uint8_t>(b.data(), *n));
      if (!w) break;
    }
    c->Close();
  }

  base::ListenerPtr listener_;
  uint16_t port_ = 0;
  base::TaskGroup tasks_;
};

asio::awaitable<base::Result<size_t>> bulkThrough(uint16_t port, size_t total) {
  auto c = co_await base::Dial(base::Context(), "tcp", "127.0.0.1:" + std::to_string(port));
  if (!c) co_return base::Fail(c.error());
  auto r = co_await tests::fixtures::EchoBulk(*c, total);
  co_return r;
}

// True once a short echo makes it through the portal's public listener.
bool Served(uint16_t port) {
  auto r = base::RunSync(bulkThrough(port, 4096), std::chrono::milliseconds(5000));
  return r && *r && **r == 4096;
}

std::unique_ptr<Process> StartCore(std::vector<std::string> args, const std::string& log) {
  args.insert(args.begin(), TOV_REVERSE_CORE_BIN);
  auto p = Process::Start(args, log);
  if (!p) ADD_FAILURE() << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

TEST(ReverseE2E, ApplicationReachesTheBridgesSideAndTheBridgeRedials) {
  base::testkit::TempDir dir;
  EchoServer target;
  ASSERT_NE(target.Port(), 0);
  auto vlessPort = tests::fixtures::FreePort("127.0.0.1");
  auto publicPort = tests::fixtures::FreePort("127.0.0.1");
  ASSERT_TRUE(vlessPort && publicPort);
  const std::vector<std::string> portalArgs = {"portal", std::to_string(*vlessPort), std::to_string(*publicPort),
                                               std::to_string(target.Port())};
  auto portal = StartCore(portalArgs, (dir / "portal.log").string());
  ASSERT_TRUE(portal);
  ASSERT_TRUE(tests::fixtures::WaitForListener("127.0.0.1", *vlessPort));
  ASSERT_TRUE(tests::fixtures::WaitForListener("127.0.0.1", *publicPort));
  // Without a bridge the portal has nowhere to send the application's connection.
  EXPECT_FALSE(Served(*publicPort));
  auto bridge = StartCore({"bridge", std::to_string(*vlessPort)}, (dir / "bridge.log").string());
  ASSERT_TRUE(bridge);

  // The bridge registers at its monitor's first run; until then the portal has no worker
  // and refuses.
  ASSERT_TRUE(base::testkit::Eventually([&] { return Served(*publicPort); }, std::chrono::seconds(30)));
  constexpr size_t kBulk = 64u << 20;
  auto bulk = base::RunSync(bulkThrough(*publicPort, kBulk), std::chrono::seconds(600));
  ASSERT_TRUE(bulk) << bulk.error().Text();
  ASSERT_TRUE(*bulk) << bulk->error().Text();
  EXPECT_EQ(**bulk, kBulk);

  // The portal goes away with the bridge's connection; the bridge dials again until a new
  // portal on the same ports takes it.
  portal->Kill();
  portal = StartCore(portalArgs, (dir / "portal2.log").string());
  ASSERT_TRUE(portal);
  ASSERT_TRUE(tests::fixtures::WaitForListener("127.0.0.1", *publicPort));
  ASSERT_TRUE(base::testkit::Eventually([&] { return Served(*publicPort); }, std::chrono::seconds(30)));
  auto again = base::RunSync(bulkThrough(*publicPort, 1u << 20), std::chrono::seconds(120));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, 1u << 20);
  EXPECT_TRUE(bridge->Running());
}

}  // namespace
