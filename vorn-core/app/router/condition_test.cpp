/*
 * Runs routing rules through BuildCondition and checks which requests the resulting chain accepts.
 * A test fills a RoutingRule, builds it directly or through MustBuild, then changes single fields
 * of one FakeContext between Apply calls, so that a changed answer has one cause. Failed builds
 * are checked by their error text. What a chain takes from outside comes in through ConditionEnv,
 * which lets the tests supply a process table and cache files of their own.
 */
#include "vorn-core/app/router/condition.h"

#include <gtest/gtest.h>

#include <fstream>

#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/strmatcher/geosite.h"

namespace vorn::router {
namespace {

struct FakeContext final : routing::Context {
  std::optional<std::map<std::string, std::string>> attrs;
  std::string inbound_tag, protocol, domain, user;
  std::vector<net::Address> local_ips, source_ips, target_ips;
  net::Port local_port, source_port, target_port, vless_route;
  net::Network network = net::Network::TCP;

  // Null stands for a request without attributes, which differs from an empty map; the attribute
  // test relies on it after attrs.reset().
  const std::map<std::string, std::string>* GetAttributes() const override { return attrs ? &*attrs : nullptr; }
  std::string GetInboundTag() const override { return inbound_tag; }
  std::vector<net::Address> GetLocalIPs() const override { return local_ips; }
  net::Port GetLocalPort() const override { return local_port; }
  net::Network GetNetwork() const override { return network; }
  std::string GetProtocol() const override { return protocol; }
  bool GetSkipDNSResolve() const override { return false; }
  std::vector<net::Address> GetSourceIPs() const override { return source_ips; }
  net::Port GetSourcePort() const override { return source_port; }
  std::string GetTargetDomain() const override { return domain; }
  std::vector<net::Address> GetTargetIPs() const override { return target_ips; }
  net::Port GetTargetPort() const override { return target_port; }
  std::string GetUser() const override { return user; }
  net::Port GetVlessRoute() const override { return vless_route; }
};

net::Address Addr(std::string_view s) { return net::ParseAddress(s); }

// Takes the rule by value because BuildCondition empties the IP and domain lists it consumes; the
// caller's rule stays whole. The default env has no process look-up and no cached domain file.
std::unique_ptr<ConditionChan> MustBuild(RoutingRule rule, const ConditionEnv& env = {}) {
  auto c = BuildCondition(rule, env);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return c ? std::move(*c) : nullptr;
}

TEST(BuildCondition, NoEffectiveFields) {
  RoutingRule rule;
  rule.set_tag("direct");
  ConditionEnv env;
  auto c = BuildCondition(rule, env);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Text().find("this rule has no effective fields"), std::string::npos);
  EXPECT_EQ(errors::GetSeverity(c.error()), log::Severity::Warning);
}

TEST(BuildCondition, TagsProtocolsAndUsers) {
  // An empty tag still counts as a field, so the rule builds, but its condition must not hold even
  // when the inbound tag is empty too.
  RoutingRule empty_tags;
  empty_tags.add_inbound_tag("");
  auto never = MustBuild(empty_tags);
  FakeContext ctx;
  ctx.inbound_tag = "";
  EXPECT_FALSE(never->Apply(ctx));
  ctx.inbound_tag = "x";
  EXPECT_FALSE(never->Apply(ctx));

  RoutingRule protos;
  protos.add_protocol("tls");
  auto p = MustBuild(protos);
  // A protocol entry is expected to match as a prefix: "tls" accepts "tls13", while an empty
  // protocol is refused.
  for (auto [proto, want] :
       std::vector<std::pair<std::string, bool>>{{"tls", true}, {"tls13", true}, {"http1", false}, {"", false}}) {
    ctx.protocol = proto;
    EXPECT_EQ(p->Apply(ctx), want) << proto;
  }

  RoutingRule users;
  users.add_user_email("regexp:@corp\\.");
  // With nothing after the prefix, the entry is taken as a literal user name. It must match the
  // user "regexp:" and must not act as an empty pattern, which would also let "alicex" through.
  users.add_user_email("regexp:");
  users.add_user_email("alice");
  auto u = MustBuild(users);
  for (auto [email, want] : std::vector<std::pair<std::string, bool>>{
           {"bob@corp.example", true}, {"regexp:", true}, {"alice", true}, {"alicex", false}, {"", false}}) {
    ctx.user = email;
    EXPECT_EQ(u->Apply(ctx), want) << email;
  }
}

TEST(BuildCondition, PortsNetworksAttributes) {
  RoutingRule rule;
  auto* r = rule.mutable_port_list()->add_range();
  r->set_from(443);
  r->set_to(0x10000 + 444);  // the low 16 bits count
  rule.add_networks(common::net::TCP);
  (*rule.mutable_attributes())["Host"] = "^api\\.";
  auto c = MustBuild(rule);
  FakeContext ctx;
  ctx.target_port = 444;
  // The rule says "Host" and the request "HOST": attribute names are compared without regard to
  // case.
  ctx.attrs = std::map<std::string, std::string>{{"HOST", "api.example"}};
  EXPECT_TRUE(c->Apply(ctx));
  ctx.target_port = 445;
  EXPECT_FALSE(c->Apply(ctx));
  // Port 443 is back inside the range 443 to 444, so the refusal below can only come from the
  // network.
  ctx.target_port = 443;
  ctx.network = net::Network::UDP;
  EXPECT_FALSE(c->Apply(ctx));
  ctx.network = net::Network::TCP;
  // The pattern is anchored with ^, so "api." further into the value does not count.
  ctx.attrs = std::map<std::string, std::string>{{"host", "www.api.example"}};
  EXPECT_FALSE(c->Apply(ctx));
  ctx.attrs.reset();
  EXPECT_FALSE(c->Apply(ctx));

  RoutingRule empty_ports;
  // Merely touching the field marks it as present. An empty port list therefore gives a condition
  // that never holds, not a rule without fields.
  empty_ports.mutable_source_port_list();
  auto never = MustBuild(empty_ports);
  EXPECT_FALSE(never->Apply(ctx));

  RoutingRule bad;
  (*bad.mutable_attributes())["k"] = "(";
  ConditionEnv env;
  EXPECT_FALSE(BuildCondition(bad, env).has_value());
  RoutingRule bad_net;
  bad_net.add_networks(static_cast<common::net::Network>(9));
  EXPECT_FALSE(BuildCondition(bad_net, env).has_value());
}

TEST(BuildCondition, DomainsAndIPs) {
  RoutingRule rule;
  auto* d = rule.add_domain();
  d->set_type(app::router::Domain::RootDomain);
  d->set_value("Example.com");
  auto* bad = rule.add_domain();
  bad->set_type(app::router::Domain::Regex);
  bad->set_value("(");  // skipped with a log line
  auto c = MustBuild(rule);
  FakeContext ctx;
  // The root-domain entry covers the name itself and its subdomains, but only at a label boundary,
  // so "badexample.com" fails. Letter case differs on both sides and must not matter.
  for (auto [name, want] : std::vector<std::pair<std::string, bool>>{
           {"WWW.example.com", true}, {"example.com", true}, {"badexample.com", false}, {"", false}}) {
    ctx.domain = name;
    EXPECT_EQ(c->Apply(ctx), want) << name;
  }

  RoutingRule ips;
  auto* g = ips.add_geoip();
  auto* cidr = g->add_cidr();
  cidr->set_ip(std::string("\x0a\x00\x00\x00", 4));
  cidr->set_prefix(8);
  ConditionEnv none;
  // Called directly, not through MustBuild, since the check below looks at the very rule that was
  // consumed.
  auto built = BuildCondition(ips, none);
  ASSERT_TRUE(built.has_value());
  auto& m = *built;
  EXPECT_TRUE(ips.geoip().empty());  // released once built
  ctx.target_ips = {Addr("192.0.2.1"), Addr("10.2.3.4")};
  EXPECT_TRUE(m->Apply(ctx));
  ctx.target_ips = {Addr("192.0.2.1")};
  EXPECT_FALSE(m->Apply(ctx));
  ctx.target_ips = {};
  EXPECT_FALSE(m->Apply(ctx));

  RoutingRule cached;
  cached.set_rule_tag("none");
  *cached.add_domain() = *d;
  ConditionEnv env;
  // When a cache path is set and cannot be read, the build fails; the rule's own valid domain
  // entry is no fallback.
  env.mph_cache = "/nonexistent/cache.dat";
  auto e = BuildCondition(cached, env);
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().Text().find("failed to build domain condition from cached MphDomainMatcher"), std::string::npos);
}

