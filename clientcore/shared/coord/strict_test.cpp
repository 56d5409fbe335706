#include <gtest/gtest.h>

#include <atomic>

#include "base/text.h"
#include "clientcore/shared/coord/connect_fakes.h"

namespace tov::coord {
namespace {

using namespace testing;
using Reply = base::testkit::HttpReply;

// The bundle of an account with a dedicated exit beside one shared server.
gw::Bootstrap Dedicated(bool strict, bool down, bool view = true) {
  gw::Bootstrap b;
  b.version = 1;
  b.nodes = {TwoLegNode("n1", {"reality"})};
  b.protocol.verify_budget_ms = 3000;
  // A probe's deadline must not fall on the end of a pause between probes: Step would take
  // either timer.
  b.protocol.probe_timeout_ms = 1000;
  b.protocol.manual_rounds = 1;
  b.config["split_exit"] = R"({"protocol":"reality","host":"d.example","port":443})";
  if (view) b.account.dedicated_exit = gw::DedicatedExitView{"日本", "jp", "203.0.113.9", strict, down, 0};
  return b;
}

// The gateway as the strict check reaches it around the tunnel: answers from a queue, then
// the fallback.
struct StrictGateway {
  std::mutex mu;
  std::deque<base::Result<gw::Bootstrap>> answers;
  base::Result<gw::Bootstrap> fallback = base::Fail("绕行网络不通");
  int calls = 0;

  void Then(base::Result<gw::Bootstrap> r) {
    std::lock_guard lk(mu);
    answers.push_back(std::move(r));
  }
  int Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

boost::asio::awaitable<base::Result<gw::Bootstrap>> AskStrict(std::shared_ptr<StrictGateway> g, base::Context) {
  std::lock_guard lk(g->mu);
  ++g->calls;
  if (g->answers.empty()) co_return g->fallback;
  auto r = std::move(g->answers.front());
  g->answers.pop_front();
  co_return r;
}

class StrictTest : public ConnectFixture {
 protected:
  std::shared_ptr<Coordinator> Strict() {
    auto c = Quiet();
    c->SetStrictFetch([g = gw_](base::Context ctx) { return AskStrict(g, std::move(ctx)); });
    return c;
  }
  bool Paused() {
    return StatusIs([](const ipc::Status& s) { return s.state == "recovering" && s.paused == "dedicated_down"; });
  }
  // One failed verification: probes at 0, 1.5 s and 3 s.
  void FailedVerify() {
    Step(1500ms);
    Step(1500ms);
  }

  // A dedicated connection under the fake gateway, paused by a failed verification, whose
  // calls around the tunnel dial `direct`.
  std::shared_ptr<Coordinator> PausedDedicated(const gw::Bootstrap& bundle, base::DialFunc direct) {
    server_->Set("/v1/bootstrap", Reply::Status(200, base::EncodeJson(bundle)));
    CacheBundle(bundle);
    Deps d = MakeDeps();
    d.Protect = false;
    d.Tunnel = tun_;
    d.Prober = probe_;
    d.Clock = &watch_;
    d.DirectDial = std::move(direct);
    probe_->ExitDefault(Reading{});
    gwc_->SetToken("tok");
    auto c = Make(d);
    auto connected = Co(c->Connect("__dedicated__", true));
    EXPECT_TRUE(connected && *connected);
    FailedVerify();
    return c;
  }

