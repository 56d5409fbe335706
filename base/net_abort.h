// Ending a connection with a reset, for relays that pass on how the other side ended.
#pragma once

#include "base/conn.h"

namespace base {

// Closes `conn` so that its peer sees the connection reset (an RST, not a FIN) when the
// connection, or one it wraps (through Inner), is a TCP socket of Dial or Listen; any other
// connection is closed as Close does.
void Abort(Conn& conn);

}  // namespace base
