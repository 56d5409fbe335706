#include "clientcore/shared/coord/coordinator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "clientcore/shared/coord/coord_fixture.h"
#include "clientcore/shared/ipc/server.h"

namespace tov::coord {
namespace {

using namespace testing;
using nlohmann::json;
using Reply = base::testkit::HttpReply;

// Fields other than version and config keep their defaults, so a test adds nodes, notice or
// domains itself. Tests that cache several bundles in a row give each a higher version.
gw::Bootstrap Bundle(int64_t version, std::map<std::string, std::string> config = {}) {
  gw::Bootstrap b;
  b.version = version;
  b.config = std::move(config);
  return b;
}

class CoordinatorTest : public CoordFixture {};

// A token of blanks alone counts as signed out and reaches the client as an empty string. A token
// with other characters is kept byte for byte, so " t1 " keeps its spaces.
TEST_F(CoordinatorTest, StartsFromTheStoredSession) {
  struct Case {
    const char* file;
    bool logged_in;
    std::string token;
  } cases[] = {
      {R"({"token":"","email":"a@b.c"})", false, ""},
      {R"({"token":" \t","email":"a@b.c"})", false, ""},
      {R"({"token":" t1 ","email":"a@b.c"})", true, " t1 "},
      {nullptr, false, ""},
  };
  for (const auto& c : cases) {
    // Without this the last case, which writes no file, would read the session left by the case
    // before it.
    std::filesystem::remove(tmp_ / "session.json");
    if (c.file) WriteFile("session.json", c.file);
    // The client is shared by all cases, so " t1 " from the third could otherwise still be there
    // in the fourth.
    gwc_->SetToken("");
    auto co = Make();
    EXPECT_EQ(co->Status().logged_in, c.logged_in) << (c.file ? c.file : "none");
    EXPECT_EQ(co->loggedIn(), c.logged_in);
    EXPECT_EQ(gwc_->Token(), c.token);
    EXPECT_EQ(co->Status().state, "idle");
    // Zero means the state has not changed since construction; "idle" is the starting value and
    // gets no time stamp.
    EXPECT_EQ(co->Status().since, 0);
  }
}

// Only the exact text "off" turns the gateway's protection default off; the threat state
// pushed at construction shows it.
TEST_F(CoordinatorTest, ProtectDefaultOnlyExactOff) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  } cases[] = {{"off", false}, {"OFF", true}, {"off ", true}, {std::nullopt, true}, {"on", true}};
  int64_t version = 1;
  for (const auto& c : cases) {
    std::map<std::string, std::string> config;
    // An absent key is a case of its own: nullopt leaves the map empty and the default stays on.
    if (c.value) config["protect_default"] = *c.value;
    CacheBundle(Bundle(version++, config));
    Make();
    auto got = threat_->Got();
    ASSERT_FALSE(got.empty());
    // The sink keeps the pushes of earlier coordinators too, so only the last entry belongs to
    // this case.
    EXPECT_EQ(got.back().Enabled, c.enabled) << c.value.value_or("<none>");
    EXPECT_EQ(got.back().ListPath, "");
  }
  // The user's own choice wins over the default.
  ASSERT_TRUE(store_->SavePrefs({.protect_on = true, .protect_set = true, .protect_allow = {"a.com"}}));
  // The bundle says "off", so an enabled state here can only come from the saved preference, which
  // also supplies the allow list.
  CacheBundle(Bundle(version++, {{"protect_default", "off"}}));
  Make();
  EXPECT_EQ(threat_->Got().back(), (ThreatState{"", true, {"a.com"}}));
}

