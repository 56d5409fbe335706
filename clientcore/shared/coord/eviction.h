// Eviction of this device: the texts the user and the log see, and the sign-in's
// device-limit details in the control pipe's form. The held eviction itself lives in the
// coordinator (under its mutex) and in session.json.
#pragma once

#include <optional>
#include <string>

#include "clientcore/shared/gw/api.h"
#include "clientcore/shared/gw/evicted.h"
#include "clientcore/shared/ipc/records.h"

namespace tov::coord {

// The pipe's record of a gateway notice.
ipc::Evicted EvictedRecord(const gw::Evicted& notice);
// The log's description of a notice.
std::string evictedLogText(const ipc::Evicted& e);
// The message for the user of a held eviction.
std::string evictedSay(const ipc::Evicted& e);
// The sign-in's device-limit details as the pipe sends them; none gives none.
std::optional<ipc::DeviceFull> toDeviceFull(const std::optional<gw::DeviceFull>& details);

}  // namespace tov::coord
