/*
 * Records which packet numbers arrived and decides when an ACK frame is due. OnPacket must run
 * before OnAckEliciting for the same packet, since the latter reads the out-of-order flag the
 * former leaves. An ACK is owed at once or after a deadline, which OnTimeout turns into an owed
 * one; a successful Write clears both.
 */
#include "platform/quic/acks.h"

#include <algorithm>

namespace platform::quic {

bool AckTracker::OnPacket(uint64_t pn, Instant now) {
  const bool newest = static_cast<int64_t>(pn) > largest_;
  // Judged against the old largest_, so this must precede its update: after 5, packet 7 leaves a
  // gap and 6 then fills it, and both count as out of order. The first packet does not, whatever
  // its number.
  out_of_order_ = largest_ >= 0 && static_cast<int64_t>(pn) != largest_ + 1;
  received_.Add(pn, pn + 1);
  received_.KeepLast(kMaxAckRanges);
  if (newest) {
    largest_ = static_cast<int64_t>(pn);
    largest_time_ = now;
  }
  return newest;
}

void AckTracker::OnAckEliciting(Instant now, bool delayable, Duration max_ack_delay, Duration rtt) {
  ++ack_eliciting_unacked_;
  ++ack_eliciting_total_;
  const int every = ack_eliciting_total_ > kAckEveryTwoPackets ? kAckEveryPackets : 2;
  if (!delayable || out_of_order_ || ack_eliciting_unacked_ >= every) {
    ack_pending_ = true;
    ack_deadline_ = 0;
  } else if (ack_deadline_ == 0) {
    // A lone packet (a request, a window update) waits no longer than a fraction of the
    // RTT: a full max_ack_delay on a short path would be most of the sender's RTT sample.
    Duration delay = max_ack_delay;
    if (rtt > 0) delay = std::min(delay, std::max<Duration>(rtt / 4, kMillisecond));
    // Set by the first waiting packet and not moved by later ones. With an RTT of 40 ms and a
    // max_ack_delay of 25 ms it is 10 ms away.
    ack_deadline_ = now + delay;
  }
}

void AckTracker::Write(PacketPayload& out, Instant now, bool application, uint64_t ack_delay_exponent) {
  if (received_.Empty() || !(ack_pending_ || ack_eliciting_unacked_ > 0 || Due(now))) return;
  frame::Ack a;
  for (auto it = received_.ranges().rbegin(); it != received_.ranges().rend() && a.ranges.size() < kMaxAckRanges;
       ++it) {
    // Held as [first, second) but sent with both ends included.
    a.ranges.push_back({it->first, it->second - 1});
  }
  if (application) {
    const Duration d = std::max<Duration>(now - largest_time_, 0);
    a.ack_delay = static_cast<uint64_t>(d / 1000) >> ack_delay_exponent;
  }
  if (ect0_ + ect1_ + ce_ > 0) {
    a.ecn = true;
    a.ect0 = ect0_;
    a.ect1 = ect1_;
    a.ce = ce_;
  }
  const size_t before = out.bytes.size();
  WriteFrame(out.bytes, a);
  // Too long for the packet: the frame is taken back and the ACK stays owed.
  if (out.size() > out.max) {
    out.bytes.resize(before);
    return;
  }
  out.Record({SentFrame::kAck, a.ranges.front().largest});
  ack_pending_ = false;
  ack_eliciting_unacked_ = 0;
  ack_deadline_ = 0;
}

void AckTracker::OnAckAcked(uint64_t largest) {
  // For a `largest` of 100 this forgets packets 0 to 35 and keeps 36 and up; up to 64 it forgets
  // nothing.
  if (largest > 0) received_.Remove(0, largest > 64 ? largest - 64 : 0);
}

void AckTracker::OnTimeout(Instant now) {
  if (ack_deadline_ != 0 && now >= ack_deadline_) {
    ack_pending_ = true;
    ack_deadline_ = 0;
  }
}

void AckTracker::OnEcn(uint8_t codepoint) {
  switch (codepoint & 3) {
    case 1:
      ++ect1_;
      break;
    case 2:
      ++ect0_;
      break;
    case 3:
      ++ce_;
      break;
    default:
      break;
  }
}

void AckTracker::Discard() {
  ack_pending_ = false;
  ack_deadline_ = 0;
}

}  // namespace platform::quic
