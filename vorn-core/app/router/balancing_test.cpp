// Balancers and their strategies over a fake outbound manager and a fake observatory that a
// bare core instance offers, with a seeded random source; and the router's balancer parts.
#include "vorn-core/app/router/balancing.h"

#include <gtest/gtest.h>

#include <set>

#include "base/rand.h"
#include "base/testing/testing.h"
#include "vorn-core/app/router/router.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"

namespace vorn::router {
namespace {

namespace obs = ::vorn::core::app::observatory;

// Offers Select through HandlerSelector beside the plain manager interface, because a balancer
// turns its selector prefixes into tags that way. The handler methods are stubs with null or empty
// results, as these tests deal with tags alone.
class BalManager final : public outbound::Manager, public outbound::HandlerSelector {
 public:
  explicit BalManager(std::vector<std::string> tags) : tags_(std::move(tags)) {}
  base::Result<void> AddHandler(base::Context, std::shared_ptr<outbound::Handler>) override { return base::Ok(); }
  std::shared_ptr<outbound::Handler> GetDefaultHandler() override { return nullptr; }
  std::shared_ptr<outbound::Handler> GetHandler(const std::string&) override { return nullptr; }
  std::vector<std::shared_ptr<outbound::Handler>> ListHandlers(base::Context) override { return {}; }
  base::Result<void> RemoveHandler(base::Context, const std::string&) override { return base::Ok(); }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  // Returns each held tag that starts with one of the selectors. The inner loop stops at the first
  // selector that fits, so with selectors "out-" and "out-a" the tag "out-a" is listed once, not
  // twice.
  std::shared_ptr<const std::vector<std::string>> Select(const std::vector<std::string>& selectors) override {
    auto out = std::make_shared<std::vector<std::string>>();
    for (const auto& t : tags_) {
      for (const auto& s : selectors) {
        if (t.starts_with(s)) {
          out->push_back(t);
          break;
        }
      }
    }
    // Sorting makes the candidate order independent of the order given to the constructor; the
    // round-robin test builds its manager with out-c first and still expects out-a as the first
    // pick.
    std::sort(out->begin(), out->end());
    return out;
  }

 private:
  std::vector<std::string> tags_;
};

// A manager that cannot select by tag.
class BalPlainManager final : public outbound::Manager {
 public:
  base::Result<void> AddHandler(base::Context, std::shared_ptr<outbound::Handler>) override { return base::Ok(); }
  std::shared_ptr<outbound::Handler> GetDefaultHandler() override { return nullptr; }
  std::shared_ptr<outbound::Handler> GetHandler(const std::string&) override { return nullptr; }
  std::vector<std::shared_ptr<outbound::Handler>> ListHandlers(base::Context) override { return {}; }
  base::Result<void> RemoveHandler(base::Context, const std::string&) override { return base::Ok(); }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
};

// One health record as a test writes it down. The delay of a record that is not alive is ignored
// by BalObservatory::Set, so the tables put 0 there.
struct BalStatus {
  std::string tag;
  bool alive;
  int64_t delay;  // ms
};

// Hands out whatever result was set last and counts the reads, which lets a test tell whether a
// strategy looked at health at all.
class BalObservatory final : public extension::Observatory {
 public:
  // Builds a whole new message and swaps the pointer under the lock, so a strategy still holding
  // an earlier result keeps reading unchanged data. Statuses stay in list order, which matters for
  // the case of equal delays.
  void Set(const std::vector<BalStatus>& list) {
    obs::ObservationResult r;
    for (const auto& s : list) {
      auto* st = r.add_status();
      st->set_outbound_tag(s.tag);
      st->set_alive(s.alive);
      // A dead outbound gets a huge delay instead of its listed one. With the 0 from the table it
      // would look like the fastest of all to a strategy that compared delays only.
      st->set_delay(s.alive ? s.delay : 99999999);
    }
    std::lock_guard lock(mu_);
    result_ = std::make_shared<obs::ObservationResult>(std::move(r));
  }
  base::Result<std::shared_ptr<const google::protobuf::Message>> GetObservation(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++calls;
    return std::shared_ptr<const google::protobuf::Message>(result_);
  }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  // Counted under the lock but read directly by StrategiesPick, which does so after its picks have
  // finished on the same thread.
  int calls = 0;

