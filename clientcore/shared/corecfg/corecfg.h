// The service's writer of node descriptions: a tunnel request of the coordinator becomes
// the NodeConfig that the tunnel child hands to the core.
#pragma once

#include <string>

#include "clientcore/shared/coord/deps.h"
#include "clientcore/shared/corecfg/node.h"

namespace tov::corecfg {

// The public resolvers the description names (IPv4 addresses, queried on port 53).
struct Resolvers {
  std::string Upstream = "1.1.1.1";    // plain-DNS upstream of the DNS guard
  std::string Domestic = "223.5.5.5";  // the mainland-China resolver for listed names
};

// The node description of a tunnel request; never fails. An MTU below 1 becomes 1420.
NodeConfig From(int mtu, const coord::Spec& spec, const Resolvers& resolvers = {});

// The domestic resolver for the guard settings ("ip:53"), or empty: only in the smart mode
// with a domain list and a route list that contains the resolver's address.
std::string domesticFor(const coord::Spec& spec, const Resolvers& resolvers = {});

}  // namespace tov::corecfg
