#include <gtest/gtest.h>

#include "clientcore/shared/coord/connect_fakes.h"

namespace tov::coord {
namespace {

using namespace testing;

class HeartbeatTest : public ConnectFixture {
 protected:
  // Connects (manual) to a server with the given legs and waits for "connected".
  std::shared_ptr<Coordinator> Connected(std::vector<std::string> legs, gw::ProtocolPolicy policy = {},
                                         bool manual = true) {
    CacheBundle(BundleOf({TwoLegNode("n1", std::move(legs))}, policy));
    auto c = Quiet();
    auto r = Co(c->Connect("", manual));
    EXPECT_TRUE(r && *r);
    EXPECT_TRUE(WaitState(c, "connected"));
    return c;
  }
  // Waits for the next beat `interval` from now and lets it run.
  void BeatAfter(base::Duration interval) {
    int before = probe_->BeatsDone();
    Step(interval);
    ASSERT_TRUE(Settled([&] { return probe_->BeatsDone() == before + 1; }));
  }
};

// Broken, broken, offline, broken: the offline beat neither counts nor resets, and puts the
// interval back to 30 s; the third broken beat heals. A healthy beat between broken ones
// resets the count.
TEST_F(HeartbeatTest, BeatSequences) {
  struct Case {
    const char* name;
    std::vector<Beat> beats;
    std::vector<base::Duration> intervals;  // before each beat
    bool heals;
  } cases[] = {
      {"offline between", {Beat::broken, Beat::broken, Beat::offline, Beat::broken}, {30s, 5s, 5s, 30s}, true},
      {"healthy between", {Beat::broken, Beat::healthy, Beat::broken, Beat::broken}, {30s, 5s, 30s, 5s}, false},
      {"three broken", {Beat::broken, Beat::broken, Beat::broken}, {30s, 5s, 5s}, true},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(store_->SavePrefs({}));
    probe_ = std::make_shared<ScriptProber>();
    tun_ = std::make_shared<ChildTunnel>(events_);
    auto c = Connected({"reality", "hy2"});
    probe_->Beats(tc.beats);
    for (auto d : tc.intervals) BeatAfter(d);
    if (tc.heals) {
      ASSERT_TRUE(Settled([&] { return tun_->Ups() == 2; })) << tc.name;
      EXPECT_TRUE(WaitState(c, "connected"));
      // The heal went through "recovering" and the attempt kept that state.
      bool recovering_attempt = false;
      for (const auto& s : Statuses()) {
        if (s.state == "recovering" && s.msg == "正在连接…（第 2 次尝试，共 4 次）") recovering_attempt = true;
      }
      EXPECT_TRUE(recovering_attempt) << tc.name;
      // With no healthy beat the pass went on: the next leg.
      EXPECT_EQ(tun_->Protocols(), (std::vector<std::string>{"reality", "hy2"})) << tc.name;
    } else {
      // The watch goes on (its next wait is the 5 s after a broken beat): no heal.
      ASSERT_TRUE(Settled([&] { return watch_.HasTimerAt(clock_.Now() + 5s); })) << tc.name;
      EXPECT_EQ(tun_->Ups(), 1u) << tc.name;
      EXPECT_EQ(c->Status().state, "connected");
    }
    ASSERT_TRUE(Co(c->Disconnect()));
    EXPECT_EQ(tun_->Overlaps(), 0);
  }
}

// A healthy beat writes its round trip, or the reading of the exit it brought.
TEST_F(HeartbeatTest, HealthyBeatRefreshesReadings) {
  probe_->SetRTT(int64_t{42});
  auto c = Connected({"reality"});
  ASSERT_TRUE(Settled([&] { return c->Status().rtt_ms == 42; }));  // measured once connected
  probe_->SetRTT(int64_t{57});
  BeatAfter(30s);
  ASSERT_TRUE(Settled([&] { return c->Status().rtt_ms == 57; }));
  EXPECT_EQ(c->Status().exit_region, "JP");
  ASSERT_TRUE(Co(c->Disconnect()));
}

// "auto_rounds" 1 as the limit of heals: the first heal reconnects, the second one without
// a healthy beat in between gives up.
TEST_F(HeartbeatTest, AutoRoundsOneGivesUpAtTheSecondHeal) {
  gw::ProtocolPolicy p;
  p.auto_rounds = 1;
  auto c = Connected({"reality"}, p);  // manual: two attempts of the one leg
  probe_->Beats({Beat::broken, Beat::broken, Beat::broken});
  for (auto d : {30s, 5s, 5s}) BeatAfter(d);
  ASSERT_TRUE(Settled([&] { return tun_->Ups() == 2; }));
  ASSERT_TRUE(WaitState(c, "connected"));
  probe_->Beats({Beat::broken, Beat::broken, Beat::broken});
  for (auto d : {30s, 5s, 5s}) BeatAfter(d);
  ASSERT_TRUE(WaitState(c, "failed"));
  auto s = c->Status();
  EXPECT_EQ(s.msg, "连接一直断开，先停下了。过一会儿再点连接");
  EXPECT_EQ(s.exit_region, "");
  EXPECT_EQ(tun_->Ups(), 2u);
  EXPECT_FALSE(tun_->IsUp());
}

// A heal after a healthy beat starts a new rotation with a full budget; without one the
// rotation goes on with what it has left, and with nothing left gives up.
TEST_F(HeartbeatTest, HealWithAndWithoutAHealthyBeat) {
  struct Case {
    const char* name;
    std::vector<Beat> beats;
    std::vector<base::Duration> intervals;
    std::string state;
    std::string msg;
  } cases[] = {
      {"healthy first", {Beat::healthy, Beat::broken, Beat::broken, Beat::broken}, {30s, 30s, 5s, 5s}, "connected", ""},
      {"never healthy",
       {Beat::broken, Beat::broken, Beat::broken},
       {30s, 5s, 5s},
       "failed",
       "这条线路暂时连不上，换一条试试"},
  };
  for (const auto& tc : cases) {
    gw::ProtocolPolicy p;
    p.manual_rounds = 1;  // one attempt, nothing left after it
    probe_ = std::make_shared<ScriptProber>();
    tun_ = std::make_shared<ChildTunnel>(events_);
    auto c = Connected({"reality"}, p);
    probe_->Beats(tc.beats);
    for (auto d : tc.intervals) BeatAfter(d);
    ASSERT_TRUE(Settled([&] {
      auto s = c->Status();
      return s.state == tc.state && (tc.state != "connected" || tun_->Ups() == 2);
    })) << tc.name;
    EXPECT_EQ(c->Status().msg, tc.msg) << tc.name;
    if (tc.state == "connected") {
      bool fresh = false;
      for (const auto& s : Statuses()) fresh |= s.msg == "正在连接…（第 1 次尝试，共 1 次）" && s.state == "recovering";
      EXPECT_TRUE(fresh) << tc.name;
    }
    ASSERT_TRUE(Co(c->Disconnect()));
  }
}

// Close while the connect task hangs in an Up that ignores its context: the shutdown waits
// the 4 s grace, says so and completes with "idle".
TEST_F(HeartbeatTest, CloseWithAHungConnectTask) {
  CacheBundle(BundleOf({TwoLegNode("n1", {"reality"})}));
  auto hold = std::make_shared<base::Event>();
  tun_->Script({.hold = hold, .deaf = true});
  auto c = Quiet();
  ASSERT_TRUE(*Co(c->Connect("", true)));
  ASSERT_TRUE(Settled([&] { return tun_->Ups() == 1; }));
  auto closing = loop_.Spawn(c->Close());
  loop_.RunUntilIdle();
  EXPECT_FALSE(closing.Done());  // it waits for the connect task
  Step(4s);
  ASSERT_TRUE(closing.Done());
  EXPECT_TRUE(log_.Contains("上一次连接尝试 4s 内没退干净，不等了"));
  EXPECT_EQ(c->Status().state, "idle");
  EXPECT_TRUE(c->closed());
  hold->Set();  // the late Up comes back and is taken down at once
  ASSERT_TRUE(Settled([&] { return tun_->Downs() >= 2 && !tun_->IsUp(); }));
  EXPECT_EQ(tun_->Overlaps(), 0);
}

// disconnect twice: the second finds no task, takes down a tunnel side with nothing up and
// broadcasts "idle" again.
TEST_F(HeartbeatTest, DisconnectTwice) {
  auto c = Connected({"reality"});
  ASSERT_TRUE(Co(c->Disconnect()));
  int downs = tun_->Downs();
  size_t n = StatusCount();
  ASSERT_TRUE(Co(c->Disconnect()));
  EXPECT_EQ(tun_->Downs(), downs + 1);
  EXPECT_EQ(StatusCount(), n + 1);
  EXPECT_EQ(Statuses().back().state, "idle");
  EXPECT_TRUE(Statuses().back().logged_in);
  EXPECT_FALSE(log_.Contains("没退干净"));
}

TEST_F(HeartbeatTest, EvictionAtAHealSignsOut) {
  auto c = Connected({"reality"});
  c->onEvicted(gw::Evicted{"Office PC", 9, "replaced"});
  probe_->Beats({Beat::broken, Beat::broken, Beat::broken});
  for (auto d : {30s, 5s, 5s}) BeatAfter(d);
  ASSERT_TRUE(Settled([&] { return !c->loggedIn() && c->Status().state == "idle"; }));
  EXPECT_EQ(tun_->Ups(), 1u);
  EXPECT_FALSE(tun_->IsUp());
}

}  // namespace
}  // namespace tov::coord