 private:
  std::mutex mu_;
  // Starts as an empty message rather than a null pointer, so a read before the first Set yields a
  // result with no statuses.
  std::shared_ptr<const obs::ObservationResult> result_ = std::make_shared<obs::ObservationResult>();
};

// An error's text without the package prefix of the core's errors.
std::string BalMsg(const base::Error& e) {
  // Only a leading prefix is cut, and a text without it comes back unchanged, so the expected
  // strings in the tests can leave the prefix out.
  const std::string prefix = "app/router: ";
  const std::string& t = e.Text();
  return t.starts_with(prefix) ? t.substr(prefix.size()) : t;
}

// The generator sits behind a shared pointer that the lambda captures. Copies of the returned
// function therefore advance one common sequence instead of each replaying it from the seed.
RandIntn Seeded(uint64_t seed) {
  auto rng = std::make_shared<base::SeededRandom>(seed);
  return [rng](int64_t n) { return rng->Intn(n); };
}

// A core that holds only the observatory, and its context.
struct BalCore {
  std::shared_ptr<core::Instance> instance = std::make_shared<core::Instance>();
  std::shared_ptr<BalObservatory> observatory = std::make_shared<BalObservatory>();
  base::Context ctx;
  BalCore() {
    // The observatory is added before the context is made and handed out, so a strategy that asks
    // the core for it during InjectContext finds it there.
    EXPECT_TRUE(instance->AddFeature(observatory).has_value());
    ctx = core::toContext(base::Context::Background(), instance);
  }
};

// Every rule made here selects the prefix "out-"; a test that wants a narrower choice has to clear
// the selectors first. A null ll leaves the strategy settings unset, which BuildErrors relies on
// for its last case.
BalancingRule BalRule(std::string tag, std::string strategy, std::string fallback = "",
                      const StrategyLeastLoadConfig* ll = nullptr) {
  BalancingRule r;
  r.set_tag(std::move(tag));
  r.add_outbound_selector("out-");
  r.set_strategy(std::move(strategy));
  r.set_fallback_tag(std::move(fallback));
  if (ll != nullptr) *r.mutable_strategy_settings() = *serial::ToTypedMessage(ll);
  return r;
}

// Baselines and the RTT limit are given in milliseconds and stored in nanoseconds: 15 becomes
// 15000000. A limit of 0 excludes nothing, as the cases without one show.
StrategyLeastLoadConfig LeastLoad(int32_t expected, std::vector<int64_t> baselines_ms = {}, int64_t max_rtt_ms = 0) {
  StrategyLeastLoadConfig c;
  c.set_expected(expected);
  for (auto b : baselines_ms) c.add_baselines(b * 1000000);
  c.set_maxrtt(max_rtt_ms * 1000000);
  return c;
}

// Runs each strategy 64 times over the same three outbounds and compares the set of tags seen with
// the wanted set. Equality works both ways: a forbidden pick fails the case, and so does an
// allowed one that never comes.
TEST(Balancer, StrategiesPick) {
  const std::vector<std::string> outs = {"out-a", "out-b", "out-c"};
  const std::vector<BalStatus> b_dead = {{"out-a", true, 30}, {"out-b", false, 0}, {"out-c", true, 20}};
  const std::vector<BalStatus> all_dead = {{"out-a", false, 0}, {"out-b", false, 0}, {"out-c", false, 0}};
  const std::vector<BalStatus> alive3 = {{"out-a", true, 30}, {"out-b", true, 10}, {"out-c", true, 20}};
  const auto ll2 = LeastLoad(2), ll5 = LeastLoad(5), llrtt = LeastLoad(0, {}, 1000);
  // With delays of 30, 10 and 20 ms for a, b and c, the baselines play out as follows. llbase
  // stops at 15, which only out-b beats. llbase2 wants two nodes, finds one below 15 and two below
  // 25, and never needs 35. llnone has nothing below 5, so no node is left.
  const auto llbase = LeastLoad(0, {15, 25}), llbase2 = LeastLoad(2, {15, 25, 35}), llnone = LeastLoad(0, {5});
  struct Case {
    const char* name;
    BalancingRule rule;
    std::vector<BalStatus> statuses;
    std::set<std::string> want;  // every pick is one of these, and each of them comes
    bool consults = true;        // the observatory is read
  };
  // Names such as "Random" and "LeastPing" check that the strategy name is matched without regard
  // to case. In the case of equal delays out-c wins because its status comes first, although out-a
  // leads the sorted candidates.
  const Case cases[] = {
      {"random without fallback ignores health", BalRule("b", "random"), b_dead, {"out-a", "out-b", "out-c"}, false},
      {"empty name is random", BalRule("b", ""), b_dead, {"out-a", "out-b", "out-c"}, false},
      {"random with fallback skips the dead", BalRule("b", "Random", "fb"), b_dead, {"out-a", "out-c"}},
      {"random, all dead: fallback", BalRule("b", "random", "fb"), all_dead, {"fb"}},
      {"roundrobin with fallback skips the dead", BalRule("b", "roundrobin", "fb"), b_dead, {"out-a", "out-c"}},
      {"leastping: lowest alive delay", BalRule("b", "leastping"), b_dead, {"out-c"}},
      {"leastping: first of equal delays",
       BalRule("b", "LeastPing"),
       {{"out-c", true, 20}, {"out-a", true, 20}},
       {"out-c"}},
      {"leastping: not a candidate", BalRule("b", "leastping"), {{"other", true, 1}, {"out-a", true, 5}}, {"out-a"}},
      {"leastping, all dead: fallback", BalRule("b", "leastping", "fb"), all_dead, {"fb"}},
      {"leastload expected 2: the two best", BalRule("b", "leastload", "", &ll2), alive3, {"out-b", "out-c"}},
      {"leastload expected 5 of 3: all", BalRule("b", "leastload", "", &ll5), alive3, {"out-a", "out-b", "out-c"}},
      {"leastload maxRTT 1s drops 1000 ms",
       BalRule("b", "leastload", "", &llrtt),
       {{"out-a", true, 1000}, {"out-b", true, 999}},
       {"out-b"}},
      {"leastload first baseline reached", BalRule("b", "leastload", "", &llbase), alive3, {"out-b"}},
      {"leastload baselines until expected", BalRule("b", "leastload", "", &llbase2), alive3, {"out-b", "out-c"}},
      {"leastload nothing below the baseline: fallback", BalRule("b", "leastload", "fb", &llnone), alive3, {"fb"}},
  };
  for (const auto& c : cases) {
    // A fresh core for each case starts the read counter at zero; otherwise reads from earlier
    // cases would satisfy the consults check.
    BalCore core;
    core.observatory->Set(c.statuses);
    auto b = BuildBalancer(c.rule, std::make_shared<BalManager>(outs), Seeded(7));
    ASSERT_TRUE(b.has_value()) << c.name << ": " << b.error().Text();
    (*b)->InjectContext(core.ctx);
    std::set<std::string> seen;
    // With three equally likely candidates, the chance that a given one is missed in 64 draws is
    // (2/3)^64, about 5 in 10^12. The fixed seed also makes every run draw the same sequence.
    for (int i = 0; i < 64; ++i) {
      auto pick = (*b)->PickOutbound();
      ASSERT_TRUE(pick.has_value()) << c.name << ": " << pick.error().Text();
      seen.insert(*pick);
    }
    EXPECT_EQ(seen, c.want) << c.name;
    // Random without a fallback must leave the observatory alone; a fallback tag is what makes
    // that strategy want health records.
    EXPECT_EQ(core.observatory->calls > 0, c.consults) << c.name;
  }
}

// Checks that the round-robin position is carried over, not reset, when a candidate drops out
// between picks.
TEST(Balancer, RoundRobinContinuesWhenTheKeptSetShrinks) {
  BalCore core;
  // No statuses at all: an outbound without a health record still counts as usable, so all three
  // take their turn below.
  core.observatory->Set({});
  // The fallback tag is needed here, since without one the strategy does not ask for the
  // observatory and out-b would never be skipped.
  auto b = BuildBalancer(BalRule("b", "roundrobin", "fb"),
                         std::make_shared<BalManager>(std::vector<std::string>{"out-c", "out-a", "out-b"}), Seeded(1));
  ASSERT_TRUE(b.has_value());
  (*b)->InjectContext(core.ctx);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(*(*b)->PickOutbound());
  EXPECT_EQ(got, (std::vector<std::string>{"out-a", "out-b", "out-c", "out-a"}));
  // The position is 1 now; with out-b dead the kept set is {out-a, out-c}.
  core.observatory->Set({{"out-b", false, 0}});
  got.clear();
  for (int i = 0; i < 3; ++i) got.push_back(*(*b)->PickOutbound());
  // Position 1 of {out-a, out-c} is out-c, then the count wraps to out-a and goes on to out-c. A
  // position reset to 0 would have given out-a first.
  EXPECT_EQ(got, (std::vector<std::string>{"out-c", "out-a", "out-c"}));
}

TEST(Balancer, EmptyPicksAndSelectorErrors) {
  // Without an observatory least-ping and least-load have nothing to go by.
  for (const char* name : {"leastping", "leastload"}) {
    // leastload cannot be built without settings, so both strategies are given the same ones;
    // leastping builds with them too.
    auto ll = LeastLoad(1);
    auto b = BuildBalancer(BalRule("b", name, "", &ll), std::make_shared<BalManager>(std::vector<std::string>{"out-a"}),
                           Seeded(1));
    ASSERT_TRUE(b.has_value());
    (*b)->InjectContext(base::Context::Background());
    auto pick = (*b)->PickOutbound();
    ASSERT_FALSE(pick.has_value()) << name;
    // The rule has no fallback tag, so the strategy's empty answer surfaces as an error. With a
    // fallback set, that tag would have been the pick.
    EXPECT_EQ(BalMsg(pick.error()), "balancing strategy returns empty tag") << name;
  }
  // A manager that cannot select: the error, or the fallback.
  for (std::string fallback : {"", "fb"}) {
    // No context is injected, because the pick already fails while the candidates are being
    // selected, before any strategy is asked.
    auto b = BuildBalancer(BalRule("b", "random", fallback), std::make_shared<BalPlainManager>(), Seeded(1));
    ASSERT_TRUE(b.has_value());
    auto pick = (*b)->PickOutbound();
    if (fallback.empty()) {
      ASSERT_FALSE(pick.has_value());
      EXPECT_EQ(BalMsg(pick.error()), "outbound.Manager is not a HandlerSelector");
    } else {
      // value_or turns a failed pick into an empty string, so a failure shows up as a mismatch
      // with "fb" instead of a read of a missing value.
      EXPECT_EQ(pick.value_or(""), "fb");
    }
  }
}

TEST(Balancer, BuildErrors) {
  // A well-formed message of the wrong type: wrapping it as strategy settings reaches the type
  // check, not the check for missing settings.
  app::router::StrategyWeight not_ll;
  BalancingRule wrong = BalRule("b", "leastload");
  *wrong.mutable_strategy_settings() = *serial::ToTypedMessage(&not_ll);
  struct Case {
    BalancingRule rule;
    std::string want;
  };
  const Case cases[] = {
      {BalRule("b", "fastest"), "unrecognized balancer type"},
      {wrong, "not a StrategyLeastLoadConfig"},
      {BalRule("b", "leastload"), "leastload balancer without strategy settings"},
  };
  for (const auto& c : cases) {
    // An empty manager is enough, since building is expected to fail before any outbound is
    // selected.
    auto b = BuildBalancer(c.rule, std::make_shared<BalManager>(std::vector<std::string>{}), Seeded(1));
    ASSERT_FALSE(b.has_value()) << c.want;
    EXPECT_EQ(BalMsg(b.error()), c.want);
  }
}

// A cost entry with a positive value gives that value as the weight. With value 0 the weight is
// the number found in the matched text, and when no usable number is there the weight is 1.
TEST(WeightManager, Weights) {
  auto w = [](bool regexp, std::string match, float value) {
    app::router::StrategyWeight s;
    s.set_regexp(regexp);
    s.set_match(std::move(match));
    s.set_value(value);
    return s;
  };
  struct Case {
    std::vector<app::router::StrategyWeight> costs;
    std::string tag;
    double want;
  };
  // A plain match may sit anywhere in the tag, so "x2.5" hits "node-x2.5-hk" and yields 2.5. The
  // 400 nines in the last row exceed what a double can hold, so the default of 1 applies.
  const Case cases[] = {
      {{w(false, "x2.5", 0)}, "node-x2.5-hk", 2.5},
      {{w(false, "x2.5", 0)}, "node-hk", 1.0},
      {{w(false, "hk", 3)}, "node-hk", 3.0},
      {{w(false, "hk", 0)}, "node-hk", 1.0},                        // no number in the match text
      {{w(true, "x[0-9.]+", 0)}, "node-x4-hk", 4.0},                // the number of the part matched
      {{w(true, "(", 0), w(false, "hk", 2)}, "node-hk", 2.0},       // a bad pattern counts as no match
      {{w(false, "sg", 5), w(false, "node", 7)}, "node-hk", 7.0},   // the first entry that matches
      {{w(true, "n[0-9]+", 0)}, "n" + std::string(400, '9'), 1.0},  // a number out of range
  };
  for (const auto& c : cases) {
    // The manager caches weights by tag, and "node-hk" recurs with different costs, so each case
    // needs a manager of its own.
    WeightManager m(c.costs);
    EXPECT_DOUBLE_EQ(m.Get(c.tag), c.want) << c.tag;
    // Apply scales by the square root of the weight: weight 4 turns 100 into 200, not 400.
    EXPECT_DOUBLE_EQ(m.Apply(c.tag, 100), 100 * std::sqrt(c.want)) << c.tag;
  }
}

TEST(Balancer, LeastLoadCostsOrderTheNodes) {
  // out-b is fastest, but its weight 9 makes it cost 3 times its delay.
  BalCore core;
  core.observatory->Set({{"out-a", true, 30}, {"out-b", true, 15}, {"out-c", true, 20}});
  auto ll = LeastLoad(2);
  app::router::StrategyWeight heavy;
  // The text "-b" is found in out-b alone, so the other two keep the default weight of 1.
  heavy.set_match("-b");
  heavy.set_value(9);
  *ll.add_costs() = heavy;
  auto b = BuildBalancer(BalRule("b", "leastload", "", &ll),
                         std::make_shared<BalManager>(std::vector<std::string>{"out-a", "out-b", "out-c"}), Seeded(3));
  ASSERT_TRUE(b.has_value());
  (*b)->InjectContext(core.ctx);
  auto principal = (*b)->Strategy().GetPrincipleTarget({"out-a", "out-b", "out-c"});
  // The costs compare as 20 for out-c, 30 for out-a and 15 * 3 = 45 for out-b. The two cheapest
  // are kept, cheapest first, and the fastest node is left out.
  EXPECT_EQ(principal, (std::vector<std::string>{"out-c", "out-a"}));
}

// Only the inbound tag varies between picks. The rest is fixed or empty, which suits rules whose
// sole condition is an inbound tag.
struct BalContext final : routing::Context {
  std::string inbound_tag;
  const std::map<std::string, std::string>* GetAttributes() const override { return nullptr; }
  std::string GetInboundTag() const override { return inbound_tag; }
  std::vector<net::Address> GetLocalIPs() const override { return {}; }
  net::Port GetLocalPort() const override { return {}; }
  net::Network GetNetwork() const override { return net::Network::TCP; }
  std::string GetProtocol() const override { return ""; }
  bool GetSkipDNSResolve() const override { return false; }
  std::vector<net::Address> GetSourceIPs() const override { return {}; }
  net::Port GetSourcePort() const override { return {}; }
  std::string GetTargetDomain() const override { return ""; }
  std::vector<net::Address> GetTargetIPs() const override { return {}; }
  net::Port GetTargetPort() const override { return 443; }
  std::string GetUser() const override { return ""; }
  net::Port GetVlessRoute() const override { return {}; }
};

// Names a balancer instead of an outbound. The inbound tag is the rule's one condition and cannot
// be left out, since BuildCondition refuses a rule that yields no matcher.
app::router::RoutingRule BalancedRule(std::string balancer, std::string inbound, std::string rule_tag = "") {
  app::router::RoutingRule r;
  r.set_balancing_tag(std::move(balancer));
  r.add_inbound_tag(std::move(inbound));
  r.set_rule_tag(std::move(rule_tag));
  return r;
}

// The core is declared before the router, so it is built first and destroyed last, and outlives
// the router that was initialised with its context.
struct BalRouter {
  BalCore core;
  Router router{ConditionEnv{}, Seeded(5)};
  std::shared_ptr<BalManager> ohm = std::make_shared<BalManager>(std::vector<std::string>{"out-a", "out-b", "out-c"});

