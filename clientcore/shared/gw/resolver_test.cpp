#include "clientcore/shared/gw/resolver.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "clientcore/shared/gw/dns.h"
#include "tests/fixtures/dns_server.h"
#include "tests/fixtures/http_server.h"
#include "tests/fixtures/test_ca.h"

namespace tov::gw {
namespace {

using base::testkit::Eventually;
using base::testkit::RunCo;
using namespace tests::fixtures;
using Addrs = std::vector<std::string>;

// A scripted system resolver.
struct FakeSystem {
  struct Script {
    Addrs addrs;
    std::optional<std::string> err;
    bool hang = false;                  // waits until the race ends
    std::shared_ptr<base::Event> gate;  // answers once this is set
  };
  std::mutex mu;
  std::map<std::string, Script> table;
  int calls = 0;
  int cancelled = 0;

  void Set(const std::string& host, Script s) {
    std::lock_guard lk(mu);
    table[host] = std::move(s);
  }
  int Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  int Cancelled() {
    std::lock_guard lk(mu);
    return cancelled;
  }
};

boost::asio::awaitable<base::Result<Addrs>> FakeLookup(std::shared_ptr<FakeSystem> fs, base::Context ctx,
                                                       std::string host) {
  FakeSystem::Script s;
  {
    std::lock_guard lk(fs->mu);
    ++fs->calls;
    auto it = fs->table.find(host);
    s = it == fs->table.end() ? FakeSystem::Script{{}, "lookup " + host + ": no such host"} : it->second;
  }
  if (s.gate) {
    auto g = co_await base::WaitFor(ctx, *s.gate);
    if (!g) co_return base::Fail(g.error());
  }
  if (s.hang) {
    base::Error e = co_await ctx.Wait();
    std::lock_guard lk(fs->mu);
    ++fs->cancelled;
    co_return base::Fail(e);
  }
  if (s.err) co_return base::Fail(*s.err);
  co_return s.addrs;
}

LookupFunc LookupOf(std::shared_ptr<FakeSystem> fs) {
  return [fs](base::Context ctx, std::string host) { return FakeLookup(fs, std::move(ctx), std::move(host)); };
}

boost::asio::awaitable<base::Result<Addrs>> LookupCo(std::shared_ptr<Resolver> r, base::Context ctx, std::string host) {
  auto a = co_await r->Lookup(ctx, host);
  co_return a;
}

boost::asio::awaitable<base::Result<Addrs>> DohCo(std::shared_ptr<Resolver> r, std::string endpoint, std::string host) {
  base::Context ctx;
  auto a = co_await r->QueryDoH(ctx, endpoint, host);
  co_return a;
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = DnsServer::Start("127.0.0.1");
    ASSERT_TRUE(d) << d.error().Text();
    dns_ = std::move(*d);
    HttpServerOptions o;
    o.cert = ca_.Issue({"127.0.0.1"});
    auto h = HttpServer::Start(o);
    ASSERT_TRUE(h) << h.error().Text();
    doh_ = std::move(*h);
  }

  std::shared_ptr<Resolver> Make(bool with_dns, bool with_doh, base::Clock* clock = nullptr) {
    ResolverOptions o;
    o.system = LookupOf(sys_);
    o.servers = with_dns ? Addrs{dns_->Address()} : Addrs{};
    o.doh = with_doh ? Addrs{Endpoint()} : Addrs{};
    o.doh_roots = base::http::TlsRoots{ca_.CertPem()};
    o.clock = clock;
    return Resolver::New(o);
  }

  std::string Endpoint() const { return doh_->Url("/resolve"); }

  // Racers finish on their own after a lookup returns; a test on a manual clock waits for
  // them to let go of the resolver before the clock goes away.
  static void Settle(std::shared_ptr<Resolver>& r) {
    EXPECT_TRUE(Eventually([&] { return r.use_count() == 1; }));
    r.reset();
  }
  // The same on a test loop: the racers end once the loop has run what is ready.
  static void Settle(base::testkit::Loop& loop, std::shared_ptr<Resolver>& r) {
    loop.RunUntilIdle();
    EXPECT_EQ(r.use_count(), 1);
    r.reset();
  }

