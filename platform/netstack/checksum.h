// The Internet checksum (ones' complement sum of 16-bit words).
//
// Sums are kept in the machine's byte order: the ones' complement sum does not depend on
// byte order, so a checksum computed this way is stored with memcpy as it is and a packet
// verifies when the sum over it, checksum field included, folds to 0xffff.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/netstack/addr.h"

namespace platform::netstack {

class Checksum {
 public:
  // Adds bytes. Every piece but the last must have an even length.
  void Add(const uint8_t* p, size_t n);
  void Add(std::span<const uint8_t> s) { Add(s.data(), s.size()); }
  // Adds the pseudo header of a transport checksum (addresses of the same family).
  void AddPseudoHeader(const IpAddr& src, const IpAddr& dst, uint8_t protocol, uint32_t length);
  // The folded 16-bit sum in the machine's byte order.
  uint16_t Fold() const;
  // The value to store (with memcpy) in a checksum field.
  uint16_t Finish() const { return static_cast<uint16_t>(~Fold()); }
  // True when the bytes summed so far include a correct checksum.
  bool Verifies() const { return Fold() == 0xffff; }

 private:
  uint64_t acc_ = 0;
};

// Stores a 16-bit checksum value produced by Checksum::Finish at `p`.
inline void StoreChecksum(uint8_t* p, uint16_t v) {
  p[0] = reinterpret_cast<const uint8_t*>(&v)[0];
  p[1] = reinterpret_cast<const uint8_t*>(&v)[1];
}

}  // namespace platform::netstack
