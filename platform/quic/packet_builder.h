// Lays out one packet of a datagram: its header, the room left for its frames, and its
// completion (padding, header, encryption and header protection).
#pragma once

#include <cstdint>

#include "platform/quic/packet.h"
#include "platform/quic/protection.h"

namespace platform::quic {

class PacketBuilder {
 public:
  // A packet of `space` numbered `pn` (encoded against the peer's largest acknowledged,
  // -1 when none) from `scid` to `dcid` in at most `room` bytes; an Initial carries
  // `token`.
  PacketBuilder(Space space, ByteView dcid, ByteView scid, ByteView token, uint64_t pn, int64_t largest_acked,
                size_t room);

  // The header, the tag and a few bytes of frames fit.
  bool Fits() const { return room_ >= header_ + tls::kAeadTagSize + 8; }
  size_t MaxPayload() const { return room_ - header_ - tls::kAeadTagSize; }

  // Pads `payload` (so the header-protection sample exists and, with `pad_to`, until the
  // datagram is that long), then appends the header and the sealed payload to `dg`.
  // Returns the packet's size; 0 when sealing failed (and `dg` is as it was).
  size_t Seal(Bytes& dg, Bytes& payload, size_t pad_to, bool key_phase, PacketKeys& keys) const;

 private:
  Space space_;
  ByteView dcid_, scid_, token_;
  uint64_t pn_;
  size_t pn_len_;
  size_t header_;
  size_t room_;
};

}  // namespace platform::quic
