// The core's creators (apps, transports, proxies) registered in one place, for the
// processes that start a core from a node description.
#pragma once

namespace tov::tovcore {

// Registers every package of the core that a node configuration can name. Once per
// process: later calls do nothing. A refused registration (a name or type taken already)
// stops the program with its error; a test's stand-in takes a creator's place through
// common::RegisterConfigOverride instead.
void RegisterCore();

}  // namespace tov::tovcore