// A generation number ties a status change to the connection attempt that makes it. Once
// stopAttempt has moved the number on, changes carrying the old one are refused, so a late attempt
// cannot overwrite newer status.
TEST_F(CoordinatorTest, GenerationsAndSince) {
  auto c = Make();
  // "since" counts whole seconds of wall time, so the expected value is cut to seconds as well.
  const int64_t start = std::chrono::duration_cast<std::chrono::seconds>(TestWallStart().time_since_epoch()).count();
  uint64_t old_gen = c->generation();
  ASSERT_TRUE(Co(c->stopAttempt()));
  uint64_t gen = c->generation();
  EXPECT_EQ(gen, old_gen + 1);
  EXPECT_FALSE(c->alive(old_gen));

  size_t n = StatusCount();
  // A stale change returns false, leaves the state alone and sends no broadcast.
  EXPECT_FALSE(c->set(old_gen, [](ipc::Status& s) { s.state = "connecting"; }));
  EXPECT_EQ(StatusCount(), n);
  EXPECT_EQ(c->Status().state, "idle");

  EXPECT_TRUE(c->set(gen, [](ipc::Status& s) { s.state = "connecting"; }));
  EXPECT_EQ(StatusCount(), n + 1);
  EXPECT_EQ(c->Status().since, start);

  loop_.Advance(10s);
  // Only the message changes, so "since" stays at start although ten seconds have passed. The
  // state change below moves it to start + 10.
  EXPECT_TRUE(c->set(gen, [](ipc::Status& s) { s.msg = "在试"; }));
  EXPECT_EQ(c->Status().since, start);
  EXPECT_EQ(Statuses().back().msg, "在试");

  // A pause reason set in the same step as "recovering" is kept, and a later message-only step
  // keeps it too. It goes when the state becomes "connecting".
  EXPECT_TRUE(c->set(gen, [](ipc::Status& s) {
    s.state = "recovering";
    s.paused = "dedicated_down";
  }));
  EXPECT_EQ(c->Status().paused, "dedicated_down");
  EXPECT_EQ(c->Status().since, start + 10);
  EXPECT_TRUE(c->set(gen, [](ipc::Status& s) { s.msg = ""; }));
  EXPECT_EQ(c->Status().paused, "dedicated_down");
  EXPECT_TRUE(c->set(gen, [](ipc::Status& s) { s.state = "connecting"; }));
  EXPECT_EQ(c->Status().paused, "");

  // setNow always applies and broadcasts, and leaves "paused" as its step leaves it.
  n = StatusCount();
  c->setNow([](ipc::Status& s) { s.paused = "held"; });
  // A null step is allowed and broadcasts the status as it is; this makes the second of the two
  // broadcasts counted below.
  c->setNow(nullptr);
  EXPECT_EQ(StatusCount(), n + 2);
  EXPECT_EQ(c->Status().paused, "held");
  EXPECT_EQ(c->Status().state, "connecting");
}

TEST_F(CoordinatorTest, ComposedKeys) {
  // The token is blank, so the stored email must not show in the status either.
  WriteFile("session.json", R"({"token":" ","email":"a@b.c"})");
  // The list is trimmed, emptied of blanks and compared without regard to case: " X.EXE " folds
  // into "x.exe". The service's own path, stored here in another case, appears once, first and in
  // its usual spelling, giving two entries out of four.
  ASSERT_TRUE(store_->SaveRouting({"apps", {"x.exe", " X.EXE ", "", R"(c:\program files\tovnet\TOV-SERVICE.exe)"}}));
  auto c = Make();
  // Forces a broadcast, so the loop can hold the queried status and the broadcast one to the same
  // values.
  c->setNow(nullptr);
  for (const auto& s : {c->Status(), Statuses().back()}) {
    EXPECT_FALSE(s.logged_in);
    EXPECT_EQ(s.email, "");
    EXPECT_EQ(s.svc_version, "0.4.22");
    EXPECT_EQ(s.device, "Test PC · Windows 11");
    EXPECT_EQ(s.mode, "apps");
    EXPECT_EQ(s.apps, (std::vector<std::string>{R"(C:\Program Files\TovNet\tov-service.exe)", "x.exe"}));
    // Without a cached bundle there is no notice and no update rule.
    auto j = json::parse(base::EncodeJson(s));
    // The keys must be missing from the JSON altogether, not present with empty or false values.
    EXPECT_FALSE(j.contains("notice"));
    EXPECT_FALSE(j.contains("notice_level"));
    EXPECT_FALSE(j.contains("update_required"));
  }

  SignedIn();
  ASSERT_TRUE(store_->SavePrefs({.auto_connect = true}));
  // The update is required even though the link ends in upper-case .EXE and carries a query and a
  // fragment after it.
  auto b = Bundle(3, {{"update_url", "https://dl.test/setup.EXE?x=1#f"}, {"min_version_code", "500"}});
  b.notice = gw::Notice{"n1", "维护通知", "warn", ""};
  CacheBundle(b);
  auto c2 = Make();
  auto s = c2->Status();
  EXPECT_TRUE(s.logged_in);
  EXPECT_EQ(s.email, "a@b.c");
  EXPECT_EQ(s.notice, "维护通知");
  EXPECT_EQ(s.notice_level, "warn");
  EXPECT_TRUE(s.update_required);
  EXPECT_TRUE(s.auto_connect);
  // The routing saved for the first coordinator is still on disk, so the second starts in the same
  // mode.
  EXPECT_EQ(s.mode, "apps");
}

