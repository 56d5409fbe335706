// Link: what one side of a connection inside the core reads from and writes to.
//
// Two pipes, one per direction, join an inbound side to an outbound side: the inbound
// side's link is (reader of the downlink, writer of the uplink), the outbound side's link
// is (reader of the uplink, writer of the downlink).
#pragma once

#include <memory>

#include "vorn-core/common/buf/reader.h"

namespace vorn::transport {

struct Link {
  std::shared_ptr<buf::Reader> Reader;
  std::shared_ptr<buf::Writer> Writer;
};

}  // namespace vorn::transport
