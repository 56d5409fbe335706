#include "clientcore/shared/gw/resolver.h"

#include <gtest/gtest.h>

#include "base/testing/http_peer.h"
#include "base/testing/pipe.h"
#include "base/testing/testing.h"
#include "clientcore/shared/gw/dns.h"
#include "tests/fixtures/dns_server.h"
#include "tests/fixtures/test_ca.h"

namespace tov::gw {
namespace {

using base::testkit::RunCo;
using tests::fixtures::DnsRecords;
using tests::fixtures::DnsServer;
using tests::fixtures::DohJson;
using tests::fixtures::TestCA;
using Reply = base::testkit::HttpReply;
using Addrs = std::vector<std::string>;

// A scripted system resolver.
struct FakeSystem {
  // The fields are consulted in the order gate, hang, err, addrs. A script left at its defaults
  // therefore answers at once with no address and no error.
  struct Script {
    Addrs addrs;
    std::optional<std::string> err;
    bool hang = false;                  // waits until the race ends
    std::shared_ptr<base::Event> gate;  // answers once this is set
  };
  // Guards the table and both counters; the accessors below lock it, so tests should read the
  // counts through them.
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
  // The script is copied out under the lock, so that the lock is not held across the waits below.
  // A host without a script fails as unknown.
  FakeSystem::Script s;
  {
    std::lock_guard lk(fs->mu);
    ++fs->calls;
    auto it = fs->table.find(host);
    s = it == fs->table.end() ? FakeSystem::Script{{}, "lookup " + host + ": no such host"} : it->second;
  }
  if (s.gate) {
    // If the race ends before the gate opens, the lookup fails here and is not counted in
    // cancelled, which counts hanging lookups alone.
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
  // The closure shares ownership of the fake, so a resolver keeps its own script even after a test
  // puts a new one in sys_.
  return [fs](base::Context ctx, std::string host) { return FakeLookup(fs, std::move(ctx), std::move(host)); };
}

// The resolver is passed by value: the coroutine's frame owns a reference until the task is done,
// which is also why Settle can judge by the use count.
boost::asio::awaitable<base::Result<Addrs>> LookupCo(std::shared_ptr<Resolver> r, base::Context ctx, std::string host) {
  auto a = co_await r->Lookup(ctx, host);
  co_return a;
}

boost::asio::awaitable<base::Result<Addrs>> DohCo(std::shared_ptr<Resolver> r, std::string endpoint, std::string host) {
  base::Context ctx;
  auto a = co_await r->QueryDoH(ctx, endpoint, host);
  co_return a;
}

// The resolver and its DNS-over-HTTPS endpoint (an in-memory peer over TLS) run on the test
// loop; the plain-DNS racer asks a real server on loopback, so a lookup that waits for it
// waits for that answer (Resolve).
class ResolverTest : public ::testing::Test {
 protected:
  // The certificate is issued for the loopback address because the endpoint is named by address
  // and the client verifies it. The peer's port exists in net_ alone, whereas the DNS server uses
  // a real socket.
  void SetUp() override {
    auto d = DnsServer::Start("127.0.0.1");
    ASSERT_TRUE(d) << d.error().Text();
    dns_ = std::move(*d);
    auto cert = ca_.Issue({"127.0.0.1"});
    doh_ = base::testkit::HttpPeer::New(
        {.clock = &loop_.clock(), .tls = base::http::TlsServerConfig{cert.cert_pem, cert.key_pem, {"http/1.1"}}});
    net_.Listen("127.0.0.1:8443", doh_->Acceptor());
  }

  // The system lookup takes part in each race, and each flag adds one source, so one to three
  // racers run. A cleared flag sets an empty list on purpose: leaving the option alone would bring
  // in the default public servers.
  std::shared_ptr<Resolver> Make(bool with_dns, bool with_doh) {
    ResolverOptions o;
    o.system = LookupOf(sys_);
    o.servers = with_dns ? Addrs{dns_->Address()} : Addrs{};
    o.doh = with_doh ? Addrs{Endpoint()} : Addrs{};
    o.clock = &loop_.clock();
    // The client the resolver makes by default, on the test's network.
    base::http::TransportOptions t;
    t.dial = net_.Dialer();
    t.clock = &loop_.clock();
    // The test CA is the trust root here; without it the handshake with the peer would fail
    // verification and no answer would come from this source.
    t.roots = base::http::TlsRoots{ca_.CertPem()};
    base::http::ClientOptions c;
    c.transport = base::http::Transport::New(t);
    c.timeout = Resolver::kRaceLimit;
    c.clock = &loop_.clock();
    o.doh_client = std::make_shared<base::http::Client>(c);
    return Resolver::New(o);
  }

