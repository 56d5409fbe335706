// The journal of routes this program put on the physical interface (routes.json in the data
// directory): written before such a route is added, emptied on a clean tunnel stop, swept at
// the next start and by the cleanup command, so a crash never leaves a route behind for good.
// Routes on the tunnel adapter are not journaled: they go with the adapter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "clientcore/win/tun/physical.h"

namespace tov::wintun {

struct leftoverRoute {
  uint64_t luid = 0;
  std::string prefix;
  std::string next_hop;
  static constexpr auto kFields =
      std::tuple{base::Field("luid", &leftoverRoute::luid), base::Field("prefix", &leftoverRoute::prefix),
                 base::Field("next_hop", &leftoverRoute::next_hop)};
};

using LogFunc = std::function<void(const std::string&)>;

class Leftovers {
 public:
  explicit Leftovers(std::filesystem::path path, RouteTable* table = nullptr);

  // Appends the route (the physical route's interface and next hop, and the prefix).
  base::Result<void> Record(const PhysicalRoute& route, const IpPrefix& prefix);
  // Deletes every journaled route, logs how many went when any did, and empties the journal.
  int Sweep(const LogFunc& logf);
  // Deletes the journal; failures are ignored.
  void Clear();
  // The journal as it reads now (empty when missing or unparsable).
  std::vector<leftoverRoute> Read();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::vector<leftoverRoute> readLocked();
  std::filesystem::path path_;
  RouteTable* table_;
  std::mutex mu_;
};

}  // namespace tov::wintun
