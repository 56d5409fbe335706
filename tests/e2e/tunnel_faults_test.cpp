// The whole client's tunnel under faults (tests/e2e/harness.h): a tunnel child that hangs or
// is killed, a service killed at awkward moments, a full data volume and routes left behind.
// After each, the client namespace's routes, resolver, adapters and the route journal are as
// they were before the service ever ran.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/testing/testing.h"
#include "tests/e2e/harness.h"

namespace tests::e2e {
namespace {

using base::testkit::Eventually;
using nlohmann::json;
using namespace std::chrono_literals;

// Whether the process runs (a zombie has ended).
bool Running(int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// How often `needle` occurs in `text`.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class TunnelFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = WholeClient::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
    auto w = WholeClient::Start();
    ASSERT_TRUE(w) << w.error().Text();
    w_ = std::move(*w);
  }

  std::unique_ptr<PipeSession> Pipe() {
    auto p = w_->Pipe();
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }

  // Signs in and connects; the outcome.
  ConnectOutcome Connect(PipeSession& pipe) {
    auto r = w_->SignInAndConnect(pipe);
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return {};
    }
    return *r;
  }
  bool Connected(PipeSession& pipe) {
    ConnectOutcome o = Connect(pipe);
    EXPECT_TRUE(o.connected) << o.last.dump() << "\nthe service's events:\n" << w_->EventLog();
    return o.connected;
  }

  void Disconnect(PipeSession& pipe) {
    auto r = pipe.Call("disconnect");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->ok) << r->err << " " << r->msg;
    EXPECT_TRUE(pipe.WaitStatus([](const json& s) { return s.value("state", "") == "idle"; }));
  }

  // The service answers on its pipe again after the supervisor restarted it.
  void WaitRestarted(int64_t old_pid) {
    ASSERT_TRUE(Eventually(
        [&] {
          const int64_t now = w_->ServicePid();
          return now != 0 && now != old_pid && Output(w_->In(TOV_SERVICE_BIN " ping")).find("✅") != std::string::npos;
        },
        30000ms))
        << w_->EventLog();
  }

  // Routes and resolver as before; no adapter, no DNS servers kept for one, no journal.
  void AsBefore() {
    EXPECT_TRUE(Eventually([&] { return w_->Routes() == w_->routesBefore(); }, 10000ms))
        << w_->Routes() << "\nbefore:\n"
        << w_->routesBefore() << "\nthe service's events:\n"
        << w_->EventLog();
    EXPECT_EQ(w_->Resolver(), w_->resolverBefore());
    EXPECT_EQ(w_->Links().find("tov-tun"), std::string::npos) << w_->Links();
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(w_->dir() / "dns" / "tov-tun"); }, 10000ms));
    EXPECT_FALSE(std::filesystem::exists(w_->DataDir() / "routes.json"));
  }

  std::string Curl() { return Output(w_->In(std::string("curl -sS --max-time 30 ") + kTargetURL)); }

  std::unique_ptr<WholeClient> w_;
};

// A tunnel child that hangs goes with the service when the service is killed; `cleanup` and
// the restarted service find the adapter it left with the routes into it, remove both, and
// the restarted service connects again.
TEST_F(TunnelFaultsTest, AHungChildGoesWithAKilledService) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(Connected(*pipe));
  pipe.reset();
  const int64_t child = w_->ChildPid();
  ASSERT_NE(child, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(child), SIGSTOP), 0);
  const int64_t service = w_->ServicePid();
  ASSERT_EQ(::kill(static_cast<pid_t>(service), SIGKILL), 0);
  const bool gone = Eventually([&] { return !Running(child); }, 5000ms);
  EXPECT_TRUE(gone) << "the hung child outlived its service";
  if (!gone) ::kill(static_cast<pid_t>(child), SIGKILL);
  // Before the supervisor restarts the service (after 5 s): what cleanup finds.
  const std::string cleaned = Output(w_->In(TOV_SERVICE_BIN " cleanup"));
  EXPECT_NE(cleaned.find("✅ 清掉 1 条残留路由\n"), std::string::npos) << cleaned;
  EXPECT_NE(cleaned.find("✅ 清掉了一块残留的 tov-tun 适配器（连同指进它的路由）\n"), std::string::npos) << cleaned;
  EXPECT_EQ(w_->Routes(), w_->routesBefore());
  EXPECT_EQ(w_->Resolver(), w_->resolverBefore());
  EXPECT_EQ(w_->Links().find("tov-tun"), std::string::npos) << w_->Links();

  WaitRestarted(service);
  pipe = Pipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(Connected(*pipe));
  EXPECT_EQ(Curl(), kTargetPage);
  Disconnect(*pipe);
  AsBefore();
}

