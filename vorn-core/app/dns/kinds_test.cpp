// The name-server kinds that answer without a wire protocol (fake DNS), the host table read
// from the cached domain-list file, and what the feature offers around its clients.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/testing.h"
#include "vorn-core/app/dns/dns.h"
#include "vorn-core/app/dns/doh.h"
#include "vorn-core/app/dns/fakedns.h"
#include "vorn-core/app/dns/quic.h"
#include "vorn-core/app/dns/testing/fakepool.h"
#include "vorn-core/app/dns/udp.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/common/strmatcher/geosite.h"
#include "vorn-core/core/instance.h"

namespace vorn::app::dns {
namespace {

using namespace std::chrono_literals;

net::Address Ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return net::Address(net::Address::V4{a, b, c, d}); }
// Builds fc00::last from sixteen raw bytes. Ip6(0) is the base given to the test pool, so Ip6(2)
// is the address at index 2 of its IPv6 half.
net::Address Ip6(uint8_t last) {
  return net::IPAddress(std::vector<uint8_t>{0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last});
}

std::shared_ptr<testing::FakePool> Pool(uint32_t size = 16) {
  return std::make_shared<testing::FakePool>(Ip4(198, 18, 0, 0), size, Ip6(0), size);
}

// Folds two layers of result into one: the loop's own, which tells whether the query ran to its
// end, and the server's answer inside it. A caller cannot tell the two failures apart, so tests
// that care call loop.Run themselves and check both.
base::Result<LookupResult> Ask(base::testkit::Loop& loop, Server& s, std::string name, IPOption o) {
  auto r = loop.Run(s.QueryIP(base::Context::Background(), name, o));
  if (!r) return base::Fail(r.error());
  return *r;
}

TEST(FakeDns, AnswersFromItsPoolAndMapsBack) {
  base::testkit::Loop loop;
  auto pool = Pool();
  FakeDNSServer s(pool);
  EXPECT_EQ(s.Name(), "FakeDNS");
  EXPECT_TRUE(s.IsDisableCache());
  struct Case {
    const char* name;
    IPOption option;
    std::vector<net::Address> want;
  };
  // Addresses are handed out per name in the order names are first asked, the same
  // index in both pools; a name asked again keeps its addresses whatever the families.
  const Case cases[] = {
      {"a.example", {true, true, false}, {Ip4(198, 18, 0, 0), Ip6(0)}},
      {"b.example", {true, false, false}, {Ip4(198, 18, 0, 1)}},
      {"c.example", {false, true, false}, {Ip6(2)}},
      {"a.example", {false, true, false}, {Ip6(0)}},
      {"b.example", {true, true, false}, {Ip4(198, 18, 0, 1), Ip6(1)}},
  };
  // The rows share one pool, so their order matters. a, b and c take index 0, 1 and 2 on their
  // first question. b.example is first asked for IPv4 alone, yet the last row finds Ip6(1) waiting
  // for it: an index is taken in both halves at once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Ask(loop, s, c.name, c.option);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->IPs, c.want);
    EXPECT_EQ(r->TTL, 1u);
  }
  // The reverse look-up that the sniffer and the outbound rely on.
  EXPECT_EQ(pool->GetDomainFromFakeDNS(Ip4(198, 18, 0, 1)), "b.example");
  EXPECT_EQ(pool->GetDomainFromFakeDNS(Ip6(2)), "c.example");
  EXPECT_EQ(pool->GetDomainFromFakeDNS(Ip4(198, 18, 0, 9)), "");
  EXPECT_TRUE(pool->IsIPInIPPool(Ip4(198, 18, 0, 15)));
  EXPECT_FALSE(pool->IsIPInIPPool(Ip4(198, 18, 0, 16)));
  EXPECT_FALSE(pool->IsIPInIPPool(Ip4(10, 0, 0, 1)));
  // Asking for neither family is an empty answer, not a failure of the engine.
  auto none = Ask(loop, s, "a.example", {false, false, false});
  ASSERT_FALSE(none);
  EXPECT_TRUE(vorn::dns::IsEmptyAnswer(none.error()));
}