  std::shared_ptr<StrictGateway> gw_ = std::make_shared<StrictGateway>();
};

TEST_F(StrictTest, OnlyTheDedicatedExitWithStrictOn) {
  struct Case {
    std::optional<gw::Bootstrap> bundle;
    std::string id;
    bool want;
  } cases[] = {
      {Dedicated(true, true), "__dedicated__", true},
      {Dedicated(true, false), "__dedicated__", true},
      {Dedicated(true, true), "n1", false},
      {Dedicated(false, true), "__dedicated__", false},
      {Dedicated(true, true, false), "__dedicated__", false},
      {std::nullopt, "__dedicated__", false},
  };
  for (const auto& tc : cases) {
    cache_->Clear();
    if (tc.bundle) CacheBundle(*tc.bundle);
    auto c = Quiet();
    EXPECT_EQ(c->strictCached(tc.id), tc.want) << tc.id;
  }
}

// A shared server whose verification fails gives up as usual, whatever the account's
// switch says; the gateway is never asked around the tunnel.
TEST_F(StrictTest, SharedServerNeverPauses) {
  CacheBundle(Dedicated(true, true));
  probe_->ExitDefault(Reading{});
  auto c = Strict();
  ASSERT_TRUE(*Co(c->Connect("n1", true)));
  FailedVerify();
  ASSERT_TRUE(StateIs("failed"));
  EXPECT_EQ(gw_->Calls(), 0);
  EXPECT_EQ(c->Status().paused, "");
}

// The whole life of a pause: entered after a failed verification while the gateway says the
// exit is down; an unreachable gateway keeps it going with one check and one verification
// every 30 s and the tunnel up; "up" with a failing leg changes legs; a verified leg resumes;
// three broken beats pause again; a switch turned off ends the pause with a new pass.
TEST_F(StrictTest, PauseLifecycle) {
  CacheBundle(Dedicated(true, true));
  probe_->ExitDefault(Reading{});
  gw_->Then(Dedicated(true, true));
  auto c = Strict();
  ASSERT_TRUE(*Co(c->Connect("__dedicated__", true)));
  FailedVerify();
  ASSERT_TRUE(Paused());
  auto s = c->Status();
  EXPECT_EQ(s.msg, "专属出口故障，已按你的设置暂停上网 · 恢复后自动接上");
  EXPECT_EQ(s.node_id, "__dedicated__");
  EXPECT_EQ(s.protocol, "reality");
  EXPECT_EQ(s.exit_ip, "");
  EXPECT_EQ(tun_->Downs(), 1);  // only the one before the first Up: the tunnel stays
  EXPECT_TRUE(tun_->IsUp());
  EXPECT_EQ(gw_->Calls(), 1);
  EXPECT_TRUE(log_.Contains("专属出口故障且开了「不切共享」：隧道不拆，暂停上网，每 30s 问一次"));

  // The gateway stays unreachable: one check and one verification per 30 s, indefinitely.
  for (int round = 1; round <= 3; ++round) {
    const int exits = probe_->ExitCalls();
    Step(30s);
    FailedVerify();
    ASSERT_TRUE(Settled([&] { return probe_->ExitCalls() == exits + 3; })) << round;
    EXPECT_EQ(gw_->Calls(), 1 + round);
    EXPECT_EQ(c->Status().paused, "dedicated_down");
    EXPECT_EQ(tun_->Downs(), 1);
  }
  EXPECT_TRUE(log_.Contains("暂停判断：绕开隧道问网关没问到：绕行网络不通"));

  // The gateway says the exit is fine but the leg does not verify: the leg is torn down and
  // a fresh rotation starts ("paused" emptied); its failed verification pauses again.
  gw_->Then(Dedicated(true, false));
  gw_->Then(Dedicated(true, true));
  Step(30s);
  FailedVerify();
  ASSERT_TRUE(Settled([&] { return tun_->Ups() == 2; }));
  EXPECT_TRUE(log_.Contains("暂停中：网关说出口好着，而 reality 这条腿验不通"));
  EXPECT_EQ(tun_->Downs(), 2);
  FailedVerify();
  ASSERT_TRUE(Paused());

  // The held leg verifies: connected again, without a tear-down.
  probe_->ExitDefault(Reading{"203.0.113.9", "", "", true});
  Step(30s);
  ASSERT_TRUE(StateIs("connected"));
  EXPECT_EQ(c->Status().paused, "");
  EXPECT_EQ(c->Status().exit_region, "jp");  // the dedicated exit's own region
  EXPECT_TRUE(log_.Contains("暂停中：出口验通了，接着用"));
  EXPECT_EQ(tun_->Downs(), 2);

  // Three broken beats while the gateway says the exit is down: paused, tunnel kept.
  probe_->Beats({Beat::broken, Beat::broken, Beat::broken});
  gw_->Then(Dedicated(true, true));
  Step(30s);
  Step(5s);
  Step(5s);
  ASSERT_TRUE(Paused());
  EXPECT_EQ(tun_->Downs(), 2);
  EXPECT_EQ(tun_->Ups(), 2u);

  // The switch is off now: the pause ends with a tear-down and an automatic pass, which
  // connects the dedicated exit the ordinary way.
  gw_->Then(Dedicated(false, false));
  Step(30s);
  ASSERT_TRUE(Settled([&] { return tun_->Ups() == 3; }));
  ASSERT_TRUE(StateIs("connected"));
  EXPECT_TRUE(log_.Contains("暂停中：开关关了 / 专属线路没了 —— 按普通流程重新挑线路"));
  EXPECT_EQ(tun_->Downs(), 3);
  EXPECT_EQ(tun_->Specs().back().NodeID, "__dedicated__");
  EXPECT_EQ(tun_->Overlaps(), 0);
  ASSERT_TRUE(Co(c->Disconnect()));
}

// An exhausted rotation holds a leg up without verification and pauses with it; a hold
// whose every leg fails gives up.
TEST_F(StrictTest, ExhaustedRotationHoldsALeg) {
  CacheBundle(Dedicated(true, true));
  tun_->Script({.fail = "握手失败"});
  gw_->Then(Dedicated(true, true));
  auto c = Strict();
  ASSERT_TRUE(*Co(c->Connect("__dedicated__", true)));
  ASSERT_TRUE(Paused());
  EXPECT_EQ(tun_->Ups(), 2u);  // the attempt, then the hold
  EXPECT_TRUE(tun_->IsUp());
  EXPECT_EQ(probe_->ExitCalls(), 0);  // held without verification
  ASSERT_TRUE(Co(c->Disconnect()));

  tun_->Script({.fail = "握手失败"});
  tun_->Script({.fail = "还是握手失败"});
  ASSERT_TRUE(*Co(c->Connect("__dedicated__", true)));
  ASSERT_TRUE(StateIs("failed"));
  EXPECT_TRUE(log_.Contains("暂停：reality 这条腿起不来：还是握手失败"));
  EXPECT_FALSE(tun_->IsUp());
}

// Against the fake gateway: the pass-through goes around the tunnel (through DirectDial)
// while paused, the switch turned off through it reconnects at once, and after the pause
// the pass-through goes the ordinary way again.
TEST_F(StrictTest, PassThroughAndSwitchDuringAPause) {
  server_->Set("/v1/me", Reply::Status(200, R"({"email":"a@b.c"})"));
  server_->Set("/v1/dedicated/strict", Reply::Status(200, ""));
  auto direct = std::make_shared<std::atomic<int>>(0);
  auto c = PausedDedicated(Dedicated(true, true),
                           [direct, dial = net_.Dialer()](base::Context ctx, std::string network, std::string address) {
                             ++*direct;
                             return dial(std::move(ctx), std::move(network), std::move(address));
                           });
  ASSERT_TRUE(Paused());
  const int direct_after_check = direct->load();
  EXPECT_GE(direct_after_check, 1);  // the strict check went around the tunnel

  auto me = Co(c->Gateway(base::Context(), "GET", "/v1/me", {}));
  ASSERT_TRUE(me && *me) << (me ? me->error().Text() : "");
  EXPECT_EQ((*me)->text, R"({"email":"a@b.c"})");
  EXPECT_GT(direct->load(), direct_after_check);

  // The user turns "do not fall back" off: the fresh bundle says so, the pause ends at once.
  server_->Set("/v1/bootstrap", Reply::Status(200, base::EncodeJson(Dedicated(false, false))));
  probe_->ExitDefault(Reading{"203.0.113.9", "JP", "日本", true});
  auto flip = Co(c->Gateway(base::Context(), "POST", "/v1/dedicated/strict", ipc::RawJson{R"({"strict":false})"}));
  ASSERT_TRUE(flip && *flip);
  EXPECT_EQ((*flip)->text, "{}");
  EXPECT_TRUE(log_.Contains("暂停中关掉了「不切共享」—— 按普通流程重连"));
  ASSERT_TRUE(StateIs("connected"));
  EXPECT_EQ(tun_->Ups(), 2u);

  const int direct_connected = direct->load();
  me = Co(c->Gateway(base::Context(), "GET", "/v1/me", {}));
  ASSERT_TRUE(me && *me);
  EXPECT_EQ(direct->load(), direct_connected);

  // Turning it off while connected changes nothing until the next check.
  ASSERT_TRUE(*Co(c->Gateway(base::Context(), "POST", "/v1/dedicated/strict", {})));
  EXPECT_EQ(tun_->Ups(), 2u);
  EXPECT_EQ(c->Status().state, "connected");
  ASSERT_TRUE(Co(c->Disconnect()));
}

// The gateway client around the tunnel follows the root client's pool: a pool replaced
// during a pause (as every saved bundle does) is the one the next pass-through call uses.
TEST_F(StrictTest, PassThroughDuringAPauseFollowsDomainUpdates) {
  server_->Set("/v1/me", Reply::Status(200, R"({"email":"old@pool"})"));
  // The gateway's new address: another server of the test's network.
  auto cert = ca_.Issue({"gw.test"});
  auto moved = base::testkit::HttpPeer::New(
      {.clock = &clock_, .tls = base::http::TlsServerConfig{cert.cert_pem, cert.key_pem, {"http/1.1"}}});
  net_.Listen("127.0.0.1:8443", moved->Acceptor());
  moved->Set("/v1/me", Reply::Status(200, R"({"email":"new@pool"})"));
  auto c = PausedDedicated(Dedicated(true, true), net_.Dialer());
  ASSERT_TRUE(Paused());

  auto me = Co(c->Gateway(base::Context(), "GET", "/v1/me", {}));
  ASSERT_TRUE(me && *me) << (me ? me->error().Text() : "");
  EXPECT_EQ((*me)->text, R"({"email":"old@pool"})");

  ASSERT_TRUE(gwc_->SetDomains({"gw.test:8443"}));
  me = Co(c->Gateway(base::Context(), "GET", "/v1/me", {}));
  ASSERT_TRUE(me && *me) << (me ? me->error().Text() : "");
  EXPECT_EQ((*me)->text, R"({"email":"new@pool"})");
  ASSERT_TRUE(Co(c->Disconnect()));
}

}  // namespace
}  // namespace tov::coord
