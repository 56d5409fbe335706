/*
 * Turns route-list text into address bytes with a bit length, and tests or masks them. The byte
 * count alone tells the family. ParsePrefix keeps host bits as written, so a caller that needs the
 * network address calls Masked afterwards.
 */
#include <algorithm>
#include <charconv>

#include "clientcore/shared/corecfg/node.h"
#include "vorn-core/common/net/address.h"

namespace tov::corecfg {

bool Prefix::Contains(const std::vector<uint8_t>& addr) const {
  // A length the address cannot hold makes no prefix: it contains nothing.
  if (addr.size() != ip.size() || bits < 0 || static_cast<size_t>(bits) > 8 * ip.size()) return false;
  // For a /30 on IPv4, full is 3 and rest is 6: three bytes must match whole, then the top six
  // bits of the fourth.
  int full = bits / 8, rest = bits % 8;
  for (int i = 0; i < full; i++)
    if (addr[i] != ip[i]) return false;
  // At /32 full is 4, so going on would read past the end of an IPv4 address.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (addr[full] & mask) == (ip[full] & mask);
}

Prefix Prefix::Masked() const {
  Prefix p = *this;
  for (size_t i = 0; i < p.ip.size(); i++) {
    // With /20, byte 2 has keep 4 and is ANDed with 0xF0; byte 3 has keep -4 and becomes 0.
    int keep = bits - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    p.ip[i] = keep <= 0 ? 0 : static_cast<uint8_t>(p.ip[i] & (0xFF << (8 - keep)));
  }
  return p;
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  // Digits only: from_chars would take a minus sign.
  if (!std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int bits = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || end != len.data() + len.size()) return std::nullopt;
  Prefix p;
  if (addr.find(':') == std::string_view::npos) {
    vorn::net::Address::V4 v4;
    if (!vorn::net::ParseIPv4Literal(addr, v4) || bits < 0 || bits > 32) return std::nullopt;
    p.ip.assign(v4.begin(), v4.end());
  } else {
    vorn::net::Address::V6 v6;
    if (!vorn::net::ParseIPv6Literal(addr, v6) || bits < 0 || bits > 128) return std::nullopt;
    p.ip.assign(v6.begin(), v6.end());
  }
  p.bits = bits;
  return p;
}

}  // namespace tov::corecfg
