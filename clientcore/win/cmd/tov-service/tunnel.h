// The machine's tunnel behind the coordinator's interfaces. Up starts a tunnel child for one
// server (the core and its adapter "tov-tun" live in the child), configures the adapter,
// steers every route into it with the node's own route kept on the physical interface (and
// journaled first, so a crash leaves nothing for good), and points the system's name queries
// where the DNS plan says. Down undoes all of it. UpGuard brings up the protection-only
// guard, a core that answers name queries alone, and watches it. ApplyThreat relays the
// threat-list state to the running child; the leak check reports where name queries go.
//
// Up, UpGuard and Down run one at a time. `mu_` guards the published state and is never held
// while calling the system, the child or a callback. Every published tunnel or guard has an
// owner token: the exit of a child whose tunnel was taken down or replaced is not reported.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/async_mutex.h"
#include "base/clock.h"
#include "base/task.h"
#include "base/wait.h"
#include "clientcore/shared/coord/deps.h"
#include "clientcore/shared/corecfg/corecfg.h"
#include "clientcore/win/cmd/tov-service/child.h"
#include "clientcore/win/cmd/tov-service/dnsplan.h"
#include "clientcore/win/tun/handle.h"
#include "clientcore/win/tun/leftovers.h"
#include "clientcore/win/tun/nrpt.h"

namespace tov::service {

// The adapter's fixed settings.
inline constexpr const char* kTunAddr4 = "172.19.0.2/30";
inline constexpr const char* kTunAddr6 = "fd74:6f76::2/126";
inline constexpr uint32_t kTunMTU = 1420;

struct winTunnelOptions {
  // The route and interface tables, the DNS policy rule and the adapter operations: the
  // machine's when null or empty.
  platform::win::RouteTable* routes = nullptr;
  wintun::DnsPolicy* dns = nullptr;
  std::optional<wintun::AdapterOps> adapters;
  // Starts tunnel children: child processes of the running executable when null.
  std::shared_ptr<tunnelChildStarter> children;
  // The public resolvers the node description names, the public resolver of the DNS plan,
  // and the guard's resolver when the physical interface has no usable one.
  corecfg::Resolvers resolvers;
  std::string publicResolver = kPublicResolver;
  std::string guardFallback = "223.5.5.5";
  base::Duration adapterWait = std::chrono::seconds(10);
  base::Duration goneWait = std::chrono::seconds(3);
  base::Duration guardEvery = std::chrono::seconds(15);
  // The guard watcher's clock; the system clock when null.
  base::Clock* clock = nullptr;
};

class winTunnel : public coord::Tunnel, public coord::GuardTunnel, public coord::ThreatSink {
 public:
  winTunnel(coord::LogFunc logf, std::shared_ptr<wintun::Leftovers> journal, winTunnelOptions options);
  winTunnel(coord::LogFunc logf, std::shared_ptr<wintun::Leftovers> journal, platform::win::RouteTable* routes);
  ~winTunnel() override;
  winTunnel(const winTunnel&) = delete;
  winTunnel& operator=(const winTunnel&) = delete;

  boost::asio::awaitable<base::Result<void>> Down() override;
  boost::asio::awaitable<base::Result<void>> Up(base::Context ctx, coord::Spec spec) override;
  // Stops the guard watcher and the replacement of an exited child, waits up to `bound` for
  // them, and ends a child still running. The owner awaits it before the tunnel goes: the
  // destructor does the same without waiting.
  boost::asio::awaitable<void> Close(base::Duration bound) override;
  boost::asio::awaitable<base::Result<void>> UpGuard(base::Context ctx) override;
  void ApplyThreat(coord::ThreatState state) override;

  // The physical interface's index: the one of the tunnel that is up, else a fresh look-up.
  base::Result<uint32_t> physIndex();
  // (passed, headline, advice) of the DNS leak check.
  std::tuple<bool, std::string, std::string> LeakDNS();
  // The blocked-site report (site, category) and the guard loss (reason) go to the
  // coordinator.
  void SetCallbacks(std::function<void(std::string, std::string)> on_blocked,
                    std::function<void(std::string)> guard_lost);
  // The child of the tunnel that is up exited by itself (reason): the coordinator heals.
  void SetTunnelLost(std::function<void(std::string)> tunnel_lost);

  // The node's address: an IP literal as it is, else the first IPv4 address of the name.
  static boost::asio::awaitable<base::Result<platform::win::IpAddr>> resolveNodeIP(base::Context ctx, std::string host);
  // The guard's upstream resolver (an IPv4 address) on the physical route.
  std::string guardUpstream(const wintun::PhysicalRoute& route);
  // The LUID of the adapter that is up (0 for none).
  uint64_t tunLUID();
  // The last threat-list state received.
  std::optional<childThreat> currentThreat();

