// Who this machine is, from the registry: the machine GUID, the model, the system version;
// and the executables that "apps" mode always sends through the tunnel.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/win/registry/registry.h"

namespace tov::service {

// "win-" and the trimmed MachineGuid.
base::Result<std::string> machineID(platform::win::Registry& reg);
std::string machineModel(platform::win::Registry& reg);
std::string windowsVersion(platform::win::Registry& reg);
// This executable and tovnet.exe beside it; empty when the executable cannot be found.
std::vector<std::string> selfPaths();
base::Result<std::string> executablePath();

}  // namespace tov::service
