// Ports, networks and destinations of the core, with their text forms and parsers.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vorn-core/common/net/address.h"

namespace base {
struct NetAddr;
}

namespace vorn::net {

// A 16-bit port number.
class Port {
 public:
  constexpr Port() = default;
  constexpr Port(uint16_t v) : v_(v) {}
  constexpr uint16_t Value() const { return v_; }
  std::string String() const { return std::to_string(v_); }
  constexpr auto operator<=>(const Port&) const = default;

 private:
  uint16_t v_ = 0;
};

// Reads an unsigned decimal number of at most 32 bits (leading zeros allowed); fails with
// "invalid port range: " and the number when it is over 65535, or with the text itself
// when it is no such number.
base::Result<Port> PortFromString(std::string_view text);

// The network of a destination. Value 1 is not used.
enum class Network : int32_t {
  Unknown = 0,
  TCP = 2,
  UDP = 3,
  UNIX = 4,
};

// "tcp", "udp", "unix", or "unknown" for any other value.
std::string_view SystemString(Network n);
// The configuration name ("Unknown", "TCP", "UDP", "UNIX"), or the decimal value.
std::string NetworkName(Network n);

struct Destination {
  net::Address Address;  // may be empty
  net::Port Port;
  net::Network Network = net::Network::Unknown;

  bool IsValid() const { return Network != net::Network::Unknown; }
  // "host:port" for TCP and UDP (IPv6 in brackets), the address alone for Unix, else "".
  std::string NetAddr() const;
  // The socket address of an IP destination (TCP, UDP) or of a Unix destination.
  std::optional<base::NetAddr> RawNetAddr() const;
  // "tcp:", "udp:", "unix:" or "unknown:" followed by NetAddr().
  std::string String() const;

  bool operator==(const Destination&) const = default;
  size_t Hash() const;
};

// Parses the text form of a destination (see Destination::String).
base::Result<Destination> ParseDestination(std::string_view text);
// The destination of a socket address ("tcp", "udp" or "unix"); any other kind stops the
// program.
Destination DestinationFromAddr(const base::NetAddr& addr);

// Splits "host:port" ("[host]:port" for a host with colons) into its two texts; either may
// be empty. A zone after "%" stays part of the host.
base::Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view text);

struct MemoryPortRange {
  Port From;
  Port To;
  bool Contains(Port p) const { return From <= p && p <= To; }
};

class MemoryPortList : public std::vector<MemoryPortRange> {
 public:
  using std::vector<MemoryPortRange>::vector;
  bool Contains(Port p) const;
};

}  // namespace vorn::net

template <>
struct std::hash<vorn::net::Destination> {
  size_t operator()(const vorn::net::Destination& d) const noexcept { return d.Hash(); }
};