TEST(FakeDns, AFullPoolStartsAgainAndTheOldNameLosesItsAddress) {
  base::testkit::Loop loop;
  auto pool = Pool(2);
  FakeDNSServer s(pool);
  ASSERT_TRUE(Ask(loop, s, "one.example", {true, false, false}));
  ASSERT_TRUE(Ask(loop, s, "two.example", {true, false, false}));
  auto r = Ask(loop, s, "three.example", {true, false, false});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IPs, std::vector<net::Address>{Ip4(198, 18, 0, 0)});
  EXPECT_EQ(pool->GetDomainFromFakeDNS(Ip4(198, 18, 0, 0)), "three.example");
  // The queries asked for IPv4 alone, yet the IPv6 address at the same index changes hands too. If
  // the two halves were reused separately, a reverse look-up could name different hosts for one
  // index.
  EXPECT_EQ(pool->GetDomainFromFakeDNS(Ip6(0)), "three.example");
  // The evicted name gets a fresh address when it is asked again.
  auto again = Ask(loop, s, "one.example", {true, false, false});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->IPs, std::vector<net::Address>{Ip4(198, 18, 0, 1)});
}

// An engine without the family-aware form; what it answers is set by the test.
class PlainEngine final : public vorn::dns::FakeDNSEngine {
 public:
  std::string GetDomainFromFakeDNS(const net::Address&) override { return ""; }
  // The name is ignored. Servers share the engine by pointer, so a test changes what the next
  // query sees by assigning to `answer`, without building the engine again.
  std::vector<net::Address> GetFakeIPForDomain(const std::string&) override { return answer; }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  std::vector<net::Address> answer;
};

TEST(FakeDns, EngineFormsAndFailures) {
  base::testkit::Loop loop;
  auto plain = std::make_shared<PlainEngine>();
  FakeDNSServer s(plain);
  // The plain form answers both families even when one is asked.
  plain->answer = {Ip4(198, 18, 0, 7), Ip6(7)};
  auto r = Ask(loop, s, "x.example", {true, false, false});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IPs, plain->answer);
  struct Case {
    const char* what;
    std::shared_ptr<vorn::dns::FakeDNSEngine> engine;
    std::vector<net::Address> answer;
    std::string want;
  };
  const Case cases[] = {
      {"no engine", nullptr, {}, "Unable to locate a fake DNS Engine"},
      {"an answer that is not an IP", plain, {net::DomainAddress("x.example")}, "Unable to convert IP to net ip"},
      {"no addresses", plain, {}, "empty response"},
  };
  // The rows reuse `plain`, so its answer has to be set before the query of each row. In the first
  // row the server holds a null engine and that assignment has no effect on the outcome.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plain->answer = c.answer;
    // The engine is passed in at construction, so each row needs a server of its own.
    FakeDNSServer f(c.engine);
    auto got = Ask(loop, f, "x.example", {true, true, false});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
  }
}

// Sets the address's domain and nothing else; NSClient::New picks the server kind from that text,
// so "FakeDNS" here is a kind and not a host to contact.
NameServer NamedServer(const std::string& name) {
  NameServer ns;
  ns.mutable_address()->mutable_address()->set_domain(name);
  return ns;
}

TEST(FakeDns, MadeFromItsAddressWithTheEngineTheCoreHoldsThen) {
  base::testkit::Loop loop;
  auto v = core::New(core::Config());
  ASSERT_TRUE(v) << v.error().Text();
  NSClient::Options o;
  o.ipOption = {true, true, false};
  o.clock = &loop.clock();
  // The context carries the core instance, which is how a server made from configuration alone can
  // find the fake DNS engine registered there.
  o.ctx = core::toContext((*v)->BaseContext(), *v);
  auto noRule = [](std::shared_ptr<strmatcher::Matcher>, uint16_t) {};
  // Made before the core has an engine: the server has none, whatever comes later.
  auto early = NSClient::New(NamedServer("FakeDNS"), o, {}, noRule);
  ASSERT_TRUE(early) << early.error().Text();
  EXPECT_EQ((*early)->Name(), "FakeDNS");
  auto pool = Pool();
  ASSERT_TRUE((*v)->AddFeature(pool));
  // The lower-case spelling also shows that the special name is matched without regard to case.
  auto late = NSClient::New(NamedServer("fakedns"), o, {}, noRule);
  ASSERT_TRUE(late);
  auto a = loop.Run((*early)->QueryIP(base::Context::Background(), "a.example", {true, false, false}));
  ASSERT_TRUE(a);
  // The outer result above says that the loop finished the query; this inner one is the server's
  // refusal. Checking the outer one first keeps a stuck query from passing as the expected error.
  ASSERT_FALSE(*a);
  EXPECT_NE(a->error().Text().find("Unable to locate a fake DNS Engine"), std::string::npos);
  auto b = loop.Run((*late)->QueryIP(base::Context::Background(), "a.example", {true, false, false}));
  ASSERT_TRUE(b);
  ASSERT_TRUE(*b) << b->error().Text();
  EXPECT_EQ((*b)->IPs, std::vector<net::Address>{Ip4(198, 18, 0, 0)});
}

