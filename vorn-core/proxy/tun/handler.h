// The TUN inbound: opens the device, runs the user-space stack over it and turns every TCP
// connection and UDP session into one dispatched session of the core. Beside it the
// process-wide registry of opened devices with its bounded release.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <span>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/task.h"
#include "base/wait.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/features/routing/routing.h"
#include "vorn-core/proxy/proxy.h"
#include "vorn-core/proxy/tun/config.pb.h"
#include "vorn-core/proxy/tun/device.h"
#include "vorn-core/proxy/tun/stack.h"

namespace vorn::proxy::tun {

// An inbound of the core (the contract is met, but all work starts from Init): the
// inbound handler manager can hold it like any other inbound.
class Handler final : public proxy::Inbound, public std::enable_shared_from_this<Handler> {
 public:
  // Makes the device of a handler; NewTun by default.
  using DeviceFactory = std::function<base::Result<std::shared_ptr<Tun>>(const std::string& name, uint32_t mtu)>;
  struct Options {
    DeviceFactory newTun;
    base::Clock* clock = nullptr;
  };

  static std::shared_ptr<Handler> New(const Config& config);
  static std::shared_ptr<Handler> New(const Config& config, Options options);
  ~Handler() override;

  // Opens the device and starts the stack; the tag and the sniffing request come from the
  // records in `ctx`.
  base::Result<void> Init(const base::Context& ctx, std::shared_ptr<policy::Manager> policyManager,
                          std::shared_ptr<routing::Dispatcher> dispatcher);
  // One session; returns when it ends and closes `conn`.
  boost::asio::awaitable<void> HandleConnection(base::ConnPtr conn, net::Destination destination);
  // Releases the handler's device.
  boost::asio::awaitable<base::Result<void>> Close();

  std::vector<net::Network> Network() const override { return {}; }
  // Succeeds at once: the stack, not an accepted connection, brings the sessions.
  boost::asio::awaitable<base::Result<void>> Process(base::Context ctx, net::Network network, base::ConnPtr conn,
                                                     std::shared_ptr<routing::Dispatcher> dispatcher) override;

  const Config& config() const { return config_; }
  const std::string& tag() const { return tag_; }
  const std::shared_ptr<stackUserspace>& stack() const { return stack_; }
  base::TaskGroup& tasks() { return *tasks_; }
  base::Clock& clock() { return *clock_; }
  const base::Context& ctx() const { return ctx_; }

 private:
  Handler(const Config& config, Options options);
  // Hands an application's TCP connection to the dispatcher through pipes: the
  // application's side served on `appLoop` (the caller's loop when empty), the outbound on
  // the loop after it.
  boost::asio::awaitable<base::Result<void>> dispatchPiped(const base::Context& ctx,
                                                           const net::Destination& destination,
                                                           std::shared_ptr<buf::Reader> reader,
                                                           std::shared_ptr<buf::Writer> writer,
                                                           boost::asio::any_io_executor appLoop);

  Config config_;
  Options options_;
  base::Clock* clock_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<policy::Manager> policyManager_;
  std::shared_ptr<routing::Dispatcher> dispatcher_;
  // How long what an outbound sent last may take to reach the application: the policy's
  // connection-idle time-out.
  base::Duration drainBound_ = std::chrono::seconds(300);
  std::string tag_;
  session::SniffingRequest sniffingRequest_;
  std::shared_ptr<stackUserspace> stack_;
  std::unique_ptr<base::TaskGroup> tasks_;
};

// Registers the configuration type. Its creator makes a Handler in the core instance of the
// creation context and asks the instance to call Init as soon as the policy manager and the
// dispatcher exist (at once when they do); a failed request fails the creation. `defaults`
// are the handlers' options (tests give a device factory and a clock).
base::Result<void> RegisterAll();
base::Result<void> RegisterAll(Handler::Options defaults);

void tovRemember(const std::shared_ptr<Handler>& handler, std::shared_ptr<Tun> tun);
boost::asio::awaitable<base::Result<void>> tovRelease(std::shared_ptr<Handler> handler, std::shared_ptr<Tun> tun);
// Releases every registered device; the first error.
boost::asio::awaitable<base::Result<void>> TovCloseAll();
void tovWakeDevice(Tun& tun);
std::shared_ptr<base::Event> tovLoopMark(const LinkEndpoint* endpoint);
// True when the endpoint's read loop ended (or none was marked) within `limit`.
boost::asio::awaitable<bool> tovWaitLoop(const LinkEndpoint* endpoint, base::Duration limit, base::Clock& clock);
// Number of registered devices.
size_t tovRegistered();

bool TovShouldRejectV6(std::span<const uint8_t> address);

inline constexpr const char* kLoopStuckMessage =
    "tun 读循环没在限时内退出 —— 这次不关设备（留一块网卡下次能清，崩了清不掉）";

}  // namespace vorn::proxy::tun
