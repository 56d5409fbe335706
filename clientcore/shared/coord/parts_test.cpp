// The coordinator's smaller parts: version rules, server grouping, the domestic route list
// and the first-hop latency store and measurements.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/task.h"
#include "clientcore/shared/coord/cnroutes.h"
#include "clientcore/shared/coord/coord_fixture.h"
#include "clientcore/shared/coord/hop1.h"
#include "clientcore/shared/coord/versions.h"

namespace tov::coord {
namespace {

using namespace testing;
using Reply = base::testkit::HttpReply;

// Checks pure helpers with tables of inputs, then runs the route list against a fake HTTP server
// and the first-hop measurement against an in-memory network. RecordingDial stands between the
// coordinator and that network: it notes each address and can hold a dial at a gate, so a test can
// act while a pass is running. A pass owns the store's one slot from begin until finish or
// replace, and Idle waits for that slot to be free. Time moves by hand, so a wait of 25 seconds
// costs nothing.
TEST(VersionsTest, CodesAndRules) {
  // The code is first * 10000 + second * 100 + third: "0.4.22" gives 4 * 100 + 22 = 422. A fourth
  // part is ignored and a part that is no number counts as 0. Parts are not capped, so "0.4.150"
  // gives 550, the same as "0.5.50" would.
  struct Code {
    std::string_view text;
    int64_t want;
  } codes[] = {{"0.4.22", 422}, {" 1.2.3.4 ", 10203}, {"2", 20000}, {"1.x.5", 10005}, {"0.4.150", 550}, {"", 0}};
  for (const auto& c : codes) EXPECT_EQ(versionCode(c.text), c.want) << c.text;

  // Blanks around the link, the query and the fragment are removed before the ending is compared,
  // and case does not matter. The last ending decides, so "s.exe.zip" is no installer.
  EXPECT_TRUE(ArtifactFor("windows", " https://dl.test/Setup.EXE?a=1#x "));
  EXPECT_TRUE(ArtifactFor("windows", "https://dl.test/s.msi"));
  EXPECT_FALSE(ArtifactFor("windows", "https://dl.test/s.dmg"));
  EXPECT_FALSE(ArtifactFor("windows", "https://dl.test/s.exe.zip"));
  EXPECT_TRUE(ArtifactFor("darwin", "https://dl.test/s.dmg"));
  EXPECT_FALSE(ArtifactFor("linux", "https://dl.test/s.exe"));
  EXPECT_FALSE(ArtifactFor("windows", ""));

  // The code is compared with that of the running version: 422 is not above 422, 423 is. When the
  // code is no number, the version text decides instead.
  EXPECT_FALSE(newer("0.4.22", "", "422"));
  EXPECT_TRUE(newer("0.4.22", "", "423"));
  EXPECT_TRUE(newer("0.4.22", "0.4.23", "x"));
  EXPECT_FALSE(newer("0.4.22", "0.4.22", "x"));
  EXPECT_FALSE(newer("0.4.22", "", ""));

  gw::Bootstrap b;
  // The minimum is read with its blanks trimmed. 422 is below 500 and must update; "0.5.0" is
  // exactly 500 and need not. "dev" is exempt although it has no number to compare.
  b.config = {{"update_url", "https://dl.test/s.exe"}, {"min_version_code", " 500 "}};
  EXPECT_TRUE(mustUpdate(&b, "0.4.22"));
  EXPECT_FALSE(mustUpdate(&b, "0.5.0"));
  EXPECT_FALSE(mustUpdate(&b, "dev"));
  // A minimum forces an update only together with an installer this platform can use, so the
  // ".dmg" link turns the same version back to false. An unreadable minimum or a null bundle
  // forces nothing either.
  b.config["update_url"] = "https://dl.test/s.dmg";
  EXPECT_FALSE(mustUpdate(&b, "0.4.22"));
  b.config = {{"update_url", "https://dl.test/s.exe"}, {"min_version_code", "abc"}};
  EXPECT_FALSE(mustUpdate(&b, "0.4.22"));
  EXPECT_FALSE(mustUpdate(nullptr, "0.4.22"));
}

// One trailing number is cut, and only when white space stands before it: "Tokyo2" stays whole and
// "A 1 2" loses just the 2. Full-width digits count as digits. A label that is nothing but a
// number is kept, since cutting it would leave no name.
TEST(GroupTest, Labels) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"Tokyo 2", "Tokyo"},    {"Tokyo2", "Tokyo2"}, {"123", "123"}, {"  Osaka  ", "Osaka"}, {"东京 ２", "东京"},
      {"Tokyo  12 ", "Tokyo"}, {"A 1 2", "A 1"},     {" 7", "7"},    {"Seoul", "Seoul"},     {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(groupLabel(c.in), c.want) << c.in;
}

ipc::NodeView Row(std::string id, std::string label, std::string region, int64_t hop1, int64_t hop2,
                  std::string tier = "free") {
  ipc::NodeView v;
  v.id = std::move(id);
  v.label = std::move(label);
  v.region = std::move(region);
  v.tier = std::move(tier);
  v.hop1_ms = hop1;
  v.hop2_ms = hop2;
  // Leftover values on purpose: GroupRoutes must overwrite or clear them on every row, and the
  // tests would miss a skipped row if these started out empty.
  v.group = "stale";
  v.best = true;
  return v;
}

TEST(GroupTest, RegionsAndBestRow) {
  std::vector<ipc::NodeView> rows = {
      Row("a", "Tokyo 1", "jp", 0, 5),           Row("b", "Tokyo 2", " JP ", 40, 10), Row("c", "Tokyo 3", "Jp", 30, 20),
      Row("d", "专属", "JP", 1, 1, "dedicated"), Row("e", "Seoul", "kr", 5, 5),       Row("f", "none", " ", 1, 1),
  };
  GroupRoutes(rows);
  // Regions are compared trimmed and in upper case, so "jp", " JP " and "Jp" form one group. Row a
  // has the smallest sum, but its first hop of 0 means not measured, so it cannot be best.
  for (size_t i : {0, 1, 2}) {
    EXPECT_EQ(rows[i].group, "JP") << i;
    EXPECT_EQ(rows[i].group_label, "Tokyo") << i;
  }
  // Equal sums (50): the earlier row wins.
  EXPECT_FALSE(rows[0].best);
  EXPECT_TRUE(rows[1].best);
  EXPECT_FALSE(rows[2].best);
  // These stay ungrouped for three different reasons: row d is a dedicated server, row e is alone
  // in its region, and row f has a blank region.
  for (size_t i : {3, 4, 5}) {
    EXPECT_EQ(rows[i].group, "") << i;
    EXPECT_EQ(rows[i].group_label, "") << i;
    EXPECT_FALSE(rows[i].best) << i;
  }

  // The sums are 55 for b and 40 for c, so c wins; a is again unmeasured.
  rows = {Row("a", "X 1", "us", 0, 5), Row("b", "X 2", "us", 30, 25), Row("c", "X 3", "us", 20, 20)};
  GroupRoutes(rows);
  EXPECT_TRUE(rows[2].best);
  EXPECT_FALSE(rows[1].best);
  // With no first hop measured in the whole group, the first row is best even though the second
  // has the lower second hop, 1 against 5.
  rows = {Row("a", "X 1", "us", 0, 5), Row("b", "X 2", "us", 0, 1)};
  GroupRoutes(rows);
  EXPECT_TRUE(rows[0].best);
  EXPECT_FALSE(rows[1].best);
}

// ---------------------------------------------------------------------------------------
// Domestic route list

class CNRoutesTest : public CoordFixture {
 protected:
  // Sync completes even when the server answers 500, so the tests judge a download by the log and
  // the stored list.
  void Sync(cnRoutes& cn) {
    auto log = [this](const std::string& l) { log_.Add(l); };
    ASSERT_TRUE(Co(cn.Sync(base::Context(), gwc_, log)));
  }
  void Serve(int status, std::string body, std::string etag = "") {
    Reply r = Reply::Status(status, std::move(body));
    if (!etag.empty()) r.headers.push_back({"ETag", std::move(etag)});
    server_->Set("/v1/routes/cn", r);
  }
  std::vector<base::testkit::HttpRequest> Reqs() { return server_->RequestsTo("/v1/routes/cn"); }
};

TEST_F(CNRoutesTest, StoresAndSendsTheTagAsReceived) {
  auto path = tmp_ / "sub" / "cn-routes.json";
  cnRoutes cn(path, &clock_);
  // Before the first download there is no list at all, which is different from an empty one.
  EXPECT_FALSE(cn.CIDRs());
  Serve(200, "1.0.1.0/24\n# comment\n2001:db8::/32\n", R"("e1")");
  Sync(cn);
  ASSERT_EQ(Reqs().size(), 1u);
  EXPECT_FALSE(Reqs()[0].headers.Has("If-None-Match"));
  EXPECT_EQ(cn.CIDRs(), (std::vector<std::string>{"1.0.1.0/24", "2001:db8::/32"}));
  EXPECT_TRUE(log_.Contains("国内直连清单已更新：2 条网段"));
  // The file is readable by its owner alone, and the missing directory is created with the same
  // restriction.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The quotes are part of an ETag, so they are stored with it, escaped in the JSON.
  EXPECT_EQ(*base::ReadFile(path),
            R"({"etag":"\"e1\"","cidrs":["1.0.1.0/24","2001:db8::/32"],"synced_ms":1772600767000})");