  base::Result<void> Init(const Config& c) { return router.Init(core.ctx, c, nullptr, ohm); }
  std::string Pick(std::string inbound) {
    auto ctx = std::make_shared<BalContext>();
    ctx->inbound_tag = std::move(inbound);
    auto r = base::testkit::RunCo(router.PickRoute(ctx));
    // The coroutine's result wraps a second one, so both layers are checked before the route is
    // read. Any failure becomes "error", a tag no outbound here has, and shows up in the
    // comparison.
    if (!r || !*r) return "error";
    return (**r)->GetOutboundTag();
  }
};

TEST(RouterBalancers, OverrideAndPrincipalTargets) {
  BalRouter f;
  f.core.observatory->Set({{"out-a", true, 30}, {"out-b", true, 10}, {"out-c", true, 20}});
  Config c;
  *c.add_balancing_rule() = BalRule("ping", "leastping");
  auto ll = LeastLoad(2);
  *c.add_balancing_rule() = BalRule("load", "leastload", "", &ll);
  *c.add_rule() = BalancedRule("ping", "in");
  ASSERT_TRUE(f.Init(c).has_value());
  EXPECT_EQ(f.Pick("in"), "out-b");
  // A balanced rule lists no outbound tag, because its outbound is chosen anew at each pick.
  EXPECT_EQ(f.router.ListRule()[0]->GetOutboundTag(), "");

  EXPECT_EQ(f.router.GetPrincipleTarget("ping").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"out-b"});
  // Principle targets follow the strategy: leastping names its single pick, while leastload with
  // expected 2 names out-b at 10 ms and then out-c at 20 ms.
  EXPECT_EQ(f.router.GetPrincipleTarget("load").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"out-b", "out-c"}));

  // An override, even to an outbound no selector covers, is the pick until it is cleared.
  ASSERT_TRUE(f.router.SetOverrideTarget("ping", "elsewhere").has_value());
  EXPECT_EQ(f.router.GetOverrideTarget("ping").value_or(""), "elsewhere");
  EXPECT_EQ(f.Pick("in"), "elsewhere");
  ASSERT_TRUE(f.router.OverrideBalancer("ping", "").has_value());
  // The "x" keeps a failed lookup apart from a cleared override, which is a success with an empty
  // string.
  EXPECT_EQ(f.router.GetOverrideTarget("ping").value_or("x"), "");
  EXPECT_EQ(f.Pick("in"), "out-b");

  // A generic lambda, because the calls below return results with different value types.
  auto err = [](const auto& r) { return r ? std::string("no error") : BalMsg(r.error()); };
  EXPECT_EQ(err(f.router.SetOverrideTarget("none", "x")), "cannot find tag");
  EXPECT_EQ(err(f.router.GetOverrideTarget("none")), "cannot find tag");
  EXPECT_EQ(err(f.router.GetPrincipleTarget("none")), "cannot find tag");
  // OverrideBalancer words its error differently from the other three calls, so the two texts are
  // checked separately.
  EXPECT_EQ(err(f.router.OverrideBalancer("none", "x")), "balancer 'none' not found");
}

