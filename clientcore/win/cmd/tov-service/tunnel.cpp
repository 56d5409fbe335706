#include "clientcore/win/cmd/tov-service/tunnel.h"

#include "clientcore/win/cmd/tov-service/dnsplan.h"
#include "clientcore/win/tun/nrpt.h"

namespace tov::service {

hostTunnel::hostTunnel(coord::LogFunc logf, std::shared_ptr<wintun::Leftovers> journal,
                       platform::win::RouteTable* routes)
    : logf_(std::move(logf)), journal_(std::move(journal)), routes_(routes) {}

boost::asio::awaitable<base::Result<void>> hostTunnel::Down() { co_return base::Ok(); }

boost::asio::awaitable<base::Result<void>> hostTunnel::Up(base::Context, coord::Spec) {
  co_return base::Fail("这个版本还不会建隧道");
}

boost::asio::awaitable<base::Result<void>> hostTunnel::UpGuard(base::Context) {
  co_return base::Fail("这个版本还不会建保护通道");
}

void hostTunnel::ApplyThreat(coord::ThreatState state) {
  std::lock_guard lock(mu_);
  threat_ = std::move(state);
}

base::Result<uint32_t> hostTunnel::physIndex() {
  {
    std::lock_guard lock(mu_);
    if (upIndex_ != 0) return upIndex_;
  }
  auto r = routes_ ? wintun::FindPhysicalDefault(0, *routes_) : wintun::FindPhysicalDefault(0);
  if (!r) return base::Fail(r.error());
  return r->Index;
}

std::tuple<bool, std::string, std::string> hostTunnel::LeakDNS() {
  auto [server, policy] = wintun::NRPTServer();
  return leakVerdict(dnsPlan{}, server, policy);
}

void hostTunnel::SetCallbacks(std::function<void(std::string, std::string)> on_blocked,
                              std::function<void(std::string)> guard_lost) {
  std::lock_guard lock(mu_);
  onBlocked_ = std::move(on_blocked);
  guardLost_ = std::move(guard_lost);
}

}  // namespace tov::service
