/*
 * Drives the router and its webhooks through their public calls, with made-up requests, scripted
 * name lookups and an in-memory HTTP peer in place of a network. The tests of route picking and
 * rule management use a bare fixture and count lookups to see when a domain strategy asks for one.
 * The webhook tests use a second fixture whose router, peer and clock share one test loop, so time
 * moves only when a test advances it. There, an open webhook is seen by its pending cleanup timer,
 * and a finished close by the state of the spawned task.
 */
#include "vorn-core/app/router/router.h"

#include <gtest/gtest.h>

#include "base/testing/http_peer.h"
#include "base/testing/testing.h"
#include "vorn-core/common/serial/typed_message.h"

namespace vorn::router {
namespace {

using namespace std::chrono_literals;

// A request described by the four fields a test may set. The other getters give fixed answers, TCP
// and port 443 among them, so only conditions on the domain, target IPs or inbound tag can tell
// two of these requests apart.
struct TestContext final : routing::Context {
  std::string domain;
  std::vector<net::Address> target_ips;
  std::string inbound_tag;
  // Set to ask the router not to resolve the domain, even where the strategy would.
  bool skip_dns = false;

  const std::map<std::string, std::string>* GetAttributes() const override { return nullptr; }
  std::string GetInboundTag() const override { return inbound_tag; }
  std::vector<net::Address> GetLocalIPs() const override { return {}; }
  net::Port GetLocalPort() const override { return {}; }
  net::Network GetNetwork() const override { return net::Network::TCP; }
  std::string GetProtocol() const override { return ""; }
  bool GetSkipDNSResolve() const override { return skip_dns; }
  std::vector<net::Address> GetSourceIPs() const override { return {}; }
  net::Port GetSourcePort() const override { return {}; }
  std::string GetTargetDomain() const override { return domain; }
  std::vector<net::Address> GetTargetIPs() const override { return target_ips; }
  net::Port GetTargetPort() const override { return 443; }
  std::string GetUser() const override { return ""; }
  net::Port GetVlessRoute() const override { return {}; }
};

// A DNS client with scripted answers. A domain without an entry fails, and an entry may itself
// hold an error, so a test can choose the failure's text.
struct FakeDns final : dns::Client {
  std::map<std::string, base::Result<std::vector<net::Address>>> answers;
  int queries = 0;
  boost::asio::awaitable<base::Result<dns::LookupResult>> LookupIP(const base::Context&, std::string domain,
                                                                   dns::IPOption) override {
    // Counted before the answer is looked up, so failed lookups count as well; the cases that
    // expect one query after a failure depend on it.
    ++queries;
    auto it = answers.find(domain);
    if (it == answers.end()) co_return base::Fail("no such host");
    if (!it->second) co_return std::unexpected(it->second.error());
    co_return dns::LookupResult{*it->second, 60};
  }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
};

net::Address Addr(std::string_view s) { return net::ParseAddress(s); }

// A rule with one target CIDR and no other condition. The message field takes the raw bytes of the
// address, not its text, hence the parse first.
app::router::RoutingRule IPRule(std::string tag, std::string cidr4, uint32_t prefix) {
  app::router::RoutingRule r;
  r.set_tag(std::move(tag));
  auto* c = r.add_geoip()->add_cidr();
  auto a = Addr(cidr4).IP();
  c->set_ip(std::string(reinterpret_cast<const char*>(a.data()), a.size()));
  c->set_prefix(prefix);
  return r;
}

// A rule on the inbound tag, which can be tested without any target IP. Without a third argument
// its rule tag stays empty, so it can't be removed by name.
app::router::RoutingRule TagRule(std::string tag, std::string inbound, std::string rule_tag = "") {
  app::router::RoutingRule r;
  r.set_tag(std::move(tag));
  r.add_inbound_tag(std::move(inbound));
  r.set_rule_tag(std::move(rule_tag));
  return r;
}

// The router is handed a bare pointer to the DNS client, so the client is declared first and is
// destroyed last.
struct Fixture {
  FakeDns dns;
  Router router{ConditionEnv{}};

