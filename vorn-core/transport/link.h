// Link: what one side of a connection inside the core reads from and writes to.
#pragma once

#include <memory>

#include "vorn-core/common/buf/reader.h"

namespace vorn::transport {

struct Link {
  std::shared_ptr<buf::Reader> Reader;
  std::shared_ptr<buf::Writer> Writer;
};

}  // namespace vorn::transport
