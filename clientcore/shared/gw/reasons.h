// What the user sees of gateway refusals and of this machine: the error code and message of
// an error body, the two refusals that end a session, and the device's model and line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "clientcore/shared/gw/evicted.h"

namespace tov::gw {

// The trimmed "error" code of a JSON error body; empty when none.
std::string ReasonOf(std::string_view body);
// The gateway's own "reason" when not blank, else the message for the code; empty when
// neither is known.
std::string Human(std::string_view body);

// The eviction notice inside a 401 anywhere in the error chain.
std::pair<Evicted, bool> EvictedOf(const base::Error& err);
// A 401 whose body's "error" is exactly "unauthorized".
bool SessionExpiredOf(const base::Error& err);

// The device model from the firmware's vendor, family and product texts: at most 40 code
// points, empty when no usable name is there.
std::string WindowsModelName(std::string_view vendor, std::string_view family, std::string_view product);
// The model (or the fallback) and the further items, each trimmed, blank ones left out,
// joined with " · ".
std::string DeviceLine(std::string_view model, std::string_view fallback, const std::vector<std::string>& more);

std::string shortVendor(std::string_view vendor);
bool usable(std::string_view text);
bool looksLikeCode(std::string_view text);

}  // namespace tov::gw
