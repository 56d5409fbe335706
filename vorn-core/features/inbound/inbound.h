// The inbound feature: an inbound handler (one configured entry of the core) and the
// manager that keeps the handlers of one core instance.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/features/feature.h"

namespace vorn::inbound {

class Handler : public virtual common::Closable {
 public:
  // The protocol's settings, none when they are not a configuration message.
  virtual std::unique_ptr<serial::TypedMessage> ProxySettings() const = 0;
  virtual std::unique_ptr<serial::TypedMessage> ReceiverSettings() const = 0;
  virtual base::Result<void> Start() = 0;
  // May be empty.
  virtual std::string Tag() const = 0;
};

class Manager : public features::Feature {
 public:
  virtual base::Result<void> AddHandler(base::Context ctx, std::shared_ptr<Handler> handler) = 0;
  // "handler not found: <tag>" when no handler has the tag.
  virtual base::Result<std::shared_ptr<Handler>> GetHandler(base::Context ctx, const std::string& tag) = 0;
  virtual std::vector<std::shared_ptr<Handler>> ListHandlers(base::Context ctx) = 0;
  virtual base::Result<void> RemoveHandler(base::Context ctx, const std::string& tag) = 0;
  // The inbound handler manager kind.
  features::Kind Type() const final { return features::KindOf<Manager>(); }
};

inline features::Kind ManagerType() { return features::KindOf<Manager>(); }

}  // namespace vorn::inbound
