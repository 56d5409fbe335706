// The QUIC fuzz entry under the normal build: the starting corpus, then mutations of it
// from a fixed seed. The libFuzzer run (fuzz_quic_packet) explores beyond them.
#include <gtest/gtest.h>

#include <random>

#include "platform/quic/fuzz/packet_fuzz.h"
#include "platform/tls/bytes.h"

namespace platform::quic {
namespace {

// Applies one to four random edits. Positions start at 1, so the target byte survives and a
// mutated seed stays with its check. An input cut down to that byte ends the loop, which also
// keeps n - 1 from being a zero divisor.
std::vector<uint8_t> Mutate(std::vector<uint8_t> in, std::mt19937& rng) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps && in.size() > 1; ++s) {
    const size_t n = in.size();
    switch (rng() % 4) {
      case 0:
        in[1 + rng() % (n - 1)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        // 0x3f and 0x40 sit on either side of the step from one-byte to two-byte varints, and 0xff
        // announces an eight-byte one.
        in[1 + rng() % (n - 1)] = std::array<uint8_t, 5>{0, 1, 0x3f, 0x40, 0xff}[rng() % 5];
        break;
      case 2:
        in.resize(1 + rng() % (n - 1));
        break;
      default: {
        const size_t at = 1 + rng() % (n - 1);
        for (int k = 0; k < 4; ++k)
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng()));
      }
    }
  }
  return in;
}

TEST(QuicFuzz, SeedsAndMutationsKeepTheRules) {
  const auto seeds = fuzz::SeedInputs();
  std::mt19937 rng(20261216);
  int broken = 0;
  for (const auto& s : seeds) {
    std::string why;
    EXPECT_TRUE(fuzz::RunPacketInput(s.data(), s.size(), &why)) << why;
  }
  // Stops after five failures to keep the log readable; the hex dump lets a failing input be
  // replayed.
  for (int i = 0; i < 1500 && broken < 5; ++i) {
    auto input = Mutate(seeds[rng() % seeds.size()], rng);
    std::string why;
    if (!fuzz::RunPacketInput(input.data(), input.size(), &why)) {
      ++broken;
      ADD_FAILURE() << why << "\ninput: " << tls::HexEncode(input);
    }
  }
}

}  // namespace
}  // namespace platform::quic
