#include "vorn-core/transport/internet/hysteria/congestion/bbr/bbr_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace vorn::congestion::bbr {
namespace {

using platform::quic::kMaxByteCount;
using platform::quic::kMillisecond;
using platform::quic::kSecond;

constexpr Instant kT = 3600 * kSecond;
constexpr ByteCount kSize = 1280;

class FixedClock : public Clock {
 public:
  Instant Now() const override { return kT; }
};

// A path of fixed RTT driven packet by packet: each packet is acknowledged one RTT after
// it was sent, one ACK per packet; the test decides when to send.
class Path {
 public:
  explicit Path(uint32_t random = 0) : sender(clock, kSize, 32 * kSize, 20000 * kSize, [random] { return random; }) {
    sender.SetRTTStatsProvider(&rtt);
  }

  // Acknowledges (or declares lost) what is due by `now`, then sends `n` packets.
  void Step(Instant now, int n) {
    while (!flight.empty() && flight.front().sent + rtt_ <= now) {
      Sent p = flight.front();
      flight.pop_front();
      const ByteCount prior = InFlight() + kSize;
      std::vector<AckedPacketInfo> acked;
      std::vector<LostPacketInfo> lost;
      if (drop_next > 0) {
        --drop_next;
        lost.push_back({p.pn, kSize});
      } else {
        acked.push_back({p.pn, kSize, 0});
        rtt.Update(now - p.sent, 0, true);
      }
      const bbrMode before = sender.Mode();
      sender.OnCongestionEventEx(prior, p.sent + rtt_, acked, lost);
      if (sender.Mode() != before) {
        transitions.push_back({before, sender.Mode()});
        if (sender.Mode() == bbrMode::PROBE_BW && entered_offset < 0) entered_offset = sender.CycleOffset();
      }
    }
    for (int i = 0; i < n; ++i) {
      flight.push_back({next_pn, now});
      sender.OnPacketSent(now, InFlight(), next_pn, kSize, true);
      ++next_pn;
    }
  }
  ByteCount InFlight() const { return static_cast<ByteCount>(flight.size()) * kSize; }

  // Every 10 ms for `ms`: acknowledges what is due and sends up to `per_step` packets
  // while fewer than `in_flight` are in flight.
  void Steady(Instant& now, int in_flight, int ms, int per_step = 1) {
    for (int i = 0; i < ms / 10; ++i) {
      now += 10 * kMillisecond;
      Step(now, 0);
      const int want = std::min(in_flight - static_cast<int>(flight.size()), per_step);
      Step(now, want > 0 ? want : 0);
    }
  }

  struct Sent {
    PacketNumber pn;
    Instant sent;
  };
  FixedClock clock;
  platform::quic::RttStats rtt;
  bbrSender sender;
  std::deque<Sent> flight;
  PacketNumber next_pn = 0;
  platform::quic::Duration rtt_ = 100 * kMillisecond;
  int drop_next = 0;
  int entered_offset = -1;  // the gain-cycle phase PROBE_BW first started in
  std::vector<std::pair<bbrMode, bbrMode>> transitions;
};

TEST(Bbr, FreshSender) {
  Path p;
  bbrSender& s = p.sender;
  EXPECT_EQ(s.GetCongestionWindow(), 40960);
  EXPECT_TRUE(s.CanSend(40959));
  EXPECT_FALSE(s.CanSend(40960));
  EXPECT_TRUE(s.InSlowStart());
  EXPECT_FALSE(s.InRecovery());
  EXPECT_EQ(s.PacingRate(), 9453568u);
  EXPECT_EQ(s.PacingBandwidth(), 1181696);
  EXPECT_TRUE(s.HasPacingBudget(kT));
  EXPECT_EQ(s.TimeUntilSend(0), 0);

  p.rtt.Update(50 * kMillisecond, 0, false);  // a measured minimum RTT, no event yet
  EXPECT_EQ(s.PacingRate(), 18907136u);
  EXPECT_EQ(s.PacingBandwidth(), 2363392);
}

TEST(Bbr, StartupEndsAfterThreeRoundsWithoutGrowth) {
  Path p;
  Instant now = kT;
  // Packets sent before the first ACK give no samples; the window grows by what is acked.
  const ByteCount before = p.sender.GetCongestionWindow();
  p.Steady(now, 10, 200);
  EXPECT_EQ(p.sender.BandwidthEstimate(), 0u);
  EXPECT_EQ(p.sender.GetCongestionWindow(), before + 10 * kSize);
  EXPECT_EQ(p.sender.Mode(), bbrMode::STARTUP);
  p.Steady(now, 10, 1000);
  ASSERT_FALSE(p.transitions.empty());
  // One event left STARTUP for DRAIN and, with the flight at the bandwidth-delay product,
  // went on to PROBE_BW.
  EXPECT_EQ(p.transitions[0], std::make_pair(bbrMode::STARTUP, bbrMode::PROBE_BW));
  EXPECT_TRUE(p.sender.IsAtFullBandwidth());
  EXPECT_EQ(p.sender.BandwidthEstimate(), 1024000u);  // 1280 bytes per 10 ms
  EXPECT_EQ(p.sender.MinRttValue(), 100 * kMillisecond);
}

TEST(Bbr, ProbeBwStartsNeverInTheDrainingPhase) {
  struct Case {
    uint32_t random;
    int offset;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 2}, Case{6, 7}, Case{7, 0}, Case{9999, 4}}) {
    Path p(c.random);
    Instant now = kT;
    p.Steady(now, 10, 1200);
    ASSERT_EQ(p.sender.Mode(), bbrMode::PROBE_BW) << c.random;
    EXPECT_EQ(p.entered_offset, c.offset) << c.random;
  }
}

