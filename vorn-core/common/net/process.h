// Which local process owns the source side of a connection (by the system's TCP and UDP
// owner tables), and whether an address belongs to one of this machine's interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/win/iphlp/iphlp.h"
#include "vorn-core/common/net/destination.h"

namespace vorn::net {

struct ProcessInfo {
  uint32_t pid = 0;
  std::string name;  // the last path segment without a final ".exe"
  std::string path;  // with "/" separators
};

// The payload of a failed image-path look-up: the owner was found, its path was not.
struct ProcessID {
  uint32_t pid = 0;
};

// "the source address is not from local machine.": one shared record, compared by identity.
const base::Error& ErrSourceNotLocal();

// The look-up with its platform calls replaceable (tests); one process-wide instance serves
// FindProcess and IsLocal.
class ProcessFinder {
 public:
  struct Deps {
    std::function<base::Result<platform::win::IpHelper>()> load = platform::win::LoadIpHelper;
    std::function<base::Result<std::string>(uint32_t)> image_path = platform::win::QueryProcessImagePath;
    std::function<base::Result<std::vector<platform::win::InterfaceAddress>>()> interfaces =
        platform::win::InterfaceAddresses;
    base::Clock* clock = nullptr;  // the system clock when null
  };
  explicit ProcessFinder(Deps deps);

  // The destination is a connection's source: TCP or UDP, an IP address, the local port.
  base::Result<ProcessInfo> FindProcess(const Destination& source);
  base::Result<bool> IsLocal(std::span<const uint8_t> ip);

 private:
  struct LocalCache {
    std::vector<std::vector<uint8_t>> addrs;
    base::MonoTime last_update;
  };
  base::Result<std::vector<uint8_t>> ReadTable(const platform::win::ExtendedTableFunc& fn, uint32_t af,
                                               uint32_t table_class);

  Deps deps_;
  std::once_flag once_;
  base::Result<platform::win::IpHelper> helper_ = base::Fail("not loaded");
  std::shared_ptr<const LocalCache> cache_;
};

ProcessFinder& DefaultProcessFinder();
inline base::Result<ProcessInfo> FindProcess(const Destination& source) {
  return DefaultProcessFinder().FindProcess(source);
}
inline base::Result<bool> IsLocal(std::span<const uint8_t> ip) { return DefaultProcessFinder().IsLocal(ip); }

}  // namespace vorn::net
