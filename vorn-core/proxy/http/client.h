// The HTTP proxy outbound: asks an HTTP proxy server for a tunnel to each target with the
// CONNECT method, the first data of the session riding along, then copies the session
// through the tunnel both ways.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "vorn-core/common/protocol/server_spec.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/proxy/http/config.pb.h"
#include "vorn-core/proxy/proxy.h"

namespace base::http::detail {
class H2Conn;
}

namespace vorn::http {

// Works out a header value template against the request's source and target: "{{.Target}}",
// "{{.Target.Address}}", "{{ .Source.Port }}" and the like; text outside braces stays as it
// stands. An unknown field or an unclosed expression fails.
base::Result<std::string> ExpandHeaderTemplate(std::string_view text, const net::Destination& source,
                                               const net::Destination& target);

class Client final : public proxy::Outbound, public std::enable_shared_from_this<Client> {
 public:
  // `clock` times the retries, the wait for the first data and the idle timer.
  Client(protocol::ServerSpec server, std::shared_ptr<policy::Manager> policy, std::vector<proxy::http::Header> header,
         base::Clock& clock = base::SystemClock())
      : server_(std::move(server)), policy_(std::move(policy)), header_(std::move(header)), clock_(clock) {}

  boost::asio::awaitable<base::Result<void>> Process(base::Context ctx, transport::Link link,
                                                     std::shared_ptr<internet::Dialer> dialer) override;

  // The configured headers with their values worked out.
  base::Result<std::vector<std::pair<std::string, std::string>>> fillRequestHeader(const base::Context& ctx) const;

 private:
  struct session;
  boost::asio::awaitable<base::Result<void>> setUpHTTPTunnel(std::shared_ptr<session> s);
  boost::asio::awaitable<base::Result<void>> connectHTTP2(std::shared_ptr<session> s,
                                                          std::shared_ptr<base::http::detail::H2Conn> h2,
                                                          base::http::Headers headers);
  boost::asio::awaitable<base::Result<void>> requestCopy(std::shared_ptr<session> s);
  boost::asio::awaitable<base::Result<void>> responseCopy(std::shared_ptr<session> s);

  protocol::ServerSpec server_;
  std::shared_ptr<policy::Manager> policy_;
  std::vector<proxy::http::Header> header_;
  base::Clock& clock_;
  // The HTTP/2 connections of this outbound to its proxy, by server and credentials; a
  // connection leaves when it ends. Never held across I/O.
  std::mutex h2Mu_;
  std::map<std::string, std::shared_ptr<base::http::detail::H2Conn>> h2Conns_;
};

// Fails with "no target server found" without a server, and with "failed to get server
// spec" when its user is not usable or has no HTTP account.
base::Result<std::shared_ptr<Client>> NewClient(const base::Context& ctx, const proxy::http::ClientConfig& config,
                                                base::Clock& clock = base::SystemClock());

}  // namespace vorn::http
