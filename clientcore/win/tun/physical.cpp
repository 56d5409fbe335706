/*
 * Finds the machine's physical default route and ties sockets to an interface. FindPhysicalDefault
 * turns route rows into candidates and pickDefault ranks them; an interface index then goes into
 * DialerControl or strictBind, whose callbacks call BindToInterface on a socket.
 */
#include "clientcore/win/tun/physical.h"

#include <cstring>

#include "base/text.h"
#include "platform/win/sockopt/sockopt.h"

namespace tov::wintun {

std::string PhysicalRoute::String() const {
  return base::Sprintf("%s (index=%d luid=%d) → 网关 %s, metric %d", AdapterN, Index, LUID, NextHop.String(), Metric);
}

std::optional<PhysicalRoute> pickDefault(const std::vector<defaultCandidate>& candidates) {
  if (candidates.empty()) return std::nullopt;
  size_t best = 0;
  for (size_t i = 1; i < candidates.size(); ++i) {
    // Strictly less, so the earlier row wins a tie: with metrics 100, 100 the first stays best.
    if (candidates[i].Metric < candidates[best].Metric) best = i;
  }
  const auto& c = candidates[best];
  PhysicalRoute r{c.LUID, c.Index, c.NextHop, c.Metric, c.Name, {}};
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i != best) r.Rivals.push_back(candidates[i].Name);
  }
  return r;
}

base::Result<PhysicalRoute> FindPhysicalDefault(uint64_t excluded, RouteTable& table) {
  auto rows = table.Routes(false);
  if (!rows) return base::Fail(base::Errorf("读路由表失败: %w", rows.error()));
  std::vector<defaultCandidate> cands;
  for (const auto& row : *rows) {
    if (row.dest.len != 0 || !row.dest.addr.IsUnspecified() || (excluded != 0 && row.luid == excluded)) continue;
    defaultCandidate c{row.luid, row.index, row.next_hop, row.metric, "?"};
    // Route and interface metrics add up: 10 + 25 = 35 beats 0 + 50 = 50. If the interface's
    // cannot be read, the row's counts alone.
    if (auto m = table.Ipv4InterfaceMetric(row.luid)) c.Metric += *m;
    if (auto ifc = table.Interface(row.luid)) c.Name = ifc->alias;
    cands.push_back(c);
  }
  auto picked = pickDefault(cands);
  if (!picked) return base::Fail("找不到物理默认路由 —— 这台机器现在没有网？");
  return *picked;
}

base::Result<PhysicalRoute> FindPhysicalDefault(uint64_t excluded) {
  return FindPhysicalDefault(excluded, platform::win::SystemRouteTable());
}

std::array<uint8_t, 4> UnicastIfBytes(uint32_t index, bool ipv6) {
  std::array<uint8_t, 4> b{};
  if (ipv6) {
    std::memcpy(b.data(), &index, 4);
  } else {
    // IPv4 takes the index in network byte order, IPv6 in host order: index 3 is 00 00 00 03 here,
    // but 03 00 00 00 above on a little-endian machine.
    b = {uint8_t(index >> 24), uint8_t(index >> 16), uint8_t(index >> 8), uint8_t(index)};
  }
  return b;
}

base::Result<void> BindToInterface(int fd, uint32_t index, bool ipv6, const SetsockoptFunc& set) {
  auto bytes = UnicastIfBytes(index, ipv6);
  int level = ipv6 ? platform::win::kIpProtoIpv6 : platform::win::kIpProtoIp;
  int opt = ipv6 ? platform::win::kIpv6UnicastIf : platform::win::kIpUnicastIf;
  if (set) return set(fd, level, opt, bytes);
  int32_t v = 0;
  // Copied as raw bytes, which keeps the order chosen above.
  std::memcpy(&v, bytes.data(), 4);
  return platform::win::SetsockoptInt(fd, level, opt, v);
}

namespace {
bool EndsWith(const std::string& s, char c) { return !s.empty() && s.back() == c; }
}  // namespace

SocketControl DialerControl(uint32_t index, SetsockoptFunc set) {
  return [index, set](const std::string& network, const std::string&, int fd) -> base::Result<void> {
    (void)BindToInterface(fd, index, false, set);
    // "tcp4" gets the IPv4 option alone; "tcp" or "tcp6" gets both tries. Bind errors are dropped,
    // so they do not stop the dial.
    if (!EndsWith(network, '4')) (void)BindToInterface(fd, index, true, set);
    return base::Ok();
  };
}

SocketControl strictBind(uint32_t index, SetsockoptFunc set) {
  return [index, set](const std::string& network, const std::string&, int fd) -> base::Result<void> {
    // Here the bind's error is returned. Only a final '6' selects IPv6, so plain "tcp" binds as
    // IPv4.
    return BindToInterface(fd, index, EndsWith(network, '6'), set);
  };
}

}  // namespace tov::wintun
