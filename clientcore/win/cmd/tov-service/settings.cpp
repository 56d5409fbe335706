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
  return s;
}

}  // namespace tov::service
