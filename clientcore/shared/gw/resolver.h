// The racing name resolver: every gateway host name is asked of the system resolver, several
// plain-DNS servers and several DNS-over-HTTPS (JSON) endpoints at once; the first answer
// with an address wins and is remembered for 12 hours as a fallback.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/http/http.h"
#include "base/task.h"

namespace tov::gw {

// A host address lookup: (context, host) -> addresses.
using LookupFunc =
    std::function<boost::asio::awaitable<base::Result<std::vector<std::string>>>(base::Context, std::string)>;

// Two public resolvers in mainland China, then two outside it ("ip:53").
std::vector<std::string> DefaultDnsServers();
// DNS-over-HTTPS endpoints of the JSON kind, each reachable by IP address: two in mainland
// China, then two outside it.
std::vector<std::string> DefaultDohEndpoints();

struct ResolverOptions {
  std::vector<std::string> servers = DefaultDnsServers();
  std::vector<std::string> doh = DefaultDohEndpoints();
  // The system resolver; getaddrinfo when empty.
  LookupFunc system;
  base::Clock* clock = nullptr;
  // The client of the DNS-over-HTTPS queries; when null, one with a 2.5 s bound on the
  // whole exchange on the ordinary transport, verifying against `doh_roots`.
  std::shared_ptr<base::http::Client> doh_client;
  base::http::TlsRoots doh_roots;
};

// The hooks that the resolver's dial fires: name resolution, then a dial start and end per
// address tried. Kept apart from the request's trace (base::http::WithTrace), whose
// transport fires its own dial hooks around the whole resolving dial.
base::Context WithDialTrace(const base::Context& ctx, base::http::TracePtr trace);

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  static constexpr base::Duration kRaceLimit = std::chrono::milliseconds(2500);
  static constexpr base::Duration kMemoLife = std::chrono::hours(12);
  static constexpr size_t kDohBodyLimit = 64 * 1024;

  static std::shared_ptr<Resolver> New(ResolverOptions opts = {});

  // The race. An IP literal is returned as it is, with no query.
  boost::asio::awaitable<base::Result<std::vector<std::string>>> Lookup(base::Context ctx, std::string host) const;
  // Resolves the host of "host:port" by race and dials each address in turn with `dial`.
  boost::asio::awaitable<base::Result<base::ConnPtr>> DialVia(base::Context ctx, base::DialFunc dial,
                                                              std::string network, std::string address) const;
  // DialVia with the system dialer.
  boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, std::string network,
                                                           std::string address) const;
  // A dial function that dials through this resolver with `dial` (the system dialer when
  // empty). It keeps the resolver alive.
  base::DialFunc DialFuncVia(base::DialFunc dial = {}) const;

  void Remember(const std::string& host, std::vector<std::string> addrs) const;
  // The remembered addresses when learned at most 12 hours ago; empty otherwise.
  std::vector<std::string> Recall(const std::string& host) const;

  // One DNS-over-HTTPS query: the A records of `host` at `endpoint`.
  boost::asio::awaitable<base::Result<std::vector<std::string>>> QueryDoH(base::Context ctx, std::string endpoint,
                                                                          std::string host) const;

  const ResolverOptions& options() const { return o_; }
  base::Clock& clock() const { return *o_.clock; }

 private:
  explicit Resolver(ResolverOptions o);

  struct MemoEntry {
    std::vector<std::string> addrs;
    base::MonoTime learned;
  };

  // One lookup's race in `racers` (under the race's context): the first answer, else the
  // remembered addresses, else the last failure.
  boost::asio::awaitable<base::Result<std::vector<std::string>>> runRace(std::shared_ptr<const Resolver> self,
                                                                         base::TaskGroup& racers,
                                                                         std::string host) const;

  ResolverOptions o_;
  mutable std::mutex mu_;
  mutable std::map<std::string, MemoEntry> memo_;
};

}  // namespace tov::gw
