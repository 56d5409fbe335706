/*
 * Turns destinations into text, socket addresses and hashes, and parses them back.
 * ParseDestination strips the network prefix, lets SplitHostPort cut the rest at its last colon,
 * and then reads the host with ParseAddress and the port with PortFromString. Bad text comes back
 * as a failed Result, whereas an unknown socket network in DestinationFromAddr stops the program.
 */
#include "vorn-core/common/net/destination.h"

#include "base/conn.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/net/fault.h"

namespace vorn::net {

base::Result<Port> PortFromString(std::string_view text) {
  // Unsigned decimal of at most 32 bits; nothing else.
  bool ok = !text.empty();
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v from overflowing 64 bits: it is at most 4294967295 before
    // the next digit multiplies it by ten.
    if (v > 0xFFFFFFFFu) {
      ok = false;
      break;
    }
  }
  if (!ok) return base::Fail(errors::New("invalid port range: ", text).ToBase());
  // The number is reported here instead of the text, so "004294967295" appears as 4294967295
  // without its zeros.
  if (v > 65535) return base::Fail(errors::New("invalid port range: ", v).ToBase());
  return Port(static_cast<uint16_t>(v));
}

std::string_view SystemString(Network n) {
  switch (n) {
    case Network::TCP:
      return "tcp";
    case Network::UDP:
      return "udp";
    case Network::UNIX:
      return "unix";
    default:
      return "unknown";
  }
}

std::string NetworkName(Network n) {
  switch (n) {
    case Network::Unknown:
      return "Unknown";
    case Network::TCP:
      return "TCP";
    case Network::UDP:
      return "UDP";
    case Network::UNIX:
      return "UNIX";
    default:
      return std::to_string(static_cast<int32_t>(n));
  }
}

std::string Destination::NetAddr() const {
  switch (Network) {
    case net::Network::TCP:
    case net::Network::UDP:
      // Address.String() already puts IPv6 in brackets, so adding the port gives
      // "[2001:db8::1]:53".
      return Address.String() + ":" + Port.String();
    case net::Network::UNIX:
      return Address.String();
    default:
      return "";
  }
}

std::optional<base::NetAddr> Destination::RawNetAddr() const {
  if (Address.Empty()) return std::nullopt;
  auto family = Address.Family();
  if ((Network == net::Network::TCP || Network == net::Network::UDP) && IsIP(family)) {
    std::string host;
    if (IsIPv4(family)) {
      host = Address.String();
    } else {
      auto ip = Address.IP();
      Address::V6 v6;
      std::copy(ip.begin(), ip.end(), v6.begin());
      // A socket address carries the bare host, so IPv6 is formatted from its 16 bytes instead of
      // through String(), which would add brackets.
      host = FormatIPv6(v6);
    }
    return base::NetAddr{std::string(SystemString(Network)), std::move(host), Port.Value()};
  }
  if (Network == net::Network::UNIX && IsDomain(family)) {
    return base::NetAddr{"unix", Address.Domain(), 0};
  }
  // Reached by a domain under TCP or UDP, which has no IP to give, and by an IP under UNIX.
  return std::nullopt;
}

std::string Destination::String() const {
  std::string prefix;
  switch (Network) {
    case net::Network::TCP:
      prefix = "tcp:";
      break;
    case net::Network::UDP:
      prefix = "udp:";
      break;
    case net::Network::UNIX:
      prefix = "unix:";
      break;
    default:
      prefix = "unknown:";
  }
  return prefix + NetAddr();
}

// Mixes in the same three fields that operator== compares, so equal destinations hash alike. Any
// field added to the struct may be left out here but must not make equal values differ.
size_t Destination::Hash() const {
  size_t h = Address.Hash();
  h ^= (static_cast<size_t>(Port.Value()) << 8) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= static_cast<size_t>(Network) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

base::Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return base::Fail("address " + std::string(text) + ": " + std::string(why));
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;  // no '[' may follow j, no ']' may follow k
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == text.size()) return fail("missing port in address");
    // The port's colon must directly follow the bracket. In "[::1]:80:90" the last colon lies
    // further on, which means too many colons; in "[::1]x:80" another character follows, which
    // counts as a missing port.
    if (close + 1 != colon) {
      if (text[close + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = text.substr(1, close - 1);
    // For "[::1]:80" the closing bracket is at 4, so j is 1 and k is 5: the searches below pass
    // over the pair itself and still find a stray bracket.
    j = 1;
    k = close + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (text.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (text.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  // Both views point into the caller's text, which must outlive them.
  return std::pair{host, text.substr(colon + 1)};
}

base::Result<Destination> ParseDestination(std::string_view text) {
  Destination d{.Address = UnspecifiedIPv4, .Port = 0, .Network = Network::Unknown};
  if (text.starts_with("tcp:")) {
    d.Network = Network::TCP;
    text.remove_prefix(4);
  } else if (text.starts_with("udp:")) {
    d.Network = Network::UDP;
    text.remove_prefix(4);
  } else if (text.starts_with("unix:")) {
    // A Unix path is taken whole, before any splitting, so colons and brackets in it survive.
    return Destination{.Address = DomainAddress(std::string(text.substr(5))), .Port = 0, .Network = Network::UNIX};
  }
  auto hp = SplitHostPort(text);
  if (!hp) return base::Fail(hp.error());
  auto [host, port] = *hp;
  if (!host.empty()) d.Address = ParseAddress(host);
  if (!port.empty()) {
    auto p = PortFromString(port);
    if (!p) return base::Fail(p.error());
    d.Port = *p;
  }
  return d;
}

Destination DestinationFromAddr(const base::NetAddr& addr) {
  const auto& n = addr.network;
  Network network;
  if (n == "tcp" || n == "tcp4" || n == "tcp6") {
    network = Network::TCP;
  } else if (n == "udp" || n == "udp4" || n == "udp6") {
    network = Network::UDP;
  } else if (n == "unix") {
    return Destination{.Address = DomainAddress(addr.host), .Port = 0, .Network = Network::UNIX};
  } else {
    // Fault does not return, so network is set on every path that gets past this chain.
    Fault("Net: Unknown address type.");
  }
  // The zone of a link-local address is not part of the IP.
  std::string_view host = addr.host;
  if (auto pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  Address ip;
  Address::V4 v4;
  Address::V6 v6;
  if (ParseIPv4Literal(host, v4)) {
    ip = Address(v4);
  } else if (ParseIPv6Literal(host, v6)) {
    ip = Address(v6);
  } else {
    // A host that is no IP literal gives the empty address, not a domain.
    ip = IPAddress({});
  }
  return Destination{.Address = ip, .Port = addr.port, .Network = network};
}

bool MemoryPortList::Contains(Port p) const {
  for (const auto& r : *this) {
    if (r.Contains(p)) return true;
  }
  return false;
}

}  // namespace vorn::net
