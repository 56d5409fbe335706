/*
 * Chooses the outbound tag for a balancing rule. Balancer::PickOutbound turns the rule's selectors
 * into candidate tags, lets an override win, otherwise asks the strategy, and uses the fallback
 * tag when that gives nothing. The strategies judge candidates by the observatory's latest result,
 * which they can ask for once InjectContext has been called and the core has delivered one. Until
 * then random and round-robin work on all candidates, while least-ping and least-load return an
 * empty tag. BuildBalancer ties a rule to its strategy.
 */
#include "vorn-core/app/router/balancing.h"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/text.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"

namespace vorn::router {
namespace {

namespace observatory = ::vorn::core::app::observatory;
using observatory::ObservationResult;

// Least-ping starts from this as the best delay so far and takes only smaller ones, so an outbound
// with this delay or a longer one is not chosen.
constexpr int64_t kMaxDelayMs = 99999999;

// The current observation as a result message, or nullptr (no observatory, a failed
// observation or a result of another type).
std::shared_ptr<const ObservationResult> Observe(const base::Context& ctx, extension::Observatory* o,
                                                 base::Error* err) {
  if (o == nullptr) return nullptr;
  auto r = o->GetObservation(ctx);
  if (!r) {
    if (err != nullptr) *err = r.error();
    return nullptr;
  }
  // A result of another type gives nullptr and leaves `err` untouched.
  auto res = std::dynamic_pointer_cast<const ObservationResult>(*r);
  return res;
}

// Random and round-robin: the candidates that have no record or an alive one.
std::vector<std::string> FilterAlive(const base::Context& ctx, extension::Observatory* o,
                                     const std::vector<std::string>& candidates) {
  auto res = Observe(ctx, o, nullptr);
  // With nothing observed, no candidate is held back.
  if (!res) return candidates;
  std::map<std::string, bool> alive;
  for (const auto& s : res->status()) alive[s.outbound_tag()] = s.alive();
  std::vector<std::string> kept;
  for (const auto& c : candidates) {
    auto it = alive.find(c);
    // An outbound without a record counts as alive, so a new one gets traffic before it is first
    // observed. With candidates a, b, c and records "a alive, b dead", a and c are kept, in the
    // candidates' order.
    if (it == alive.end() || it->second) kept.push_back(c);
  }
  return kept;
}

// Compiled once, on first use. The pattern has no sign, so the first number found in "x-2.5" is
// 2.5.
const RE2& NumberPattern() {
  static const RE2 re("[0-9]+(?:\\.[0-9]+)?");
  return re;
}

}  // namespace

void ObservingStrategy::InjectContext(const base::Context& ctx) {
  // Stored before the early returns, because the strategies log and query with it even when no
  // observatory is requested.
  ctx_ = ctx;
  if (!WantsObservatory()) return;
  // Without a core (a bare router) there is nothing to ask.
  if (core::FromContext(ctx) == nullptr) return;
  // The callback may run long after (a balancer added while the core runs waits for an
  // observatory that may never come): it must not keep the strategy alive nor outlive it.
  std::weak_ptr<ObservingStrategy> self = std::static_pointer_cast<ObservingStrategy>(shared_from_this());
  auto r = core::RequireFeatures<extension::Observatory>(
      ctx, [self](std::shared_ptr<extension::Observatory> o) -> base::Result<void> {
        // If the strategy is gone by now, the callback does nothing and still reports success.
        if (auto s = self.lock()) s->SetObservatory(std::move(o));
        return base::Ok();
      });
  // The failure is only logged; the strategy stays usable and behaves as if there were no
  // observatory.
  if (!r) errors::LogErrorInner(ctx, r.error(), "failed to request the observatory");
}

std::string RandomStrategy::PickOutbound(const std::vector<std::string>& candidates) {
  auto kept = FilterAlive(ctx_, Observer().get(), candidates);
  // The empty tag tells the balancer to use its fallback.
  if (kept.empty()) return "";
  if (kept.size() == 1) return kept[0];
  // rand_ has to return a value from 0 up to, but not including, the size it is given.
  return kept[static_cast<size_t>(rand_(static_cast<int64_t>(kept.size())))];
}

std::string RoundRobinStrategy::PickOutbound(const std::vector<std::string>& candidates) {
  auto kept = FilterAlive(ctx_, Observer().get(), candidates);
  if (kept.empty()) return "";
  std::lock_guard lock(mu_);
  // The list can be shorter than at the last call, so the index is reduced again before use. With
  // index_ at 4 and three tags left, 4 % 3 picks tag 1, and (4 + 1) % 3 makes 2 the next.
  std::string tag = kept[index_ % kept.size()];
  index_ = (index_ + 1) % kept.size();
  return tag;
}

std::string LeastPingStrategy::PickOutbound(const std::vector<std::string>& candidates) {
  auto o = Observer();
  if (!o) {
    errors::LogError(ctx_, "observer is nil");
    return "";
  }
  auto r = o->GetObservation(ctx_);
  if (!r) {
    errors::LogInfoInner(ctx_, r.error(), "cannot get observer report");
    return "";
  }
  auto res = std::dynamic_pointer_cast<const ObservationResult>(*r);
  if (!res) return "";
  std::string best;
  int64_t best_delay = kMaxDelayMs;
  for (const auto& s : res->status()) {
    // The comparison is strict, so of two equal delays the earlier record wins.
    if (!s.alive() || s.delay() >= best_delay) continue;
    // The observation can hold outbounds that this balancer does not select.
    if (std::find(candidates.begin(), candidates.end(), s.outbound_tag()) == candidates.end()) continue;
    best = s.outbound_tag();
    best_delay = s.delay();
  }
  return best;
}

// Remembers the answer for each tag, the default included, so patterns are compiled and matched
// once per tag. The lock is held during findValue, which therefore must not call Get.
double WeightManager::Get(const std::string& tag) {
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(tag); it != cache_.end()) return it->second;
  double w = findValue(tag);
  cache_[tag] = w;
  return w;
}

