// First-hop latency: the time a TCP connect to each server host takes from this machine,
// kept in memory and measured again when missing or old.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "clientcore/shared/coord/deps.h"
#include "clientcore/shared/gw/api.h"

namespace tov::coord {

// Hosts of a bootstrap record with their first port: every node's endpoints in order, then
// the dedicated exit's; only endpoints with a host and a positive port count.
HostSet hostsOf(const gw::Bootstrap& b);

class hop1Store {
 public:
  static constexpr base::Duration kMaxAge = std::chrono::minutes(10);
  static constexpr base::Duration kRetryMissing = std::chrono::seconds(30);

  // The host's time in milliseconds, 0 when it has none.
  int64_t Get(const std::string& host) const;
  // Whether a background measurement of `hosts` should start now.
  bool due(base::MonoTime now, const HostSet& hosts) const;
  // Marks a measurement as running; false when one already runs.
  bool begin();
  // Ends a background measurement: stores the results (hosts without one keep their time).
  void finish(const HostTimes& results, base::MonoTime now);
  // Ends a full measurement: every measured host gets its new time or loses its old one.
  void replace(const HostSet& hosts, const HostTimes& results, base::MonoTime now);
  bool running() const;

 private:
  mutable std::mutex mu_;
  HostTimes ms_;
  std::optional<base::MonoTime> at_;
  std::optional<base::MonoTime> tried_;
  bool run_ = false;
};

// The report keys sent during one connect pass.
class telemetry {
 public:
  void reset();
  // True (and the key recorded) when the key was not seen since the last reset.
  bool firstTime(const std::string& key);

 private:
  std::mutex mu_;
  std::set<std::string> seen_;
};

}  // namespace tov::coord
