// What a user of the whole client sees of its features beside the connection itself
// (tests/e2e/harness.h with every leg kind), driven over the control pipe: the routing
// modes and the dedicated exit; DNS protection (no query in the clear, the threat list, the
// blocked-site history and events, the leak check) and the protection-only guard; the
// first-hop latency and the speed test; eviction. The cases of a suite share one whole client.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "base/file.h"
#include "base/testing/testing.h"
#include "tests/e2e/harness.h"

namespace tests::e2e {
namespace {

namespace fx = tests::fixtures;
using base::testkit::Eventually;
using nlohmann::json;
using namespace std::chrono_literals;

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class FeaturesBase : public ::testing::Test {
 protected:
  static std::unique_ptr<WholeClient>& Shared() {
    static std::unique_ptr<WholeClient> w;
    return w;
  }
  static void SetUpTestSuite() {
    if (!WholeClient::WhyCannotRun().empty() || !fx::HaveProgram("danted")) return;
    auto w = WholeClient::Start({.allLegs = true});
    if (!w) {
      std::cerr << "the whole client did not start: " << w.error().Text() << "\n";
      return;
    }
    Shared() = std::move(*w);
  }
  static void TearDownTestSuite() { Shared().reset(); }

  void SetUp() override {
    if (auto why = WholeClient::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
    if (!fx::HaveProgram("danted")) GTEST_SKIP() << "needs danted (make setup installs dante-server)";
    ASSERT_TRUE(Shared()) << "the whole client did not start";
    w_ = Shared().get();
    auto p = w_->Pipe();
    ASSERT_TRUE(p) << p.error().Text();
    pipe_ = std::move(*p);
    auto nodes = w_->SignIn(*pipe_);
    ASSERT_TRUE(nodes) << nodes.error().Text();
    nodes_ = *nodes;
  }

  // The reply's argument of a request that must succeed.
  json Ok(const std::string& name, const json& arg = json()) {
    auto r = pipe_->Call(name, arg.is_null() ? "" : arg.dump());
    if (!r) {
      ADD_FAILURE() << name << ": " << r.error().Text();
      return json::object();
    }
    EXPECT_TRUE(r->ok) << name << ": " << r->err << " " << r->msg;
    return json::parse(r->arg.empty() ? "{}" : r->arg.text, nullptr, false);
  }
  json Status() { return Ok("status"); }

  bool Connected(const std::string& node, const std::string& protocol) {
    auto r = w_->ConnectTo(*pipe_, node);
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return false;
    }
    EXPECT_TRUE(r->connected) << r->last.dump() << "\nthe service's events:\n" << w_->EventLog();
    EXPECT_EQ(r->last.value("protocol", ""), protocol) << r->last.dump();
    return r->connected;
  }

  void Disconnect() {
    Ok("disconnect");
    EXPECT_TRUE(pipe_->WaitStatus([](const json& s) { return s.value("state", "") == "idle"; }));
  }

  void AsBefore() {
    EXPECT_TRUE(Eventually([&] { return w_->Routes() == w_->routesBefore(); }, 10000ms))
        << w_->Routes() << "\nbefore:\n"
        << w_->routesBefore() << "\nthe service's events:\n"
        << w_->EventLog();
    EXPECT_EQ(w_->Resolver(), w_->resolverBefore());
    EXPECT_EQ(w_->Links().find("tov-tun"), std::string::npos) << w_->Links();
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(w_->dir() / "dns" / "tov-tun"); }, 10000ms));
  }

  std::string Curl(const std::string& url, const std::string& program = "curl -sS --max-time 30") {
    return Output(w_->In(program + " " + url));
  }

  // How many requests `role`'s page saw from the client's own address.
  size_t FromClient(const std::string& role) {
    return Count(w_->Log(role), std::string("req GET / ") + kClientAddr + ":");
  }

  // Connects once in global mode, so that the service holds the domestic route list and
  // the mainland-China domain list (both are fetched beside a connect).
  void ListsLoaded() {
    if (w_->EventLog().find("国内域名清单已更新") != std::string::npos &&
        w_->EventLog().find("国内直连清单已更新") != std::string::npos) {
      return;
    }
    Ok("routing", {{"mode", "global"}});
    ASSERT_TRUE(Connected(kNodeId, "vless-reality"));
    ASSERT_TRUE(Eventually(
        [&] {
          const std::string log = w_->EventLog();
          return log.find("国内域名清单已更新") != std::string::npos &&
                 log.find("国内直连清单已更新") != std::string::npos;
        },
        30000ms))
        << w_->EventLog();
    Disconnect();
  }

  WholeClient* w_ = nullptr;
  std::unique_ptr<PipeSession> pipe_;
  std::vector<std::string> nodes_;
};

