// Internal helpers of the package: programming faults and the log line of a bad IP.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vorn-core/common/common.h"

namespace vorn::net {

// Stops the program with `message`: a caller broke an invariant.
[[noreturn]] inline void Fault(std::string_view message) { common::Panic(message); }

// Logs "invalid IP format: " and the bytes at Error severity.
void LogInvalidIP(std::span<const uint8_t> bytes);

}  // namespace vorn::net
