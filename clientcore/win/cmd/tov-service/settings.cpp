#include "clientcore/win/cmd/tov-service/settings.h"

#include "base/text.h"
#include "clientcore/shared/gw/client.h"

namespace tov::service {

gatewaySettings readGatewaySettings(platform::win::Registry& reg) {
  gatewaySettings s;
  if (auto v = reg.GetString(kSettingsKey, "GatewayDomains"); v && !base::TrimSpace(*v).empty()) {
    s.domains = gw::SplitDomains(*v);
  } else {
    s.domains = gw::SplitDomains(gw::kBuiltinDomains);
  }
  if (auto v = reg.GetString(kSettingsKey, "GatewayRoots")) s.roots.pem = *v;
  if (auto v = reg.GetString(kSettingsKey, "DnsUpstream"); v && !base::TrimSpace(*v).empty()) {
    s.dnsUpstream = std::string(base::TrimSpace(*v));
  }
  if (auto v = reg.GetString(kSettingsKey, "DnsDomestic"); v && !base::TrimSpace(*v).empty()) {
    s.dnsDomestic = std::string(base::TrimSpace(*v));
  }
  return s;
}

}  // namespace tov::service
