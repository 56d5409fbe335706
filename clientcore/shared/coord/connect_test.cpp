#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "base/json.h"
#include "base/text.h"
#include "clientcore/shared/coord/connect_fakes.h"
#include "clientcore/shared/ipc/frame.h"

namespace tov::coord {
namespace {

using namespace testing;
using Reply = base::testkit::HttpReply;

gw::ProtocolPolicy Policy(std::vector<std::string> order) {
  gw::ProtocolPolicy p;
  p.enabled = order;
  p.order = std::move(order);
  return p;
}

class ConnectTest : public ConnectFixture {};

TEST(VerifyBudgetTest, ScalesWithTheSlowestLeg) {
  struct Case {
    std::map<std::string, int64_t> dial;
    std::vector<std::string> enabled;
    std::string protocol;
    base::Duration want;
  } cases[] = {
      {{{"hy2", 3000}, {"reality", 1000}}, {"reality", "hy2"}, "hy2", 36s},
      {{{"hy2", 10000}, {"reality", 1000}}, {"reality", "hy2"}, "hy2", 48s},  // at most four times
      {{{"hy2", 3000}, {"reality", 1000}}, {"reality", "hy2"}, "reality", 12s},
      {{{"hy2", 3000}}, {"reality", "hy2"}, "hy2", 12s},  // the other one is 6 s by default
      {{{"hy2", 9000}}, {"reality", "hy2"}, "hy2", 18s},
      {{{"hy2", 9000}}, {}, "hy2", 12s},  // nothing else enabled to compare with
      {{{"hy2", -5}, {"reality", 0}}, {"reality"}, "hy2", 12s},
  };
  for (const auto& c : cases) {
    gw::ProtocolPolicy p;
    p.dial_timeout_ms = c.dial;
    p.enabled = c.enabled;
    EXPECT_EQ(verifyBudgetFor(12s, c.protocol, p), c.want) << c.protocol << " " << c.dial.size();
  }
}

// Whatever a bundle says, its time-outs and rounds stay within what a rotation can use; far
// larger values would overflow the clock.
TEST(PolicyLimitsTest, BundleValuesAreHeldToSaneRanges) {
  constexpr int64_t kHuge = 10'000'000'000'000;  // 1e13 ms
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t ms;
    base::Duration want;
  } dials[] = {{kHuge, 60s}, {kMax, 60s}, {60'001, 60s}, {2500, 2500ms}, {10, 1s}, {0, 6s}, {-kHuge, 6s}};
  for (const auto& c : dials) {
    gw::ProtocolPolicy p;
    p.dial_timeout_ms = {{"reality", c.ms}};
    EXPECT_EQ(dialTimeoutFor(p, "reality"), c.want) << c.ms;
  }
  struct Rounds {
    int64_t given;
    bool manual;
    int64_t want;
  } rounds[] = {{kHuge, true, 10}, {kMax, false, 10}, {10, true, 10}, {3, false, 3}, {0, true, 2}, {-1, false, 4}};
  for (const auto& c : rounds) {
    gw::ProtocolPolicy p;
    p.manual_rounds = p.auto_rounds = c.given;
    EXPECT_EQ(roundsFor(p, c.manual), c.want) << c.given;
  }
  // A slow leg's budget is scaled from the held values, without overflow.
  gw::ProtocolPolicy p;
  p.dial_timeout_ms = {{"hy2", kHuge}, {"reality", 1}};
  p.enabled = {"reality", "hy2"};
  EXPECT_EQ(verifyBudgetFor(12s, "hy2", p), 48s);
}

// The verification's budget, probe time-out and pause from a bundle, held the same way.
TEST_F(ConnectTest, VerificationValuesAreHeldToSaneRanges) {
  constexpr int64_t kHuge = 10'000'000'000'000;
  struct Case {
    int64_t budget, probe, every;
    base::Duration want_budget, want_probe, want_pause;
  } cases[] = {
      {kHuge, kHuge, kHuge, 60s, 30s, 30s},
      {1, 1, 1, 1s, 1s, 100ms},
      {3000, 2000, 500, 3s, 2s, 500ms},
      {0, 0, 0, 12s, 6s, 1500ms},
  };
  auto c = Quiet();
  for (const auto& tc : cases) {
    gw::ProtocolPolicy p;
    p.verify_budget_ms = tc.budget;
    p.probe_timeout_ms = tc.probe;
    p.verify_every_ms = tc.every;
    auto v = c->verifyParamsFor(p, "reality");
    EXPECT_EQ(v.budget, tc.want_budget) << tc.budget;
    EXPECT_EQ(v.probe, tc.want_probe) << tc.probe;
    EXPECT_EQ(v.pause, tc.want_pause) << tc.every;
  }
}

// Legs that fail at once with a bundle of absurd rounds and time-outs: each Up gets the held
// dial time-out, the rotation counts the held rounds, the next leg waits a second after a
// failed one, and a disconnect or a stop of the service is answered during that wait.
TEST_F(ConnectTest, LegsFailingAtOnceWaitAndStayStoppable) {
  gw::ProtocolPolicy p;
  p.dial_timeout_ms = {{"reality", 1'000'000'000}};  // eleven days
  p.manual_rounds = 1'000'000'000'000;
  CacheBundle(BundleOf({TwoLegNode("n1", {"reality"})}, p));
  // Without a wait between legs, all of these would be used up before the clock moved.
  for (int i = 0; i < 20; ++i) tun_->Script({.fail = "握手失败"});
  auto c = Quiet();
  ASSERT_TRUE(*Co(c->Connect("", true)));
  ASSERT_TRUE(Settled([&] { return log_.Contains("reality 这条腿起不来：握手失败"); }));
  EXPECT_EQ(tun_->Ups(), 1u);
  Step(1s);
  ASSERT_TRUE(Settled([&] { return tun_->Ups() == 2; }));
  EXPECT_EQ(tun_->UpTimeouts(), (std::vector<base::Duration>{60s, 60s}));
  EXPECT_EQ(tun_->Specs()[0].DialTimeoutMs, 60000);
  EXPECT_EQ(Messages().back(), base::Sprintf("正在连接…（第 %d 次尝试，共 %d 次）", 2, 10));

  ASSERT_TRUE(Settled([&] {
    auto lines = log_.Lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.find("reality 这条腿起不来：握手失败") != std::string::npos;
           }) == 2;
  }));
  ASSERT_TRUE(Co(c->Disconnect()));
  EXPECT_EQ(c->Status().state, "idle");
  loop_.Advance(1s);
  EXPECT_EQ(tun_->Ups(), 2u);

  ASSERT_TRUE(*Co(c->Connect("", true)));
  ASSERT_TRUE(Settled([&] { return tun_->Ups() == 3; }));
  ASSERT_TRUE(Co(c->Close()));
  EXPECT_EQ(c->Status().state, "idle");
  loop_.Advance(1s);
  EXPECT_EQ(tun_->Ups(), 3u);
  EXPECT_EQ(tun_->Overlaps(), 0);
}

// Two legs, automatic connect, no rounds in the policy: eight attempts, alternating legs, the
// status counting 1..8 of 8, then "failed".
TEST_F(ConnectTest, EightAlternatingAttemptsThenFailed) {
  CacheBundle(BundleOf({TwoLegNode("n1", {"reality", "hy2"})}, Policy({"reality", "hy2"})));
  for (int i = 0; i < 8; ++i) tun_->Script({.fail = "握手失败"});
  auto c = Quiet();
  ASSERT_TRUE(*Co(c->Connect("", false)));
  for (int i = 0; i < 7; ++i) Step(1s);  // the wait after each failed leg but the last
  ASSERT_TRUE(StateIs("failed"));
  EXPECT_EQ(tun_->Protocols(),
            (std::vector<std::string>{"reality", "hy2", "reality", "hy2", "reality", "hy2", "reality", "hy2"}));
  std::vector<std::string> want;
  for (int i = 1; i <= 8; ++i) want.push_back(base::Sprintf("正在连接…（第 %d 次尝试，共 %d 次）", i, 8));
  want.push_back("这条线路暂时连不上，换一条试试");
  EXPECT_EQ(Messages(), want);
  auto s = c->Status();
  EXPECT_EQ(s.node_id, "n1");
  EXPECT_EQ(s.protocol, "hy2");
  EXPECT_NE(s.last_fail.find("线路 n1 · hy2 · 起不来：握手失败"), std::string::npos) << s.last_fail;
  EXPECT_TRUE(log_.Contains("hy2 这条腿起不来：握手失败"));
  EXPECT_TRUE(log_.Contains("reality 这条腿的 Up() 用了 0s"));
  EXPECT_TRUE(Logged("连接失败：这条线路暂时连不上，换一条试试"));
  // The old tunnel went before the first Up and every failed Up was torn down before the
  // next one; the exhausted rotation's tear-down found nothing of its own left up.
  EXPECT_EQ(tun_->Downs(), 1 + 8);
  EXPECT_EQ(tun_->Overlaps(), 0);
  // Each Up had the leg's dial time-out as its deadline.
  for (auto d : tun_->UpTimeouts()) EXPECT_EQ(d, 6s);
  EXPECT_EQ(tun_->Specs()[0].DialTimeoutMs, 6000);
}

TEST_F(ConnectTest, RememberedProtocolGoesFirst) {
  struct Case {
    std::string good;
    std::vector<std::string> order;
    bool logged;
  } cases[] = {
      {"hy2", {"hy2", "reality", "xhttp"}, true},
      {"xhttp", {"xhttp", "reality", "hy2"}, true},
      {"reality", {"reality", "xhttp", "hy2"}, true},
      {"socks", {"reality", "xhttp", "hy2"}, false},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(store_->SavePrefs({.last_good = {{"n1", tc.good}}}));
    CacheBundle(BundleOf({TwoLegNode("n1", {"reality", "xhttp", "hy2"})}));
    tun_ = std::make_shared<ChildTunnel>(events_);
    for (int i = 0; i < 6; ++i) tun_->Script({.fail = "x"});
    auto c = Quiet();
    ASSERT_TRUE(*Co(c->Connect("", true)));
    for (int i = 0; i < 5; ++i) Step(1s);
    ASSERT_TRUE(WaitState(c, "failed"));
    EXPECT_EQ(tun_->Ups(), 6u);
    auto got = tun_->Protocols();
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), tc.order) << tc.good;
    EXPECT_EQ(log_.Contains(base::Sprintf("n1 上次是用 %s 连通的 —— 这次从它开始", tc.good)), tc.logged);
  }
}

TEST_F(ConnectTest, ChoosesTheServer) {
  struct Case {
    const char* name;
    std::string requested;
    std::string pinned;
    std::string sticky;
    std::string want;  // the server brought up
    std::string line;  // a log line that must appear
  } cases[] = {
      {"requested", "n2", "n3", "n3", "n2", ""},
      {"pinned", "", "n3", "n2", "n3", ""},
      {"pinned gone", "", "n9", "n2", "n2", "你上次挑的线路 n9 现在不在列表里了 —— 这次由我们挑一条"},
      {"sticky", "", "", "n3", "n3", ""},
      {"sticky gone", "", "", "n7", "n1", ""},
      {"none", "", "", "", "n1", ""},
      {"dedicated", "__dedicated__", "", "", "__dedicated__", ""},
  };
  for (const auto& tc : cases) {
    auto b = BundleOf({TwoLegNode("n1", {"reality"}), TwoLegNode("n2", {"reality"}), TwoLegNode("n3", {"reality"})});
    b.sticky.node_id = tc.sticky;
    b.config["split_exit"] = R"({"protocol":"reality","host":"d.example","port":443})";
    CacheBundle(b);
    ASSERT_TRUE(store_->SavePrefs({.node_id = tc.pinned}));
    tun_ = std::make_shared<ChildTunnel>(events_);
    auto c = Quiet();
    ASSERT_TRUE(*Co(c->Connect(tc.requested, true))) << tc.name;
    ASSERT_TRUE(Settled([&] { return tun_->Ups() >= 1; })) << tc.name;
    EXPECT_EQ(tun_->Specs()[0].NodeID, tc.want) << tc.name;
    if (!tc.line.empty()) {
      EXPECT_TRUE(log_.Contains(tc.line)) << tc.name;
    }
    ASSERT_TRUE(Co(c->Disconnect()));
  }
}

TEST_F(ConnectTest, Refusals) {
  CacheBundle(BundleOf({TwoLegNode("n1", {"reality"})}));
  auto c = Quiet();
  auto r = Co(c->Connect("n9", true));
  ASSERT_FALSE(*r);
  ASSERT_NE(ipc::AsError(r->error()), nullptr);
  EXPECT_EQ(ipc::AsError(r->error())->Code, "unknown_node");
  EXPECT_EQ(ipc::AsError(r->error())->Msg, "没有这条线路");
  EXPECT_EQ(tun_->Ups(), 0u);
  EXPECT_EQ(store_->Prefs().node_id, "");

  ASSERT_TRUE(store_->SaveSession({" ", "a@b.c", std::nullopt}));
  r = Co(c->Connect("n1", true));
  ASSERT_FALSE(*r);
  EXPECT_EQ(ipc::AsError(r->error())->Code, "auth_required");
  EXPECT_EQ(ipc::AsError(r->error())->Msg, "还没登录");
}

// The failing passes end with their own message and no tunnel is asked for.
TEST_F(ConnectTest, PassesThatCannotStart) {
  struct Case {
    const char* name;
    std::vector<gw::Node> nodes;
    gw::ProtocolPolicy policy;
    std::string id;
    std::string msg;
  } cases[] = {
      {"no legs enabled", {TwoLegNode("n1", {"reality"})}, Policy({"hy2"}), "", "这条线路暂时用不了，换一条试试"},
  };
  for (const auto& tc : cases) {
    CacheBundle(BundleOf(tc.nodes, tc.policy));
    auto c = Quiet();
    ASSERT_TRUE(*Co(c->Connect(tc.id, true)));
    ASSERT_TRUE(WaitState(c, "failed")) << tc.name;
    EXPECT_EQ(c->Status().msg, tc.msg);
    EXPECT_EQ(tun_->Ups(), 0u);
  }
}

// Without a cached bundle the id is taken on trust; the fetched bundle then lacks it. An
// unreachable gateway fails the pass with its own message.
TEST_F(ConnectTest, FetchedBundleWithoutTheServer) {
  server_->Set("/v1/bootstrap", Reply::Status(200, base::EncodeJson(BundleOf({TwoLegNode("n1", {"reality"})}))));
  auto c = Make();
  ASSERT_TRUE(*Co(c->Connect("n9", true)));
  ASSERT_TRUE(Settled([&] { return c->Status().state == "failed"; }));
  EXPECT_EQ(c->Status().msg, "没有这条线路");
  EXPECT_TRUE(std::filesystem::exists(store_->BundlePath()));  // saved on the way
  EXPECT_EQ(tunnel_->ups, 0);

  cache_->Clear();
  server_->Set("/v1/bootstrap", Reply::Status(503, "{}"));
  ASSERT_TRUE(*Co(c->Connect("", true)));
  ASSERT_TRUE(Settled([&] { return c->Status().msg == "暂时拿不到线路列表。检查一下网络，过一会儿再试"; }));
  EXPECT_TRUE(log_.Contains("拉整包失败："));
}

TEST_F(ConnectTest, ExitReadings) {
  struct Case {
    const char* name;
    Reading reading;
    std::string state;
  } cases[] = {
      {"region only", Reading{"", "JP", "日本", false}, "connected"},
      {"address only", Reading{"198.51.100.1", "", "", false}, "connected"},
  };
  for (const auto& tc : cases) {
    CacheBundle(BundleOf({TwoLegNode("n1", {"reality"})}));
    probe_ = std::make_shared<ScriptProber>();
    probe_->Exits({{Reading{}}, {tc.reading}});
    auto c = Quiet();
    ASSERT_TRUE(*Co(c->Connect("", true)));
    Step(1500ms);  // the pause after the first, empty answer
    ASSERT_TRUE(WaitState(c, tc.state)) << tc.name;
    auto s = c->Status();
    EXPECT_EQ(s.exit_ip, tc.reading.IP);
    EXPECT_EQ(s.exit_region, tc.reading.Region);
    EXPECT_EQ(s.protocol, "reality");
    EXPECT_EQ(s.msg, "");
    EXPECT_TRUE(Logged(base::Sprintf("已连上 n1（reality）· 网关看到的出口地区=%q", tc.reading.Region)));
    EXPECT_EQ(store_->Prefs().last_good.at("n1"), "reality");
    ASSERT_TRUE(Co(c->Disconnect()));
  }
}

// Answers without a reading go on until the budget ends; the leg is then torn down,
// recorded, diagnosed once and the next one tried.
TEST_F(ConnectTest, NoReadingWithinTheBudget) {
  gw::ProtocolPolicy p;
  p.manual_rounds = 1;
  p.probe_timeout_ms = 1000;  // no probe deadline on the end of a pause (Step takes either)
  CacheBundle(BundleOf({TwoLegNode("n1", {"reality", "hy2"})}, p));
  probe_->ExitDefault(Reading{});
  probe_->SetDiagnosis("DNS 正常 · 网关 握手超时");
  auto c = Quiet();
  ASSERT_TRUE(*Co(c->Connect("", true)));
  for (int i = 0; i < 8; ++i) Step(1500ms);  // probes at 0, 1.5, … 12 s
  ASSERT_TRUE(Settled([&] { return tun_->Ups() == 2; }));
  EXPECT_TRUE(log_.Contains("reality 这条腿起来了但验不通（12s 内没验通：网关答了，但没给出口读数）—— 换下一条"));
  EXPECT_TRUE(log_.Contains("隧道内分层诊断：DNS 正常 · 网关 握手超时"));
  EXPECT_NE(c->Status().last_fail.find("reality · 起来了但验不通：12s 内没验通"), std::string::npos);
  for (int i = 0; i < 8; ++i) Step(1500ms);
  ASSERT_TRUE(StateIs("failed"));
  EXPECT_EQ(probe_->Diagnoses(), 1);
  EXPECT_EQ(tun_->Overlaps(), 0);
}

// A probe gets the probe time-out or the time left of the budget, whichever is smaller.
TEST_F(ConnectTest, LastProbeCutToTheBudget) {
  gw::ProtocolPolicy p;
  p.probe_timeout_ms = 6000;
  p.verify_every_ms = 4000;
  p.manual_rounds = 1;
  CacheBundle(BundleOf({TwoLegNode("n1", {"reality"})}, p));
  probe_->Exits({{.hang = true}, {.hang = true}});
  auto c = Quiet();
  ASSERT_TRUE(*Co(c->Connect("", true)));
  ASSERT_TRUE(Settled([&] { return probe_->ExitCalls() == 1; }));
  Step(6s);  // the first probe times out
  Step(4s);  // the pause
  ASSERT_TRUE(Settled([&] { return probe_->ExitCalls() == 2; }));
  EXPECT_EQ(probe_->ExitTimeouts(), (std::vector<base::Duration>{6s, 2s}));
  Step(2s);
  ASSERT_TRUE(StateIs("failed"));
  EXPECT_TRUE(log_.Contains(
      "reality 这条腿起来了但验不通（12s 内没验通：问网关「我从哪出去」失败：context deadline exceeded）—— 换下一条"));
}

// A connect during a running attempt whose Up ignores its context: the old attempt is
// given up after the grace, the old tunnel is down before "connecting", the reply comes
// while the new tunnel is not up yet, the old attempt writes nothing more and the two
// tunnels never overlap.
TEST_F(ConnectTest, ConnectDuringARunningAttempt) {
  CacheBundle(BundleOf({TwoLegNode("n1", {"reality"}), TwoLegNode("n2", {"hy2"})}));
  auto old_up = std::make_shared<base::Event>();
  auto new_up = std::make_shared<base::Event>();
  tun_->Script({.hold = old_up, .deaf = true});
  tun_->Script({.hold = new_up});
  auto c = Quiet();
  ASSERT_TRUE(*Co(c->Connect("n1", true)));
  ASSERT_TRUE(Settled([&] { return tun_->Ups() == 1; }));

  size_t mark = events_->Events().size();
  size_t smark = StatusCount();
  auto second = loop_.Spawn(c->Connect("n2", true));
  loop_.RunUntilIdle();
  EXPECT_FALSE(second.Done());  // it waits for the old attempt
  Step(4s);                     // the stop grace
  ASSERT_TRUE(second.Done());
  ASSERT_TRUE(*second.Take());
  EXPECT_TRUE(log_.Contains("上一次连接尝试 4s 内没退干净，不等了"));
  EXPECT_FALSE(tun_->IsUp());
  int connecting = events_->Find("status:connecting", mark);
  ASSERT_GE(connecting, 0);
  EXPECT_EQ(tun_->Ups(), 1u);  // the new Up waits for the old one

  old_up->Set();  // the old Up comes back late and is taken down again at once
  ASSERT_TRUE(Settled([&] { return tun_->Ups() == 2; }));
  EXPECT_EQ(tun_->Specs()[1].NodeID, "n2");
  new_up->Set();
  ASSERT_TRUE(StateIs("connected"));
  EXPECT_EQ(tun_->Overlaps(), 0);
  // After "connecting" no step names the old server; nothing was recorded as failed.
  auto st = Statuses();
  for (size_t i = smark; i < st.size(); ++i) EXPECT_NE(st[i].node_id, "n1") << i;
  EXPECT_EQ(c->Status().node_id, "n2");
  EXPECT_EQ(c->Status().last_fail, "");
  auto ev = events_->Events();
  int old_up_event = events_->Find("up:n1:reality");
  int new_up_event = events_->Find("up:n2:hy2");
  ASSERT_GE(new_up_event, 0);
  EXPECT_LT(old_up_event, connecting);
  // The old tunnel went down (the late one as well) before the new Up began.
  EXPECT_EQ(ev[new_up_event - 1], "down");
}

// A disconnect while a leg is being brought up or verified is not a failure of the leg: it
// is torn down, the status is "idle", and nothing is recorded or reported.
TEST_F(ConnectTest, DisconnectDuringAnAttemptIsNoFailure) {
  struct Case {
    const char* name;
    bool in_up;
  } cases[] = {{"verifying", false}, {"bringing up", true}};
  server_->Set("/v1/telemetry", Reply::Status(200, "{}"));
  for (const auto& tc : cases) {
    CacheBundle(BundleOf({TwoLegNode("n1", {"reality"})}));
    Deps d = MakeDeps();
    auto hold = std::make_shared<base::Event>();
    tun_ = std::make_shared<ChildTunnel>(events_);
    if (tc.in_up) tun_->Script({.hold = hold});
    probe_ = std::make_shared<ScriptProber>();
    probe_->Exits({{.hang = true}});
    d.Tunnel = tun_;
    d.Prober = probe_;
    auto c = Make(d);
    ASSERT_TRUE(*Co(c->Connect("", true)));
    if (tc.in_up) {
      ASSERT_TRUE(Settled([&] { return tun_->Ups() == 1; }));
    } else {
      ASSERT_TRUE(Settled([&] { return probe_->ExitCalls() == 1; }));
    }
    ASSERT_TRUE(Co(c->Disconnect()));
    auto s = c->Status();
    EXPECT_EQ(s.state, "idle") << tc.name;
    EXPECT_EQ(s.last_fail, "") << tc.name;
    EXPECT_FALSE(tun_->IsUp());
    EXPECT_FALSE(log_.Contains("这条腿起来了但验不通"));
    EXPECT_FALSE(log_.Contains("这条腿起不来"));
    ASSERT_TRUE(Co(c->Close()));
  }
  for (const auto& r : server_->Requests()) EXPECT_NE(r.path, "/v1/telemetry");
}

// Once the user asked for the server, the choice is remembered; choosing it again writes
// nothing.
TEST_F(ConnectTest, SpecOfTheLeg) {
  gw::ProtocolPolicy p;
  p.dial_timeout_ms = {{"reality", 2500}};
  CacheBundle(BundleOf({TwoLegNode("n1", {"reality"})}, p));
  ASSERT_TRUE(store_->SaveRouting({"apps", {R"(C:\a.exe)"}}));
  auto c = Quiet();
  ASSERT_TRUE(*Co(c->Connect("n1", true)));
  ASSERT_TRUE(StateIs("connected"));
  auto sp = tun_->Specs().at(0);
  EXPECT_EQ(sp.NodeID, "n1");
  EXPECT_EQ(sp.Endpoint.host, "n1.example");
  EXPECT_EQ(sp.Mode, "apps");
  EXPECT_EQ(sp.Apps, (std::vector<std::string>{R"(C:\Program Files\TovNet\tov-service.exe)", R"(C:\a.exe)"}));
  EXPECT_TRUE(sp.CNRoutes.empty());
  EXPECT_FALSE(sp.Protect);
  EXPECT_EQ(sp.CNDomains, (tmp_ / "cn-domains.bin").string());
  EXPECT_EQ(sp.DialTimeoutMs, 2500);
  EXPECT_EQ(tun_->UpTimeouts().at(0), 2500ms);
  EXPECT_EQ(store_->Prefs().node_id, "n1");
}

TEST_F(ConnectTest, StartupConnect) {
  CacheBundle(BundleOf({TwoLegNode("n1", {"reality"})}));
  auto c = Quiet();
  EXPECT_FALSE(*Co(c->StartupConnect()));  // auto-connect is off
  EXPECT_EQ(tun_->Ups(), 0u);
  ASSERT_TRUE(c->SetAutoConnect(true));
  EXPECT_TRUE(*Co(c->StartupConnect()));
  ASSERT_TRUE(StateIs("connected"));
  ASSERT_TRUE(Co(c->Disconnect()));

  // An eviction pending: Connect refuses and signs out, and the result is still true.
  c->onEvicted(gw::Evicted{"Office PC", 5, "replaced"});
  ASSERT_TRUE(Settled([&] { return !c->loggedIn(); }));
  SignedIn();  // the record is still held, so the next connect signs out again
  ASSERT_TRUE(c->evictionPending());
  ASSERT_TRUE(store_->SavePrefs({.auto_connect = true}));
  EXPECT_TRUE(*Co(c->StartupConnect()));
  EXPECT_FALSE(c->loggedIn());
  EXPECT_EQ(c->Status().state, "idle");
}

// What each failed attempt reports: the outcome of a failed Up by its error and the
// network, "timeout" or "no_network" for a leg that came up but did not verify; then "ok"
// for the leg that verified, each with the attempt counter less one.
TEST_F(ConnectTest, TelemetryOfAttempts) {
  server_->Set("/v1/telemetry", Reply::Status(200, "{}"));
  gw::ProtocolPolicy p;
  p.verify_budget_ms = 3000;
  // A probe's deadline must not fall on the pause's end: Step would take either timer.
  p.probe_timeout_ms = 1000;
  p.manual_rounds = 3;
  CacheBundle(BundleOf({TwoLegNode("n1", {"reality"})}, p));
  tun_->Script({.fail = "线路地址解析不了: no such host"});
  probe_->Exits({{Reading{}}, {Reading{}}, {Reading{}}});
  Deps d = MakeDeps();
  d.Protect = false;
  d.Tunnel = tun_;
  d.Prober = probe_;
  d.Clock = &watch_;
  auto c = Make(d);
  ASSERT_TRUE(*Co(c->Connect("", true)));
  Step(1s);  // the wait after the failed Up
  Step(1500ms);
  Step(1500ms);  // the budget of the second attempt ends
  ASSERT_TRUE(WaitState(c, "connected"));
  std::vector<gw::TelemetryReport> got;
  ASSERT_TRUE(Settled([&] {
    got.clear();
    for (const auto& r : server_->RequestsTo("/v1/telemetry")) {
      auto t = base::DecodeJson<gw::TelemetryReport>(r.body);
      if (t) got.push_back(*t);
    }
    return got.size() == 3;
  }));
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.attempt < b.attempt; });
  EXPECT_EQ(got[0].outcome, "dns_failed");
  EXPECT_EQ(got[0].attempt, 0);
  EXPECT_EQ(got[1].outcome, "timeout");
  EXPECT_EQ(got[1].attempt, 1);
  EXPECT_EQ(got[2].outcome, "ok");
  EXPECT_EQ(got[2].attempt, 2);
  for (const auto& t : got) {
    EXPECT_EQ(t.node_id, "n1");
    EXPECT_TRUE(t.was_cached);
  }
  EXPECT_NE(c->Status().last_fail.find("起来了但验不通：3s 内没验通：网关答了，但没给出口读数"), std::string::npos);
  ASSERT_TRUE(Co(c->Disconnect()));
}

}  // namespace
}  // namespace tov::coord
