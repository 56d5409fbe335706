// What a connection keeps of each packet it sent until the packet is acknowledged or lost,
// and the payload of a packet while its frames go in.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/quic/congestion.h"
#include "platform/quic/frames.h"

namespace platform::quic {

// A frame that needs something done when its packet is acknowledged or lost.
struct SentFrame {
  enum Type : uint8_t {
    kStream,
    kCrypto,
    kMaxData,
    kMaxStreamData,
    kMaxStreamsBidi,
    kMaxStreamsUni,
    kHandshakeDone,
    kNewConnectionId,
    kRetireConnectionId,
    kResetStream,
    kStopSending,
    kAck,
    kPing,
    kDatagram,
    kPathChallenge,
    kNewToken,
  } type;
  uint64_t a = 0;  // stream id, offset, sequence, largest acknowledged
  uint64_t b = 0;  // offset
  uint64_t len = 0;
  bool fin = false;
};

struct SentPacket {
  Instant time = 0;
  size_t size = 0;
  bool ack_eliciting = false;
  bool in_flight = false;
  bool probe = false;      // a path probe: not given to the controller
  bool mtu_probe = false;  // a probe of a larger datagram size (also a `probe`)
  bool ecn = false;        // sent marked ECT(0)
  std::vector<SentFrame> frames;
};

// The frames of the packet being built: each part of the connection adds what fits and
// records in `sent` what it must hear about again.
struct PacketPayload {
  Bytes& bytes;
  size_t max;
  SentPacket& sent;

  bool Fits(size_t n) const { return bytes.size() + n <= max; }
  void Add(const Frame& f) { WriteFrame(bytes, f); }
  void Record(SentFrame f) { sent.frames.push_back(f); }
};

}  // namespace platform::quic
