// The SOCKS 5 client outbound: dials the configured server through the handler's dialer,
// authenticates, asks for the target (CONNECT) or a UDP relay (UDP ASSOCIATE) and copies the
// session both ways.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/protocol/server_spec.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/proxy/proxy.h"
#include "vorn-core/proxy/socks/config.pb.h"

namespace vorn::socks {

class Client final : public proxy::Outbound, public std::enable_shared_from_this<Client> {
 public:
  // `clock` times the dial retries, the handshake deadline and the idle timer.
  Client(protocol::ServerSpec server, std::shared_ptr<policy::Manager> policy, base::Clock& clock = base::SystemClock())
      : server_(std::move(server)), policy_(std::move(policy)), clock_(clock) {}

  boost::asio::awaitable<base::Result<void>> Process(base::Context ctx, transport::Link link,
                                                     std::shared_ptr<internet::Dialer> dialer) override;

  const protocol::ServerSpec& Server() const { return server_; }

 private:
  struct session;
  boost::asio::awaitable<base::Result<void>> dialServer(std::shared_ptr<session> s);
  boost::asio::awaitable<base::Result<void>> requestCopy(std::shared_ptr<session> s);
  boost::asio::awaitable<base::Result<void>> responseCopy(std::shared_ptr<session> s);

  protocol::ServerSpec server_;
  std::shared_ptr<policy::Manager> policy_;
  base::Clock& clock_;
};

// The client of a configuration; the policy manager comes from the core instance of the
// context (the default policy without one). A server user whose account is no SOCKS account,
// or whose username or password is longer than 255 bytes, is refused here.
base::Result<std::shared_ptr<Client>> NewClient(const base::Context& ctx, const proxy::socks::ClientConfig& config,
                                                base::Clock& clock = base::SystemClock());

}  // namespace vorn::socks
