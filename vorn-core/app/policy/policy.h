// The policy app: a policy manager built from a vorn.app.policy.Config.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "vorn-core/app/policy/config.pb.h"
#include "vorn-core/features/policy/policy.h"

namespace vorn::app::policy {

// The seconds as a duration; none gives 0.
base::Duration Duration(const Second* s);

// SessionDefault() as a message: the four time-outs in whole seconds and the buffer, no
// statistics.
Policy DefaultPolicy();
// Takes from `other` every time-out it sets, its statistics when `p` has none, and its
// buffer.
void OverrideWith(Policy& p, const Policy& other);
// The session a stored policy gives.
vorn::policy::Session ToCorePolicy(const Policy& p);

class Instance final : public vorn::policy::Manager {
 public:
  explicit Instance(const Config& config);

  // The level's policy, or SessionDefault() for a level without one.
  vorn::policy::Session ForLevel(uint32_t level) const override;
  // The configured switches (all off without them) and a buffer of 0.
  vorn::policy::System ForSystem() const override;
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }

 private:
  std::map<uint32_t, Policy> levels_;
  std::optional<SystemPolicy> system_;
};

// Never fails.
std::shared_ptr<Instance> New(const Config& config);

// Registers the creator of vorn.app.policy.Config; a refusal stops the program. Calling it
// again does nothing.
void RegisterAll();

}  // namespace vorn::app::policy
