// Test stand-ins for the core parts that a node configuration names but that are built
// elsewhere: the inbound handler manager and handler (which make and start the TUN
// inbound), and the proxy outbounds (the server's outbound answers datagrams itself with
// "proxy:" in front, the direct outbound relays datagrams through real UDP sockets, the
// block outbound drops everything).
#pragma once

#include <atomic>

namespace tov::tovcore::testing {

// Registers the stand-ins and the core's own creators (log, dispatcher, router, outbound
// manager, TUN inbound); once per process.
void RegisterAll();

// The next `n` starts of the inbound manager fail with "test: start refused".
void FailNextStarts(int n);

}  // namespace tov::tovcore::testing
