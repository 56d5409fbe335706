// The browser dialer: when the setting vorn.browser.dialer names a loopback address, the
// core serves a page there. A browser that opens it keeps control WebSocket connections to
// the core; each takes one task (open a WebSocket, stream a download, send one request with
// a body), carries it out with the browser's own network functions and relays the data.
//
// Only pages served by the dialer itself can use it: the listen address must be on
// loopback, every request must name that address as its Host (a page of another site
// resolved to loopback is refused), control connections must come from the page's own
// origin and carry the token, which is compared in constant time, and the page has no
// cross-origin header. A dial waits a bounded time for the browser and ends with its
// context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/task.h"
#include "vorn-core/transport/internet/websocket/conn.h"

namespace vorn::internet::browser_dialer {

extern const std::string_view kPage;

using Cookies = std::map<std::string, std::string>;

struct Options {
  std::string address;  // host:port, on loopback
  // How long a dial waits for the page to offer a control connection.
  base::Duration dialWait = std::chrono::seconds(30);
  base::Duration upgradeTimeout = std::chrono::seconds(4);
  base::Clock* clock = nullptr;
};

class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  // Listens on the address and serves the page; fails for an address off loopback.
  static base::Result<std::shared_ptr<Dialer>> Start(Options opts);
  ~Dialer();

  const std::string& Token() const { return token_; }
  base::NetAddr Addr() const;
  // The page as served, with the token in place.
  const std::string& Page() const { return page_; }

  // A control connection that relays a WebSocket the browser opened to `url`.
  boost::asio::awaitable<base::Result<base::ConnPtr>> DialWS(base::Context ctx, std::string url,
                                                             std::optional<std::vector<uint8_t>> early);
  // A control connection whose messages are the body of a GET the browser made.
  boost::asio::awaitable<base::Result<base::ConnPtr>> DialGet(base::Context ctx, std::string url,
                                                              base::http::Headers headers, Cookies cookies);
  // Makes the browser send one request with `body`; no error when it got a success status.
  boost::asio::awaitable<base::Result<void>> DialWithBody(base::Context ctx, std::string method, std::string url,
                                                          base::http::Headers headers, Cookies cookies,
                                                          std::string body);

  void Close();
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);

 private:
  Dialer(Options opts, base::ListenerPtr listener);
  static boost::asio::awaitable<void> keepAccepting(base::Context ctx, std::shared_ptr<Dialer> self);
  static boost::asio::awaitable<void> serve(base::Context ctx, std::shared_ptr<Dialer> self, base::ConnPtr conn);
  boost::asio::awaitable<base::Result<std::shared_ptr<websocket::Connection>>> dialTask(base::Context ctx,
                                                                                        std::string task);
  bool validHost(std::string_view host) const;

  Options opts_;
  base::ListenerPtr listener_;
  std::string token_;
  std::string page_;
  base::Channel<std::shared_ptr<websocket::Connection>> queue_{256};
  base::TaskGroup tasks_;
};

// The task record sent to the page: "method", "url", "extra" (left out when `extra` is
// empty, which is not the same as "null") and "streamResponse".
std::string TaskJson(std::string_view method, std::string_view url, std::optional<std::string> extra,
                     bool streamResponse);
// The HTTP extras of a request as JSON text ("null" when there is no header); a "Referer"
// header is taken out of `headers`.
std::string HttpExtra(base::http::Headers& headers, const Cookies& cookies);

// Reads vorn.browser.dialer once and starts the process's dialer when it names an address.
// A failure to start is logged; the dialer then stays off.
void InitFromEnvironment();
// The process's dialer, or null when it is off.
std::shared_ptr<Dialer> Default();

}  // namespace vorn::internet::browser_dialer