TEST(Bbr, ProbeBwPhases) {
  Path p(0);  // starts in the 1.25 phase
  Instant now = kT;
  p.Steady(now, 10, 1200);
  ASSERT_EQ(p.sender.CycleOffset(), 0);
  // At the bandwidth-delay product the probing phase does not end, however long it lasts.
  p.Steady(now, 10, 1000);
  EXPECT_EQ(p.sender.CycleOffset(), 0);
  // Once the flight reaches 1.25 x BDP (16000 bytes: 13 packets) it moves on to 0.75 ...
  p.Steady(now, 13, 200, 3);
  EXPECT_NE(p.sender.CycleOffset(), 0);
  // ... which ends as soon as the flight is back at the BDP.
  p.Steady(now, 10, 300);
  EXPECT_GE(p.sender.CycleOffset(), 2);
  EXPECT_EQ(p.sender.PacingGain(), 1.0);
}

TEST(Bbr, LossBeforeFullBandwidthChangesNothing) {
  Path p;
  Instant now = kT;
  p.Steady(now, 10, 200);
  ASSERT_EQ(p.sender.Mode(), bbrMode::STARTUP);
  const ByteCount w = p.sender.GetCongestionWindow();
  std::vector<LostPacketInfo> lost = {{p.flight.front().pn, kSize}};
  p.sender.OnCongestionEventEx(p.InFlight(), now, {}, lost);
  EXPECT_EQ(p.sender.RecoveryState(), bbrRecoveryState::NOT_IN_RECOVERY);
  EXPECT_EQ(p.sender.GetCongestionWindow(), w);
}

TEST(Bbr, RecoveryAfterStartup) {
  Path p;
  Instant now = kT;
  p.Steady(now, 10, 1200);
  ASSERT_TRUE(p.sender.IsAtFullBandwidth());
  // One event that acknowledges a packet and declares another lost.
  const auto a = p.flight[0], b = p.flight[1];
  p.flight.erase(p.flight.begin(), p.flight.begin() + 2);
  const ByteCount prior = p.InFlight() + 2 * kSize;
  std::vector<AckedPacketInfo> acked = {{b.pn, kSize, 0}};
  std::vector<LostPacketInfo> lost = {{a.pn, kSize}};
  now = b.sent + p.rtt_;
  p.sender.OnCongestionEventEx(prior, now, acked, lost);
  EXPECT_EQ(p.sender.RecoveryState(), bbrRecoveryState::CONSERVATION);
  EXPECT_EQ(p.sender.RecoveryWindow(), std::max<ByteCount>(p.InFlight() + kSize, 5120));
  EXPECT_EQ(p.sender.GetCongestionWindow(), p.sender.RecoveryWindow());  // the smaller one counts
  // The round start that ends the stretched round moves to GROWTH (a loss in the same
  // event keeps recovery going) ...
  const PacketNumber last_at_loss = p.flight.back().pn;
  while (p.flight.front().pn <= last_at_loss) p.Steady(now, 10, 10);
  const auto c = p.flight[0], d = p.flight[1];
  p.flight.erase(p.flight.begin(), p.flight.begin() + 2);
  std::vector<AckedPacketInfo> acked2 = {{c.pn, kSize, 0}};
  std::vector<LostPacketInfo> lost2 = {{d.pn, kSize}};
  now = c.sent + p.rtt_;
  p.sender.OnCongestionEventEx(p.InFlight() + 2 * kSize, now, acked2, lost2);
  EXPECT_EQ(p.sender.RecoveryState(), bbrRecoveryState::GROWTH);
  // ... and acknowledging beyond the last packet sent at that loss, without losses, ends it.
  for (int i = 0; i < 40 && p.sender.InRecovery(); ++i) p.Steady(now, 10, 10);
  EXPECT_EQ(p.sender.RecoveryState(), bbrRecoveryState::NOT_IN_RECOVERY);
}

