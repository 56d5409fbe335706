/*
 * Converts between the TCP bytes of an IP packet and the structs the stack works with. On the way
 * in, the header's size fields are checked before the ports, numbers and options are read, and the
 * bytes between the fixed header and the data offset go to the option parser. On the way out,
 * options are encoded first, because their padded length decides the header length and data offset
 * written next. Nothing is kept between calls.
 */
#include "platform/netstack/tcp_segment.h"

#include <cstring>

#include "platform/netstack/checksum.h"

namespace platform::netstack {

namespace {
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void ParseOptions(const uint8_t* p, size_t n, TcpOptions& o) {
  size_t i = 0;
  while (i < n) {
    const uint8_t kind = p[i];
    if (kind == 0) return;  // end of list
    if (kind == 1) {        // no-op
      i++;
      continue;
    }
    if (i + 1 >= n) return;
    const size_t len = p[i + 1];
    // A length below 2 could not cover the kind and length bytes, and 0 would keep the loop at the
    // same place forever. Options read before a bad one stay in `o`.
    if (len < 2 || i + len > n) return;
    const uint8_t* v = p + i + 2;
    switch (kind) {
      case 2:
        if (len == 4) o.mss = Be16(v);
        break;
      case 3:
        // Capped at 14, the largest shift TCP allows; the cap also keeps a byte such as 255 from
        // turning into -1, which means absent.
        if (len == 3) o.wscale = static_cast<int8_t>(v[0] > 14 ? 14 : v[0]);
        break;
      case 4:
        if (len == 2) o.sack_permitted = true;
        break;
      case 5:
        if (len >= 10 && (len - 2) % 8 == 0) {
          const size_t blocks = (len - 2) / 8;
          // The count carries over between options, so a repeated SACK option cannot write past
          // the four slots.
          for (size_t b = 0; b < blocks && o.sack_count < 4; b++) {
            o.sack[o.sack_count].left = Be32(v + b * 8);
            o.sack[o.sack_count].right = Be32(v + b * 8 + 4);
            o.sack_count++;
          }
        }
        break;
      case 8:
        if (len == 10) {
          o.has_ts = true;
          o.ts_val = Be32(v);
          o.ts_ecr = Be32(v + 4);
        }
        break;
      default:
        break;
    }
    i += len;
  }
}
}  // namespace

std::optional<TcpSegment> ParseTcp(const IpPacket& ip, bool verify_checksum, DropReason* why) {
  const auto t = ip.transport;
  if (t.size() < kTcpHeaderSize) return std::nullopt;
  // The upper four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes, 12 of them options.
  const size_t off = static_cast<size_t>(t[12] >> 4) * 4;
  if (off < kTcpHeaderSize || off > t.size()) return std::nullopt;
  if (verify_checksum) {
    Checksum c;
    c.AddPseudoHeader(ip.src, ip.dst, kProtoTcp, static_cast<uint32_t>(t.size()));
    c.Add(t.data(), t.size());
    if (!c.Verifies()) {
      // Written only here; a malformed header leaves `*why` as the caller set it.
      if (why) *why = DropReason::kBadChecksum;
      return std::nullopt;
    }
  }
  TcpSegment s;
  s.src_port = Be16(&t[0]);
  s.dst_port = Be16(&t[2]);
  s.seq = Be32(&t[4]);
  s.ack = Be32(&t[8]);
  s.flags = t[13] & 0x3f;
  s.window = Be16(&t[14]);
  if (off > kTcpHeaderSize) ParseOptions(&t[kTcpHeaderSize], off - kTcpHeaderSize, s.opts);
  // A view into the packet's bytes, valid only as long as they are.
  s.payload = t.subspan(off);
  return s;
}

size_t EncodeTcpOptions(const TcpOutOptions& o, uint8_t* out) {
  size_t n = 0;
  if (o.mss) {
    out[n++] = 2;
    out[n++] = 4;
    Put16(out + n, o.mss);
    n += 2;
  }
  // SACK-permitted fills the two bytes that no-ops take otherwise, so the timestamps cost 12 bytes
  // either way.
  if (o.sack_permitted && o.ts) {
    out[n++] = 4;
    out[n++] = 2;
    out[n++] = 8;
    out[n++] = 10;
    Put32(out + n, o.ts_val);
    Put32(out + n + 4, o.ts_ecr);
    n += 8;
  } else if (o.ts) {
    out[n++] = 1;
    out[n++] = 1;
    out[n++] = 8;
    out[n++] = 10;
    Put32(out + n, o.ts_val);
    Put32(out + n + 4, o.ts_ecr);
    n += 8;
  } else if (o.sack_permitted) {
    out[n++] = 1;
    out[n++] = 1;
    out[n++] = 4;
    out[n++] = 2;
  }
  if (o.wscale >= 0) {
    out[n++] = 1;
    out[n++] = 3;
    out[n++] = 3;
    out[n++] = static_cast<uint8_t>(o.wscale);
  }
  if (o.sack_count > 0) {
    // With timestamps 12 bytes are used and 28 left, room for 4 + 3 * 8: a fourth block is
    // dropped.
    const size_t room = kTcpMaxOptions - n;
    size_t blocks = o.sack_count;
    while (blocks > 0 && 4 + blocks * 8 > room) blocks--;
    if (blocks > 0) {
      out[n++] = 1;
      out[n++] = 1;
      out[n++] = 5;
      out[n++] = static_cast<uint8_t>(2 + blocks * 8);
      for (size_t b = 0; b < blocks; b++) {
        Put32(out + n, o.sack[b].left);
        Put32(out + n + 4, o.sack[b].right);
        n += 8;
      }
    }
  }
  while (n % 4) out[n++] = 0;
  return n;
}

void BuildTcpHeader(uint8_t* out, const IpAddr& src, const IpAddr& dst, uint16_t src_port, uint16_t dst_port,
                    uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window, const uint8_t* options,
                    size_t options_len, size_t payload_len, bool partial) {
  const size_t hlen = kTcpHeaderSize + options_len;
  Put16(out, src_port);
  Put16(out + 2, dst_port);
  Put32(out + 4, seq);
  Put32(out + 8, ack);
  // Counted in words, so `options_len` must be a multiple of 4.
  out[12] = static_cast<uint8_t>((hlen / 4) << 4);
  out[13] = flags;
  Put16(out + 14, window);
  // The checksum field must be zero while the header is summed.
  out[16] = 0;
  out[17] = 0;
  out[18] = 0;
  out[19] = 0;
  if (options_len) std::memcpy(out + kTcpHeaderSize, options, options_len);
  Checksum c;
  c.AddPseudoHeader(src, dst, kProtoTcp, static_cast<uint32_t>(hlen + payload_len));
  if (partial) {
    StoreChecksum(out + 16, c.Fold());
    return;
  }
  // Reads the payload too, so it must already follow the header in `out`; the partial path never
  // touches it.
  c.Add(out, hlen + payload_len);
  StoreChecksum(out + 16, c.Finish());
}

}  // namespace platform::netstack
