/*
 * Fills buffers from getrandom, and expands a 64-bit seed into four state words that yield a
 * repeatable sequence. The two meet in ThreadRandom, which draws one secure word to seed a
 * generator per thread, so later draws need no system call or lock. Bounded and floating draws are
 * taken from Uint64 and advance the same state.
 */
#include "base/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace base {

void SecureRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "getrandom failed: errno %d\n", errno);
      std::abort();
    }
    // A call may fill less than was asked, so the next one goes on from where this one stopped.
    done += static_cast<size_t>(n);
  }
}

std::vector<uint8_t> SecureRandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  SecureRandom(out);
  return out;
}

uint64_t SecureUint64() {
  uint8_t b[8];
  SecureRandom(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

namespace {

uint64_t SplitMix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

inline uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

SeededRandom::SeededRandom(uint64_t seed) {
  uint64_t x = seed;
  // Consecutive SplitMix64 outputs differ, so even seed 0 cannot give the all-zero state, which
  // Uint64 would never leave.
  for (auto& s : s_) s = SplitMix64(x);
}

uint64_t SeededRandom::Uint64() {
  uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

int64_t SeededRandom::Intn(int64_t n) {
  if (n <= 0) return 0;
  // Lemire's multiply-and-reject: uniform without a division on the common path.
  uint64_t range = static_cast<uint64_t>(n);
  unsigned __int128 m = static_cast<unsigned __int128>(Uint64()) * range;
  uint64_t low = static_cast<uint64_t>(m);
  if (low < range) {
    // This is 2^64 mod range, computed only when low < range, since it is itself below range. For
    // n = 10 it is 6: a low half of 0 to 5 is redrawn, which removes the bias.
    uint64_t threshold = (0 - range) % range;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(Uint64()) * range;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<int64_t>(m >> 64);
}

double SeededRandom::Float64() { return static_cast<double>(Uint64() >> 11) * 0x1.0p-53; }

SeededRandom& ThreadRandom() {
  thread_local SeededRandom r(SecureUint64());
  return r;
}

}  // namespace base
