// The machine's tunnel on in-memory tables, registry and adapters, with children that the
// test drives, on the test loop's clock.
#include "clientcore/win/cmd/tov-service/tunnel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/testing/testing.h"
#include "base/text.h"
#include "platform/win/registry/registry.h"

namespace tov::service {
namespace {

namespace fs = std::filesystem;
using platform::win::IpAddr;
using platform::win::IpPrefix;
using platform::win::MakeLuid;
using platform::win::MemoryRouteTable;
using platform::win::RouteRow;
using namespace std::chrono_literals;

// A child with no process behind it. It ends when exit() runs, whether the test calls that
// directly or the tunnel gets there through stop() or kill(), so each test decides when a child
// dies. The tunnel's orders are kept in plain fields for the test to read afterwards.
class fakeChild final : public tunnelChildHandle {
 public:
  void sendThreat(const childThreat& state) override { sent.push_back(state); }
  // Both ways of ending go through exit(), but this one also sets `stopped`, so a test can tell an
  // orderly stop from a kill or from a child that ended by itself.
  void stop(const LogFunc&) override {
    stopped = true;
    exit();
  }
  void kill() override { exit(); }
  // The timeout is ignored: exit() finishes before it returns, so there is never an end still
  // under way to wait for.
  bool waitDone(std::chrono::milliseconds) override { return done; }
  // A callback registered after the child has ended runs at once and is not stored, so an exit
  // between Start and the registration is not lost.
  void setOnExit(std::function<void()> fn) override {
    if (done) {
      if (fn) fn();
      return;
    }
    onExit = std::move(fn);
  }
  // The process ends.
  void exit() {
    // The guard makes the callback run at most once. `done` is set before the callback is moved
    // out and called, so a callback that calls stop(), kill() or exit() again returns here.
    if (done) return;
    done = true;
    if (auto fn = std::move(onExit)) fn();
  }

  std::vector<childThreat> sent;
  bool stopped = false;
  bool done = false;
  std::function<void()> onExit;
};

// Starts fakeChild objects and keeps what the tunnel passed in. The arguments are recorded before
// the failure check, so a failed start adds to `configs` but not to `children`; from then on the
// same index no longer means the same start in both lists.
class fakeStarter final : public tunnelChildStarter {
 public:
  base::Result<std::shared_ptr<tunnelChildHandle>> Start(std::string_view config, uint32_t phys_index,
                                                         const std::optional<childThreat>& threat,
                                                         tunnelChildHandle::BlockFunc on_blocked) override {
    configs.emplace_back(config);
    indexes.push_back(phys_index);
    threats.push_back(threat);
    blocked = std::move(on_blocked);
    // Failure comes before the hook, so a start that fails never makes an adapter.
    if (fail) return base::Fail(*fail);
    // The arguments are already recorded and Start has not returned yet, so whatever the hook
    // changes happens in the middle of the caller's Up.
    if (during) during();
    auto c = std::make_shared<fakeChild>();
    children.push_back(c);
    return std::shared_ptr<tunnelChildHandle>(c);
  }

