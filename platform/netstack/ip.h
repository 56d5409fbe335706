// IPv4 and IPv6: header checks on input, header building on output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/netstack/addr.h"

namespace platform::netstack {

inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr size_t kIpv4HeaderSize = 20;
inline constexpr size_t kIpv6HeaderSize = 40;

// Why an input packet was dropped.
enum class DropReason {
  kNone,
  kTooShort,
  kBadVersion,
  kBadHeader,
  kBadLength,
  kBadChecksum,
  kFragment,
  kUnknownProtocol,
  kBadTransport,
};
const char* DropReasonText(DropReason r);

// A parsed IP packet: the transport protocol and its bytes, pointing into the input.
struct IpPacket {
  uint8_t version = 0;
  IpAddr src;
  IpAddr dst;
  uint8_t protocol = 0;  // the upper-layer protocol after any IPv6 extension headers
  uint8_t ttl = 0;
  std::span<const uint8_t> transport;  // transport header and payload
  // Fragments (IPv4 MF or offset, IPv6 fragment header).
  bool fragment = false;
  uint32_t frag_id = 0;
  uint32_t frag_offset = 0;  // bytes
  bool more_fragments = false;
};

// What the link says of a received packet's TCP or UDP checksum. A link that hands over
// packets its own host made (a TUN device with checksum offload) knows which need no check:
// kPartial packets carry only the pseudo-header sum in their checksum field, at `offset`
// past `start` (the transport header's start), and the sum was never computed; kValid ones
// were checked already. kUnknown packets are checked (when the stack verifies checksums).
struct RxChecksum {
  enum Kind : uint8_t { kUnknown, kPartial, kValid };
  Kind kind = kUnknown;
  uint16_t start = 0;
  uint16_t offset = 0;
};

// Parses and checks one packet (no link header). With `verify_checksum` off the IPv4 header
// checksum is not checked. The version is the packet's first nibble.
std::optional<IpPacket> ParseIp(std::span<const uint8_t> packet, bool verify_checksum, DropReason* why = nullptr);

// Size of the IP header that BuildIpHeader writes for this family.
inline size_t IpHeaderSize(bool v6) { return v6 ? kIpv6HeaderSize : kIpv4HeaderSize; }

// Writes an IP header at `out` (IpHeaderSize bytes) for a payload of `payload_len` bytes.
// IPv4: no options, the given id, DF when `dont_fragment`, header checksum filled in.
void BuildIpHeader(uint8_t* out, const IpAddr& src, const IpAddr& dst, uint8_t protocol, size_t payload_len,
                   uint8_t ttl, uint16_t id = 0, bool dont_fragment = false);

}  // namespace platform::netstack
