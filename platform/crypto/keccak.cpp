/*
 * Implements the Keccak permutation and the sponge around it. The round constants and rotation
 * offsets are computed at compile time from their defining rules. Absorb xors input into the first
 * rate_ bytes of the state and permutes after each full block; the first Squeeze pads and switches
 * direction, and later calls continue the same output stream. pos_ is shared by both directions
 * and counts bytes within the current block.
 */
#include "platform/crypto/keccak.h"

#include <openssl/crypto.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform::crypto {
namespace {

static_assert(std::endian::native == std::endian::little, "lanes are loaded little-endian");

// Round constants: bit 2^j - 1 of constant i is the output of the degree-8 LFSR at step
// j + 7i.
constexpr bool Rc(int t) {
  if (t % 255 == 0) return true;
  unsigned r = 0x01;  // r[0] is bit 0
  for (int i = 1; i <= t % 255; ++i) {
    unsigned r8 = r << 1;  // prepend a zero: R = 0 || R
    // The bit shifted out of the 8-bit register is fed back into bits 0, 4, 5 and 6. The sequence
    // repeats after 255 steps, hence the modulo above.
    unsigned b8 = (r8 >> 8) & 1;
    r8 ^= b8 << 0;
    r8 ^= b8 << 4;
    r8 ^= b8 << 5;
    r8 ^= b8 << 6;
    r = r8 & 0xff;
  }
  return r & 1;
}

constexpr std::array<uint64_t, 24> MakeRoundConstants() {
  std::array<uint64_t, 24> rc{};
  for (int i = 0; i < 24; ++i) {
    uint64_t v = 0;
    for (int j = 0; j <= 6; ++j) {
      // Just bits 0, 1, 3, 7, 15, 31 and 63 can be set. In round 0 only Rc(0) is true, so the
      // constant is 1.
      if (Rc(j + 7 * i)) v |= uint64_t{1} << ((1 << j) - 1);
    }
    rc[i] = v;
  }
  return rc;
}

// Rotation offset of each lane: walk (x, y) from (1, 0) by (y, 2x + 3y).
constexpr std::array<int, 25> MakeRotations() {
  std::array<int, 25> r{};
  int x = 1, y = 0;
  for (int t = 0; t < 24; ++t) {
    // Offsets are triangular numbers modulo 64: lane (1, 0) gets 1, then lane (0, 2) gets 3. The
    // walk never reaches lane (0, 0), which keeps 0.
    r[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return r;
}

constexpr auto kRoundConstants = MakeRoundConstants();
constexpr auto kRotations = MakeRotations();

}  // namespace

void KeccakF1600(std::array<uint64_t, 25>& a) {
  for (int round = 0; round < 24; ++round) {
    // theta
    uint64_t c[5], d[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) a[i] ^= d[i % 5];
    // rho and pi: B[y, 2x + 3y] = rot(A[x, y])
    uint64_t b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
#pragma GCC unroll 5
      for (int y = 0; y < 5; ++y) {
        // Written to a second array because lanes change places: lane 1 is rotated by 1 and lands
        // in b[10].
        b[y + 5 * ((2 * x + 3 * y) % 5)] = std::rotl(a[x + 5 * y], kRotations[x + 5 * y]);
      }
    }
    // chi
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    // iota
    a[0] ^= kRoundConstants[round];
  }
}

// The rate must be a multiple of 8 and smaller than the 200-byte state, since Absorb works on
// rate_ / 8 whole lanes.
KeccakSponge::KeccakSponge(size_t rate_bytes, uint8_t suffix) : rate_(rate_bytes), suffix_(suffix) {}

KeccakSponge::~KeccakSponge() { OPENSSL_cleanse(state_.data(), sizeof state_); }

void KeccakSponge::Reset() {
  state_.fill(0);
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::Absorb(std::span<const uint8_t> data) {
  if (squeezing_) {
    std::fputs("keccak: absorb after squeeze\n", stderr);
    std::abort();
  }
  auto* st = reinterpret_cast<uint8_t*>(state_.data());
  size_t i = 0;
  // Whole lanes at a time when aligned to a lane, byte by byte otherwise.
  while (i < data.size()) {
    if (pos_ == 0) {
      while (data.size() - i >= rate_) {
        for (size_t l = 0; l < rate_ / 8; ++l) {
          uint64_t v;
          std::memcpy(&v, data.data() + i + 8 * l, 8);
          state_[l] ^= v;
        }
        KeccakF1600(state_);
        i += rate_;
      }
      if (i == data.size()) break;
    }
    size_t n = std::min(rate_ - pos_, data.size() - i);
    for (size_t k = 0; k < n; ++k) st[pos_ + k] ^= data[i + k];
    pos_ += n;
    i += n;
    // Permuting at once keeps pos_ below rate_ when Absorb returns, so Pad always has room for the
    // suffix.
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::Pad() {
  auto* st = reinterpret_cast<uint8_t*>(state_.data());
  st[pos_] ^= suffix_;
  // When one byte of the block is left, both xors hit it: suffix 0x06 gives 0x86.
  st[rate_ - 1] ^= 0x80;
  KeccakF1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::Squeeze(std::span<uint8_t> out) {
  if (!squeezing_) Pad();
  const auto* st = reinterpret_cast<const uint8_t*>(state_.data());
  size_t i = 0;
  while (i < out.size()) {
    // The next block is produced only when more bytes are wanted. With a rate of 168, a request
    // for 200 bytes copies 168, permutes, then copies 32.
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
    size_t n = std::min(rate_ - pos_, out.size() - i);
    std::memcpy(out.data() + i, st + pos_, n);
    pos_ += n;
    i += n;
  }
}

}  // namespace platform::crypto