  // A fresh holder reads the file and sends the tag back with its quotes.
  cnRoutes again(path, &clock_);
  // A 304 has no body; the list loaded from the file has to survive it.
  Serve(304, "");
  Sync(again);
  ASSERT_EQ(Reqs().size(), 2u);
  EXPECT_EQ(Reqs()[1].headers.Get("If-None-Match"), R"("e1")");
  EXPECT_EQ(again.CIDRs()->size(), 2u);
}

TEST_F(CNRoutesTest, KeepsThePreviousListOnEmptyOrFailedDownloads) {
  auto path = tmp_ / "cn-routes.json";
  cnRoutes cn(path, &clock_);
  // With nothing stored, a failed download changes how traffic is routed, so the log says so.
  Serve(500, "down");
  Sync(cn);
  EXPECT_TRUE(log_.Contains("⚠️ 拿不到国内直连清单（"));
  EXPECT_TRUE(log_.Contains("）—— 智能模式这次等同全局，国内流量也会走隧道"));

  Serve(200, "10.0.0.0/8\n", "");
  Sync(cn);
  // Once a list is held, a failed download is silent: the number of log lines must not grow.
  size_t lines = log_.Lines().size();
  Serve(500, "down");
  Sync(cn);
  EXPECT_EQ(log_.Lines().size(), lines);

  // A reply of 200 with no usable line must replace neither the list nor its tag. Storing "e2"
  // beside the old list would let the server answer 304 for content that was never kept.
  Serve(200, "# only\n# comments\n", R"("e2")");
  Sync(cn);
  EXPECT_TRUE(log_.Contains("⚠️ 国内直连清单解析出 0 条 —— 保留上一份，不覆盖"));
  EXPECT_EQ(cn.CIDRs(), std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(cn.Load()->etag, "");
}

TEST_F(CNRoutesTest, DamagedFileCountsAsNoList) {
  auto path = tmp_ / "cn-routes.json";
  // The file is cut off in the middle, yet its tag is still readable. Sending that tag could bring
  // a 304 and leave the client with no list, so the request must go out without it.
  WriteFile("cn-routes.json", R"({"etag":"\"e1\"","cidrs":["1.0.1.0/24"],"synced)");
  cnRoutes cn(path, &clock_);
  EXPECT_FALSE(cn.Load());
  Serve(304, "");
  Sync(cn);
  ASSERT_EQ(Reqs().size(), 1u);
  EXPECT_FALSE(Reqs()[0].headers.Has("If-None-Match"));
  // Well-formed JSON with no ranges counts as no list as well.
  WriteFile("cn-routes.json", R"({"etag":"x","cidrs":[],"synced_ms":1})");
  EXPECT_FALSE(cn.Load());
}

// ---------------------------------------------------------------------------------------
// First-hop latency

TEST(Hop1StoreTest, Due) {
  base::ManualClock clock;
  const auto t0 = clock.Now();
  const HostSet hosts = {{"a", 443}, {"b", 443}};
  hop1Store s;
  EXPECT_TRUE(s.due(t0, hosts));  // never measured
  ASSERT_TRUE(s.begin());
  // The slot has one owner: a second begin fails until the first pass has finished.
  EXPECT_FALSE(s.begin());
  EXPECT_FALSE(s.due(t0, hosts));  // running
  s.finish({{"a", 12}, {"b", 30}}, t0);
  EXPECT_EQ(s.Get("a"), 12);
  // When every host has a time, the next pass is due somewhere after 5 minutes and by 10 minutes
  // and 1 second.
  EXPECT_FALSE(s.due(t0 + 5min, hosts));
  EXPECT_TRUE(s.due(t0 + 10min + 1s, hosts));

  hop1Store m;
  ASSERT_TRUE(m.begin());
  m.finish({{"a", 12}}, t0);
  // Host b has no time here, so the retry comes much sooner: not yet at 20 seconds, but by 40.
  EXPECT_FALSE(m.due(t0 + 20s, hosts));
  EXPECT_TRUE(m.due(t0 + 40s, hosts));
  // A background pass keeps old times; a full pass drops those without a result.
  ASSERT_TRUE(m.begin());
  m.finish({{"b", 7}}, t0 + 40s);
  EXPECT_EQ(m.Get("a"), 12);
  EXPECT_EQ(m.Get("b"), 7);
  ASSERT_TRUE(m.begin());
  // Host a is among the measured hosts but has no result, so its 12 is removed, and Get answers 0
  // for a host without a time.
  m.replace(hosts, {{"b", 9}}, t0 + 50s);
  EXPECT_EQ(m.Get("a"), 0);
  EXPECT_EQ(m.Get("b"), 9);
  EXPECT_FALSE(m.running());
}

TEST(Hop1StoreTest, HostsOfBundle) {
  gw::Bootstrap b;
  // A host is measured once, on the first port listed for it: h1 keeps 443 and not 8443. Nodes
  // with an empty host or port 0 are left out, and the host in "split_exit" is added.
  b.nodes = {MakeNode("n1", "A", "jp", "h1", 443), MakeNode("n2", "B", "jp", "h1", 8443),
             MakeNode("n3", "C", "jp", "", 443), MakeNode("n4", "D", "jp", "h4", 0)};
  b.config["split_exit"] = R"({"protocol":"reality","host":"h5","port":9443})";
  EXPECT_EQ(hostsOf(b), (HostSet{{"h1", 443}, {"h5", 9443}}));
}

// Dials through `next` (the test's network) and records every address; optionally waits for
// a gate before each dial.
struct DialLog {
  std::mutex mu;
  base::DialFunc next;
  std::vector<std::string> addrs;
  // Null means that dials go straight through. One gate holds all dials and releases them
  // together.
  std::shared_ptr<base::Event> gate;
  bool deaf = false;  // the gated dial ignores its context (a dialer that hangs)
  std::vector<std::string> Addrs() {
    std::lock_guard lk(mu);
    return addrs;
  }
};

boost::asio::awaitable<base::Result<base::ConnPtr>> RecordingDial(std::shared_ptr<DialLog> log, base::Context ctx,
                                                                  std::string network, std::string address) {
  {
    // The address is noted before any waiting, so a test can count the dials that have started
    // while they are still held. The block ends the lock before the first co_await.
    std::lock_guard lk(log->mu);
    log->addrs.push_back(address);
  }
  if (log->gate && log->deaf) {
    // This waits for the gate alone, so cancelling or timing out the context does not end the
    // dial.
    co_await base::FirstOf(*log->gate);
  } else if (log->gate) {
    // Here a context that ends first ends the wait too, and its error becomes the result of the
    // dial.
    auto w = co_await base::WaitFor(ctx, *log->gate);
    if (!w) co_return base::Fail(w.error());
  }
  if (address.starts_with("[")) co_return base::Fail("no IPv6 dials in this test");
  auto c = co_await log->next(ctx, network, address);
  co_return c;
}

base::DialFunc Recording(std::shared_ptr<DialLog> log) {
  // The coroutine is a separate function that takes log by value. Its frame then owns a reference,
  // whereas a coroutine lambda would use captures that die with the lambda object.
  return [log](base::Context ctx, std::string network, std::string address) {
    return RecordingDial(log, std::move(ctx), std::move(network), std::move(address));
  };
}

class Hop1Test : public CoordFixture {
 protected:
  // Two hosts that accept connections and close them at once.
  void SetUp() override {
    CoordFixture::SetUp();
    for (const auto& a : {"127.0.0.1:" + std::to_string(p1_), "127.0.0.2:" + std::to_string(p2_)}) {
      net_.Listen(a, [](base::ConnPtr c) { c->Close(); });
    }
  }
  // Three servers on two hosts, one of them also offered over IPv6.
  gw::Bootstrap TwoHosts() {
    gw::Bootstrap b;
    b.version = 1;
    // n1 and n2 share host and port, so one measurement has to serve both rows.
    b.nodes = {MakeNode("n1", "A 1", "jp", "127.0.0.1", p1_), MakeNode("n2", "A 2", "jp", "127.0.0.1", p1_),
               MakeNode("n3", "B", "sg", "127.0.0.2", p2_)};
    return b;
  }
  std::shared_ptr<Coordinator> MakeWith(std::shared_ptr<DialLog> log, Deps d) {
    auto c = Make(std::move(d));
    // The recorder needs its network before the coordinator can dial through it, so next is set
    // first.
    log->next = net_.Dialer();
    c->SetHop1Dial(Recording(log));
    return c;
  }
  std::map<std::string, int64_t> Hop1ByID(const std::shared_ptr<Coordinator>& c) {
    std::map<std::string, int64_t> out;
    // The two stars unwrap the finished coroutine and then its Result. Nodes calls ensureHop1
    // itself, so listing can start a pass when one is due.
    auto rows = **Co(c->Nodes(base::Context()));
    for (const auto& r : rows) out[r.id] = r.hop1_ms;
    return out;
  }
  bool Idle(const std::shared_ptr<Coordinator>& c) {
    return Settled([&] { return !c->hop1().running(); });
  }

  int p1_ = 7001, p2_ = 7002;
};

TEST_F(Hop1Test, FirstMeasurementOncePerHost) {
  CacheBundle(TwoHosts());
  auto log = std::make_shared<DialLog>();
  auto c = MakeWith(log, MakeDeps());
  c->WarmHop1();
  ASSERT_TRUE(Idle(c));
  auto addrs = log->Addrs();
  std::set<std::string> distinct(addrs.begin(), addrs.end());
  EXPECT_EQ(distinct, (std::set<std::string>{"127.0.0.1:" + std::to_string(p1_), "127.0.0.2:" + std::to_string(p2_)}));
  // Two hosts with three connects make 6 dials; measuring each of the three servers would have
  // made 9.
  EXPECT_EQ(addrs.size(), 6u);  // three connects each
  auto ms = Hop1ByID(c);
  EXPECT_GT(ms["n1"], 0);
  EXPECT_EQ(ms["n1"], ms["n2"]);
  EXPECT_GT(ms["n3"], 0);
  // Everything measured just now: listing again starts nothing.
  EXPECT_EQ(log->Addrs().size(), 6u);
}

TEST_F(Hop1Test, NothingStartsAfterClose) {
  CacheBundle(TwoHosts());
  auto log = std::make_shared<DialLog>();
  auto c = MakeWith(log, MakeDeps());
  Co(c->Close());
  c->WarmHop1();
  // The slot is checked as well as the task count: a slot taken with no task behind it would stay
  // running for good.
  EXPECT_FALSE(c->hop1().running());
  EXPECT_EQ(c->tasks().Running(), 0u);
  EXPECT_TRUE(log->Addrs().empty());
}

TEST_F(Hop1Test, IPv6HostsInBrackets) {
  auto log = std::make_shared<DialLog>();
  log->next = net_.Dialer();
  auto c = Make();
  // A host that fails is missing from the result and is not an error, so the call succeeds with an
  // empty map.
  auto got = Co(c->MeasureHostsWith(base::Context(), Recording(log), HostSet{{"2001:db8::1", 443}, {"::1", 8443}}));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  std::set<std::string> distinct;
  for (const auto& a : log->Addrs()) distinct.insert(a);
  EXPECT_EQ(distinct, (std::set<std::string>{"[2001:db8::1]:443", "[::1]:8443"}));
}

TEST_F(Hop1Test, ResultsOfADirectPassAreDroppedWhenAConnectBegins) {
  CacheBundle(TwoHosts());
  auto log = std::make_shared<DialLog>();
  log->gate = std::make_shared<base::Event>();
  auto c = MakeWith(log, MakeDeps());
  c->ensureHop1();
  // Each host has one dial waiting at the gate, so the pass is under way but has no result yet.
  ASSERT_TRUE(Settled([&] { return log->Addrs().size() == 2; }));
  // This stands for the start of a connect. What the pass brings back once the gate opens may not
  // be stored, so both hosts still read 0.
  ASSERT_TRUE(Co(c->stopAttempt()));
  log->gate->Set();
  ASSERT_TRUE(Idle(c));
  EXPECT_EQ(c->hop1().Get("127.0.0.1"), 0);
  EXPECT_EQ(c->hop1().Get("127.0.0.2"), 0);
}

boost::asio::awaitable<base::Result<HostTimes>> FixedVia(std::shared_ptr<std::atomic<int>> calls, base::Context,
                                                         HostSet) {
  ++*calls;
  // One of the two hosts gets no answer, which shows whether a full pass removes its old time.
  co_return HostTimes{{"127.0.0.1", 42}};
}

TEST_F(Hop1Test, SpeedTestWhileConnectedGoesThroughTheHost) {
  CacheBundle(TwoHosts());
  auto log = std::make_shared<DialLog>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  Deps d = MakeDeps();
  d.Hop1Via = [calls](base::Context ctx, HostSet hosts) { return FixedVia(calls, std::move(ctx), std::move(hosts)); };
  auto c = MakeWith(log, d);
  // While idle, the test dials directly and leaves Hop1Via alone; this also gives the second host
  // a time that can be lost later.
  ASSERT_TRUE(*Co(c->Speedtest(base::Context())));
  EXPECT_GT(c->hop1().Get("127.0.0.2"), 0);
  EXPECT_EQ(*calls, 0);

  c->setNow([](ipc::Status& s) {
    s.state = "connected";
    s.exit_region = "JP";
  });
  size_t dials = log->Addrs().size();
  ASSERT_TRUE(*Co(c->Speedtest(base::Context())));
  EXPECT_EQ(*calls, 1);
  // Once connected, not one direct dial may be added: the whole measurement goes through Hop1Via.
  EXPECT_EQ(log->Addrs().size(), dials);
  EXPECT_EQ(c->hop1().Get("127.0.0.1"), 42);
  EXPECT_EQ(c->hop1().Get("127.0.0.2"), 0);  // no answer: its old time is gone
  auto ms = Hop1ByID(c);
  EXPECT_EQ(ms["n1"], 42);
  EXPECT_EQ(ms["n2"], 42);
}

TEST_F(Hop1Test, SpeedTestRefusals) {
  // The refusals come in order: no cache object, a cache without a bundle, and a connection under
  // way with no Hop1Via to measure through.
  Deps none = MakeDeps();
  none.Cache = nullptr;
  auto r = Co(Make(none)->Speedtest(base::Context()));
  EXPECT_EQ(r->error().Text(), "还没有线路表");

  auto c = Make();
  r = Co(c->Speedtest(base::Context()));
  EXPECT_EQ(r->error().Text(), "还没有线路表 —— 先登录，拿到线路之后再测");

  CacheBundle(TwoHosts());
  c->setNow([](ipc::Status& s) { s.state = "connecting"; });
  r = Co(c->Speedtest(base::Context()));
  EXPECT_EQ(r->error().Text(), "加速连着的时候测不准，断开之后再测");
  // A refusal must not leave the slot taken, or later passes could not begin.
  EXPECT_FALSE(c->hop1().running());
}

TEST_F(Hop1Test, SpeedTestWaitsForTheBackgroundPass) {
  CacheBundle(TwoHosts());
  auto log = std::make_shared<DialLog>();
  log->gate = std::make_shared<base::Event>();
  auto c = MakeWith(log, MakeDeps());
  c->ensureHop1();
  ASSERT_TRUE(Settled([&] { return log->Addrs().size() == 2; }));
  // The background pass owns the slot, so this call waits and does not dial.
  auto test = loop_.Spawn(c->Speedtest(base::Context()));
  // The background pass ends just before its connects would time out.
  loop_.Advance(2900ms);
  EXPECT_FALSE(test.Done());
  EXPECT_EQ(log->Addrs().size(), 2u);  // the speed test has not dialled yet
  log->gate->Set();
  loop_.Advance(100ms);  // the speed test's next look at the slot
  ASSERT_TRUE(test.Done());
  auto r = test.Take();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error().Text();
  // Each pass makes 2 * 3 = 6 dials, and the background pass and the speed test both ran in full:
  // 12.
  EXPECT_EQ(log->Addrs().size(), 12u);
}

TEST_F(Hop1Test, SpeedTestGivesUpAfter25Seconds) {
  CacheBundle(TwoHosts());
  auto log = std::make_shared<DialLog>();
  log->gate = std::make_shared<base::Event>();
  // A dial that ignores its context outlasts the connect limit, so the slot stays taken for the
  // whole wait.
  log->deaf = true;
  auto c = MakeWith(log, MakeDeps());
  c->ensureHop1();
  ASSERT_TRUE(Settled([&] { return log->Addrs().size() == 2; }));
  auto test = loop_.Spawn(c->Speedtest(base::Context()));
  loop_.Advance(24s);
  EXPECT_FALSE(test.Done());
  loop_.Advance(1s);
  ASSERT_TRUE(test.Done());
  auto r = test.Take();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Text(), "正在测速，等这一轮量完");
  // The hung dials end only through the gate; opening it lets the pass finish and free its slot
  // before the test ends.
  log->gate->Set();
  ASSERT_TRUE(Idle(c));
}

boost::asio::awaitable<base::Result<HostTimes>> FailingVia(base::Context, HostSet) {
  co_return base::Fail("没找到物理网卡");
}

TEST_F(Hop1Test, BackgroundPassWhileConnectedUsesTheHost) {
  CacheBundle(TwoHosts());
  Deps d = MakeDeps();
  d.Hop1Via = FailingVia;
  auto c = Make(d);
  // "connecting" already counts as connected for the choice of path. The failure is logged and the
  // slot is released.
  c->setNow([](ipc::Status& s) { s.state = "connecting"; });
  c->ensureHop1();
  ASSERT_TRUE(Logged("连着时量 hop1 失败：没找到物理网卡"));
  ASSERT_TRUE(Idle(c));
  // Without Hop1Via no pass starts in this state at all, as a direct one would not be used.
  Deps bare = MakeDeps();
  auto quiet = Make(bare);
  quiet->setNow([](ipc::Status& s) { s.state = "connecting"; });
  quiet->ensureHop1();
  EXPECT_FALSE(quiet->hop1().running());
}

}  // namespace
}  // namespace tov::coord
