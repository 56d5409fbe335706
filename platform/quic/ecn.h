// Explicit Congestion Notification on a connection's path (RFC 9000 section 13.4, RFC 9002
// section 7.1): which codepoint our datagrams carry, and what the peer's ACK frames say of
// the packets we marked. The first kTestingPackets datagrams of a path (after the handshake)
// go out as ECT(0);
// then marking pauses until an ACK shows the marks arrived, and goes on for good. An ACK that
// loses or invents marks, or the loss of every testing packet, ends marking on the path. A
// rise of the peer's CE count is a congestion signal.
#pragma once

#include <cstdint>

#include "platform/quic/frames.h"
#include "platform/quic/packet.h"

namespace platform::quic {

// The two ECN bits of the IP header.
inline constexpr uint8_t kNotEct = 0, kEct1 = 1, kEct0 = 2, kEcnCe = 3;

class EcnPath {
 public:
  enum class State { kTesting, kUnknown, kCapable, kFailed };
  static constexpr int kTestingPackets = 10;

  explicit EcnPath(bool enabled) : state_(enabled ? State::kTesting : State::kFailed) {}

  // Whether the next datagram is marked ECT(0).
  bool Marking() const {
    return state_ == State::kCapable || (state_ == State::kTesting && testing_sent_ < kTestingPackets);
  }
  // A datagram went out marked: a packet of `space` in it.
  void OnMarkedSent(Space space);
  // The datagram with marked packets is complete.
  void OnMarkedDatagram();
  // A marked packet was declared lost.
  void OnMarkedLost();
  // An ACK frame of `space` that newly acknowledged `newly_marked` marked packets (and
  // `largest_newly` when its largest was among those newly acknowledged). True when the
  // peer's CE count rose: the caller reacts as to a loss.
  bool OnAck(Space space, const frame::Ack& ack, uint64_t newly_marked, bool largest_newly);
  // Another path: the test starts again.
  void Restart();
  State state() const { return state_; }

 private:
  struct Counts {
    uint64_t ect0 = 0, ect1 = 0, ce = 0;
    uint64_t sent = 0;  // marked packets sent in the space
  };
  State state_;
  bool enabled_ = state_ != State::kFailed;
  int testing_sent_ = 0;
  uint64_t testing_lost_ = 0, acked_marked_ = 0;
  Counts spaces_[kSpaces];
};

}  // namespace platform::quic
