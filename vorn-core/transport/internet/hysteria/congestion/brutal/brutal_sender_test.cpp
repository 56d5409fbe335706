#include "vorn-core/transport/internet/hysteria/congestion/brutal/brutal_sender.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::congestion::brutal {
namespace {

using platform::quic::kMillisecond;
using platform::quic::kSecond;

platform::quic::RttStats Rtt(platform::quic::Duration smoothed) {
  platform::quic::RttStats r;
  if (smoothed > 0) r.Update(smoothed, 0, false);
  return r;
}

// One congestion event at second `sec` with `acks` acknowledged and `losses` lost packets.
void Event(BrutalSender& s, int64_t sec, size_t acks, size_t losses) {
  std::vector<AckedPacketInfo> a(acks);
  std::vector<LostPacketInfo> l(losses);
  s.OnCongestionEventEx(0, sec * kSecond + 1, a, l);
}

TEST(Brutal, WindowAndPacingForAckRates) {
  struct Case {
    const char* name;
    size_t acks, losses;
    double ack_rate;
    ByteCount window, pacing;
  };
  const Case cases[] = {
      {"no events", 0, 0, 1.0, 200000, 1000000},
      {"90 acked, 10 lost", 90, 10, 0.9, 222222, 1111111},
      {"60 acked, 40 lost: clamped", 60, 40, 0.8, 250000, 1250000},
      {"49 lost: too few samples", 0, 49, 1.0, 200000, 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rtt = Rtt(100 * kMillisecond);
    BrutalSender s(1000000);
    s.SetRTTStatsProvider(&rtt);
    if (c.acks + c.losses > 0) {
      // Spread over the last five seconds.
      Event(s, 3601, c.acks / 2, c.losses / 2);
      Event(s, 3604, c.acks - c.acks / 2, c.losses - c.losses / 2);
    }
    EXPECT_DOUBLE_EQ(s.AckRate(), c.ack_rate);
    EXPECT_EQ(s.GetCongestionWindow(), c.window);
    EXPECT_EQ(s.PacingBandwidth(), c.pacing);
  }
}

TEST(Brutal, CanSendAllowsTheWindowItself) {
  auto rtt = Rtt(100 * kMillisecond);
  BrutalSender s(1000000);
  s.SetRTTStatsProvider(&rtt);
  EXPECT_TRUE(s.CanSend(200000));
  EXPECT_FALSE(s.CanSend(200001));
}

TEST(Brutal, WindowFloors) {
  struct Case {
    uint64_t rate;
    platform::quic::Duration rtt;
    ByteCount window;
  };
  // On a short path the window holds 4 ms at the rate, not two round trips of it (at
  // 400 MB/s and 100 us those are 80 kB, less than one batch of ACKs on loopback).
  for (const Case& c : {Case{1000000, 0, 10240}, Case{100000000, 0, 10240}, Case{1000, 100 * kMillisecond, 1280},
                        Case{0, 100 * kMillisecond, 1280}, Case{400000000, 100000, 1600000},
                        Case{400000000, 10 * kMillisecond, 8000000}}) {
    auto rtt = Rtt(c.rtt);
    BrutalSender s(c.rate);
    s.SetRTTStatsProvider(&rtt);
    EXPECT_EQ(s.GetCongestionWindow(), c.window) << c.rate;
  }
}

TEST(Brutal, RateZeroStillPacesAtAFiniteTime) {
  BrutalSender s(0);
  const Instant t = 3600 * kSecond;
  for (int i = 0; i < 20; ++i) s.OnPacketSent(t, 0, i, 1280, true);
  EXPECT_FALSE(s.HasPacingBudget(t));
  const Instant next = s.TimeUntilSend(0);
  EXPECT_GT(next, t);
  EXPECT_LT(next, t + kSecond);  // 1280 bytes at the pacer's floor rate
  EXPECT_TRUE(s.HasPacingBudget(next));
}

TEST(Brutal, SlotOfFiveSecondsAgoStartsOver) {
  auto rtt = Rtt(100 * kMillisecond);
  BrutalSender s(1000000);
  s.SetRTTStatsProvider(&rtt);
  Event(s, 100, 10, 50);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
  Event(s, 105, 60, 0);  // the same slot: second 100 no longer counts
  EXPECT_DOUBLE_EQ(s.AckRate(), 1.0);
}

TEST(Brutal, SmallerDatagramSizeAccepted) {
  BrutalSender s(1000);
  auto rtt = Rtt(100 * kMillisecond);
  s.SetRTTStatsProvider(&rtt);
  s.SetMaxDatagramSize(1200);
  EXPECT_EQ(s.GetCongestionWindow(), 1200);
  EXPECT_EQ(s.pacer().maxDatagramSize(), 1200);
}

}  // namespace
}  // namespace vorn::congestion::brutal
