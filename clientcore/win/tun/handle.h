// The service's handle on the tunnel adapter: the routes that steer the machine's traffic
// into it, and their removal; finding the adapter by name; removing an adapter left behind.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "clientcore/win/tun/physical.h"
#include "platform/win/tun/wintun.h"

namespace tov::wintun {

// 0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1: longer than the default routes, so they win
// without touching them.
const std::vector<IpPrefix>& HalfSpaces();

class TunHandle {
 public:
  explicit TunHandle(uint64_t luid, RouteTable* table = nullptr);
  ~TunHandle();
  TunHandle(const TunHandle&) = delete;
  TunHandle& operator=(const TunHandle&) = delete;

  // A route into the adapter (unspecified next hop, metric 0).
  base::Result<void> AddTunRoute(const IpPrefix& prefix);
  // The node's host route on the physical interface (when a node address is given) and the
  // four half-space routes into the adapter; nothing stays when one fails.
  base::Result<void> Hijack(const std::optional<IpAddr>& node, const PhysicalRoute& route);
  // Removes the routes once and closes the handle; later calls do nothing.
  void Restore(const PhysicalRoute& route);
  // Ends the packet session and closes the owned adapter, if any.
  base::Result<void> Close();

  std::unique_ptr<platform::win::Adapter> Adapter;
  std::unique_ptr<platform::win::Session> Session;
  bool hasSession = false;
  uint64_t LUID = 0;
  IpPrefix Addr;

 private:
  struct hijacked {
    IpPrefix prefix;
    bool physical = false;
  };
  void unhijack(const PhysicalRoute& route);
  RouteTable* table_;
  std::vector<hijacked> routes_;
  std::atomic<bool> restored_{false};
};

// The LUID of the adapter whose alias is exactly `alias`, polling every 200 ms until `limit`
// has passed or the context ends.
boost::asio::awaitable<base::Result<uint64_t>> LUIDByAlias(base::Context ctx, std::string alias, base::Duration limit,
                                                           RouteTable* table = nullptr);

// What removing a leftover adapter needs of the platform.
struct AdapterOps {
  // Opening the adapter by name failed with "not found".
  std::function<bool(const std::string& name)> gone;
  // A process holds the adapter open, so it may still go by itself. None: always.
  std::function<bool(const std::string& name)> inUse;
  // Drops what is kept for an adapter of that name that has gone (its DNS servers). None:
  // nothing is kept.
  std::function<void(const std::string& name)> forget;
  // Creates the adapter with that name, tunnel type and GUID (taking over a leftover
  // device) and closes it at once, which removes it.
  std::function<base::Result<void>(const std::string& name, const platform::win::Guid& guid)> takeOverAndClose;
  // Removes the device by its instance id (20 s limit); the output on failure.
  std::function<base::Result<void>(const std::string& instance_id, const std::string& name, std::string& output)>
      removeDevice;
  std::function<void(base::Duration)> sleep;
};
// The machine's: the TUN driver's adapters, and the link deleted through rtnetlink in place
// of the device removal tool.
AdapterOps SystemAdapterOps();

// Removes a leftover adapter of that name (true when one was removed). What was kept for an
// adapter that has gone already goes too.
base::Result<bool> RemoveOrphanAdapter(const std::string& name, const AdapterOps& ops = SystemAdapterOps());
// Waits at most `limit` for the adapter to go; false at once when nobody holds it, since such
// an adapter stays until it is removed.
bool WaitAdapterGone(const std::string& name, base::Duration limit, const AdapterOps& ops = SystemAdapterOps());

}  // namespace tov::wintun
