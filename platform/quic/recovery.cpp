/*
 * Tracks sent packets until they are acknowledged, declared lost or forgotten, and decides when
 * more may go. OnPacketSent logs a packet in its space; OnAck takes out the acknowledged ones,
 * feeds the RTT estimate and the congestion controller, then looks for losses and sets the loss
 * timer again. When that timer fires, OnTimeout either declares losses or owes probe packets. The
 * spaces share the bytes in flight, the RTT estimate, the probe back-off and both timers, where 0
 * means not set.
 */
#include "platform/quic/recovery.h"

#include <algorithm>

namespace platform::quic {

namespace {
constexpr uint64_t kPacketThreshold = 3;
constexpr Duration kGranularity = kMillisecond;
}  // namespace

void SentLog::Add(uint64_t pn, SentPacket p) {
  entries_.push_back(Entry{pn, std::move(p), true});
  ++live_;
}

size_t SentLog::LowerBound(uint64_t pn) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), pn, [](const Entry& e, uint64_t n) { return e.pn < n; });
  return static_cast<size_t>(it - entries_.begin());
}

void SentLog::Remove(size_t i) {
  Entry& e = entries_[i];
  // Makes a second removal harmless: live_ would otherwise be counted down twice.
  if (!e.live) return;
  e.live = false;
  // Frees the frames now, since the entry itself may wait a long time behind an older live packet.
  e.p.frames = {};
  --live_;
}

void SentLog::Trim() {
  while (!entries_.empty() && !entries_.front().live) entries_.pop_front();
}

Recovery::Recovery(std::unique_ptr<CongestionController> cc, Listener& listener)
    : listener_(listener), cc_(std::move(cc)) {
  // The controller keeps using rtt_, which is declared before cc_ and therefore destroyed after
  // it.
  cc_->SetRTTStatsProvider(&rtt_);
}

void Recovery::SetCongestionControl(std::unique_ptr<CongestionController> c) {
  c->SetRTTStatsProvider(&rtt_);
  cc_ = std::move(c);
}

bool Recovery::ProbesOwed() const {
  bool owed = false;
  for (const SpaceState& s : spaces_) owed |= s.probes > 0;
  return owed;
}

void Recovery::RequestPing(Space s) {
  // Leaves a higher count alone, so a ping request can't reduce the two probes owed after a
  // timeout.
  if (sp(s).probes == 0) sp(s).probes = 1;
}

bool Recovery::SendAllowed(Instant now) {
  const bool probes_owed = ProbesOwed();
  bool ok = cc_->CanSend(bytes_in_flight_) || probes_owed;
  if (ok && !probes_owed) {
    if (!cc_->HasPacingBudget(now)) {
      ok = false;
      pacing_timer_ = cc_->TimeUntilSend(bytes_in_flight_);
      // A wake-up time already reached would fire at once, again and again, so it is moved a tenth
      // of a millisecond ahead.
      if (pacing_timer_ != 0 && pacing_timer_ <= now) pacing_timer_ = now + kMillisecond / 10;
    } else {
      // The budget is there (an ACK woke the sender before the timer): the timer no longer
      // holds packets back, or the datagram would carry only ACKs until it fired.
      pacing_timer_ = 0;
    }
  }
  return ok;
}

bool Recovery::PacketAllowed(Instant now, Space s) const {
  const int probes = sp(s).probes;
  bool ok = cc_->CanSend(bytes_in_flight_) || probes > 0;
  if (ok && probes == 0 && pacing_timer_ != 0 && now < pacing_timer_) ok = false;
  return ok;
}

void Recovery::OnPacketSent(Instant now, Space s, uint64_t pn, SentPacket p) {
  SpaceState& st = sp(s);
  ++st.next_pn;
  if (p.ack_eliciting) st.last_ack_eliciting_sent = now;
  if (p.in_flight) bytes_in_flight_ += static_cast<ByteCount>(p.size);
  // Probes count as bytes in flight but are hidden from the controller here, and likewise when
  // acknowledged or lost, so its own accounts stay balanced.
  if (!p.probe) {
    cc_->OnPacketSent(now, bytes_in_flight_, static_cast<PacketNumber>(pn), static_cast<ByteCount>(p.size),
                      p.ack_eliciting);
  }
  if (p.ack_eliciting) ++st.eliciting;
  st.sent.Trim();
  st.sent.Add(pn, std::move(p));
}

// Call it for live entries only: the count drops even where Remove would do nothing.
void Recovery::Erase(SpaceState& st, size_t i) {
  if (st.sent[i].p.ack_eliciting) --st.eliciting;
  st.sent.Remove(i);
}

