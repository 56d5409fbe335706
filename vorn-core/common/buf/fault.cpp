/*
 * Prints a message of known length to stderr, flushes it, then aborts the process.
 */
#include "vorn-core/common/buf/fault.h"

#include <cstdio>
#include <cstdlib>

namespace vorn::buf {

void Fault(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vorn::buf
