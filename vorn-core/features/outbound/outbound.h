// The outbound feature: an outbound handler (one configured exit of the core) and the
// manager that keeps the handlers of one core instance by tag.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/features/feature.h"
#include "vorn-core/transport/link.h"

namespace vorn::outbound {

class Handler : public virtual common::Closable {
 public:
  // Carries the request of `ctx` over `link` on the caller's task; returns when the link was
  // handed over or the protocol ended.
  virtual boost::asio::awaitable<void> Dispatch(base::Context ctx, transport::Link link) = 0;
  virtual std::unique_ptr<serial::TypedMessage> ProxySettings() const = 0;
  virtual std::unique_ptr<serial::TypedMessage> SenderSettings() const = 0;
  virtual base::Result<void> Start() = 0;
  // May be empty.
  virtual std::string Tag() const = 0;
};

// Finds the tags that begin with any of the selectors.
class HandlerSelector {
 public:
  virtual ~HandlerSelector() = default;
  // Sorted; shared with later callers and never to be changed.
  virtual std::shared_ptr<const std::vector<std::string>> Select(const std::vector<std::string>& selectors) = 0;
};

class Manager : public features::Feature {
 public:
  virtual base::Result<void> AddHandler(base::Context ctx, std::shared_ptr<Handler> handler) = 0;
  // nullptr when there is none.
  virtual std::shared_ptr<Handler> GetDefaultHandler() = 0;
  virtual std::shared_ptr<Handler> GetHandler(const std::string& tag) = 0;
  virtual std::vector<std::shared_ptr<Handler>> ListHandlers(base::Context ctx) = 0;
  virtual base::Result<void> RemoveHandler(base::Context ctx, const std::string& tag) = 0;
  // The outbound handler manager kind.
  features::Kind Type() const final { return features::KindOf<Manager>(); }
};

inline features::Kind ManagerType() { return features::KindOf<Manager>(); }

}  // namespace vorn::outbound
