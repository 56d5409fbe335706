// Internal: errors raised by this package.
#pragma once

#include <string>

#include "base/error.h"

namespace vorn::net {

inline base::Error NewError(std::string message) { return base::Error::New(std::move(message)); }

}  // namespace vorn::net
