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

// Bytes a packet carries from where they lie (a stream's send buffer) instead of a copy:
// they go in after the first `at` bytes of the payload's own.
struct PayloadRef {
  size_t at;
  ByteView data;
};

// The frames of the packet being built: each part of the connection adds what fits and
// records in `sent` what it must hear about again. Large data can be referenced instead of
// copied (`refs`, when the builder gives room for them); the views must stay valid until
// the packet is sealed.
struct PacketPayload {
  Bytes& bytes;
  size_t max;
  SentPacket& sent;
  std::vector<PayloadRef>* refs = nullptr;
  size_t referenced = 0;

  size_t size() const { return bytes.size() + referenced; }
  bool Fits(size_t n) const { return size() + n <= max; }
  void Add(const Frame& f) { WriteFrame(bytes, f); }
  void Record(SentFrame f) { sent.frames.push_back(f); }
  // Appends `data` by reference where the builder allows it, else by copy.
  void AddData(ByteView data) {
    if (refs == nullptr || data.size() < kMinReference || refs->size() >= kMaxRefs) {
      tls::Append(bytes, data);
      return;
    }
    refs->push_back({bytes.size(), data});
    referenced += data.size();
  }
  // Shorter runs are cheaper copied than referenced.
  static constexpr size_t kMinReference = 256;
  // Runs referenced in one packet at most (the rest are copied).
  static constexpr size_t kMaxRefs = 31;
};

}  // namespace platform::quic
