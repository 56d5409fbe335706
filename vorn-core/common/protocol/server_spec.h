// A proxy server as the protocols' clients know it: where it is and who to be there.
#pragma once

#include <memory>

#include "base/error.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/protocol/server_spec.pb.h"
#include "vorn-core/common/protocol/user.h"

namespace vorn::protocol {

using ServerEndpoint = ::vorn::common::protocol::ServerEndpoint;

struct ServerSpec {
  net::Destination Destination;            // always TCP
  std::shared_ptr<const MemoryUser> User;  // may be absent
};

// The endpoint's address and the low 16 bits of its port as a TCP destination, and its user
// when it has one (a failing conversion is returned); no user is no error.
base::Result<ServerSpec> NewServerSpecFromPB(const ServerEndpoint& endpoint);

}  // namespace vorn::protocol
