/*
 * Logs the bytes of a malformed IP, copied into a vector so that the logger gets a list of values.
 */
#include "vorn-core/common/net/fault.h"

#include <string>
#include <vector>

#include "base/context.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::net {

void LogInvalidIP(std::span<const uint8_t> bytes) {
  errors::LogError(base::Context::Background(),
                   "invalid IP format: ", std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace vorn::net
