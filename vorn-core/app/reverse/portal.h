// The portal side of the reverse proxy: connections from bridges become multiplexed client
// connections, and the connections that routing sends to the portal's outbound handler are
// carried back through them to a bridge.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "vorn-core/app/reverse/bridge.h"
#include "vorn-core/common/mux/client.h"
#include "vorn-core/common/signal/timer.h"
#include "vorn-core/common/task/periodic.h"
#include "vorn-core/features/outbound/outbound.h"
#include "vorn-core/transport/link.h"

namespace vorn::reverse {

// One bridge connection on the portal side: its client worker and the portal's ends of the
// control stream, on which it sends a heartbeat every 10 s and, once the connection has
// opened more than 256 sessions, one DRAIN message before it closes the stream.
class PortalWorker : public std::enable_shared_from_this<PortalWorker> {
 public:
  // Opens the control stream on `client` and sends the first heartbeat; then one tick every
  // 2 s.
  static boost::asio::awaitable<base::Result<std::shared_ptr<PortalWorker>>> New(
      std::shared_ptr<mux::ClientWorker> client, base::Clock& clock = base::SystemClock());

  const std::shared_ptr<mux::ClientWorker>& Client() const { return client_; }
  bool Draining() const { return draining_.load(std::memory_order_acquire); }
  const std::shared_ptr<signal::ActivityTimer>& Timer() const { return timer_; }
  // One tick.
  boost::asio::awaitable<base::Result<void>> heartbeat();

 private:
  PortalWorker(std::shared_ptr<mux::ClientWorker> client, base::Clock& clock)
      : client_(std::move(client)), clock_(clock) {}
  static boost::asio::awaitable<void> control(std::shared_ptr<PortalWorker> self, base::Context ctx);

  std::shared_ptr<mux::ClientWorker> client_;
  base::Clock& clock_;
  std::shared_ptr<buf::Writer> writer_;
  std::shared_ptr<buf::Reader> reader_;
  std::atomic<bool> draining_{false};
  uint32_t counter_ = 0;
  std::shared_ptr<signal::ActivityTimer> timer_;
  base::TaskGroup tasks_;
};

// Picks the portal worker with the fewest live sessions, draining ones only when nothing
// else can take a session; drops closed workers every 30 s.
class StaticMuxPicker final : public mux::WorkerPicker {
 public:
  explicit StaticMuxPicker(base::Clock& clock = base::SystemClock());
  ~StaticMuxPicker() override;

  base::Result<std::shared_ptr<mux::ClientWorker>> PickAvailable() override;
  void AddWorker(std::shared_ptr<PortalWorker> worker);
  base::Result<void> cleanup();
  std::vector<std::shared_ptr<PortalWorker>> Workers() const;

 private:
  mutable std::mutex access_;
  std::vector<std::shared_ptr<PortalWorker>> workers_;
  std::unique_ptr<task::Periodic> cTask_;
};

class Portal : public std::enable_shared_from_this<Portal> {
 public:
  static base::Result<std::shared_ptr<Portal>> New(const PortalConfig& config, std::shared_ptr<outbound::Manager> ohm,
                                                   base::Clock& clock = base::SystemClock());

  // Adds the portal's outbound handler to the manager; Close removes it.
  base::Result<void> Start();
  base::Result<void> Close();

  // One connection that routing sent to the portal: from a bridge (to the portal's domain,
  // through a configured inbound tag or user), or a user's, carried to a bridge.
  boost::asio::awaitable<base::Result<void>> HandleConnection(base::Context ctx, transport::Link link);

  const std::string& Tag() const { return tag_; }
  const std::string& Domain() const { return domain_; }
  const std::shared_ptr<StaticMuxPicker>& Picker() const { return picker_; }

 private:
  Portal(const PortalConfig& config, std::shared_ptr<outbound::Manager> ohm, base::Clock& clock);
  // The connection reached the portal through an inbound tag or from a user it names.
  bool mayBridge(const base::Context& ctx) const;

  std::shared_ptr<outbound::Manager> ohm_;
  std::string tag_;
  std::string domain_;
  std::set<std::string> inboundTags_;
  std::set<std::string> users_;
  base::Clock& clock_;
  std::shared_ptr<StaticMuxPicker> picker_;
  std::shared_ptr<mux::ClientManager> client_;
};

// The portal's outbound handler.
class Outbound final : public outbound::Handler {
 public:
  Outbound(std::shared_ptr<Portal> portal, std::string tag) : portal_(std::move(portal)), tag_(std::move(tag)) {}

  boost::asio::awaitable<void> Dispatch(base::Context ctx, transport::Link link) override;
  std::unique_ptr<serial::TypedMessage> ProxySettings() const override { return nullptr; }
  std::unique_ptr<serial::TypedMessage> SenderSettings() const override { return nullptr; }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  std::string Tag() const override { return tag_; }

 private:
  std::shared_ptr<Portal> portal_;
  std::string tag_;
};

}  // namespace vorn::reverse