// With the cached domain-list file set, a domain rule takes the list of its rule tag from the
// file and ignores its own entries.
TEST(BuildCondition, CachedDomainListFile) {
  auto group = [](std::string domain) {
    strmatcher::MphMatcherGroup g;
    EXPECT_TRUE(g.AddPattern(domain, strmatcher::Type::Domain).has_value());
    EXPECT_TRUE(g.Build().has_value());
    std::string out;
    EXPECT_TRUE(g.Serialize(out).has_value());
    return out;
  };
  strmatcher::GeoSiteFile f;
  f.Sites["cn"] = group("cn.example");
  f.Sites["ads"] = group("ads.example");
  // List "cn" depends on "ads", which is why a rule tagged "cn" also accepts "ads.example" below.
  f.Deps["cn"] = {"ads"};
  const std::string dir = ::testing::TempDir();
  const std::string good = dir + "/route_cache_good.dat", bad = dir + "/route_cache_bad.dat";
  {
    // Both streams are temporaries, closed at the end of their statement, so the files are
    // complete before a rule reads them.
    std::ofstream(good, std::ios::binary) << strmatcher::EncodeGeoSiteFile(f);
    std::ofstream(bad, std::ios::binary) << "not a domain-list file";
  }
  struct Case {
    std::string path, rule_tag;
    std::string want_error;  // empty: the rule builds
  };
  // The error text tells a file that cannot be opened (space after "file:") from one whose content
  // cannot be decoded (no space).
  const Case cases[] = {
      {good, "cn", ""},
      {good, "", "matcher not found for: "},
      {good, "missing", "matcher not found for: missing"},
      {bad, "cn", "failed to load file:" + bad},
      {dir + "/route_cache_none.dat", "cn", "failed to load file: " + dir + "/route_cache_none.dat"},
  };
  for (const auto& c : cases) {
    RoutingRule rule;
    rule.set_rule_tag(c.rule_tag);
    auto* d = rule.add_domain();
    d->set_type(app::router::Domain::Full);
    d->set_value("own.example");  // never used
    ConditionEnv env;
    env.mph_cache = c.path;
    auto built = BuildCondition(rule, env);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(built.has_value()) << c.want_error;
      // The outer message and the underlying cause must both appear in the one error text.
      EXPECT_NE(built.error().Text().find("failed to build domain condition from cached MphDomainMatcher"),
                std::string::npos);
      EXPECT_NE(built.error().Text().find(c.want_error), std::string::npos) << built.error().Text();
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    FakeContext ctx;
    for (auto [name, want] : std::vector<std::pair<std::string, bool>>{
             {"www.CN.example", true}, {"ads.example", true}, {"own.example", false}, {"example", false}}) {
      ctx.domain = name;
      EXPECT_EQ((*built)->Apply(ctx), want) << name;
    }
  }
}

