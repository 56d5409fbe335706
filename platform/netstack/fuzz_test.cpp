// The packet fuzz entry under the normal build: the starting corpus, then mutations of it
// drawn from a fixed seed, so every run checks the same malformed inputs. The libFuzzer run
// (the fuzz_netstack_packet test) explores beyond them.
#include <gtest/gtest.h>

#include <random>

#include "platform/netstack/fuzz/packet_fuzz.h"

namespace platform::netstack {
namespace {

std::vector<uint8_t> Mutate(std::vector<uint8_t> in, std::mt19937& rng) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps && in.size() > 1; ++s) {
    const size_t n = in.size();
    const size_t at = 1 + rng() % (n - 1);
    switch (rng() % 4) {
      case 0:
        in[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        in[at] = std::array<uint8_t, 5>{0, 1, 0x7f, 0x80, 0xff}[rng() % 5];
        break;
      case 2:
        in.resize(at);
        break;
      case 3:
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(at));
        break;
    }
  }
  return in;
}

TEST(PacketFuzz, SeedsAndFixedMutations) {
  const auto seeds = fuzz::SeedInputs();
  std::mt19937 rng(1234);
  int runs = 0;
  for (const auto& s : seeds) {
    std::string why;
    ASSERT_TRUE(fuzz::RunPacketInput(s.data(), s.size(), &why)) << why;
    for (int i = 0; i < 250; i++, runs++) {
      const auto m = Mutate(s, rng);
      ASSERT_TRUE(fuzz::RunPacketInput(m.data(), m.size(), &why)) << "mutation " << runs << ": " << why;
    }
  }
}

}  // namespace
}  // namespace platform::netstack