// An eviction that arrives during a connection is only noted and shown; the sign-out itself waits
// for Disconnect, so the user's traffic is not cut.
TEST_F(CoordinatorTest, EvictionWhileConnectedThenDisconnect) {
  SignedIn();
  CacheBundle(Bundle(1));
  auto c = Make();
  // Puts the status into "connected" directly; no tunnel is brought up, so a later teardown count
  // comes from the coordinator alone.
  c->setNow([](ipc::Status& s) {
    s.state = "connected";
    s.exit_ip = "203.0.113.1";
  });
  server_->Set(
      "/v1/bootstrap",
      Reply::Status(401, R"({"error":"device_evicted","evicted":{"by":"Office PC","at_ms":17,"reason":"replaced"}})"));
  // The test makes this call itself, so the coordinator learns of the 401 through the shared
  // client and not from a request of its own. The first dereference unwraps what Co returns, the
  // second state is the call's failure.
  ASSERT_FALSE(*Co(gw::FetchBootstrap(gwc_, base::Context(), "")));
  EXPECT_TRUE(log_.Contains("这台已被退出登录（被 Office PC 请走，replaced） —— 正连着，不断网；断开之后要重新登录"));
  EXPECT_EQ(tunnel_->downs, 0);
  EXPECT_TRUE(c->evictionPending());
  EXPECT_EQ(c->evictedSay(), "这台电脑已退出登录");
  auto s = Statuses().back();
  EXPECT_EQ(s.state, "connected");
  // Still signed in while the eviction is pending, although the eviction record is already
  // published.
  EXPECT_TRUE(s.logged_in);
  EXPECT_EQ(s.evicted, (ipc::Evicted{"Office PC", 17, "replaced"}));

  // A second notice changes nothing and says nothing.
  size_t lines = log_.Lines().size();
  size_t n = StatusCount();
  // Names another device and has no time, so any overwrite of the first record would show.
  server_->Set("/v1/bootstrap", Reply::Status(401, R"({"error":"device_evicted","evicted":{"by":"Other"}})"));
  ASSERT_FALSE(*Co(gw::FetchBootstrap(gwc_, base::Context(), "")));
  EXPECT_EQ(log_.Lines().size(), lines);
  EXPECT_EQ(StatusCount(), n);
  EXPECT_EQ(c->Status().evicted->by, "Office PC");

  // Disconnecting carries out the postponed sign-out: the tunnel goes down once, the client loses
  // its token, the cached bundle is deleted and the session file keeps nothing but the eviction.
  ASSERT_TRUE(Co(c->Disconnect()));
  EXPECT_EQ(tunnel_->downs, 1);
  s = Statuses().back();
  EXPECT_EQ(s.state, "idle");
  EXPECT_FALSE(s.logged_in);
  EXPECT_EQ(s.evicted, (ipc::Evicted{"Office PC", 17, "replaced"}));
  EXPECT_EQ(gwc_->Token(), "");
  EXPECT_FALSE(std::filesystem::exists(store_->BundlePath()));
  EXPECT_EQ(*base::ReadFile(tmp_ / "session.json"),
            R"({"token":"","email":"","evicted":{"by":"Office PC","at_ms":17,"reason":"replaced"}})");

  // The eviction survives a restart.
  auto again = Make();
  s = again->Status();
  EXPECT_FALSE(s.logged_in);
  EXPECT_EQ(s.evicted, (ipc::Evicted{"Office PC", 17, "replaced"}));
  // The sign-out was completed before the restart, so the record is left for display only and
  // nothing waits for a disconnect.
  EXPECT_FALSE(again->evictionPending());
  again->clearEvicted();
  EXPECT_FALSE(again->Status().evicted);
}