// ---- routing modes and the dedicated exit

class RoutingTest : public FeaturesBase {
 protected:
  void TearDown() override {
    if (pipe_) (void)pipe_->Call("routing", json{{"mode", "smart"}}.dump());
  }
};

TEST_F(RoutingTest, GlobalSendsEverythingThroughTheTunnel) {
  ListsLoaded();
  Ok("routing", {{"mode", "global"}});
  ASSERT_TRUE(Connected(kNodeId, "vless-reality"));
  const size_t target = FromClient("target"), domestic = FromClient("domestic");
  EXPECT_EQ(Curl(kTargetURL), kTargetPage);
  EXPECT_EQ(Curl(std::string("http://") + kDomesticAddr + ":8080/"), kTargetPage);
  EXPECT_EQ(FromClient("target"), target) << w_->Log("target");
  EXPECT_EQ(FromClient("domestic"), domestic) << w_->Log("domestic");
  EXPECT_GT(Count(w_->Log("vless"), std::string("req vless vision tcp ") + kDomesticAddr + ":8080"), 0u);
  // The upstream resolver answers the mainland name, through the tunnel.
  EXPECT_EQ(w_->Lookup(kDomesticName), kDomesticElsewhere);
  Disconnect();
  AsBefore();
}

TEST_F(RoutingTest, SmartSendsTheDomesticRoutesDirectAndResolvesMainlandNamesAtHome) {
  ListsLoaded();
  Ok("routing", {{"mode", "smart"}});
  ASSERT_TRUE(Connected(kNodeId, "vless-reality"));
  const size_t target = FromClient("target"), domestic = FromClient("domestic");
  const size_t asked = Count(w_->Log("dnsmasq-domestic"), std::string("from ") + kClientAddr);
  // The mainland name: the domestic resolver's answer, reached directly.
  EXPECT_EQ(w_->Lookup(kDomesticName), kDomesticAddr);
  EXPECT_GT(Count(w_->Log("dnsmasq-domestic"), std::string("from ") + kClientAddr), asked)
      << w_->Log("dnsmasq-domestic");
  // The domestic target by name: direct, from the client's own address.
  EXPECT_EQ(Curl(kDomesticURL), kTargetPage);
  EXPECT_EQ(FromClient("domestic"), domestic + 1) << w_->Log("domestic");
  // Everything else through the tunnel.
  EXPECT_EQ(Curl(kTargetURL), kTargetPage);
  EXPECT_EQ(FromClient("target"), target) << w_->Log("target");
  EXPECT_EQ(w_->Lookup("target.e2e"), kTargetAddr);
  Disconnect();
  AsBefore();
}

TEST_F(RoutingTest, AppsSendsOnlyTheChosenProgramThroughTheTunnel) {
  if (!fx::HaveProgram("wget")) GTEST_SKIP() << "needs wget as the other program";
  Ok("routing", {{"mode", "apps"}, {"apps", {"curl"}}});
  ASSERT_TRUE(Connected(kNodeId, "vless-reality"));
  const json st = Status();
  EXPECT_EQ(st.value("mode", ""), "apps") << st.dump();
  const size_t target = FromClient("target");
  const size_t through = Count(w_->Log("vless"), "req vless vision tcp 198.18.0.2:8080");
  EXPECT_EQ(Curl(kTargetURL), kTargetPage);
  EXPECT_EQ(FromClient("target"), target) << w_->Log("target");
  EXPECT_EQ(Count(w_->Log("vless"), "req vless vision tcp 198.18.0.2:8080"), through + 1) << w_->Log("vless");
  EXPECT_EQ(Curl(kTargetURL, "wget -q -O - -T 30"), kTargetPage);
  EXPECT_EQ(FromClient("target"), target + 1) << w_->Log("target");
  EXPECT_EQ(Count(w_->Log("vless"), "req vless vision tcp 198.18.0.2:8080"), through + 1) << w_->Log("vless");
  Disconnect();
  AsBefore();
}

