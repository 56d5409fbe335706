// The service's own settings in the registry, under SOFTWARE\TovNet: the gateway domains
// ("GatewayDomains", comma-separated; the built-in list when missing or blank), the roots
// that verify the gateway ("GatewayRoots", PEM; the system trust store when missing) and the
// public resolvers the tunnel names ("DnsUpstream", "DnsDomestic"). Only administrators can
// write these values.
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
  // The public resolvers the tunnel names: "DnsUpstream" and "DnsDomestic" (IPv4
  // addresses); the built-in ones when missing.
  std::string dnsUpstream = "1.1.1.1";
  std::string dnsDomestic = "223.5.5.5";
};

gatewaySettings readGatewaySettings(platform::win::Registry& reg);

}  // namespace tov::service