// With no connection to protect, a rejected token signs out at once. The reply has no eviction
// record, so one is made up with reason "expired", an empty device name and time 0.
TEST_F(CoordinatorTest, ExpiredTokenWhileIdleSignsOut) {
  SignedIn();
  auto c = Make();
  // Leaves a failure line behind so that the check below can show the sign-out clearing it.
  c->noteFail("东京", "reality", "起不来", base::Error::New("x"));
  server_->Set("/v1/bootstrap", Reply::Status(401, R"({"error":"unauthorized"})"));
  ASSERT_FALSE(*Co(gw::FetchBootstrap(gwc_, base::Context(), "")));
  EXPECT_TRUE(log_.Contains("登录已失效（网关不认这个令牌了） —— 清掉登录"));
  ASSERT_TRUE(Settled([&] { return !std::filesystem::exists(tmp_ / "session.json") || !c->loggedIn(); }));
  // The sign-out runs in the background, so its broadcast and its tunnel teardown are awaited
  // together. Down is called once even though the state was idle.
  ASSERT_TRUE(Settled([&] {
    auto st = Statuses();
    return !st.empty() && !st.back().logged_in && st.back().evicted && tunnel_->downs == 1;
  }));
  auto s = c->Status();
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.evicted->reason, "expired");
  EXPECT_EQ(s.last_fail, "");
  EXPECT_EQ(c->evictedSay(), "登录已失效，请重新登录");
  EXPECT_EQ(store_->Session(), (Session{"", "", ipc::Evicted{"", 0, "expired"}}));
}

TEST_F(CoordinatorTest, LastFailureLine) {
  const char* old_tz = std::getenv("TZ");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto c = Make();
  c->noteFail("东京 1", "reality", "起不来", base::Error::New("dial tcp 203.0.113.5:443:\n  connection   refused"));
  // The stamp is local time, which is why the zone is set to UTC above. The address becomes 节点
  // while its port stays, and the line break and runs of spaces shrink to one space.
  EXPECT_EQ(c->Status().last_fail, "03-04 05:06:07 东京 1 · reality · 起不来：dial tcp 节点:443: connection refused");
  // A failure without an error still gets a complete line, with a fixed text in place of the
  // reason.
  c->noteFail("东京 1", "hy2", "起来了但验不通", std::nullopt);
  EXPECT_EQ(c->Status().last_fail, "03-04 05:06:07 东京 1 · hy2 · 起来了但验不通：（没有原因）");
  if (old_tz) {
    ::setenv("TZ", old_tz, 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  // The limit is 160 characters, not bytes: 断 takes three bytes in UTF-8, so 160 of them are 480
  // bytes and still pass whole. With 200, the first 160 remain and an ellipsis follows.
  std::string s160, s200;
  for (int i = 0; i < 160; ++i) s160 += "断";
  for (int i = 0; i < 200; ++i) s200 += "断";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"to 10.0.0.1 and 192.168.1.20:8443", "to 节点 and 节点:8443"},
      {"version 1234.1.1.1 and 1.2.3", "version 1234.1.1.1 and 1.2.3"},
      {"\t a \r\n b \n", "a b"},
      {s160, s160},
      {s200, s160 + "…"},
  };
  for (const auto& k : cases) EXPECT_EQ(failReason(base::Error::New(k.in)), k.want) << k.in;
}