// The account's dedicated exit, built from the bundle's split exit: listed first, and
// connected through its legs.
TEST_F(RoutingTest, TheDedicatedExitIsListedFirstAndConnects) {
  ASSERT_FALSE(nodes_.empty());
  EXPECT_EQ(nodes_.front(), kDedicatedId);
  const json list = Ok("nodes");
  ASSERT_TRUE(list.is_array() && !list.empty()) << list.dump();
  EXPECT_EQ(list[0].value("label", ""), std::string("专属测试 · ") + kGatewayAddr) << list[0].dump();
  EXPECT_EQ(list[0].value("tier", ""), "dedicated") << list[0].dump();
  const size_t seen = Count(w_->Log("socks"), " 198.18.0.2.8080");
  ASSERT_TRUE(Connected(kDedicatedId, "socks"));
  EXPECT_EQ(Curl(kTargetURL), kTargetPage);
  EXPECT_GT(Count(w_->Log("socks"), " 198.18.0.2.8080"), seen) << w_->Log("socks");
  Disconnect();
  AsBefore();
}

// ---- DNS protection and the guard

class ProtectTest : public FeaturesBase {};

// The DNS queries on the client's physical link, captured by tcpdump in "client" while
// `what` runs; the number of packets.
size_t QueriesOnTheWire(WholeClient& w, const std::function<void()>& what) {
  const std::string file = (w.dir() / "dns.pcap").string();
  std::filesystem::remove(w.dir() / "tcpdump.log");
  std::filesystem::remove(file);
  auto dump = fx::Process::Start({"ip", "netns", "exec", w.clientNs(), "tcpdump", "--immediate-mode", "-Z", "root",
                                  "-B", "65536", "-i", "phys0", "-n", "-U", "-w", file, "port", "53"},
                                 (w.dir() / "tcpdump.log").string());
  EXPECT_TRUE(dump) << dump.error().Text();
  if (!dump) return 0;
  EXPECT_TRUE(Eventually(
      [&] { return base::ReadFile(w.dir() / "tcpdump.log").value_or("").find("listening on") != std::string::npos; },
      10000ms));
  what();
  // tcpdump hands every packet on as it comes and writes it at once; its ring holds about
  // a thousand packets, so one that is not scheduled for a while under load loses none.
  (*dump)->Kill();
  const std::string read = Output("tcpdump -r " + file + " -n 2>/dev/null | wc -l");
  return static_cast<size_t>(std::atoll(read.c_str()));
}

