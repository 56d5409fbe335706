#include "vorn-core/app/router/router.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "vorn-core/common/serial/typed_message.h"

namespace vorn::router {
namespace {

struct TestContext final : routing::Context {
  std::string domain;
  std::vector<net::Address> target_ips;
  std::string inbound_tag;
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

struct FakeDns final : dns::Client {
  std::map<std::string, base::Result<std::vector<net::Address>>> answers;
  int queries = 0;
  boost::asio::awaitable<base::Result<dns::LookupResult>> LookupIP(const base::Context&, std::string domain,
                                                                   dns::IPOption) override {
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

app::router::RoutingRule IPRule(std::string tag, std::string cidr4, uint32_t prefix) {
  app::router::RoutingRule r;
  r.set_tag(std::move(tag));
  auto* c = r.add_geoip()->add_cidr();
  auto a = Addr(cidr4).IP();
  c->set_ip(std::string(reinterpret_cast<const char*>(a.data()), a.size()));
  c->set_prefix(prefix);
  return r;
}

app::router::RoutingRule TagRule(std::string tag, std::string inbound, std::string rule_tag = "") {
  app::router::RoutingRule r;
  r.set_tag(std::move(tag));
  r.add_inbound_tag(std::move(inbound));
  r.set_rule_tag(std::move(rule_tag));
  return r;
}

struct Fixture {
  FakeDns dns;
  Router router{ConditionEnv{}};

  void Init(Config::DomainStrategy s, std::vector<app::router::RoutingRule> rules) {
    Config c;
    c.set_domain_strategy(s);
    for (auto& r : rules) *c.add_rule() = r;
    ASSERT_TRUE(router.Init(base::Context::Background(), c, &dns).has_value());
  }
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
    Fixture f;
    if (c.answer) f.dns.answers.emplace("cn.example", *c.answer);
    // Two IP rules: after a total failure the second sees an empty list without a new query.
    f.Init(c.strategy, {IPRule("direct", "10.0.0.0", 8), IPRule("other", "172.16.0.0", 12)});
    auto r = f.Pick(c.ctx);
    if (c.want.empty()) {
      EXPECT_FALSE(r.has_value()) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ((*r)->GetOutboundTag(), c.want) << c.name;
    }
    EXPECT_EQ(f.dns.queries, c.queries) << c.name;
  }
}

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

TEST(Router, ManagementOperations) {
  Fixture f;
  f.Init(Config::AsIs, {TagRule("a", "in1", "dup"), TagRule("b", "in2", "dup"), TagRule("c", "in3", "keep")});
  EXPECT_TRUE(f.router.RuleExists("dup"));
  EXPECT_FALSE(f.router.RuleExists(""));
  ASSERT_TRUE(f.router.RemoveRule("dup").has_value());
  EXPECT_FALSE(f.router.RuleExists("dup"));
  EXPECT_TRUE(f.router.RemoveRule("unknown").has_value());
  EXPECT_TRUE(f.router.RemoveRule("").error().Text().ends_with("empty tag name!"));
  ASSERT_EQ(f.router.ListRule().size(), 1u);

  // A failed reload keeps the rules in force, appending or replacing.
  Config bad;
  *bad.add_rule() = TagRule("d", "in4", "new");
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
  EXPECT_TRUE(f.router.ReloadRules(dup, true).error().Text().ends_with("duplicate ruleTag keep"));

  Config good;
  *good.add_rule() = TagRule("f", "in6", "fresh");
  auto typed = serial::ToTypedMessage(&good);
  ASSERT_TRUE(f.router.AddRule(*typed, false).has_value());
  auto list = f.router.ListRule();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->GetOutboundTag(), "f");
  auto other = serial::ToTypedMessage(&*good.mutable_rule(0));
  EXPECT_TRUE(f.router.AddRule(*other, true).error().Text().ends_with("AddRule: config type error"));
}

}  // namespace
}  // namespace vorn::router
