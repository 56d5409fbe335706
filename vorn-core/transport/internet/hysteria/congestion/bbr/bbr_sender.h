// The BBR (version 1) sender in its QUIC form, on the bandwidth sampler and the pacer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/quic/congestion.h"
#include "vorn-core/transport/internet/hysteria/congestion/bbr/bandwidth_sampler.h"
#include "vorn-core/transport/internet/hysteria/congestion/common/pacer.h"

namespace vorn::congestion::bbr {

enum class bbrMode { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };
enum class bbrRecoveryState { NOT_IN_RECOVERY = 0, CONSERVATION = 1, GROWTH = 2 };

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() const = 0;
};
// The QUIC library's monotonic time.
const Clock& DefaultClock();

inline constexpr ByteCount kMinCongestionWindow = 5120;

class bbrSender : public platform::quic::CongestionController {
 public:
  // `random` draws the starting phase of PROBE_BW (0..9999); a process-wide generator when
  // empty.
  bbrSender(const Clock& clock, ByteCount max_datagram_size, ByteCount initial_window, ByteCount max_window,
            std::function<uint32_t()> random = {});

  Instant TimeUntilSend(ByteCount bytes_in_flight) const override;
  bool HasPacingBudget(Instant now) const override;
  void OnPacketSent(Instant sent_time, ByteCount bytes_in_flight, PacketNumber pn, ByteCount bytes,
                    bool retransmittable) override;
  bool CanSend(ByteCount bytes_in_flight) const override;
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Instant) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  bool InSlowStart() const override { return mode_ == bbrMode::STARTUP; }
  bool InRecovery() const override { return recovery_state_ != bbrRecoveryState::NOT_IN_RECOVERY; }
  ByteCount GetCongestionWindow() const override;
  void SetRTTStatsProvider(const platform::quic::RttStats* stats) override { rtt_stats_ = stats; }
  void OnCongestionEventEx(ByteCount prior_in_flight, Instant event_time, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;
  void OnPacketLost(PacketNumber, ByteCount, ByteCount) {}
  // The connection ran out of data with room in the window: the packets sent from here
  // until the next ACK beyond them are app-limited samples. A full window is not.
  void OnAppLimited(ByteCount bytes_in_flight) override;

  Bandwidth PacingRate() const;
  // The pacer's bandwidth in bytes per second (at least 65536).
  ByteCount PacingBandwidth() const;

  // Inspection for tests and debug output.
  bbrMode Mode() const { return mode_; }
  bbrRecoveryState RecoveryState() const { return recovery_state_; }
  ByteCount RecoveryWindow() const { return recovery_window_; }
  Bandwidth BandwidthEstimate() const { return max_bandwidth_.GetBest(); }
  double PacingGain() const { return pacing_gain_; }
  double CongestionWindowGain() const { return congestion_window_gain_; }
  int CycleOffset() const { return cycle_current_offset_; }
  bool IsAtFullBandwidth() const { return is_at_full_bandwidth_; }
  Duration MinRttValue() const { return min_rtt_; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }
  roundTripCount RoundTripCount() const { return round_trip_count_; }
  common::Pacer& pacer() { return pacer_; }
  bandwidthSampler& sampler() { return sampler_; }

 private:
  Duration MinRtt() const;
  ByteCount GetTargetCongestionWindow(double gain) const;
  void EnterStartupMode(Instant now);
  void EnterProbeBandwidthMode(Instant now);
  bool UpdateRoundTripCounter(PacketNumber last_acked);
  bool MaybeUpdateMinRtt(Instant now, Duration sample);
  void UpdateGainCyclePhase(Instant now, ByteCount prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached(const sendTimeState& last_state);
  void MaybeExitStartupOrDrain(Instant now);
  void MaybeEnterOrExitProbeRtt(Instant now, bool round_start, bool min_rtt_expired);
  void UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool round_start);
  void CalculatePacingRate();
  void CalculateCongestionWindow(ByteCount bytes_acked);
  void CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);
  // The largest ACK aggregation, scaled up by the last round's share of lost bytes.
  ByteCount AckAggregation() const;
  void Debug(const std::string& msg) const;

  const platform::quic::RttStats* rtt_stats_ = nullptr;
  common::Pacer pacer_;
  std::function<uint32_t()> random_;
  bbrMode mode_ = bbrMode::STARTUP;
  bandwidthSampler sampler_;
  roundTripCount round_trip_count_ = 0;
  PacketNumber last_sent_packet_ = -1;
  PacketNumber current_round_trip_end_ = -1;
  uint64_t num_loss_events_in_round_ = 0;
  ByteCount bytes_lost_in_round_ = 0;
  ByteCount bytes_acked_in_round_ = 0;
  double loss_share_ = 0;  // of the bytes acknowledged or lost in the last round
  WindowedFilter<Bandwidth, roundTripCount> max_bandwidth_;
  Duration min_rtt_ = 0;
  Instant min_rtt_timestamp_ = 0;
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  ByteCount max_congestion_window_;
  ByteCount min_congestion_window_ = kMinCongestionWindow;
  double high_gain_ = 2.885;
  double high_cwnd_gain_ = 2.885;
  double drain_gain_ = 1.0 / 2.885;
  Bandwidth pacing_rate_ = 0;
  double pacing_gain_ = 1.0;
  double congestion_window_gain_ = 1.0;
  double congestion_window_gain_constant_ = 2.0;
  int64_t num_startup_rtts_ = 3;
  int cycle_current_offset_ = 0;
  Instant last_cycle_start_ = 0;
  bool is_at_full_bandwidth_ = false;
  int64_t rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  Instant exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  bbrRecoveryState recovery_state_ = bbrRecoveryState::NOT_IN_RECOVERY;
  PacketNumber end_recovery_at_ = -1;
  ByteCount recovery_window_;
  ByteCount max_datagram_size_;
  ByteCount bytes_in_flight_ = 0;
  bool debug_ = false;
};

std::unique_ptr<bbrSender> newBbrSender(const Clock& clock, ByteCount max_datagram_size, ByteCount initial_window,
                                        ByteCount max_window);

// "%.2f %s" of bits per second in bps, Kbps, Mbps or Gbps.
std::string formatSpeed(Bandwidth bps);

}  // namespace vorn::congestion::bbr
