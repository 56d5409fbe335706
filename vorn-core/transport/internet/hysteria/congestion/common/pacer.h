// The burst-budget pacer both senders own: up to 4 ms worth of the pacing bandwidth (at
// least 10 datagrams) may go at once; the budget refills at the bandwidth, and once it is
// spent the next release comes when it holds a datagram again, at least kMinPacingStep
// after the last send.
#pragma once

#include <functional>
#include <string>

#include "platform/quic/congestion.h"

namespace vorn::congestion::common {

using platform::quic::ByteCount;
using platform::quic::Instant;

inline constexpr ByteCount kInitialMaxDatagramSize = 1280;
inline constexpr ByteCount kInitialBudget = 10 * kInitialMaxDatagramSize;
// The least bandwidth the pacer works with (bytes per second). A sender may report 0 (a
// fixed-rate sender installed with rate 0); the pacer then paces at this rate instead of
// dividing by 0.
inline constexpr ByteCount kMinPacingBandwidth = 65536;

// The shortest wait between two releases. The loop's timer keeps to it; a coarser step
// (a millisecond) leaves a path whose round trip is a fraction of it idle between bursts
// and makes each burst larger than its window. What accrues while waiting carries over up
// to the burst size, so a late wake-up sends more at once and the rate holds.
inline constexpr platform::quic::Duration kMinPacingStep = 100000;

class Pacer {
 public:
  using BandwidthFunc = std::function<ByteCount()>;  // bytes per second
  explicit Pacer(BandwidthFunc get_bandwidth);

  ByteCount Budget(Instant now) const;
  void SentPacket(Instant sent_time, ByteCount bytes);
  // The instant of the next permitted send; 0 = now.
  Instant TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount s) { max_datagram_size_ = s; }
  ByteCount maxBurstSize() const;

  ByteCount budgetAtLastSent() const { return budget_at_last_sent_; }
  ByteCount maxDatagramSize() const { return max_datagram_size_; }

 private:
  ByteCount Bandwidth() const;

  ByteCount budget_at_last_sent_ = kInitialBudget;
  ByteCount max_datagram_size_ = kInitialMaxDatagramSize;
  Instant last_sent_time_ = 0;
  BandwidthFunc get_bandwidth_;
};

// "1", "t", "T", "TRUE", "true" and "True" are true; anything else or no variable false.
bool EnvBool(const char* name);
// Writes "[<who>] [HH:MM:SS] <message>\n" to standard output (local time).
void DebugLine(const char* who, const std::string& message);

}  // namespace vorn::congestion::common
