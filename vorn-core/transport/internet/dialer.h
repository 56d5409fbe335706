// The outbound dial path: Dial picks the transport dialer registered under the stream
// settings' transport name (or "udp" for UDP destinations); every transport dialer gets its
// raw connection from DialSystem, which applies the address-port strategy (SRV/TXT), the
// domain strategy (resolution through the core's DNS client, optionally a happy-eyeballs
// race), a dialer proxy (another outbound over in-process pipes) and finally the system
// dialer.
//
// For transports: register a DialFunc with RegisterTransportDialer from the transport's
// RegisterAll(); inside it, call DialSystem for the socket and wrap it (masks, TLS, ...).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/features/dns/dns.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/records.h"
#include "vorn-core/transport/internet/system_dialer.h"
#include "vorn-core/transport/link.h"

namespace vorn::internet {

// A transport's dialer: (context, destination, stream settings that may be null).
using DialFunc = std::function<boost::asio::awaitable<base::Result<base::ConnPtr>>(base::Context, net::Destination,
                                                                                   MemoryStreamConfigPtr)>;

// Fails with name + " dialer already registered" for a taken name. Start-up only.
base::Result<void> RegisterTransportDialer(const std::string& name, DialFunc dial);

// What every outbound protocol dials through (the outbound handler implements it).
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual std::optional<net::Address> DestIpAddress() = 0;
  virtual boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest) = 0;
  virtual void SetOutboundGateway(const base::Context& ctx, session::Outbound& ob) = 0;
};

// The two things of the core instance that the dial path uses. The core's outbound handler
// and its manager implement them (or are adapted to them).
class OutboundHandler {
 public:
  virtual ~OutboundHandler() = default;
  // Serves one request over the link until it ends.
  virtual boost::asio::awaitable<void> Dispatch(base::Context ctx, transport::Link link) = 0;
};
class OutboundManager {
 public:
  virtual ~OutboundManager() = default;
  // The handler with that tag, or null.
  virtual std::shared_ptr<OutboundHandler> GetHandler(const std::string& tag) = 0;
};

boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest,
                                                         MemoryStreamConfigPtr settings);

// DialSystem and LookupForIP with their references. The process has one (DefaultDialPath);
// tests make their own.
class DialPath {
 public:
  struct Options {
    SystemDialer* system = nullptr;  // default: the effective system dialer
    std::shared_ptr<dns::Client> dns;
    std::shared_ptr<OutboundManager> outbounds;
    std::shared_ptr<RecordResolver> records;  // default: the system's name server
    base::Clock* clock = nullptr;             // of the happy-eyeballs delays
    // The redirects' dispatches run in the process's group (the process's own path) rather
    // than in the path's.
    bool process_tasks = false;
  };
  explicit DialPath(Options o);
  ~DialPath();

  // Set once before any dial.
  void Init(std::shared_ptr<dns::Client> dns, std::shared_ptr<OutboundManager> outbounds);

  boost::asio::awaitable<base::Result<std::vector<net::Address>>> LookupForIP(base::Context ctx, std::string domain,
                                                                              DomainStrategy strategy,
                                                                              net::Address local);
  boost::asio::awaitable<base::Result<base::ConnPtr>> DialSystem(base::Context ctx, net::Destination dest,
                                                                 std::shared_ptr<const SocketConfig> sockopt);
  // The destination the address-port strategy gives, if any (errors end the strategy).
  boost::asio::awaitable<base::Result<std::optional<net::Destination>>> AddressPortStrategy(
      base::Context ctx, net::Destination dest, std::shared_ptr<const SocketConfig> sockopt);

  // Ends the redirect connections' dispatch tasks and waits up to `bound` for them.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);

 private:
  base::Result<base::ConnPtr> Redirect(const base::Context& ctx, const net::Destination& dest, const std::string& tag,
                                       std::shared_ptr<OutboundHandler> handler);

  Options o_;
  base::TaskGroup tasks_;
};

DialPath& DefaultDialPath();

// The process's dial path, as the transports call it.
boost::asio::awaitable<base::Result<std::vector<net::Address>>> LookupForIP(base::Context ctx, std::string domain,
                                                                            DomainStrategy strategy,
                                                                            net::Address local);
boost::asio::awaitable<base::Result<base::ConnPtr>> DialSystem(base::Context ctx, net::Destination dest,
                                                               std::shared_ptr<const SocketConfig> sockopt);

// Called once by the core instance when its features exist (outbounds may be null).
void InitSystemDialer(std::shared_ptr<dns::Client> dns, std::shared_ptr<OutboundManager> outbounds);

}  // namespace vorn::internet
