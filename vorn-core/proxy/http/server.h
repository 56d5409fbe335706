// The HTTP proxy inbound: reads HTTP/1.x requests, checks basic credentials when accounts
// are configured, and opens a tunnel for CONNECT or forwards a plain request through the
// dispatcher, serving further requests on the connection while both ends allow it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/proxy/http/config.pb.h"
#include "vorn-core/proxy/proxy.h"

namespace vorn::http {

class Stream;
struct RequestHead;

// The 407 answer to missing or wrong credentials.
inline constexpr std::string_view kResponse407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n\r\n";
inline constexpr std::string_view kResponse200 = "HTTP/1.1 200 Connection established\r\n\r\n";

// "Basic " and the standard Base64 of "username:password".
std::optional<std::pair<std::string, std::string>> parseBasicAuth(std::string_view value);

class Server final : public proxy::Inbound {
 public:
  Server(proxy::http::ServerConfig config, std::shared_ptr<policy::Manager> policy,
         base::Clock& clock = base::SystemClock())
      : config_(std::move(config)), policyManager_(std::move(policy)), clock_(clock) {}

  std::vector<net::Network> Network() const override { return {net::Network::TCP, net::Network::UNIX}; }
  boost::asio::awaitable<base::Result<void>> Process(base::Context ctx, net::Network network, base::ConnPtr conn,
                                                     std::shared_ptr<routing::Dispatcher> dispatcher) override;
  // Serves a connection of which `first` was already read.
  boost::asio::awaitable<base::Result<void>> ProcessWithFirstbyte(base::Context ctx, net::Network network,
                                                                  base::ConnPtr conn,
                                                                  std::shared_ptr<routing::Dispatcher> dispatcher,
                                                                  std::string first);

 private:
  enum class Next { kKeepAlive, kDone };
  boost::asio::awaitable<base::Result<void>> handleConnect(base::Context ctx, net::Destination dest, base::ConnPtr conn,
                                                           Stream& reader,
                                                           std::shared_ptr<routing::Dispatcher> dispatcher);
  boost::asio::awaitable<base::Result<Next>> handlePlainHTTP(base::Context ctx, RequestHead& req, net::Destination dest,
                                                             base::ConnPtr conn, std::shared_ptr<Stream> reader,
                                                             std::shared_ptr<routing::Dispatcher> dispatcher);

  proxy::http::ServerConfig config_;
  std::shared_ptr<policy::Manager> policyManager_;
  base::Clock& clock_;
};

// The policy manager comes from the core instance of the context.
base::Result<std::shared_ptr<Server>> NewServer(const base::Context& ctx, const proxy::http::ServerConfig& config,
                                                base::Clock& clock = base::SystemClock());

}  // namespace vorn::http
