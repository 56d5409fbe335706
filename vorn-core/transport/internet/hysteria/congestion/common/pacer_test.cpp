#include "vorn-core/transport/internet/hysteria/congestion/common/pacer.h"

#include <gtest/gtest.h>

namespace vorn::congestion::common {
namespace {

constexpr Instant kT = 3600 * platform::quic::kSecond;
constexpr int64_t kMs = platform::quic::kMillisecond;

TEST(Pacer, FreshPacerGrantsABurst) {
  ByteCount bw = 1000000;
  Pacer p([&] { return bw; });
  EXPECT_EQ(p.Budget(kT), 12800);
  EXPECT_EQ(p.TimeUntilSend(), 0);
  bw = 10000000000;  // 4 ms of 10 GB/s
  EXPECT_EQ(p.Budget(kT), 40000000);
}

TEST(Pacer, TimeUntilSendAfterASend) {
  struct Case {
    ByteCount bandwidth;
    Instant want;
  };
  // 500 bytes left, 780 bytes missing for a 1280-byte datagram: the wait follows the rate
  // down to the 100 us step (at 100 MB/s the 7.8 us needed would wake the loop for each
  // datagram).
  for (const Case& c : {Case{1000000, kT + 780000}, Case{100000, kT + 7800000}, Case{100000000, kT + kMinPacingStep},
                        // No bandwidth at all paces at the floor rate instead of dividing by 0.
                        Case{0, kT + (780LL * 1000000000 + kMinPacingBandwidth - 1) / kMinPacingBandwidth}}) {
    ByteCount bw = c.bandwidth;
    Pacer p([&] { return bw; });
    p.SentPacket(kT, p.Budget(kT) - 500);
    EXPECT_EQ(p.budgetAtLastSent(), 500);
    EXPECT_EQ(p.TimeUntilSend(), c.want) << c.bandwidth;
  }
}

TEST(Pacer, IdleRefillsToTheBurstOnly) {
  for (ByteCount bw : {ByteCount{1000000}, ByteCount{4000000000000000000}}) {
    Pacer p([&] { return bw; });
    p.SentPacket(kT, 1000);
    const Instant later = kT + 1000000 * platform::quic::kSecond;  // bandwidth x idle overflows for the large one
    EXPECT_EQ(p.Budget(later), p.maxBurstSize());
  }
}

TEST(Pacer, RefillAndOversizedSend) {
  Pacer p([] { return ByteCount{1000000}; });
  p.SentPacket(kT, 20000);  // more than the 12800 budget
  EXPECT_EQ(p.budgetAtLastSent(), 0);
  EXPECT_EQ(p.Budget(kT + kMs), 1000);  // 1 ms at 1 MB/s
  EXPECT_EQ(p.TimeUntilSend(), kT + 1280000);
  p.SetMaxDatagramSize(1500);
  EXPECT_EQ(p.maxBurstSize(), 15000);
}

}  // namespace
}  // namespace vorn::congestion::common
