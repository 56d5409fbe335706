// The outbound handler: one configured exit of the core. It hands links to its protocol
// (directly or through a multiplexing client), resolves targets by its strategy, and is
// the Dialer through which its protocol opens connections: through the transport layer,
// or chained through another handler by tag, with the send-through address and the
// traffic counters applied.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "vorn-core/app/proxyman/config.pb.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/core/config.pb.h"
#include "vorn-core/features/outbound/outbound.h"
#include "vorn-core/features/stats/stats.h"
#include "vorn-core/proxy/proxy.h"
#include "vorn-core/transport/internet/dialer.h"

namespace vorn::core {
class Instance;
}

namespace vorn::proxyman::outbound {

// The multiplexing client of a handler (streams, or UDP flows in XUDP form).
class MuxClientManager {
 public:
  virtual ~MuxClientManager() = default;
  virtual bool Enabled() const = 0;
  // Takes over the link; on success the client owns it.
  virtual boost::asio::awaitable<base::Result<void>> Dispatch(base::Context ctx, transport::Link link) = 0;
  // Closes the client's connections and waits up to `bound` for their tasks.
  virtual boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);
};

struct MuxStrategy {
  uint32_t MaxConcurrency = 0;
  uint32_t MaxConnection = 0;
};

// Makes a handler's multiplexing client: a disabled one, or an enabled one whose workers
// run `proxy` over connections from `dialer`.
using MuxClientFactory = std::function<std::shared_ptr<MuxClientManager>(
    bool enabled, std::shared_ptr<proxy::Outbound> proxy, std::shared_ptr<internet::Dialer> dialer, MuxStrategy s)>;
// The multiplexing package installs its factory at program start. Without one, disabled
// clients still work and a handler that asks for an enabled one cannot be made.
void SetMuxClientFactory(MuxClientFactory factory);

class Handler final : public vorn::outbound::Handler,
                      public internet::Dialer,
                      public std::enable_shared_from_this<Handler> {
 public:
  boost::asio::awaitable<void> Dispatch(base::Context ctx, transport::Link link) override;
  std::unique_ptr<serial::TypedMessage> ProxySettings() const override;
  std::unique_ptr<serial::TypedMessage> SenderSettings() const override;
  base::Result<void> Start() override { return base::Ok(); }
  // Closes the protocol object; always succeeds.
  base::Result<void> Close() override;
  // As Close, and ends the chained dispatches and the multiplexing clients' connections,
  // waiting up to `bound` for them.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;
  std::string Tag() const override { return tag; }
  std::shared_ptr<proxy::Outbound> GetOutbound() const { return proxy; }

  // Always empty: the system dialer reports no destination address.
  std::optional<net::Address> DestIpAddress() override { return std::nullopt; }
  boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest) override;
  void SetOutboundGateway(const base::Context& ctx, session::Outbound& record) override;

 private:
  friend base::Result<std::shared_ptr<Handler>> NewHandler(const base::Context& ctx,
                                                           const core::OutboundHandlerConfig& config);
  boost::asio::awaitable<void> dispatchMux(base::Context ctx, transport::Link link, MuxClientManager& m,
                                           transport::Link original);
  void failMux(const base::Context& ctx, const base::Error& cause, const transport::Link& original);
  base::ConnPtr withCounters(base::ConnPtr conn) const;

  std::string tag;
  std::shared_ptr<app::proxyman::SenderConfig> senderSettings;
  internet::MemoryStreamConfigPtr streamSettings;
  std::shared_ptr<google::protobuf::Message> proxyConfig;
  std::shared_ptr<proxy::Outbound> proxy;
  std::weak_ptr<vorn::outbound::Manager> outboundManager;
  std::shared_ptr<MuxClientManager> mux;
  std::shared_ptr<MuxClientManager> xudp;
  std::string udp443;
  std::shared_ptr<stats::Counter> uplinkCounter;
  std::shared_ptr<stats::Counter> downlinkCounter;
  // Runs the chained handlers' dispatches.
  base::TaskGroup tasks_;
};

// The context must carry the core instance.
base::Result<std::shared_ptr<Handler>> NewHandler(const base::Context& ctx, const core::OutboundHandlerConfig& config);

// A uniformly random address inside address/prefix (the network's first and last
// included). A prefix that is not a number within the family's bits, or a domain, fails.
base::Result<net::Address> ParseRandomIP(const net::Address& address, const std::string& prefix);

struct StatCounters {
  std::shared_ptr<stats::Counter> uplink;
  std::shared_ptr<stats::Counter> downlink;
};
// The traffic counters of a tag, as the system policy asks for them.
StatCounters getStatCounter(const core::Instance& instance, const std::string& tag);

// Registers the creators of the manager and of one handler; a refusal stops the program.
// Calling it again does nothing.
void RegisterAll();

}  // namespace vorn::proxyman::outbound
