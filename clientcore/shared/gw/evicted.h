// The eviction notice of this device, as the gateway sends it in an error body.
#pragma once

#include <optional>
#include <string_view>

#include "clientcore/shared/ipc/records.h"

namespace tov::gw {

// The record is the one the control pipe passes on to its clients ("by", "at_ms",
// "reason"; "expired" as the reason when the gateway refused the token).
using Evicted = ipc::Evicted;

// The "evicted" record of an error body whose "error" is exactly "device_evicted" (empty
// fields where absent); none for any other body, or when a key has the wrong type.
std::optional<Evicted> EvictedFromBody(std::string_view body);

}  // namespace tov::gw
