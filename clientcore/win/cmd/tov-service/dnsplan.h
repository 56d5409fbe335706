// Where a connection's name queries go: the DNS server of the tunnel adapter, the server of
// the DNS policy rule, and whether the queries travel through the tunnel; and the verdict of
// the DNS leak check.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "clientcore/shared/coord/deps.h"
#include "clientcore/shared/corecfg/node.h"

namespace tov::service {

// Answered by the core's DNS guard.
using corecfg::kFakeDNS;
// The public resolver reached through the tunnel (a setting of the build).
inline constexpr const char* kPublicResolver = "1.1.1.1";

struct dnsPlan {
  std::string adapter;
  std::optional<std::string> nrpt;  // none: no rule is written
  bool viaTunnel = false;
  bool operator==(const dnsPlan&) const = default;
};

dnsPlan planDNS(const coord::Spec& spec, const std::string& public_resolver = kPublicResolver);

// (passed, headline, advice).
std::tuple<bool, std::string, std::string> leakVerdict(const dnsPlan& plan, const std::string& server,
                                                       bool group_policy);

}  // namespace tov::service
