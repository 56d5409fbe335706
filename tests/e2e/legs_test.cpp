// The whole client over every kind of leg the gateway hands out (tests/e2e/harness.h with
// every leg kind), driven over the control pipe as a user interface drives it: connecting
// over each leg kind in turn, a killed tunnel child and a killed service on each, rotation
// through legs and servers, and the fault chains where one leg's server after another dies.
// The cases of a suite share one whole client; each leaves it as it found it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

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

class LegsBase : public ::testing::Test {
 protected:
  static std::unique_ptr<WholeClient>& Shared() {
    static std::unique_ptr<WholeClient> w;
    return w;
  }
  static void StartShared() {
    if (!WholeClient::WhyCannotRun().empty()) return;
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
    pipe_ = NewPipe();
    ASSERT_TRUE(pipe_);
    auto nodes = w_->SignIn(*pipe_);
    ASSERT_TRUE(nodes) << nodes.error().Text();
    nodes_ = *nodes;
  }

  std::unique_ptr<PipeSession> NewPipe() {
    auto p = w_->Pipe();
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }

  // Connects to `node` and expects it connected over `protocol`, the exit verified at the
  // server side.
  bool Connected(const std::string& node, const std::string& protocol) {
    auto r = w_->ConnectTo(*pipe_, node);
    if (!r) {
      ADD_FAILURE() << r.error().Text() << "\n" << w_->EventLog();
      return false;
    }
    EXPECT_TRUE(r->connected) << r->last.dump() << "\nthe service's events:\n" << w_->EventLog();
    if (!r->connected) return false;
    EXPECT_EQ(r->last.value("node_id", ""), node);
    EXPECT_EQ(r->last.value("protocol", ""), protocol) << r->last.dump();
    EXPECT_EQ(r->last.value("exit_ip", ""), kGatewayAddr) << r->last.dump();
    return true;
  }

  void Disconnect() {
    auto r = pipe_->Call("disconnect");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->ok) << r->err << " " << r->msg;
    EXPECT_TRUE(pipe_->WaitStatus([](const json& s) { return s.value("state", "") == "idle"; }));
  }

  // Routes, resolver and adapter byte for byte as before the service ran; no DNS servers
  // kept for an adapter, no journal.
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

  // The page by name through the adapter; the request went out through `role`'s server
  // (whose log line may come a moment after the page: a core logs from a queue).
  void PageThrough(const LegKind& k) {
    const size_t before = Count(w_->Log(k.role), k.seen);
    EXPECT_EQ(Output(w_->In(std::string("curl -sS --max-time 30 ") + kTargetURL)), kTargetPage);
    EXPECT_TRUE(Eventually([&] { return Count(w_->Log(k.role), k.seen) > before; }, 10000ms)) << k.role << ":\n"
                                                                                              << w_->Log(k.role);
  }

  // The supervisor restarts a killed service; it answers on its pipe again.
  void WaitRestarted(int64_t old_pid) {
    ASSERT_TRUE(Eventually(
        [&] {
          const int64_t now = w_->ServicePid();
          return now != 0 && now != old_pid && Output(w_->In(TOV_SERVICE_BIN " ping")).find("✅") != std::string::npos;
        },
        30000ms))
        << w_->EventLog();
  }

  WholeClient* w_ = nullptr;
  std::unique_ptr<PipeSession> pipe_;
  std::vector<std::string> nodes_;
};

// ---- each leg kind in turn

class EachLegTest : public LegsBase, public ::testing::WithParamInterface<LegKind> {
 protected:
  static void SetUpTestSuite() { StartShared(); }
};

TEST_P(EachLegTest, ConnectsCarriesAndRestores) {
  const LegKind& k = GetParam();
  EXPECT_NE(std::find(nodes_.begin(), nodes_.end(), k.node), nodes_.end()) << ::testing::PrintToString(nodes_);
  ASSERT_TRUE(Connected(k.node, k.protocol));
  EXPECT_NE(w_->Routes().find("dev tov-tun"), std::string::npos) << w_->Routes();
  PageThrough(k);

  // The tunnel child killed: a new one takes the adapter over, still over this leg.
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
  PageThrough(k);
  auto st = pipe_->Call("status");
  ASSERT_TRUE(st) << st.error().Text();
  const json status = json::parse(st->arg.text, nullptr, false);
  EXPECT_EQ(status.value("state", ""), "connected") << st->arg.text;
  EXPECT_EQ(status.value("protocol", ""), k.protocol) << st->arg.text;
  Disconnect();
  AsBefore();
}

