// The service's side of the coordinator's tunnel interfaces. This build brings no tunnel
// up yet: Up and UpGuard fail, Down succeeds (nothing is up); what the runtime needs of the
// tunnel (the physical interface's index, the leak check, the callbacks into the
// coordinator) is here, so the full tunnel takes its place behind the same interfaces.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "clientcore/shared/coord/deps.h"
#include "clientcore/win/tun/leftovers.h"

namespace tov::service {

class hostTunnel : public coord::Tunnel, public coord::GuardTunnel, public coord::ThreatSink {
 public:
  hostTunnel(coord::LogFunc logf, std::shared_ptr<wintun::Leftovers> journal, platform::win::RouteTable* routes);

  boost::asio::awaitable<base::Result<void>> Down() override;
  boost::asio::awaitable<base::Result<void>> Up(base::Context ctx, coord::Spec spec) override;
  boost::asio::awaitable<base::Result<void>> UpGuard(base::Context ctx) override;
  void ApplyThreat(coord::ThreatState state) override;

  // The physical interface's index: the one of the tunnel that is up, else a fresh look-up.
  base::Result<uint32_t> physIndex();
  std::tuple<bool, std::string, std::string> LeakDNS();
  void SetCallbacks(std::function<void(std::string, std::string)> on_blocked,
                    std::function<void(std::string)> guard_lost);

 private:
  coord::LogFunc logf_;
  std::shared_ptr<wintun::Leftovers> journal_;
  platform::win::RouteTable* routes_;
  std::mutex mu_;
  uint32_t upIndex_ = 0;  // the physical index recorded while a tunnel or guard is up
  coord::ThreatState threat_;
  std::function<void(std::string, std::string)> onBlocked_;
  std::function<void(std::string)> guardLost_;
};

}  // namespace tov::service
