// The bridge side of the reverse proxy: a machine that cannot accept connections opens
// ordinary outgoing connections towards a portal and serves each one as a multiplexed
// server connection, whose streams it dispatches locally. A control stream inside each
// connection carries the portal's heartbeats and its drain signal.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "vorn-core/app/reverse/config.pb.h"
#include "vorn-core/common/mux/server.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/signal/timer.h"
#include "vorn-core/features/routing/routing.h"
#include "vorn-core/transport/link.h"

namespace vorn::reverse {

using Config = app::reverse::Config;
using BridgeConfig = app::reverse::BridgeConfig;
using PortalConfig = app::reverse::PortalConfig;
using Control = app::reverse::Control;

// The target of the control stream inside a multiplexed bridge connection. A reserved name
// that no user can reach: the portal refuses users' connections to it.
inline constexpr char kControlDomain[] = "reverse.vorn.invalid";
// The byte limit of each direction of a control stream.
inline constexpr int32_t kControlPipeLimit = 16384;

// True when the destination's address is a domain equal to `domain` (case-sensitive); port
// and network are not looked at.
bool isDomain(const net::Destination& dest, std::string_view domain);

// Fills the control message's random field: 1 to 64 bytes from the secure random source.
void FillInRandom(Control& c);

// One multiplexed connection of a bridge. It is the dispatcher of its server worker: the
// control stream sets its state, every other stream goes to the core's dispatcher.
class BridgeWorker final : public routing::Dispatcher, public std::enable_shared_from_this<BridgeWorker> {
 public:
  // A worker serving `link` (the connection towards the portal) with a server worker under
  // `ctx`. With an idle time-out, a timer closes the server worker when the control stream
  // has been silent that long; without one there is no timer.
  static std::shared_ptr<BridgeWorker> New(base::Context ctx, std::string tag,
                                           std::shared_ptr<routing::Dispatcher> dispatcher, transport::Link link,
                                           std::optional<base::Duration> idle,
                                           base::Clock& clock = base::SystemClock());

  boost::asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context& ctx,
                                                                 net::Destination dest) override;
  boost::asio::awaitable<base::Result<void>> DispatchLink(const base::Context& ctx, net::Destination dest,
                                                          transport::Link link) override;
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }

  // Its state is ACTIVE and its server worker runs.
  bool IsActive() const;
  bool Closed() const;
  // Live sessions of the server worker.
  size_t Connections() const;
  Control::State State() const { return static_cast<Control::State>(state_.load(std::memory_order_acquire)); }
  // Closes the server worker (which ends its connection).
  void CloseWorker();
  const std::string& Tag() const { return tag_; }
  // The idle timer, when there is one.
  const std::shared_ptr<signal::ActivityTimer>& Timer() const { return timer_; }

 private:
  BridgeWorker(std::string tag, std::shared_ptr<routing::Dispatcher> dispatcher, base::Clock& clock)
      : tag_(std::move(tag)), dispatcher_(std::move(dispatcher)), clock_(clock) {}
  base::Context withTag(const base::Context& ctx) const;
  void setTimer(base::Duration d);
  static boost::asio::awaitable<void> handleInternalConn(std::shared_ptr<BridgeWorker> self, transport::Link link);

  std::string tag_;
  std::shared_ptr<routing::Dispatcher> dispatcher_;
  base::Clock& clock_;
  // The server worker holds this worker (as its dispatcher) while it runs; this side holds
  // it weakly, so that the two go once the connection ends.
  std::weak_ptr<mux::ServerWorker> worker_;
  std::atomic<int32_t> state_{Control::ACTIVE};
  std::shared_ptr<signal::ActivityTimer> timer_;
  base::TaskGroup tasks_;
};

// Dispatches one connection to the bridge's domain (port 0, TCP) under an inbound record
// tagged `tag` and serves it as a bridge worker with a 60 s idle timer.
boost::asio::awaitable<base::Result<std::shared_ptr<BridgeWorker>>> NewBridgeWorker(
    std::string domain, std::string tag, std::shared_ptr<routing::Dispatcher> dispatcher,
    base::Clock& clock = base::SystemClock());

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  static base::Result<std::shared_ptr<Bridge>> New(const BridgeConfig& config,
                                                   std::shared_ptr<routing::Dispatcher> dispatcher,
                                                   base::Clock& clock = base::SystemClock());
  ~Bridge();

  // Starts the monitor: its first run at once, then every 2 s.
  base::Result<void> Start();
  base::Result<void> Close();

  // The current worker list.
  std::vector<std::shared_ptr<BridgeWorker>> Workers() const;
  const std::string& Tag() const { return tag_; }
  const std::string& Domain() const { return domain_; }

 private:
  Bridge(std::string tag, std::string domain, std::shared_ptr<routing::Dispatcher> dispatcher, base::Clock& clock)
      : tag_(std::move(tag)), domain_(std::move(domain)), dispatcher_(std::move(dispatcher)), clock_(clock) {}
  boost::asio::awaitable<void> monitor();
  static boost::asio::awaitable<void> monitorLoop(std::shared_ptr<Bridge> self, base::Context ctx);

  std::string tag_;
  std::string domain_;
  std::shared_ptr<routing::Dispatcher> dispatcher_;
  base::Clock& clock_;
  // Changed only by the monitor; the lock serves readers from other tasks.
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<BridgeWorker>> workers_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
};

}  // namespace vorn::reverse
