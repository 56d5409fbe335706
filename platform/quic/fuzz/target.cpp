// The QUIC engine's parsers as a fuzz target (see packet_fuzz.h).
#include <string>

#include "platform/quic/fuzz/packet_fuzz.h"
#include "tests/fuzz/fuzz.h"

TOV_FUZZ_TARGET(quic_packet) {
  std::string why;
  if (!platform::quic::fuzz::RunPacketInput(data, size, &why)) tests::fuzz::Broken(why);
  return 0;
}