TEST(Bbr, LossesEndStartupEarly) {
  // The same path with and without eight losses in one round whose estimate did not grow.
  Path lossy, clean;
  Instant t1 = kT, t2 = kT;
  lossy.Steady(t1, 10, 510);
  clean.Steady(t2, 10, 510);
  ASSERT_EQ(lossy.sender.Mode(), bbrMode::STARTUP);
  lossy.drop_next = 8;
  lossy.Steady(t1, 10, 150);
  clean.Steady(t2, 10, 150);
  EXPECT_TRUE(lossy.sender.IsAtFullBandwidth());
  EXPECT_NE(lossy.sender.Mode(), bbrMode::STARTUP);
  EXPECT_EQ(clean.sender.Mode(), bbrMode::STARTUP);
}

TEST(Bbr, ProbeRttAfterTenSeconds) {
  Path p;
  Instant now = kT;
  p.Steady(now, 10, 1200);
  ASSERT_EQ(p.sender.Mode(), bbrMode::PROBE_BW);
  p.rtt_ = 110 * kMillisecond;  // no sample below the minimum any more
  p.Steady(now, 10, 10500);
  EXPECT_EQ(p.sender.Mode(), bbrMode::PROBE_RTT);
  EXPECT_EQ(p.sender.GetCongestionWindow(), 5120);
  // With fewer than 6572 bytes in flight it waits 200 ms and a round start.
  p.Steady(now, 4, 150);
  EXPECT_EQ(p.sender.Mode(), bbrMode::PROBE_RTT);
  p.Steady(now, 4, 400);
  EXPECT_EQ(p.sender.Mode(), bbrMode::PROBE_BW);
}

TEST(Bbr, ObsoletePacketsAndDatagramSize) {
  Path p;
  Instant now = kT;
  for (int i = 0; i <= 100; ++i) p.Step(now, 1);
  std::vector<AckedPacketInfo> acked = {{100, kSize, 0}};
  p.sender.OnCongestionEventEx(p.InFlight(), now + 50 * kMillisecond, acked, {});
  EXPECT_EQ(p.sender.sampler().ConnectionStateMap().FirstPacket(), 98);

  p.sender.SetMaxDatagramSize(1400);
  EXPECT_EQ(p.sender.MaxDatagramSize(), 1400);
  EXPECT_EQ(p.sender.pacer().maxDatagramSize(), 1400);
  // A decrease (the connection's fall-back after a black hole) takes effect too: the
  // pacer then releases budget by the smaller datagram.
  p.sender.SetMaxDatagramSize(1252);
  EXPECT_EQ(p.sender.MaxDatagramSize(), 1252);
  EXPECT_EQ(p.sender.pacer().maxDatagramSize(), 1252);
}

// A bottleneck of `rate` bytes per second behind a round trip of `base_rtt`, its queue
// unbounded, and the sender sending as its window and pacer allow. Every packet whose number
// modulo `every` is 0 is dropped before the bottleneck (`every` 0: none); a drop is declared
// lost, as the connection does, with the ACK of the third packet after it. Each packet that
// arrives is acknowledged on its own.
struct Bottleneck {
  Bottleneck(int every_n, ByteCount rate_bps, platform::quic::Duration rtt_ns, platform::quic::Duration step_ns)
      : every(every_n),
        rate(rate_bps),
        base_rtt(rtt_ns),
        step(step_ns),
        sender(clock, kSize, 32 * kSize, 20000 * kSize, [] { return 3u; }) {
    sender.SetRTTStatsProvider(&rtt);
  }
  struct Clock : bbr::Clock {
    Instant now = kT;
    Instant Now() const override { return now; }
  };
  struct Sent {
    PacketNumber pn;
    Instant sent;
    Instant acked_at;  // 0: dropped
  };

