#include "vorn-core/transport/internet/hysteria/congestion/bbr/bbr_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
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

// Whether the samples to come are app-limited is what the connection reports: a sender
// that keeps little in flight because its pacer holds it (between two bursts) still
// measures the path; one that ran out of data with room in its window does not; one whose
// window is full is held by the window, not by the application.
TEST(Bbr, AppLimitedOnlyWhenTheConnectionRanDry) {
  struct Case {
    const char* name;
    bool report;
    bool window_full;  // the report comes with a full window
    bool want;
  };
  for (const Case& c : {Case{"paced, little in flight", false, false, false},
                        Case{"out of data, room in the window", true, false, true},
                        Case{"out of data, window full", true, true, false}}) {
    SCOPED_TRACE(c.name);
    Path p;
    Instant now = kT;
    p.Steady(now, 10, 1200);
    ASSERT_EQ(p.sender.Mode(), bbrMode::PROBE_BW);
    ASSERT_FALSE(p.sender.sampler().IsAppLimited());
    // Two packets in flight where the bandwidth-delay product is ten.
    p.Steady(now, 2, 300);
    if (c.report) p.sender.OnAppLimited(c.window_full ? p.sender.GetCongestionWindow() : p.InFlight());
    EXPECT_EQ(p.sender.sampler().IsAppLimited(), c.want);
  }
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
  // Conservation keeps what is in flight and what this event acknowledged, but never less
  // than the estimated bandwidth-delay product with the ACK aggregation on top.
  const ByteCount bdp = BytesFromBandwidthAndTimeDelta(p.sender.BandwidthEstimate(), p.sender.MinRttValue()) +
                        p.sender.sampler().MaxAckHeight();
  EXPECT_EQ(p.sender.RecoveryWindow(), std::max<ByteCount>({p.InFlight() + kSize, bdp, 5120}));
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
  lossy.Steady(t1, 10, 310);
  clean.Steady(t2, 10, 310);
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
// unbounded, shared by one or more senders that send as their windows and pacers allow.
// Every packet whose number modulo `every` is 0 is dropped before the bottleneck (`every`
// 0: none); a drop is declared lost, as the connection does, with the ACK of the third
// packet after it. Each packet that arrives is acknowledged by an ACK of its own; a
// batching receiver (`ack_period`) sends those ACKs together at the end of each period.
struct Bottleneck {
  Bottleneck(int every_n, ByteCount rate_bps, platform::quic::Duration rtt_ns, platform::quic::Duration step_ns)
      : every(every_n), rate(rate_bps), base_rtt(rtt_ns), step(step_ns) {}
  struct Clock : bbr::Clock {
    Instant now = kT;
    Instant Now() const override { return now; }
  };
  struct Sent {
    PacketNumber pn;
    Instant sent;
    Instant acked_at;  // 0: dropped
  };
  struct Flow {
    Flow(const Clock& clock, uint32_t random)
        : sender(clock, kSize, 32 * kSize, 20000 * kSize, [random] { return random; }) {
      sender.SetRTTStatsProvider(&rtt);
    }
    platform::quic::RttStats rtt;
    bbrSender sender;
    std::deque<Sent> flight;
    std::deque<PacketNumber> dropped;  // not yet declared lost
    PacketNumber next_pn = 0;
    ByteCount bytes_in_flight = 0;
    ByteCount delivered = 0;
    ByteCount lowest_window = kMaxByteCount;
    Bandwidth lowest_pacing = ~Bandwidth{0};
  };

  // A sender that starts now; `random` draws its first gain-cycle phase.
  Flow& AddFlow(uint32_t random = 3) {
    flows.push_back(std::make_unique<Flow>(clock, random));
    return *flows.back();
  }

  // Runs for `d`; returns the bytes acknowledged to all senders. Each sender keeps its
  // delivered total and the lowest window and pacing rate it showed; the queueing delay
  // each sent packet meets is summed.
  ByteCount Run(platform::quic::Duration d) {
    ByteCount delivered = 0;
    const Instant end = clock.now + d;
    for (; clock.now < end; clock.now += step) {
      for (auto& f : flows) delivered += Acknowledge(*f);
      // The senders take turns at the head of the link.
      const size_t n = flows.size();
      for (size_t i = 0; i < n; ++i) Send(*flows[(turn + i) % n]);
      ++turn;
    }
    return delivered;
  }
  void ResetStats() {
    for (auto& f : flows) {
      f->lowest_window = kMaxByteCount;
      f->lowest_pacing = ~Bandwidth{0};
    }
    queue_delay_sum = 0;
    packets = 0;
  }
  // Mean queueing delay of the packets sent since the last ResetStats.
  platform::quic::Duration MeanQueueDelay() const { return packets ? queue_delay_sum / packets : 0; }

  ByteCount Acknowledge(Flow& f) {
    ByteCount delivered = 0;
    const Instant now = clock.now;
    while (!f.flight.empty() && (f.flight.front().acked_at == 0 || f.flight.front().acked_at <= now)) {
      const Sent s = f.flight.front();
      f.flight.pop_front();
      if (s.acked_at == 0) {
        f.dropped.push_back(s.pn);
        continue;
      }
      std::vector<AckedPacketInfo> acked = {{s.pn, kSize, 0}};
      std::vector<LostPacketInfo> lost;
      for (; !f.dropped.empty() && f.dropped.front() + 3 <= s.pn; f.dropped.pop_front()) {
        lost.push_back({f.dropped.front(), kSize});
      }
      const ByteCount prior = f.bytes_in_flight;
      f.bytes_in_flight -= kSize * static_cast<ByteCount>(1 + lost.size());
      f.rtt.Update(now - s.sent, 0, true);
      f.sender.OnCongestionEventEx(prior, now, acked, lost);
      delivered += kSize;
      f.lowest_window = std::min(f.lowest_window, f.sender.GetCongestionWindow());
      f.lowest_pacing = std::min(f.lowest_pacing, f.sender.PacingRate());
    }
    f.delivered += delivered;
    return delivered;
  }
  void Send(Flow& f) {
    const Instant now = clock.now;
    for (int burst = 0; burst < 64 && f.sender.CanSend(f.bytes_in_flight); ++burst) {
      const Instant t = f.sender.TimeUntilSend(f.bytes_in_flight);
      if (t != 0 && t > now) break;
      const PacketNumber pn = f.next_pn++;
      Instant acked_at = 0;
      if (every == 0 || pn % every != 0) {
        const Instant arrival = now + base_rtt / 2;
        queue_delay_sum += std::max<Instant>(0, link_free - arrival);
        ++packets;
        const Instant start = std::max(link_free, arrival);
        link_free = start + kSize * kSecond / rate;
        // A batching receiver acknowledges what it has at the end of each period.
        const Instant seen = ack_period == 0 ? link_free : (link_free + ack_period - 1) / ack_period * ack_period;
        acked_at = seen + base_rtt / 2;
      }
      f.bytes_in_flight += kSize;
      f.sender.OnPacketSent(now, f.bytes_in_flight, pn, kSize, true);
      f.flight.push_back({pn, now, acked_at});
    }
  }

  int every;
  ByteCount rate;
  platform::quic::Duration base_rtt, step;
  // A batching receiver acknowledges what it has at the end of each `ack_period` (0: each
  // packet as it arrives).
  platform::quic::Duration ack_period = 0;
  Clock clock;
  std::vector<std::unique_ptr<Flow>> flows;
  size_t turn = 0;
  Instant link_free = 0;
  platform::quic::Duration queue_delay_sum = 0;
  int64_t packets = 0;
};

struct BottleneckCase {
  const char* name;
  ByteCount rate;
  platform::quic::Duration rtt, step;
};
const BottleneckCase kBottlenecks[] = {
    {"200 MB/s, 200 us", 200000000, 200000, 10000},
    {"12.5 MB/s, 20 ms", 12500000, 20 * kMillisecond, 100000},
};

// Random loss says nothing of the path's capacity: with a fixed share of the packets lost
// (1 in 100, 20 and 10) the sender keeps the bandwidth estimate and the pacing rate of the
// same path without loss and delivers all but what is lost, on a short and a longer path.
TEST(Bbr, SteadyLossKeepsTheRate) {
  for (const BottleneckCase& c : kBottlenecks) {
    Bottleneck clean(0, c.rate, c.rtt, c.step);
    const Bottleneck::Flow& cf = clean.AddFlow();
    clean.Run(2 * kSecond);
    clean.ResetStats();
    const auto clean_bytes = static_cast<double>(clean.Run(2 * kSecond));
    for (int every : {100, 20, 10}) {
      SCOPED_TRACE(std::string(c.name) + ", 1 in " + std::to_string(every) + " lost");
      Bottleneck lossy(every, c.rate, c.rtt, c.step);
      const Bottleneck::Flow& lf = lossy.AddFlow();
      lossy.Run(2 * kSecond);
      lossy.ResetStats();
      const auto bytes = static_cast<double>(lossy.Run(2 * kSecond));
      const double kept = 1.0 - 1.0 / every;
      EXPECT_GE(bytes / clean_bytes, 0.95 * kept);
      EXPECT_GE(static_cast<double>(lf.sender.BandwidthEstimate()),
                0.9 * static_cast<double>(cf.sender.BandwidthEstimate()));
      EXPECT_GE(static_cast<double>(lf.lowest_pacing), 0.7 * static_cast<double>(cf.lowest_pacing));
      EXPECT_GE(lf.lowest_window, cf.lowest_window / 2);
    }
  }
}

// A receiver that reads in batches acknowledges a millisecond or two of packets at once,
// one ACK after another, and the sender sends again only after the whole batch. Random
// loss on such a path must not hold the sender in loss recovery far below the link's rate:
// conserving packets there only shrinks the window, the delivery rate and with them the
// estimate. Nor may the lost share of each batch shrink the window that the next batch
// finds (1 in 20 lost with batches of 2 to 4 ms, up to 150 times the base round trip).
TEST(Bbr, BatchedAcksKeepTheLinkFullUnderLoss) {
  struct Case {
    platform::quic::Duration rtt, batch;
    int every;
  };
  const Case cases[] = {
      {100000, kMillisecond, 0},      {100000, kMillisecond, 100},    {100000, kMillisecond, 20},
      {20000, 2 * kMillisecond, 0},   {20000, 2 * kMillisecond, 100}, {100000, 2 * kMillisecond, 20},
      {100000, 4 * kMillisecond, 20}, {20000, 3 * kMillisecond, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("rtt " + std::to_string(c.rtt) + " ns, batch " + std::to_string(c.batch) + " ns, 1 in " +
                 std::to_string(c.every) + " lost");
    // The sender first meets a plain link and leaves STARTUP there; then the receiver
    // starts to batch and the loss begins.
    Bottleneck link(0, 200000000, c.rtt, 10000);
    const Bottleneck::Flow& f = link.AddFlow();
    link.Run(1 * kSecond);
    EXPECT_EQ(f.sender.Mode(), bbrMode::PROBE_BW);
    link.every = c.every;
    link.ack_period = c.batch;
    link.Run(1 * kSecond);
    const auto bytes = static_cast<double>(link.Run(2 * kSecond));
    EXPECT_GE(bytes, 0.8 * (1.0 - (c.every ? 1.0 / c.every : 0)) * 200000000 * 2);
  }
}

// On a real bottleneck the sender fills the link without building a standing queue: the
// packets meet on average less than two base round trips of queue (the window allows two
// bandwidth-delay products in flight). When the link's rate halves, the estimate follows
// within a second and the queue drains again.
TEST(Bbr, HoldsTheQueueDown) {
  for (const BottleneckCase& c : kBottlenecks) {
    SCOPED_TRACE(c.name);
    Bottleneck link(0, c.rate, c.rtt, c.step);
    const Bottleneck::Flow& f = link.AddFlow();
    link.Run(2 * kSecond);
    link.ResetStats();
    const auto bytes = static_cast<double>(link.Run(2 * kSecond));
    EXPECT_GE(bytes, 0.9 * static_cast<double>(c.rate) * 2);
    EXPECT_LT(link.MeanQueueDelay(), 2 * c.rtt);

    link.rate = c.rate / 2;
    link.Run(1 * kSecond);
    link.ResetStats();
    const auto halved = static_cast<double>(link.Run(2 * kSecond));
    EXPECT_GE(halved, 0.9 * static_cast<double>(link.rate) * 2);
    EXPECT_LT(link.MeanQueueDelay(), 2 * c.rtt);
    EXPECT_LE(static_cast<double>(f.sender.BandwidthEstimate()), 1.3 * 8 * static_cast<double>(link.rate));
  }
}

// Two senders on one bottleneck share it: over a window of 30 s (long enough for the
// minimum-RTT refreshes, which undo a newcomer's RTT measured over the other's queue) each
// delivers between 0.3 and 0.7 of the link, whichever phase of the gain cycle each started
// in and whether the second one starts with the first or once the first fills the link.
// Both are held by their windows there, so this also needs the window to grow while the
// sender probes for more bandwidth.
TEST(Bbr, TwoSendersShareTheBottleneck) {
  struct Case {
    const char* name;
    uint32_t first, second;  // the gain-cycle draws
    platform::quic::Duration second_after;
  };
  const Case cases[] = {
      {"together", 3, 5, 0},
      {"second later", 3, 5, 2 * kSecond},
      {"second later, other phases", 0, 6, 2 * kSecond},
  };
  for (const BottleneckCase& b : kBottlenecks) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(b.name) + ", " + c.name);
      Bottleneck link(0, b.rate, b.rtt, b.step);
      Bottleneck::Flow& one = link.AddFlow(c.first);
      if (c.second_after > 0) link.Run(c.second_after);
      link.AddFlow(c.second);
      link.Run(5 * kSecond);
      const ByteCount one_before = one.delivered;
      const auto total = static_cast<double>(link.Run(30 * kSecond));
      const double share = static_cast<double>(one.delivered - one_before) / total;
      EXPECT_GE(total, 0.9 * static_cast<double>(b.rate) * 30);
      EXPECT_GE(share, 0.3);
      EXPECT_LE(share, 0.7);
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