  // A failed assertion here only leaves this helper; the calling test runs on with a router that
  // was not set up.
  void Init(Config::DomainStrategy s, std::vector<app::router::RoutingRule> rules) {
    Config c;
    c.set_domain_strategy(s);
    for (auto& r : rules) *c.add_rule() = r;
    ASSERT_TRUE(router.Init(base::Context::Background(), c, &dns).has_value());
  }
  // Folds two results into one: the outer says whether the coroutine finished, the inner whether a
  // rule matched. A pick that never finishes is recorded as a test failure and also returned as an
  // error, so the caller has no empty value to read.
  base::Result<std::shared_ptr<routing::Route>> Pick(std::shared_ptr<routing::Context> ctx) {
    auto r = base::testkit::RunCo(router.PickRoute(std::move(ctx)));
    EXPECT_TRUE(r.has_value()) << "the pick did not finish";
    return r ? std::move(*r) : base::Fail("unfinished");
  }
};

std::shared_ptr<TestContext> Ctx(std::string domain, std::vector<net::Address> ips = {}) {
  auto c = std::make_shared<TestContext>();
  c->domain = std::move(domain);
  c->target_ips = std::move(ips);
  return c;
}

// No matching rule is an error, while a matching rule without a target is a success with an empty
// outbound tag. Callers have to keep the two apart.
TEST(Router, EmptyRulesAndEmptyTag) {
  Fixture f;
  f.Init(Config::AsIs, {});
  auto r = f.Pick(Ctx("example.com"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("not enough information for making a decision"), std::string::npos);

  Fixture g;
  app::router::RoutingRule no_target;
  no_target.add_inbound_tag("tun");
  g.Init(Config::AsIs, {no_target});
  auto c = Ctx("example.com");
  c->inbound_tag = "tun";
  auto route = g.Pick(c);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ((*route)->GetOutboundTag(), "");
}

TEST(Router, DomainStrategies) {
  struct Case {
    const char* name;
    Config::DomainStrategy strategy;
    std::shared_ptr<TestContext> ctx;
    // What the DNS client holds for cn.example; without a value the client knows no domain at all.
    std::optional<base::Result<std::vector<net::Address>>> answer;
    std::string want;  // outbound tag, or "" for no route
    int queries;
  };
  auto skip = Ctx("cn.example");
  skip->skip_dns = true;
  std::vector<Case> cases;
  cases.push_back(
      {"AsIs never resolves", Config::AsIs, Ctx("cn.example"), std::vector<net::Address>{Addr("10.1.1.1")}, "", 0});
  cases.push_back({"IpIfNonMatch second pass", Config::IpIfNonMatch, Ctx("cn.example"),
                   std::vector<net::Address>{Addr("10.1.1.1")}, "direct", 1});
  cases.push_back({"IpIfNonMatch IP target", Config::IpIfNonMatch, Ctx("", {Addr("192.0.2.1")}), std::nullopt, "", 0});
  cases.push_back(
      {"IpIfNonMatch skip flag", Config::IpIfNonMatch, skip, std::vector<net::Address>{Addr("10.1.1.1")}, "", 0});
  cases.push_back({"IpOnDemand resolves", Config::IpOnDemand, Ctx("cn.example"),
                   std::vector<net::Address>{Addr("10.1.1.1")}, "direct", 1});
  cases.push_back({"IpOnDemand failure uses own IPs", Config::IpOnDemand, Ctx("cn.example", {Addr("10.9.9.9")}),
                   base::Result<std::vector<net::Address>>(base::Fail("servfail")), "direct", 1});
  cases.push_back({"IpOnDemand total failure asks once", Config::IpOnDemand, Ctx("cn.example"),
                   base::Result<std::vector<net::Address>>(base::Fail("servfail")), "", 1});
  for (auto& c : cases) {
    // A new fixture for each case, so the query count starts at zero.
    Fixture f;
    if (c.answer) f.dns.answers.emplace("cn.example", *c.answer);
    // Two IP rules: after a total failure the second sees an empty list without a new query.
    f.Init(c.strategy, {IPRule("direct", "10.0.0.0", 8), IPRule("other", "172.16.0.0", 12)});
    auto r = f.Pick(c.ctx);
    // In this table an empty tag stands for a failed pick, not for a route whose tag is empty.
    if (c.want.empty()) {
      EXPECT_FALSE(r.has_value()) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ((*r)->GetOutboundTag(), c.want) << c.name;
    }
    EXPECT_EQ(f.dns.queries, c.queries) << c.name;
  }
}

// The inbound tag rule comes first and holds, so the IP rule behind it is not reached. The domain
// has an answer ready, which makes the zero count show that the lookup was left out and not that
// it failed.
TEST(Router, IpOnDemandResolvesOnlyWhenAsked) {
  Fixture f;
  f.dns.answers.emplace("a.example", std::vector<net::Address>{Addr("10.1.1.1")});
  f.Init(Config::IpOnDemand, {TagRule("t", "tun"), IPRule("direct", "10.0.0.0", 8)});
  auto c = Ctx("a.example");
  c->inbound_tag = "tun";
  auto r = f.Pick(c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->GetOutboundTag(), "t");
  EXPECT_EQ(f.dns.queries, 0);
}

// Rule changes by rule tag: what is removed, what is refused, and that a refused change leaves the
// list as it was.
TEST(Router, ManagementOperations) {
  Fixture f;
  f.Init(Config::AsIs, {TagRule("a", "in1", "dup"), TagRule("b", "in2", "dup"), TagRule("c", "in3", "keep")});
  EXPECT_TRUE(f.router.RuleExists("dup"));
  EXPECT_FALSE(f.router.RuleExists(""));
  // Removes every rule with this tag, not just the first: of the three rules only "keep" is left.
  // An unknown tag is no error, but an empty one is.
  ASSERT_TRUE(f.router.RemoveRule("dup").has_value());
  EXPECT_FALSE(f.router.RuleExists("dup"));
  EXPECT_TRUE(f.router.RemoveRule("unknown").has_value());
  EXPECT_TRUE(f.router.RemoveRule("").error().Text().ends_with("empty tag name!"));
  ASSERT_EQ(f.router.ListRule().size(), 1u);

  // A failed reload keeps the rules in force, appending or replacing.
  Config bad;
  *bad.add_rule() = TagRule("d", "in4", "new");
  // The rule before this one is valid, so the reload fails halfway through its input. Neither rule
  // may show up in the list afterwards.
  bad.add_rule()->set_tag("only-a-tag");
  for (bool append : {true, false}) {
    auto r = f.router.ReloadRules(bad, append);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("this rule has no effective fields"), std::string::npos);
    auto list = f.router.ListRule();
    ASSERT_EQ(list.size(), 1u) << append;
    EXPECT_EQ(list[0]->GetRuleTag(), "keep");
  }
  Config dup;
  *dup.add_rule() = TagRule("e", "in5", "keep");
  // When appending, new rule tags are checked against the rules already in force, here "keep".
  EXPECT_TRUE(f.router.ReloadRules(dup, true).error().Text().ends_with("duplicate ruleTag keep"));

  Config good;
  *good.add_rule() = TagRule("f", "in6", "fresh");
  // AddRule takes a whole routing config in the typed message, not a single rule; the last check
  // passes a bare rule and gets the type error.
  auto typed = serial::ToTypedMessage(&good);
  // Without appending, the new config replaces the list, so "keep" is gone and one rule remains.
  ASSERT_TRUE(f.router.AddRule(*typed, false).has_value());
  auto list = f.router.ListRule();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->GetOutboundTag(), "f");
  auto other = serial::ToTypedMessage(&*good.mutable_rule(0));
  EXPECT_TRUE(f.router.AddRule(*other, true).error().Text().ends_with("AddRule: config type error"));
}

// A router whose webhooks post to an in-memory HTTP peer on the test loop's clock.
struct HookedRouter {
  // The peer and the router's webhooks use this loop's clock, so the loop is declared first and
  // outlives them.
  base::testkit::Loop loop;
  base::testkit::HttpPeerPtr peer = base::testkit::HttpPeer::New({.clock = &loop.clock()});
  FakeDns dns;
  std::unique_ptr<Router> router;