TEST(BuildCondition, ProcessNames) {
  RoutingRule rule;
  for (const char* p : {"chrome.exe", "Tool.EXE", "C:\\Apps\\", "C:\\bin\\x.exe", "self/", "vorn/"})
    rule.add_process(p);
  ConditionEnv env;
  env.self_pid = 77;
  env.executable_path = [] { return base::Result<std::string>("C:/prog/tov.exe"); };
  // The key doubles as process id and source port. Process 1 matches because "chrome.exe" loses
  // its ".exe", while "Tool.EXE" keeps its ending and so misses process 3, named "Tool". Process 4
  // lies below the listed folder, and 5 has the listed path once backslashes become slashes. Only
  // self_pid can explain 77, and only executable_path can explain 8.
  std::map<uint32_t, ProcessInfo> procs = {{1, {1, "chrome", "C:/x/chrome.exe"}}, {2, {2, "Tool.EXE", "C:/y/Tool.EXE"}},
                                           {3, {3, "Tool", "C:/y/Tool.exe"}},     {4, {4, "a", "C:/Apps/sub/a.exe"}},
                                           {5, {5, "x", "C:/bin/x.exe"}},         {6, {6, "z", "C:/z/z.exe"}},
                                           {77, {77, "q", "C:/q.exe"}},           {8, {8, "tov", "C:/prog/tov.exe"}}};
  env.find_process = [&](const net::Destination& src) -> base::Result<ProcessInfo> {
    // A failed look-up must make the condition false and not break the request.
    if (src.Port.Value() == 9999) return base::Fail(net::ErrSourceNotLocal());
    return procs.at(src.Port.Value());
  };
  auto c = MustBuild(rule, env);
  FakeContext ctx;
  ctx.source_ips = {Addr("127.0.0.1")};
  for (auto [port, want] : std::vector<std::pair<int, bool>>{
           {1, true}, {2, true}, {3, false}, {4, true}, {5, true}, {6, false}, {77, true}, {8, true}, {9999, false}}) {
    ctx.source_port = static_cast<uint16_t>(port);
    EXPECT_EQ(c->Apply(ctx), want) << port;
  }
  // Port 1 matched above, so the two refusals that follow come from the network type and then from
  // the missing source address.
  ctx.source_port = 1;
  ctx.network = net::Network::UNIX;
  EXPECT_FALSE(c->Apply(ctx));
  ctx.network = net::Network::TCP;
  ctx.source_ips = {};
  EXPECT_FALSE(c->Apply(ctx));
}

}  // namespace
}  // namespace vorn::router
