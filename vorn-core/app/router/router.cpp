/*
 * Chooses the outbound for a connection by testing an ordered rule list, and lets that list and
 * the balancers be changed while connections are routed. Init or a reload builds balancers first,
 * then the rules that refer to them, and publishes both as immutable shared lists. PickRoute works
 * on the list it loaded at its start, looking up the target domain when the strategy permits and a
 * condition asks for addresses. Changes after Init are serialized by one mutex; webhooks of
 * dropped rules are closed and kept in a second list, so that a bounded close can wait for their
 * posts.
 */
#include "vorn-core/app/router/router.h"

#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/features/outbound/outbound.h"

namespace vorn::router {
namespace {

// The result of PickRoute and the entries of ListRule. Tags are copied, while connection data is
// read through the shared context, which the route keeps alive.
class RouteImpl final : public routing::Route {
 public:
  RouteImpl(std::shared_ptr<routing::Context> ctx, std::string outbound, std::string rule_tag)
      : ctx_(std::move(ctx)), outbound_(std::move(outbound)), rule_tag_(std::move(rule_tag)) {}

  std::vector<std::string> GetOutboundGroupTags() const override { return {}; }
  std::string GetOutboundTag() const override { return outbound_; }
  std::string GetRuleTag() const override { return rule_tag_; }

  // A route of ListRule has no context: its getters answer empty values.
  const std::map<std::string, std::string>* GetAttributes() const override {
    return ctx_ ? ctx_->GetAttributes() : nullptr;
  }
  std::string GetInboundTag() const override { return ctx_ ? ctx_->GetInboundTag() : ""; }
  std::vector<net::Address> GetLocalIPs() const override {
    return ctx_ ? ctx_->GetLocalIPs() : std::vector<net::Address>{};
  }
  net::Port GetLocalPort() const override { return ctx_ ? ctx_->GetLocalPort() : net::Port(); }
  net::Network GetNetwork() const override { return ctx_ ? ctx_->GetNetwork() : net::Network::Unknown; }
  std::string GetProtocol() const override { return ctx_ ? ctx_->GetProtocol() : ""; }
  bool GetSkipDNSResolve() const override { return ctx_ && ctx_->GetSkipDNSResolve(); }
  std::vector<net::Address> GetSourceIPs() const override {
    return ctx_ ? ctx_->GetSourceIPs() : std::vector<net::Address>{};
  }
  net::Port GetSourcePort() const override { return ctx_ ? ctx_->GetSourcePort() : net::Port(); }
  std::string GetTargetDomain() const override { return ctx_ ? ctx_->GetTargetDomain() : ""; }
  std::vector<net::Address> GetTargetIPs() const override {
    return ctx_ ? ctx_->GetTargetIPs() : std::vector<net::Address>{};
  }
  net::Port GetTargetPort() const override { return ctx_ ? ctx_->GetTargetPort() : net::Port(); }
  std::string GetUser() const override { return ctx_ ? ctx_->GetUser() : ""; }
  net::Port GetVlessRoute() const override { return ctx_ ? ctx_->GetVlessRoute() : net::Port(); }

