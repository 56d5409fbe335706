// UDP: datagram checks on input and whole raw reply packets on output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/netstack/buffer.h"
#include "platform/netstack/ip.h"

namespace platform::netstack {

inline constexpr size_t kUdpHeaderSize = 8;

struct UdpDatagram {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  std::span<const uint8_t> payload;
};

// Checks the UDP header of `ip` (length; checksum when `verify_checksum`, where a zero IPv4
// checksum means none was sent).
// `why` (when given) tells a bad checksum from a malformed header.
std::optional<UdpDatagram> ParseUdp(const IpPacket& ip, bool verify_checksum, DropReason* why = nullptr);

// Head room a raw UDP packet needs in front of its payload.
inline constexpr size_t kUdpHeadroom = kIpv6HeaderSize + kUdpHeaderSize;

// Turns `buf`, which holds the payload with at least kUdpHeadroom bytes of head room, into
// a whole IP packet from `from` to `to` (the family of `to` decides): UDP header with its
// checksum, IPv4 header (TTL 64, id 0, no flags) or IPv6 header (hop limit 64).
// False when the addresses' families differ or the datagram would be too long.
bool BuildUdpPacket(PacketBuf& buf, const SockAddr& from, const SockAddr& to);

}  // namespace platform::netstack
