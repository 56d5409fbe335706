/*
 * Builds a new sender on each call and passes its ownership to the connection, so no pacing or
 * loss state is taken from an earlier sender.
 */
#include "vorn-core/transport/internet/hysteria/congestion/congestion.h"

#include "vorn-core/transport/internet/hysteria/congestion/bbr/bbr_sender.h"
#include "vorn-core/transport/internet/hysteria/congestion/brutal/brutal_sender.h"

namespace vorn::congestion {

void UseBBR(platform::quic::CongestionHost& connection) {
  // For 1280 the starting window is 40960 bytes.
  const platform::quic::ByteCount d = connection.RemoteIsUdpAddress() ? 1280 : 1200;
  connection.SetCongestionControl(bbr::newBbrSender(bbr::DefaultClock(), d, 32 * d, 20000 * d));
}

void UseBrutal(platform::quic::CongestionHost& connection, uint64_t rate) {
  connection.SetCongestionControl(brutal::NewBrutalSender(rate));
}

}  // namespace vorn::congestion
