// Random padding text for HTTP request headers.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::utils {

// A text of trunc(n × 1.2493702770780857) characters, each drawn uniformly from the 62
// digits and letters with the general-purpose (not cryptographic) random source. Any task
// may call it.
std::string H2Base62Pad(int64_t n);

}  // namespace vorn::utils
