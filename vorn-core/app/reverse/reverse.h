// The reverse proxy feature: the bridges and portals of one core configuration.
#pragma once

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "vorn-core/app/reverse/bridge.h"
#include "vorn-core/app/reverse/portal.h"
#include "vorn-core/features/feature.h"
#include "vorn-core/features/outbound/outbound.h"
#include "vorn-core/features/routing/routing.h"

namespace vorn::reverse {

class Reverse final : public features::Feature {
 public:
  explicit Reverse(base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  // Creates the bridges, then the portals, in order; the first error comes back (what was
  // created before it stays).
  base::Result<void> Init(const Config& config, std::shared_ptr<routing::Dispatcher> dispatcher,
                          std::shared_ptr<outbound::Manager> ohm);
  // Starts the bridges' monitors, then adds the portals' handlers; the first error comes
  // back.
  base::Result<void> Start() override;
  // Stops the monitors and removes the handlers; the errors come back together.
  base::Result<void> Close() override;
  features::Kind Type() const override { return features::KindOf<Reverse>(); }

  const std::vector<std::shared_ptr<Bridge>>& Bridges() const { return bridges_; }
  const std::vector<std::shared_ptr<Portal>>& Portals() const { return portals_; }

 private:
  base::Clock& clock_;
  std::vector<std::shared_ptr<Bridge>> bridges_;
  std::vector<std::shared_ptr<Portal>> portals_;
};

// Registers the creator of vorn.app.reverse.Config; calling it again does nothing.
void RegisterAll();

}  // namespace vorn::reverse