TEST_F(ProtectTest, NoQueryLeavesInTheClearThreatNamesAreBlockedAndTheLeakCheckSaysSo) {
  if (!fx::HaveProgram("tcpdump")) GTEST_SKIP() << "needs tcpdump (make setup installs it)";
  ASSERT_TRUE(Connected(kNodeId, "vless-reality"));
  // Fifty names resolved while connected: none of their queries on the physical link.
  size_t resolved = 0;
  const size_t clear = QueriesOnTheWire(*w_, [&] {
    for (int i = 1; i <= 50; ++i) resolved += w_->Lookup("n" + std::to_string(i) + ".names.e2e") == kTargetAddr;
  });
  EXPECT_EQ(resolved, 50u);
  EXPECT_EQ(clear, 0u) << Output("tcpdump -r " + (w_->dir() / "dns.pcap").string() + " -n 2>&1 | head -20");

  // Every name of the threat list answers 0.0.0.0 (once the list has come beside the
  // connect), each is in the history and each came as a "blocked" event.
  for (const char* name : kThreatNames) {
    EXPECT_TRUE(Eventually([&] { return w_->Lookup(name) == "0.0.0.0"; }, 20000ms)) << name << " " << w_->Lookup(name);
    auto ev = pipe_->WaitBlocked([&](const json& b) { return b.value("site", "") == name; });
    EXPECT_TRUE(ev) << name << ": " << ev.error().Text();
    if (ev) {
      EXPECT_EQ(ev->value("cat", -1), 1) << ev->dump();
    }
  }
  const json view = Ok("protect", {{"op", "get"}});
  std::vector<std::string> sites;
  for (const auto& s : view.value("sites", json::array())) sites.push_back(s.value("site", ""));
  for (const char* name : kThreatNames) {
    EXPECT_NE(std::find(sites.begin(), sites.end(), name), sites.end()) << view.dump();
  }
  EXPECT_GE(view.value("today", 0), 2) << view.dump();
  EXPECT_TRUE(view.value("active", false)) << view.dump();
  EXPECT_GE(Status().value("protect_today", 0), 2);

  // The leak check: the exit is the server's, the look-ups go through the tunnel, and the
  // other path (IPv6) is blocked.
  const json leak = Ok("protect", {{"op", "leak"}}).value("leak", json::array());
  ASSERT_EQ(leak.size(), 3u) << leak.dump();
  EXPECT_TRUE(leak[0].value("ok", false)) << leak.dump();
  EXPECT_EQ(leak[0].value("value", ""), "测试出口") << leak.dump();
  EXPECT_TRUE(leak[1].value("ok", false)) << leak.dump();
  EXPECT_EQ(leak[1].value("value", ""), "走加速线路") << leak.dump();
  EXPECT_TRUE(leak[2].value("ok", false)) << leak.dump();
  EXPECT_EQ(leak[2].value("value", ""), "已挡住") << leak.dump();
  Disconnect();
  AsBefore();

  // The same capture sees the queries once the tunnel is down.
  const size_t after = QueriesOnTheWire(*w_, [&] { EXPECT_EQ(w_->Lookup("n1.names.e2e"), kTargetAddr); });
  EXPECT_GT(after, 0u) << base::ReadFile(w_->dir() / "tcpdump.log").value_or("");
}

TEST_F(ProtectTest, TheGuardAnswersThreatNamesWithoutAServerAndComesBackWhenItsChildDies) {
  ASSERT_EQ(Status().value("state", ""), "idle");
  pipe_->ClearStatuses();
  const json view = Ok("protect", {{"op", "mode"}, {"mode", "always"}});
  EXPECT_EQ(view.value("mode", ""), "always") << view.dump();
  ASSERT_TRUE(pipe_->WaitStatus([](const json& s) { return s.value("guarding", false); }, 30000ms)) << w_->EventLog();
  EXPECT_TRUE(Eventually([&] { return w_->Lookup(kThreatName) == "0.0.0.0"; }, 10000ms));
  EXPECT_EQ(w_->Lookup("target.e2e"), kTargetAddr);
  // Everything else stays on the physical network.
  const size_t direct = FromClient("target");
  EXPECT_EQ(Curl(kTargetURL), kTargetPage);
  EXPECT_EQ(FromClient("target"), direct + 1);

  const int64_t child = w_->ChildPid();
  ASSERT_NE(child, 0);
  pipe_->ClearStatuses();
  ASSERT_EQ(::kill(static_cast<pid_t>(child), SIGKILL), 0);
  ASSERT_TRUE(pipe_->WaitStatus([](const json& s) { return !s.value("guarding", false); }, 30000ms));
  pipe_->ClearStatuses();
  EXPECT_TRUE(Eventually(
      [&] { return w_->EventLog().find("实时保护通道要重起：保护通道的子进程自己退了") != std::string::npos; },
      10000ms))
      << w_->EventLog();
  ASSERT_TRUE(pipe_->WaitStatus([](const json& s) { return s.value("guarding", false); }, 30000ms)) << w_->EventLog();
  const int64_t again = w_->ChildPid();
  EXPECT_NE(again, 0);
  EXPECT_NE(again, child);
  EXPECT_TRUE(Eventually([&] { return w_->Lookup(kThreatName) == "0.0.0.0"; }, 10000ms));

  pipe_->ClearStatuses();
  Ok("protect", {{"op", "mode"}, {"mode", "vpn"}});
  EXPECT_TRUE(pipe_->WaitStatus([](const json& s) { return !s.value("guarding", false); }, 30000ms));
  AsBefore();
}

