/*
 * Turns acknowledgement and loss counts into a correction factor for a fixed sending rate. Each
 * congestion event adds to a slot for its second, then UpdateAckRate sums the recent slots and
 * sets ack_rate_. The congestion window and the pacing bandwidth are both divided by that factor.
 * The pacer asks for the bandwidth through a callback, so a new factor takes effect at its next
 * query.
 */
#include "vorn-core/transport/internet/hysteria/congestion/brutal/brutal_sender.h"

#include <fmt/format.h>

#include <algorithm>

namespace vorn::congestion::brutal {

// The pacer's callback captures this, so the sender must stay at one address for its whole life.
BrutalSender::BrutalSender(uint64_t bps)
    : bps_(bps), pacer_([this] { return PacingBandwidth(); }), debug_(common::EnvBool("HYSTERIA_BRUTAL_DEBUG")) {}

std::unique_ptr<BrutalSender> NewBrutalSender(uint64_t bps) { return std::make_unique<BrutalSender>(bps); }

void BrutalSender::Debug(const std::string& msg) const {
  if (debug_) common::DebugLine("BrutalSender", msg);
}

ByteCount BrutalSender::PacingBandwidth() const {
  return static_cast<ByteCount>(static_cast<double>(bps_) / ack_rate_);
}

ByteCount BrutalSender::GetCongestionWindow() const {
  const platform::quic::Duration rtt = rtt_stats_ ? rtt_stats_->SmoothedRtt() : 0;
  // Without a round-trip sample there is no time to multiply the rate by, so a fixed window is
  // used.
  if (rtt <= 0) return 10240;
  const double seconds =
      static_cast<double>(rtt / platform::quic::kSecond) + static_cast<double>(rtt % platform::quic::kSecond) / 1e9;
  // At 1000000 bytes per second, 100 ms and an ack rate of 0.9 this is 1000000 * 0.1 * 2 / 0.9 =
  // 222222 bytes.
  const auto w = static_cast<ByteCount>(static_cast<double>(bps_) * seconds * 2 / ack_rate_);
  // On a short path two round trips at the rate are less than the receiver acknowledges in
  // one batch and less than the pacer releases in one burst: the window then holds the rate
  // down to a fraction. It holds at least a burst's time at the rate.
  const auto burst = static_cast<ByteCount>(static_cast<double>(bps_) * kMinWindowSeconds / ack_rate_);
  // The datagram size is the last floor: at rate 0 both other values are 0.
  return std::max({w, burst, max_datagram_size_});
}

void BrutalSender::SetMaxDatagramSize(ByteCount size) {
  max_datagram_size_ = size;
  // The pacer holds its own copy, and HasPacingBudget compares its budget with the size stored
  // here, so both change together.
  pacer_.SetMaxDatagramSize(size);
  Debug(fmt::format("SetMaxDatagramSize: {}", size));
}

void BrutalSender::OnCongestionEventEx(ByteCount, Instant event_time, std::span<const AckedPacketInfo> acked,
                                       std::span<const LostPacketInfo> lost) {
  const int64_t t = event_time / platform::quic::kSecond;
  // Seconds 100 and 105 share slot 0; the stored timestamp tells whether its counts belong to this
  // second or must be replaced.
  pktInfo& slot = slots_[t % kPktInfoSlotCount];
  if (slot.Timestamp == t) {
    slot.AckCount += acked.size();
    slot.LossCount += lost.size();
  } else {
    slot.Timestamp = t;
    slot.AckCount = acked.size();
    slot.LossCount = lost.size();
  }
  UpdateAckRate(t);
}

void BrutalSender::UpdateAckRate(int64_t t) {
  const int64_t min_ts = t - kPktInfoSlotCount;
  uint64_t acks = 0, losses = 0;
  for (const pktInfo& s : slots_) {
    // Second t - 5 would pass this test, but its slot was just taken over by t, so the sum covers
    // t - 4 to t.
    if (s.Timestamp < min_ts) continue;
    acks += s.AckCount;
    losses += s.LossCount;
  }
  const uint64_t total = acks + losses;
  const int64_t rtt_ms = rtt_stats_ ? rtt_stats_->SmoothedRtt() / platform::quic::kMillisecond : 0;
  const bool print = debug_ && t - last_ack_print_timestamp_ >= 2;
  if (print) last_ack_print_timestamp_ = t;
  // Too few packets say little about loss, so 49 lost and none acknowledged still leave the rate
  // uncorrected.
  if (total < kMinSampleCount) {
    ack_rate_ = 1.0;
    if (print) {
      Debug(fmt::format("Not enough samples (total={}, ack={}, loss={}, rtt={})", total, acks, losses, rtt_ms));
    }
    return;
  }
  const double rate = static_cast<double>(acks) / static_cast<double>(total);
  // With 60 acknowledged and 40 lost the share is 0.6; clamping it to 0.8 limits the increase to
  // 1.25 times the configured rate.
  if (rate < kMinAckRate) {
    ack_rate_ = kMinAckRate;
    if (print) {
      Debug(fmt::format("ACK rate too low: {:.2f}, clamped to {:.2f} (total={}, ack={}, loss={}, rtt={})", rate,
                        kMinAckRate, total, acks, losses, rtt_ms));
    }
    return;
  }
  ack_rate_ = rate;
  if (print)
    Debug(fmt::format("ACK rate: {:.2f} (total={}, ack={}, loss={}, rtt={})", rate, total, acks, losses, rtt_ms));
}

}  // namespace vorn::congestion::brutal
