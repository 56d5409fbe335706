// The packets received in one packet-number space and when to acknowledge them
// (RFC 9000 section 13.2).
#pragma once

#include <cstdint>

#include "platform/quic/buffers.h"
#include "platform/quic/congestion.h"
#include "platform/quic/sent_packet.h"

namespace platform::quic {

inline constexpr size_t kMaxAckRanges = 32;
inline constexpr uint64_t kAckEveryTwoPackets = 100;
inline constexpr int kAckEveryPackets = 10;

class AckTracker {
 public:
  bool Received(uint64_t pn) const { return received_.Contains(pn); }
  int64_t Largest() const { return largest_; }
  // A packet was processed; true when it is the largest so far.
  bool OnPacket(uint64_t pn, Instant now);
  // An ack-eliciting packet. The ACK goes at once when it may not wait (`delayable` false:
  // outside the application space, and before the handshake is confirmed, when the peer's
  // RTT estimate and its handshake hang on it), for a packet out of order, and for every
  // second packet; else within `max_ack_delay` or `rtt` / 4 (at least 1 ms), whichever is
  // shorter (`rtt` 0: not known yet). Past the first kAckEveryTwoPackets packets of the
  // space, only every kAckEveryPackets-th packet is acknowledged at once.
  void OnAckEliciting(Instant now, bool delayable, Duration max_ack_delay, Duration rtt = 0);
  // An ACK is owed at once (not only on the timer).
  bool Owed() const { return ack_pending_; }
  // An ACK is due now.
  bool Due(Instant now) const { return ack_pending_ || (ack_deadline_ != 0 && now >= ack_deadline_); }
  // Adds the ACK frame when one is owed and fits; `ack_delay_exponent` only in the
  // application space (others send no delay).
  void Write(PacketPayload& out, Instant now, bool application, uint64_t ack_delay_exponent);
  // The peer has our ACK up to `largest`: older ranges need not be repeated.
  void OnAckAcked(uint64_t largest);
  Instant Deadline() const { return ack_deadline_; }
  void OnTimeout(Instant now);
  // The space's keys are gone: nothing more is owed.
  void Discard();
  // The ECN codepoint of a packet processed (once per packet number); our ACK frames carry
  // the counts once any packet was marked.
  void OnEcn(uint8_t codepoint);

 private:
  RangeSet received_;
  int64_t largest_ = -1;
  Instant largest_time_ = 0;
  int ack_eliciting_unacked_ = 0;
  uint64_t ack_eliciting_total_ = 0;
  bool out_of_order_ = false;  // the last packet left a gap or filled one
  bool ack_pending_ = false;
  Instant ack_deadline_ = 0;
  uint64_t ect0_ = 0, ect1_ = 0, ce_ = 0;
};

}  // namespace platform::quic
