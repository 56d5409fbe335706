// Conversions between the configuration records of addresses, endpoints and ports and the
// in-memory values.
#pragma once

#include <cstdint>
#include <vector>

#include "vorn-core/common/net/address.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/net/net.pb.h"

namespace vorn::net {

// An absent record gives the empty address; `ip` gives IPAddress of its bytes; `domain` a
// domain address. A record with neither set stops the program.
Address AsAddress(const common::net::IPOrDomain* record);
// IP addresses fill `ip`, domains `domain`; the empty address stops the program.
common::net::IPOrDomain NewIPOrDomain(const Address& address);
// Network as stored, the address by AsAddress, the low 16 bits of the port.
Destination AsDestination(const common::net::Endpoint& endpoint);

Port FromPort(const common::net::PortRange& range);
Port ToPort(const common::net::PortRange& range);
bool Contains(const common::net::PortRange& range, Port port);
// Every port of every range in list order; a range whose From exceeds To gives none.
std::vector<uint32_t> Ports(const common::net::PortList& list);

}  // namespace vorn::net
