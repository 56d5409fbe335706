/*
 * Sums data in 64-bit ones' complement arithmetic and reduces it to 16 bits only when asked. Add,
 * called directly or through AddPseudoHeader, accumulates into acc_, so a checksum can be built
 * from several pieces. Fold leaves acc_ unchanged, so adding can go on after it.
 */
#include "platform/netstack/checksum.h"

#include <cstring>

namespace platform::netstack {

namespace {
// A sum that wrapped is smaller than either operand, and the lost carry is added back at the
// bottom. Since 2^64 leaves remainder 1 modulo 65535, wide words fold to the same result as 16-bit
// ones.
inline uint64_t AddCarry(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s + (s < b ? 1 : 0);
}
}  // namespace

void Checksum::Add(const uint8_t* p, size_t n) {
  uint64_t acc = acc_;
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    acc = AddCarry(acc, w[0]);
    acc = AddCarry(acc, w[1]);
    acc = AddCarry(acc, w[2]);
    acc = AddCarry(acc, w[3]);
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc = AddCarry(acc, w);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc = AddCarry(acc, w);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc = AddCarry(acc, w);
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // The odd last byte is the high-order byte of a word padded with zero.
    uint16_t w = 0;
    std::memcpy(&w, p, 1);
    acc = AddCarry(acc, w);
  }
  acc_ = acc;
}

void Checksum::AddPseudoHeader(const IpAddr& src, const IpAddr& dst, uint8_t protocol, uint32_t length) {
  Add(src.data(), src.size());
  Add(dst.data(), dst.size());
  if (src.is_v6()) {
    const uint8_t tail[8] = {static_cast<uint8_t>(length >> 24),
                             static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length),
                             0,
                             0,
                             0,
                             protocol};
    Add(tail, sizeof tail);
  } else {
    // IPv4 has a 16-bit length here, so only the low half of `length` counts.
    const uint8_t tail[4] = {0, protocol, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    Add(tail, sizeof tail);
  }
}

// Each width is folded twice because the first fold can carry: 0x1fffe becomes 0xfffe + 1 =
// 0xffff.
uint16_t Checksum::Fold() const {
  uint64_t s = acc_;
  s = (s & 0xffffffff) + (s >> 32);
  s = (s & 0xffffffff) + (s >> 32);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

}  // namespace platform::netstack
