/*
 * Builds the configured bridges and portals, and starts and closes them as one feature. The
 * registered creator makes the feature object first and runs Init once the core supplies a
 * dispatcher and an outbound manager; Start relies on the lists Init filled.
 */
#include "vorn-core/app/reverse/reverse.h"

#include <mutex>

#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/core/instance.h"

namespace vorn::reverse {

base::Result<void> Reverse::Init(const Config& config, std::shared_ptr<routing::Dispatcher> dispatcher,
                                 std::shared_ptr<outbound::Manager> ohm) {
  for (const auto& bc : config.bridge_config()) {
    auto b = Bridge::New(bc, dispatcher, clock_);
    if (!b) return base::Fail(b.error());
    bridges_.push_back(*b);
  }
  for (const auto& pc : config.portal_config()) {
    auto p = Portal::New(pc, ohm, clock_);
    if (!p) return base::Fail(p.error());
    portals_.push_back(*p);
  }
  return base::Ok();
}

base::Result<void> Reverse::Start() {
  for (auto& b : bridges_) {
    if (auto r = b->Start(); !r) return r;
  }
  for (auto& p : portals_) {
    // Starting a bridge returns Ok in every case, so an error comes from a portal; monitors
    // started above then run on until Close.
    if (auto r = p->Start(); !r) return r;
  }
  return base::Ok();
}

base::Result<void> Reverse::Close() {
  std::vector<std::optional<base::Error>> errs;
  // Each close runs whatever the earlier ones returned, so one failure does not keep the remaining
  // handlers from being removed.
  for (auto& b : bridges_) errs.push_back(errors::AsOptional(b->Close()));
  for (auto& p : portals_) errs.push_back(errors::AsOptional(p->Close()));
  if (auto e = errors::CombineAll(errs)) return base::Fail(*e);
  return base::Ok();
}

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    common::Must(common::RegisterConfig<Config>(
        [](const base::Context& ctx, const Config& config) -> base::Result<std::shared_ptr<Reverse>> {
          auto r = std::make_shared<Reverse>();
          // The callback holds r and config by copy, so it does not depend on the creator's frame
          // when it runs.
          auto req = core::RequireFeatures<routing::Dispatcher, outbound::Manager>(
              ctx,
              [r, config](std::shared_ptr<routing::Dispatcher> d, std::shared_ptr<outbound::Manager> m)
                  -> base::Result<void> { return r->Init(config, std::move(d), std::move(m)); });
          if (!req) return base::Fail(req.error());
          return r;
        }));
  });
}

}  // namespace vorn::reverse
