// The Hysteria 2 inbound: owns the user table of its "hysteria" listener and serves each
// proxy stream (TCP request, answered at once) and UDP session the listener hands over by
// dispatching it to its destination.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/proxy/hysteria/account/account.h"
#include "vorn-core/proxy/hysteria/config.pb.h"
#include "vorn-core/proxy/hysteria/ctx/ctx.h"
#include "vorn-core/proxy/proxy.h"

namespace vorn::hysteria::inbound {

class Server final : public proxy::Inbound, public ctx::ValidatorSource {
 public:
  Server(proxy::hysteria::ServerConfig config, std::shared_ptr<account::Validator> validator,
         std::shared_ptr<policy::Manager> policy, base::Clock& clock = base::SystemClock())
      : config_(std::move(config)),
        validator_(std::move(validator)),
        policyManager_(std::move(policy)),
        clock_(clock) {}

  // Only TCP: the listener delivers UDP sessions through the same stream listener.
  std::vector<net::Network> Network() const override { return {net::Network::TCP}; }
  boost::asio::awaitable<base::Result<void>> Process(base::Context ctx, net::Network network, base::ConnPtr conn,
                                                     std::shared_ptr<routing::Dispatcher> dispatcher) override;
  std::shared_ptr<account::Validator> HysteriaInboundValidator() const override { return validator_; }

  base::Result<void> AddUser(const base::Context& ctx, account::Validator::UserPtr user);
  base::Result<void> RemoveUser(const base::Context& ctx, const std::string& email);
  account::Validator::UserPtr GetUser(const base::Context& ctx, const std::string& email) const;
  std::vector<account::Validator::UserPtr> GetUsers(const base::Context& ctx) const;
  size_t GetUsersCount(const base::Context& ctx) const;

 private:
  boost::asio::awaitable<base::Result<void>> processTCP(base::Context ctx, base::ConnPtr conn,
                                                        std::shared_ptr<routing::Dispatcher> dispatcher);
  boost::asio::awaitable<base::Result<void>> processUDP(base::Context ctx, base::ConnPtr conn,
                                                        std::shared_ptr<routing::Dispatcher> dispatcher);

  proxy::hysteria::ServerConfig config_;
  std::shared_ptr<account::Validator> validator_;
  std::shared_ptr<policy::Manager> policyManager_;
  base::Clock& clock_;
};

// Adds every configured user in order ("failed to get hysteria user", "failed to add
// user"); the policy manager comes from the core instance of the context.
base::Result<std::shared_ptr<Server>> NewServer(const base::Context& ctx, const proxy::hysteria::ServerConfig& config,
                                                base::Clock& clock = base::SystemClock());

// Registers the creator of ServerConfig; calling it again does nothing.
base::Result<void> RegisterAll();

}  // namespace vorn::hysteria::inbound
