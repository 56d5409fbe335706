// Small helpers shared by the lattice schemes: random bytes, constant-time comparison and
// wiping of secrets.
#pragma once

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace platform::crypto::internal {

inline base::Result<void> RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return base::Fail("crypto: random source failed");
  return base::Ok();
}

// 0xff when a and b hold the same bytes, 0 otherwise, in time that depends only on the length.
inline uint8_t CtEqualMask(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  // diff == 0 -> 0xff, else 0
  return static_cast<uint8_t>((static_cast<uint32_t>(diff) - 1) >> 8);
}

template <class T>
void Wipe(T& obj) {
  OPENSSL_cleanse(&obj, sizeof obj);
}

}  // namespace platform::crypto::internal
