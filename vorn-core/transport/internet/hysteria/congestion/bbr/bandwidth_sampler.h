// The bandwidth sampler: delivery-rate samples per acknowledged packet, application-limited
// phases, and ack aggregation (extra acked bytes).
#pragma once

#include <cstdint>
#include <limits>
#include <span>

#include "platform/quic/congestion.h"
#include "vorn-core/transport/internet/hysteria/congestion/bbr/packet_number_indexed_queue.h"
#include "vorn-core/transport/internet/hysteria/congestion/bbr/ring_buffer.h"
#include "vorn-core/transport/internet/hysteria/congestion/bbr/windowed_filter.h"

namespace vorn::congestion::bbr {

using platform::quic::AckedPacketInfo;
using platform::quic::ByteCount;
using platform::quic::Duration;
using platform::quic::Instant;
using platform::quic::LostPacketInfo;
using platform::quic::PacketNumber;

// Bits per second; all ones means infinite.
using Bandwidth = uint64_t;
// As a send rate it means that no time separated the sends, so the peak send rate of an event
// leaves it out.
inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<uint64_t>::max();
using roundTripCount = uint64_t;
// The largest value, so that std::min replaces it with the first real sample. Test for it before
// using a round-trip time.
inline constexpr Duration kNoRtt = std::numeric_limits<int64_t>::max();

// bytes x 10^9 / ns x 8 (truncating before the x 8).
Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta);
// bandwidth x ns / 8 x 10^9.
ByteCount BytesFromBandwidthAndTimeDelta(Bandwidth bw, Duration delta);

// The connection's totals at the moment a packet was sent. The sent total and the bytes in flight
// include that packet itself. isValid stays false when no tracked packet stands behind the state.
struct sendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
  ByteCount bytesInFlight = 0;
};

// Everything needed to form a sample when the packet is acked: its own send time and size, and the
// reference point (last acked packet) as it stood at the send.
struct connectionStateOnSentPacket {
  Instant sentTime = 0;
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  // Zero means there was no reference yet, and the ack of this packet then gives no sample.
  Instant lastAckedPacketSentTime = 0;
  Instant lastAckedPacketAckTime = 0;
  sendTimeState sendTimeState_;
};

// The result of one event. With losses alone, only lastPacketSendState is filled in and the other
// fields keep their defaults.
struct congestionEventSample {
  Bandwidth sampleMaxBandwidth = 0;
  bool sampleIsAppLimited = false;
  Duration sampleRtt = kNoRtt;
  ByteCount sampleMaxInflight = 0;
  sendTimeState lastPacketSendState;
  ByteCount extraAcked = 0;
};

// One point on the curve of acked bytes over time; two of them give an ack rate.
struct ackPoint {
  Instant ackTime = 0;
  ByteCount totalBytesAcked = 0;
};

class recentAckPoints {
 public:
  void Update(Instant t, ByteCount total);
  void Clear() { points_[0] = points_[1] = {}; }
  const ackPoint& MostRecentPoint() const { return points_[1]; }
  // A zero total in the older slot counts as unset, for instance after Clear, and the newest point
  // is returned instead.
  const ackPoint& LessRecentPoint() const { return points_[0].totalBytesAcked != 0 ? points_[0] : points_[1]; }

 private:
  ackPoint points_[2];
};

// bytesAcked and timeDelta are kept beside the excess so that it can be worked out again when the
// bandwidth estimate rises.
struct extraAckedEvent {
  ByteCount extraAcked = 0;
  ByteCount bytesAcked = 0;
  Duration timeDelta = 0;
  roundTripCount round = 0;
  bool operator==(const extraAckedEvent&) const = default;
};
int maxExtraAckedEventFunc(const extraAckedEvent& a, const extraAckedEvent& b);

// Splits the ack stream into epochs and keeps the largest excess over the expected bytes in a
// filter whose window is counted in round trips. Update must see each newly acked byte once, since
// it sums them itself.
class maxAckHeightTracker {
 public:
  explicit maxAckHeightTracker(roundTripCount window);
  ByteCount Update(Bandwidth bw, bool is_new_max, roundTripCount round, PacketNumber last_sent, PacketNumber last_acked,
                   Instant ack_time, ByteCount bytes_acked);
  ByteCount Get() const { return filter_.GetBest().extraAcked; }
  void Reset(ByteCount height, roundTripCount round);
  void SetFilterWindowLength(roundTripCount w) { filter_.SetWindowLength(w); }
  void SetAckAggregationBandwidthThreshold(double t) { threshold_ = t; }
  double AckAggregationBandwidthThreshold() const { return threshold_; }
  void SetStartNewAggregationEpochAfterFullRound(bool v) { start_after_full_round_ = v; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool v) { reduce_on_increase_ = v; }
  uint64_t NumAckAggregationEpochs() const { return epochs_; }

 private:
  void StartEpoch(ByteCount bytes, Instant t, PacketNumber last_sent);

