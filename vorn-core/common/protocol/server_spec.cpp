/*
 * Turns a configured endpoint into a ServerSpec, failing only when its user cannot be converted.
 */
#include "vorn-core/common/protocol/server_spec.h"

#include "vorn-core/common/net/config.h"

namespace vorn::protocol {

base::Result<ServerSpec> NewServerSpecFromPB(const ServerEndpoint& endpoint) {
  ServerSpec spec;
  // Passes null for an unset address, as the protobuf accessor would return a default message
  // instead.
  spec.Destination.Address = net::AsAddress(endpoint.has_address() ? &endpoint.address() : nullptr);
  spec.Destination.Port = net::Port(static_cast<uint16_t>(endpoint.port()));
  spec.Destination.Network = net::Network::TCP;
  if (endpoint.has_user()) {
    auto user = ToMemoryUser(&endpoint.user());
    if (!user) return base::Fail(std::move(user).error());
    spec.User = std::move(*user);
  }
  return spec;
}

}  // namespace vorn::protocol
