// Test helpers: segments built byte by byte with the reference checksum, and a link that
// keeps what the stack sends.
#pragma once

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/netstack/stack.h"
#include "platform/netstack/tcp_segment.h"

namespace platform::netstack::testpeer {

// Adds the bytes as big-endian 16-bit words in 32 bits, an odd last byte counting as the high
// half, then folds carries back in: ff ff 00 02 sums to 0x10001 and folds to 0x0002. The result is
// not inverted; callers apply ~ before storing it as a checksum.
inline uint16_t NaiveFold(const std::vector<uint8_t>& d) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < d.size(); i += 2) s += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
  if (d.size() % 2) s += static_cast<uint32_t>(d.back() << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// Stores in network byte order. The vector must already reach past at + 1, as nothing here grows
// it.
inline void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x >> 8);
  v[at + 1] = static_cast<uint8_t>(x);
}
inline void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  Put16(v, at, static_cast<uint16_t>(x >> 16));
  Put16(v, at + 2, static_cast<uint16_t>(x));
}

// Options a test segment carries, as raw bytes (padded here).
inline std::vector<uint8_t> SynOptions(uint16_t mss, int wscale, bool sack, bool ts, uint32_t tsval = 0) {
  std::vector<uint8_t> o = {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)};
  // Two one-byte no-ops pad the two-byte option, so this block, like the others, is a multiple of
  // four bytes long.
  if (sack) o.insert(o.end(), {1, 1, 4, 2});
  if (ts) {
    o.insert(o.end(), {1, 1, 8, 10});
    for (int i = 3; i >= 0; i--) o.push_back(static_cast<uint8_t>(tsval >> (8 * i)));
    // The echo reply half of the timestamp option stays zero, since a first SYN has nothing to
    // echo.
    o.insert(o.end(), {0, 0, 0, 0});
  }
  // A negative wscale leaves the option out, while 0 still sends it with a shift of zero.
  if (wscale >= 0) o.insert(o.end(), {1, 3, 3, static_cast<uint8_t>(wscale)});
  return o;
}

// Builds an IPv4 or IPv6 packet with a TCP segment, checksums by the reference sum.
inline std::vector<uint8_t> MakeTcp(const SockAddr& src, const SockAddr& dst, uint32_t seq, uint32_t ack, uint8_t flags,
                                    uint16_t window, const std::vector<uint8_t>& options,
                                    const std::vector<uint8_t>& payload) {
  const bool v6 = src.ip.is_v6();
  const size_t iph = v6 ? 40 : 20;
  std::vector<uint8_t> opt = options;
  while (opt.size() % 4) opt.push_back(1);
  // The length goes into a four-bit count of words, so options can take at most 40 bytes. Five
  // option bytes are padded to 8, giving a 28-byte header and 0x70 in the offset byte.
  const size_t tcph = 20 + opt.size();
  std::vector<uint8_t> p(iph + tcph + payload.size(), 0);
  if (v6) {
    p[0] = 0x60;
    // IPv6 counts only what follows its 40-byte header, whereas the IPv4 length below covers the
    // whole packet.
    Put16(p, 4, static_cast<uint16_t>(tcph + payload.size()));
    p[6] = 6;
    p[7] = 64;
    std::memcpy(&p[8], src.ip.data(), 16);
    std::memcpy(&p[24], dst.ip.data(), 16);
  } else {
    p[0] = 0x45;
    Put16(p, 2, static_cast<uint16_t>(p.size()));
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    std::memcpy(&p[12], src.ip.data(), 4);
    std::memcpy(&p[16], dst.ip.data(), 4);
    // The header is summed while its checksum field is still zero, so this must follow the other
    // header writes.
    std::vector<uint8_t> h(p.begin(), p.begin() + 20);
    Put16(p, 10, static_cast<uint16_t>(~NaiveFold(h)));
  }
  Put16(p, iph, src.port);
  Put16(p, iph + 2, dst.port);
  Put32(p, iph + 4, seq);
  Put32(p, iph + 8, ack);
  p[iph + 12] = static_cast<uint8_t>((tcph / 4) << 4);
  p[iph + 13] = flags;
  Put16(p, iph + 14, window);
  if (!opt.empty()) std::memcpy(&p[iph + 20], opt.data(), opt.size());
  if (!payload.empty()) std::memcpy(&p[iph + tcph], payload.data(), payload.size());
  // The pseudo-header exists only for the sum: both addresses, then protocol and TCP length in the
  // layout of each IP version.
  std::vector<uint8_t> ps(src.ip.data(), src.ip.data() + src.ip.size());
  ps.insert(ps.end(), dst.ip.data(), dst.ip.data() + dst.ip.size());
  const size_t len = tcph + payload.size();
  if (v6) {
    ps.insert(ps.end(), {0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0, 6});
  } else {
    ps.insert(ps.end(), {0, 6, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
  }
  // The TCP checksum field is still zero here, and header and payload are final. A later change to
  // either would make the stored checksum wrong.
  ps.insert(ps.end(), p.begin() + static_cast<long>(iph), p.end());
  Put16(p, iph + 16, static_cast<uint16_t>(~NaiveFold(ps)));
  return p;
}

// An outgoing segment, parsed back.
struct Out {
  IpAddr src, dst;
  TcpSegment seg;
  std::vector<uint8_t> payload;
  bool has(uint8_t f) const { return seg.has(f); }
};

// Returns nullopt when either the IP or the TCP parse fails.
inline std::optional<Out> ParseOut(const std::vector<uint8_t>& p) {
  auto ip = ParseIp(p, true);
  if (!ip) return std::nullopt;
  auto seg = ParseTcp(*ip, true);
  if (!seg) return std::nullopt;
  Out o{ip->src, ip->dst, *seg, std::vector<uint8_t>(seg->payload.begin(), seg->payload.end())};
  // The bytes now live in Out::payload, so the segment's own payload is emptied and callers read
  // the copy.
  o.seg.payload = {};
  return o;
}

// Both write calls take mu, so a test that reads the queues while the stack may still send must
// hold it too.
class Capture : public LinkWriter {
 public:
  bool WritePacket(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu);
    packets.emplace_back(p.begin(), p.end());
    return true;
  }
  // With `split`, keeps the packets the link would split and their segment size.
  bool WriteSegment(std::span<const uint8_t> p, uint16_t segment_size) override {
    std::lock_guard lk(mu);
    // By default the link refuses to split and records nothing, returning false to the sender.
    if (!split) return false;
    segments.emplace_back(std::vector<uint8_t>(p.begin(), p.end()), segment_size);
    return true;
  }
  std::mutex mu;
  std::deque<std::vector<uint8_t>> packets;
  bool split = false;
  std::deque<std::pair<std::vector<uint8_t>, uint16_t>> segments;
};

// The pattern is repeatable, and the i >> 8 term keeps 256-byte blocks from being equal: with seed
// 0, byte 0 is 0 but byte 256 is 1. Data shifted by a whole block therefore still shows up.
inline std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

}  // namespace platform::netstack::testpeer
