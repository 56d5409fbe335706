// Balancers: a routing rule may target a balancer, which takes its candidate outbounds by
// tag prefix from the outbound handler manager and lets a strategy pick one, with the
// observatory's health records where the strategy needs them. An override set at run time
// comes before the strategy; a fallback tag stands in when nothing is picked.
#pragma once

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vorn-core/app/observatory/config.pb.h"
#include "vorn-core/app/router/config.pb.h"
#include "vorn-core/features/extension/observatory.h"
#include "vorn-core/features/outbound/outbound.h"

namespace vorn::router {

using app::router::BalancingRule;
using app::router::StrategyLeastLoadConfig;

// A uniform random number in [0, n) for n > 0.
using RandIntn = std::function<int64_t(int64_t n)>;

class BalancingStrategy : public std::enable_shared_from_this<BalancingStrategy> {
 public:
  virtual ~BalancingStrategy() = default;
  // Empty when the strategy has none.
  virtual std::string PickOutbound(const std::vector<std::string>& candidates) = 0;
  virtual std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& candidates) = 0;
  // Receives the core's context; strategies that read health records ask its core for the
  // observatory here.
  virtual void InjectContext(const base::Context& ctx) = 0;
};

// What the strategies that read health records share: the core's context and the
// observatory, which may arrive after the balancer was built.
class ObservingStrategy : public BalancingStrategy {
 public:
  void InjectContext(const base::Context& ctx) override;
  // The observatory, or nullptr.
  std::shared_ptr<extension::Observatory> Observer() const { return std::atomic_load(&observatory_); }
  // For tests: the observatory without a core.
  void SetObservatory(std::shared_ptr<extension::Observatory> o) { std::atomic_store(&observatory_, std::move(o)); }

 protected:
  // Whether InjectContext asks for the observatory.
  virtual bool WantsObservatory() const = 0;
  base::Context ctx_;

 private:
  std::shared_ptr<extension::Observatory> observatory_;
};

class RandomStrategy final : public ObservingStrategy {
 public:
  RandomStrategy(std::string fallback, RandIntn rand) : FallbackTag(std::move(fallback)), rand_(std::move(rand)) {}
  std::string PickOutbound(const std::vector<std::string>& candidates) override;
  std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& candidates) override {
    return candidates;
  }
  std::string FallbackTag;

 private:
  bool WantsObservatory() const override { return !FallbackTag.empty(); }
  RandIntn rand_;
};

class RoundRobinStrategy final : public ObservingStrategy {
 public:
  explicit RoundRobinStrategy(std::string fallback) : FallbackTag(std::move(fallback)) {}
  std::string PickOutbound(const std::vector<std::string>& candidates) override;
  std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& candidates) override {
    return candidates;
  }
  std::string FallbackTag;

 private:
  bool WantsObservatory() const override { return !FallbackTag.empty(); }
  std::mutex mu_;
  size_t index_ = 0;
};

class LeastPingStrategy final : public ObservingStrategy {
 public:
  std::string PickOutbound(const std::vector<std::string>& candidates) override;
  std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& candidates) override {
    return {PickOutbound(candidates)};
  }

 private:
  bool WantsObservatory() const override { return true; }
};

// Cost weights of the least-load strategy by outbound tag.
class WeightManager {
 public:
  explicit WeightManager(std::vector<app::router::StrategyWeight> settings) : settings_(std::move(settings)) {}
  double Get(const std::string& tag);
  // value * sqrt(weight of tag)
  double Apply(const std::string& tag, double value) { return value * std::sqrt(Get(tag)); }

 private:
  double findValue(const std::string& tag) const;

  std::vector<app::router::StrategyWeight> settings_;
  std::map<std::string, double> cache_;
  double defaultWeight_ = 1.0;
  std::mutex mu_;
};

class LeastLoadStrategy final : public ObservingStrategy {
 public:
  struct node {
    std::string Tag;
    int64_t CountAll = 0;
    int64_t CountFail = 0;
    std::chrono::nanoseconds RTTAverage{0};
    std::chrono::nanoseconds RTTDeviation{0};
    std::chrono::nanoseconds RTTDeviationCost{0};
  };

  LeastLoadStrategy(StrategyLeastLoadConfig settings, RandIntn rand)
      : settings_(std::move(settings)),
        costs_(std::vector<app::router::StrategyWeight>(settings_.costs().begin(), settings_.costs().end())),
        rand_(std::move(rand)) {}
  std::string PickOutbound(const std::vector<std::string>& candidates) override;
  std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& candidates) override;

  std::vector<node> getNodes(const std::vector<std::string>& candidates, std::chrono::nanoseconds maxRTT);
  std::vector<node> selectLeastLoad(const std::vector<node>& nodes) const;

 private:
  bool WantsObservatory() const override { return true; }
  StrategyLeastLoadConfig settings_;
  WeightManager costs_;
  RandIntn rand_;
};

class Balancer {
 public:
  Balancer(std::vector<std::string> selectors, std::shared_ptr<BalancingStrategy> strategy,
           std::shared_ptr<outbound::Manager> ohm, std::string fallback)
      : selectors_(std::move(selectors)),
        strategy_(std::move(strategy)),
        ohm_(std::move(ohm)),
        fallbackTag_(std::move(fallback)) {}

  base::Result<std::vector<std::string>> SelectOutbounds() const;
  base::Result<std::string> PickOutbound() const;
  void InjectContext(const base::Context& ctx) {
    ctx_ = ctx;
    strategy_->InjectContext(ctx);
  }
  BalancingStrategy& Strategy() const { return *strategy_; }

  // The override store; an empty target is none.
  std::string GetOverride() const {
    std::shared_lock lock(overrideMu_);
    return overrideTarget_;
  }
  void PutOverride(std::string target) {
    std::unique_lock lock(overrideMu_);
    overrideTarget_ = std::move(target);
  }
  void ClearOverride() { PutOverride(""); }

 private:
  std::vector<std::string> selectors_;
  std::shared_ptr<BalancingStrategy> strategy_;
  std::shared_ptr<outbound::Manager> ohm_;
  std::string fallbackTag_;
  base::Context ctx_;
  mutable std::shared_mutex overrideMu_;
  std::string overrideTarget_;
};

// Builds the balancer of a rule: "random" (or no name), "roundrobin", "leastping" or
// "leastload" (with a StrategyLeastLoadConfig); any other name fails with "unrecognized
// balancer type".
base::Result<std::shared_ptr<Balancer>> BuildBalancer(const BalancingRule& rule, std::shared_ptr<outbound::Manager> ohm,
                                                      RandIntn rand);

}  // namespace vorn::router
