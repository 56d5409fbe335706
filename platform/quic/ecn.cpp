#include "platform/quic/ecn.h"

namespace platform::quic {

void EcnPath::OnMarkedSent(Space space) { ++spaces_[static_cast<int>(space)].sent; }

void EcnPath::OnMarkedDatagram() {
  if (state_ != State::kTesting) return;
  if (++testing_sent_ >= kTestingPackets) state_ = State::kUnknown;
}

void EcnPath::OnMarkedLost() {
  if (state_ != State::kTesting && state_ != State::kUnknown) return;
  // Every testing packet lost and none acknowledged: marked packets may be dropped on the path.
  if (++testing_lost_ >= static_cast<uint64_t>(kTestingPackets) && acked_marked_ == 0) state_ = State::kFailed;
}

bool EcnPath::OnAck(Space space, const frame::Ack& ack, uint64_t newly_marked, bool largest_newly) {
  Counts& c = spaces_[static_cast<int>(space)];
  acked_marked_ += newly_marked;
  if (state_ == State::kFailed || !largest_newly) return false;
  if (newly_marked == 0) {
    // Nothing marked in it to check; the counts still tell of CE.
    if (!ack.ecn) return false;
  } else if (!ack.ecn) {
    state_ = State::kFailed;  // the marks were bleached, or the peer does not count them
    return false;
  }
  const bool fails = ack.ect0 < c.ect0 || ack.ect1 < c.ect1 || ack.ce < c.ce ||
                     (ack.ect0 - c.ect0) + (ack.ce - c.ce) < newly_marked || ack.ect1 > 0 || ack.ect0 + ack.ce > c.sent;
  if (fails) {
    state_ = State::kFailed;
    return false;
  }
  const bool ce_rose = ack.ce > c.ce;
  c.ect0 = ack.ect0;
  c.ect1 = ack.ect1;
  c.ce = ack.ce;
  if (newly_marked > 0 && (state_ == State::kTesting || state_ == State::kUnknown)) state_ = State::kCapable;
  return ce_rose;
}

void EcnPath::Restart() {
  if (!enabled_) return;
  state_ = State::kTesting;
  testing_sent_ = 0;
  testing_lost_ = 0;
  acked_marked_ = 0;
  // The counts are the space's, not the path's: they stay.
}

}  // namespace platform::quic
