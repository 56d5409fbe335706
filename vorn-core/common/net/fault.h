// Internal helpers of the package: programming faults and the log line of a bad IP.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vorn::net {

// Stops the program with `message`: a caller broke an invariant.
[[noreturn]] void Fault(std::string_view message);

// Logs "invalid IP format: " and the bytes at Error severity.
void LogInvalidIP(std::span<const uint8_t> bytes);

}  // namespace vorn::net