  static std::string Endpoint() { return "https://127.0.0.1:8443/resolve"; }

  // Racers finish on their own after a lookup returns: once the loop has run what is ready,
  // none of them holds the resolver.
  void Settle(std::shared_ptr<Resolver>& r) {
    loop_.RunUntilIdle();
    // A count of 1 means the test holds the last reference. A racer still holding the resolver
    // would show up here as a higher count.
    EXPECT_EQ(r.use_count(), 1);
    r.reset();
  }

  // A lookup on the loop until it ends, waiting (a bounded real time) for the answers of the
  // DNS server on loopback.
  base::Result<Addrs> Resolve(std::shared_ptr<Resolver> r, const std::string& host) {
    auto t = loop_.Spawn(LookupCo(r, base::Context{}, host));
    if (!t.BlockingWait(std::chrono::seconds(10))) return base::Fail("the lookup did not end");
    // Two layers can fail: the task itself, and the lookup inside it. Both are folded into one
    // result, so callers test a single value.
    auto a = t.Take();
    if (!a) return base::Fail(a.error());
    return std::move(*a);
  }
  Addrs MustLookup(std::shared_ptr<Resolver> r, const std::string& host) {
    auto a = Resolve(std::move(r), host);
    if (!a) {
      // ASSERT macros return without a value and cannot be used in a function that returns one, so
      // the failure is recorded and an empty list returned.
      ADD_FAILURE() << a.error().Text();
      return {};
    }
    return *a;
  }

  // The loop is declared first because net_ is initialised with its clock. Members are destroyed
  // in reverse order, so the peer, the server and the network go before the loop.
  base::testkit::Loop loop_;
  TestCA ca_;
  base::testkit::MemNet net_{&loop_.clock()};
  std::shared_ptr<FakeSystem> sys_ = std::make_shared<FakeSystem>();
  std::unique_ptr<DnsServer> dns_;
  base::testkit::HttpPeerPtr doh_;
};

TEST_F(ResolverTest, IpLiteralIsReturnedWithoutAQuery) {
  auto r = Make(true, true);
  for (std::string ip : {"127.0.0.9", "::1"}) {
    EXPECT_EQ(MustLookup(r, ip), Addrs{ip});
    // The literal must not enter the memory either, since Lookup returns it before any race
    // starts.
    EXPECT_TRUE(r->Recall(ip).empty());
  }
  EXPECT_EQ(sys_->Calls(), 0);
  EXPECT_TRUE(dns_->Queries().empty());
  EXPECT_TRUE(doh_->Requests().empty());
}

// Each round lets one source answer and makes the other two hang, so the result can come from the
// intended winner alone. Every round has its own host name and its own resolver, which keeps
// scripts and memory apart.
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
    // The peer and the DNS server live through all three rounds and their counts add up, so each
    // round compares with the values noted here.
    const size_t abandoned_before = doh_->Abandoned();
    const size_t asked_before = doh_->Requests().size();
    const size_t queries_before = dns_->Queries().size();
    auto r = Make(true, true);
    auto t = loop_.Spawn(LookupCo(r, base::Context{}, host));
    if (w == kSystem) {
      loop_.RunUntilIdle();  // the DoH query reaches its peer, the DNS questions go out
      ASSERT_EQ(doh_->Requests().size(), asked_before + 1);
      // The plain-DNS lookup sends two questions, so the gate opens after both have arrived at the
      // real server.
      ASSERT_TRUE(dns_->WaitQueries(queries_before + 2));
      gate->Set();
    }
    ASSERT_TRUE(t.BlockingWait(std::chrono::seconds(10)));
    auto a = t.Take();
    ASSERT_TRUE(a && *a) << (a ? a->error().Text() : "");
    EXPECT_EQ(**a, want);
    EXPECT_EQ(r->Recall(host), want);
    loop_.RunUntilIdle();  // the losers see the end of the race
    // The fake is new in each round, so exactly one cancelled lookup is expected whenever another
    // source wins.
    if (w != kSystem) {
      EXPECT_EQ(sys_->Cancelled(), 1);
    }
    // Only in this round has the test made sure that the HTTPS query reached its peer before the
    // race ended. When plain DNS wins, the query may have been cut off earlier, so there just the
    // absence of open requests is checked.
    if (w == kSystem) {
      EXPECT_EQ(doh_->Abandoned(), abandoned_before + 1);
    }
    if (w != kDoh) {
      EXPECT_EQ(doh_->Open(), 0u);  // the losing query let go
    }
  }
}

// Queries the endpoint directly, without a race, so each failure text is seen as QueryDoH words
// it. Expected errors are matched as parts of the text because decoding failures carry a further
// cause. In the wrong-types row a type of "1" in quotes spoils the entire answer, whereas an
// unreadable address is merely left out.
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
    auto a = RunCo(loop_, DohCo(r, ep, "gw.test"));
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
  auto r = Make(true, true);
  const std::string host = "gw.test";
  sys_->Set(host, {{"127.0.0.31"}});
  EXPECT_EQ(MustLookup(r, host), Addrs{"127.0.0.31"});