  Addrs MustLookup(std::shared_ptr<Resolver> r, const std::string& host) {
    auto a = RunCo(LookupCo(r, base::Context{}, host));
    if (!a || !*a) {
      ADD_FAILURE() << (a ? a->error().Text() : "did not finish");
      return {};
    }
    return **a;
  }

  TestCA ca_;
  std::shared_ptr<FakeSystem> sys_ = std::make_shared<FakeSystem>();
  std::unique_ptr<DnsServer> dns_;
  std::unique_ptr<HttpServer> doh_;
};

TEST_F(ResolverTest, IpLiteralIsReturnedWithoutAQuery) {
  auto r = Make(true, true);
  for (std::string ip : {"127.0.0.9", "::1"}) {
    EXPECT_EQ(MustLookup(r, ip), Addrs{ip});
    EXPECT_TRUE(r->Recall(ip).empty());
  }
  EXPECT_EQ(sys_->Calls(), 0);
  EXPECT_TRUE(dns_->Queries().empty());
  EXPECT_TRUE(doh_->Requests().empty());
}

TEST_F(ResolverTest, FirstAnswerWinsAndTheOthersAreCancelled) {
  enum Winner { kSystem, kDns, kDoh };
  for (Winner w : {kSystem, kDns, kDoh}) {
    SCOPED_TRACE(w);
    sys_ = std::make_shared<FakeSystem>();
    const std::string host = "gw" + std::to_string(w) + ".test";
    const Addrs want = {"127.0.0.21", "127.0.0.22"};
    // The system resolver answers only once the other racers have asked, so that they are
    // surely under way when it wins.
    auto gate = std::make_shared<base::Event>();
    sys_->Set(host, w == kSystem ? FakeSystem::Script{.addrs = want, .gate = gate} : FakeSystem::Script{.hang = true});
    dns_->Set(host, w == kDns ? DnsRecords{.a = want} : DnsRecords{.hang = true});
    if (w == kDoh) {
      doh_->Set("/resolve", Reply::Status(200, DohJson(host, {{1, want[0]}, {1, want[1]}})));
    } else {
      doh_->Set("/resolve", Reply{.hang = true});
    }
    const size_t abandoned_before = doh_->Abandoned();
    const size_t asked_before = doh_->Requests().size();
    auto r = Make(true, true);
    auto t = base::Spawn(LookupCo(r, base::Context{}, host));
    if (w == kSystem) {
      ASSERT_TRUE(
          Eventually([&] { return doh_->Requests().size() == asked_before + 1 && dns_->Queries().size() >= 2; }));
      gate->Set();
    }
    ASSERT_TRUE(t.BlockingWait(std::chrono::seconds(5)));
    auto a = t.Take();
    ASSERT_TRUE(a && *a) << (a ? a->error().Text() : "");
    EXPECT_EQ(**a, want);
    EXPECT_EQ(r->Recall(host), want);
    if (w != kSystem) {
      EXPECT_TRUE(Eventually([&] { return sys_->Cancelled() == 1; }));
    }
    if (w == kSystem) {
      EXPECT_TRUE(Eventually([&] { return doh_->Abandoned() == abandoned_before + 1; }));
    }
    if (w != kDoh) {
      EXPECT_TRUE(Eventually([&] { return doh_->Open() == 0; }));  // the losing query let go
    }
  }
}

TEST_F(ResolverTest, DohAnswers) {
  auto r = Make(false, false);
  const std::string ep = Endpoint();
  struct Case {
    std::string name;
    Reply reply;
    Addrs want;
    std::string err;
  } cases[] = {
      {"only AAAA and CNAME",
       Reply::Status(200, DohJson("h", {{28, "::1"}, {5, "x.example."}})),
       {},
       "gw: DoH " + ep + " 没给出 A 记录"},
      {"A among others, mapped form kept",
       Reply::Status(
           200, DohJson("h", {{5, "c."}, {1, "127.0.0.5"}, {28, "::2"}, {1, "::ffff:127.0.0.6"}, {1, "nonsense"}})),
       {"127.0.0.5", "::ffff:127.0.0.6"},
       ""},
      {"error status", Reply::Status(503, "busy"), {}, "gw: DoH " + ep + " 回了 503"},
      {"html", Reply::Status(200, "<html>hello</html>"), {}, "答案解不开"},
      {"wrong types", Reply::Status(200, R"({"Answer":[{"type":"1","data":"127.0.0.1"}]})"), {}, "答案解不开"},
      {"no answer list", Reply::Status(200, R"({"Status":3})"), {}, "没给出 A 记录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    doh_->Set("/resolve", c.reply);
    auto a = RunCo(DohCo(r, ep, "gw.test"));
    ASSERT_TRUE(a);
    if (c.err.empty()) {
      ASSERT_TRUE(*a) << a->error().Text();
      EXPECT_EQ(**a, c.want);
    } else {
      ASSERT_FALSE(*a);
      EXPECT_NE(a->error().Text().find(c.err), std::string::npos) << a->error().Text();
    }
  }
  auto reqs = doh_->RequestsTo("/resolve");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].query, "type=A&name=gw.test");
  EXPECT_EQ(reqs[0].headers.Get("Accept"), "application/dns-json");
}