void Recovery::OnAck(Instant now, Space space, const frame::Ack& ack, uint64_t ack_delay_exponent) {
  SpaceState& st = sp(space);
  const uint64_t largest = ack.ranges[0].largest;
  // Scratch kept between ACKs: their capacity stays, so an ACK allocates nothing here.
  std::vector<AckedPacketInfo>& acked = acked_scratch_;
  std::vector<std::pair<uint64_t, SentPacket>>& newly = newly_scratch_;
  std::vector<LostPacketInfo>& lost = lost_scratch_;
  acked.clear();
  newly.clear();
  lost.clear();
  // Ranges come highest first, so walking them backwards sorts `newly` upwards: 8-9 and 2-3 give
  // 2, 3, 8, 9. The RTT check below relies on back() being the highest.
  for (auto r = ack.ranges.rbegin(); r != ack.ranges.rend(); ++r) {
    for (size_t i = st.sent.LowerBound(r->smallest); i < st.sent.End() && st.sent[i].pn <= r->largest; ++i) {
      SentLog::Entry& e = st.sent[i];
      if (!e.live) continue;
      if (e.p.ack_eliciting) --st.eliciting;
      newly.emplace_back(e.pn, std::move(e.p));
      st.sent.Remove(i);
    }
  }
  st.sent.Trim();
  if (newly.empty()) return;
  const ByteCount prior = bytes_in_flight_;
  // Only a newly acknowledged largest packet that asked for an ACK gives a sample; with another,
  // the time measured could include waiting at the peer.
  if (newly.back().first == largest && newly.back().second.ack_eliciting) {
    Duration delay = 0;
    // The frame's delay is in scaled microseconds: 100 with exponent 3 is 800 microseconds, passed
    // on as 800000.
    if (space == Space::kApplication) delay = static_cast<Duration>(ack.ack_delay << ack_delay_exponent) * 1000;
    rtt_.Update(now - newly.back().second.time, delay, handshake_confirmed_);
    cc_->MaybeExitSlowStart();
  }
  st.largest_acked = std::max<int64_t>(st.largest_acked, static_cast<int64_t>(largest));
  for (auto& [pn, p] : newly) {
    listener_.OnPacketAcked(space, pn, p);
    if (p.in_flight) {
      bytes_in_flight_ -= static_cast<ByteCount>(p.size);
      if (!p.probe) {
        cc_->OnPacketAcked(static_cast<PacketNumber>(pn), static_cast<ByteCount>(p.size), prior, now);
        acked.push_back({static_cast<PacketNumber>(pn), static_cast<ByteCount>(p.size), 0});
      }
    }
  }
  // Must follow the updates of largest_acked and the RTT, since both thresholds are computed from
  // them.
  DetectLoss(now, space, lost);
  if (!acked.empty() || !lost.empty()) cc_->OnCongestionEventEx(prior, now, acked, lost);
  newly.clear();  // the frames' vectors go now, not at the next ACK
  // The client keeps its PTO back-off until it knows the server validated its address.
  if (address_validated_) pto_count_ = 0;
  SetLossTimer(now);
}

void Recovery::DetectLoss(Instant now, Space space, std::vector<LostPacketInfo>& lost) {
  SpaceState& st = sp(space);
  st.loss_time = 0;
  if (st.largest_acked < 0) return;
  // With a latest RTT of 40 ms and a smoothed one of 48 ms, the base is 48 ms and the loss delay
  // 54 ms.
  const Duration base = std::max(rtt_.LatestRtt(), rtt_.HasSample() ? rtt_.SmoothedRtt() : 333 * kMillisecond);
  const Duration loss_delay = std::max<Duration>(base * 9 / 8, kGranularity);
  const Instant lost_send_time = now - loss_delay;
  const ByteCount prior = bytes_in_flight_;
  for (size_t i = 0; i < st.sent.End() && static_cast<int64_t>(st.sent[i].pn) <= st.largest_acked; ++i) {
    if (!st.sent[i].live) continue;
    const uint64_t pn = st.sent[i].pn;
    const SentPacket& p = st.sent[i].p;
    // Lost by number or by age: once 10 is acknowledged, 7 is lost at once, while 8 waits for its
    // time.
    if (pn + kPacketThreshold <= static_cast<uint64_t>(st.largest_acked) || p.time <= lost_send_time) {
      if (p.in_flight) {
        bytes_in_flight_ -= static_cast<ByteCount>(p.size);
        if (!p.probe) {
          cc_->OnCongestionEvent(static_cast<PacketNumber>(pn), static_cast<ByteCount>(p.size), prior);
          lost.push_back({static_cast<PacketNumber>(pn), static_cast<ByteCount>(p.size)});
        }
      }
      ++packets_lost_;
      // The listener comes before Erase, which empties the frames that `p` refers to.
      listener_.OnPacketLost(space, pn, p);
      Erase(st, i);
    } else {
      const Instant t = p.time + loss_delay;
      if (st.loss_time == 0 || t < st.loss_time) st.loss_time = t;
    }
  }
  st.sent.Trim();
}

