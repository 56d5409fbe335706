/*
 * Turns the transport bytes of an IP packet into a UDP datagram, and a payload buffer into a raw
 * IP packet. Parsing copies no payload: the span returned points into the packet and lives only as
 * long as its bytes. Building goes from the inside out, each header taking head room in front of
 * what is already there.
 */
#include "platform/netstack/udp.h"

#include "platform/netstack/checksum.h"

namespace platform::netstack {

std::optional<UdpDatagram> ParseUdp(const IpPacket& ip, bool verify_checksum, DropReason* why) {
  const auto t = ip.transport;
  if (t.size() < kUdpHeaderSize) return std::nullopt;
  const size_t len = static_cast<size_t>(t[4] << 8 | t[5]);
  // The length field bounds the datagram: with 20 bytes of transport and a length of 12, the
  // payload is 4 bytes and the last 8 are ignored.
  if (len < kUdpHeaderSize || len > t.size()) return std::nullopt;
  const uint16_t sum = static_cast<uint16_t>(t[6] << 8 | t[7]);
  if (verify_checksum) {
    if (sum == 0) {
      // Only IPv4 may leave the checksum out.
      if (ip.version == 6) {
        if (why) *why = DropReason::kBadChecksum;
        return std::nullopt;
      }
    } else {
      Checksum c;
      c.AddPseudoHeader(ip.src, ip.dst, kProtoUdp, static_cast<uint32_t>(len));
      c.Add(t.data(), len);
      if (!c.Verifies()) {
        if (why) *why = DropReason::kBadChecksum;
        return std::nullopt;
      }
    }
  }
  UdpDatagram d;
  d.src_port = static_cast<uint16_t>(t[0] << 8 | t[1]);
  d.dst_port = static_cast<uint16_t>(t[2] << 8 | t[3]);
  d.payload = t.subspan(kUdpHeaderSize, len - kUdpHeaderSize);
  return d;
}

bool BuildUdpPacket(PacketBuf& buf, const SockAddr& from, const SockAddr& to) {
  if (from.ip.is_v6() != to.ip.is_v6()) return false;
  const bool v6 = to.ip.is_v6();
  const size_t udp_len = buf.size() + kUdpHeaderSize;
  // IPv4's total length counts its own header and IPv6's payload length does not, hence the
  // tighter limit for IPv4. Every check comes before the first Prepend, so a refused `buf` is
  // unchanged.
  if (udp_len > 0xffff || (!v6 && udp_len + kIpv4HeaderSize > 0xffff)) return false;
  if (buf.headroom() < kUdpHeaderSize + IpHeaderSize(v6)) return false;
  uint8_t* h = buf.Prepend(kUdpHeaderSize);
  h[0] = static_cast<uint8_t>(from.port >> 8);
  h[1] = static_cast<uint8_t>(from.port);
  h[2] = static_cast<uint8_t>(to.port >> 8);
  h[3] = static_cast<uint8_t>(to.port);
  h[4] = static_cast<uint8_t>(udp_len >> 8);
  h[5] = static_cast<uint8_t>(udp_len);
  h[6] = 0;
  h[7] = 0;
  Checksum c;
  c.AddPseudoHeader(from.ip, to.ip, kProtoUdp, static_cast<uint32_t>(udp_len));
  c.Add(h, udp_len);
  uint16_t sum = c.Finish();
  // A computed zero is sent as all ones (zero means "no checksum").
  if (sum == 0) sum = 0xffff;
  StoreChecksum(h + 6, sum);
  uint8_t* ip = buf.Prepend(IpHeaderSize(v6));
  BuildIpHeader(ip, from.ip, to.ip, kProtoUdp, udp_len, 64);
  return true;
}

}  // namespace platform::netstack