  HookedRouter() {
    WebhookOptions opts;
    opts.clock = &loop.clock();
    opts.dial = peer->Dialer();
    router = std::make_unique<Router>(ConditionEnv{}, base::FastIntn, std::move(opts));
  }
  // Advances the clock by the full bound given to Close, so a post that still hangs can't keep the
  // close from finishing. A test may have reset the router already, and then only the peer is left
  // to close.
  ~HookedRouter() {
    if (router) {
      auto closing = loop.Spawn(router->Close(10s));
      loop.Advance(10s);
      EXPECT_TRUE(closing.Done());
    }
    peer->Close();
  }
  // The cleanup timers of the webhooks still open (each has a suppression window).
  size_t OpenHooks() {
    // Lets new cleanup tasks set their timers and closed ones drop theirs before counting. The
    // count takes in each timer on the clock, so the tests call this while no post is running.
    loop.RunUntilIdle();
    return loop.clock().Pending();
  }
};

// The deduplication window is what gives the webhook a cleanup timer; with a window of zero
// OpenHooks would not see it.
app::router::RoutingRule HookRule(std::string tag, std::string inbound, std::string rule_tag) {
  auto r = TagRule(std::move(tag), std::move(inbound), std::move(rule_tag));
  r.mutable_webhook()->set_url("http://hook.example/events");
  r.mutable_webhook()->set_deduplication(60);
  return r;
}

Config Rules(std::vector<app::router::RoutingRule> rules) {
  Config c;
  for (auto& r : rules) *c.add_rule() = std::move(r);
  return c;
}

// The posted event carries the outbound tag that was picked, also when a balancer picked it and
// the rule has no tag of its own.
TEST(Router, WebhookReportsThePick) {
  HookedRouter f;
  f.peer->Set("/events", base::testkit::HttpReply::Status(204));
  auto lb = Rules({HookRule("", "in-lb", "lb-rule"), HookRule("direct", "in", "r"), TagRule("quiet", "in2")});
  lb.mutable_rule(0)->set_balancing_tag("lb");
  auto* b = lb.add_balancing_rule();
  b->set_tag("lb");
  // No outbound has this prefix, so the balancer falls back to "picked".
  b->add_outbound_selector("none-");
  b->set_fallback_tag("picked");
  ASSERT_TRUE(f.router->Init(base::Context::Background(), lb, &f.dns).has_value());
  struct Case {
    std::string inbound, want_tag;
  } cases[] = {{"in", "direct"}, {"in2", ""}, {"in-lb", "picked"}};
  for (const auto& tc : cases) {
    auto c = Ctx("example.com");
    c->inbound_tag = tc.inbound;
    // The peer keeps the requests of earlier rounds, so each round checks only what it added.
    const size_t before = f.peer->Requests().size();
    auto route = f.loop.Run(f.router->PickRoute(c));
    ASSERT_TRUE(route && *route) << tc.inbound;
    // The pick does not wait for the post, which runs as its own task and needs this turn of the
    // loop to reach the peer.
    f.loop.RunUntilIdle();
    auto got = f.peer->Requests();
    if (tc.want_tag.empty()) {
      EXPECT_EQ(got.size(), before) << "a rule without a webhook posts nothing";
      continue;
    }
    ASSERT_EQ(got.size(), before + 1) << tc.inbound;
    EXPECT_NE(got.back().body.find("\"outboundTag\":\"" + tc.want_tag + "\""), std::string::npos) << got.back().body;
    EXPECT_NE(got.back().body.find("\"inboundTag\":\"" + tc.inbound + "\""), std::string::npos) << got.back().body;
    EXPECT_NE(got.back().body.find("\"destination\":\"example.com:443\""), std::string::npos) << got.back().body;
  }
}

// Every way a rule goes closes its webhook; the webhooks of the rules that stay keep running.
TEST(Router, DroppedRulesCloseTheirWebhooks) {
  // A rule with a webhook whose balancer does not exist, so building it fails.
  auto missing_balancer = [] {
    auto r = HookRule("", "in9", "lost");
    r.clear_tag();
    r.set_balancing_tag("nowhere");
    return r;
  };
  struct Case {
    const char* name;
    std::function<base::Result<void>(Router&)> action;
    bool ok;
    size_t open;  // webhooks still open after the action
  } cases[] = {
      {"remove one", [](Router& r) { return r.RemoveRule("a"); }, true, 1},
      {"remove unknown", [](Router& r) { return r.RemoveRule("zzz"); }, true, 2},
      {"replace", [](Router& r) { return r.ReloadRules(Rules({TagRule("c", "in3")}), false); }, true, 0},
      {"replace with a hook", [](Router& r) { return r.ReloadRules(Rules({HookRule("c", "in3", "c")}), false); }, true,
       1},
      {"append", [](Router& r) { return r.ReloadRules(Rules({HookRule("c", "in3", "c")}), true); }, true, 3},
      {"append, duplicate rule tag",
       [](Router& r) {
         return r.ReloadRules(Rules({HookRule("c", "in3", "c"), HookRule("d", "in4", "a")}), true);
       },
       false, 2},
      {"append, missing balancer",
       [&](Router& r) {
         return r.ReloadRules(Rules({HookRule("c", "in3", "c"), missing_balancer()}), true);
       },
       false, 2},
      {"replace, missing balancer",
       [&](Router& r) {
         return r.ReloadRules(Rules({HookRule("c", "in3", "c"), missing_balancer()}), false);
       },
       false, 2},
      {"close", [](Router& r) { return r.Close(); }, true, 0},
  };
  // Each case starts with two open webhooks, "a" and "b". Appending one makes three, replacing
  // both with one leaves one, and a failed reload has to end at two again: the webhooks it built
  // are closed and the old ones are not.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HookedRouter f;
    ASSERT_TRUE(
        f.router
            ->Init(base::Context::Background(), Rules({HookRule("x", "in1", "a"), HookRule("y", "in2", "b")}), &f.dns)
            .has_value());
    ASSERT_EQ(f.OpenHooks(), 2u);
    EXPECT_EQ(tc.action(*f.router).has_value(), tc.ok);
    EXPECT_EQ(f.OpenHooks(), tc.open);
  }

