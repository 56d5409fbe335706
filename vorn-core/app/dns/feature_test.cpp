// The DNS feature over scripted name servers on the test loop: query strategies, client
// ordering by domain rules, the two query modes, answer filters and the merging of failures.
#include <gtest/gtest.h>

#include <map>

#include "base/testing/testing.h"
#include "vorn-core/app/dns/dns.h"

namespace vorn::app::dns {
namespace {

using namespace std::chrono_literals;

net::Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return net::Address(net::Address::V4{a, b, c, d}); }
// This is 2001:db8::1, from the range reserved for documentation.
const net::Address kV6 = net::IPAddress(std::vector<uint8_t>{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// A name server whose answer the test sets; an answer may be held until the test releases it.
class Scripted final : public Server {
 public:
  explicit Scripted(std::string name) : name_(std::move(name)) {}
  bool IsDisableCache() const override { return true; }
  std::string Name() const override { return name_; }
  boost::asio::awaitable<base::Result<LookupResult>> QueryIP(base::Context ctx, std::string domain,
                                                             IPOption option) override {
    // Recorded before any waiting, so a test can see who was asked while the answer is still held.
    asked.push_back(domain);
    last_option = option;
    if (hold) {
      // The wait ends on release or when the context is done, whichever comes first. Its result is
      // dropped, so a cancelled query also goes on to the scripted answer.
      base::ContextDone cd(ctx);
      (void)co_await base::FirstOf(*release, cd);
    }
    // A scripted error wins over any addresses that are set.
    if (err) co_return base::Fail(*err);
    std::vector<net::Address> out;
    for (const auto& a : ips) {
      if ((a.Family() == net::AddressFamily::IPv4 && option.IPv4Enable) ||
          (a.Family() == net::AddressFamily::IPv6 && option.IPv6Enable))
        out.push_back(a);
    }
    // With no address left this is still a success holding an empty list. Turning that into "empty
    // response" is left to the feature under test.
    co_return LookupResult{out, 60};
  }
  std::string name_;
  std::vector<net::Address> ips;
  std::optional<base::Error> err;
  bool hold = false;
  // Held by pointer so that a test can put in a fresh, unset event for another round. Replace it
  // only while no query is waiting on the old one.
  std::shared_ptr<base::Event> release = std::make_shared<base::Event>();
  std::vector<std::string> asked;
  IPOption last_option;
};

// The address is a bare name and not a URL. It works because the fixture's factory uses it as the
// key of its scripted server. `rules` are the domains the server is preferred for, as pairs of
// matching type and pattern.
NameServer NS(const std::string& name, std::vector<std::pair<DomainMatchingType, std::string>> rules = {}) {
  NameServer ns;
  ns.mutable_address()->mutable_address()->set_domain(name);
  for (auto& [t, d] : rules) {
    auto* pd = ns.add_prioritized_domain();
    pd->set_type(t);
    pd->set_domain(d);
  }
  return ns;
}

// Runs a DNS feature whose servers are all scripted. `dns` is declared last and so released first,
// while the loop and the servers it uses still exist. Answers are set through S after Make, since
// Make is what creates the servers.
struct Fixture {
  base::testkit::Loop loop;
  std::map<std::string, std::shared_ptr<Scripted>> servers;
  std::shared_ptr<DNS> dns;

  void Make(Config config) {
    for (const auto& ns : config.name_server()) {
      const auto& n = ns.address().address().domain();
      // A server the test has already put in the map is kept, and entries sharing a name share one
      // server.
      if (!servers.contains(n)) servers[n] = std::make_shared<Scripted>(n);
    }
    // The factory captures `this`, so the fixture must stay in place for as long as the feature
    // may call it.
    auto d = DNS::New(base::Context::Background(), config, {}, loop.clock(), [this](const NameServer& ns) {
      return std::static_pointer_cast<Server>(servers.at(ns.address().address().domain()));
    });
    ASSERT_TRUE(d) << d.error().Text();
    dns = *d;
  }
  Scripted& S(const std::string& n) { return *servers.at(n); }
  base::Result<LookupResult> Lookup(std::string name, IPOption o = {true, true, false}) {
    // Folds the loop's own failure and the lookup's failure into one result, so the tests have a
    // single thing to check.
    auto r = loop.Run(dns->LookupIP(base::Context::Background(), name, o));
    if (!r) return base::Fail(r.error());
    return *r;
  }
  std::vector<std::string> Order(const std::string& name) {
    std::vector<std::string> out;
    // Asks for the chosen order directly; no query is sent.
    for (const auto& c : dns->sortClients(name)) out.push_back(c->Name());
    return out;
  }
};

TEST(DnsFeature, QueryStrategies) {
  struct Case {
    QueryStrategy feature, server;
    IPOption asked;
    std::vector<net::Address> want;
    bool empty;
  };
  // The families queried are those that the feature, the server and the caller all allow. In the
  // last case the feature allows IPv4 and the caller asks for IPv6, so nothing is common to them
  // and the lookup ends empty.
  const Case cases[] = {
      {USE_IP, USE_IP, {true, true, false}, {V4(1, 1, 1, 1), kV6}, false},
      {USE_IP4, USE_IP, {true, true, false}, {V4(1, 1, 1, 1)}, false},
      {USE_IP6, USE_IP, {true, true, false}, {kV6}, false},
      {USE_IP, USE_IP4, {true, true, false}, {V4(1, 1, 1, 1)}, false},
      {USE_IP4, USE_IP, {false, true, false}, {}, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    Config cfg;
    cfg.set_query_strategy(c.feature);
    *cfg.add_name_server() = NS("a");
    cfg.mutable_name_server(0)->set_query_strategy(c.server);
    f.Make(cfg);
    f.S("a").ips = {V4(1, 1, 1, 1), kV6};
    auto r = f.Lookup("x.example", c.asked);
    if (c.empty) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(vorn::dns::IsEmptyAnswer(r.error()));
      // The empty answer has to come from the strategy itself, without a query reaching the
      // server.
      EXPECT_TRUE(f.S("a").asked.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->IPs, c.want);
  }
  // A server left with no family fails construction.
  Config bad;
  // The feature allows IPv4 and the server IPv6, so no request could ever reach this server.
  bad.set_query_strategy(USE_IP4);
  *bad.add_name_server() = NS("a");
  bad.mutable_name_server(0)->set_query_strategy(USE_IP6);
  Fixture f;
  // Entered by hand, because Make asserts that construction succeeds.
  f.servers["a"] = std::make_shared<Scripted>("a");
  EXPECT_FALSE(DNS::New(base::Context::Background(), bad, {}, f.loop.clock(),
                        [&](const NameServer&) { return std::static_pointer_cast<Server>(f.servers["a"]); }));
}

TEST(DnsFeature, SystemStrategyFollowsTheRouteProbe) {
  Fixture f;
  int probes = 0;
  // The probe is process-wide. It is replaced by one that reports IPv4 alone and counts its calls,
  // and it is tied to the loop's clock so the test controls how old a stored answer is.
  RouteProbe::Global().Set(
      [&] {
        ++probes;
        return RouteProbe::Families{true, false};
      },
      f.loop.clock());
  Config cfg;
  cfg.set_query_strategy(USE_SYS);
  *cfg.add_name_server() = NS("a");
  f.Make(cfg);
  f.S("a").ips = {V4(1, 1, 1, 1), kV6};
  // No IPv6 route: an IPv6-only request asks nobody.
  auto v6 = f.Lookup("s.example", {false, true, false});
  ASSERT_FALSE(v6);
  EXPECT_TRUE(vorn::dns::IsEmptyAnswer(v6.error()));
  EXPECT_TRUE(f.S("a").asked.empty());
  // The families were probed although no server was asked, since the probe is what ruled IPv6 out.
  EXPECT_EQ(probes, 1);
  // Within 100 ms the stored answer holds.
  f.loop.clock().Advance(50ms);
  auto both = f.Lookup("s.example");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->IPs, std::vector{V4(1, 1, 1, 1)});
  EXPECT_EQ(probes, 1);
  // 50 ms and 60 ms make 110 ms since the first probe, past the 100 ms limit, so the next lookup
  // probes again.
  f.loop.clock().Advance(60ms);
  (void)f.Lookup("s.example");
  EXPECT_EQ(probes, 2);
  // The probe refers to locals of this test and must be removed before they go out of scope.
  RouteProbe::Global().Set(nullptr);
}

TEST(DnsFeature, ClientOrdering) {
  struct Case {
    const char* what;
    bool disableFallback, disableFallbackIfMatch;
    std::string name;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two matching servers in configuration order, then fallback", false, false, "www.google.com", {"b", "c", "a"}},
      {"no match: every server without skipFallback", false, false, "other.org", {"a", "b", "c"}},
      {"final query ends the list before fallback", false, false, "x.final.net", {"d"}},
      {"disableFallback", true, false, "www.google.com", {"b", "c"}},
      {"disableFallbackIfMatch with a match", false, true, "www.google.com", {"b", "c"}},
      {"disableFallbackIfMatch without a match", false, true, "other.org", {"a", "b", "c"}},
      {"nothing left: the first server", true, false, "other.org", {"a"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    Config cfg;
    cfg.set_disablefallback(c.disableFallback);
    cfg.set_disablefallbackifmatch(c.disableFallbackIfMatch);
    *cfg.add_name_server() = NS("a");
    *cfg.add_name_server() = NS("b", {{Subdomain, "google.com"}});
    *cfg.add_name_server() = NS("c", {{Keyword, "google"}, {Full, "www.google.com"}});
    *cfg.add_name_server() = NS("d", {{Subdomain, "final.net"}});
    // Index 3 is server d, so these calls depend on the order in which the servers were added
    // above.
    cfg.mutable_name_server(3)->set_finalquery(true);
    cfg.mutable_name_server(3)->set_skipfallback(true);
    f.Make(cfg);
    EXPECT_EQ(f.Order(c.name), c.want) << c.what;
  }
}

// Without the parallel option the servers are tried one after another, and a failure moves the
// lookup on to the next. When none of them answers, their failures are merged into one error.
TEST(DnsFeature, SerialModeAndMergedErrors) {
  Fixture f;
  Config cfg;
  *cfg.add_name_server() = NS("a");
  *cfg.add_name_server() = NS("b");
  f.Make(cfg);
  // The first server fails, the second answers.
  f.S("a").err = vorn::dns::RCodeError{2}.ToError();
  f.S("b").ips = {V4(2, 2, 2, 2)};
  auto r = f.Lookup("n.example.");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IPs, std::vector{V4(2, 2, 2, 2)});
  // The name was given with a trailing dot, and the server must see it without one.
  EXPECT_EQ(f.S("a").asked, std::vector<std::string>{"n.example"});

  struct Case {
    const char* what;
    std::optional<base::Error> a, b;
    std::string want;
  };
  // A missing error stands for a successful but empty answer. Equal failures collapse into one,
  // while different ones are listed in server order, each followed by " | ", which explains the
  // separator at the end of the last text.
  const Case cases[] = {
      {"both empty", std::nullopt, std::nullopt, "empty response"},
      {"both record not found", ErrRecordNotFound(), ErrRecordNotFound(),
       "app/dns: returning nil for domain m.example > app/dns: record not found"},
      {"the same response code", vorn::dns::RCodeError{3}.ToError(), vorn::dns::RCodeError{3}.ToError(),
       "app/dns: returning nil for domain m.example > rcode: 3"},
      {"different failures", vorn::dns::RCodeError{3}.ToError(), base::Error::New("i/o timeout"),
       "app/dns: returning nil for domain m.example > multierr: rcode: 3 | i/o timeout | "},
  };
  for (const auto& c : cases) {
    f.S("a").err = c.a;
    f.S("a").ips = {};
    f.S("b").err = c.b;
    f.S("b").ips = {};
    auto m = f.Lookup("m.example");
    ASSERT_FALSE(m) << c.what;
    EXPECT_NE(m.error().Text().find(c.want), std::string::npos) << c.what << ": " << m.error().Text();
  }
  // Removing the trailing dot from "." leaves an empty name, which is refused.
  EXPECT_EQ(f.Lookup(".").error().Text().find("empty domain name") != std::string::npos, true);
}

TEST(DnsFeature, ParallelGroups) {
  Fixture f;
  Config cfg;
  cfg.set_enableparallelquery(true);
  for (const char* n : {"a", "b", "c"}) *cfg.add_name_server() = NS(n);
  // Servers a and b share a policy id and form the first group; c forms the second. All three are
  // asked at once, but a later group's answer counts only after every server of the earlier group
  // has failed.
  cfg.mutable_name_server(0)->set_policyid(1);
  cfg.mutable_name_server(1)->set_policyid(1);
  cfg.mutable_name_server(2)->set_policyid(2);
  f.Make(cfg);
  // Each answer is held, so the test decides the order in which they arrive.
  for (const char* n : {"a", "b", "c"}) f.S(n).hold = true;
  f.S("a").err = base::Error::New("a failed");
  f.S("b").ips = {V4(2, 2, 2, 2)};
  f.S("c").ips = {V4(3, 3, 3, 3)};
  // Spawned and not run to the end, because the lookup has to stay pending while the answers are
  // released one by one.
  auto t = f.loop.Spawn(f.dns->LookupIP(base::Context::Background(), "p.example", {true, false, false}));
  // Lets every query reach its hold before the first release.
  f.loop.RunUntilIdle();
  // C's fast answer waits for the first group.
  f.S("c").release->Set();
  f.loop.RunUntilIdle();
  // Server c has answered, but a or b may still win, so the lookup must not finish yet.
  EXPECT_FALSE(t.Done());
  // B answers while A still waits: B wins at once.
  f.S("b").release->Set();
  f.loop.RunUntilIdle();
  ASSERT_TRUE(t.Done());
  auto r = t.Take();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->IPs, std::vector{V4(2, 2, 2, 2)});
  f.S("a").release->Set();
  // Drains the query still held by a, so that nothing waits on the old events when they are
  // replaced below.
  f.loop.RunUntilIdle();

  // Once the whole first group failed, the second group's answer is taken.
  for (const char* n : {"a", "b", "c"}) f.S(n).release = std::make_shared<base::Event>();
  // Server a keeps its earlier error and c its address, so the whole first group now fails.
  f.S("b").err = base::Error::New("b failed");
  auto t2 = f.loop.Spawn(f.dns->LookupIP(base::Context::Background(), "q.example", {true, false, false}));
  f.S("c").release->Set();
  f.S("a").release->Set();
  f.loop.RunUntilIdle();
  // One failure in the first group is not enough: b is still outstanding and could yet answer.
  EXPECT_FALSE(t2.Done());
  f.S("b").release->Set();
  f.loop.RunUntilIdle();
  ASSERT_TRUE(t2.Done());
  auto r2 = t2.Take();
  ASSERT_TRUE(r2 && *r2);
  // The answer of c arrived first but is taken last, once b has failed too.
  EXPECT_EQ((*r2)->IPs, std::vector{V4(3, 3, 3, 3)});
}

// Builds a list with a single range. The address is given as its raw bytes, four for IPv4, and not
// as text.
vorn::app::router::GeoIP Cidr(std::vector<uint8_t> ip, uint32_t prefix) {
  vorn::app::router::GeoIP g;
  auto* c = g.add_cidr();
  c->set_ip(std::string(ip.begin(), ip.end()));
  c->set_prefix(prefix);
  return g;
}

TEST(DnsFeature, ExpectedAndUnexpectedIPs) {
  struct Case {
    const char* what;
    bool expected, actPrior, unexpected, actUnprior;
    std::vector<net::Address> want;  // empty: "empty response"
  };
  // Answers 10.0.0.1 and 192.0.2.1; expected 10/8; unexpected 192.0.2/24.
  const Case cases[] = {
      {"expected filter", true, false, false, false, {V4(10, 0, 0, 1)}},
      {"unexpected filter", false, false, true, false, {V4(10, 0, 0, 1)}},
      {"expected as preference", true, true, false, false, {V4(10, 0, 0, 1)}},
      {"unexpected as demotion", false, false, true, true, {V4(10, 0, 0, 1)}},
  };
  for (const auto& c : cases) {
    Fixture f;
    Config cfg;
    *cfg.add_name_server() = NS("a");
    auto* ns = cfg.mutable_name_server(0);
    if (c.expected) *ns->add_expected_geoip() = Cidr({10, 0, 0, 0}, 8);
    if (c.unexpected) *ns->add_unexpected_geoip() = Cidr({192, 0, 2, 0}, 24);
    ns->set_actprior(c.actPrior);
    ns->set_actunprior(c.actUnprior);
    f.Make(cfg);
    f.S("a").ips = {V4(10, 0, 0, 1), V4(192, 0, 2, 1)};
    auto r = f.Lookup("e.example", {true, false, false});
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->IPs, c.want) << c.what;
  }
  // No answer matching: a filter empties the answer, a preference keeps it all.
  for (bool prior : {false, true}) {
    Fixture f;
    Config cfg;
    *cfg.add_name_server() = NS("a");
    *cfg.mutable_name_server(0)->add_expected_geoip() = Cidr({172, 16, 0, 0}, 12);
    cfg.mutable_name_server(0)->set_actprior(prior);
    f.Make(cfg);
    f.S("a").ips = {V4(10, 0, 0, 1), V4(192, 0, 2, 1)};
    auto r = f.Lookup("e.example", {true, false, false});
    if (prior) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->IPs.size(), 2u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(vorn::dns::IsEmptyAnswer(r.error()));
    }
  }
}

TEST(DnsFeature, StaticHostsComeFirst) {
  Fixture f;
  Config cfg;
  *cfg.add_name_server() = NS("a");
  *cfg.add_name_server() = NS("b", {{Full, "target.example"}});
  // Keeps target.example from falling back to a, so the check below that a was not asked has a
  // meaning.
  cfg.set_disablefallbackifmatch(true);
  auto* h = cfg.add_static_hosts();
  h->set_type(Full);
  h->set_domain("fixed.example");
  // The length is given because the bytes contain zeros, at which a plain C string would end. They
  // spell 10.0.0.7.
  h->add_ip(std::string("\x0a\x00\x00\x07", 4));
  auto* alias = cfg.add_static_hosts();
  alias->set_type(Full);
  alias->set_domain("alias.example");
  alias->set_proxied_domain("target.example");
  auto* nx = cfg.add_static_hosts();
  nx->set_type(Full);
  nx->set_domain("nx.example");
  // A number sign followed by a number makes the rule answer with that response code instead of a
  // domain.
  nx->set_proxied_domain("#3");
  f.Make(cfg);
  f.S("b").ips = {V4(9, 9, 9, 9)};
  auto fixed = f.Lookup("fixed.example");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->IPs, std::vector{V4(10, 0, 0, 7)});
  // Static answers come with a TTL of 10, in contrast to the 60 of the scripted servers.
  EXPECT_EQ(fixed->TTL, 10u);
  // The replaced name is asked of the servers chosen for the new name.
  auto replaced = f.Lookup("alias.example");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->IPs, std::vector{V4(9, 9, 9, 9)});
  // Covers both lookups so far: the fixed address needed no server, and the alias went to b.
  EXPECT_TRUE(f.S("a").asked.empty());
  auto rc = f.Lookup("nx.example");
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().Text(), "app/dns: returning nil for domain nx.example > rcode: 3");
}

}  // namespace
}  // namespace vorn::app::dns
