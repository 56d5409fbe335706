// The node description: the one record that tells the tunnel child's core what to build.
// The service writes it (corecfg::From), the tunnel child carries it unchanged, the core
// layer reads it (tovcore).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace tov::corecfg {

// The address that applications are told to use as their DNS server while protection is
// on. It lies in a private range outside the adapter's own 172.19.0.0/30; the core
// configuration, the DNS hook, the DNS plan and the tunnel all use this one value.
inline constexpr std::string_view kFakeDNS = "172.19.0.53";

// Name of the TUN device (and the adapter alias the tunnel waits for).
inline constexpr std::string_view kTunName = "tov-tun";

// A second exit for chosen domains.
struct SplitExit {
  std::string protocol;
  std::string host;
  int64_t port = 0;
  std::map<std::string, std::string> params;
  std::vector<std::string> domains;

  bool valid() const { return !host.empty() && !protocol.empty() && port > 0 && !domains.empty(); }
  bool operator==(const SplitExit&) const = default;

  static constexpr auto kFields = std::tuple{
      base::Field("protocol", &SplitExit::protocol), base::Field("host", &SplitExit::host),
      base::Field("port", &SplitExit::port),         base::Field("params", &SplitExit::params),
      base::Field("domains", &SplitExit::domains),
  };
};

// DNS guard settings.
struct ProtectConfig {
  std::string upstream;    // plain-DNS upstream, ip:port ([ipv6]:port)
  std::string fake_dns;    // the address applications send their queries to
  std::string domestic;    // the domestic resolver, same form; may be empty
  std::string cn_domains;  // path of the mainland-China domain-list file; may be empty
  bool operator==(const ProtectConfig&) const = default;

  static constexpr auto kFields = std::tuple{
      base::Field("upstream", &ProtectConfig::upstream),
      base::Field("fake_dns", &ProtectConfig::fake_dns),
      base::Field("domestic", &ProtectConfig::domestic, base::kOmitEmpty),
      base::Field("cn_domains", &ProtectConfig::cn_domains, base::kOmitEmpty),
  };
};

struct NodeConfig {
  std::string protocol;  // "vless-reality", "xhttp", "hysteria2" or "socks"
  std::string host;
  int64_t port = 0;
  std::map<std::string, std::string> params;
  int64_t mtu = 0;
  std::string log_level;
  std::vector<std::string> cn_routes;
  bool route_all = false;
  std::optional<SplitExit> split;
  std::vector<std::string> apps;
  std::optional<ProtectConfig> protect;
  bool protect_only = false;
  bool operator==(const NodeConfig&) const = default;

  static constexpr auto kFields = std::tuple{
      base::Field("protocol", &NodeConfig::protocol),
      base::Field("host", &NodeConfig::host),
      base::Field("port", &NodeConfig::port),
      base::Field("params", &NodeConfig::params),
      base::Field("mtu", &NodeConfig::mtu),
      base::Field("log_level", &NodeConfig::log_level),
      base::Field("cn_routes", &NodeConfig::cn_routes, base::kOmitEmpty),
      base::Field("route_all", &NodeConfig::route_all, base::kOmitEmpty),
      base::Field("split", &NodeConfig::split, base::kOmitEmpty),
      base::Field("apps", &NodeConfig::apps, base::kOmitEmpty),
      base::Field("protect", &NodeConfig::protect, base::kOmitEmpty),
      base::Field("protect_only", &NodeConfig::protect_only, base::kOmitEmpty),
  };
};

// An IP prefix "address/length" as written in route lists.
struct Prefix {
  std::vector<uint8_t> ip;  // 4 or 16 bytes
  int bits = 0;
  bool v4() const { return ip.size() == 4; }
  // True when `addr` (4 or 16 bytes, same family) lies inside.
  bool Contains(const std::vector<uint8_t>& addr) const;
  // The same prefix with the host bits cleared.
  Prefix Masked() const;
};

// Parses "address/length" exactly (no blanks, no zones, no leading zeros); IPv4-mapped
// IPv6 text stays IPv6.
std::optional<Prefix> ParsePrefix(std::string_view text);

}  // namespace tov::corecfg