// The same without cleanup: the start of the restarted service removes what the killed
// service and its child left.
TEST_F(TunnelFaultsTest, AServiceKilledWhileConnectedLeavesNothingForItsRestart) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(Connected(*pipe));
  pipe.reset();
  const int64_t child = w_->ChildPid();
  ASSERT_EQ(::kill(static_cast<pid_t>(child), SIGSTOP), 0);
  const int64_t service = w_->ServicePid();
  ASSERT_EQ(::kill(static_cast<pid_t>(service), SIGKILL), 0);
  WaitRestarted(service);
  EXPECT_FALSE(Running(child));
  if (Running(child)) ::kill(static_cast<pid_t>(child), SIGKILL);
  AsBefore();
  EXPECT_NE(w_->EventLog().find("清掉了一块残留的 tov-tun 适配器（不清的话下次连不上）"), std::string::npos)
      << w_->EventLog();
}

// A service killed while its child starts: whatever the child had made by then, the restart
// keeps nothing of it.
TEST_F(TunnelFaultsTest, AServiceKilledAsItsChildStartsLeavesNoAdapter) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe);
  auto nodes = w_->SignIn(*pipe);
  ASSERT_TRUE(nodes) << nodes.error().Text();
  auto connect = pipe->Call("connect", std::string(R"({"node_id":")") + kNodeId + R"(","manual":true})");
  ASSERT_TRUE(connect) << connect.error().Text();
  const int64_t service = w_->ServicePid();
  ASSERT_TRUE(Eventually([&] { return w_->ChildPid() != 0; }, 20000ms));
  ASSERT_EQ(::kill(static_cast<pid_t>(service), SIGKILL), 0);
  pipe.reset();
  WaitRestarted(service);
  AsBefore();
  pipe = Pipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(Connected(*pipe));
  Disconnect(*pipe);
  AsBefore();
}

// The data volume is full: the route journal cannot be written, so no tunnel comes up (a
// crash would leave its routes for good); once there is room again it does.
TEST_F(TunnelFaultsTest, AFullDataVolumeKeepsTheTunnelDown) {
  if (Output("command -v nsenter").empty()) GTEST_SKIP() << "needs nsenter";
  auto pipe = Pipe();
  ASSERT_TRUE(pipe);
  auto nodes = w_->SignIn(*pipe);
  ASSERT_TRUE(nodes) << nodes.error().Text();
  // A small volume over the data directory, with what the service keeps there, then filled.
  const std::string data = w_->DataDir().string();
  const std::string copy = (w_->dir() / "data-copy").string();
  const std::string mounted = Output(w_->InService(
      "cp -a " + data + " " + copy + " && mount -t tmpfs -o size=2m,mode=0700 tovnet-full " + data + " && cp -a " +
      copy + "/. " + data + "/ && (dd if=/dev/zero of=" + data + "/filler bs=4k 2>/dev/null; true) && echo mounted"));
  ASSERT_NE(mounted.find("mounted"), std::string::npos) << mounted;

  ConnectOutcome full = Connect(*pipe);
  EXPECT_FALSE(full.connected) << full.last.dump();
  EXPECT_NE(w_->EventLog().find("记路由残留失败："), std::string::npos) << w_->EventLog();
  AsBefore();

  const std::string unmounted = Output(w_->InService("umount " + data + " && echo unmounted"));
  ASSERT_NE(unmounted.find("unmounted"), std::string::npos) << unmounted;
  ASSERT_TRUE(Connected(*pipe));
  Disconnect(*pipe);
  AsBefore();
}