// The first setting that matches the tag decides. A positive value is used directly; otherwise the
// weight is read from the matched text. For a regexp x[0-9.]+ without a value, the tag "node-x2.5"
// matches "x2.5" and weighs 2.5. A plain match takes the number from the setting's own text, so
// "x3" gives 3.
double WeightManager::findValue(const std::string& tag) const {
  for (const auto& s : settings_) {
    std::string matched;
    if (s.regexp()) {
      RE2::Options opts;
      opts.set_log_errors(false);
      RE2 re(s.match(), opts);
      if (!re.ok()) {
        errors::LogError(base::Context::Background(), "invalid regexp: ", s.match(), "err: ", re.error());
        // A broken pattern is skipped, and later settings can still match.
        continue;
      }
      re2::StringPiece m;
      if (re.Match(tag, 0, tag.size(), RE2::UNANCHORED, &m, 1)) matched = std::string(m);
    } else if (tag.find(s.match()) != std::string::npos) {
      matched = s.match();
    }
    // An empty match counts as none; this covers an empty match text as well, which would
    // otherwise be found in every tag.
    if (matched.empty()) continue;
    if (s.value() > 0) return s.value();
    re2::StringPiece num;
    // A matching setting without a number ends the search with the default; later settings are not
    // tried.
    if (!NumberPattern().Match(matched, 0, matched.size(), RE2::UNANCHORED, &num, 1)) return defaultWeight_;
    std::string text(num);
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // be taken for a failure.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (errno == ERANGE || end != text.c_str() + text.size()) {
      errors::LogError(base::Context::Background(), "unexpected error from ParseFloat: ",
                       base::Error::New("parsing \"" + text + "\": value out of range"));
      return defaultWeight_;
    }
    return v;
  }
  return defaultWeight_;
}