 private:
  std::shared_ptr<routing::Context> ctx_;
  std::string outbound_;
  std::string rule_tag_;
};

base::Error NoDecision() { return errors::New("not enough information for making a decision"); }

}  // namespace

// Conditions call this synchronously, so it cannot wait for DNS. With a domain and no answer yet
// it sets wanted_ and returns nothing; the caller then awaits Resolve and tests again, and the
// second call picks up the answer. A failed lookup falls back to the addresses of the inner
// context.
std::vector<net::Address> ResolvableContext::GetTargetIPs() const {
  if (!cache_.empty()) return cache_;
  if (!has_error_ && !inner_->GetTargetDomain().empty()) {
    if (!answer_) {
      wanted_ = true;
      return {};
    }
    // The answer is used up by one read. A non-empty one lives on in cache_; an empty one is not
    // cached, so a later call asks for a lookup again.
    auto answer = std::move(*answer_);
    answer_.reset();
    if (answer) {
      if (!answer->empty()) cache_ = *answer;
      return *answer;
    }
    errors::LogInfoInner(base::Context::Background(), answer.error(), "resolve ip for ", inner_->GetTargetDomain());
  }
  auto own = inner_->GetTargetIPs();
  if (!own.empty()) {
    cache_ = own;
    return own;
  }
  // Neither DNS nor the inner context gave an address. From here on the lookup branch is skipped,
  // so further rules cause no more queries for this connection.
  has_error_ = true;
  return {};
}

// Reports nothing to its caller: a failure, including a missing client, is stored in answer_ and
// handled by the next GetTargetIPs.
boost::asio::awaitable<void> ResolvableContext::Resolve(base::Context ctx, dns::Client* dns) {
  wanted_ = false;
  std::string domain = inner_->GetTargetDomain();
  if (dns == nullptr) {
    answer_ = base::Fail("no DNS client");
    co_return;
  }
  dns::IPOption opt{.IPv4Enable = true, .IPv6Enable = true, .FakeEnable = false};
  auto r = co_await dns->LookupIP(ctx, domain, opt);
  if (r) {
    answer_ = std::move(r->IPs);
  } else {
    answer_ = std::unexpected(r.error());
  }
}

// A router that goes without its close still stops its webhooks: their suppression cleanup
// would run on, and their posts end within their time-out.
Router::~Router() { (void)Close(); }

// Looks up the balancer in the map passed in, which is the one under construction, so a rule can
// name a balancer from its own config. The rule keeps a shared pointer to it and is not affected
// when the published map changes.
base::Result<std::shared_ptr<const Rule>> Router::BuildRule(app::router::RoutingRule config,
                                                            const BalancerMap& balancers) const {
  auto chain = BuildCondition(config, env_);
  if (!chain) return std::unexpected(chain.error());
  auto rule = std::make_shared<Rule>();
  rule->Condition = std::move(*chain);
  if (config.target_tag_case() == app::router::RoutingRule::kTag) rule->Tag = config.tag();
  rule->RuleTag = config.rule_tag();
  if (config.has_webhook()) {
    auto hook = WebhookNotifier::New(&config.webhook(), webhook_);
    if (!hook) return std::unexpected(hook.error());
    rule->Webhook = std::move(*hook);
  }
  if (!config.balancing_tag().empty()) {
    auto it = balancers.find(config.balancing_tag());
    if (it == balancers.end()) {
      // The notifier was created above and the rule is about to be discarded, so it must be closed
      // here; the callers close only the webhooks of rules they received.
      if (rule->Webhook) rule->Webhook->Close();
      return base::Fail(errors::New("balancer ", config.balancing_tag(), " not found"));
    }
    rule->Balancer = it->second;
  }
  return std::shared_ptr<const Rule>(std::move(rule));
}

// Close, ReloadRules and RemoveRule come here holding mu_, so the lock order is mu_ before
// closed_mu_. Closed notifiers stay in closed_ while posts are in flight, which lets Close(bound)
// wait for them even after their rules are gone.
void Router::CloseWebhooks(const std::vector<std::shared_ptr<const Rule>>& rules) {
  std::lock_guard lock(closed_mu_);
  // Those whose posts have all ended need no waiting any more.
  std::erase_if(closed_, [](const auto& n) { return n->InFlight() == 0; });
  for (const auto& r : rules) {
    if (!r->Webhook) continue;
    r->Webhook->Close();
    closed_.push_back(r->Webhook);
  }
}

// Closes the webhooks of the current rules without waiting for their posts; the overload with a
// bound waits.
base::Result<void> Router::Close() {
  std::lock_guard lock(mu_);
  CloseWebhooks(*Rules());
  return base::Ok();
}

boost::asio::awaitable<base::Result<void>> Router::Close(base::Duration bound) {
  {
    std::lock_guard lock(mu_);
    CloseWebhooks(*Rules());
  }
  std::vector<std::shared_ptr<WebhookNotifier>> hooks;
  {
    // The list is copied so that no mutex is held across the co_await below, where the coroutine
    // may be suspended.
    std::lock_guard lock(closed_mu_);
    hooks = closed_;
  }
  base::Clock& clock = webhook_.clock ? *webhook_.clock : base::SystemClock();
  common::CloseBudget budget(bound, clock);
  std::optional<base::Error> failed;
  for (const auto& h : hooks) {
    // The time left is asked anew for each notifier, so the bound covers all of them together:
    // with 5 s in total and 2 s spent on the first, the second gets 3 s. An error does not end the
    // loop; the first one is returned afterwards.
    auto r = co_await h->Close(budget.Left());
    if (!r && !failed) failed = r.error();
  }
  if (failed) co_return base::Fail(*failed);
  co_return base::Ok();
}

// Takes no lock and writes plain members that PickRoute reads, so it must finish before the router
// is used. The members are set first because building balancers needs ohm_ and ctx_. Nothing is
// published until every balancer and rule has been built.
base::Result<void> Router::Init(base::Context ctx, const Config& config, dns::Client* dns,
                                std::shared_ptr<outbound::Manager> ohm) {
  domain_strategy_ = config.domain_strategy();
  dns_ = dns;
  ctx_ = std::move(ctx);
  ohm_ = std::move(ohm);
  auto balancers = std::make_shared<BalancerMap>();
  for (const auto& b : config.balancing_rule()) {
    auto balancer = BuildBalancer(b, ohm_, rand_);
    if (!balancer) return std::unexpected(balancer.error());
    (*balancer)->InjectContext(ctx_);
    // A later balancer with the same tag replaces the earlier one.
    (*balancers)[b.tag()] = std::move(*balancer);
  }
  auto list = std::make_shared<RuleList>();
  for (const auto& r : config.rule()) {
    auto rule = BuildRule(r, *balancers);
    if (!rule) {
      // Rules built before the failing one may already have live notifiers, which would otherwise
      // outlast the discarded list.
      CloseWebhooks(*list);
      return std::unexpected(rule.error());
    }
    list->push_back(std::move(*rule));
  }
  std::atomic_store(&balancers_, std::shared_ptr<const BalancerMap>(std::move(balancers)));
  std::atomic_store(&rules_, std::shared_ptr<const RuleList>(std::move(list)));
  return base::Ok();
}

boost::asio::awaitable<base::Result<std::shared_ptr<routing::Route>>> Router::PickRoute(
    std::shared_ptr<routing::Context> ctx) {
  // This copy keeps the rules alive across the co_await, even if a reload replaces the list
  // meanwhile; chosen points into it.
  auto rules = Rules();
  bool skip_dns = ctx->GetSkipDNSResolve();
  std::shared_ptr<routing::Context> view = ctx;
  std::shared_ptr<ResolvableContext> resolvable;
  if (domain_strategy_ == Config::IpOnDemand && !skip_dns) {
    resolvable = std::make_shared<ResolvableContext>(ctx);
    view = resolvable;
  }

  const Rule* chosen = nullptr;
  for (int pass = 0; pass < 2 && chosen == nullptr; ++pass) {
    if (pass == 1) {
      // A second pass could find nothing new without a domain to look up or when the connection
      // forbids DNS.
      if (domain_strategy_ != Config::IpIfNonMatch || ctx->GetTargetDomain().empty() || skip_dns) break;
      resolvable = std::make_shared<ResolvableContext>(ctx);
      view = resolvable;
    }
    for (const auto& rule : *rules) {
      bool holds = rule->Apply(*view);
      if (!holds && resolvable && resolvable->LookupWanted()) {
        // A condition asked for target addresses: look them up once, then test again.
        auto c = ctx_;
        // The lookup runs under the router's context from Init, not one belonging to the
        // connection.
        co_await resolvable->Resolve(c, dns_);
        holds = rule->Apply(*view);
      }
      if (holds) {
        chosen = rule.get();
        break;
      }
    }
  }
  if (chosen == nullptr) co_return base::Fail(NoDecision());
  // A rule that holds but cannot name an outbound ends the search with its error; later rules are
  // not tried.
  auto tag = chosen->GetTag();
  if (!tag) co_return std::unexpected(tag.error());
  // The event describes the connection as the dispatcher gave it, not the resolving view.
  if (chosen->Webhook) chosen->Webhook->Fire(*ctx, *tag);
  // The route gets the view rather than ctx, so addresses cached by a lookup can be read from it.
  co_return std::shared_ptr<routing::Route>(std::make_shared<RouteImpl>(view, *tag, chosen->RuleTag));
}

base::Result<void> Router::ReloadRules(const Config& config, bool should_append) {
  std::lock_guard lock(mu_);
  // The new lists are built aside and published only when every balancer and rule built, so
  // a failed reload keeps the rules and balancers in force, in either mode; balancers built
  // by a failed reload are dropped with it, and the webhooks of its rules closed. The
  // webhooks of the rules a replacement drops are closed once it is in force.
  auto current = Rules();
  // Appending copies the map but shares the balancer objects, so existing ones keep their state,
  // such as an override.
  auto balancers = std::make_shared<BalancerMap>(should_append ? *Balancers() : BalancerMap{});
  for (const auto& b : config.balancing_rule()) {
    // Unlike Init, a repeated tag is an error here, both within the new config and, when
    // appending, against balancers already present. No rule has been built yet, so there are no
    // webhooks to close.
    if (balancers->contains(b.tag())) return base::Fail(errors::New("duplicate balancer tag"));
    auto balancer = BuildBalancer(b, ohm_, rand_);
    if (!balancer) return std::unexpected(balancer.error());
    (*balancer)->InjectContext(ctx_);
    (*balancers)[b.tag()] = std::move(*balancer);
  }
  auto list = std::make_shared<RuleList>(should_append ? *current : RuleList{});
  // Separates kept rules from new ones. With 3 kept and 2 built before a failure, added() yields
  // the last 2; closing the first 3 would silence rules still in force.
  const size_t mark = list->size();
  auto added = [&] { return RuleList(list->begin() + static_cast<std::ptrdiff_t>(mark), list->end()); };
  for (const auto& r : config.rule()) {
    // Untagged rules are exempt, so a list may hold several of them.
    if (!r.rule_tag().empty()) {
      for (const auto& present : *list) {
        if (present->RuleTag == r.rule_tag()) {
          CloseWebhooks(added());
          return base::Fail(errors::New("duplicate ruleTag ", r.rule_tag()));
        }
      }
    }
    auto rule = BuildRule(r, *balancers);
    if (!rule) {
      CloseWebhooks(added());
      return std::unexpected(rule.error());
    }
    list->push_back(std::move(*rule));
  }
  std::atomic_store(&balancers_, std::shared_ptr<const BalancerMap>(std::move(balancers)));
  std::atomic_store(&rules_, std::shared_ptr<const RuleList>(std::move(list)));
  // When appending, the rules of the old list are also in the new one and need their webhooks
  // open.
  if (!should_append) CloseWebhooks(*current);
  return base::Ok();
}

// The message must decode to a router Config, or nothing is changed. With should_append false this
// replaces the whole rule list and all balancers.
base::Result<void> Router::AddRule(const serial::TypedMessage& message, bool should_append) {
  auto inst = serial::GetInstance(message);
  if (!inst) return std::unexpected(inst.error());
  auto* config = dynamic_cast<Config*>(inst->get());
  if (config == nullptr) return base::Fail(errors::New("AddRule: config type error"));
  return ReloadRules(*config, should_append);
}

base::Result<void> Router::RemoveRule(const std::string& rule_tag) {
  std::lock_guard lock(mu_);
  // Untagged rules have an empty RuleTag, so an empty argument would remove all of them.
  if (rule_tag.empty()) return base::Fail(errors::New("empty tag name!"));
  auto list = std::make_shared<RuleList>();
  RuleList dropped;
  // Every rule with the tag is dropped, since Init does not refuse repeated tags. An unknown tag
  // drops nothing and still succeeds.
  for (const auto& r : *Rules()) {
    (r->RuleTag != rule_tag ? *list : dropped).push_back(r);
  }
  std::atomic_store(&rules_, std::shared_ptr<const RuleList>(std::move(list)));
  CloseWebhooks(dropped);
  return base::Ok();
}

std::vector<std::shared_ptr<routing::Route>> Router::ListRule() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<routing::Route>> out;
  // No balancer is consulted here: a rule that has only a balancer is listed with an empty
  // outbound tag.
  for (const auto& r : *Rules()) out.push_back(std::make_shared<RouteImpl>(nullptr, r->Tag, r->RuleTag));
  return out;
}