// The node's host route left behind as ours (as the service adds it, by a crash whose journal
// entry was lost): the next connect takes it over and its disconnect removes it.
TEST_F(TunnelFaultsTest, AHostRouteLeftBehindIsTakenOver) {
  ASSERT_EQ(Output("ip -n " + w_->clientNs() + " route add " + kVlessAddr + "/32 via " + kVlessAddr +
                   " dev phys0 proto static metric 1; echo $?"),
            "0\n");
  auto pipe = Pipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(Connected(*pipe));
  EXPECT_EQ(Curl(), kTargetPage);
  Disconnect(*pipe);
  AsBefore();
}

// A child killed while connected is replaced on its adapter with the routes and the DNS policy
// rule left in place: no name query and no packet goes past the tunnel meanwhile (what the
// client sends then waits or fails), and nothing waits for an adapter that stays.
TEST_F(TunnelFaultsTest, AKilledChildIsReplacedWithNothingInTheClear) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(Connected(*pipe));
  EXPECT_EQ(Curl(), kTargetPage);
  // What reaches the server side from the client's own address went past the tunnel.
  const std::string direct_query = "from 10.77.0.1";
  const std::string direct_page = "req GET / 10.77.0.1:";
  const size_t queries = Count(w_->Log("dnsmasq"), direct_query);
  const size_t pages = Count(w_->Log("target"), direct_page);
  // A user of the machine asking all the time.
  auto asker =
      tests::fixtures::Process::Start({"ip", "netns", "exec", w_->clientNs(), "sh", "-c",
                                       std::string("while :; do getent ahostsv4 target.e2e; curl -s --max-time 1 ") +
                                           kTargetURL + "; sleep 0.02; done"},
                                      (w_->dir() / "asker.log").string());
  ASSERT_TRUE(asker) << asker.error().Text();
  std::this_thread::sleep_for(1s);

  const int64_t child = w_->ChildPid();
  ASSERT_NE(child, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(child), SIGKILL), 0);
  ASSERT_TRUE(Eventually(
      [&] {
        const int64_t now = w_->ChildPid();
        return now != 0 && now != child;
      },
      30000ms))
      << w_->EventLog();
  EXPECT_EQ(Curl(), kTargetPage);
  std::this_thread::sleep_for(1s);
  (*asker)->Kill();

  EXPECT_EQ(Count(w_->Log("dnsmasq"), direct_query), queries) << w_->Log("dnsmasq");
  EXPECT_EQ(Count(w_->Log("target"), direct_page), pages) << w_->Log("target");
  const std::string events = w_->EventLog();
  EXPECT_NE(events.find("隧道子进程原地换好了"), std::string::npos) << events;
  EXPECT_EQ(events.find("等适配器消失：false"), std::string::npos) << events;
  auto st = pipe->Call("status");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_NE(st->arg.text.find(R"("state":"connected")"), std::string::npos) << st->arg.text;
  Disconnect(*pipe);
  AsBefore();
}

// The child killed in the middle of a disconnect, while it removes its adapter: the adapter
// has gone, what was kept for it not yet. Here the child hangs in its stop, the adapter is
// removed as the child's own removal does it, and the child is killed after its stop bound.
// The adapter's DNS servers go all the same.
TEST_F(TunnelFaultsTest, AChildKilledWhileItRemovesItsAdapterLeavesNoDnsServers) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(Connected(*pipe));
  ASSERT_TRUE(std::filesystem::exists(w_->dir() / "dns" / "tov-tun"));
  const int64_t child = w_->ChildPid();
  ASSERT_NE(child, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(child), SIGSTOP), 0);
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    // Once the routes are restored, while the service waits for the child to end.
    if (!Eventually([&] { return w_->Routes().find("0.0.0.0/1 dev tov-tun") == std::string::npos; }, 10000ms)) {
      return;
    }
    removed = Output("ip -n " + w_->clientNs() + " link delete tov-tun; echo $?") == "0\n";
  });
  Disconnect(*pipe);
  remover.join();
  ASSERT_TRUE(removed);
  EXPECT_FALSE(Running(child));
  AsBefore();
}

}  // namespace
}  // namespace tests::e2e