INSTANTIATE_TEST_SUITE_P(Kinds, EachLegTest, ::testing::ValuesIn(LegKinds()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- rotation through legs and servers

class RotationTest : public LegsBase {
 protected:
  static void SetUpTestSuite() { StartShared(); }
};

// The node's first leg is down: the rotation goes on to the second within one verification
// budget; the next connect starts from the protocol that worked.
TEST_F(RotationTest, ADownFirstLegGivesWayToTheSecondThenTheGoodOneComesFirst) {
  const std::string failed = "vless-reality 这条腿起来了但验不通";
  const size_t before = Count(w_->EventLog(), failed);
  ASSERT_TRUE(Connected(kRotationNode, "xhttp"));
  // One attempt on the first leg, given up after its verification budget, then the second.
  EXPECT_EQ(Count(w_->EventLog(), failed), before + 1) << w_->EventLog();
  const std::vector<std::string> states = pipe_->States();
  EXPECT_EQ(states.back(), "connected");
  EXPECT_EQ(std::find(states.begin(), states.end(), "failed"), states.end());
  auto st = pipe_->Call("status");
  ASSERT_TRUE(st) << st.error().Text();
  const json status = json::parse(st->arg.text, nullptr, false);
  const std::string lastFail = status.value("last_fail", "");
  EXPECT_NE(lastFail.find("轮换节点 · vless-reality · 起来了但验不通："), std::string::npos) << lastFail;
  EXPECT_EQ(lastFail.find("10.77.0.2"), std::string::npos) << "the address is shown: " << lastFail;
  Disconnect();
  AsBefore();

  pipe_->ClearStatuses();
  ASSERT_TRUE(Connected(kRotationNode, "xhttp"));
  EXPECT_NE(w_->EventLog().find("e2e-rot 上次是用 xhttp 连通的 —— 这次从它开始"), std::string::npos) << w_->EventLog();
  Disconnect();
  AsBefore();
}

// Every leg of the server is down: the rotation gives up and says why; the user moves to
// the next server, which connects.
TEST_F(RotationTest, AServerWithEveryLegDownGivesUpAndTheNextOneConnects) {
  const size_t before = Count(w_->EventLog(), "这条腿起来了但验不通");
  auto r = w_->ConnectTo(*pipe_, kDeadNode);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->connected) << r->last.dump();
  EXPECT_EQ(r->last.value("state", ""), "failed") << r->last.dump();
  EXPECT_EQ(r->last.value("msg", ""), "这条线路暂时连不上，换一条试试") << r->last.dump();
  const std::string lastFail = r->last.value("last_fail", "");
  EXPECT_NE(lastFail.find("全坏节点 · "), std::string::npos) << lastFail;
  // Two rounds of both legs.
  EXPECT_EQ(Count(w_->EventLog(), "这条腿起来了但验不通") - before, 4u) << w_->EventLog();
  AsBefore();

  // The next server of the list.
  auto next = std::find(nodes_.begin(), nodes_.end(), kDeadNode);
  ASSERT_NE(next, nodes_.end());
  ASSERT_NE(++next, nodes_.end());
  const LegKind* k = nullptr;
  for (const auto& kind : LegKinds()) {
    if (*next == kind.node) k = &kind;
  }
  ASSERT_TRUE(Connected(*next, k ? k->protocol : "vless-reality"));
  Disconnect();
  AsBefore();
}

// ---- the fault chains: a node of two leg kinds whose servers die one after the other

struct Chain {
  const char* name;
  const char* node;
  size_t first, second;  // places in LegKinds()
  // When the second leg's server dies: with the first one back, the heal returns to it;
  // without, the rotation gives up.
  bool giveUp;
};

class ChainTest : public LegsBase, public ::testing::WithParamInterface<Chain> {
 protected:
  static void SetUpTestSuite() { StartShared(); }

  // The service SIGKILLed while connected: restarted by the supervisor, its journal restores
  // the routes, and a new pipe finds it idle and still signed in.
  void KillTheService() {
    pipe_.reset();
    const int64_t service = w_->ServicePid();
    ASSERT_NE(service, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(service), SIGKILL), 0);
    WaitRestarted(service);
    AsBefore();
    pipe_ = NewPipe();
    ASSERT_TRUE(pipe_);
    auto st = pipe_->Call("status");
    ASSERT_TRUE(st) << st.error().Text();
    const json status = json::parse(st->arg.text, nullptr, false);
    EXPECT_EQ(status.value("state", ""), "idle") << st->arg.text;
    EXPECT_TRUE(status.value("logged_in", false)) << st->arg.text;
  }

  // The server of the connected leg killed: the heartbeat finds the tunnel broken and the
  // rotation heals it ("recovering"); the end of that.
  json KillTheServer(const LegKind& k) {
    pipe_->ClearStatuses();
    w_->KillPeer(k.role);
    auto recovering = pipe_->WaitStatus([](const json& s) { return s.value("state", "") == "recovering"; }, 120000ms);
    EXPECT_TRUE(recovering) << "the heartbeat never noticed that " << k.role << " had gone\n" << w_->EventLog();
    auto end = pipe_->WaitStatus(
        [](const json& s) {
          const std::string st = s.value("state", "");
          return st == "connected" || st == "failed" || st == "idle";
        },
        120000ms);
    if (!end) {
      ADD_FAILURE() << end.error().Text() << "\n" << w_->EventLog();
      return json::object();
    }
    return *end;
  }
};

