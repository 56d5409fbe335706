// The installers that put a fresh BBR or Brutal sender on an established connection.
#pragma once

#include <cstdint>

#include "platform/quic/congestion.h"

namespace vorn::congestion {

// Datagram size d = 1280 for a plain UDP remote address, else 1200; window 32 x d, at
// most 20000 x d.
void UseBBR(platform::quic::CongestionHost& connection);
// A fixed rate in bytes per second.
void UseBrutal(platform::quic::CongestionHost& connection, uint64_t rate);

}  // namespace vorn::congestion