TEST(RouterBalancers, InitAndReload) {
  BalRouter f;
  f.core.observatory->Set({});
  Config c;
  auto first = BalRule("lb", "roundrobin");
  // BalRule has already added "out-", which covers every outbound. Clearing it leaves one
  // candidate per balancer, so the picked tag tells which balancer is in force.
  first.clear_outbound_selector();
  first.add_outbound_selector("out-a");
  *c.add_balancing_rule() = first;
  auto later = BalRule("lb", "roundrobin");  // the later one of a tag replaces the earlier
  later.clear_outbound_selector();
  later.add_outbound_selector("out-c");
  *c.add_balancing_rule() = later;
  *c.add_rule() = BalancedRule("lb", "in", "r1");
  ASSERT_TRUE(f.Init(c).has_value());
  EXPECT_EQ(f.Pick("in"), "out-c");

  // A rule naming a missing balancer fails Init.
  {
    // A separate router takes the failing Init, so that f keeps its rules for the reload checks
    // further down.
    BalRouter g;
    Config bad;
    *bad.add_rule() = BalancedRule("nope", "in");
    auto r = g.Init(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(BalMsg(r.error()), "balancer nope not found");
  }

  // Reloads: a tag present already, or twice in one call, is refused; a failed reload keeps
  // the rules and balancers in force and drops the balancers it built.
  Config dup;
  *dup.add_balancing_rule() = BalRule("lb", "random");
  Config dup2;
  *dup2.add_balancing_rule() = BalRule("x", "random");
  *dup2.add_balancing_rule() = BalRule("x", "random");
  // The balancer "new" and rule r2 are valid, and only the later rule r3 names a missing balancer.
  // The reload thus fails after part of its work is done, which tests that this part is dropped.
  Config late_fail;
  *late_fail.add_balancing_rule() = BalRule("new", "random");
  *late_fail.add_rule() = BalancedRule("new", "in2", "r2");
  *late_fail.add_rule() = BalancedRule("missing", "in3", "r3");
  struct Case {
    const char* name;
    const Config* config;
    bool append;
    std::string want;
  };
  // The append flag matters for the first row: "lb" clashes only because the existing balancers
  // are kept. The second row replaces them, so its clash lies within the call itself.
  const Case cases[] = {
      {"duplicate of a kept balancer", &dup, true, "duplicate balancer tag"},
      {"duplicate within the call", &dup2, false, "duplicate balancer tag"},
      {"missing balancer, append", &late_fail, true, "balancer missing not found"},
      {"missing balancer, replace", &late_fail, false, "balancer missing not found"},
  };
  // The cases share one router, so anything a failed reload leaves behind also reaches the later
  // ones.
  for (const auto& k : cases) {
    auto r = f.router.ReloadRules(*k.config, k.append);
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(BalMsg(r.error()), k.want) << k.name;
    EXPECT_TRUE(f.router.RuleExists("r1")) << k.name;
    EXPECT_FALSE(f.router.RuleExists("r2")) << k.name;
    // GetOverrideTarget serves as a probe for existence, as it fails for a tag without a balancer.
    EXPECT_FALSE(f.router.GetOverrideTarget("new").has_value()) << k.name;
    EXPECT_EQ(f.Pick("in"), "out-c") << k.name;
  }

  // A good append adds a balancer and its rule next to the old ones.
  Config good;
  auto nb = BalRule("new", "roundrobin");
  nb.clear_outbound_selector();
  nb.add_outbound_selector("out-b");
  *good.add_balancing_rule() = nb;
  *good.add_rule() = BalancedRule("new", "in2", "r2");
  // This also relies on the failed reloads above: a leftover balancer "new" would make the append
  // fail as a duplicate.
  ASSERT_TRUE(f.router.ReloadRules(good, true).has_value());
  EXPECT_EQ(f.Pick("in"), "out-c");
  EXPECT_EQ(f.Pick("in2"), "out-b");
}

}  // namespace
}  // namespace vorn::router
