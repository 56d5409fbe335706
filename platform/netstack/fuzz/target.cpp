// The stack's packet input as a fuzz target (see packet_fuzz.h).
#include <string>

#include "platform/netstack/fuzz/packet_fuzz.h"
#include "tests/fuzz/fuzz.h"

TOV_FUZZ_TARGET(netstack_packet) {
  std::string why;
  if (!platform::netstack::fuzz::RunPacketInput(data, size, &why)) tests::fuzz::Broken(why);
  return 0;
}
