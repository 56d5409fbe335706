// Test stand-ins for the core parts that a node configuration names but that are built
// elsewhere or need a peer the tests do not run: the inbound handler manager and handler
// (which make and start the TUN inbound), and the SOCKS outbound (it answers datagrams
// itself with "proxy:" in front). Everything else is the core's own.
#pragma once

#include <atomic>

namespace tov::tovcore::testing {

// Registers the stand-ins, then the core's own creators (RegisterCore); once per process.
void RegisterAll();

// The next `n` starts of the inbound manager fail with "test: start refused".
void FailNextStarts(int n);

}  // namespace tov::tovcore::testing
