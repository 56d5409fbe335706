/*
 * Turns the service's registry values into settings structs. Both readers start from a struct that
 * already holds defaults and override a field when the registry supplies a value, so a missing
 * value is not an error.
 */
#include "clientcore/win/cmd/tov-service/settings.h"

#include "base/text.h"
#include "clientcore/shared/gw/client.h"

namespace tov::service {

gatewaySettings readGatewaySettings(platform::win::Registry& reg) {
  gatewaySettings s;
  // A blank value counts as missing, but entries of a real list keep their spaces: "a, b" gives
  // "a" and " b".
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

updateSettings readUpdateSettings(platform::win::Registry& reg) {
  updateSettings s;
  if (auto v = reg.GetString(kSettingsKey, "UpdatePublicKey"); v && !base::TrimSpace(*v).empty()) {
    s.keys.public_key = std::string(base::TrimSpace(*v));
    if (!updater::DecodePublicKey(s.keys.public_key)) {
      s.badKey =
          base::Sprintf("注册表的 UpdatePublicKey 不是 44 个字符的 Base64 Ed25519 公钥（%q）", s.keys.public_key);
    }
  }
  if (auto v = reg.GetString(kSettingsKey, "UpdateHosts")) {
    std::vector<std::string> hosts;
    // A list such as " , ," leaves no host after trimming, so the default hosts stay.
    for (const auto& h : gw::SplitDomains(*v)) {
      if (auto t = base::TrimSpace(h); !t.empty()) hosts.emplace_back(t);
    }
    if (!hosts.empty()) s.keys.download_hosts = std::move(hosts);
  }
  return s;
}

}  // namespace tov::service
