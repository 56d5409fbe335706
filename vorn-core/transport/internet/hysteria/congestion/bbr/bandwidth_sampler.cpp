/*
 * Turns acknowledgements into delivery-rate samples. Sending a packet stores a snapshot of the
 * running byte totals and of the last acknowledged packet; its acknowledgement compares that
 * snapshot with the present totals, giving a send rate and an ack rate, of which the smaller
 * becomes the sample. OnCongestionEvent drives this: losses first, then acks, then one call to the
 * aggregation tracker, which measures how far acked bytes run ahead of the bandwidth estimate.
 * With overestimate avoidance on, new tracker epochs also supply the points from which later ack
 * rates are measured.
 */
#include "vorn-core/transport/internet/hysteria/congestion/bbr/bandwidth_sampler.h"

#include <algorithm>

namespace vorn::congestion::bbr {

// The 128-bit product keeps bytes x 10^9 from overflowing. 1280 bytes in 50 ms give 25600 bytes
// per second, hence 204800 bits per second. delta is the divisor and must not be zero.
Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta) {
  const auto rate =
      static_cast<unsigned __int128>(static_cast<uint64_t>(bytes)) * 1000000000u / static_cast<uint64_t>(delta);
  return static_cast<Bandwidth>(rate) * 8;
}

// Rounds down: 204800 bits per second over 50 ms give 1280 bytes. The product can exceed 64 bits
// at high rates, hence the wider type.
ByteCount BytesFromBandwidthAndTimeDelta(Bandwidth bw, Duration delta) {
  const __int128 p = static_cast<__int128>(bw) * delta / static_cast<__int128>(8000000000);
  return static_cast<ByteCount>(p);
}

// Acks with the same time merge into the newest point, so the two points differ in time: (10,
// 1000), (10, 2000), (20, 3000) leaves (10, 2000) and (20, 3000). A time that runs backwards
// overwrites the newest point instead of shifting it.
void recentAckPoints::Update(Instant t, ByteCount total) {
  if (t < points_[1].ackTime) {
    points_[1].ackTime = t;
  } else if (t > points_[1].ackTime) {
    points_[0] = points_[1];
    points_[1].ackTime = t;
  }
  points_[1].totalBytesAcked = total;
}

int maxExtraAckedEventFunc(const extraAckedEvent& a, const extraAckedEvent& b) {
  return a.extraAcked > b.extraAcked ? 1 : a.extraAcked < b.extraAcked ? -1 : 0;
}

maxAckHeightTracker::maxAckHeightTracker(roundTripCount window) : filter_(window, &maxExtraAckedEventFunc) {}

void maxAckHeightTracker::Reset(ByteCount height, roundTripCount round) {
  extraAckedEvent e;
  e.extraAcked = height;
  e.round = round;
  filter_.Reset(e, round);
}

// The bytes of the ack that opens an epoch count towards it, while its clock starts at that same
// ack.
void maxAckHeightTracker::StartEpoch(ByteCount bytes, Instant t, PacketNumber last_sent) {
  epoch_bytes_ = bytes;
  epoch_start_ = t;
  last_sent_before_epoch_ = last_sent;
  ++epochs_;
}

// Returns the bytes acked beyond what bw explains since the epoch began, or 0 when a new epoch
// starts. At 1,000,000 bytes per second, an epoch holding 10000 bytes that gets 3000 more after 5
// ms expects 5000, so the excess is 8000.
ByteCount maxAckHeightTracker::Update(Bandwidth bw, bool is_new_max, roundTripCount round, PacketNumber last_sent,
                                      PacketNumber last_acked, Instant ack_time, ByteCount bytes_acked) {
  if (reduce_on_increase_ && is_new_max) {
    // The events are copied out before Clear. At a higher bandwidth the same bytes over the same
    // time hold less excess, so each is recomputed, and dropped if nothing is left over.
    const extraAckedEvent kept[3] = {filter_.GetBest(), filter_.GetSecondBest(), filter_.GetThirdBest()};
    filter_.Clear();
    for (extraAckedEvent e : kept) {
      const ByteCount expected = BytesFromBandwidthAndTimeDelta(bw, e.timeDelta);
      if (expected < e.bytesAcked) {
        e.extraAcked = e.bytesAcked - expected;
        filter_.Update(e, e.round);
      }
    }
  }
  // An ack for a packet sent after the epoch began means a full round has passed; -1 stands for no
  // packet yet.
  const bool force = start_after_full_round_ && last_sent_before_epoch_ != -1 && last_acked != -1 &&
                     last_acked > last_sent_before_epoch_;
  if (epoch_start_ == 0 || force) {
    StartEpoch(bytes_acked, ack_time, last_sent);
    return 0;
  }
  const Duration delta = ack_time - epoch_start_;
  const ByteCount expected = BytesFromBandwidthAndTimeDelta(bw, delta);
  // Tested before the new bytes are added: the burst is over once the earlier bytes no longer
  // exceed the scaled expectation.
  if (epoch_bytes_ <= static_cast<ByteCount>(threshold_ * static_cast<double>(expected))) {
    StartEpoch(bytes_acked, ack_time, last_sent);
    return 0;
  }
  epoch_bytes_ += bytes_acked;
  const ByteCount extra = epoch_bytes_ - expected;
  filter_.Update(extraAckedEvent{extra, epoch_bytes_, delta, 0}, round);
  return extra;
}

