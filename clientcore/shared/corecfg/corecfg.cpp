/*
 * Copies a tunnel request into a NodeConfig, letting the mode choose between app list and full
 * routing and adding DNS guard settings when protection is asked for.
 */
#include "clientcore/shared/corecfg/corecfg.h"

#include "base/text.h"
#include "vorn-core/common/net/address.h"

namespace tov::corecfg {

std::string domesticFor(const coord::Spec& spec, const Resolvers& resolvers) {
  // The match is exact, so any other mode text, "Global" included, is handled as smart.
  if (spec.Mode == "global" || spec.Mode == "apps") return "";
  if (spec.CNDomains.empty() || spec.CNRoutes.empty()) return "";
  vorn::net::Address::V4 v4;
  if (!vorn::net::ParseIPv4Literal(resolvers.Domestic, v4)) return "";
  std::vector<uint8_t> addr(v4.begin(), v4.end());
  for (const auto& entry : spec.CNRoutes) {
    auto p = ParsePrefix(base::TrimSpace(entry));
    if (p && p->Contains(addr)) return resolvers.Domestic + ":53";
  }
  return "";
}

NodeConfig From(int mtu, const coord::Spec& spec, const Resolvers& resolvers) {
  NodeConfig nc;
  nc.log_level = "warning";
  nc.protocol = spec.Endpoint.protocol;
  nc.host = spec.Endpoint.host;
  nc.port = spec.Endpoint.port;
  nc.params = spec.Endpoint.params;
  nc.mtu = mtu < 1 ? 1420 : mtu;
  nc.cn_routes = spec.CNRoutes;
  if (spec.Mode == "apps") {
    nc.apps = spec.Apps;
  } else if (spec.Mode == "global") {
    nc.route_all = true;
  }
  if (spec.Protect) {
    ProtectConfig p;
    p.upstream = resolvers.Upstream + ":53";
    p.fake_dns = std::string(kFakeDNS);
    // The resolver and the domain list are written together or not at all.
    if (auto d = domesticFor(spec, resolvers); !d.empty()) {
      p.domestic = d;
      p.cn_domains = spec.CNDomains;
    }
    nc.protect = p;
  }
  return nc;
}

}  // namespace tov::corecfg
