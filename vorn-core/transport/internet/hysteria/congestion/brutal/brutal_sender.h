// The fixed-rate sender: sends at the given rate and divides window and pacing rate by the
// share of packets acknowledged over the last five seconds (never below 0.8). The window is
// two smoothed round trips at that rate, and at least 4 ms of it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/quic/congestion.h"
#include "vorn-core/transport/internet/hysteria/congestion/common/pacer.h"

namespace vorn::congestion::brutal {

using platform::quic::AckedPacketInfo;
using platform::quic::ByteCount;
using platform::quic::Instant;
using platform::quic::LostPacketInfo;
using platform::quic::PacketNumber;

inline constexpr int kPktInfoSlotCount = 5;
inline constexpr uint64_t kMinSampleCount = 50;
inline constexpr double kMinAckRate = 0.8;
// The least the window holds, as time at the sending rate: the pacer's burst.
inline constexpr double kMinWindowSeconds = 0.004;

struct pktInfo {
  int64_t Timestamp = 0;
  uint64_t AckCount = 0;
  uint64_t LossCount = 0;
};

class BrutalSender : public platform::quic::CongestionController {
 public:
  // A rate of 0 is accepted: the window is then one datagram and the pacer paces at its
  // floor rate.
  explicit BrutalSender(uint64_t bps);

  Instant TimeUntilSend(ByteCount) const override { return pacer_.TimeUntilSend(); }
  bool HasPacingBudget(Instant now) const override { return pacer_.Budget(now) >= max_datagram_size_; }
  void OnPacketSent(Instant sent_time, ByteCount, PacketNumber, ByteCount bytes, bool) override {
    pacer_.SentPacket(sent_time, bytes);
  }
  bool CanSend(ByteCount bytes_in_flight) const override { return bytes_in_flight <= GetCongestionWindow(); }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Instant) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  ByteCount GetCongestionWindow() const override;
  void SetRTTStatsProvider(const platform::quic::RttStats* stats) override { rtt_stats_ = stats; }
  void OnCongestionEventEx(ByteCount prior_in_flight, Instant event_time, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;

  // bps / ack rate, bytes per second.
  ByteCount PacingBandwidth() const;
  double AckRate() const { return ack_rate_; }
  uint64_t Bps() const { return bps_; }
  common::Pacer& pacer() { return pacer_; }

 private:
  void UpdateAckRate(int64_t t);
  void Debug(const std::string& msg) const;

  const platform::quic::RttStats* rtt_stats_ = nullptr;
  uint64_t bps_;
  ByteCount max_datagram_size_ = common::kInitialMaxDatagramSize;
  common::Pacer pacer_;
  pktInfo slots_[kPktInfoSlotCount];
  double ack_rate_ = 1.0;
  bool debug_;
  int64_t last_ack_print_timestamp_ = 0;
};

std::unique_ptr<BrutalSender> NewBrutalSender(uint64_t bps);

}  // namespace vorn::congestion::brutal
