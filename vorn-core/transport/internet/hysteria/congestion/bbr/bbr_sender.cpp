/*
 * Decides how fast and how much a connection may send, from samples of delivery rate and
 * round-trip time. Sends go to the pacer and the sampler; each ack or loss event updates the
 * filters, moves a state machine through STARTUP, DRAIN, PROBE_BW and PROBE_RTT, and then
 * recomputes pacing rate, congestion window and recovery window. The order inside
 * OnCongestionEventEx matters, because every step reads what earlier ones stored. The bandwidth
 * estimate times the minimum round-trip time, scaled by a gain, is the base for the window
 * targets.
 */
#include "vorn-core/transport/internet/hysteria/congestion/bbr/bbr_sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <random>

#include "base/text.h"

namespace vorn::congestion::bbr {

namespace {

// The eight gains average 1: the phase at 1.25 looks for more bandwidth, the one at 0.75 drains
// the queue this may have built, and the rest cruise.
constexpr double kPacingGains[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr Duration kMinRttExpiry = 10 * platform::quic::kSecond;
constexpr Duration kProbeRttTime = 200 * platform::quic::kMillisecond;
constexpr Duration kDefaultMinRtt = 100 * platform::quic::kMillisecond;
constexpr ByteCount kProbeRttSlack = 1452;
// Limits the correction in AckAggregation to a factor of 1 / 0.8 = 1.25.
constexpr double kMaxLossShare = 0.2;

class MonotonicClock : public Clock {
 public:
  Instant Now() const override { return platform::quic::MonotonicNow(); }
};

// The generator is shared by all senders in the process, so the lock guards its state. Results lie
// between 0 and 9999.
uint32_t ProcessRandom() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_int_distribution<uint32_t>(0, 9999)(gen);
}

}  // namespace

// The clock is a function-local static, so references to it stay valid after the call returns.
const Clock& DefaultClock() {
  static const MonotonicClock clock;
  return clock;
}

// Divides by 1000 while the value is above it: 1500 gives "1.50 Kbps", while exactly 1000 stays
// "1000.00 bps". Gbps is the last unit, however large the number.
std::string formatSpeed(Bandwidth bps) {
  static const char* units[] = {"bps", "Kbps", "Mbps", "Gbps"};
  double v = static_cast<double>(bps);
  int u = 0;
  while (v > 1000 && u < 3) {
    v /= 1000;
    ++u;
  }
  return fmt::format("{:.2f} {}", v, units[u]);
}

// The pacer's callback captures this, so the object must stay at its address. An empty random
// falls back to the process-wide generator.
bbrSender::bbrSender(const Clock& clock, ByteCount max_datagram_size, ByteCount initial_window, ByteCount max_window,
                     std::function<uint32_t()> random)
    : pacer_([this] { return PacingBandwidth(); }),
      random_(random ? std::move(random) : std::function<uint32_t()>(ProcessRandom)),
      sampler_(10),
      max_bandwidth_(10, &MaxFilter<Bandwidth>),
      congestion_window_(initial_window),
      initial_congestion_window_(initial_window),
      max_congestion_window_(max_window),
      recovery_window_(max_window),
      max_datagram_size_(max_datagram_size),
      debug_(common::EnvBool("HYSTERIA_BBR_DEBUG")) {
  EnterStartupMode(clock.Now());
  // EnterStartupMode has already copied the previous gain, so the window gain has to be set again
  // after the change.
  high_cwnd_gain_ = 2.0;
  congestion_window_gain_ = high_cwnd_gain_;
}

std::unique_ptr<bbrSender> newBbrSender(const Clock& clock, ByteCount max_datagram_size, ByteCount initial_window,
                                        ByteCount max_window) {
  return std::make_unique<bbrSender>(clock, max_datagram_size, initial_window, max_window);
}

void bbrSender::Debug(const std::string& msg) const {
  if (debug_) common::DebugLine("BBRSender", msg);
}

// The sender's own minimum comes first, then the connection's statistics, then a default. The
// result is not zero, which matters because it serves as a divisor for the first pacing rate.
Duration bbrSender::MinRtt() const {
  if (min_rtt_ != 0) return min_rtt_;
  if (rtt_stats_ && rtt_stats_->MinRtt() != 0) return rtt_stats_->MinRtt();
  return kDefaultMinRtt;
}

// 8 Mbps over 100 ms is 100000 bytes, so a gain of 2 gives 200000. Without a bandwidth estimate
// the product is zero, and the initial window takes its place.
ByteCount bbrSender::GetTargetCongestionWindow(double gain) const {
  const ByteCount bdp = BytesFromBandwidthAndTimeDelta(BandwidthEstimate(), MinRtt());
  auto w = static_cast<ByteCount>(static_cast<double>(bdp) * gain);
  if (w == 0) w = static_cast<ByteCount>(static_cast<double>(initial_congestion_window_) * gain);
  return std::max(w, min_congestion_window_);
}

// Until a rate has been calculated, the initial window spread over one round trip, times the
// startup gain, serves instead.
Bandwidth bbrSender::PacingRate() const {
  if (pacing_rate_ != 0) return pacing_rate_;
  const double r = high_gain_ * static_cast<double>(BandwidthFromDelta(initial_congestion_window_, MinRtt()));
  return static_cast<Bandwidth>(r);
}

// Converts bits to bytes per second for the pacer. The floor of 65536 keeps a tiny estimate from
// stalling the sender.
ByteCount bbrSender::PacingBandwidth() const {
  const auto b = static_cast<ByteCount>(static_cast<double>(PacingRate()) * 0.125);
  return std::max<ByteCount>(b, 65536);
}

Instant bbrSender::TimeUntilSend(ByteCount) const { return pacer_.TimeUntilSend(); }

// Waits for a whole datagram's worth of budget, even if the next packet would be smaller.
bool bbrSender::HasPacingBudget(Instant now) const { return pacer_.Budget(now) >= max_datagram_size_; }

bool bbrSender::CanSend(ByteCount bytes_in_flight) const { return bytes_in_flight < GetCongestionWindow(); }

// PROBE_RTT overrides both stored windows without changing them, so they are still there when the
// phase ends.
ByteCount bbrSender::GetCongestionWindow() const {
  if (mode_ == bbrMode::PROBE_RTT) return min_congestion_window_;
  if (InRecovery()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

void bbrSender::OnPacketSent(Instant sent_time, ByteCount bytes_in_flight, PacketNumber pn, ByteCount bytes,
                             bool retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  last_sent_packet_ = pn;
  bytes_in_flight_ = bytes_in_flight;
  // Sending from an empty pipe follows an idle spell. The flag keeps the next event from entering
  // PROBE_RTT just because the minimum round-trip time aged in the meantime.
  if (bytes_in_flight == 0) exiting_quiescence_ = true;
  sampler_.OnPacketSent(sent_time, pn, bytes, bytes_in_flight, retransmittable);
}

void bbrSender::OnAppLimited(ByteCount bytes_in_flight) {
  // With the window full it is the window that holds the sender back, not a lack of data.
  if (bytes_in_flight >= GetCongestionWindow()) return;
  sampler_.OnAppLimited();
}

void bbrSender::SetMaxDatagramSize(ByteCount size) {
  // The size falls as well as rises: after a black hole the connection goes back to its base
  // size, and the pacer must then release budget by the smaller datagram.
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

void bbrSender::EnterStartupMode(Instant) {
  mode_ = bbrMode::STARTUP;
  pacing_gain_ = high_gain_;
  congestion_window_gain_ = high_cwnd_gain_;
  Debug("Phase: STARTUP");
}

void bbrSender::EnterProbeBandwidthMode(Instant now) {
  mode_ = bbrMode::PROBE_BW;
  congestion_window_gain_ = congestion_window_gain_constant_;
  // Random start in the cycle that skips index 1, the draining phase, as there is no probe before
  // it to drain. The remainder 0 to 6 maps to 0 and 2 to 7: 0 stays 0, 1 becomes 2, 6 becomes 7.
  int offset = static_cast<int>(random_() % 10000) % 7;
  if (offset > 0) ++offset;
  cycle_current_offset_ = offset;
  last_cycle_start_ = now;
  pacing_gain_ = kPacingGains[offset];
  Debug("Phase: PROBE_BW");
}

// A round ends when a packet sent after the round began is acked. If packet 10 was the last one
// sent at the start, the ack of 11 opens the next round and the mark moves to the newest packet
// sent. The first ack also counts as a round start.
bool bbrSender::UpdateRoundTripCounter(PacketNumber last_acked) {
  if (current_round_trip_end_ == -1 || last_acked > current_round_trip_end_) {
    ++round_trip_count_;
    current_round_trip_end_ = last_sent_packet_;
    return true;
  }
  return false;
}

bool bbrSender::MaybeUpdateMinRtt(Instant now, Duration sample) {
  const bool expired = min_rtt_ != 0 && now > min_rtt_timestamp_ + kMinRttExpiry;
  // An expired minimum is replaced even by a larger sample, so the estimate can follow a path that
  // has become longer.
  if (expired || min_rtt_ == 0 || sample < min_rtt_) {
    min_rtt_ = sample;
    min_rtt_timestamp_ = now;
  }
  // Reports the expiry although the value has just been refreshed; the caller uses it to enter
  // PROBE_RTT.
  return expired;
}

void bbrSender::UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool round_start) {
  // Each loss moves the exit further out: recovery ends only once a packet sent after the latest
  // loss is acked.
  if (has_losses) end_recovery_at_ = last_sent_packet_;
  switch (recovery_state_) {
    case bbrRecoveryState::NOT_IN_RECOVERY:
      if (has_losses) {
        recovery_state_ = bbrRecoveryState::CONSERVATION;
        // Zero tells CalculateRecoveryWindow, later in the same event, to seed the window from the
        // bytes in flight.
        recovery_window_ = 0;
        // Restarting the round here makes conservation last a full round trip from the loss.
        current_round_trip_end_ = last_sent_packet_;
      }
      break;
    case bbrRecoveryState::CONSERVATION:
      if (round_start) recovery_state_ = bbrRecoveryState::GROWTH;
      [[fallthrough]];
    case bbrRecoveryState::GROWTH:
      if (!has_losses && last_acked > end_recovery_at_) recovery_state_ = bbrRecoveryState::NOT_IN_RECOVERY;
      break;
  }
}

// A phase normally lasts one minimum round trip; the two tests below stretch the probe and shorten
// the drain.
void bbrSender::UpdateGainCyclePhase(Instant now, ByteCount prior_in_flight, bool has_losses) {
  bool advance = now > last_cycle_start_ + MinRtt();
  // The probe goes on until the higher gain has really filled the pipe, judged by the bytes in
  // flight before this event, or until a loss shows that it is full.
  if (pacing_gain_ > 1 && !has_losses && prior_in_flight < GetTargetCongestionWindow(pacing_gain_)) advance = false;
  // Draining is done once the bytes in flight fit one bandwidth-delay product.
  if (pacing_gain_ < 1 && bytes_in_flight_ <= GetTargetCongestionWindow(1)) advance = true;
  if (advance) {
    cycle_current_offset_ = (cycle_current_offset_ + 1) % 8;
    last_cycle_start_ = now;
    pacing_gain_ = kPacingGains[cycle_current_offset_];
  }
}

// Called once per round before full bandwidth is reached. The estimate must grow by a quarter to
// count as progress: from 8 Mbps it has to reach 10. App-limited rounds prove nothing and are
// skipped.
void bbrSender::CheckIfFullBandwidthReached(const sendTimeState& last_state) {
  if (last_sample_is_app_limited_) return;
  const auto target = static_cast<Bandwidth>(1.25 * static_cast<double>(bandwidth_at_last_round_));
  if (BandwidthEstimate() >= target) {
    bandwidth_at_last_round_ = BandwidthEstimate();
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  ++rounds_without_bandwidth_gain_;
  if (rounds_without_bandwidth_gain_ >= num_startup_rtts_) {
    is_at_full_bandwidth_ = true;
    return;
  }
  // Leaves startup early on heavy loss: at least 8 loss events in the round and more than 2% of
  // the bytes in flight, so over 2000 bytes lost out of 100000.
  if (num_loss_events_in_round_ >= 8 && last_state.isValid && last_state.bytesInFlight > 0 &&
      bytes_lost_in_round_ > 0 &&
      bytes_lost_in_round_ > static_cast<ByteCount>(0.02 * static_cast<double>(last_state.bytesInFlight))) {
    is_at_full_bandwidth_ = true;
  }
}

void bbrSender::MaybeExitStartupOrDrain(Instant now) {
  if (mode_ == bbrMode::STARTUP && is_at_full_bandwidth_) {
    mode_ = bbrMode::DRAIN;
    pacing_gain_ = drain_gain_;
    congestion_window_gain_ = high_cwnd_gain_;
    Debug("Phase: DRAIN");
  }
  // Not an else: if little is in flight, one event can pass from STARTUP through DRAIN into
  // PROBE_BW.
  if (mode_ == bbrMode::DRAIN && bytes_in_flight_ <= GetTargetCongestionWindow(1)) EnterProbeBandwidthMode(now);
}

void bbrSender::MaybeEnterOrExitProbeRtt(Instant now, bool round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != bbrMode::PROBE_RTT) {
    mode_ = bbrMode::PROBE_RTT;
    pacing_gain_ = 1;
    exit_probe_rtt_at_ = 0;
    if (debug_) {
      Debug(fmt::format("BandwidthEstimate: {}, CongestionWindowGain: {:.2f}, PacingGain: {:.2f}, PacingRate: {}",
                        formatSpeed(BandwidthEstimate()), congestion_window_gain_, pacing_gain_,
                        formatSpeed(PacingRate())));
    }
    Debug("Phase: PROBE_RTT");
  }
  if (mode_ == bbrMode::PROBE_RTT) {
    // The small window, not the path, limits the rate here. Marking the samples keeps them from
    // counting as a fair measure of the bandwidth.
    sampler_.OnAppLimited();
    if (exit_probe_rtt_at_ == 0) {
      // The 200 ms start only once the bytes in flight have really fallen to about the minimum
      // window.
      if (bytes_in_flight_ < min_congestion_window_ + kProbeRttSlack) {
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (round_start) probe_rtt_round_passed_ = true;
      // Both the time and a full round must pass, so that samples taken with an empty queue have
      // had a chance to arrive.
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        // Restarts the expiry even when no lower sample came in; otherwise the next event would
        // find the minimum expired again.
        min_rtt_timestamp_ = now;
        if (debug_) Debug("MinRTT: " + base::FormatDuration(std::chrono::nanoseconds(MinRtt())));
        if (is_at_full_bandwidth_) {
          EnterProbeBandwidthMode(now);
        } else {
          EnterStartupMode(now);
        }
      }
    }
  }
  // Cleared on every event, so the exemption after an idle spell covers one event only.
  exiting_quiescence_ = false;
}

void bbrSender::CalculatePacingRate() {
  if (BandwidthEstimate() == 0) return;
  const auto target = static_cast<Bandwidth>(pacing_gain_ * static_cast<double>(BandwidthEstimate()));
  // At full bandwidth the rate follows the target both ways. Before that, the last line of this
  // method only lets it rise, so a weak sample cannot slow the startup.
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target;
    return;
  }
  // The first rate comes from the initial window over the measured round trip instead of from the
  // first sample.
  if (pacing_rate_ == 0 && rtt_stats_ && rtt_stats_->MinRtt() != 0) {
    pacing_rate_ = BandwidthFromDelta(initial_congestion_window_, rtt_stats_->MinRtt());
    return;
  }
  pacing_rate_ = std::max(pacing_rate_, target);
}

void bbrSender::CalculateCongestionWindow(ByteCount bytes_acked) {
  if (mode_ == bbrMode::PROBE_RTT) return;
  // While probing for bandwidth the window makes room for the higher pacing rate too:
  // a sender held by its window (a standing queue shared with others) would otherwise
  // never put more in flight and never see a higher delivery rate.
  const double probe = mode_ == bbrMode::PROBE_BW && pacing_gain_ > 1 ? pacing_gain_ : 1;
  // While probing at 1.25, a window gain of 2 becomes 2.5.
  ByteCount target = GetTargetCongestionWindow(congestion_window_gain_ * probe);
  if (is_at_full_bandwidth_) {
    target += AckAggregation();
    // The window grows by no more than the bytes just acked but falls to a lower target at once.
    congestion_window_ = std::min(target, congestion_window_ + bytes_acked);
  } else if (congestion_window_ < target || sampler_.TotalBytesAcked() < initial_congestion_window_) {
    congestion_window_ += bytes_acked;
  }
  congestion_window_ = std::clamp(congestion_window_, min_congestion_window_, max_congestion_window_);
}

void bbrSender::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  if (recovery_state_ == bbrRecoveryState::NOT_IN_RECOVERY) return;
  // Conservation drains a queue, so it stops at what the path holds without one: the
  // estimated bandwidth-delay product and the ACK aggregation on top of it. Below that a
  // loss is no sign of a queue (random loss, or a receiver that acknowledged a batch while
  // the sender could not send), and holding the window there would only drag the estimate
  // down with it.
  const ByteCount floor = std::max(GetTargetCongestionWindow(1) + AckAggregation(), min_congestion_window_);
  if (recovery_window_ == 0) {
    recovery_window_ = std::max(bytes_in_flight_ + bytes_acked, floor);
    return;
  }
  // Subtracting a loss larger than the window would turn it negative, so the window falls back to
  // one datagram instead.
  if (recovery_window_ >= bytes_lost) {
    recovery_window_ -= bytes_lost;
  } else {
    recovery_window_ = max_datagram_size_;
  }
  if (recovery_state_ == bbrRecoveryState::GROWTH) recovery_window_ += bytes_acked;
  // Keeping at least the bytes in flight plus those just acked lets the sender replace what has
  // left the network, even in conservation.
  recovery_window_ =
      std::min(std::max({recovery_window_, bytes_in_flight_ + bytes_acked, floor}), max_congestion_window_);
}

ByteCount bbrSender::AckAggregation() const {
  // The sampler measures aggregation in acknowledged bytes, but a batch of ACKs frees the
  // window of the packets it declares lost as well: with a share p lost, a window sized by
  // the acknowledged bytes alone stops at what 1 - p of it delivers and, batch after batch,
  // shrinks to a fraction of what the link carries. The share counted is that of the last
  // round, at most kMaxLossShare, so that heavy loss does not inflate the window.
  const double share = std::min(loss_share_, kMaxLossShare);
  // With 10% lost, 30000 bytes become 33333; at the cap of 20% they become 37500. The cap also
  // keeps the divisor away from zero.
  return static_cast<ByteCount>(static_cast<double>(sampler_.MaxAckHeight()) / (1 - share));
}

void bbrSender::OnCongestionEventEx(ByteCount prior_in_flight, Instant event_time,
                                    std::span<const AckedPacketInfo> acked, std::span<const LostPacketInfo> lost) {
  const ByteCount acked_before = sampler_.TotalBytesAcked();
  const ByteCount lost_before = sampler_.TotalBytesLost();
  // Whether the samples to come are app-limited is what the connection says (OnAppLimited):
  // little in flight at an ACK is no sign of it, a paced sender has little in flight
  // between its bursts.
  ByteCount in_flight = prior_in_flight;
  // Both acked and lost bytes have left the network, so the later steps see the bytes in flight
  // after the event.
  for (const auto& a : acked) in_flight -= a.bytes_acked;
  for (const auto& l : lost) in_flight -= l.bytes_lost;
  bytes_in_flight_ = in_flight;

  bool round_start = false;
  bool min_rtt_expired = false;
  PacketNumber last_acked = -1;
  if (!acked.empty()) {
    last_acked = acked.back().packet_number;
    round_start = UpdateRoundTripCounter(last_acked);
    // Recovery is tracked only after startup; until then losses act through
    // CheckIfFullBandwidthReached.
    if (is_at_full_bandwidth_) UpdateRecoveryState(last_acked, !lost.empty(), round_start);
  }
  const congestionEventSample sample =
      sampler_.OnCongestionEvent(event_time, acked, lost, BandwidthEstimate(), kInfiniteBandwidth, round_trip_count_);
  if (sample.lastPacketSendState.isValid) last_sample_is_app_limited_ = sample.lastPacketSendState.isAppLimited;
  if (sampler_.TotalBytesAcked() != acked_before) {
    // An app-limited sample may understate the path, so it is used only if it still beats the
    // current estimate.
    if (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > BandwidthEstimate()) {
      max_bandwidth_.Update(sample.sampleMaxBandwidth, round_trip_count_);
    }
  }
  if (sample.sampleRtt != kNoRtt) min_rtt_expired = MaybeUpdateMinRtt(event_time, sample.sampleRtt);
  // Differences of the sampler's totals give this event's bytes, and for acks they leave out
  // packets that were not tracked.
  const ByteCount bytes_lost = sampler_.TotalBytesLost() - lost_before;
  if (!lost.empty()) {
    ++num_loss_events_in_round_;
    bytes_lost_in_round_ += bytes_lost;
  }
  bytes_acked_in_round_ += sampler_.TotalBytesAcked() - acked_before;
  if (mode_ == bbrMode::PROBE_BW) UpdateGainCyclePhase(event_time, prior_in_flight, !lost.empty());
  if (round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached(sample.lastPacketSendState);
  // The mode changes come before the three calculations below, so that a new mode's gains take
  // effect in the same event.
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, round_start, min_rtt_expired);
  const ByteCount bytes_acked = sampler_.TotalBytesAcked() - acked_before;
  CalculatePacingRate();
  CalculateCongestionWindow(bytes_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);
  if (!acked.empty()) {
    // Keeps the entries from last_acked - 2 on, so that slightly reordered packets can still be
    // matched when their acks arrive.
    sampler_.RemoveObsoletePackets(last_acked - 2);
  } else if (!lost.empty()) {
    sampler_.RemoveObsoletePackets(lost.back().packet_number + 1);
  }
  if (round_start) {
    const ByteCount left = bytes_acked_in_round_ + bytes_lost_in_round_;
    // With 9000 bytes acked and 1000 lost the share is 0.1. It is set after the windows are
    // computed, so they use the share of the round before.
    loss_share_ = left > 0 ? static_cast<double>(bytes_lost_in_round_) / static_cast<double>(left) : 0;
    num_loss_events_in_round_ = 0;
    bytes_lost_in_round_ = 0;
    bytes_acked_in_round_ = 0;
  }
}

}  // namespace vorn::congestion::bbr