  // A failed Init closes the webhooks it built, that of the failing rule too.
  HookedRouter f;
  // The first rule is valid and its webhook was already built when the second one failed.
  EXPECT_FALSE(
      f.router->Init(base::Context::Background(), Rules({HookRule("x", "in1", "a"), missing_balancer()}), &f.dns));
  EXPECT_EQ(f.OpenHooks(), 0u);
}

// A router that goes without being closed stops its webhooks' cleanup all the same.
TEST(Router, DestroyedRouterStopsItsWebhooks) {
  // Once the router is reset, the fixture's destructor skips its own close, so the timer can only
  // have gone through the router's destructor.
  HookedRouter f;
  ASSERT_TRUE(f.router->Init(base::Context::Background(), Rules({HookRule("x", "in1", "a")}), &f.dns).has_value());
  ASSERT_EQ(f.OpenHooks(), 1u);
  f.router.reset();
  EXPECT_EQ(f.OpenHooks(), 0u);
}

// The router's close waits for the posts of a webhook whose rule was removed earlier.
TEST(Router, CloseWaitsForPostsOfRemovedRules) {
  HookedRouter f;
  base::testkit::HttpReply hang;
  // The peer takes the request and never answers, which keeps the post in flight.
  hang.hang = true;
  f.peer->Set("/events", hang);
  ASSERT_TRUE(f.router->Init(base::Context::Background(), Rules({HookRule("x", "in1", "a")}), &f.dns).has_value());
  auto c = Ctx("example.com");
  c->inbound_tag = "in1";
  ASSERT_TRUE(f.loop.Run(f.router->PickRoute(c)).has_value());
  ASSERT_EQ(f.peer->Requests().size(), 1u);
  // The rule leaves the list here, so the router can find the running post only among the webhooks
  // it closed earlier.
  ASSERT_TRUE(f.router->RemoveRule("a").has_value());
  auto closing = f.loop.Spawn(f.router->Close(10s));
  f.loop.RunUntilIdle();
  EXPECT_FALSE(closing.Done());
  // Five seconds is the webhook's own post timeout, well short of the bound of ten. The close
  // therefore ends because the post ended, not because the bound ran out.
  f.loop.Advance(5s);
  ASSERT_TRUE(closing.Done());
  EXPECT_TRUE(closing.Take().has_value());
}

}  // namespace
}  // namespace vorn::router
