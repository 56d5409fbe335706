/*
 * Writes, reads and deletes one DNS rule in the registry and keeps the resolver file in step with
 * it. SetNRPT creates the rule, then saves and overwrites the resolver configuration, and undoes
 * its work if a step fails; ClearNRPT puts the file back and deletes the rule. The saved copy on
 * disk ties the two together, so the clearing may happen in another process. A successful change
 * ends with a cache flush.
 */
#include "clientcore/win/tun/nrpt.h"

#include "base/file.h"
#include "base/text.h"
#include "platform/win/acl/acl.h"

namespace tov::wintun {

DnsPolicy& SystemDnsPolicy() {
  // Allocated once and not freed, so the reference stays valid even while other static objects are
  // being destroyed.
  static auto* p =
      new DnsPolicy{platform::win::SystemRegistry(), {}, "/etc/resolv.conf", platform::win::SavedResolvConf()};
  return *p;
}

namespace {

// Points the resolver configuration at `server`, keeping what was there before the first
// rule.
base::Result<void> pointResolver(const DnsPolicy& p, const std::string& server) {
  if (p.resolvConf.empty()) return base::Ok();
  std::error_code ec;
  // An existing copy dates from before the first rule. Saving again on a second SetNRPT would
  // replace it with the line written for the first.
  if (!std::filesystem::exists(p.resolvSaved, ec)) {
    auto before = base::ReadFile(p.resolvConf, 1 << 20);
    std::string text;
    if (before) {
      text = *before;
    } else if (!before.error().Is(std::errc::no_such_file_or_directory)) {
      // A missing configuration is kept as empty text; any other read error stops here, before an
      // unsaved original is overwritten.
      return base::Fail(before.error());
    }
    std::filesystem::create_directories(p.resolvSaved.parent_path(), ec);
    BASE_RETURN_IF_ERROR(base::WriteFileAtomic(p.resolvSaved, text, 0644));
  }
  // In place: the configuration may be a file mounted over the system's.
  return base::WriteFileInPlace(p.resolvConf, "nameserver " + server + "\n", 0644);
}

// Writes the kept configuration back; whether there was one.
base::Result<bool> restoreResolver(const DnsPolicy& p) {
  if (p.resolvConf.empty()) return false;
  auto saved = base::ReadFile(p.resolvSaved, 1 << 20);
  if (!saved) {
    if (saved.error().Is(std::errc::no_such_file_or_directory)) return false;
    return base::Fail(saved.error());
  }
  BASE_RETURN_IF_ERROR(base::WriteFileInPlace(p.resolvConf, *saved, 0644));
  std::error_code ec;
  // Removed only after the write back succeeded, so a failed restore can be tried again.
  std::filesystem::remove(p.resolvSaved, ec);
  return true;
}

}  // namespace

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
  // The in-place write may have stopped halfway, so the saved text goes back as well.
  if (auto pointed = pointResolver(p, server); !pointed) {
    (void)reg.DeleteTree(kNRPTKey);
    (void)restoreResolver(p);
    return base::Fail(base::Errorf("写 NRPT 规则失败: %w", pointed.error()));
  }
  FlushDNSCache(p);
  return base::Ok();
}

base::Result<bool> ClearNRPT(DnsPolicy& p) {
  // Both steps run before either result is judged, so a failed restore does not keep the rule
  // alive.
  auto restored = restoreResolver(p);
  auto deleted = p.registry->DeleteTree(kNRPTKey);
  if (!deleted) {
    if (!platform::win::IsNotFound(deleted.error())) return base::Fail(deleted.error());
    if (!restored) return base::Fail(restored.error());
    // False needs both to be absent: a restored file without a registry key still counts as a
    // change and reaches the flush.
    if (!*restored) return false;
  } else if (!restored) {
    return base::Fail(restored.error());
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
