// Lays out one packet of a datagram: its header, the room left for its frames, and its
// completion (padding, header, encryption and header protection).
#pragma once

#include <cstdint>
#include <span>

#include "platform/quic/packet.h"
#include "platform/quic/protection.h"
#include "platform/quic/sent_packet.h"

namespace platform::quic {

class PacketBuilder {
 public:
  // A packet of `space` numbered `pn` (encoded against the peer's largest acknowledged,
  // -1 when none) from `scid` to `dcid` in at most `room` bytes; an Initial carries
  // `token`. `zero_rtt`: an application-space packet with a 0-RTT long header.
  PacketBuilder(Space space, ByteView dcid, ByteView scid, ByteView token, uint64_t pn, int64_t largest_acked,
                size_t room, bool zero_rtt = false);

  // The header, the tag and a few bytes of frames fit.
  bool Fits() const { return room_ >= header_ + tls::kAeadTagSize + 8; }
  size_t MaxPayload() const { return room_ - header_ - tls::kAeadTagSize; }

  // Pads the payload (so the header-protection sample exists and, with `pad_to`, until the
  // datagram is that long), then writes the header and the sealed payload into
  // `dg[at..]`: the payload is `payload` with each of `refs` put in at its place, read
  // where it lies and encrypted straight into `dg`. `header` is scratch. Returns the
  // packet's size; 0 when it does not fit or sealing failed.
  size_t Seal(std::span<uint8_t> dg, size_t at, Bytes& header, Bytes& payload, std::span<const PayloadRef> refs,
              size_t referenced, size_t pad_to, bool key_phase, PacketKeys& keys) const;

  // The most pieces one payload is sealed from.
  static constexpr size_t kMaxParts = 2 * PacketPayload::kMaxRefs + 1;

 private:
  Space space_;
  ByteView dcid_, scid_, token_;
  uint64_t pn_;
  size_t pn_len_;
  size_t header_;
  size_t room_;
  bool zero_rtt_;
};

}  // namespace platform::quic