bool Router::RuleExists(const std::string& rule_tag) const {
  if (rule_tag.empty()) return false;
  for (const auto& r : *Rules()) {
    if (r->RuleTag == rule_tag) return true;
  }
  return false;
}

// The returned pointer shares ownership, so the balancer stays usable after a reload drops it from
// the map.
std::shared_ptr<Balancer> Router::FindBalancer(const std::string& tag) const {
  auto map = Balancers();
  auto it = map->find(tag);
  return it == map->end() ? nullptr : it->second;
}

// Asks the balancer's strategy about the outbounds it can select now; no connection is routed.
base::Result<std::vector<std::string>> Router::GetPrincipleTarget(const std::string& tag) const {
  auto b = FindBalancer(tag);
  if (!b) return base::Fail(errors::New("cannot find tag"));
  auto candidates = b->SelectOutbounds();
  if (!candidates) return base::Fail(errors::New("unable to select outbounds").Base(candidates.error()));
  return b->Strategy().GetPrincipleTarget(*candidates);
}

// The override is stored in the balancer itself. It therefore survives an appending reload, but
// not a replacing one, which builds new balancers.
base::Result<void> Router::SetOverrideTarget(const std::string& tag, const std::string& target) {
  auto b = FindBalancer(tag);
  if (!b) return base::Fail(errors::New("cannot find tag"));
  b->PutOverride(target);
  return base::Ok();
}