  // From here all three sources fail, each in its own way, so any address returned must come from
  // the memory.
  sys_->Set(host, {.err = "lookup gw.test: server misbehaving"});
  dns_->Set(host, DnsRecords{.rcode = 2});
  doh_->Set("/resolve", Reply::Status(500));
  loop_.Advance(std::chrono::hours(11));
  EXPECT_EQ(MustLookup(r, host), Addrs{"127.0.0.31"});

  // The total is now 11 + 2 = 13 hours. The lookup at 11 hours was served from memory but did not
  // renew the entry; had it done so, the entry would be 2 hours old and this lookup would succeed.
  loop_.Advance(std::chrono::hours(2));
  auto a = Resolve(r, host);
  ASSERT_FALSE(a);
  const std::string text = a.error().Text();
  // The error reported is the one that arrived last, and the order of arrival is not fixed, so
  // either text is accepted.
  EXPECT_TRUE(text.find("server misbehaving") != std::string::npos || text.find("回了 500") != std::string::npos)
      << text;
  Settle(r);
}

TEST_F(ResolverTest, MemoryAgeBoundIsInclusive) {
  base::ManualClock& clock = loop_.clock();
  auto r = Make(false, false);
  r->Remember("h", {"127.0.0.1", "127.0.0.2"});
  clock.Advance(std::chrono::hours(12));
  EXPECT_EQ(r->Recall("h"), (Addrs{"127.0.0.1", "127.0.0.2"}));
  // One nanosecond past twelve hours is enough to expire the entry, which places the bound
  // exactly.
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(r->Recall("h").empty());
  EXPECT_TRUE(r->Recall("other").empty());
  Settle(r);
}

TEST_F(ResolverTest, RaceEndsAfterTwoAndAHalfSeconds) {
  base::testkit::Loop& loop = loop_;
  auto r = Make(false, false);
  sys_->Set("slow.test", {.hang = true});
  auto t = loop.Spawn(LookupCo(r, base::Context{}, "slow.test"));
  // The lookup has to start before the clock moves, or its 2.5 seconds would be counted from a
  // later moment. The steps of 2499 ms and 1 ms then hit the limit exactly.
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
  // The hanging source is asked again, since remembered addresses do not shorten a race: the
  // lookup still waits the full 2500 ms before it uses them.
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
  Settle(r);
}

TEST_F(ResolverTest, CancelledCallerReturnsAtOnce) {
  base::testkit::Loop& loop = loop_;
  auto r = Make(false, false);
  sys_->Set("slow.test", {.hang = true});
  auto [ctx, cancel] = base::WithCancel(base::Context{});
  auto t = loop.Spawn(LookupCo(r, ctx, "slow.test"));
  loop.RunUntilIdle();
  ASSERT_EQ(sys_->Calls(), 1);
  // The clock is not advanced in this test, so the lookup can end through this call alone, and the
  // error has to be a cancel rather than a time-out.
  cancel();
  loop.RunUntilIdle();
  ASSERT_TRUE(t.Done());
  auto a = t.Take();
  ASSERT_TRUE(a);
  ASSERT_FALSE(*a);
  EXPECT_TRUE(a->error().Is(base::ErrorKind::kCancelled)) << a->error().Text();
  EXPECT_EQ(sys_->Cancelled(), 1);
  Settle(r);
}