  std::vector<std::string> configs;
  std::vector<uint32_t> indexes;
  std::vector<std::optional<childThreat>> threats;
  std::vector<std::shared_ptr<fakeChild>> children;
  // The report callback of the latest Start; calling it plays a block report from that child.
  tunnelChildHandle::BlockFunc blocked;
  std::optional<std::string> fail;
  std::function<void()> during;  // runs while the child starts
};

// These carry the same numbers as the interface rows below: the last field of the row from bit 48
// up and the interface index from bit 24 up. eth0 has 6 and 2, wlan0 71 and 3, tov-tun 53 and 9.
// Adding 1 << 24 therefore gives a different adapter of the same kind.
constexpr uint64_t kEth = (uint64_t{6} << 48) | (uint64_t{2} << 24);
constexpr uint64_t kWifi = (uint64_t{71} << 48) | (uint64_t{3} << 24);
constexpr uint64_t kTun = (uint64_t{53} << 48) | (uint64_t{9} << 24);

// Joins one winTunnel to the in-memory route table, DNS policy, adapter operations and child
// starter. A test changes those, drives Up and Down through the loop, and compares the table, the
// journal, the log lines and `lost_`. Time passes for the tunnel as the loop's clock is advanced,
// so waits of many seconds cost no real time.
class WinTunnelTest : public ::testing::Test {
 public:
  WinTunnelTest() {
    // The process id and the test's name keep directories apart when several tests or test runs
    // share the temporary directory.
    dir_ = fs::temp_directory_path() / ("tov-wintunnel-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    table_.interfaces = {{kEth, 2, "eth0", 6}, {kWifi, 3, "wlan0", 71}};
    table_.metrics = {{kEth, 0}, {kWifi, 0}};
    table_.routes = {RouteRow{kEth, 2, *IpPrefix::Parse("0.0.0.0/0"), *IpAddr::Parse("10.0.0.1"), 0}};
    table_.dns = {{kEth, {*IpAddr::Parse("127.0.0.53"), *IpAddr::Parse("192.0.2.53")}}};
    before_ = table_.routes.size();
    policy_.registry = platform::win::NewMemoryRegistry();
    policy_.flushResolverCache = [this] { ++flushes_; };
    // The adapter counts as present from makeAdapter() until takeOverAndClose clears the flag. A
    // child's end does not clear it, so Down has to remove the adapter itself.
    ops_.gone = [this](const std::string&) { return !adapterLeft_; };
    ops_.takeOverAndClose = [this](const std::string&, const platform::win::Guid&) -> base::Result<void> {
      adapterLeft_ = false;
      return base::Ok();
    };
    // Since this way of removal fails, a cleanup that succeeds in these tests came through
    // takeOverAndClose.
    ops_.removeDevice = [](const std::string&, const std::string&, std::string&) -> base::Result<void> {
      return base::Fail("no device tool here");
    };
    ops_.sleep = [](base::Duration) {};
    // The child's core makes the adapter; it stays after the child (until removed).
    starter_->during = [this] { makeAdapter(); };
    journal_ = std::make_shared<wintun::Leftovers>(dir_ / "routes.json", &table_);
    // The table and the DNS policy go in by pointer, so later changes to them reach the tunnel.
    // `ops_` is copied by the assignment: a test that changes it must build a new tunnel, though
    // the copied functions still share `adapterLeft_` through `this`.
    winTunnelOptions o;
    o.routes = &table_;
    o.dns = &policy_;
    o.adapters = ops_;
    o.children = starter_;
    // With no time to wait, Down finds the adapter still there and goes straight to its cleanup.
    o.goneWait = 0ms;
    o.clock = &loop_.clock();
    tunnel_ = std::make_unique<winTunnel>([this](const std::string& l) { logs_.Add(l); }, journal_, o);
    // The loss, block and guard callbacks write to one list under different prefixes, so a single
    // comparison shows which of them spoke, in what order, and that no other did.
    tunnel_->SetTunnelLost([this](std::string reason) { lost_.push_back("tunnel: " + reason); });
    tunnel_->SetCallbacks(
        [this](std::string site, std::string cat) { lost_.push_back("blocked: " + site + " " + cat); },
        [this](std::string reason) { lost_.push_back("guard: " + reason); });
    // The hour is counted on the loop's clock; the tests advance it by seconds, so this deadline
    // does not cut an Up short.
    ctx_ = base::WithDeadline(base::Context(), loop_.clock().Now() + 1h, loop_.clock()).first;
  }
  ~WinTunnelTest() override {
    // The tunnel goes first, while the table, the policy, the clock and the lists its callbacks
    // write to are still alive. It is also declared last among the members for the same reason, so
    // keep it there.
    tunnel_.reset();
    fs::remove_all(dir_);
  }

  // Takes the table's lock, so it must not be called with that lock held. The flag is set before
  // the search because the row outlives a cleanup: takeOverAndClose clears the flag and leaves the
  // interface in the table, and a second Up then reuses the row instead of adding a duplicate.
  void makeAdapter() {
    std::lock_guard lock(table_.mu);
    adapterLeft_ = true;
    for (const auto& i : table_.interfaces)
      if (i.luid == kTun) return;
    table_.interfaces.push_back({kTun, 9, "tov-tun", 53});
  }

  static coord::Spec spec(const std::string& host, const std::string& mode = "global", bool protect = true) {
    coord::Spec s;
    s.NodeID = "n1";
    s.Endpoint.protocol = "vless-reality";
    s.Endpoint.host = host;
    s.Endpoint.port = 443;
    s.Endpoint.params = {{"uuid", "0c7f2bd6-6b43-4e1c-9c3a-3f2f6a8d1e55"}};
    s.Mode = mode;
    s.Protect = protect;
    return s;
  }

  // There are two layers of result: the outer one says whether the loop ran the task to its end,
  // the inner one is Up's own. Both failures come back as one error.
  base::Result<void> up(const coord::Spec& s) {
    auto r = loop_.Run(tunnel_->Up(ctx_, s));
    if (!r) return base::Fail(r.error());
    return *r;
  }
  void down() { ASSERT_TRUE(loop_.Run(tunnel_->Down())); }

  // One line per route: destination, LUID, next hop, metric. The table's order is kept, so
  // comparing two lists also checks the order in which routes were added.
  std::vector<std::string> routeTexts() {
    std::lock_guard lock(table_.mu);
    std::vector<std::string> out;
    for (const auto& r : table_.routes)
      out.push_back(base::Sprintf("%s %d %s %d", r.dest.String(), r.luid, r.next_hop.String(), r.metric));
    return out;
  }

  base::testkit::Loop loop_;
  base::Context ctx_;
  fs::path dir_;
  MemoryRouteTable table_;
  // The number of routes before any Up, which is 1: eth0's default route.
  size_t before_ = 0;
  wintun::DnsPolicy policy_;
  int flushes_ = 0;
  wintun::AdapterOps ops_;
  bool adapterLeft_ = false;
  std::shared_ptr<fakeStarter> starter_ = std::make_shared<fakeStarter>();
  std::shared_ptr<wintun::Leftovers> journal_;
  base::testkit::LogCapture logs_;
  std::vector<std::string> lost_;
  std::unique_ptr<winTunnel> tunnel_;
};

TEST_F(WinTunnelTest, UpSteersTheMachineAndDownPutsItBack) {
  const auto routesBefore = routeTexts();
  ASSERT_TRUE(up(spec("203.0.113.7")));

  ASSERT_EQ(starter_->configs.size(), 1u);
  EXPECT_EQ(starter_->indexes[0], 2u);
  const std::string& cfg = starter_->configs[0];
  EXPECT_NE(cfg.find(R"("host":"203.0.113.7")"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find(R"("mtu":1420)"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find(R"("fake_dns":"172.19.0.53")"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find(R"("route_all":true)"), std::string::npos) << cfg;

  auto routes = routeTexts();
  // The order is part of the check. The node's /32 through eth0 comes before the half-space
  // routes, so the connection to the node never has a moment when it would be sent into its own
  // tunnel. Each pair of /1 routes covers the whole address space and beats a /0 by its longer
  // prefix, so the machine's default route can stay untouched.
  std::vector<std::string> want = routesBefore;
  want.push_back(base::Sprintf("203.0.113.7/32 %d 10.0.0.1 1", kEth));
  for (const char* half : {"0.0.0.0/1 %d 0.0.0.0 0", "128.0.0.0/1 %d 0.0.0.0 0", "::/1 %d :: 0", "8000::/1 %d :: 0"})
    want.push_back(base::Sprintf(half, kTun));
  want.push_back(base::Sprintf("172.19.0.53/32 %d 0.0.0.0 0", kTun));
  EXPECT_EQ(routes, want);
  {
    std::lock_guard lock(table_.mu);
    ASSERT_EQ(table_.addresses.size(), 2u);
    EXPECT_EQ(table_.addresses[0].second.String(), "172.19.0.2/30");
    EXPECT_EQ(table_.addresses[1].second.String(), "fd74:6f76::2/126");
    EXPECT_EQ(table_.settings, (std::vector<std::string>{base::Sprintf("%d v6 mtu 1420 metric 0", kTun),
                                                         base::Sprintf("%d v4 mtu 1420 metric 0", kTun)}));
  }
  auto dns = table_.DnsServers(kTun);
  ASSERT_TRUE(dns);
  ASSERT_EQ(dns->size(), 1u);
  EXPECT_EQ((*dns)[0].String(), "172.19.0.53");
  EXPECT_EQ(wintun::NRPTServer(policy_).first, "172.19.0.53");
  // Of the six routes added only the node's is journaled: it lies on the physical interface, while
  // the other five belong to the tunnel's adapter.
  ASSERT_EQ(journal_->Read().size(), 1u);
  EXPECT_EQ(journal_->Read()[0].prefix, "203.0.113.7/32");
  EXPECT_EQ(std::get<1>(tunnel_->LeakDNS()), "走加速线路");
  EXPECT_EQ(*tunnel_->physIndex(), 2u);
  EXPECT_EQ(tunnel_->tunLUID(), kTun);
  EXPECT_TRUE(logs_.Contains("物理出口：eth0（index=2，metric=0）"));

  down();
  EXPECT_EQ(routeTexts(), routesBefore);
  EXPECT_EQ(wintun::NRPTServer(policy_).first, "");
  EXPECT_TRUE(journal_->Read().empty());
  EXPECT_TRUE(starter_->children[0]->stopped);
  // The child's stop left the flag set, so a false here proves that Down's cleanup ran, as the log
  // lines below also say.
  EXPECT_FALSE(adapterLeft_);
  EXPECT_TRUE(logs_.Contains("NRPT 规则已删"));
  EXPECT_TRUE(logs_.Contains("等适配器消失：false"));
  EXPECT_TRUE(logs_.Contains("清掉了一块残留的 tov-tun 适配器（不清的话下次连不上）"));
  EXPECT_TRUE(logs_.Contains("隧道已拆，路由已还原"));
  EXPECT_EQ(std::get<1>(tunnel_->LeakDNS()), "没在加速");
  EXPECT_TRUE(lost_.empty());  // the stop is no loss
}

// Checks that a threat state set while Start runs is not lost. The child was given the first state
// as an argument, so the second has to be sent to it once it exists.
TEST_F(WinTunnelTest, AThreatUpdateDuringUpReachesTheNewChild) {
  const coord::ThreatState first{"/lists/threat.bin", true, {"ok.test"}};
  const coord::ThreatState second{"/lists/threat-2.bin", true, {"ok.test", "fine.test"}};
  struct Case {
    const char* name;
    bool updateDuringUp;
  } cases[] = {{"update during up", true}, {"no update", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel_->ApplyThreat(first);
    // This replaces the fixture's hook, so it has to make the adapter itself, or Up would wait for
    // one in vain.
    starter_->during = [this, &c, &second] {
      makeAdapter();
      if (c.updateDuringUp) tunnel_->ApplyThreat(second);
    };
    ASSERT_TRUE(up(spec("203.0.113.7")));
    auto child = starter_->children.back();
    ASSERT_TRUE(starter_->threats.back().has_value());
    // The starter recorded this before the hook ran, so it is the first list even in the case with
    // an update.
    EXPECT_EQ(starter_->threats.back()->list, "/lists/threat.bin");
    if (c.updateDuringUp) {
      // Exactly one message: the state that changed during Up is sent once, and without a change
      // nothing is repeated.
      ASSERT_EQ(child->sent.size(), 1u);
      EXPECT_EQ(child->sent[0].list, "/lists/threat-2.bin");
      EXPECT_EQ(child->sent[0].allow, second.Allow);
    } else {
      EXPECT_TRUE(child->sent.empty());
    }
    // Later updates go to the running child as they come.
    tunnel_->ApplyThreat(first);
    EXPECT_EQ(child->sent.back().list, "/lists/threat.bin");
    down();
  }
}

// Breaks Up at one stage after another and checks that routes, DNS rule, child and journal are as
// before. The cases share one tunnel, so each also shows that the failure before it left the
// tunnel usable.
TEST_F(WinTunnelTest, AFailedUpLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string host;
    std::function<void(WinTunnelTest&)> arrange;
    std::string err;  // the whole message, or its start
    // False when Up fails before a child exists, which includes a Start that returns an error.
    // When true, the child must also have been stopped.
    bool childStarted;
  } cases[] = {
      {"a half-space route fails", "203.0.113.7",
       [](WinTunnelTest& t) { t.table_.fail_add = *IpPrefix::Parse("::/1"); }, "加路由 ::/1 失败: ", true},
      {"an IPv6 node", "2001:db8::1", [](WinTunnelTest&) {},
       "节点地址 2001:db8::1 是 IPv6，而我们只有 IPv4 的物理下一跳", true},
      {"the address cannot be set", "203.0.113.7", [](WinTunnelTest& t) { t.table_.fail_calls = {"SetAddress"}; },
       "配地址失败: SetAddress failed", true},
      {"the child does not start", "203.0.113.7",
       [](WinTunnelTest& t) { t.starter_->fail = "核心启动失败（试了 8 次）: boom"; },
       "核心启动失败（试了 8 次）: boom", false},
      {"no physical route", "203.0.113.7", [](WinTunnelTest& t) { t.table_.routes.clear(); },
       "查物理出口失败（这台机器现在有网吗）: 找不到物理默认路由", false},
      {"no host", "", [](WinTunnelTest&) {}, "这条线路没有地址", false},
      // A full volume, say: no route goes in without its entry in the journal.
      {"the journal cannot be written", "203.0.113.7",
       [](WinTunnelTest& t) { fs::create_directories(t.dir_ / "routes.json.tmp"); }, "记路由残留失败: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto routesBefore = routeTexts();
    const size_t children = starter_->children.size();
    c.arrange(*this);
    auto r = up(spec(c.host));
    ASSERT_FALSE(r);
    // rfind with position 0 matches only at the start, so a case may give just the beginning of a
    // message whose end varies.
    EXPECT_EQ(r.error().Text().rfind(c.err, 0), 0u) << r.error().Text();
    // That case empties the route table itself after `routesBefore` was taken, so the two cannot
    // be equal.
    if (c.name != std::string("no physical route")) {
      EXPECT_EQ(routeTexts(), routesBefore);
    }
    EXPECT_EQ(starter_->children.size(), children + (c.childStarted ? 1 : 0));
    if (c.childStarted) {
      EXPECT_TRUE(starter_->children.back()->stopped);
    }
    EXPECT_EQ(wintun::NRPTServer(policy_).first, "");
    EXPECT_EQ(tunnel_->tunLUID(), 0u);
    EXPECT_EQ(std::get<1>(tunnel_->LeakDNS()), "没在加速");
    // The coordinator takes down after a failed start: nothing was up, nothing is said.
    down();
    EXPECT_FALSE(adapterLeft_);
    EXPECT_TRUE(journal_->Read().empty());
    // Undoes whatever the case arranged, so the next one meets a single fault. The directory
    // removed here stood where the journal writes its temporary file, which made the write fail.
    table_.fail_add.reset();
    table_.fail_calls.clear();
    starter_->fail.reset();
    fs::remove_all(dir_ / "routes.json.tmp");
    table_.routes = {RouteRow{kEth, 2, *IpPrefix::Parse("0.0.0.0/0"), *IpAddr::Parse("10.0.0.1"), 0}};
  }
  EXPECT_FALSE(logs_.Contains("隧道已拆，路由已还原"));
  EXPECT_TRUE(lost_.empty());
}

TEST_F(WinTunnelTest, ACancelledContextStartsNothingAndAMissingAdapterStopsTheChild) {
  auto [cctx, cancel] = base::WithCancel(ctx_);
  cancel();
  auto r = loop_.Run(tunnel_->Up(cctx, spec("203.0.113.7")));
  // The loop ran the task, so the outer result is good; the cancellation is in the inner one. The
  // empty `configs` below shows that Start was not even tried.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().Is(base::ErrorKind::kCancelled));
  EXPECT_TRUE(starter_->configs.empty());

  starter_->during = {};  // the core never makes the adapter
  // Spawned rather than run to its end, so that the clock can be stepped around the 10 s limit:
  // still waiting at 9 s, given up at 11 s.
  auto task = loop_.Spawn(tunnel_->Up(ctx_, spec("203.0.113.7")));
  loop_.Advance(9s);
  EXPECT_FALSE(task.Done());
  loop_.Advance(2s);
  ASSERT_TRUE(task.Done());
  auto late = *task.Take();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "等了 10s 也没找到名叫 \"tov-tun\" 的网卡 —— 核心没能把它建出来？看核心日志");
  EXPECT_TRUE(starter_->children.back()->stopped);
}

TEST_F(WinTunnelTest, AppsModeWithoutProtectionWritesNoRule) {
  ASSERT_TRUE(up(spec("203.0.113.7", "apps", false)));
  EXPECT_TRUE(logs_.Contains("分应用模式：不装 NRPT"));
  EXPECT_EQ(wintun::NRPTServer(policy_).first, "");
  EXPECT_EQ(std::get<1>(tunnel_->LeakDNS()), "不走加速线路");
  auto dns = table_.DnsServers(kTun);
  ASSERT_TRUE(dns);
  EXPECT_EQ((*dns)[0].String(), "1.1.1.1");
  for (const auto& r : routeTexts()) EXPECT_EQ(r.find("172.19.0.53"), std::string::npos) << r;
  down();
}

TEST_F(WinTunnelTest, ARivalDefaultRouteIsNamedAndTheLowerMetricWins) {
  // The rival is put first in the table with metric 25 against eth0's 0, so picking the first
  // default route found would choose the wrong interface.
  table_.routes.insert(table_.routes.begin(),
                       RouteRow{kWifi, 3, *IpPrefix::Parse("0.0.0.0/0"), *IpAddr::Parse("10.1.0.1"), 25});
  ASSERT_TRUE(up(spec("203.0.113.7")));
  EXPECT_TRUE(logs_.Contains("⚠️ 另有 1 条默认路由在竞争：wlan0 —— "));
  EXPECT_EQ(starter_->indexes.back(), 2u);
  // Two default routes now come first, so the node's route is the third row.
  EXPECT_EQ(routeTexts()[2], base::Sprintf("203.0.113.7/32 %d 10.0.0.1 1", kEth));
  down();
}

// A child that exits by itself is replaced on the adapter it left: the routes and the DNS
// policy rule stay in place all along, so nothing goes past the tunnel meanwhile. Only when no
// new child comes up on that adapter is the tunnel reported lost (the coordinator connects
// again).
TEST_F(WinTunnelTest, AChildThatExitsByItselfIsReplacedInPlace) {
  struct Case {
    const char* name;
    std::function<void(WinTunnelTest&)> arrange;  // before the child exits
    // Whether a new child takes over. If not, one loss is expected instead.
    bool replaced;
  } cases[] = {
      {"replaced", [](WinTunnelTest&) {}, true},
      {"the new child does not start", [](WinTunnelTest& t) { t.starter_->fail = "核心启动失败（试了 8 次）: boom"; },
       false},
      {"the new core makes another adapter",
       [](WinTunnelTest& t) {
         // The tunnel's row is the last in the table. Its LUID index goes from 9 to 10 under the
         // same name, so the routes, which are tied to the old LUID, would not lead into the new
         // adapter.
         t.starter_->during = [&t] {
           std::lock_guard lock(t.table_.mu);
           t.table_.interfaces.back().luid = kTun + (uint64_t{1} << 24);
         };
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lost_.clear();
    ASSERT_TRUE(up(spec("203.0.113.7")));
    // Set after Up, so in the first case the replacement can have this list only if the current
    // state is passed at its start.
    tunnel_->ApplyThreat({"/lists/threat.bin", true, {}});
    const auto routes = routeTexts();
    const size_t children = starter_->children.size();
    auto first = starter_->children.back();
    c.arrange(*this);
    // The exit only triggers the callback; the replacement itself is work for the loop, which the
    // next line runs.
    first->exit();
    loop_.RunUntilIdle();
    // This holds for the failed cases too: a lost tunnel keeps its routes until Down, so traffic
    // does not fall back to the physical network in between.
    EXPECT_EQ(routeTexts(), routes);
    if (c.replaced) {
      EXPECT_TRUE(lost_.empty());
      ASSERT_EQ(starter_->children.size(), children + 1);
      auto second = starter_->children.back();
      EXPECT_FALSE(second->done);
      // No start has failed yet in this case, so `configs` and `children` still line up and this
      // index is the first child's config.
      EXPECT_EQ(starter_->configs.back(), starter_->configs[children - 1]);  // the same node
      ASSERT_TRUE(starter_->threats.back());
      EXPECT_EQ(starter_->threats.back()->list, "/lists/threat.bin");  // the state as it is now
      EXPECT_EQ(wintun::NRPTServer(policy_).first, "172.19.0.53");
      EXPECT_EQ(journal_->Read().size(), 1u);
      EXPECT_TRUE(logs_.Contains("隧道子进程原地换好了"));
      // A block report of the new child reaches the coordinator; its own exit is watched too.
      starter_->blocked("ads.test", 2);
      EXPECT_EQ(lost_, (std::vector<std::string>{"blocked: ads.test 2"}));
      second->exit();
      loop_.RunUntilIdle();
      // The replacement was replaced in turn, and `lost_` still holds nothing but the block
      // report.
      EXPECT_EQ(starter_->children.size(), children + 2);
      EXPECT_EQ(lost_.size(), 1u);
    } else {
      EXPECT_EQ(lost_, (std::vector<std::string>{"tunnel: 隧道子进程自己退了"}));
      EXPECT_TRUE(logs_.Contains("⚠️ 原地换隧道子进程没成（"));
      // A start that failed made no child. The one that came up on another adapter did, and it
      // must not be left running.
      if (starter_->children.size() > children) {
        EXPECT_TRUE(starter_->children.back()->stopped);
      }
    }
    // Down ends whichever child runs, and the exit it causes is no loss.
    const size_t reported = lost_.size();
    starter_->fail.reset();
    starter_->during = [this] { makeAdapter(); };
    down();
    loop_.RunUntilIdle();
    EXPECT_TRUE(starter_->children.back()->done);
    EXPECT_EQ(lost_.size(), reported);
    EXPECT_EQ(routeTexts().size(), before_);
    EXPECT_EQ(wintun::NRPTServer(policy_).first, "");
    // A child of a tunnel taken down that exits late is not replaced.
    first->exit();
    loop_.RunUntilIdle();
    EXPECT_EQ(lost_.size(), reported);
    {
      std::lock_guard lock(table_.mu);
      // Drops the tunnel's row, including a changed LUID, so the next case starts with eth0 and
      // wlan0 alone.
      table_.interfaces.resize(2);
    }
  }
}

// Down after a child was killed does not wait for its adapter: nobody holds it any more, so
// it stays until it is removed.
TEST_F(WinTunnelTest, DownRemovesTheAdapterOfADeadChildAtOnce) {
  int sleeps = 0;
  // Says that no process holds the adapter. With this answer Down may skip the 3 s wait set below,
  // which `sleeps` would otherwise show.
  ops_.inUse = [](const std::string&) { return false; };
  ops_.sleep = [&sleeps](base::Duration) { ++sleeps; };
  winTunnelOptions o;
  o.routes = &table_;
  o.dns = &policy_;
  o.adapters = ops_;
  o.children = starter_;
  o.goneWait = 3s;
  o.clock = &loop_.clock();
  // A new tunnel is needed for the changed operations to take effect. It has no loss or block
  // callbacks, since this test looks only at the log and the sleeps.
  tunnel_ = std::make_unique<winTunnel>([this](const std::string& l) { logs_.Add(l); }, journal_, o);
  ASSERT_TRUE(up(spec("203.0.113.7")));
  down();  // the child ends, and its adapter stays (as when it is killed)
  EXPECT_EQ(sleeps, 0);
  EXPECT_TRUE(logs_.Contains("等适配器消失：false（用了 "));
  EXPECT_TRUE(logs_.Contains("清掉了一块残留的 tov-tun 适配器（不清的话下次连不上）"));
  EXPECT_FALSE(adapterLeft_);
}

// The expected counts are running totals over the steps. No Up has run, so the state is also kept
// and compared while there is no child to send it to.
TEST_F(WinTunnelTest, ThreatStatesFlushTheCacheOnlyWhenTheBlockingChanges) {
  struct Step {
    coord::ThreatState state;
    int flushes;
  } steps[] = {
      {{"/a.bin", true, {"x.test"}}, 0},   // the first state never flushes
      {{"/b.bin", true, {"x.test"}}, 0},   // a new list alone does not
      {{"/b.bin", false, {"x.test"}}, 1},  // the switch does
      {{"/b.bin", false, {}}, 2},          // and the allowlist
  };
  for (const auto& s : steps) {
    tunnel_->ApplyThreat(s.state);
    EXPECT_EQ(flushes_, s.flushes) << s.state.ListPath;
    ASSERT_TRUE(tunnel_->currentThreat());
    EXPECT_EQ(tunnel_->currentThreat()->list, s.state.ListPath);
  }
}

TEST_F(WinTunnelTest, TheGuardIsWatchedUntilItsNetworkChanges) {
  // value() unwraps the loop's result, and the assertion then tests UpGuard's own.
  ASSERT_TRUE(loop_.Run(tunnel_->UpGuard(ctx_)).value());
  const std::string& cfg = starter_->configs.back();
  EXPECT_NE(cfg.find(R"("protect_only":true)"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find(R"("upstream":"192.0.2.53:53")"), std::string::npos) << cfg;
  EXPECT_EQ(wintun::NRPTServer(policy_).first, "172.19.0.53");
  // The guard steers name queries alone: one route to the fake DNS address is added and everything
  // else keeps using eth0.
  EXPECT_EQ(routeTexts().back(), base::Sprintf("172.19.0.53/32 %d 0.0.0.0 0", kTun));
  EXPECT_EQ(routeTexts().size(), before_ + 1);  // no half-space routes
  EXPECT_TRUE(logs_.Contains("实时保护通道已起（物理出口 eth0，查询转给 192.0.2.53）"));
  EXPECT_EQ(std::get<1>(tunnel_->LeakDNS()), "没在加速");

  // Offline: watched, not reported.
  {
    std::lock_guard lock(table_.mu);
    table_.routes.erase(table_.routes.begin());
  }
  // Having no default route for 16 s must not count as a change of network, or every short loss of
  // connection would end the guard.
  loop_.Advance(16s);
  EXPECT_TRUE(lost_.empty());
  // Back on another network.
  {
    std::lock_guard lock(table_.mu);
    table_.routes.push_back(RouteRow{kWifi, 3, *IpPrefix::Parse("0.0.0.0/0"), *IpAddr::Parse("10.1.0.1"), 0});
  }
  // The new default route is wlan0's, not the eth0 one the guard started on. A check has to fall
  // within these 15 s for the report to be there.
  loop_.Advance(15s);
  EXPECT_EQ(lost_, (std::vector<std::string>{"guard: 换了网络"}));
  down();

  // The guard's child exits by itself; after Down an old guard says nothing.
  ASSERT_TRUE(loop_.Run(tunnel_->UpGuard(ctx_)).value());
  // A guard's child is not replaced in place as a tunnel's is: its exit is reported through the
  // guard callback.
  starter_->children.back()->exit();
  loop_.RunUntilIdle();
  EXPECT_EQ(lost_.back(), "guard: 保护通道的子进程自己退了");
  down();
  ASSERT_TRUE(loop_.Run(tunnel_->UpGuard(ctx_)).value());
  down();
  loop_.Advance(30s);
  // The two reports are the change of network and the child's exit. The guard taken down last
  // added none, although 30 s passed on the clock.
  EXPECT_EQ(lost_.size(), 2u);
}

}  // namespace
}  // namespace tov::service
