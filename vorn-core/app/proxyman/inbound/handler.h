// The always-on inbound handler: one configured inbound of the core turned into running
// listeners. It makes the inbound protocol from its settings, puts a mux server in front of
// the core's dispatcher and makes one worker per port and network the protocol serves, or
// one Unix-socket worker.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "base/context.h"
#include "base/error.h"
#include "vorn-core/app/proxyman/config.pb.h"
#include "vorn-core/app/proxyman/inbound/worker.h"
#include "vorn-core/common/mux/server.h"
#include "vorn-core/core/config.pb.h"
#include "vorn-core/features/inbound/inbound.h"
#include "vorn-core/proxy/proxy.h"

namespace vorn::proxyman::inbound {

class AlwaysOnInboundHandler final : public vorn::inbound::Handler {
 public:
  // Closes every worker whatever fails, then the mux server; failures come back as "failed
  // to close all resources".
  base::Result<void> Close() override;
  // The same with each worker's and the mux server's tasks awaited, within `bound` in all.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;
  std::unique_ptr<serial::TypedMessage> ProxySettings() const override;
  std::unique_ptr<serial::TypedMessage> ReceiverSettings() const override;
  // Starts the workers in order; the first failure comes back at once. Blocks while the
  // listeners open: call it from outside the runtime's loops.
  base::Result<void> Start() override;
  std::string Tag() const override { return tag; }

  std::shared_ptr<proxy::Inbound> GetInbound() const { return proxy; }
  const std::vector<std::shared_ptr<worker>>& Workers() const { return workers; }
  const base::Context& Context() const { return ctx_; }

 private:
  friend base::Result<std::shared_ptr<AlwaysOnInboundHandler>> NewAlwaysOnInboundHandler(
      const base::Context& ctx, const std::string& tag, std::shared_ptr<const app::proxyman::ReceiverConfig> receiver,
      std::shared_ptr<google::protobuf::Message> proxyConfig);

  std::shared_ptr<google::protobuf::Message> proxyConfig;
  std::shared_ptr<const app::proxyman::ReceiverConfig> receiverConfig;
  std::shared_ptr<proxy::Inbound> proxy;
  std::vector<std::shared_ptr<worker>> workers;
  std::shared_ptr<mux::Server> mux;
  std::string tag;
  base::Context ctx_;
};

// The context must carry the core instance.
base::Result<std::shared_ptr<vorn::inbound::Handler>> NewHandler(const base::Context& ctx,
                                                                 const core::InboundHandlerConfig& config);
base::Result<std::shared_ptr<AlwaysOnInboundHandler>> NewAlwaysOnInboundHandler(
    const base::Context& ctx, const std::string& tag, std::shared_ptr<const app::proxyman::ReceiverConfig> receiver,
    std::shared_ptr<google::protobuf::Message> proxyConfig);

// Registers the creators of the manager and of one handler; a refusal stops the program.
// Calling it again does nothing.
void RegisterAll();

}  // namespace vorn::proxyman::inbound
