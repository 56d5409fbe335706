// The IP Helper calls the service makes on the machine's network state, in their Windows
// shape: route rows with the interface's LUID, index, destination prefix, next hop and
// metric; interface rows with the alias (friendly name); the IPv4 interface metric; the
// DNS servers of an interface.
//
// The Linux backend talks rtnetlink itself (one socket per call, requests and dumps on the
// main table). A LUID is made from the interface's index and type as the platform lays it
// out: the type in bits 48 to 63 (6 Ethernet, 24 loopback, 53 virtual/TUN, 1 other) and the
// index in bits 24 to 47; the index is read back from those bits. Linux has no per-interface
// route metric, so the IPv4 interface metric reads as 0 for every interface that has IPv4
// settings. Per-interface DNS servers are kept as files <state>/dns/<alias>, one address a
// line; without one, the system's resolvers serve every interface. The memory backend serves
// unit tests.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::win {

// An IPv4 or IPv6 address.
struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> b{};  // IPv4 in the first four bytes

  static std::optional<IpAddr> Parse(std::string_view text);
  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddr Unspecified(bool v6);
  bool Is4() const { return !v6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped one; the address itself otherwise.
  IpAddr Unmap() const;
  bool IsUnspecified() const;
  int Bits() const { return v6 ? 128 : 32; }
  std::string String() const;
  bool operator==(const IpAddr&) const = default;
};

// An address prefix; the address keeps the bits given.
struct IpPrefix {
  IpAddr addr;
  int len = 0;
  static std::optional<IpPrefix> Parse(std::string_view text);
  std::string String() const;
  bool operator==(const IpPrefix&) const = default;
};

struct RouteRow {
  uint64_t luid = 0;
  uint32_t index = 0;
  IpPrefix dest;
  IpAddr next_hop;
  uint32_t metric = 0;
};

struct InterfaceRow {
  uint64_t luid = 0;
  uint32_t index = 0;
  std::string alias;
  uint16_t type = 0;
};

inline constexpr uint16_t kIfTypeOther = 1;
inline constexpr uint16_t kIfTypeEthernet = 6;
inline constexpr uint16_t kIfTypeLoopback = 24;
inline constexpr uint16_t kIfTypeVirtual = 53;

uint64_t MakeLuid(uint32_t index, uint16_t type);
uint32_t LuidIndex(uint64_t luid);

class RouteTable {
 public:
  virtual ~RouteTable() = default;
  // The route table of one family (false IPv4, true IPv6), in table order.
  virtual base::Result<std::vector<RouteRow>> Routes(bool v6) = 0;
  // Adds a route (destination, next hop, metric on the row's LUID); an existing one fails
  // with std::errc::file_exists.
  virtual base::Result<void> AddRoute(const RouteRow& row) = 0;
  // Deletes the route with that destination and next hop on the row's LUID; a missing one
  // fails with std::errc::no_such_process (not found).
  virtual base::Result<void> DeleteRoute(const RouteRow& row) = 0;
  virtual base::Result<std::vector<InterfaceRow>> Interfaces() = 0;
  virtual base::Result<InterfaceRow> Interface(uint64_t luid) = 0;
  virtual base::Result<uint32_t> Ipv4InterfaceMetric(uint64_t luid) = 0;
  virtual base::Result<std::vector<IpAddr>> DnsServers(uint64_t luid) = 0;

  // Replaces every unicast address of the interface (IPv6 link-local ones stay) by `addr`,
  // and sets the interface running (an adapter runs once its packet session is open).
  virtual base::Result<void> SetAddress(uint64_t luid, const IpPrefix& addr) = 0;
  // Adds one unicast address.
  virtual base::Result<void> AddAddress(uint64_t luid, const IpPrefix& addr) = 0;
  // The MTU and metric of the interface's IPv4 or IPv6 settings, with automatic metric off;
  // fails with not found when the interface has no settings of that family.
  virtual base::Result<void> SetInterfaceSettings(uint64_t luid, bool v6, uint32_t mtu, uint32_t metric) = 0;
  // The interface's IPv4 DNS servers (no search domains).
  virtual base::Result<void> SetDnsServers(uint64_t luid, const std::vector<IpAddr>& servers) = 0;
};

// The Linux backend on the calling thread's network namespace; DNS server files under
// `dns_dir` (StateDir()/dns by default). An interface without such a file has the system
// resolvers of `resolv_conf` (its "nameserver" lines; none when empty), as they were before
// the DNS policy rule pointed them at its server: `resolv_saved` holds them while it does.
std::shared_ptr<RouteTable> NewNetlinkRouteTable(std::filesystem::path dns_dir = {},
                                                 std::filesystem::path resolv_conf = "/etc/resolv.conf",
                                                 std::filesystem::path resolv_saved = {});
// Drops the DNS servers kept for the interface of that name under `dns_dir` (StateDir()/dns
// by default): an adapter's settings go with it when it is removed, and a new adapter starts
// without any. Nothing kept is no error.
base::Result<void> ForgetInterfaceSettings(const std::string& alias, const std::filesystem::path& dns_dir = {});
// Where the DNS policy rule keeps the system resolvers' configuration while it stands in
// for them (StateDir()/resolv.conf.saved).
std::filesystem::path SavedResolvConf();
// The process's backend.
RouteTable& SystemRouteTable();

// The memory backend: rows and interfaces set by the test; failures injected per call.
class MemoryRouteTable : public RouteTable {
 public:
  base::Result<std::vector<RouteRow>> Routes(bool v6) override;
  base::Result<void> AddRoute(const RouteRow& row) override;
  base::Result<void> DeleteRoute(const RouteRow& row) override;
  base::Result<std::vector<InterfaceRow>> Interfaces() override;
  base::Result<InterfaceRow> Interface(uint64_t luid) override;
  base::Result<uint32_t> Ipv4InterfaceMetric(uint64_t luid) override;
  base::Result<std::vector<IpAddr>> DnsServers(uint64_t luid) override;
  base::Result<void> SetAddress(uint64_t luid, const IpPrefix& addr) override;
  base::Result<void> AddAddress(uint64_t luid, const IpPrefix& addr) override;
  base::Result<void> SetInterfaceSettings(uint64_t luid, bool v6, uint32_t mtu, uint32_t metric) override;
  base::Result<void> SetDnsServers(uint64_t luid, const std::vector<IpAddr>& servers) override;

  std::mutex mu;
  std::vector<RouteRow> routes;
  std::vector<InterfaceRow> interfaces;
  std::vector<std::pair<uint64_t, uint32_t>> metrics;  // LUID, IPv4 interface metric
  std::vector<std::pair<uint64_t, std::vector<IpAddr>>> dns;
  std::optional<base::Error> routes_error;
  // AddRoute of this destination fails.
  std::optional<IpPrefix> fail_add;
  std::vector<std::string> log;  // "add <prefix> <luid> <next hop> <metric>", "del ..."
  std::vector<std::pair<uint64_t, IpPrefix>> addresses;
  // "<luid> v4|v6 mtu <mtu> metric <metric>" per settings call that succeeded.
  std::vector<std::string> settings;
  // The address and settings calls of these names ("SetAddress", "AddAddress",
  // "SetInterfaceSettings4", "SetInterfaceSettings6", "SetDnsServers") fail.
  std::vector<std::string> fail_calls;
};

}  // namespace platform::win
