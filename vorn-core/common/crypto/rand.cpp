#include "vorn-core/common/crypto/rand.h"

#include "base/rand.h"

namespace vorn::crypto {

int64_t RandBetween(int64_t from, int64_t to) {
  if (from == to) return from;
  const int64_t lo = from < to ? from : to;
  const int64_t hi = from < to ? to : from;
  // Width of the range in unsigned arithmetic, exact for any two bounds.
  const uint64_t width = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  // Draws below `limit` (the largest multiple of width that fits in 64 bits) map evenly
  // onto the range; the few above it are drawn again, so no value is favoured.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % width + 1) % width;
  uint64_t v;
  do {
    v = base::SecureUint64();
  } while (v > limit);
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + v % width);
}

}  // namespace vorn::crypto
