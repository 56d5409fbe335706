/*
 * Converts protobuf records of addresses, endpoints and ports to the in-memory types, and
 * addresses back again. Single ports and range bounds are cut to 16 bits, while Ports clamps its
 * bounds instead. Records or addresses that hold nothing usable end the program through Fault.
 */
#include "vorn-core/common/net/config.h"

#include "vorn-core/common/net/fault.h"

namespace vorn::net {

Address AsAddress(const common::net::IPOrDomain* record) {
  if (record == nullptr) return Address();
  switch (record->address_case()) {
    case common::net::IPOrDomain::kIp: {
      const auto& ip = record->ip();
      // Protobuf keeps bytes in a std::string, so they are viewed as uint8_t here. Their number
      // decides the family: 4 or 16.
      return IPAddress(std::span(reinterpret_cast<const uint8_t*>(ip.data()), ip.size()));
    }
    case common::net::IPOrDomain::kDomain:
      return DomainAddress(record->domain());
    default:
      Fault("Common|Net: Invalid address.");
  }
}

common::net::IPOrDomain NewIPOrDomain(const Address& address) {
  if (address.Empty()) Fault("Unknown Address type.");
  common::net::IPOrDomain out;
  if (IsIP(address.Family())) {
    auto ip = address.IP();
    out.set_ip(std::string(reinterpret_cast<const char*>(ip.data()), ip.size()));
  } else {
    out.set_domain(address.Domain());
  }
  return out;
}

Destination AsDestination(const common::net::Endpoint& endpoint) {
  return Destination{
      .Address = AsAddress(endpoint.has_address() ? &endpoint.address() : nullptr),
      .Port = static_cast<uint16_t>(endpoint.port()),
      .Network = static_cast<net::Network>(endpoint.network()),
  };
}

Port FromPort(const common::net::PortRange& range) { return static_cast<uint16_t>(range.from()); }
Port ToPort(const common::net::PortRange& range) { return static_cast<uint16_t>(range.to()); }

bool Contains(const common::net::PortRange& range, Port port) {
  return FromPort(range) <= port && port <= ToPort(range);
}

std::vector<uint32_t> Ports(const common::net::PortList& list) {
  std::vector<uint32_t> out;
  for (const auto& r : list.range()) {
    // Bounds are ports; anything above 65535 is held at 65535.
    const uint32_t from = std::min<uint32_t>(r.from(), 65535);
    const uint32_t to = std::min<uint32_t>(r.to(), 65535);
    // The 32-bit counter can step to 65536 and end the loop; a 16-bit one would wrap to 0.
    for (uint32_t p = from; p <= to; p++) out.push_back(p);
  }
  return out;
}

}  // namespace vorn::net
