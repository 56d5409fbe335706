// Addresses of the stack: IPv4/IPv6 addresses, address-port pairs and the four-tuple that
// names a transport flow.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/conn.h"

namespace platform::netstack {

class IpAddr {
 public:
  // 0.0.0.0.
  IpAddr() = default;
  static IpAddr V4(const uint8_t* b);
  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddr V6(const uint8_t* b);
  // Parses an IPv4 or IPv6 literal (no zone).
  static std::optional<IpAddr> Parse(std::string_view text);

  bool is_v6() const { return v6_; }
  bool is_v4() const { return !v6_; }
  // 4 or 16.
  size_t size() const { return v6_ ? 16 : 4; }
  const uint8_t* data() const { return b_.data(); }
  // ::ffff:a.b.c.d.
  bool IsV4Mapped() const;
  // 224.0.0.0/4, 255.255.255.255 or ff00::/8 (also IPv4-mapped).
  bool IsMulticastOrBroadcast() const;
  std::string String() const;

  bool operator==(const IpAddr& o) const { return v6_ == o.v6_ && b_ == o.b_; }
  auto operator<=>(const IpAddr& o) const {
    if (v6_ != o.v6_) return v6_ <=> o.v6_;
    return b_ <=> o.b_;
  }
  size_t Hash() const;

 private:
  std::array<uint8_t, 16> b_{};
  bool v6_ = false;
};

struct SockAddr {
  IpAddr ip;
  uint16_t port = 0;

  bool operator==(const SockAddr&) const = default;
  auto operator<=>(const SockAddr&) const = default;
  // "1.2.3.4:80" or "[::1]:80".
  std::string String() const;
  base::NetAddr ToNetAddr(std::string network) const { return base::NetAddr{std::move(network), ip.String(), port}; }
};

// A transport flow as the stack sees it: `local` is the address the application sent to
// (the stack answers from it), `remote` is the application's own address.
struct FlowId {
  SockAddr local;
  SockAddr remote;

  bool operator==(const FlowId&) const = default;
  std::string String() const;
};

struct FlowIdHash {
  size_t operator()(const FlowId& f) const;
};

}  // namespace platform::netstack
