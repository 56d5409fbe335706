// The observatory feature: health records of outbounds, read by the balancers.
#pragma once

#include <memory>

#include <google/protobuf/message.h>

#include "base/context.h"
#include "base/error.h"
#include "vorn-core/features/feature.h"

namespace vorn::extension {

class Observatory : public features::Feature {
 public:
  // The current records; the observatory of this core gives an ObservationResult
  // (vorn.core.app.observatory).
  virtual base::Result<std::shared_ptr<const google::protobuf::Message>> GetObservation(const base::Context& ctx) = 0;
  features::Kind Type() const final { return features::KindOf<Observatory>(); }
};

inline features::Kind ObservatoryType() { return features::KindOf<Observatory>(); }

}  // namespace vorn::extension
