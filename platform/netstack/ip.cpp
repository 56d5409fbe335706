/*
 * Turns raw packet bytes into an IpPacket and writes IP headers for outgoing packets. ParseIp
 * chooses the IPv4 or IPv6 parser by the version nibble; each parser checks lengths before it
 * slices, and a failed check leaves through Drop with its reason. The transport span of a parsed
 * packet points into the input, so those bytes must outlive it. BuildIpHeader is the separate
 * output side, and no state is kept between calls.
 */
#include "platform/netstack/ip.h"

#include "platform/netstack/checksum.h"

namespace platform::netstack {

const char* DropReasonText(DropReason r) {
  switch (r) {
    case DropReason::kNone:
      return "none";
    case DropReason::kTooShort:
      return "too short";
    case DropReason::kBadVersion:
      return "bad version";
    case DropReason::kBadHeader:
      return "bad header";
    case DropReason::kBadLength:
      return "bad length";
    case DropReason::kBadChecksum:
      return "bad checksum";
    case DropReason::kFragment:
      return "fragment";
    case DropReason::kUnknownProtocol:
      return "unknown protocol";
    case DropReason::kBadTransport:
      return "bad transport header";
  }
  return "?";
}

namespace {

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::optional<IpPacket> Drop(DropReason r, DropReason* why) {
  if (why) *why = r;
  return std::nullopt;
}

std::optional<IpPacket> ParseV4(std::span<const uint8_t> p, bool verify, DropReason* why) {
  if (p.size() < kIpv4HeaderSize) return Drop(DropReason::kTooShort, why);
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and the largest possible
  // header is 60.
  const size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
  if (ihl < kIpv4HeaderSize || ihl > p.size()) return Drop(DropReason::kBadHeader, why);
  const size_t total = Be16(&p[2]);
  // total >= ihl keeps total - ihl below from wrapping, and total <= p.size() keeps the slice
  // inside the input. Bytes past total are accepted and cut off.
  if (total < ihl || total > p.size()) return Drop(DropReason::kBadLength, why);
  if (verify) {
    Checksum c;
    c.Add(p.data(), ihl);
    if (!c.Verifies()) return Drop(DropReason::kBadChecksum, why);
  }
  IpPacket out;
  out.version = 4;
  out.ttl = p[8];
  out.protocol = p[9];
  out.src = IpAddr::V4(&p[12]);
  out.dst = IpAddr::V4(&p[16]);
  // Three flag bits, then a 13-bit offset in 8-byte units: 0x2080 means more fragments and 128 * 8
  // = 1024 bytes. The first fragment has offset 0 and the last lacks the flag, so either sign
  // alone marks a fragment.
  const uint16_t frag = Be16(&p[6]);
  out.more_fragments = (frag & 0x2000) != 0;
  out.frag_offset = static_cast<uint32_t>(frag & 0x1fff) * 8;
  out.fragment = out.more_fragments || out.frag_offset != 0;
  out.frag_id = Be16(&p[4]);
  out.transport = p.subspan(ihl, total - ihl);
  return out;
}

std::optional<IpPacket> ParseV6(std::span<const uint8_t> p, DropReason* why) {
  if (p.size() < kIpv6HeaderSize) return Drop(DropReason::kTooShort, why);
  const size_t payload = Be16(&p[4]);
  // A zero payload length belongs to jumbograms, which a link of this size never carries.
  if (payload == 0 && p.size() > kIpv6HeaderSize) return Drop(DropReason::kBadLength, why);
  if (kIpv6HeaderSize + payload > p.size()) return Drop(DropReason::kBadLength, why);
  IpPacket out;
  out.version = 6;
  out.ttl = p[7];
  out.src = IpAddr::V6(&p[8]);
  out.dst = IpAddr::V6(&p[24]);
  std::span<const uint8_t> rest = p.subspan(kIpv6HeaderSize, payload);
  uint8_t next = p[6];
  // Walk the extension headers to the upper layer; a bounded number of them.
  for (int i = 0; i < 8; i++) {
    switch (next) {
      case 0:     // hop-by-hop options (first only)
      case 43:    // routing
      case 60: {  // destination options
        if (next == 0 && i != 0) return Drop(DropReason::kBadHeader, why);
        if (rest.size() < 8) return Drop(DropReason::kBadHeader, why);
        // The length byte counts the 8-byte units after the first, so 0 means 8 bytes and 1 means
        // 16.
        const size_t len = (static_cast<size_t>(rest[1]) + 1) * 8;
        if (len > rest.size()) return Drop(DropReason::kBadHeader, why);
        if (next == 43 && rest[3] != 0) {
          // A routing header with segments left would send the packet on; not for us.
          return Drop(DropReason::kBadHeader, why);
        }
        // The next type has to be read before rest moves past this header.
        next = rest[0];
        rest = rest.subspan(len);
        continue;
      }
      case 44: {  // fragment
        if (rest.size() < 8) return Drop(DropReason::kBadHeader, why);
        const uint16_t off = Be16(&rest[2]);
        // The low three bits are not part of the offset: 0x04d1 gives 1232 bytes with more
        // fragments to come.
        out.frag_offset = static_cast<uint32_t>(off >> 3) * 8;
        out.more_fragments = (off & 1) != 0;
        out.frag_id = static_cast<uint32_t>(rest[4]) << 24 | static_cast<uint32_t>(rest[5]) << 16 |
                      static_cast<uint32_t>(rest[6]) << 8 | rest[7];
        // An atomic fragment (offset 0, no more) is a whole datagram.
        out.fragment = out.more_fragments || out.frag_offset != 0;
        next = rest[0];
        rest = rest.subspan(8);
        if (out.fragment) {
          // The fragmentable part is walked once it is whole again.
          out.protocol = next;
          out.transport = rest;
          return out;
        }
        continue;
      }
      case 59:  // no next header
        return Drop(DropReason::kUnknownProtocol, why);
      // Any other type ends the walk and is handed back as the protocol, whether or not the stack
      // handles it.
      default:
        out.protocol = next;
        out.transport = rest;
        return out;
    }
  }
  // The upper layer must turn up within eight steps, so at most seven extension headers can
  // precede it.
  return Drop(DropReason::kBadHeader, why);
}

}  // namespace

std::optional<IpPacket> ParseIp(std::span<const uint8_t> packet, bool verify_checksum, DropReason* why) {
  if (why) *why = DropReason::kNone;
  if (packet.empty()) return Drop(DropReason::kTooShort, why);
  switch (packet[0] >> 4) {
    case 4:
      return ParseV4(packet, verify_checksum, why);
    case 6:
      return ParseV6(packet, why);
    default:
      return Drop(DropReason::kBadVersion, why);
  }
}

// The family follows src alone, so dst must be of the same one. Lengths are stored in 16 bits,
// which limits an IPv4 payload to 65535 - 20 = 65515 bytes. IPv6 ignores id and dont_fragment.
void BuildIpHeader(uint8_t* out, const IpAddr& src, const IpAddr& dst, uint8_t protocol, size_t payload_len,
                   uint8_t ttl, uint16_t id, bool dont_fragment) {
  if (src.is_v6()) {
    out[0] = 0x60;
    out[1] = 0;
    out[2] = 0;
    out[3] = 0;
    out[4] = static_cast<uint8_t>(payload_len >> 8);
    out[5] = static_cast<uint8_t>(payload_len);
    out[6] = protocol;
    out[7] = ttl;
    std::memcpy(out + 8, src.data(), 16);
    std::memcpy(out + 24, dst.data(), 16);
    return;
  }
  const size_t total = payload_len + kIpv4HeaderSize;
  out[0] = 0x45;
  out[1] = 0;
  out[2] = static_cast<uint8_t>(total >> 8);
  out[3] = static_cast<uint8_t>(total);
  out[4] = static_cast<uint8_t>(id >> 8);
  out[5] = static_cast<uint8_t>(id);
  out[6] = dont_fragment ? 0x40 : 0;
  out[7] = 0;
  out[8] = ttl;
  out[9] = protocol;
  // The sum runs over its own field too, so the field must be zero until the result is stored.
  out[10] = 0;
  out[11] = 0;
  std::memcpy(out + 12, src.data(), 4);
  std::memcpy(out + 16, dst.data(), 4);
  Checksum c;
  c.Add(out, kIpv4HeaderSize);
  StoreChecksum(out + 10, c.Finish());
}

}  // namespace platform::netstack
