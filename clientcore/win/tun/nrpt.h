// The DNS policy rule that sends every name to one server while a tunnel or the guard is up,
// the DNS cache flush, and the DNS servers of the physical interface.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "clientcore/win/tun/physical.h"
#include "platform/win/registry/registry.h"

namespace tov::wintun {

inline constexpr const char* kNRPTKey =
    R"(SYSTEM\CurrentControlSet\Services\Dnscache\Parameters\DnsPolicyConfig\{546f764e-6574-4430-8000-746f76766e30})";
inline constexpr const char* kNRPTPolicyKey = R"(SOFTWARE\Policies\Microsoft\Windows NT\DNSClient\DnsPolicyConfig)";

// Where the rule lives and how the DNS cache is emptied.
struct DnsPolicy {
  std::shared_ptr<platform::win::Registry> registry;
  // The system's cache flush, when the system offers one (none here).
  std::function<void()> flushResolverCache;
  // The system resolver's configuration that the rule stands in for (empty: none). While
  // the rule exists it names the rule's server alone; its content before the first rule is
  // kept in `resolvSaved` and written back, byte for byte, when the rule is deleted, also by
  // a later run after a crash.
  std::filesystem::path resolvConf;
  std::filesystem::path resolvSaved;
};
// The machine's: the system registry, /etc/resolv.conf (kept in StateDir()), no cache
// flush function.
DnsPolicy& SystemDnsPolicy();

// Writes the rule with the server's text form.
base::Result<void> SetNRPT(const std::string& server, DnsPolicy& p = SystemDnsPolicy());
// Whether a rule was deleted.
base::Result<bool> ClearNRPT(DnsPolicy& p = SystemDnsPolicy());
// The rule's server text (empty without a rule) and whether group-policy rules exist.
std::pair<std::string, bool> NRPTServer(DnsPolicy& p = SystemDnsPolicy());
void FlushDNSCache(DnsPolicy& p = SystemDnsPolicy());

// The interface's IPv4 DNS servers in its order (IPv4-mapped ones unmapped; 0.0.0.0 and IPv6
// dropped); empty when they cannot be read.
std::vector<IpAddr> PhysicalDNS(uint64_t luid, RouteTable& table);
std::vector<IpAddr> PhysicalDNS(uint64_t luid);

}  // namespace tov::wintun
