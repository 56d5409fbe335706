// Randomness: the kernel's secure generator, a fast per-thread generator for jitter and
// sampling, and a seeded deterministic generator whose sequence is fixed for a seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace base {

// Fills `out` from the kernel's cryptographic generator (getrandom). Never fails: a broken
// generator aborts the process.
void SecureRandom(std::span<uint8_t> out);
std::vector<uint8_t> SecureRandomBytes(size_t n);
uint64_t SecureUint64();

// xoshiro256** seeded through splitmix64. Not for secrets. The sequence for a seed is
// part of the contract: it never changes between builds.
// Meets UniformRandomBitGenerator, so it works with std::shuffle and the distributions.
class SeededRandom {
 public:
  using result_type = uint64_t;
  explicit SeededRandom(uint64_t seed);

  uint64_t Uint64();
  uint32_t Uint32() { return static_cast<uint32_t>(Uint64() >> 32); }
  // Uniform in [0, n); 0 when n <= 0.
  int64_t Intn(int64_t n);
  // Uniform in [0, 1).
  double Float64();

  uint64_t operator()() { return Uint64(); }
  static constexpr uint64_t min() { return 0; }
  static constexpr uint64_t max() { return UINT64_MAX; }

 private:
  uint64_t s_[4];
};

// The calling thread's fast generator, seeded once from SecureRandom.
SeededRandom& ThreadRandom();
inline uint64_t FastUint64() { return ThreadRandom().Uint64(); }
inline int64_t FastIntn(int64_t n) { return ThreadRandom().Intn(n); }
inline double FastFloat64() { return ThreadRandom().Float64(); }

}  // namespace base
