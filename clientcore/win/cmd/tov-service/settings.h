// The service's own settings in the registry, under SOFTWARE\TovNet: the gateway domains
// ("GatewayDomains", comma-separated; the built-in list when missing or blank), the roots
// that verify the gateway ("GatewayRoots", PEM; the system trust store when missing), the
// public resolvers the tunnel names ("DnsUpstream", "DnsDomestic"), and the update-signing
// key and download hosts ("UpdatePublicKey", "UpdateHosts"). Only administrators can write
// these values.
#pragma once

#include <string>
#include <vector>

#include "base/http/tls.h"
#include "clientcore/shared/updater/updater.h"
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

// "UpdatePublicKey" (44 characters of standard base64) and "UpdateHosts" (comma-separated,
// each trimmed, empty ones dropped); the built-in key and hosts when missing or blank. A key
// that is there but does not decode stays as written: the updater then refuses every update
// rather than trust another key, and `badKey` says why.
struct updateSettings {
  updater::Settings keys;
  std::string badKey;
};

updateSettings readUpdateSettings(platform::win::Registry& reg);

}  // namespace tov::service