  WindowedFilter<extraAckedEvent, roundTripCount> filter_;
  // Zero means no epoch has begun; the first Update then opens one and reports no excess.
  Instant epoch_start_ = 0;
  ByteCount epoch_bytes_ = 0;
  PacketNumber last_sent_before_epoch_ = -1;
  uint64_t epochs_ = 0;
  // An epoch goes on while its bytes exceed this multiple of the expected ones, so a larger value
  // makes for shorter epochs.
  double threshold_ = 1.0;
  bool start_after_full_round_ = false;
  bool reduce_on_increase_ = false;
};

// Report each send through OnPacketSent, then acks and losses through OnCongestionEvent. Neither
// removes entries from the map, so the owner must call RemoveObsoletePackets afterwards to keep it
// from growing.
class bandwidthSampler {
 public:
  explicit bandwidthSampler(roundTripCount max_height_window);

  void OnPacketSent(Instant sent_time, PacketNumber pn, ByteCount bytes, ByteCount bytes_in_flight,
                    bool retransmittable);
  congestionEventSample OnCongestionEvent(Instant ack_time, std::span<const AckedPacketInfo> acked,
                                          std::span<const LostPacketInfo> lost, Bandwidth max_bandwidth,
                                          Bandwidth upper_bound, roundTripCount round);
  void OnAppLimited();
  sendTimeState OnPacketLost(PacketNumber pn, ByteCount bytes);
  void OnPacketNeutered(PacketNumber pn);
  // Drops the entries below pn; the entry for pn itself stays.
  void RemoveObsoletePackets(PacketNumber pn) { map_.RemoveUpTo(pn); }

  ByteCount TotalBytesSent() const { return total_sent_; }
  ByteCount TotalBytesAcked() const { return total_acked_; }
  ByteCount TotalBytesLost() const { return total_lost_; }
  ByteCount TotalBytesNeutered() const { return total_neutered_; }
  bool IsAppLimited() const { return app_limited_; }
  PacketNumber EndOfAppLimitedPhase() const { return end_of_app_limited_; }
  ByteCount MaxAckHeight() const { return tracker_.Get(); }
  uint64_t NumAckAggregationEpochs() const { return tracker_.NumAckAggregationEpochs(); }
  void ResetMaxAckHeightTracker(ByteCount height, roundTripCount round) { tracker_.Reset(height, round); }
  void SetMaxAckHeightTrackerWindowLength(roundTripCount w) { tracker_.SetFilterWindowLength(w); }
  void EnableOverestimateAvoidance();
  bool IsOverestimateAvoidanceEnabled() const { return overestimate_avoidance_; }
  void SetLimitMaxAckHeightTrackerBySendRate(bool v) { limit_by_send_rate_ = v; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool v) { tracker_.SetReduceExtraAckedOnBandwidthIncrease(v); }
  void SetStartNewAggregationEpochAfterFullRound(bool v) { tracker_.SetStartNewAggregationEpochAfterFullRound(v); }

  // For tests.
  PacketNumberIndexedQueue<connectionStateOnSentPacket>& ConnectionStateMap() { return map_; }

 private:
  struct bandwidthSample {
    Bandwidth bandwidth = 0;
    Duration rtt = 0;
    // Infinite until measured, like the send rate of a packet sent at the same instant as its
    // reference.
    Bandwidth sendRate = kInfiniteBandwidth;
    sendTimeState stateAtSend;
  };
  bandwidthSample onPacketAcknowledged(Instant ack_time, PacketNumber pn);
  bool chooseA0Point(ByteCount total_acked, ackPoint& a0);
  ByteCount onAckEventEnd(Bandwidth bw, bool is_new_max, roundTripCount round);

  ByteCount total_sent_ = 0, total_acked_ = 0, total_lost_ = 0, total_neutered_ = 0;
  // The value of total_sent_ when the reference packet was sent; new packets copy it as the start
  // of their send-rate interval.
  ByteCount total_sent_at_last_acked_ = 0;
  Instant last_acked_sent_time_ = 0, last_acked_ack_time_ = 0;
  PacketNumber last_sent_ = -1, last_acked_ = -1;
  bool app_limited_ = false;
  // Last packet sent when the app-limited phase was last marked. The ack of any higher tracked
  // number ends the phase.
  PacketNumber end_of_app_limited_ = -1;
  PacketNumberIndexedQueue<connectionStateOnSentPacket> map_;
  recentAckPoints recent_;
  // Candidate starting points for the ack rate, in ack order. Filled and read only with
  // overestimate avoidance on.
  RingBuffer<ackPoint> a0_;
  maxAckHeightTracker tracker_;
  // Acked total at the end of the previous event that acked bytes; the difference from
  // total_acked_ is what the tracker gets as new.
  ByteCount total_acked_after_last_event_ = 0;
  bool overestimate_avoidance_ = false;
  bool limit_by_send_rate_ = false;
};

}  // namespace vorn::congestion::bbr
