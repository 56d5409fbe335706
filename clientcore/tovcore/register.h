// The core's creators (apps, transports, proxies) registered in one place, for the
// processes that start a core from a node description.
#pragma once

namespace tov::tovcore {

// Registers every package of the core that a node configuration can name. Once per
// process: later calls do nothing. A creator registered before the first call (a test's
// stand-in) stays in place of the core's own.
void RegisterCore();

}  // namespace tov::tovcore