TEST_F(ResolverTest, AnswersWithoutAddressOrError) {
  auto r = Make(false, false);
  // An empty script gives neither address nor error. With no other racer, runRace is left without
  // a last error and falls back to its own message.
  sys_->Set("empty.test", {});
  auto a = RunCo(loop_, LookupCo(r, base::Context{}, "empty.test"));
  ASSERT_TRUE(a);
  ASSERT_FALSE(*a);
  EXPECT_EQ(a->error().Text(), "lookup empty.test: 没有任何解析器给出答案");
}

TEST_F(ResolverTest, EveryFailureGivesTheLastError) {
  auto r = Make(true, false);
  // The DNS server has no records for this host either and its lookup also reports "no such host",
  // so the check holds whichever racer fails last.
  sys_->Set("gone.test", {.err = "lookup gone.test: no such host"});
  auto a = Resolve(r, "gone.test");
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().Text().find("no such host"), std::string::npos) << a.error().Text();
}

boost::asio::awaitable<base::Result<base::ConnPtr>> DialViaCo(std::shared_ptr<Resolver> r, base::DialFunc dial,
                                                              std::string address) {
  base::Context ctx;
  std::string network = "tcp";
  auto c = co_await r->DialVia(ctx, dial, network, address);
  co_return c;
}

// The two addresses come from one lookup, and the refusal by the first must lead on to the second.
// The recorded dials prove the order, and the call count staying at 1 proves that the address
// without a port was not looked up.
TEST_F(ResolverTest, DialViaTriesEachAddressInTurn) {
  const uint16_t port = 7003;  // 127.0.0.2 refuses it, 127.0.0.3 accepts
  net_.Listen("127.0.0.3:7003", [](base::ConnPtr) {});
  auto r = Make(false, false);
  sys_->Set("two.test", {{"127.0.0.2", "127.0.0.3"}});
  auto c = RunCo(loop_, DialViaCo(r, net_.Dialer(), "two.test:" + std::to_string(port)));
  ASSERT_TRUE(c && *c) << (c ? c->error().Text() : "");
  EXPECT_EQ((**c)->RemoteAddr().host, "127.0.0.3");
  (**c)->Close();

  // An address without a port goes to the dialer unchanged, without a lookup.
  auto bad = RunCo(loop_, DialViaCo(r, net_.Dialer(), "no-port.test"));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  EXPECT_EQ(sys_->Calls(), 1);
  EXPECT_EQ(net_.Dialed(), (std::vector<std::string>{"127.0.0.2:7003", "127.0.0.3:7003", "no-port.test"}));
}

boost::asio::awaitable<base::Result<Addrs>> StubCo(std::string server, std::string host) {
  base::Context ctx;
  auto a = co_await dns::Lookup(ctx, server, host);
  co_return a;
}

// Calls the plain-DNS lookup directly, outside any race and without the manual loop, against the
// real sockets of the server. IPv4 answers are expected ahead of IPv6 ones.
TEST_F(ResolverTest, StubLookupOverUdpAndTcp) {
  dns_->Set("both.test", DnsRecords{.a = {"127.0.0.7"}, .aaaa = {"::1"}});
  // The UDP reply is marked as truncated, so the full list can be had only by asking again over
  // TCP.
  dns_->Set("big.test", DnsRecords{.a = {"127.0.0.8", "127.0.0.9"}, .truncate_udp = true});
  auto a = RunCo(StubCo(dns_->Address(), "both.test"));
  ASSERT_TRUE(a && *a) << (a ? a->error().Text() : "");
  EXPECT_EQ(**a, (Addrs{"127.0.0.7", "::1"}));

  a = RunCo(StubCo(dns_->Address(), "big.test"));
  ASSERT_TRUE(a && *a) << (a ? a->error().Text() : "");
  EXPECT_EQ(**a, (Addrs{"127.0.0.8", "127.0.0.9"}));
  bool over_tcp = false;
  // The log can hold UDP and TCP questions for the same name, so the loop looks for at least one
  // over TCP instead of testing a fixed position.
  for (const auto& q : dns_->Queries()) over_tcp |= q.name == "big.test" && q.tcp;
  EXPECT_TRUE(over_tcp);

  a = RunCo(StubCo(dns_->Address(), "missing.test"));
  ASSERT_TRUE(a);
  ASSERT_FALSE(*a);
  EXPECT_NE(a->error().Text().find("no such host"), std::string::npos) << a->error().Text();
}

}  // namespace
}  // namespace tov::gw
