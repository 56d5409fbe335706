// Internal helpers of the package.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::buf {

// Stops the program with `message`: a caller broke an invariant.
[[noreturn]] void Fault(std::string_view message);

}  // namespace vorn::buf