  // Runs for `d`; returns the bytes acknowledged. The lowest window and pacing rate seen
  // are kept.
  ByteCount Run(platform::quic::Duration d) {
    ByteCount delivered = 0;
    const Instant end = clock.now + d;
    for (; clock.now < end; clock.now += step) {
      const Instant now = clock.now;
      while (!flight.empty() && (flight.front().acked_at == 0 || flight.front().acked_at <= now)) {
        const Sent f = flight.front();
        flight.pop_front();
        if (f.acked_at == 0) {
          dropped.push_back(f.pn);
          continue;
        }
        std::vector<AckedPacketInfo> acked = {{f.pn, kSize, 0}};
        std::vector<LostPacketInfo> lost;
        for (; !dropped.empty() && dropped.front() + 3 <= f.pn; dropped.pop_front()) {
          lost.push_back({dropped.front(), kSize});
        }
        const ByteCount prior = bytes_in_flight;
        bytes_in_flight -= kSize * static_cast<ByteCount>(1 + lost.size());
        rtt.Update(now - f.sent, 0, true);
        sender.OnCongestionEventEx(prior, now, acked, lost);
        delivered += kSize;
        lowest_window = std::min(lowest_window, sender.GetCongestionWindow());
        lowest_pacing = std::min(lowest_pacing, sender.PacingRate());
      }
      for (int burst = 0; burst < 64 && sender.CanSend(bytes_in_flight); ++burst) {
        const Instant t = sender.TimeUntilSend(bytes_in_flight);
        if (t != 0 && t > now) break;
        const PacketNumber pn = next_pn++;
        Instant acked_at = 0;
        if (every == 0 || pn % every != 0) {
          link_free = std::max(link_free, now + base_rtt / 2) + kSize * kSecond / rate;
          acked_at = link_free + base_rtt / 2;
        }
        bytes_in_flight += kSize;
        sender.OnPacketSent(now, bytes_in_flight, pn, kSize, true);
        flight.push_back({pn, now, acked_at});
      }
    }
    return delivered;
  }
  void ResetLowest() {
    lowest_window = kMaxByteCount;
    lowest_pacing = ~Bandwidth{0};
  }

  int every;
  ByteCount rate;
  platform::quic::Duration base_rtt, step;
  Clock clock;
  platform::quic::RttStats rtt;
  bbrSender sender;
  std::deque<Sent> flight;
  std::deque<PacketNumber> dropped;  // not yet declared lost
  PacketNumber next_pn = 0;
  ByteCount bytes_in_flight = 0;
  Instant link_free = 0;
  ByteCount lowest_window = kMaxByteCount;
  Bandwidth lowest_pacing = ~Bandwidth{0};
};

// Random loss says nothing of the path's capacity: with a fixed share of the packets lost
// (1 in 100, 20 and 10) the sender keeps the bandwidth estimate and the pacing rate of the
// same path without loss and delivers all but what is lost, on a short and a longer path.
TEST(Bbr, SteadyLossKeepsTheRate) {
  struct Case {
    const char* name;
    ByteCount rate;
    platform::quic::Duration rtt, step;
  };
  const Case cases[] = {
      {"200 MB/s, 200 us", 200000000, 200000, 10000},
      {"12.5 MB/s, 20 ms", 12500000, 20 * kMillisecond, 100000},
  };
  for (const Case& c : cases) {
    Bottleneck clean(0, c.rate, c.rtt, c.step);
    clean.Run(2 * kSecond);
    clean.ResetLowest();
    const auto clean_bytes = static_cast<double>(clean.Run(2 * kSecond));
    for (int every : {100, 20, 10}) {
      SCOPED_TRACE(std::string(c.name) + ", 1 in " + std::to_string(every) + " lost");
      Bottleneck lossy(every, c.rate, c.rtt, c.step);
      lossy.Run(2 * kSecond);
      lossy.ResetLowest();
      const auto bytes = static_cast<double>(lossy.Run(2 * kSecond));
      const double kept = 1.0 - 1.0 / every;
      EXPECT_GE(bytes / clean_bytes, 0.95 * kept);
      EXPECT_GE(static_cast<double>(lossy.sender.BandwidthEstimate()),
                0.9 * static_cast<double>(clean.sender.BandwidthEstimate()));
      EXPECT_GE(static_cast<double>(lossy.lowest_pacing), 0.7 * static_cast<double>(clean.lowest_pacing));
      EXPECT_GE(lossy.lowest_window, clean.lowest_window / 2);
    }
  }
}

TEST(Bbr, FormatSpeed) {
  EXPECT_EQ(formatSpeed(999), "999.00 bps");
  EXPECT_EQ(formatSpeed(1024000), "1.02 Mbps");
  EXPECT_EQ(formatSpeed(5000000000000ULL), "5000.00 Gbps");
}

}  // namespace
}  // namespace vorn::congestion::bbr