base::Result<std::string> Router::GetOverrideTarget(const std::string& tag) const {
  auto b = FindBalancer(tag);
  if (!b) return base::Fail(errors::New("cannot find tag"));
  return b->GetOverride();
}

// Has the same effect as SetOverrideTarget, but its error names the missing tag.
base::Result<void> Router::OverrideBalancer(const std::string& tag, const std::string& target) {
  auto b = FindBalancer(tag);
  if (!b) return base::Fail(errors::New("balancer '", tag, "' not found"));
  b->PutOverride(target);
  return base::Ok();
}

// Registers the creator that turns a Config into a Router; call_once makes repeated calls
// harmless.
void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    common::Must(common::RegisterConfig<Config>(
        [](const base::Context& ctx, const Config& config) -> base::Result<std::shared_ptr<Router>> {
          auto r = std::make_shared<Router>();
          auto core_ctx = ctx;
          // The callback holds its own copies of the router pointer, config and context, so it
          // does not rely on the creator's arguments if it runs after the creator has returned.
          // The router can be used once this callback has run Init.
          auto req = core::RequireFeatures<dns::Client, outbound::Manager, routing::Dispatcher>(
              ctx,
              [r, config, core_ctx](std::shared_ptr<dns::Client> dns, std::shared_ptr<outbound::Manager> ohm,
                                    std::shared_ptr<routing::Dispatcher>) -> base::Result<void> {
                // The DNS client lives as long as the core, which also owns the router.
                return r->Init(core_ctx, config, dns.get(), std::move(ohm));
              });
          if (!req) return base::Fail(req.error());
          return r;
        }));
  });
}

}  // namespace vorn::router