TEST_F(CoordinatorTest, NodesRefreshAtMostOncePerMinute) {
  SignedIn();
  auto b = Bundle(1);
  b.nodes = {MakeNode("n1", "东京 1", "jp", "192.0.2.1", 443)};
  CacheBundle(b);
  auto c = Make();
  // The refresh fails, so the one row returned below must come from the cached bundle.
  server_->Set("/v1/bootstrap", Reply::Status(503, "down"));
  // The wish to refresh travels as a context value; a call without it, as further down, reads the
  // cache only.
  base::Context refresh = base::Context().WithValue(ipc::nodesRefreshKey, true);
  auto rows = Co(c->Nodes(refresh));
  ASSERT_TRUE(rows && *rows);
  ASSERT_EQ((*rows)->size(), 1u);
  EXPECT_EQ(server_->RequestsTo("/v1/bootstrap").size(), 1u);
  EXPECT_TRUE(log_.Contains("打开线路页时没拉到新的线路表（照旧用缓存）："));
  EXPECT_EQ(server_->RequestsTo("/v1/bootstrap").back().headers.Get("X-Device-Id"), "win-dev");

  b.version = 2;
  b.nodes.push_back(MakeNode("n2", "大阪", "jp", "192.0.2.2", 443));
  // A newer table is now on offer, but the failed try has already used up this minute, so the
  // request count stays at one.
  server_->Set("/v1/bootstrap", Reply::Status(200, base::EncodeJson(b)));
  (void)Co(c->Nodes(refresh));
  (void)Co(c->Nodes(base::Context()));
  EXPECT_EQ(server_->RequestsTo("/v1/bootstrap").size(), 1u);
  // One second past the minute, so the next refresh goes out and its bundle replaces the cached
  // one.
  loop_.Advance(61s);
  rows = Co(c->Nodes(refresh));
  EXPECT_EQ(server_->RequestsTo("/v1/bootstrap").size(), 2u);
  ASSERT_EQ((*rows)->size(), 2u);
  EXPECT_EQ(cache_->Load()->version, 2);
}

TEST_F(CoordinatorTest, NodesListWithDedicatedFirst) {
  auto b = Bundle(1);
  // The region " JP " is trimmed and upper-cased, so n1 and n2 form one group labelled with their
  // shared name 东京. n3 is alone in its region and gets no group.
  b.nodes = {MakeNode("n1", "东京 1", "jp", "192.0.2.1", 443, 30),
             MakeNode("n2", "东京 2", " JP ", "192.0.2.2", 443, 20), MakeNode("n3", "新加坡", "sg", "192.0.2.3", 443)};
  CacheBundle(b);
  ASSERT_TRUE(store_->SavePrefs({.node_id = "n2"}));
  auto c = Make();
  auto rows = **Co(c->Nodes(base::Context()));
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_FALSE(rows[0].current);
  // With no node in the status, the pinned preference decides which row is current.
  EXPECT_TRUE(rows[1].current);
  EXPECT_EQ(rows[1].hop2_ms, 20);
  EXPECT_EQ(rows[0].group, "JP");
  EXPECT_EQ(rows[1].group_label, "东京");
  EXPECT_TRUE(rows[0].best);
  EXPECT_EQ(rows[2].group, "");

  b.version = 2;
  // A split_exit entry adds the dedicated row in front, making four rows.
  b.config["split_exit"] = R"({"protocol":"reality","host":"198.51.100.7","port":8443})";
  CacheBundle(b);
  c->setNow([](ipc::Status& s) { s.node_id = "__dedicated__"; });
  rows = **Co(c->Nodes(base::Context()));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, kDedicatedID);
  EXPECT_EQ(rows[0].tier, "dedicated");
  EXPECT_TRUE(rows[0].current);
  // Row 2 is now n2. It is still pinned, but the node in the status takes precedence, so it is no
  // longer current.
  EXPECT_FALSE(rows[2].current);

  // Without a cached bundle the list is empty.
  cache_->Clear();
  EXPECT_TRUE((**Co(c->Nodes(base::Context()))).empty());
}