// ---- first-hop latency, speed test, eviction

class SpeedAndEvictionTest : public FeaturesBase {
 protected:
  // The first-hop time of every listed server after a speed test.
  std::map<std::string, int64_t> Hop1() {
    Ok("speedtest");
    std::map<std::string, int64_t> out;
    for (const auto& n : Ok("nodes")) out[n.value("id", "")] = n.value("hop1_ms", 0);
    return out;
  }
};

TEST_F(SpeedAndEvictionTest, TheSpeedTestMeasuresEveryServerIdleAndConnected) {
  for (const auto& [id, ms] : Hop1()) EXPECT_GT(ms, 0) << id << " idle";
  ASSERT_TRUE(Connected(kNodeId, "vless-reality"));
  for (const auto& [id, ms] : Hop1()) EXPECT_GT(ms, 0) << id << " connected";
  Disconnect();
  AsBefore();
}

// The gateway answers with the device-evicted reason while connected: the tunnel stays and
// the status says so; the disconnect signs the device out and the next connect says why.
TEST_F(SpeedAndEvictionTest, ZEvictionSignsTheDeviceOutAndSaysWhy) {
  ASSERT_TRUE(Connected(kNodeId, "vless-reality"));
  ASSERT_TRUE(w_->Evict("另一台电脑", "换了设备"));
  (void)pipe_->Call("nodes", json{{"refresh", true}}.dump());
  auto seen = pipe_->WaitStatus([](const json& s) { return s.contains("evicted"); }, 60000ms);
  ASSERT_TRUE(seen) << seen.error().Text() << "\n" << w_->EventLog();
  EXPECT_EQ(seen->value("state", ""), "connected") << seen->dump();
  EXPECT_EQ((*seen)["evicted"].value("by", ""), "另一台电脑") << seen->dump();
  EXPECT_NE(
      w_->EventLog().find("这台已被退出登录（被 另一台电脑 请走，换了设备） —— 正连着，不断网；断开之后要重新登录"),
      std::string::npos)
      << w_->EventLog();
  EXPECT_EQ(Curl(kTargetURL), kTargetPage);

  Ok("disconnect");
  auto out = pipe_->WaitStatus([](const json& s) { return !s.value("logged_in", true); });
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->value("state", ""), "idle") << out->dump();
  EXPECT_EQ((*out)["evicted"].value("reason", ""), "换了设备") << out->dump();
  AsBefore();
  // Signed out: a connect asks for a sign-in, and the status still tells why, also after
  // a restart of the service.
  auto refused = pipe_->Call("connect", json{{"node_id", kNodeId}, {"manual", true}}.dump());
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->err, "auth_required");
  EXPECT_EQ(refused->msg, "还没登录");
  pipe_.reset();
  EXPECT_EQ(Output(w_->In(TOV_SERVICE_BIN " stop")), "✅ 已停止\n");
  // The service has reported its stop; its process may still be ending (the sanitizers'
  // exit checks take a while on a busy machine), and until it has, a start is refused.
  std::string started;
  EXPECT_TRUE(Eventually(
      [&] {
        started = Output(w_->In(TOV_SERVICE_BIN " start"));
        return started.find("already running") == std::string::npos;
      },
      15000ms));
  EXPECT_EQ(started, "✅ 已启动\n");
  auto p = w_->Pipe();
  ASSERT_TRUE(p) << p.error().Text();
  pipe_ = std::move(*p);
  const json after = Status();
  EXPECT_FALSE(after.value("logged_in", true)) << after.dump();
  EXPECT_EQ(after.value("evicted", json::object()).value("by", ""), "另一台电脑") << after.dump();
}

}  // namespace
}  // namespace tests::e2e