// A name server that answers every name with one address and notes what it was asked.
class OneAnswer final : public Server {
 public:
  explicit OneAnswer(std::string name) : name_(std::move(name)) {}
  bool IsDisableCache() const override { return true; }
  std::string Name() const override { return name_; }
  boost::asio::awaitable<base::Result<LookupResult>> QueryIP(base::Context, std::string domain, IPOption) override {
    asked.push_back(domain);
    co_return LookupResult{{Ip4(192, 0, 2, 1)}, 60};
  }
  std::string name_;
  std::vector<std::string> asked;
};

// The group is built after its last pattern is added and before it is serialized. The checks are
// EXPECT and not ASSERT because a fatal gtest assertion can only be used in a function that
// returns void; after a failure the function goes on and returns what it has.
std::string Serialized(const std::vector<std::pair<std::string, strmatcher::Type>>& patterns) {
  strmatcher::MphMatcherGroup g;
  for (const auto& [p, t] : patterns) EXPECT_TRUE(g.AddPattern(p, t)) << p;
  EXPECT_TRUE(g.Build());
  std::string out;
  EXPECT_TRUE(g.Serialize(out));
  return out;
}

// A cached domain-list file written for one test, named by VORN_MPH_CACHE while it lives.
class CacheFile {
 public:
  // The process id and the test name keep parallel test processes apart. Two objects alive in the
  // same test would share both the path and the environment variable, so a test should hold one at
  // a time.
  explicit CacheFile(const strmatcher::GeoSiteFile& f)
      : path_(std::filesystem::temp_directory_path() /
              ("dns-mph-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before the variable names it.
    std::ofstream(path_, std::ios::binary) << strmatcher::EncodeGeoSiteFile(f);
    ::setenv("VORN_MPH_CACHE", path_.c_str(), 1);
  }
  ~CacheFile() {
    ::unsetenv("VORN_MPH_CACHE");
    // Removing a path that no longer exists returns false and does not throw, which lets a test
    // delete the file early.
    std::filesystem::remove(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

strmatcher::GeoSiteFile HostsFile() {
  strmatcher::GeoSiteFile f;
  // HOSTS is a list of three groups: their ids run on from one group to the next.
  f.Sites["H1"] = Serialized({{"a.example", strmatcher::Type::Domain}});
  f.Sites["H2"] = Serialized({{"b.example", strmatcher::Type::Full}});
  f.Sites["H3"] = Serialized({{"c.example", strmatcher::Type::Full}});
  // Groups and host lists are joined by position, not by name: H1 goes with "first", H2 with
  // "second", H3 with "third". Reordering this list or "_ORDER" alone would give the rules another
  // group's entries.
  f.Deps["HOSTS"] = {"H1", "H2", "H3"};
  f.Hosts["_ORDER"] = {"first", "second", "third"};
  f.Hosts["first"] = {"10.0.0.1", "2001:db8::1", "not-an-ip.example"};
  f.Hosts["second"] = {"#3"};
  f.Hosts["third"] = {"a.example"};
  return f;
}

// Folds "no rule matched" and "matched with no addresses" into the same empty vector. A test that
// must tell them apart has to look at the optional itself, as the d.example check does.
std::vector<net::Address> Found(const base::Result<std::optional<std::vector<net::Address>>>& r) {
  EXPECT_TRUE(r) << r.error().Text();
  return r && *r ? **r : std::vector<net::Address>{};
}

TEST(StaticHostsFromCache, GroupsTakeTheirHostListsInOrder) {
  const std::string file = strmatcher::EncodeGeoSiteFile(HostsFile());
  // The span is a view of `file` and copies nothing, so the string must stay alive and unchanged
  // while the matcher and the host table are read from it.
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  auto m = strmatcher::LoadGeoSiteMatcher(data, "HOSTS");
  ASSERT_TRUE(m) << m.error().Text();
  auto table = strmatcher::LoadGeoSiteHosts(data);
  ASSERT_TRUE(table);
  auto hosts = NewStaticHostsFromCache(*m, *table);
  ASSERT_TRUE(hosts);
  const IPOption both{true, true, false}, v4{true, false, false};
  // The domain entry among addresses is never an answer.
  EXPECT_EQ(Found((*hosts)->Lookup("www.a.example", both)),
            (std::vector<net::Address>{Ip4(10, 0, 0, 1), net::ParseAddress("2001:db8::1")}));
  EXPECT_EQ(Found((*hosts)->Lookup("a.example", v4)), std::vector<net::Address>{Ip4(10, 0, 0, 1)});
  // The second group's ids take the second list: a response code.
  auto code = (*hosts)->Lookup("b.example", both);
  ASSERT_FALSE(code);
  ASSERT_NE(code.error().As<vorn::dns::RCodeError>(), nullptr);
  EXPECT_EQ(code.error().As<vorn::dns::RCodeError>()->Code, 3);
  // The third list is a replacement name, followed into the first group.
  EXPECT_EQ(Found((*hosts)->Lookup("c.example", v4)), std::vector<net::Address>{Ip4(10, 0, 0, 1)});
  auto none = (*hosts)->Lookup("d.example", both);
  // A name without a rule is a success holding an empty optional, not an error, so a caller can
  // tell "not in the table" from a rule that answers with a code.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(StaticHostsFromCache, OneMatcherTakesTheFirstListAndBadCodesCountAsZero) {
  auto single = std::make_shared<strmatcher::MatcherGroup>();
  single->Add(*strmatcher::New(strmatcher::Type::Domain, "a.example"));
  single->Add(*strmatcher::New(strmatcher::Type::Full, "b.example"));
  struct Case {
    const char* what;
    std::map<std::string, std::vector<std::string>> table;
    const char* name;
    std::string want;  // the error text, or the first address
  };
  const Case cases[] = {
      {"every id takes the first list",
       {{"_ORDER", {"x", "y"}}, {"x", {"10.0.0.2"}}, {"y", {"10.0.0.3"}}},
       "b.example",
       "10.0.0.2"},
      {"a code that does not parse is 0", {{"_ORDER", {"x"}}, {"x", {"#no"}}}, "a.example", "empty response"},
      {"no order: rules match and give nothing", {{"x", {"10.0.0.2"}}}, "a.example", "empty response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto hosts = NewStaticHostsFromCache(single, c.table);
    ASSERT_TRUE(hosts);
    auto r = (*hosts)->Lookup(c.name, {true, true, false});
    if (!r) {
      EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    } else {
      ASSERT_TRUE(*r);
      // "Empty response" in a row stands for either form of having nothing to give: an error with
      // that text, as "#no" read as code 0 produces, or a success with an empty list.
      if ((*r)->empty()) {
        EXPECT_EQ(c.want, "empty response");
      } else {
        EXPECT_EQ((*r)->front().String(), c.want);
      }
    }
  }
}

// Members are destroyed in reverse order, so `loop`, declared first, outlives `dns`, which is
// built with the loop's clock.
struct FeatureFixture {
  base::testkit::Loop loop;
  std::map<std::string, std::shared_ptr<OneAnswer>> servers;
  std::shared_ptr<DNS> dns;

  // The last argument to DNS::New replaces the making of real servers: each configured one becomes
  // a OneAnswer named after its address, kept in `servers` for the test to reach. The lambda
  // captures `this`, so the fixture must stay where it is while the feature is being built.
  base::Result<void> Make(const Config& config) {
    auto d = DNS::New(base::Context::Background(), config, {}, loop.clock(), [this](const NameServer& ns) {
      auto s = std::make_shared<OneAnswer>(ns.address().address().domain());
      servers[s->Name()] = s;
      return std::static_pointer_cast<Server>(s);
    });
    if (!d) return base::Fail(d.error());
    dns = *d;
    return base::Ok();
  }
  // Shows the order of clients for a name without sending a query: one with a matching prioritized
  // rule comes before the others.
  std::vector<std::string> Order(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& c : dns->sortClients(name)) out.push_back(c->Name());
    return out;
  }
};

Config HostsAndServers() {
  Config config;
  auto* h = config.add_static_hosts();
  h->set_type(Full);
  h->set_domain("a.example");
  h->add_ip(std::string("\x0a\x09\x09\x09", 4));
  auto* tagged = config.add_name_server();
  tagged->mutable_address()->mutable_address()->set_domain("tagged");
  tagged->set_tag("SRV");
  auto* pd = tagged->add_prioritized_domain();
  pd->set_type(Full);
  pd->set_domain("configured.example");
  auto* other = config.add_name_server();
  other->mutable_address()->mutable_address()->set_domain("other");
  // HostsFile and the tests add no list of this name to the cached file, while "SRV" can have one.
  // That makes this server the one whose configured domain stays in force.
  other->set_tag("NOLIST");
  pd = other->add_prioritized_domain();
  pd->set_type(Full);
  pd->set_domain("mine.example");
  return config;
}

TEST(DnsFeatureCache, TheCachedFileReplacesHostsAndTaggedRules) {
  strmatcher::GeoSiteFile f = HostsFile();
  f.Sites["SRV"] = Serialized({{"listed.example", strmatcher::Type::Domain}});
  // The file has to be written and named in the environment before Make builds the feature below,
  // and it stays in place until the end of the test.
  CacheFile file(f);
  FeatureFixture fx;
  ASSERT_TRUE(fx.Make(HostsAndServers()));
  // The host table comes from the file; the configured mapping is not used.
  auto r = fx.loop.Run(fx.dns->LookupIP(base::Context::Background(), "a.example", {true, false, false}));
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << (*r).error().Text();
  EXPECT_EQ((*r)->IPs, std::vector<net::Address>{Ip4(10, 0, 0, 1)});
  EXPECT_EQ((*r)->TTL, 10u);
  // The tagged server's whole list is its one rule; its configured domain no longer is.
  EXPECT_EQ(fx.Order("x.listed.example"), (std::vector<std::string>{"tagged", "other"}));
  EXPECT_EQ(fx.Order("configured.example"), (std::vector<std::string>{"tagged", "other"}));
  // "other" is configured second, so finding it in front proves that its own rule matched even
  // though a cached file is in use.
  EXPECT_EQ(fx.Order("mine.example"), (std::vector<std::string>{"other", "tagged"}));
  EXPECT_EQ(fx.dns->sortClients("x.listed.example").front()->Domains(), std::vector<std::string>{"[MPH Cache]"});
}

TEST(DnsFeatureCache, WithoutAReadableFileTheConfigurationHolds) {
  {
    CacheFile file(HostsFile());
    // VORN_MPH_CACHE still names the path after this, so the feature meets a file that is missing,
    // not a variable that is unset. Building it must still succeed, with the configured mapping
    // and domains in use.
    std::filesystem::remove(file.path());
    FeatureFixture fx;
    ASSERT_TRUE(fx.Make(HostsAndServers()));
    auto r = fx.loop.Run(fx.dns->LookupIP(base::Context::Background(), "a.example", {true, false, false}));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->IPs, std::vector<net::Address>{Ip4(10, 9, 9, 9)});
    EXPECT_EQ(fx.Order("configured.example"), (std::vector<std::string>{"tagged", "other"}));
    EXPECT_EQ(fx.Order("mine.example"), (std::vector<std::string>{"other", "tagged"}));
  }
}

TEST(DnsFeature, IsOwnLinkByTheClientsTags) {
  FeatureFixture fx;
  Config config = HostsAndServers();
  config.set_tag("FEATURE");
  // Index 1 is the server named "other". Once its tag is cleared, "NOLIST" belongs to no client
  // and must be refused, while "FEATURE" is now accepted through that client.
  config.mutable_name_server(1)->clear_tag();  // takes the feature's tag
  ASSERT_TRUE(fx.Make(config));
  struct Case {
    std::optional<std::string> inbound;
    bool want;
  };
  const Case cases[] = {{"SRV", true}, {"FEATURE", true}, {"NOLIST", false}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    base::Context ctx = base::Context::Background();
    // An inbound with an empty tag and a context with no inbound at all are separate cases;
    // neither counts as the feature's own link.
    if (c.inbound) {
      auto in = std::make_shared<session::Inbound>();
      in->Tag = *c.inbound;
      ctx = session::ContextWithInbound(ctx, in);
    }
    EXPECT_EQ(fx.dns->IsOwnLink(ctx), c.want) << c.inbound.value_or("(none)");
  }
}

// Keeps the context of every datagram sent.
class ContextTransport final : public PacketTransport {
 public:
  // The receiver is dropped, so no reply can ever arrive. The test looks at what is sent and never
  // waits for an answer.
  void SetReceiver(Receiver) override {}
  boost::asio::awaitable<void> Send(base::Context ctx, net::Destination dest, std::vector<uint8_t>) override {
    sent.emplace_back(std::move(ctx), dest);
    co_return;
  }
  std::vector<std::pair<base::Context, net::Destination>> sent;
};

TEST(DnsContext, RoutedQueriesCarryTheirRecordsButNotTheCallersEnd) {
  base::testkit::Loop loop;
  auto t = std::make_shared<ContextTransport>();
  const net::Destination server{Ip4(192, 0, 2, 53), net::Port(53), net::Network::UDP};
  auto s = ClassicNameServer::New(server, t, false, false, 0, {}, loop.clock());
  auto inbound = std::make_shared<session::Inbound>();
  inbound->Tag = "dns-tag";
  auto content = std::make_shared<session::Content>();
  content->Protocol = "dns";
  auto [ctx, cancel] = base::WithCancel(
      session::ContextWithContent(session::ContextWithInbound(base::Context::Background(), inbound), content));
  // Called directly, below QueryIP, so no cache and no waiting caller are involved. Asking for
  // both families sends one query for each, hence the two datagrams expected below.
  s->sendQuery(ctx, nullptr, "a.example.", {true, true, false});
  loop.RunUntilIdle();
  // Cancelled after both datagrams are out. The contexts kept by the transport must still not be
  // done, so they cannot be plain children of the caller's context.
  cancel();
  ASSERT_EQ(t->sent.size(), 2u);
  for (const auto& [sent, dest] : t->sent) {
    EXPECT_EQ(dest, server);
    // The dispatcher link outlives the query that opened it.
    EXPECT_FALSE(sent.Done());
    // Compares pointers: the datagram's context carries the caller's own inbound and content
    // records, not copies with equal fields.
    EXPECT_EQ(session::InboundFromContext(sent), inbound);
    EXPECT_EQ(session::ContentFromContext(sent), content);
    auto access = log::AccessMessageFromContext(sent);
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->From.String(), "DNS");
    EXPECT_EQ(access->To.String(), "udp:192.0.2.53:53");
    EXPECT_EQ(access->Status, "accepted");
    EXPECT_EQ(access->Reason.String(), "");
  }
  // Without records of its own the context has none but the access record.
  base::Context bare = ToDnsContext(base::Context::Background(), "tcp:192.0.2.53:53");
  EXPECT_EQ(session::InboundFromContext(bare), nullptr);
  EXPECT_EQ(session::ContentFromContext(bare), nullptr);
  ASSERT_NE(log::AccessMessageFromContext(bare), nullptr);
  // The content's protocol becomes the given "quic" in place of the caller's "dns", while the
  // inbound record is passed on unchanged. `ctx` is already cancelled here, which does not keep
  // its records from being read.
  base::Context q = QueryContext(ctx, "quic");
  ASSERT_NE(session::ContentFromContext(q), nullptr);
  EXPECT_EQ(session::ContentFromContext(q)->Protocol, "quic");
  EXPECT_TRUE(session::ContentFromContext(q)->SkipDNSResolve);
  EXPECT_EQ(session::InboundFromContext(q), inbound);
}

// Collects the DNS log records of the process.
class DnsLogs final : public log::Handler {
 public:
  // Messages of other types reach the handler as well; the cast gives null for them and they are
  // skipped. The lock is shared with Take.
  void Handle(log::MessagePtr m) override {
    if (auto d = std::dynamic_pointer_cast<const log::DNSLog>(m)) {
      std::lock_guard lk(mu);
      records.push_back(*d);
    }
  }
  // Hands over the records and leaves an empty list in one step under the lock, so a record is
  // neither lost nor returned twice.
  std::vector<log::DNSLog> Take() {
    std::lock_guard lk(mu);
    return std::exchange(records, {});
  }
  std::mutex mu;
  std::vector<log::DNSLog> records;
};

// A caching server whose answers the test files.
class Answering final : public CachedNameserver {
 public:
  Answering(base::Clock& clock, bool serveStale)
      : CachedNameserver(std::make_shared<CacheController>("ANSWERING", false, serveStale, 0, clock)) {}
  std::string Name() const override { return "ANSWERING"; }
  CacheController& getCacheController() override { return *cache_; }
  // Sends nothing and keeps the name, so the query stays waiting until the test calls Answer.
  void sendQuery(base::Context, FailureQueue, std::string domain, IPOption) override { last = domain; }
  // Files the record under the name of the latest sendQuery, so a query must have got that far
  // first. The expiry is counted from the loop's clock, which the test moves by hand.
  void Answer(std::chrono::seconds ttl) {
    auto& c = cache_->clock();
    DnsRequest req;
    req.reqType = msg::kTypeA;
    req.domain = last;
    req.start = c.Now() - 30ms;
    IPRecord rec;
    rec.Expire = c.Now() + ttl;
    rec.IP = {Ip4(192, 0, 2, 7)};
    cache_->updateRecord(req, rec);
  }
  std::string last;
};

// The shared pointers are taken by value and live in the coroutine's frame, so the server and the
// flag outlast the wait even if the caller lets go of them.
boost::asio::awaitable<void> AskInto(std::shared_ptr<Answering> s, std::shared_ptr<bool> done) {
  auto r = co_await s->QueryIP(base::Context::Background(), "a.example", {true, false, false});
  *done = r.has_value();
}

TEST(DnsLog, FetchHitAndStaleAnswersAreRecorded) {
  auto logs = std::make_shared<DnsLogs>();
  log::RegisterHandler(logs);
  base::testkit::Loop loop;
  auto s = std::make_shared<Answering>(loop.clock(), true);
  auto done = std::make_shared<bool>(false);
  (void)loop.Spawn(AskInto(s, done));
  // Lets the query reach sendQuery and start waiting before the clock moves; otherwise the 40ms
  // would pass before it began and Answer would have no name to use.
  loop.RunUntilIdle();
  loop.Advance(40ms);
  s->Answer(10s);
  loop.RunUntilIdle();
  ASSERT_TRUE(*done);
  auto hit = loop.Run(s->QueryIP(base::Context::Background(), "a.example", {true, false, false}));
  ASSERT_TRUE(hit && *hit);
  // The record was filed at 40ms with 10s to live, so it expires at 10.04s. This moves the clock
  // to 11.04s, past the expiry, where the server still answers because it was made with
  // serveStale.
  loop.Advance(11s);
  auto stale = loop.Run(s->QueryIP(base::Context::Background(), "a.example", {true, false, false}));
  ASSERT_TRUE(stale && *stale);
  loop.RunUntilIdle();
  auto got = logs->Take();
  // The handler belongs to the whole process, so it is taken off before the size check, whose
  // failure would leave the test at once.
  log::RegisterHandler(nullptr);
  ASSERT_EQ(got.size(), 3u);
  const char* statuses[] = {"got answer:", "cache HIT:", "cache OPTIMISTE:"};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(statuses[i]);
    EXPECT_EQ(got[i].Server, "ANSWERING");
    EXPECT_EQ(got[i].Domain, "a.example.");
    EXPECT_EQ(got[i].Status, statuses[i]);
    ASSERT_EQ(got[i].Result.size(), 1u);
    EXPECT_EQ(got[i].Result[0].String(), "192.0.2.7");
    EXPECT_FALSE(got[i].Error);
  }
  // The time runs from the query at 0 to the answer at 40ms. It is not the 30ms that Answer puts
  // between the request's start and now.
  EXPECT_EQ(got[0].Elapsed, 40ms);
  EXPECT_EQ(got[0].String(), "ANSWERING got answer: a.example. -> [192.0.2.7] 40ms");
}

TEST(DnsServerKinds, TheAddressPicksTheKind) {
  struct Case {
    std::string address;  // a domain address; else the IP 192.0.2.1
    common::net::Network network;
    std::string want;  // the server's name, or the error
  };
  const Case cases[] = {
      {"https://dns.example/dns-query", common::net::Unknown, "DOH//dns.example"},
      {"HTTPS://dns.example/dns-query", common::net::Unknown, "DOH//dns.example"},
      {"https+local://dns.example:8443/dns-query", common::net::Unknown, "DOHL//dns.example:8443"},
      {"h2c://192.0.2.1/dns-query", common::net::Unknown, "DOH//192.0.2.1"},
      {"h2c+local://[2001:db8::1]:8053/q", common::net::Unknown, "DOHL//[2001:db8::1]:8053"},
      {"tcp://192.0.2.1", common::net::Unknown, "TCP//192.0.2.1:53"},
      {"tcp+local://192.0.2.1:5353", common::net::Unknown, "TCPL//192.0.2.1:5353"},
      {"quic+local://192.0.2.1", common::net::Unknown, "quic+local://192.0.2.1"},
      {"localhost", common::net::Unknown, "localhost"},
      {"FakeDns", common::net::Unknown, "FakeDNS"},
      {"", common::net::Unknown, "UDP:192.0.2.1:53"},
      {"", common::net::TCP, "No available name server could be created from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.empty() ? "ip" : c.address);
    NameServer ns;
    if (c.address.empty()) {
      // The explicit length is needed: the second byte is zero, and a string made from the bare
      // literal would stop after one byte.
      ns.mutable_address()->mutable_address()->set_ip(std::string("\xc0\x00\x02\x01", 4));
    } else {
      ns.mutable_address()->mutable_address()->set_domain(c.address);
    }
    ns.mutable_address()->set_network(c.network);
    NSClient::Options o;
    o.ipOption = {true, true, false};
    // Making the server is all that is tested. No clock or core context is given and no query
    // runs, so a row passes on the kind and the name alone.
    auto made = NSClient::New(ns, o, {}, [](std::shared_ptr<strmatcher::Matcher>, uint16_t) {});
    if (c.want.starts_with("No available")) {
      ASSERT_FALSE(made);
      EXPECT_NE(made.error().Text().find(c.want), std::string::npos) << made.error().Text();
      continue;
    }
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ((*made)->Name(), c.want);
  }
}

TEST(DnsServerKinds, QuicGoesToPort853UnlessTheUrlSaysOtherwise) {
  struct Case {
    const char* url;
    const char* destination;
  };
  const Case cases[] = {{"quic+local://192.0.2.1", "192.0.2.1:853"},
                        {"quic+local://192.0.2.1:8853", "192.0.2.1:8853"},
                        {"QUIC+LOCAL://[2001:db8::1]", "[2001:db8::1]:853"},
                        {"quic+local://dns.example:784/", "dns.example:784"}};
  for (const auto& c : cases) {
    auto s = QUICNameServer::New(c.url, {});
    ASSERT_TRUE(s) << c.url;
    EXPECT_EQ((*s)->Destination(), c.destination) << c.url;
    // The name is the URL exactly as written, with its capitals and trailing slash, while the
    // destination is the parsed host and port with 853 filled in where the URL has none.
    EXPECT_EQ((*s)->Name(), c.url);
  }
  // 99999 is above 65535, the highest port, so the URL is refused when the server is made and not
  // at the first query.
  EXPECT_FALSE(QUICNameServer::New("quic+local://192.0.2.1:99999", {}));
}

// Every line logged while it is registered.
class Lines final : public log::Handler {
 public:
  void Handle(log::MessagePtr m) override {
    std::lock_guard lk(mu);
    lines.push_back(m->String());
  }
  bool Saw(const std::string& text) {
    std::lock_guard lk(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Counts the attempt and then fails, so the number of dials tells a query stopped beforehand from
// one that tried to connect. The counter is shared by value because the coroutine may outlive the
// call that made it.
boost::asio::awaitable<base::Result<base::ConnPtr>> RefusedDial(std::shared_ptr<int> dials) {
  ++*dials;
  co_return base::Fail(base::Error::New("refused"));
}

TEST(DnsDoH, ARoutedServerDoesNotResolveItsOwnHostThroughItself) {
  base::testkit::Loop loop;
  auto lines = std::make_shared<Lines>();
  log::RegisterHandler(lines);
  struct Case {
    bool routed;
    int dials;  // connections the query opens
  };
  // Both queries fail, so the dial count is what separates them. The routed server recognises its
  // own host, although the question has a trailing dot, and gives up with 0 dials; the local one
  // dials once and is refused.
  for (const Case c : {Case{true, 0}, Case{false, 1}}) {
    SCOPED_TRACE(c.routed ? "routed" : "local");
    auto dials = std::make_shared<int>(0);
    DoHNameServer::Options o;
    o.routed = c.routed;
    o.clock = &loop.clock();
    o.dial = [dials](base::Context, net::Destination) { return RefusedDial(dials); };
    auto s = DoHNameServer::New(c.routed ? "https://dns.test/dns-query" : "https+local://dns.test/dns-query", o);
    ASSERT_TRUE(s);
    auto r = loop.Run((*s)->QueryIP(base::Context::Background(), "dns.test.", {true, false, false}));
    ASSERT_TRUE(r) << "the query must end at once";
    EXPECT_FALSE(*r);
    EXPECT_EQ(*dials, c.dials);
  }
  // This line can only come from the routed round: the local server's name begins with "DOHL//",
  // which does not contain "DOH//".
  EXPECT_TRUE(lines->Saw("DOH//dns.test tries to resolve itself! Use IP or set \"hosts\" instead"));
  log::RegisterHandler(nullptr);
}

}  // namespace
}  // namespace vorn::app::dns
