// The fuzz entry under the normal build: the starting corpus, then mutations of it drawn
// from a fixed seed, so every run checks the same 1500 malformed inputs. The libFuzzer run
// (the fuzz_tls_client test) explores beyond them.
#include <gtest/gtest.h>

#include <random>

#include "platform/tls/bytes.h"
#include "platform/tls/fuzz/client_fuzz.h"

namespace platform::tls {
namespace {

std::vector<uint8_t> Mutate(std::vector<uint8_t> in, const std::vector<std::vector<uint8_t>>& pool, std::mt19937& rng) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    const size_t n = in.size();
    switch (rng() % 6) {
      case 0:  // flip bits
        if (n > 1) in[1 + rng() % (n - 1)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // set a byte to an edge value
        if (n > 1) in[1 + rng() % (n - 1)] = std::array<uint8_t, 5>{0, 1, 0x7f, 0x80, 0xff}[rng() % 5];
        break;
      case 2:  // truncate
        if (n > 1) in.resize(1 + rng() % (n - 1));
        break;
      case 3:  // insert random bytes
        if (n > 0) {
          const size_t at = 1 + rng() % n;
          std::vector<uint8_t> add(1 + rng() % 8);
          for (auto& b : add) b = static_cast<uint8_t>(rng());
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(std::min(at, in.size())), add.begin(), add.end());
        }
        break;
      case 4:  // delete a run
        if (n > 2) {
          const size_t at = 1 + rng() % (n - 1);
          const size_t len = std::min<size_t>(1 + rng() % 16, in.size() - at);
          in.erase(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + len));
        }
        break;
      default: {  // splice the tail of another input
        const auto& other = pool[rng() % pool.size()];
        if (other.size() > 1 && n > 1) {
          in.resize(1 + rng() % (n - 1));
          const size_t from = 1 + rng() % (other.size() - 1);
          in.insert(in.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        }
      }
    }
  }
  return in;
}

TEST(FuzzTest, SeedsKeepTheRules) {
  for (const auto& seed : fuzz::SeedInputs()) {
    std::string why;
    EXPECT_TRUE(fuzz::RunClientInput(seed.data(), seed.size(), &why)) << why << "\n" << HexEncode(seed);
  }
}

TEST(FuzzTest, MutatedInputsKeepTheRules) {
  const auto seeds = fuzz::SeedInputs();
  std::mt19937 rng(20240917);
  int broken = 0;
  for (int i = 0; i < 1500 && broken < 5; ++i) {
    auto input = Mutate(seeds[rng() % seeds.size()], seeds, rng);
    std::string why;
    if (!fuzz::RunClientInput(input.data(), input.size(), &why)) {
      ++broken;
      ADD_FAILURE() << why << "\ninput: " << HexEncode(input);
    }
  }
}

}  // namespace
}  // namespace platform::tls