Instant Recovery::PtoTime(Space& which) const {
  // Doubles per timeout in a row: a count of 3 waits 8 times as long. The cap of 16 keeps the
  // shift in range.
  Duration d = rtt_.Pto(false) * (Duration{1} << std::min(pto_count_, 16));
  Instant best = 0;
  for (int i = 0; i < kSpaces; ++i) {
    const SpaceState& st = spaces_[i];
    // Only a space that can send has packets in flight: a discarded one has forgotten them.
    if (st.eliciting == 0) continue;
    if (i == static_cast<int>(Space::kApplication)) {
      if (!handshake_confirmed_) continue;
      // The addition stays in `d` for later rounds, so kApplication has to be the last index.
      d += rtt_.MaxAckDelay() * (Duration{1} << std::min(pto_count_, 16));
    }
    const Instant t = st.last_ack_eliciting_sent + d;
    if (best == 0 || t < best) {
      best = t;
      which = static_cast<Space>(i);
    }
  }
  return best;
}

void Recovery::SetLossTimer(Instant now) {
  Instant earliest = 0;
  for (const SpaceState& st : spaces_) {
    if (st.loss_time != 0 && (earliest == 0 || st.loss_time < earliest)) earliest = st.loss_time;
  }
  if (earliest != 0) {
    loss_timer_ = earliest;
    return;
  }
  Space which = Space::kInitial;
  loss_timer_ = PtoTime(which);
  if (loss_timer_ == 0 && !address_validated_) {
    // The client probes so the server can leave its amplification limit behind.
    loss_timer_ = now + rtt_.Pto(false) * (Duration{1} << std::min(pto_count_, 16));
  }
}

void Recovery::OnTimeout(Instant now, bool handshake_keys) {
  if (pacing_timer_ != 0 && now >= pacing_timer_) pacing_timer_ = 0;
  if (loss_timer_ != 0 && now >= loss_timer_) {
    loss_timer_ = 0;
    OnLossTimeout(now, handshake_keys);
  }
}

void Recovery::OnLossTimeout(Instant now, bool handshake_keys) {
  for (int i = 0; i < kSpaces; ++i) {
    SpaceState& st = spaces_[i];
    // Handles one space per call; SetLossTimer then picks up the deadline of another, even one
    // already past.
    if (st.loss_time != 0 && st.loss_time <= now) {
      const ByteCount prior = bytes_in_flight_;
      std::vector<LostPacketInfo>& lost = lost_scratch_;
      lost.clear();
      DetectLoss(now, static_cast<Space>(i), lost);
      if (!lost.empty()) cc_->OnCongestionEventEx(prior, now, {}, lost);
      SetLossTimer(now);
      return;
    }
  }
  Space which = Space::kInitial;
  if (PtoTime(which) == 0) {
    // Client anti-deadlock probe: Handshake if it has keys, else Initial.
    which = handshake_keys ? Space::kHandshake : Space::kInitial;
  }
  // Raised after PtoTime, which must see the back-off the timer was set with; SetLossTimer below
  // uses the new one.
  ++pto_count_;
  SpaceState& st = sp(which);
  st.probes = 2;
  // Send the oldest outstanding data again with the probes.
  int n = 0;
  for (size_t i = 0; i < st.sent.End(); ++i) {
    const SentLog::Entry& e = st.sent[i];
    if (!e.live || !e.p.ack_eliciting) continue;
    // The packet stays in the log and in flight, so the listener may later hear of it again, as
    // acknowledged or lost.
    listener_.OnPacketLost(which, e.pn, e.p);
    if (++n == 2) break;
  }
  cc_->OnRetransmissionTimeout(n > 0);
  SetLossTimer(now);
}

// Only live packets still count as in flight; the others gave their bytes back when removed. The
// listener hears nothing, and the shared back-off restarts for the remaining spaces.
void Recovery::Discard(Space s) {
  SpaceState& st = sp(s);
  for (size_t i = 0; i < st.sent.End(); ++i) {
    const SentLog::Entry& e = st.sent[i];
    if (e.live && e.p.in_flight) bytes_in_flight_ -= static_cast<ByteCount>(e.p.size);
  }
  st.sent.Clear();
  st.eliciting = 0;
  st.loss_time = 0;
  st.probes = 0;
  pto_count_ = 0;
}

// next_pn is kept, so later packets carry on the numbering and no number is used twice.
void Recovery::ForgetSent(Space s) {
  SpaceState& st = sp(s);
  for (size_t i = 0; i < st.sent.End(); ++i) {
    const SentLog::Entry& e = st.sent[i];
    if (e.live && e.p.in_flight) bytes_in_flight_ -= static_cast<ByteCount>(e.p.size);
  }
  st.sent.Clear();
  st.eliciting = 0;
}

void Recovery::ResendAll(Space s) {
  SentLog& sent = sp(s).sent;
  for (size_t i = 0; i < sent.End(); ++i) {
    if (sent[i].live) listener_.OnPacketLost(s, sent[i].pn, sent[i].p);
  }
  // Clears the log only after the walk, because the listener reads the packets in place.
  ForgetSent(s);
}

}  // namespace platform::quic
