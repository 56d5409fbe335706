// The router feature: an ordered list of rules, each a chain of conditions and a target
// outbound tag; the first rule whose conditions all hold decides a request's route. The
// domain strategy decides whether and when a target domain is resolved for target-IP
// conditions.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/rand.h"
#include "vorn-core/app/router/balancing.h"
#include "vorn-core/app/router/condition.h"
#include "vorn-core/app/router/config.pb.h"
#include "vorn-core/app/router/webhook.h"
#include "vorn-core/features/dns/dns.h"
#include "vorn-core/features/routing/routing.h"

namespace vorn::router {

using app::router::Config;

class Rule {
 public:
  std::string Tag;
  std::string RuleTag;
  std::shared_ptr<router::Balancer> Balancer;
  std::unique_ptr<ConditionChan> Condition;
  std::shared_ptr<WebhookNotifier> Webhook;

  bool Apply(const routing::Context& ctx) const { return Condition->Apply(ctx); }
  // The balancer's pick when the rule targets one, else Tag.
  base::Result<std::string> GetTag() const { return Balancer ? Balancer->PickOutbound() : Tag; }
};

// The routing view of one pick whose target addresses may come from name resolution. The
// getters are synchronous while a lookup waits, so a condition that asks for target IPs
// before they were looked up gets an empty list and the router, seeing the request, looks
// them up and tests the rule again (conditions keep no state, so the second test differs
// from the first only in what the lookup gave).
class ResolvableContext final : public routing::Context {
 public:
  ResolvableContext(std::shared_ptr<routing::Context> inner) : inner_(std::move(inner)) {}

  const std::map<std::string, std::string>* GetAttributes() const override { return inner_->GetAttributes(); }
  std::string GetInboundTag() const override { return inner_->GetInboundTag(); }
  std::vector<net::Address> GetLocalIPs() const override { return inner_->GetLocalIPs(); }
  net::Port GetLocalPort() const override { return inner_->GetLocalPort(); }
  net::Network GetNetwork() const override { return inner_->GetNetwork(); }
  std::string GetProtocol() const override { return inner_->GetProtocol(); }
  bool GetSkipDNSResolve() const override { return inner_->GetSkipDNSResolve(); }
  std::vector<net::Address> GetSourceIPs() const override { return inner_->GetSourceIPs(); }
  net::Port GetSourcePort() const override { return inner_->GetSourcePort(); }
  std::string GetTargetDomain() const override { return inner_->GetTargetDomain(); }
  std::vector<net::Address> GetTargetIPs() const override;
  net::Port GetTargetPort() const override { return inner_->GetTargetPort(); }
  std::string GetUser() const override { return inner_->GetUser(); }
  net::Port GetVlessRoute() const override { return inner_->GetVlessRoute(); }

  // True when a getter asked for a lookup that has not been made yet.
  bool LookupWanted() const { return wanted_; }
  // Makes the wanted lookup; the next GetTargetIPs takes its answer.
  boost::asio::awaitable<void> Resolve(base::Context ctx, dns::Client* dns);

 private:
  std::shared_ptr<routing::Context> inner_;
  mutable std::vector<net::Address> cache_;
  mutable bool has_error_ = false;
  mutable bool wanted_ = false;
  mutable std::optional<base::Result<std::vector<net::Address>>> answer_;
};

class Router final : public routing::Router {
 public:
  explicit Router(ConditionEnv env = ConditionEnv::Default(), RandIntn rand = base::FastIntn,
                  WebhookOptions webhook = {})
      : env_(std::move(env)), rand_(std::move(rand)), webhook_(std::move(webhook)) {}
  ~Router() override;

  base::Result<void> Init(base::Context ctx, const Config& config, dns::Client* dns,
                          std::shared_ptr<outbound::Manager> ohm = nullptr);

  boost::asio::awaitable<base::Result<std::shared_ptr<routing::Route>>> PickRoute(
      std::shared_ptr<routing::Context> ctx) override;
  base::Result<void> AddRule(const serial::TypedMessage& config, bool should_append) override;
  base::Result<void> ReloadRules(const Config& config, bool should_append);
  base::Result<void> RemoveRule(const std::string& rule_tag) override;
  std::vector<std::shared_ptr<routing::Route>> ListRule() override;
  bool RuleExists(const std::string& rule_tag) const;

  // Balancer operations by balancer tag.
  base::Result<std::vector<std::string>> GetPrincipleTarget(const std::string& tag) const;
  base::Result<void> SetOverrideTarget(const std::string& tag, const std::string& target);
  base::Result<std::string> GetOverrideTarget(const std::string& tag) const;
  base::Result<void> OverrideBalancer(const std::string& tag, const std::string& target);

  base::Result<void> Start() override { return base::Ok(); }
  // Closes every rule's webhook: none takes another event. Route picking goes on.
  base::Result<void> Close() override;
  // Close, then waits up to `bound` for the posts of every webhook closed so far.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;

 private:
  using RuleList = std::vector<std::shared_ptr<const Rule>>;
  using BalancerMap = std::map<std::string, std::shared_ptr<Balancer>>;
  base::Result<std::shared_ptr<const Rule>> BuildRule(app::router::RoutingRule rule,
                                                      const BalancerMap& balancers) const;
  std::shared_ptr<const RuleList> Rules() const { return std::atomic_load(&rules_); }
  std::shared_ptr<const BalancerMap> Balancers() const { return std::atomic_load(&balancers_); }
  std::shared_ptr<Balancer> FindBalancer(const std::string& tag) const;
  // Closes the webhooks of the rules and keeps them for Close(bound) to await.
  void CloseWebhooks(const std::vector<std::shared_ptr<const Rule>>& rules);

  ConditionEnv env_;
  RandIntn rand_;
  WebhookOptions webhook_;
  std::shared_ptr<outbound::Manager> ohm_;
  Config::DomainStrategy domain_strategy_ = Config::AsIs;
  dns::Client* dns_ = nullptr;
  base::Context ctx_;
  std::mutex mu_;
  // Published whole: a pick works on the list it found when it started.
  std::shared_ptr<const RuleList> rules_ = std::make_shared<RuleList>();
  std::shared_ptr<const BalancerMap> balancers_ = std::make_shared<BalancerMap>();
  // Webhooks closed so far whose posts may still run; under `closed_mu_`.
  std::mutex closed_mu_;
  std::vector<std::shared_ptr<WebhookNotifier>> closed_;
};

// Registers the creator of app.router.Config; called once at start.
void RegisterAll();

}  // namespace vorn::router