bandwidthSampler::bandwidthSampler(roundTripCount max_height_window) : map_(256), tracker_(max_height_window) {
  a0_.Init(256);
}

void bandwidthSampler::EnableOverestimateAvoidance() {
  if (overestimate_avoidance_) return;
  overestimate_avoidance_ = true;
  tracker_.SetAckAggregationBandwidthThreshold(2.0);
}

// The phase lasts until a packet sent after this moment is acked, so each further call extends it.
void bandwidthSampler::OnAppLimited() {
  app_limited_ = true;
  end_of_app_limited_ = last_sent_;
}

void bandwidthSampler::OnPacketNeutered(PacketNumber pn) {
  map_.Remove(pn, [&](const connectionStateOnSentPacket& e) { total_neutered_ += e.size; });
}

void bandwidthSampler::OnPacketSent(Instant sent_time, PacketNumber pn, ByteCount bytes, ByteCount bytes_in_flight,
                                    bool retransmittable) {
  // Set even for packets that are not tracked, because the app-limited and epoch marks compare
  // packet numbers.
  last_sent_ = pn;
  if (!retransmittable) return;
  total_sent_ += bytes;
  // With nothing in flight there is no recent ack to measure from. This send becomes the reference
  // for both rates, which keeps the idle time out of them.
  if (bytes_in_flight == 0) {
    last_acked_ack_time_ = sent_time;
    if (overestimate_avoidance_) {
      recent_.Clear();
      recent_.Update(sent_time, total_acked_);
      a0_.Clear();
      a0_.PushBack(recent_.MostRecentPoint());
    }
    // Includes the current packet, so the next packet's send rate counts only bytes sent after
    // this one.
    total_sent_at_last_acked_ = total_sent_;
    last_acked_sent_time_ = sent_time;
  }
  connectionStateOnSentPacket s;
  s.sentTime = sent_time;
  s.size = bytes;
  s.totalBytesSentAtLastAckedPacket = total_sent_at_last_acked_;
  s.lastAckedPacketSentTime = last_acked_sent_time_;
  s.lastAckedPacketAckTime = last_acked_ack_time_;
  s.sendTimeState_ = {true, app_limited_, total_sent_, total_acked_, total_lost_, bytes_in_flight + bytes};
  (void)map_.Emplace(pn, s);
}

// The bytes count as lost even when the packet is not tracked; the returned state is then invalid.
// A tracked entry stays in the map.
sendTimeState bandwidthSampler::OnPacketLost(PacketNumber pn, ByteCount bytes) {
  total_lost_ += bytes;
  sendTimeState st;
  if (auto* e = map_.GetEntry(pn)) {
    st = e->sendTimeState_;
    st.isValid = true;
  }
  return st;
}

// Picks the latest point whose total does not exceed total_acked, or the first one. With totals
// 1000, 3000 and 5000, a total of 4000 selects 3000 and drops 1000. The chosen point stays, since
// packets acked later may need it too.
bool bandwidthSampler::chooseA0Point(ByteCount total_acked, ackPoint& a0) {
  if (a0_.Empty()) return false;
  if (a0_.Len() == 1) {
    a0 = a0_.Front();
    return true;
  }
  for (size_t i = 1; i < a0_.Len(); ++i) {
    if (a0_.Offset(i).totalBytesAcked > total_acked) {
      a0 = a0_.Offset(i - 1);
      for (size_t k = 0; k + 1 < i; ++k) a0_.PopFront();
      return true;
    }
  }
  a0 = a0_.Back();
  while (a0_.Len() > 1) a0_.PopFront();
  return true;
}

