// The service logic, under the service manager or in the console: the data store, the sweep
// of what an unclean stop left, the coordinator and its dial hooks, the control pipe, and
// the status reports in their fixed order.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/task.h"
#include "clientcore/shared/coord/coordinator.h"
#include "clientcore/shared/ipc/pipe.h"
#include "clientcore/win/cmd/tov-service/handler.h"
#include "clientcore/win/cmd/tov-service/tunnel.h"
#include "platform/win/scm/service.h"

namespace tov::service {

namespace scm = platform::win::scm;

using LogFunc = std::function<void(const std::string&)>;
using StatusFunc = std::function<void(const scm::ServiceStatus&)>;
using OnStatusFunc = std::function<void(const ipc::Status&)>;
using OnEventFunc = std::function<void(const std::string&, const ipc::RawJson&)>;
using BuildFunc = std::function<boost::asio::awaitable<base::Result<std::shared_ptr<coord::Coordinator>>>(
    LogFunc, OnStatusFunc, OnEventFunc)>;

struct RuntimeOptions {
  // buildCoordinator by default.
  BuildFunc build;
  // The coordinator's handler of the pipe commands (CoordinatorHandler by default).
  HandlerFactory handler;
  // The pipe (`\\.\pipe\tovnet-ctl`) and where its socket lives.
  std::string pipeName;
  platform::win::PipeSettings pipe;
  // Times the stop sequence and the pipe's readiness wait; the system clock when null.
  base::Clock* clock = nullptr;
  base::Duration pipeReadyLimit = std::chrono::seconds(5);
  base::Duration stopBound = std::chrono::seconds(4);
  // Times the stop sequence's bound; `clock` when null.
  base::Clock* stopClock = nullptr;
  // The relaunch marker after an update: whether it asks for a reconnect (none: no marker).
  std::function<bool(LogFunc)> afterUpdate;
  // The periodic update check, run as a task for the service's life (none: no check).
  std::function<boost::asio::awaitable<void>(base::Context, std::shared_ptr<coord::Coordinator>, LogFunc)> updateLoop;
};

class service {
 public:
  service(LogFunc logf, RuntimeOptions opts);
  ~service();
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // The service body: (service-specific code flag, exit code).
  boost::asio::awaitable<std::pair<bool, uint32_t>> Execute(std::vector<std::string> args,
                                                            std::shared_ptr<base::Channel<scm::ChangeRequest>> requests,
                                                            StatusFunc status);

  LogFunc logf;

 private:
  boost::asio::awaitable<std::pair<bool, uint32_t>> stopSequence(
      uint32_t cmd, std::shared_ptr<coord::Coordinator> c, base::CancelFunc cancel,
      std::shared_ptr<base::Channel<base::Result<void>>> listened, const StatusFunc& status);

  // Ends the pipe listener and the update loop (their context is cancelled by then) and
  // waits up to `bound` for them: every way out of Execute once they started.
  boost::asio::awaitable<void> closeTasks(base::Duration bound);
  static constexpr base::Duration kTasksBound = std::chrono::seconds(1);

  RuntimeOptions opts_;
  base::Clock& clock_;
  base::Clock& stopClock_;
  // The pipe listener and the update loop; left to the process when they outlive the stop.
  std::shared_ptr<base::TaskGroup> tasks_ = std::make_shared<base::TaskGroup>();
};

// Waits until the pipe accepts a client: 200 ms per connect attempt, 50 ms between them.
boost::asio::awaitable<base::Result<void>> waitPipeReady(base::Context ctx, base::Duration limit, std::string name,
                                                         platform::win::PipeSettings settings, base::Clock* clock);

// The coordinator as the service builds it.
boost::asio::awaitable<base::Result<std::shared_ptr<coord::Coordinator>>> buildCoordinator(LogFunc logf,
                                                                                           OnStatusFunc onStatus,
                                                                                           OnEventFunc onEvent);
// `tunnel`, when given, takes the host tunnel's place as the coordinator's tunnel (the
// self-test's, whose teardown touches nothing).
std::shared_ptr<coord::Coordinator> newCoordinatorWith(std::shared_ptr<coord::Store> store,
                                                       std::shared_ptr<wintun::Leftovers> journal, LogFunc logf,
                                                       OnStatusFunc onStatus, OnEventFunc onEvent,
                                                       std::shared_ptr<coord::Tunnel> tunnel = nullptr);

// Dials with the socket bound to the physical interface (the tunnel's own routes bypassed).
boost::asio::awaitable<base::Result<base::ConnPtr>> directDial(std::shared_ptr<hostTunnel> t, base::Context ctx,
                                                               std::string network, std::string address);

// The tunnel's child ended by itself: while connected (or recovering), connects again to the
// same choice of server; otherwise does nothing (an attempt still running sees the loss
// itself).
boost::asio::awaitable<void> reconnectAfterTunnelLoss(std::shared_ptr<coord::Coordinator> c);

// Runs under the service manager: events go to the event log source `name`.
base::Result<void> runService(const std::string& name);
// Runs in the console until a signal asks it to stop; messages go to standard output.
base::Result<void> runConsole();

}  // namespace tov::service
