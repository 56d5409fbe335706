// The router and dispatcher features, the router's read-only view of a request (Context)
// and its answer (Route), and DefaultRouter, which routes nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/features/feature.h"
#include "vorn-core/transport/link.h"

namespace vorn::routing {

// What the router knows of one request. IP lists hold IP addresses only.
class Context {
 public:
  virtual ~Context() = default;
  // Free attributes of the request, shared with it; nullptr for none.
  virtual const std::map<std::string, std::string>* GetAttributes() const = 0;
  virtual std::string GetInboundTag() const = 0;
  virtual std::vector<net::Address> GetLocalIPs() const = 0;
  virtual net::Port GetLocalPort() const = 0;
  virtual net::Network GetNetwork() const = 0;
  virtual std::string GetProtocol() const = 0;
  virtual bool GetSkipDNSResolve() const = 0;
  virtual std::vector<net::Address> GetSourceIPs() const = 0;
  virtual net::Port GetSourcePort() const = 0;
  virtual std::string GetTargetDomain() const = 0;
  virtual std::vector<net::Address> GetTargetIPs() const = 0;
  virtual net::Port GetTargetPort() const = 0;
  // The e-mail of the inbound's user.
  virtual std::string GetUser() const = 0;
  virtual net::Port GetVlessRoute() const = 0;
};

// The router's answer: the request's view and where it goes.
class Route : public Context {
 public:
  virtual std::vector<std::string> GetOutboundGroupTags() const = 0;
  virtual std::string GetOutboundTag() const = 0;
  // Empty when the rule has no tag.
  virtual std::string GetRuleTag() const = 0;
};

class Router : public features::Feature {
 public:
  // Takes the rules of a configuration message, after the existing ones when
  // `should_append`, in their place otherwise.
  virtual base::Result<void> AddRule(const serial::TypedMessage& config, bool should_append) = 0;
  virtual std::vector<std::shared_ptr<Route>> ListRule() = 0;
  // The route of a request; an error means no route. It may wait (for name resolution).
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<Route>>> PickRoute(std::shared_ptr<Context> ctx) = 0;
  virtual base::Result<void> RemoveRule(const std::string& tag) = 0;
  // The router kind.
  features::Kind Type() const final { return features::KindOf<Router>(); }
};

// The router kind.
inline features::Kind RouterType() { return features::KindOf<Router>(); }

class Dispatcher : public features::Feature {
 public:
  // Starts a new request to `dest`; the link is what its side writes the uplink into and
  // reads the downlink from.
  virtual boost::asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context& ctx,
                                                                         net::Destination dest) = 0;
  // Routes a request over a link the caller already has; returns when the request ends.
  virtual boost::asio::awaitable<base::Result<void>> DispatchLink(const base::Context& ctx, net::Destination dest,
                                                                  transport::Link link) = 0;
  // The dispatcher kind.
  features::Kind Type() const final { return features::KindOf<Dispatcher>(); }
};

// The dispatcher kind.
inline features::Kind DispatcherType() { return features::KindOf<Dispatcher>(); }

// The router of a core without one: every pick and rule change fails with ErrUndecided, so
// a dispatcher falls back to its default outbound.
class DefaultRouter final : public Router {
 public:
  base::Result<void> AddRule(const serial::TypedMessage& config, bool should_append) override;
  std::vector<std::shared_ptr<Route>> ListRule() override { return {}; }
  boost::asio::awaitable<base::Result<std::shared_ptr<Route>>> PickRoute(std::shared_ptr<Context> ctx) override;
  base::Result<void> RemoveRule(const std::string& tag) override;
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
};

}  // namespace vorn::routing
