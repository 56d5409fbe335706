#include "clientcore/win/tun/nrpt.h"

#include "base/text.h"

namespace tov::wintun {

DnsPolicy& SystemDnsPolicy() {
  static auto* p = new DnsPolicy{platform::win::SystemRegistry(), {}};
  return *p;
}

void FlushDNSCache(DnsPolicy& p) {
  if (p.flushResolverCache) p.flushResolverCache();
}

base::Result<void> SetNRPT(const std::string& server, DnsPolicy& p) {
  auto& reg = *p.registry;
  if (auto made = reg.CreateKey(kNRPTKey); !made) return base::Fail(base::Errorf("写 NRPT 规则失败: %w", made.error()));
  // Every value is attempted; the first failure in this order is the one reported.
  base::Result<void> writes[] = {
      reg.SetDword(kNRPTKey, "Version", 2),
      reg.SetMultiString(kNRPTKey, "Name", {"."}),
      reg.SetString(kNRPTKey, "GenericDNSServers", server),
      reg.SetDword(kNRPTKey, "ConfigOptions", 8),
      reg.SetString(kNRPTKey, "IPSECCARestriction", ""),
      reg.SetString(kNRPTKey, "Comment", "TovNet"),
  };
  for (auto& w : writes) {
    if (!w) {
      (void)reg.DeleteTree(kNRPTKey);
      return base::Fail(base::Errorf("写 NRPT 规则失败: %w", w.error()));
    }
  }
  FlushDNSCache(p);
  return base::Ok();
}

base::Result<bool> ClearNRPT(DnsPolicy& p) {
  auto deleted = p.registry->DeleteTree(kNRPTKey);
  if (!deleted) {
    if (platform::win::IsNotFound(deleted.error())) return false;
    return base::Fail(deleted.error());
  }
  FlushDNSCache(p);
  return true;
}

std::pair<std::string, bool> NRPTServer(DnsPolicy& p) {
  auto& reg = *p.registry;
  std::string server;
  if (auto v = reg.GetString(kNRPTKey, "GenericDNSServers")) server = *v;
  bool policy = false;
  if (auto sub = reg.HasSubkeys(kNRPTPolicyKey)) policy = *sub;
  return {server, policy};
}

std::vector<IpAddr> PhysicalDNS(uint64_t luid, RouteTable& table) {
  std::vector<IpAddr> out;
  auto list = table.DnsServers(luid);
  if (!list) return out;
  for (const auto& a : *list) {
    IpAddr u = a.Unmap();
    if (u.v6 || u.IsUnspecified()) continue;
    out.push_back(u);
  }
  return out;
}

std::vector<IpAddr> PhysicalDNS(uint64_t luid) { return PhysicalDNS(luid, platform::win::SystemRouteTable()); }

}  // namespace tov::wintun
