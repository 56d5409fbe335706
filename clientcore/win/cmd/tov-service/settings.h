// The service's own settings in the registry, under SOFTWARE\TovNet: the gateway domains
// ("GatewayDomains", comma-separated; the built-in list when missing or blank) and the roots
// that verify the gateway ("GatewayRoots", PEM; the system trust store when missing). Only
// administrators can write these values.
#pragma once

#include <string>
#include <vector>

#include "base/http/tls.h"
#include "platform/win/registry/registry.h"

namespace tov::service {

inline constexpr const char* kSettingsKey = R"(SOFTWARE\TovNet)";

struct gatewaySettings {
  std::vector<std::string> domains;
  base::http::TlsRoots roots;
};

gatewaySettings readGatewaySettings(platform::win::Registry& reg);

}  // namespace tov::service
