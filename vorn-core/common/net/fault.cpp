#include "vorn-core/common/net/fault.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorn::net {

void Fault(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void LogInvalidIP(std::span<const uint8_t> bytes) {
  std::string text = "invalid IP format: [";
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i > 0) text += ' ';
    text += std::to_string(bytes[i]);
  }
  text += ']';
  std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace vorn::net