// Turns the observation into nodes sorted from best to worst. selectLeastLoad relies on this
// order, since it takes nodes from the front.
std::vector<LeastLoadStrategy::node> LeastLoadStrategy::getNodes(const std::vector<std::string>& candidates,
                                                                 std::chrono::nanoseconds maxRTT) {
  auto o = Observer();
  if (!o) {
    errors::LogError(ctx_, "observer is nil");
    return {};
  }
  auto r = o->GetObservation(ctx_);
  if (!r) {
    errors::LogInfoInner(ctx_, r.error(), "cannot get observation");
    return {};
  }
  auto res = std::dynamic_pointer_cast<const ObservationResult>(*r);
  if (!res) return {};
  std::vector<node> nodes;
  for (const auto& s : res->status()) {
    if (!s.alive()) continue;
    // A maxRTT of 0 means no limit. Otherwise it is cut to whole milliseconds: 1500000 ns becomes
    // 1, so a delay of 1 ms is already too long.
    if (maxRTT.count() != 0 && s.delay() >= maxRTT.count() / 1000000) continue;
    if (std::find(candidates.begin(), candidates.end(), s.outbound_tag()) == candidates.end()) continue;
    node n;
    n.Tag = s.outbound_tag();
    n.CountAll = 1;
    n.CountFail = 1;
    // Without health-ping data the single delay stands for both average and deviation, and the
    // cost is worked out from it in nanoseconds: 40 ms enters Apply as 40000000.
    n.RTTAverage = n.RTTDeviation = std::chrono::milliseconds(s.delay());
    n.RTTDeviationCost =
        std::chrono::nanoseconds(static_cast<int64_t>(costs_.Apply(n.Tag, static_cast<double>(n.RTTAverage.count()))));
    // Health-ping figures are in nanoseconds already and replace the values above; the cost then
    // comes from the deviation.
    if (s.has_health_ping()) {
      const auto& hp = s.health_ping();
      n.RTTAverage = std::chrono::nanoseconds(hp.average());
      n.RTTDeviation = std::chrono::nanoseconds(hp.deviation());
      n.RTTDeviationCost =
          std::chrono::nanoseconds(static_cast<int64_t>(costs_.Apply(n.Tag, static_cast<double>(hp.deviation()))));
      n.CountAll = hp.all();
      n.CountFail = hp.fail();
    }
    nodes.push_back(std::move(n));
  }
  // Ties on cost go to the lower average, then fewer failures, then more probes, then the tag, so
  // the order does not depend on how the observation was listed.
  std::stable_sort(nodes.begin(), nodes.end(), [](const node& a, const node& b) {
    if (a.RTTDeviationCost != b.RTTDeviationCost) return a.RTTDeviationCost < b.RTTDeviationCost;
    if (a.RTTAverage != b.RTTAverage) return a.RTTAverage < b.RTTAverage;
    if (a.CountFail != b.CountFail) return a.CountFail < b.CountFail;
    if (a.CountAll != b.CountAll) return a.CountAll > b.CountAll;
    return a.Tag < b.Tag;
  });
  return nodes;
}

std::vector<LeastLoadStrategy::node> LeastLoadStrategy::selectLeastLoad(const std::vector<node>& nodes) const {
  if (nodes.empty()) {
    errors::LogInfo(ctx_, "least load: no qualified outbound");
    return {};
  }
  const int64_t expected = settings_.expected();
  const auto size = static_cast<int64_t>(nodes.size());
  // With fewer nodes than expected all are taken, whatever the baselines say.
  if (size < expected) return nodes;
  const int64_t want = expected > 0 ? expected : 1;
  if (settings_.baselines().empty()) {
    return std::vector<node>(nodes.begin(), nodes.begin() + std::min(want, size));
  }
  int64_t count = 0;
  // Counts the nodes whose cost is under each baseline in turn and stops once there are enough.
  // With costs of 10, 20, 40 and 80 ms, baselines of 30 and 50 ms and 3 expected, the first
  // baseline gives 2 nodes and the second 3. Counting goes on from the last position, so a lower
  // baseline after a higher one adds nothing.
  for (int64_t b : settings_.baselines()) {
    for (int64_t i = count; i < size; ++i) {
      if (nodes[static_cast<size_t>(i)].RTTDeviationCost.count() >= b) break;
      count = i + 1;
    }
    if (count >= want) {
      errors::LogDebug(ctx_, "applied baseline: ", base::FormatDuration(std::chrono::nanoseconds(b)));
      break;
    }
  }
  // If the baselines gave too few, the next best nodes fill up to the expected number. With none
  // expected the selection stays as it is and may be empty.
  if (expected > 0 && count < want) count = want;
  return std::vector<node>(nodes.begin(), nodes.begin() + std::min(count, size));
}

