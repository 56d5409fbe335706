// The gateway client: every call to the operator's HTTPS JSON API runs through one request
// loop over an ordered pool of gateway domains, with promotion of the domain that answered,
// deadline slicing, the bearer token, the device headers and the eviction callback.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/json.h"
#include "clientcore/shared/gw/errors.h"
#include "clientcore/shared/gw/evicted.h"
#include "clientcore/shared/gw/resolver.h"

namespace tov::gw {

// The built-in gateway domains, separated by ",".
extern const char kBuiltinDomains[];
// Splits a comma-separated domain list (blank entries stay; New drops them).
std::vector<std::string> SplitDomains(std::string_view text);

// Marks a call that runs through the tunnel: its attempts are never time-sliced.
base::Context WithInTunnel(const base::Context& ctx);
bool InTunnel(const base::Context& ctx);

// One accepted exchange.
struct Respond {
  int Code = 0;
  std::string Body;  // empty for 204 and 304
  std::string ETag;  // the "ETag" header as received, quotes included
};

// Receives each finished trace line.
using TraceFunc = std::function<void(const std::string& line)>;

struct ClientOptions {
  base::Clock* clock = nullptr;
  // The racing resolver; a fresh one with the built-in lists when null.
  std::shared_ptr<Resolver> resolver;
  // The dialer the root transport hands each resolved address to (the system dialer when
  // empty).
  base::DialFunc dial;
  // Roots that verify the gateway; the system trust store when empty.
  base::http::TlsRoots roots;
  // Bound on each exchange, from the dial to the last byte of the body.
  base::Duration timeout = std::chrono::seconds(20);
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static constexpr size_t kBodyLimit = 4 * 1024 * 1024;

  // Trims every domain and drops blank ones, keeping the order.
  static std::shared_ptr<Client> New(std::vector<std::string> domains, std::string app_version,
                                     ClientOptions opts = {});

  // Replaces the pool; false (pool kept) when nothing is left after trimming.
  bool SetDomains(std::vector<std::string> list);
  std::vector<std::string> Domains() const;
  std::string PrimaryDomain() const;

  // The bearer token; a sibling reads and writes its root's.
  void SetToken(std::string token);
  std::string Token() const;

  // A sibling whose transport dials only with `dial`; never time-sliced. Stops the program
  // when `dial` is empty.
  std::shared_ptr<Client> Via(base::DialFunc dial) const;
  // A sibling that resolves with the racing resolver and dials each address with `dial`.
  // Stops the program when `dial` is empty.
  std::shared_ptr<Client> Direct(base::DialFunc dial) const;

  // Swaps in a fresh transport and closes the old one's idle connections.
  void DropIdleConns();
  uint64_t IdleConnDrops() const { return drops_.load(); }

  std::string URLFor(std::string_view domain, std::string_view path) const;

  // The request loop. `body` is the JSON text sent, the same bytes on every attempt (none
  // when empty); `accepted` lists non-2xx statuses that count as answers; extra headers
  // with an empty value are not sent.
  boost::asio::awaitable<base::Result<Respond>> Do(base::Context ctx, std::string method, std::string path,
                                                   std::optional<std::string> body, bool authenticated,
                                                   std::vector<int> accepted,
                                                   std::vector<std::pair<std::string, std::string>> extra) const;
  // Do with a record (anything base::EncodeJson takes) encoded once as the body.
  template <class T>
  boost::asio::awaitable<base::Result<Respond>> DoJson(
      base::Context ctx, std::string method, std::string path, const T& record, bool authenticated,
      std::vector<int> accepted = {}, std::vector<std::pair<std::string, std::string>> extra = {}) const {
    return Do(std::move(ctx), std::move(method), std::move(path), std::optional<std::string>(base::EncodeJson(record)),
              authenticated, std::move(accepted), std::move(extra));
  }
  // One attempt against one URL.
  boost::asio::awaitable<base::Result<Respond>> Once(base::Context ctx, std::string url, std::string method,
                                                     bool authenticated, std::vector<int> accepted, std::string body,
                                                     std::vector<std::pair<std::string, std::string>> extra) const;

  // Settings. The host and the coordinator set them once, before the calls start; siblings
  // copy them when made.
  void SetModel(std::string model);
  std::string Model() const;
  void SetOnEvicted(std::function<void(const Evicted&)> fn);
  void SetTrace(TraceFunc fn);
  void SetAllowInsecure(bool allow);
  void SetPlatform(std::string platform);
  std::string Platform() const;
  const std::string& AppVersion() const { return app_version_; }
  const std::shared_ptr<Resolver>& resolver() const { return resolver_; }

 private:
  struct Pool;
  Client() = default;
  std::shared_ptr<Client> Sibling(base::DialFunc dial, bool direct) const;
  void Promote(const std::string& domain) const;
  const Client& Root() const;

  mutable std::mutex mu_;                     // domains, token and settings
  mutable std::vector<std::string> domains_;  // reordered by promotions
  std::string token_;
  std::shared_ptr<Client> token_from_;
  std::string app_version_;
  std::string platform_ = "windows";
  std::string model_;
  std::function<void(const Evicted&)> on_evicted_;
  TraceFunc trace_;
  bool allow_insecure_ = false;
  bool no_slice_ = false;
  // The transport dials through the resolver, which fires the resolution and dial hooks.
  bool resolving_dial_ = true;
  ClientOptions opts_;
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<Pool> pool_;
  std::atomic<uint64_t> drops_{0};
};

}  // namespace tov::gw