TEST_F(ResolverTest, MemoryServesWhenEveryRacerFailsWithinTwelveHours) {
  base::ManualClock clock;
  auto r = Make(true, true, &clock);
  const std::string host = "gw.test";
  sys_->Set(host, {{"127.0.0.31"}});
  EXPECT_EQ(MustLookup(r, host), Addrs{"127.0.0.31"});

  sys_->Set(host, {.err = "lookup gw.test: server misbehaving"});
  dns_->Set(host, DnsRecords{.rcode = 2});
  doh_->Set("/resolve", Reply::Status(500));
  clock.Advance(std::chrono::hours(11));
  EXPECT_EQ(MustLookup(r, host), Addrs{"127.0.0.31"});

  clock.Advance(std::chrono::hours(2));
  auto a = RunCo(LookupCo(r, base::Context{}, host));
  ASSERT_TRUE(a);
  ASSERT_FALSE(*a);
  const std::string text = a->error().Text();
  EXPECT_TRUE(text.find("server misbehaving") != std::string::npos || text.find("回了 500") != std::string::npos)
      << text;
  Settle(r);
}

TEST_F(ResolverTest, MemoryAgeBoundIsInclusive) {
  base::testkit::Loop loop;
  base::ManualClock& clock = loop.clock();
  auto r = Make(false, false, &clock);
  r->Remember("h", {"127.0.0.1", "127.0.0.2"});
  clock.Advance(std::chrono::hours(12));
  EXPECT_EQ(r->Recall("h"), (Addrs{"127.0.0.1", "127.0.0.2"}));
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(r->Recall("h").empty());
  EXPECT_TRUE(r->Recall("other").empty());
  Settle(loop, r);
}

TEST_F(ResolverTest, RaceEndsAfterTwoAndAHalfSeconds) {
  base::testkit::Loop loop;
  auto r = Make(false, false, &loop.clock());
  sys_->Set("slow.test", {.hang = true});
  auto t = loop.Spawn(LookupCo(r, base::Context{}, "slow.test"));
  loop.RunUntilIdle();
  ASSERT_EQ(sys_->Calls(), 1);
  loop.Advance(std::chrono::milliseconds(2499));
  EXPECT_FALSE(t.Done());
  loop.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(t.Done());
  auto a = t.Take();
  ASSERT_TRUE(a);
  ASSERT_FALSE(*a);
  EXPECT_TRUE(a->error().Is(base::ErrorKind::kDeadlineExceeded)) << a->error().Text();
  EXPECT_EQ(sys_->Cancelled(), 1);  // the hanging racer was let go

  // With a remembered answer the same time-out gives the memory.
  r->Remember("slow.test", {"127.0.0.41"});
  auto t2 = loop.Spawn(LookupCo(r, base::Context{}, "slow.test"));
  loop.RunUntilIdle();
  ASSERT_EQ(sys_->Calls(), 2);
  loop.Advance(std::chrono::milliseconds(2499));
  EXPECT_FALSE(t2.Done());
  loop.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(t2.Done());
  auto a2 = t2.Take();
  ASSERT_TRUE(a2 && *a2);
  EXPECT_EQ(**a2, Addrs{"127.0.0.41"});
  Settle(loop, r);
}