TEST_F(CoordinatorTest, PreferenceWritesOnlyOnChange) {
  // The unknown key "zz" is a marker: as long as it is in the file, the file has not been
  // rewritten.
  WriteFile("prefs.json", R"({"auto_connect":true,"node_id":"n1","last_good":{"n1":"hy2"},"zz":1})");
  auto c = Make();
  // None of these four calls may write: the first two repeat stored values, and the other two pass
  // an empty node or protocol.
  c->pinNode("n1");
  c->rememberGood("n1", "hy2");
  c->pinNode("");
  c->rememberGood("n1", "");
  EXPECT_NE(base::ReadFile(tmp_ / "prefs.json")->find("zz"), std::string::npos);
  // Real changes are written, and they leave the auto-connect switch and the entry for n1 as they
  // were.
  c->pinNode("n2");
  c->rememberGood("n3", "reality");
  auto p = store_->Prefs();
  EXPECT_EQ(p.node_id, "n2");
  EXPECT_TRUE(p.auto_connect);
  EXPECT_EQ(p.last_good, (std::map<std::string, std::string>{{"n1", "hy2"}, {"n3", "reality"}}));
  EXPECT_EQ(c->pinnedNode(), "n2");

  size_t n = StatusCount();
  ASSERT_TRUE(c->SetAutoConnect(false));
  EXPECT_FALSE(store_->Prefs().auto_connect);
  EXPECT_EQ(StatusCount(), n + 1);
  EXPECT_FALSE(Statuses().back().auto_connect);
  ASSERT_TRUE(c->SetAutoConnect(true));
  EXPECT_TRUE(Statuses().back().auto_connect);
  EXPECT_TRUE(c->AutoConnect());
}

// A report is sent once per node, protocol and outcome until reset() starts a new pass. Of the six
// calls, the second is a repeat despite its different attempt number and two lack a protocol or
// node, which leaves three requests.
TEST_F(CoordinatorTest, TelemetryOncePerPass) {
  SignedIn();
  server_->Set("/v1/telemetry", Reply::Status(200, "{}"));
  auto c = Make();
  c->report("n1", "reality", "timeout", 0, 0, true);
  c->report("n1", "reality", "timeout", 0, 1, true);
  c->report("n1", "", "timeout", 0, 0, true);
  c->report("", "reality", "timeout", 0, 0, true);
  c->report("n1", "reality", "ok", 0, 1, true);
  c->tel().reset();
  c->report("n1", "reality", "timeout", 0, 2, false);
  // Waits for at least three, then closes and demands exactly three, so a surplus report would be
  // noticed.
  ASSERT_TRUE(Settled([&] { return server_->RequestsTo("/v1/telemetry").size() >= 3; }));
  Co(c->Close());
  auto reqs = server_->RequestsTo("/v1/telemetry");
  ASSERT_EQ(reqs.size(), 3u);
  // The reports may arrive in any order, so the bodies are compared as a multiset.
  std::multiset<std::string> bodies;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer tok");
    bodies.insert(r.body);
  }
  // The test clock's start in Unix seconds, 4 March 2026 05:06:07 UTC. In the bodies below,
  // attempt 0 is left out while was_cached is written even when false.
  const std::string t = "1772600767";
  EXPECT_EQ(
      bodies,
      (std::multiset<std::string>{
          R"({"node_id":"n1","protocol":"reality","outcome":"timeout","was_cached":true,"client_time":)" + t + "}",
          R"({"node_id":"n1","protocol":"reality","outcome":"ok","attempt":1,"was_cached":true,"client_time":)" + t +
              "}",
          R"({"node_id":"n1","protocol":"reality","outcome":"timeout","attempt":2,"was_cached":false,"client_time":)" +
              t + "}"}));
}

TEST_F(CoordinatorTest, TelemetryFailureIsLogged) {
  server_->Set("/v1/telemetry", Reply::Status(400, R"({"error":"bad"})"));
  auto c = Make();
  c->report("n1", "hy2", "dns_failed", 0, 0, false);
  ASSERT_TRUE(Logged("遥测没上去（n1/hy2 dns_failed）："));
}