std::string LeastLoadStrategy::PickOutbound(const std::vector<std::string>& candidates) {
  auto selected = selectLeastLoad(getNodes(candidates, std::chrono::nanoseconds(settings_.maxrtt())));
  if (selected.empty()) return "";
  if (selected.size() == 1) return selected[0].Tag;
  return selected[static_cast<size_t>(rand_(static_cast<int64_t>(selected.size())))].Tag;
}

// Gives the whole set from which PickOutbound draws one at random.
std::vector<std::string> LeastLoadStrategy::GetPrincipleTarget(const std::vector<std::string>& candidates) {
  std::vector<std::string> tags;
  for (const auto& n : selectLeastLoad(getNodes(candidates, std::chrono::nanoseconds(settings_.maxrtt())))) {
    tags.push_back(n.Tag);
  }
  return tags;
}

base::Result<std::vector<std::string>> Balancer::SelectOutbounds() const {
  auto* selector = dynamic_cast<outbound::HandlerSelector*>(ohm_.get());
  if (selector == nullptr) return base::Fail(errors::New("outbound.Manager is not a HandlerSelector"));
  auto tags = selector->Select(selectors_);
  // A selector that returns no list gives an empty candidate list, not an error.
  return tags ? *tags : std::vector<std::string>{};
}

base::Result<std::string> Balancer::PickOutbound() const {
  auto candidates = SelectOutbounds();
  if (!candidates) {
    if (fallbackTag_.empty()) return base::Fail(candidates.error());
    errors::LogInfo(ctx_, "fallback to [", fallbackTag_, "], due to error: ", candidates.error());
    return fallbackTag_;
  }
  // The override is returned without asking the strategy or checking that it is among the
  // candidates.
  if (auto o = GetOverride(); !o.empty()) return o;
  std::string tag = strategy_->PickOutbound(*candidates);
  if (!tag.empty()) return tag;
  if (fallbackTag_.empty()) return base::Fail(errors::New("balancing strategy returns empty tag"));
  errors::LogInfo(ctx_, "fallback to [", fallbackTag_, "], due to empty tag returned");
  return fallbackTag_;
}

base::Result<std::shared_ptr<Balancer>> BuildBalancer(const BalancingRule& rule, std::shared_ptr<outbound::Manager> ohm,
                                                      RandIntn rand) {
  std::string name = rule.strategy();
  // Strategy names are matched without regard to case. The character is taken as unsigned because
  // tolower is undefined for negative values other than EOF.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::shared_ptr<BalancingStrategy> strategy;
  if (name.empty() || name == "random") {
    strategy = std::make_shared<RandomStrategy>(rule.fallback_tag(), rand);
  } else if (name == "roundrobin") {
    strategy = std::make_shared<RoundRobinStrategy>(rule.fallback_tag());
  } else if (name == "leastping") {
    strategy = std::make_shared<LeastPingStrategy>();
  } else if (name == "leastload") {
    if (!rule.has_strategy_settings()) {
      return base::Fail(errors::New("leastload balancer without strategy settings"));
    }
    auto inst = serial::GetInstance(rule.strategy_settings());
    if (!inst) return base::Fail(inst.error());
    // `cfg` points into the object owned by `inst`, so it is valid only inside this branch.
    auto* cfg = dynamic_cast<StrategyLeastLoadConfig*>(inst->get());
    if (cfg == nullptr) return base::Fail(errors::New("not a StrategyLeastLoadConfig").AtError());
    strategy = std::make_shared<LeastLoadStrategy>(*cfg, rand);
  } else {
    return base::Fail(errors::New("unrecognized balancer type"));
  }
  std::vector<std::string> selectors(rule.outbound_selector().begin(), rule.outbound_selector().end());
  // No context is injected here, so the strategy has no observatory until InjectContext is called
  // on it.
  return std::make_shared<Balancer>(std::move(selectors), std::move(strategy), std::move(ohm), rule.fallback_tag());
}

}  // namespace vorn::router