TEST_P(ChainTest, EachLegsServerDiesInTurn) {
  const LegKind& first = LegKinds()[GetParam().first];
  const LegKind& second = LegKinds()[GetParam().second];
  const std::string node = GetParam().node;
  ASSERT_TRUE(Connected(node, first.protocol));
  PageThrough(first);
  KillTheService();
  ASSERT_TRUE(pipe_);
  ASSERT_TRUE(Connected(node, first.protocol));

  // The first leg's server dies: healed onto the second leg.
  json healed = KillTheServer(first);
  EXPECT_EQ(healed.value("state", ""), "connected") << healed.dump() << "\n" << w_->EventLog();
  EXPECT_EQ(healed.value("protocol", ""), second.protocol) << healed.dump();
  EXPECT_EQ(healed.value("exit_ip", ""), kGatewayAddr) << healed.dump();
  PageThrough(second);
  KillTheService();
  ASSERT_TRUE(pipe_);
  // The protocol that worked last comes first.
  ASSERT_TRUE(Connected(node, second.protocol));

  if (!GetParam().giveUp) {
    // The first leg's server is back and the second one dies: healed back onto the first.
    ASSERT_TRUE(w_->RestartPeer(first.role));
    json back = KillTheServer(second);
    EXPECT_EQ(back.value("state", ""), "connected") << back.dump() << "\n" << w_->EventLog();
    EXPECT_EQ(back.value("protocol", ""), first.protocol) << back.dump();
    PageThrough(first);
    Disconnect();
    AsBefore();
    return;
  }
  // The second leg's server dies too: the rotation finds no leg and gives up.
  json gaveUp = KillTheServer(second);
  EXPECT_EQ(gaveUp.value("state", ""), "failed") << gaveUp.dump() << "\n" << w_->EventLog();
  EXPECT_FALSE(gaveUp.value("msg", "").empty()) << gaveUp.dump();
  EXPECT_FALSE(gaveUp.value("last_fail", "").empty()) << gaveUp.dump();
  AsBefore();
}

INSTANTIATE_TEST_SUITE_P(Chains, ChainTest,
                         ::testing::Values(Chain{"VisionThenXhttpH2", kChainNodes[0], 0, 2, false},
                                           Chain{"VlessThenXhttpH1", kChainNodes[1], 1, 3, false},
                                           Chain{"Hysteria2ThenSocks", kChainNodes[2], 4, 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tests::e2e
