// Uniform random integers in a range, from the secure random source.
#pragma once

#include <cstdint>

namespace vorn::crypto {

// With equal bounds, that value; otherwise a uniform integer from the smaller bound up to
// but excluding the larger one, in either order of the bounds. Any task may call it.
int64_t RandBetween(int64_t from, int64_t to);

}  // namespace vorn::crypto