 private:
  struct started {
    std::shared_ptr<tunnelChildHandle> child;
    std::unique_ptr<wintun::TunHandle> handle;
  };
  void blocked(const std::string& site, int category);
  // Stops a child on the worker pool (the stop waits up to its bounds); the wait for it ends
  // with `ctx`, the stop goes on.
  boost::asio::awaitable<void> stopChild(std::shared_ptr<tunnelChildHandle> child, base::Context ctx = {});
  // Starts a child on the worker pool; when `ctx` ends first, the child that comes up late is
  // killed with its handle.
  boost::asio::awaitable<base::Result<std::shared_ptr<tunnelChildHandle>>> startChild(std::string config,
                                                                                      uint32_t index,
                                                                                      std::optional<childThreat> threat,
                                                                                      base::Context ctx = {});
  // Starts the child with the threat state as it is now and waits for the adapter its core
  // makes (a handle with the adapter's IPv4 address in `s`); nothing stays when it fails.
  // The sequence number of the threat state the child got.
  boost::asio::awaitable<base::Result<uint64_t>> startWithAdapter(base::Context ctx, std::string config,
                                                                  wintun::PhysicalRoute phys, started& s);
  // Removes what a failed start installed: the handle's routes and the child.
  boost::asio::awaitable<void> undo(started& s, const wintun::PhysicalRoute& phys);
  // Publishes what came up and sends the child the threat state if it changed meanwhile.
  void publish(started s, const wintun::PhysicalRoute& phys, bool nrpt, bool guard, dnsPlan plan, std::string config,
               uint64_t threat_seq, std::shared_ptr<base::Event> guard_stop, std::shared_ptr<base::Event> exited);
  // Sends the child the current threat state when it changed after `threat_seq` (the state
  // the child started with).
  void resendThreat(const std::shared_ptr<tunnelChildHandle>& child, uint64_t threat_seq);
  // Reports the child's own exit in the name of what is up under `owner`.
  void watchExit(const std::shared_ptr<tunnelChildHandle>& child, uint64_t owner, std::shared_ptr<base::Event> exited);
  void childExited(uint64_t owner);
  // Replaces the exited child of the tunnel that is up under `owner` by a new one on the same
  // adapter, with the routes and the DNS policy rule left in place all along (what enters the
  // adapter meanwhile goes nowhere, nothing leaves beside it). When that fails, the tunnel is
  // reported lost and the coordinator connects again.
  static boost::asio::awaitable<void> revive(winTunnel* self, base::Context ctx, uint64_t owner);
  void guardLost(const std::shared_ptr<base::Event>& stop, const std::string& reason);
  static boost::asio::awaitable<void> watchGuard(winTunnel* self, base::Context ctx, std::shared_ptr<base::Event> stop,
                                                 std::shared_ptr<base::Event> exited, uint32_t index,
                                                 std::string upstream);
  void log(const std::string& line) const;

  coord::LogFunc logf_;
  std::shared_ptr<wintun::Leftovers> leftovers_;
  winTunnelOptions opt_;
  platform::win::RouteTable& routes_;
  wintun::DnsPolicy& dns_;
  wintun::AdapterOps adapters_;
  std::shared_ptr<tunnelChildStarter> children_;
  base::Clock& clock_;
  base::AsyncMutex ops_;  // one Up, UpGuard or Down at a time

  std::mutex mu_;
  std::unique_ptr<wintun::TunHandle> h_;
  wintun::PhysicalRoute phys_;
  bool up_ = false;
  std::shared_ptr<tunnelChildHandle> child_;
  std::optional<childThreat> threat_;
  uint64_t threatSeq_ = 0;  // counts the threat states received
  bool nrpt_ = false;
  dnsPlan dns_plan_;
  std::string config_;  // the node description of the tunnel that is up (none for the guard)
  bool guard_ = false;
  std::shared_ptr<base::Event> guardStop_;
  std::optional<std::string> threatKey_;
  uint64_t owner_ = 0;  // the token of what is up (0: nothing)
  uint64_t nextOwner_ = 0;
  std::function<void(std::string, std::string)> onBlocked_;
  std::function<void(std::string)> onGuardLost_;
  std::function<void(std::string)> onTunnelLost_;

  // Whether the tunnel still takes its children's reports.
  struct lifeToken {
    std::mutex mu;
    bool alive = true;
  };
  std::shared_ptr<lifeToken> life_ = std::make_shared<lifeToken>();
  // Relays of the threat state, in the order the states were received.
  std::mutex threatSendMu_;
  base::TaskGroup tasks_;  // the guard watcher and the replacement of an exited child

  // What Close and the destructor do before the wait: reports reach nobody, the guard
  // watcher stops; the child still up, if any.
  std::shared_ptr<tunnelChildHandle> retire();
};

// The name the service's wiring knows the tunnel by.
using hostTunnel = winTunnel;

}  // namespace tov::service