TEST_F(ResolverTest, CancelledCallerReturnsAtOnce) {
  base::testkit::Loop loop;
  auto r = Make(false, false, &loop.clock());
  sys_->Set("slow.test", {.hang = true});
  auto [ctx, cancel] = base::WithCancel(base::Context{});
  auto t = loop.Spawn(LookupCo(r, ctx, "slow.test"));
  loop.RunUntilIdle();
  ASSERT_EQ(sys_->Calls(), 1);
  cancel();
  loop.RunUntilIdle();
  ASSERT_TRUE(t.Done());
  auto a = t.Take();
  ASSERT_TRUE(a);
  ASSERT_FALSE(*a);
  EXPECT_TRUE(a->error().Is(base::ErrorKind::kCancelled)) << a->error().Text();
  EXPECT_EQ(sys_->Cancelled(), 1);
  Settle(loop, r);
}

TEST_F(ResolverTest, AnswersWithoutAddressOrError) {
  auto r = Make(false, false);
  sys_->Set("empty.test", {});
  auto a = RunCo(LookupCo(r, base::Context{}, "empty.test"));
  ASSERT_TRUE(a);
  ASSERT_FALSE(*a);
  EXPECT_EQ(a->error().Text(), "lookup empty.test: 没有任何解析器给出答案");
}

TEST_F(ResolverTest, EveryFailureGivesTheLastError) {
  auto r = Make(true, false);
  sys_->Set("gone.test", {.err = "lookup gone.test: no such host"});
  auto a = RunCo(LookupCo(r, base::Context{}, "gone.test"));
  ASSERT_TRUE(a);
  ASSERT_FALSE(*a);
  EXPECT_NE(a->error().Text().find("no such host"), std::string::npos) << a->error().Text();
}

boost::asio::awaitable<base::Result<base::ConnPtr>> DialViaCo(std::shared_ptr<Resolver> r, std::string address) {
  base::Context ctx;
  base::DialFunc sys = base::SystemDialFunc();
  std::string network = "tcp";
  auto c = co_await r->DialVia(ctx, sys, network, address);
  co_return c;
}

TEST_F(ResolverTest, DialViaTriesEachAddressInTurn) {
  auto l = base::Listen("tcp", "127.0.0.3:0");
  ASSERT_TRUE(l);
  const uint16_t port = (*l)->Addr().port;
  auto r = Make(false, false);
  sys_->Set("two.test", {{"127.0.0.2", "127.0.0.3"}});
  auto c = RunCo(DialViaCo(r, "two.test:" + std::to_string(port)));
  ASSERT_TRUE(c && *c) << (c ? c->error().Text() : "");
  EXPECT_EQ((**c)->RemoteAddr().host, "127.0.0.3");
  (**c)->Close();

  // An address without a port goes to the dialer unchanged, without a lookup.
  auto bad = RunCo(DialViaCo(r, "no-port.test"));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  EXPECT_EQ(sys_->Calls(), 1);
  (*l)->Close();
}

boost::asio::awaitable<base::Result<Addrs>> StubCo(std::string server, std::string host) {
  base::Context ctx;
  auto a = co_await dns::Lookup(ctx, server, host);
  co_return a;
}

TEST_F(ResolverTest, StubLookupOverUdpAndTcp) {
  dns_->Set("both.test", DnsRecords{.a = {"127.0.0.7"}, .aaaa = {"::1"}});
  dns_->Set("big.test", DnsRecords{.a = {"127.0.0.8", "127.0.0.9"}, .truncate_udp = true});
  auto a = RunCo(StubCo(dns_->Address(), "both.test"));
  ASSERT_TRUE(a && *a) << (a ? a->error().Text() : "");
  EXPECT_EQ(**a, (Addrs{"127.0.0.7", "::1"}));

  a = RunCo(StubCo(dns_->Address(), "big.test"));
  ASSERT_TRUE(a && *a) << (a ? a->error().Text() : "");
  EXPECT_EQ(**a, (Addrs{"127.0.0.8", "127.0.0.9"}));
  bool over_tcp = false;
  for (const auto& q : dns_->Queries()) over_tcp |= q.name == "big.test" && q.tcp;
  EXPECT_TRUE(over_tcp);

  a = RunCo(StubCo(dns_->Address(), "missing.test"));
  ASSERT_TRUE(a);
  ASSERT_FALSE(*a);
  EXPECT_NE(a->error().Text().find("no such host"), std::string::npos) << a->error().Text();
}

}  // namespace
}  // namespace tov::gw
