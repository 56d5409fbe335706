// The eviction notice of this device, as the gateway sends it in an error body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tov::gw {

struct Evicted {
  std::string by;      // label of the device that took this device's place
  int64_t at_ms = 0;   // Unix milliseconds
  std::string reason;  // "expired" when the gateway refused the token
  bool operator==(const Evicted&) const = default;
};

// The "evicted" record of an error body whose "error" is exactly "device_evicted" (empty
// fields where absent); none for any other body.
std::optional<Evicted> EvictedFromBody(std::string_view body);

}  // namespace tov::gw