bandwidthSampler::bandwidthSample bandwidthSampler::onPacketAcknowledged(Instant ack_time, PacketNumber pn) {
  bandwidthSample sample;
  last_acked_ = pn;
  connectionStateOnSentPacket* p = map_.GetEntry(pn);
  // An untracked packet adds no bytes and yields a sample whose state is invalid, which the caller
  // skips.
  if (!p) return sample;
  total_acked_ += p->size;
  // From here on this packet is the reference that newly sent packets copy into their snapshots.
  total_sent_at_last_acked_ = p->sendTimeState_.totalBytesSent;
  last_acked_sent_time_ = p->sentTime;
  last_acked_ack_time_ = ack_time;
  if (overestimate_avoidance_) recent_.Update(ack_time, total_acked_);
  if (app_limited_ && (end_of_app_limited_ == -1 || pn > end_of_app_limited_)) app_limited_ = false;
  // Zero means the packet was sent before any reference existed. Its bytes are counted above, but
  // no rate can be formed.
  if (p->lastAckedPacketSentTime == 0) return sample;

  // Stays infinite when no time passed between the two sends, so that the minimum below falls to
  // the ack rate.
  Bandwidth send_rate = kInfiniteBandwidth;
  if (p->sentTime > p->lastAckedPacketSentTime) {
    send_rate = BandwidthFromDelta(p->sendTimeState_.totalBytesSent - p->totalBytesSentAtLastAckedPacket,
                                   p->sentTime - p->lastAckedPacketSentTime);
  }
  ackPoint a0;
  if (!overestimate_avoidance_ || !chooseA0Point(p->sendTimeState_.totalBytesAcked, a0)) {
    a0 = {p->lastAckedPacketAckTime, p->sendTimeState_.totalBytesAcked};
  }
  // Also keeps a zero duration from reaching the division.
  if (ack_time - a0.ackTime <= 0) return sample;
  const Bandwidth ack_rate = BandwidthFromDelta(total_acked_ - a0.totalBytesAcked, ack_time - a0.ackTime);
  sample.bandwidth = std::min(send_rate, ack_rate);
  sample.rtt = ack_time - p->sentTime;
  sample.sendRate = send_rate;
  sample.stateAtSend = p->sendTimeState_;
  sample.stateAtSend.isValid = true;
  return sample;
}

ByteCount bandwidthSampler::onAckEventEnd(Bandwidth bw, bool is_new_max, roundTripCount round) {
  const ByteCount newly = total_acked_ - total_acked_after_last_event_;
  if (newly == 0) return 0;
  total_acked_after_last_event_ = total_acked_;
  const ByteCount extra = tracker_.Update(bw, is_new_max, round, last_sent_, last_acked_, last_acked_ack_time_, newly);
  // Zero extra means the tracker has just begun an epoch. The point before this ack becomes a
  // candidate start for later ack rates.
  if (overestimate_avoidance_ && extra == 0) a0_.PushBack(recent_.LessRecentPoint());
  return extra;
}

congestionEventSample bandwidthSampler::OnCongestionEvent(Instant ack_time, std::span<const AckedPacketInfo> acked,
                                                          std::span<const LostPacketInfo> lost, Bandwidth max_bandwidth,
                                                          Bandwidth upper_bound, roundTripCount round) {
  congestionEventSample ev;
  sendTimeState lost_state;
  for (const auto& l : lost) {
    sendTimeState s = OnPacketLost(l.packet_number, l.bytes_lost);
    if (s.isValid) lost_state = s;
  }
  // With losses alone neither the ack totals nor the aggregation epoch moves.
  if (acked.empty()) {
    ev.lastPacketSendState = lost_state;
    return ev;
  }
  sendTimeState acked_state;
  Bandwidth max_send_rate = 0;
  for (const auto& a : acked) {
    bandwidthSample s = onPacketAcknowledged(ack_time, a.packet_number);
    if (!s.stateAtSend.isValid) continue;
    acked_state = s.stateAtSend;
    if (s.rtt != 0) ev.sampleRtt = std::min(ev.sampleRtt, s.rtt);
    if (s.bandwidth > ev.sampleMaxBandwidth) {
      ev.sampleMaxBandwidth = s.bandwidth;
      // The flag follows the packet that gave the largest bandwidth, not the last one acked.
      ev.sampleIsAppLimited = s.stateAtSend.isAppLimited;
    }
    if (s.sendRate != kInfiniteBandwidth) max_send_rate = std::max(max_send_rate, s.sendRate);
    // Bytes acked between this packet's sending and its own ack.
    ev.sampleMaxInflight = std::max(ev.sampleMaxInflight, total_acked_ - s.stateAtSend.totalBytesAcked);
  }
  if (!lost_state.isValid) {
    ev.lastPacketSendState = acked_state;
  } else if (!acked_state.isValid) {
    ev.lastPacketSendState = lost_state;
  } else {
    // Both kinds are present, so the later-sent packet of the two list ends speaks for the event.
    ev.lastPacketSendState = lost.back().packet_number > acked.back().packet_number ? lost_state : acked_state;
  }
  const bool is_new_max = ev.sampleMaxBandwidth > max_bandwidth;
  Bandwidth estimate = std::max(max_bandwidth, ev.sampleMaxBandwidth);
  // A higher estimate raises the expected bytes and so lowers the measured excess.
  if (limit_by_send_rate_) estimate = std::max(estimate, max_send_rate);
  ev.extraAcked = onAckEventEnd(std::min(estimate, upper_bound), is_new_max, round);
  return ev;
}

}  // namespace vorn::congestion::bbr