// The outcome is chosen by the error text: "解析不了" means a DNS failure and other text a handshake
// failure. A machine that is offline overrides both, as the repeated DNS text shows.
TEST_F(CoordinatorTest, OutcomeOfFailedStart) {
  auto c = Make();
  EXPECT_EQ(c->outcomeForUpError(base::Error::New("服务器地址解析不了: x")), "dns_failed");
  EXPECT_EQ(c->outcomeForUpError(base::Error::New("handshake")), "handshake_failed");
  prober_->online = false;
  EXPECT_EQ(c->outcomeForUpError(base::Error::New("服务器地址解析不了: x")), "no_network");
}

TEST_F(CoordinatorTest, InstallReportNeedsDeviceId) {
  server_->Set("/v1/install/ping", Reply::Status(200, "{}"));
  Deps d = MakeDeps();
  // Without a device id there is nothing to identify the install by, so no ping is sent.
  d.DeviceID = "";
  auto quiet = Make(d);
  quiet->ReportInstallOpen();
  Co(quiet->Close());
  EXPECT_TRUE(server_->RequestsTo("/v1/install/ping").empty());

  auto c = Make();
  c->ReportInstallOpen();
  ASSERT_TRUE(Settled([&] { return server_->RequestsTo("/v1/install/ping").size() == 1; }));
  auto body = json::parse(server_->RequestsTo("/v1/install/ping")[0].body);
  EXPECT_EQ(body["device_id"], "win-dev");
  EXPECT_EQ(body["event"], "open");
}

TEST_F(CoordinatorTest, SavedBundleTakesDomainsAndPushesThreatState) {
  auto c = Make();
  // Construction pushes a state of its own, so later pushes are counted from here.
  size_t pushes = threat_->Got().size();
  auto b = Bundle(5, {{"protect_default", "off"}});
  // The blank entry is dropped and the usable domain is taken.
  b.discovery.api_domains = {GwDomain(), "  "};
  c->saveBundle(b);
  EXPECT_EQ(cache_->Load()->version, 5);
  EXPECT_EQ(threat_->Got().size(), pushes + 1);
  EXPECT_FALSE(threat_->Got().back().Enabled);
  c->saveBundle(b);  // unchanged default: no push
  EXPECT_EQ(threat_->Got().size(), pushes + 1);
  EXPECT_EQ(gwc_->Domains(), std::vector<std::string>{GwDomain()});
  // A pool of blanks alone is refused with a log line, and the client keeps the domains it had.
  b.discovery.api_domains = {" "};
  c->saveBundle(b);
  EXPECT_TRUE(log_.Contains("整包里的域名池没接受"));
  EXPECT_EQ(gwc_->Domains(), std::vector<std::string>{GwDomain()});
}

TEST_F(CoordinatorTest, CloseTearsDownOnce) {
  SignedIn();
  auto c = Make();
  c->setNow([](ipc::Status& s) {
    s.state = "connected";
    s.exit_region = "JP";
    s.node_id = "n1";
  });
  // A failing teardown is logged but must not stop Close from reaching idle and clearing the node
  // and region.
  tunnel_->fail_down = true;
  uint64_t gen = c->generation();
  uint64_t drops = gwc_->IdleConnDrops();
  ASSERT_TRUE(Co(c->Close()));
  EXPECT_EQ(gwc_->IdleConnDrops(), drops + 1);
  EXPECT_TRUE(c->closed());
  EXPECT_EQ(tunnel_->downs, 1);
  EXPECT_TRUE(log_.Contains("断开时拆隧道出错：路由删不掉"));
  // The generation moves on, so an attempt still running can no longer change the status.
  EXPECT_GT(c->generation(), gen);
  auto s = Statuses().back();
  EXPECT_EQ(s.state, "idle");
  // Closing is not signing out; the session stays for the next start.
  EXPECT_TRUE(s.logged_in);
  EXPECT_EQ(s.node_id, "");
  EXPECT_EQ(s.exit_region, "");
  // A repeated Close succeeds without touching the tunnel again.
  ASSERT_TRUE(Co(c->Close()));
  EXPECT_EQ(tunnel_->downs, 1);
}

}  // namespace
}  // namespace tov::coord
