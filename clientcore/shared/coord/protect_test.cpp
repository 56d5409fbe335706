/*
 * Exercises the protection code of the coordinator with fakes for the tunnel, the network, the
 * clock and the threat filter, while the history lives in a real file in a temporary directory.
 * Commands go through Op, and blocks and guard losses are reported straight to the coordinator;
 * the tests then compare the view, the status, the stored preferences and the raw JSON. Tests move
 * time themselves: SetWall shifts the date for history ages, and Step lets the guard's delays run
 * out. The fixture fixes the time zone before a coordinator exists, since day counts depend on it.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"
#include "clientcore/shared/coord/connect_fakes.h"
#include "clientcore/shared/ipc/frame.h"

namespace tov::coord {
namespace {

using namespace testing;
using nlohmann::json;

// A usable threat list with one entry.
std::string ThreatList() {
  std::string b = "TTHR";
  // Writes the low byte first whatever the host's byte order, so put(1) appends 01 00 00 00.
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(1);
  put(1);
  put(0);
  b.append(8, '\0');
  // The explicit length is needed: the literal contains zero bytes, and append without it would
  // stop after the first byte.
  b.append("\x04\0\0\0\0\0\0\0", 8);
  return b;
}

std::pair<std::string, std::string> Coded(const base::Error& e) {
  const ipc::Error* rec = ipc::AsError(e);
  return rec ? std::pair(rec->Code, rec->Msg) : std::pair(std::string("<none>"), e.Text());
}

// 2026-03-04 20:00:00 UTC: already 2026-03-05 04:00 in the test's time zone (UTC+8).
base::WallTime LateEvening() { return base::WallTime(std::chrono::seconds(1772654400)); }

// The zone is set before the base fixture starts and put back after it ends, so all work in
// between sees the same local days. POSIX zone strings count west as positive, which is why
// "CST-8" means UTC+8.
class ProtectTest : public ConnectFixture {
 protected:
  void SetUp() override {
    // Copied into a string, because setenv may change the storage getenv points to.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    ConnectFixture::SetUp();
  }
  void TearDown() override {
    ConnectFixture::TearDown();
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  void ValidThreatList() { WriteFile("threat.bin", ThreatList()); }

  // Folds two kinds of failure into one result: a coroutine that did not finish becomes an error
  // with its own text, and an error from the command passes through unchanged.
  base::Result<ipc::ProtectView> Op(const std::shared_ptr<Coordinator>& c, ipc::ProtectArg a) {
    auto r = Co(c->Protect(base::Context(), std::move(a)));
    if (!r) return base::Fail("did not finish");
    return std::move(*r);
  }

  // A missing file gives a null JSON value instead of a parse error.
  json History() {
    auto bytes = base::ReadFile(tmp_ / "protect-history.json");
    return bytes ? json::parse(*bytes) : json();
  }

  // None means TZ was not set at all, so TearDown removes it instead of setting it to an empty
  // string.
  std::optional<std::string> old_tz_;
};

// Covers both ends of the length range. "a." is one character once its dot is gone, 250 letters
// plus ".com" make 254 and fail, and 249 plus ".com" make exactly 253 and pass.
TEST(NormSiteTest, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Example.COM. ", "example.com"},
      {"a.b", "a.b"},
      {"a.b..", "a.b."},
      {"ab", ""},
      {"a.", ""},
      {"abc", ""},
      {"a b.com", ""},
      {"a:b.com", ""},
      {"a@b.com", ""},
      {"a/b.com", ""},
      {"a\tb.com", ""},
      {std::string(250, 'a') + ".com", ""},
      {std::string(249, 'a') + ".com", std::string(249, 'a') + ".com"},
  };
  for (const auto& c : cases) EXPECT_EQ(normSite(c.in), c.want) << c.in;
}

TEST_F(ProtectTest, SettingsAndTheirChecks) {
  auto c = Quiet();
  gw::Bootstrap b;
  // A default of off lets the "mode" step below show that the value in force is stored as the
  // user's choice, not switched on along the way.
  b.config["protect_default"] = "off";
  c->saveBundle(b);
  auto v = Op(c, {.op = "get"});
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->on);
  EXPECT_EQ(v->mode, "vpn");
  EXPECT_FALSE(threat_->Got().back().Enabled);

  // The gateway's default becomes the user's choice; the guard is not wanted while off.
  v = Op(c, {.op = "mode", .mode = "always"});
  ASSERT_TRUE(v);
  auto p = store_->Prefs();
  EXPECT_FALSE(p.protect_on);
  EXPECT_TRUE(p.protect_set);
  EXPECT_EQ(p.protect_mode, "always");
  EXPECT_EQ(v->mode, "always");
  EXPECT_EQ(tun_->Guards(), 0);

  // "set" with an unknown mode switches on and keeps the stored mode (so the guard comes up).
  v = Op(c, {.op = "set", .on = true, .mode = "x"});
  ASSERT_TRUE(v);
  EXPECT_TRUE(store_->Prefs().protect_on);
  EXPECT_EQ(store_->Prefs().protect_mode, "always");
  EXPECT_TRUE(threat_->Got().back().Enabled);
  EXPECT_EQ(tun_->Guards(), 1);

  // Each of these must be refused before anything is saved, which the comparison with `before`
  // confirms. "Always" shows that modes are case-sensitive.
  struct Bad {
    ipc::ProtectArg arg;
    std::string msg;
  } bad[] = {
      {{.op = "mode", .mode = "Always"}, "不认识的档位"},   {{.op = "zap"}, "不认识的操作"},
      {{.op = "allow", .site = "ab"}, "网站写错了"},        {{.op = "allow", .site = "a b.com"}, "网站写错了"},
      {{.op = "allow", .site = "a.com:443"}, "网站写错了"}, {{.op = "reblock", .site = ""}, "网站写错了"},
  };
  const auto before = store_->Prefs();
  for (const auto& tc : bad) {
    auto r = Op(c, tc.arg);
    ASSERT_FALSE(r) << tc.arg.op;
    EXPECT_EQ(Coded(r.error()), std::pair(std::string("bad_arg"), tc.msg)) << tc.arg.op << " " << tc.arg.site;
  }
  EXPECT_EQ(store_->Prefs(), before);

  ASSERT_TRUE(Op(c, {.op = "allow", .site = " Example.COM. "}));
  ASSERT_TRUE(Op(c, {.op = "allow", .site = "a.org"}));
  // The same site as the first one in another spelling: it is not stored twice but moves behind
  // a.org.
  v = Op(c, {.op = "allow", .site = "example.com"});
  ASSERT_TRUE(v);
  EXPECT_EQ(store_->Prefs().protect_allow, (std::vector<std::string>{"a.org", "example.com"}));
  EXPECT_EQ(threat_->Got().back().Allow, (std::vector<std::string>{"a.org", "example.com"}));
  // Capital letters still find the stored entry, since both ops normalise the name first.
  v = Op(c, {.op = "reblock", .site = "EXAMPLE.com"});
  ASSERT_TRUE(v);
  EXPECT_EQ(store_->Prefs().protect_allow, (std::vector<std::string>{"a.org"}));
  EXPECT_EQ(v->allowed, (std::vector<std::string>{"a.org"}));

  Deps d = QuietDeps();
  // The missing store is reported before the op is looked at, so even "get" fails.
  d.Store = nullptr;
  auto bare = Make(d);
  auto r = Op(bare, {.op = "get"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "没有存储");
}

TEST_F(ProtectTest, BlockedSitesHistory) {
  std::vector<json> events;
  std::mutex mu;
  Deps d = QuietDeps();
  d.OnEvent = [&](const std::string& name, const ipc::RawJson& arg) {
    std::lock_guard lk(mu);
    events.push_back(json{{"name", name}, {"arg", json::parse(arg.text)}});
  };
  auto c = Make(d);
  const base::WallTime t0 = clock_.WallNow();
  const int64_t ms0 = std::chrono::duration_cast<std::chrono::milliseconds>(t0.time_since_epoch()).count();
  c->OnBlocked("a.com", 1);
  // The event's count already includes the block it reports.
  EXPECT_EQ(events.back(), json::parse(R"({"name":"blocked","arg":{"site":"a.com","cat":1,"today":1}})"));
  EXPECT_EQ(Statuses().back().protect_today, 1);
  clock_.SetWall(t0 + 1min);
  c->OnBlocked("b.com", 2);
  clock_.SetWall(t0 + 2min);
  // Replaces the first a.com entry and moves it to the front, yet still adds to the day's count:
  // two sites, three blocks.
  c->OnBlocked("a.com", 3);
  c->OnBlocked("", 3);  // nothing
  EXPECT_EQ(events.size(), 3u);
  auto v = c->ProtectView();
  ASSERT_EQ(v.sites.size(), 2u);
  EXPECT_EQ(v.sites[0].site, "a.com");
  EXPECT_EQ(v.sites[0].cat, 3);
  EXPECT_EQ(v.sites[0].at, ms0 + 120000);
  EXPECT_EQ(v.sites[1].site, "b.com");
  EXPECT_EQ(v.today, 3);
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "protect-history.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A site last blocked 30 days ago is dropped at the next block; a younger one stays.
  clock_.SetWall(t0 + 1min + std::chrono::hours(24 * 30));
  c->OnBlocked("c.com", 0);
  v = c->ProtectView();
  ASSERT_EQ(v.sites.size(), 2u);
  EXPECT_EQ(v.sites[0].site, "c.com");
  EXPECT_EQ(v.sites[1].site, "a.com");

  // The 501st distinct site pushes the oldest out.
  json full = History();
  // One minute before the current wall time, so none of the filler sites is dropped for its age.
  const int64_t recent = ms0 + int64_t{30} * 24 * 3600 * 1000;
  // With c.com and a.com already there this makes 499 sites. e.com fills the list to exactly 500,
  // and f.com is the one that pushes s496.net out.
  for (int i = 0; i < 497; ++i) {
    full["sites"].push_back({{"site", base::Sprintf("s%d.net", i)}, {"cat", 1}, {"at", recent}});
  }
  WriteFile("protect-history.json", full.dump());
  c->OnBlocked("e.com", 1);
  v = c->ProtectView();
  ASSERT_EQ(v.sites.size(), 500u);
  EXPECT_EQ(v.sites.front().site, "e.com");
  EXPECT_EQ(v.sites.back().site, "s496.net");
  c->OnBlocked("f.com", 1);
  v = c->ProtectView();
  ASSERT_EQ(v.sites.size(), 500u);
  EXPECT_EQ(v.sites.front().site, "f.com");
  EXPECT_EQ(v.sites.back().site, "s495.net");

  // Cleared: an empty history, and the status follows.
  ASSERT_TRUE(Op(c, {.op = "clear"}));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "protect-history.json"));
  EXPECT_EQ(Statuses().back().protect_today, 0);
  // A damaged file reads as an empty history, so the next block starts over with one site.
  WriteFile("protect-history.json", "{damaged");
  c->OnBlocked("d.com", 2);
  EXPECT_EQ(c->ProtectView().sites.size(), 1u);
}

// While it lives, no file of this process grows beyond `bytes`, as on a full volume: a write
// past it fails (EFBIG, with SIGXFSZ ignored).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The default action of SIGXFSZ ends the process, so it must be ignored before the limit
    // drops; the write then returns an error instead.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ok_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0;
    // Just the soft limit is lowered. An unprivileged process may raise it again up to the hard
    // limit, but could not undo a lowered hard limit.
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  ~FileSizeLimit() {
    // The limit is lifted before the signal handler returns, so no write can meet the low limit
    // with the default action in place.
    if (ok_) ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool ok_ = false;
};

// A block that cannot be written keeps the history as it was, with nothing half-written
// beside it; the next block that can be written adds to it.
TEST_F(ProtectTest, AFullVolumeKeepsTheHistory) {
  auto c = Quiet();
  const int64_t ms0 =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch()).count();
  json h = {{"sites", json::array()}, {"counts", {{"2026-03-04", 237}}}};
  // Enough entries to take the file past the 4096 bytes allowed below, so rewriting it whole is
  // bound to fail.
  for (int i = 0; i < 237; ++i) h["sites"].push_back({{"site", base::Sprintf("s%d.net", i)}, {"cat", 1}, {"at", ms0}});
  WriteFile("protect-history.json", h.dump());
  const auto path = tmp_ / "protect-history.json";
  const std::string before = *base::ReadFile(path);
  // Guards the setup: with a smaller file the write could succeed and the test would prove
  // nothing.
  ASSERT_GT(before.size(), 4096u);
  {
    // Lives for this one block; the scope ends before next.com, which can be written again.
    FileSizeLimit full(4096);
    ASSERT_TRUE(full.ok());
    c->OnBlocked("new.com", 1);
  }
  // Compared inside EXPECT_TRUE so that a failure prints the short message and not two whole
  // files.
  EXPECT_TRUE(*base::ReadFile(path) == before) << "the history was rewritten";
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "protect-history.json.tmp"));
  c->OnBlocked("next.com", 2);
  auto v = c->ProtectView();
  // The 237 old sites and next.com; new.com, whose write failed, has left no trace.
  ASSERT_EQ(v.sites.size(), 238u);
  EXPECT_EQ(v.sites.front().site, "next.com");
  EXPECT_EQ(v.sites.back().site, "s236.net");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Days are local days of the machine's time zone: the week lists the last seven oldest
// first, and a day's count older than 31 days goes at the next block, not before.
TEST_F(ProtectTest, DailyCountsInLocalDays) {
  clock_.SetWall(LateEvening());
  // Mixes days inside and outside the week with two keys that are no dates, a 30th of February and
  // "junk". The site's time of 1 ms after the epoch makes it far too old, yet it shows until a
  // block prunes it.
  WriteFile("protect-history.json", R"({"sites":[{"site":"x.com","cat":1,"at":1,"allowed":true}],"counts":{
    "2026-03-05":4,"2026-03-04":3,"2026-02-27":1,"2026-02-26":9,"2026-02-03":6,"2026-02-02":5,
    "2026-02-30":1,"junk":1}})");
  // Saved out of order, so the sorted list expected below must come from the view.
  ASSERT_TRUE(store_->SavePrefs({.protect_allow = {"z.org", "x.com"}}));
  auto c = Quiet();
  auto v = c->ProtectView();
  // The week runs from 2026-02-27 to 2026-03-05. The 9 blocks of 2026-02-26 fall one day before it
  // and must not appear.
  EXPECT_EQ(v.week, (std::array<int64_t, 7>{1, 0, 0, 0, 0, 3, 4}));
  EXPECT_EQ(v.today, 4);
  EXPECT_EQ(c->Status().protect_today, 4);
  EXPECT_EQ(v.allowed, (std::vector<std::string>{"x.com", "z.org"}));
  ASSERT_EQ(v.sites.size(), 1u);
  EXPECT_TRUE(v.sites[0].allowed);
  // Reading the view prunes nothing; old days go when a block is recorded.
  EXPECT_TRUE(History()["counts"].contains("2026-02-02"));

  c->OnBlocked("y.com", 1);
  // Today rises from 4 to 5. 2026-02-03 stays because its midnight is 30 days and 4 hours back,
  // while 2026-02-02 is a day older and has gone with the two bad keys.
  EXPECT_EQ(History()["counts"], json::parse(R"({"2026-03-05":5,"2026-03-04":3,"2026-02-27":1,"2026-02-26":9,
    "2026-02-03":6})"));
  // An old entry's stored "allowed" means nothing.
  WriteFile("protect-history.json", R"({"sites":[{"site":"w.com","cat":1,"at":1,"allowed":true}]})");
  EXPECT_FALSE(c->ProtectView().sites[0].allowed);
}

TEST_F(ProtectTest, ActiveNeedsTheSwitchAndTheList) {
  struct Case {
    bool list;
    bool on;
    std::string state;
    bool want;
  } cases[] = {
      {true, true, "connected", true},   {true, true, "recovering", true}, {true, false, "connected", false},
      {false, true, "connected", false}, {true, true, "idle", false},
  };
  for (const auto& tc : cases) {
    // All cases share one directory, so the list left by the case before has to go first.
    std::filesystem::remove(tmp_ / "threat.bin");
    if (tc.list) ValidThreatList();
    // protect_set makes the stored switch count instead of the gateway's default.
    ASSERT_TRUE(store_->SavePrefs({.protect_on = tc.on, .protect_set = true}));
    auto c = Quiet();
    // Puts the state straight into the status, so no case needs a real connection.
    c->setNow([&](ipc::Status& s) { s.state = tc.state; });
    auto s = c->Status();
    EXPECT_EQ(s.protect_active, tc.want) << tc.list << tc.on << tc.state;
    EXPECT_EQ(s.protect_on, tc.on);
    auto v = c->ProtectView();
    EXPECT_EQ(v.ready, tc.list);
    EXPECT_EQ(v.active, tc.want);
  }
}

TEST_F(ProtectTest, GuardFollowsTheSettings) {
  ValidThreatList();
  auto c = Quiet();
  ASSERT_TRUE(Op(c, {.op = "mode", .mode = "always"}));
  EXPECT_EQ(tun_->Guards(), 1);
  auto s = c->Status();
  EXPECT_TRUE(s.guarding);
  EXPECT_TRUE(s.protect_active);
  EXPECT_TRUE(tun_->IsUp());

  ASSERT_TRUE(Op(c, {.op = "mode", .mode = "vpn"}));
  EXPECT_FALSE(c->Status().guarding);
  EXPECT_FALSE(tun_->IsUp());
  // The baseline for the late report, which must add no teardown, and for the real loss, which
  // must add exactly one.
  const int downs = tun_->Downs();

  // A late loss report about the stopped guard changes nothing.
  ASSERT_TRUE(Co(c->guardLost("看门的发现适配器没了")));
  EXPECT_EQ(tun_->Downs(), downs);
  EXPECT_FALSE(log_.Contains("实时保护通道要重起"));

  // A lost guard is torn down and restarted after 3 s.
  ASSERT_TRUE(Op(c, {.op = "mode", .mode = "always"}));
  ASSERT_EQ(tun_->Guards(), 2);
  c->GuardLost("适配器没了");
  ASSERT_TRUE(Logged("实时保护通道要重起：适配器没了"));
  // The teardown runs in a spawned task, so the test waits for it before counting and before
  // moving the clock.
  ASSERT_TRUE(Settled([&] { return !c->Status().guarding; }));
  EXPECT_EQ(tun_->Downs(), downs + 1);
  Step(3s);
  ASSERT_TRUE(Settled([&] { return c->Status().guarding; }));
  EXPECT_EQ(tun_->Guards(), 3);

  // A failed start is logged and retried after 60 s.
  ASSERT_TRUE(Op(c, {.op = "mode", .mode = "vpn"}));
  // Makes the next start fail once, so that the retry after it can succeed.
  tun_->FailGuard(1);
  ASSERT_TRUE(Op(c, {.op = "mode", .mode = "always"}));
  EXPECT_TRUE(log_.Contains("⚠️ 实时保护通道没起来：适配器没出来（1m0s 后再试）"));
  EXPECT_FALSE(c->Status().guarding);
  Step(60s);
  ASSERT_TRUE(Settled([&] { return c->Status().guarding; }));
  // Three starts before, the failed one and its retry: the fake counts failed starts as well.
  EXPECT_EQ(tun_->Guards(), 5);

  // While connected the guard steps aside: a mode change does not touch the tunnel.
  CacheBundle(BundleOf({TwoLegNode("n1", {"reality"})}));
  ASSERT_TRUE(*Co(c->Connect("n1", true)));
  ASSERT_TRUE(WaitState(c, "connected"));
  EXPECT_FALSE(c->Status().guarding);
  // Taken once connected, so the two mode changes can be shown to leave the tunnel alone.
  const int ups = static_cast<int>(tun_->Ups()), downs_connected = tun_->Downs();
  ASSERT_TRUE(Op(c, {.op = "mode", .mode = "vpn"}));
  ASSERT_TRUE(Op(c, {.op = "mode", .mode = "always"}));
  EXPECT_EQ(tun_->Guards(), 5);
  EXPECT_EQ(tun_->Downs(), downs_connected);
  EXPECT_EQ(static_cast<int>(tun_->Ups()), ups);

  // The user's disconnect brings the guard back.
  ASSERT_TRUE(Co(c->Disconnect()));
  // The guard returns from a task of its own, so it may not be up yet when Disconnect finishes.
  ASSERT_TRUE(Settled([&] { return c->Status().guarding; }));
  EXPECT_EQ(tun_->Guards(), 6);
  EXPECT_EQ(tun_->Overlaps(), 0);
  ASSERT_TRUE(Co(c->Close()));
  EXPECT_FALSE(tun_->IsUp());
}

TEST_F(ProtectTest, LeakCheck) {
  // One IPv6 address that accepts the probe, one that refuses it.
  const std::string open = "[::1]:4431";
  const std::string closed = "[::1]:4432";
  // Nothing listens on `closed`, so dialling it fails, which the check reports as blocked.
  net_.Listen(open, [](base::ConnPtr c) { c->Close(); });

  // These dependencies have no LeakDNS hook, hence two items here and three from the second
  // coordinator.
  auto c = Quiet();
  c->SetLeakTarget(open);
  auto v = Op(c, {.op = "leak"});
  ASSERT_TRUE(v);
  ASSERT_EQ(v->leak.size(), 2u);
  EXPECT_EQ(json::parse(ipc::Encode(v->leak).text), json::parse(R"([
    {"title":"网站看到的地址","sub":"网站认出的是哪个地址","ok":false,"value":"还没量到",
     "why":"先连上加速，等首页显示地区之后再查一次"},
    {"title":"另一条上网通道","sub":"有些网站会走这条路","ok":false,"value":"没挡住",
     "why":"有些网站会绕开加速，看到你自己的地址"}])"));

  Deps d = QuietDeps();
  d.LeakDNS = [] { return std::tuple{true, std::string("走加速"), std::string("没问题")}; };
  auto c2 = Make(d);
  c2->SetLeakTarget(closed);
  // A region alone is enough for an exit reading, and its code is shown as it stands. Once a label
  // is set further down, the label takes its place.
  c2->setNow([](ipc::Status& s) { s.exit_region = "JP"; });
  v = Op(c2, {.op = "leak"});
  ASSERT_TRUE(v);
  EXPECT_EQ(json::parse(ipc::Encode(v->leak).text), json::parse(R"([
    {"title":"网站看到的地址","sub":"网站认出的是哪个地址","ok":true,"value":"JP","why":"是加速后的地址，你自己的地址藏好了"},
    {"title":"查网址这一步","sub":"打开网站前先查地址，这一步走哪里","ok":true,"value":"走加速","why":"没问题"},
    {"title":"另一条上网通道","sub":"有些网站会走这条路","ok":true,"value":"已挡住","why":"所有网站都只能看到加速后的地址"}])"));
  c2->setNow([](ipc::Status& s) { s.exit_label = "日本 东京"; });
  v = Op(c2, {.op = "leak"});
  EXPECT_EQ(v->leak[0].value, "日本 东京");
  EXPECT_TRUE(v->leak[0].ok);
}

}  // namespace
}  // namespace tov::coord
