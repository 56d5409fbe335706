// TCP segments: header and option parsing, header building.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/netstack/ip.h"

namespace platform::netstack {

inline constexpr size_t kTcpHeaderSize = 20;
inline constexpr size_t kTcpMaxOptions = 40;

enum TcpFlag : uint8_t {
  kFin = 0x01,
  kSyn = 0x02,
  kRst = 0x04,
  kPsh = 0x08,
  kAck = 0x10,
  kUrg = 0x20,
};

struct SackBlock {
  uint32_t left = 0;
  uint32_t right = 0;
};

struct TcpOptions {
  uint16_t mss = 0;    // 0: absent
  int8_t wscale = -1;  // -1: absent
  bool sack_permitted = false;
  bool has_ts = false;
  uint32_t ts_val = 0;
  uint32_t ts_ecr = 0;
  uint8_t sack_count = 0;
  SackBlock sack[4];
};

struct TcpSegment {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  TcpOptions opts;
  std::span<const uint8_t> payload;

  bool has(uint8_t f) const { return (flags & f) != 0; }
  // Sequence space the segment takes: payload plus SYN and FIN.
  uint32_t SeqLen() const { return static_cast<uint32_t>(payload.size()) + (has(kSyn) ? 1 : 0) + (has(kFin) ? 1 : 0); }
};

// Parses the TCP header of `ip`; checks the data offset and, when `verify_checksum`, the
// checksum over the pseudo header. Options that do not parse are ignored from there on.
// `why` (when given) tells a bad checksum from a malformed header.
std::optional<TcpSegment> ParseTcp(const IpPacket& ip, bool verify_checksum, DropReason* why = nullptr);

// Options to send, in the order a SYN or data segment carries them.
struct TcpOutOptions {
  uint16_t mss = 0;
  int8_t wscale = -1;
  bool sack_permitted = false;
  bool ts = false;
  uint32_t ts_val = 0;
  uint32_t ts_ecr = 0;
  uint8_t sack_count = 0;
  SackBlock sack[4];
};

// Encodes options into `out` (kTcpMaxOptions bytes), padded to a multiple of 4; returns the
// length. SACK blocks that do not fit are left out.
size_t EncodeTcpOptions(const TcpOutOptions& o, uint8_t* out);

// Writes the TCP header (kTcpHeaderSize + options_len bytes) at `out` and fills in the
// checksum over the pseudo header, the header and the `payload_len` bytes that follow it;
// `partial` stores the pseudo header's sum only, for a link that completes it.
void BuildTcpHeader(uint8_t* out, const IpAddr& src, const IpAddr& dst, uint16_t src_port, uint16_t dst_port,
                    uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window, const uint8_t* options,
                    size_t options_len, size_t payload_len, bool partial = false);

}  // namespace platform::netstack
