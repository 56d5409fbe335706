// The rule webhook: every time its rule wins a route pick, a small JSON event describing the
// connection is posted to a URL or to a local Unix-domain socket, without delaying the
// connection. Repeated events of one user may be suppressed for a window of seconds.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/task.h"
#include "base/wait.h"
#include "vorn-core/app/router/config.pb.h"
#include "vorn-core/features/routing/routing.h"

namespace vorn::router {

using app::router::WebhookConfig;

// Where a webhook's address sends its posts.
struct WebhookTarget {
  // The request URL.
  std::string url;
  // The Unix-domain socket every connection goes to (a file path, or "@name" for the abstract
  // namespace); empty for an ordinary URL.
  std::string socket;
};

// An absolute file path or a name beginning with "@" is a socket: the part before the first
// ":/" (or all of it) names the socket, and the request goes to "http://localhost" with the
// path from that "/" on (or "/"). Any other text is the request URL as it stands.
WebhookTarget ParseWebhookTarget(const std::string& address);

// The JSON body of one event: keys in a fixed order, null where a value is missing, strings
// with "<", ">" and "&" escaped. `now` gives the "ts" field.
std::string WebhookEvent(const routing::Context& ctx, std::string_view outbound_tag, base::WallTime now);

// "content-type" -> "Content-Type": the first letter and each letter after a hyphen upper
// case, the rest lower case. A name with a byte outside the header token set is kept as it is.
std::string CanonicalHeaderKey(std::string_view name);

struct WebhookOptions {
  // Time of the events, the suppression window and the time-out of each post; the system
  // clock when null.
  base::Clock* clock = nullptr;
  // Opens the connections of the posts (network, address): "tcp" and "host:port" for a URL,
  // "unix" and the socket for a socket target. The core's system dialer when empty.
  base::DialFunc dial;
  // Posts in flight at once; an event beyond them is dropped. A receiver that answers slowly
  // or never holds each post for at most the 5 s time-out.
  size_t max_in_flight = 64;
  // Bytes of an answer read before the connection is dropped.
  size_t max_answer = 64 * 1024;
};

class WebhookNotifier {
 public:
  // No notifier (and no error) without a configuration or with an empty URL.
  static base::Result<std::shared_ptr<WebhookNotifier>> New(const WebhookConfig* config, WebhookOptions opts = {});
  ~WebhookNotifier();
  WebhookNotifier(const WebhookNotifier&) = delete;
  WebhookNotifier& operator=(const WebhookNotifier&) = delete;

  // Reports one match. Builds the event at once and posts it on a task of its own; never
  // waits and never fails.
  void Fire(const routing::Context& ctx, std::string_view outbound_tag);

  // Stops taking events (every later Fire drops its event) and ends the suppression cleanup;
  // posts in flight go on to their end. Once only, however often it is called.
  void Close();
  // Close, then waits up to `bound` for the posts in flight (each ends within its 5 s
  // time-out; those still running at the bound are cancelled), then closes the idle
  // connections.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);

  const WebhookTarget& target() const { return target_; }
  // Posts in flight now.
  size_t InFlight() const;

 private:
  explicit WebhookNotifier(const WebhookConfig& config, WebhookOptions opts);
  bool IsDuplicate(const std::string& email);
  void Sweep();
  static boost::asio::awaitable<void> post(base::Context ctx, std::shared_ptr<WebhookNotifier> self, std::string body);
  static boost::asio::awaitable<void> cleanup(base::Context ctx, std::shared_ptr<WebhookNotifier> self);

  WebhookTarget target_;
  std::map<std::string, std::string> headers_;
  base::Duration deduplication_;
  WebhookOptions opts_;
  base::Clock& clock_;
  base::http::TransportPtr transport_;
  std::unique_ptr<base::http::Client> client_;
  // The last reported time of each user e-mail.
  std::mutex seen_mu_;
  std::map<std::string, base::MonoTime> seen_;
  // Under `mu_`: raised once by Close, and the posts in flight.
  mutable std::mutex mu_;
  bool done_ = false;
  size_t in_flight_ = 0;
  base::Event done_event_;
  std::weak_ptr<WebhookNotifier> self_;
  base::TaskGroup tasks_;
};

}  // namespace vorn::router
