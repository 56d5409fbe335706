// Internal helpers of the package.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "vorn-core/common/common.h"

namespace vorn::buf {

// Stops the program with `message`: a caller broke an invariant.
[[noreturn]] inline void Fault(std::string_view message) { common::Panic(message); }

}  // namespace vorn::buf
