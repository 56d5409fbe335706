/*
 * Checks the sampler against hand-computed rates and totals, then the containers it is built on.
 * The sampler tests send packets at fixed offsets from a common start time and feed acks and
 * losses through one helper, so that each expected number follows from packet size and elapsed
 * time. The rest cover packet-number gaps, expiry in the windowed filter and growth of the ring
 * buffer.
 */
#include "vorn-core/transport/internet/hysteria/congestion/bbr/bandwidth_sampler.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::congestion::bbr {
namespace {

using platform::quic::kMillisecond;
// Well away from zero, which the sampler reads as an unset time.
constexpr Instant kT = 3600 * platform::quic::kSecond;

// Acks and losses are given as 1280 bytes each. A previous maximum of 0 and an infinite upper
// bound let the event's own samples set the estimate.
congestionEventSample Ack(bandwidthSampler& s, Instant t, std::vector<PacketNumber> acked,
                          std::vector<PacketNumber> lost = {}) {
  std::vector<AckedPacketInfo> a;
  for (auto pn : acked) a.push_back({pn, 1280, 0});
  std::vector<LostPacketInfo> l;
  for (auto pn : lost) l.push_back({pn, 1280});
  return s.OnCongestionEvent(t, a, l, 0, kInfiniteBandwidth, 1);
}

TEST(Sampler, FirstPacketOfATransmission) {
  bandwidthSampler s(10);
  s.OnPacketSent(kT, 1, 1280, 0, true);
  auto ev = Ack(s, kT + 50 * kMillisecond, {1});
  EXPECT_EQ(ev.sampleMaxBandwidth, BandwidthFromDelta(1280, 50 * kMillisecond));
  // 1280 bytes in 50 ms are 25600 bytes per second, times 8.
  EXPECT_EQ(ev.sampleMaxBandwidth, 204800u);
  EXPECT_EQ(ev.sampleRtt, 50 * kMillisecond);
  EXPECT_TRUE(ev.lastPacketSendState.isValid);
  EXPECT_EQ(ev.lastPacketSendState.bytesInFlight, 1280);
}

TEST(Sampler, NoSampleBeforeAnyAckOrAtTheStartInstant) {
  bandwidthSampler s(10);
  s.OnPacketSent(kT, 1, 1280, 1280, true);  // in flight reported, nothing acked yet
  auto ev = Ack(s, kT + 50 * kMillisecond, {1});
  // Bytes in flight were reported at the send, so the packet got no reference time: its bytes
  // count, but there is no rate.
  EXPECT_EQ(ev.sampleMaxBandwidth, 0u);
  EXPECT_EQ(ev.sampleRtt, kNoRtt);
  EXPECT_EQ(s.TotalBytesAcked(), 1280);

  bandwidthSampler z(10);
  z.OnPacketSent(kT, 1, 1280, 0, true);
  auto same = Ack(z, kT, {1});
  // Ack and send share one instant, so the ack interval is zero and no rate is formed.
  EXPECT_EQ(same.sampleMaxBandwidth, 0u);
}

TEST(Sampler, LostStatesInEvents) {
  bandwidthSampler s(10);
  s.OnPacketSent(kT, 1, 1280, 0, true);
  s.OnPacketSent(kT + kMillisecond, 2, 1280, 1280, true);
  s.OnPacketSent(kT + 2 * kMillisecond, 3, 1280, 2560, true);
  auto only_lost = Ack(s, kT + 10 * kMillisecond, {}, {2});
  EXPECT_TRUE(only_lost.lastPacketSendState.isValid);
  // Packets 1 and 2 at 1280 bytes each: the total as it stood when packet 2 was sent, without
  // packet 3.
  EXPECT_EQ(only_lost.lastPacketSendState.totalBytesSent, 2560);
  EXPECT_EQ(only_lost.extraAcked, 0);
  EXPECT_EQ(s.TotalBytesLost(), 1280);
  // Packet 3 lost, packet 1 acked: the lost one is later, so its state is reported.
  auto mixed = Ack(s, kT + 50 * kMillisecond, {1}, {3});
  // Three packets of 1280 bytes, the total when packet 3 was sent.
  EXPECT_EQ(mixed.lastPacketSendState.totalBytesSent, 3840);
  // An untracked packet yields an invalid state.
  EXPECT_FALSE(s.OnPacketLost(99, 100).isValid);
}

TEST(Sampler, TracksSendsAndForgetsObsoletePackets) {
  bandwidthSampler s(10);
  for (PacketNumber pn = 0; pn < 10; ++pn) s.OnPacketSent(kT + pn, pn, 1000, 1000 * pn, pn != 4);
  EXPECT_EQ(s.TotalBytesSent(), 9000);  // the non-retransmittable packet is not tracked
  auto& map = s.ConnectionStateMap();
  EXPECT_EQ(map.NumberOfPresentEntries(), 9u);
  EXPECT_EQ(map.GetEntry(4), nullptr);
  s.OnPacketNeutered(5);
  EXPECT_EQ(s.TotalBytesNeutered(), 1000);
  s.RemoveObsoletePackets(7);
  EXPECT_EQ(map.FirstPacket(), 7);
  s.OnAppLimited();
  EXPECT_TRUE(s.IsAppLimited());
  // The last number sent, which marks the end of the phase.
  EXPECT_EQ(s.EndOfAppLimitedPhase(), 9);
}

TEST(IndexedQueue, GapsAndRemoval) {
  PacketNumberIndexedQueue<int> q(4);
  EXPECT_TRUE(q.Emplace(7, 70));
  EXPECT_TRUE(q.Emplace(10, 100));
  EXPECT_EQ(q.EntrySlotsUsed(), 4u);  // 7, 8, 9, 10
  EXPECT_EQ(q.GetEntry(8), nullptr);
  EXPECT_FALSE(q.Emplace(10, 1));
  // Numbers must rise: a filled gap is refused just like a duplicate or a negative number.
  EXPECT_FALSE(q.Emplace(9, 1));
  EXPECT_FALSE(q.Emplace(-1, 1));
  q.RemoveUpTo(9);
  // Removing up to 9 takes out 7 and the empty slots after it, so the front lands on the next
  // present entry.
  EXPECT_EQ(q.FirstPacket(), 10);
  EXPECT_EQ(q.NumberOfPresentEntries(), 1u);
  EXPECT_EQ(*q.GetEntry(10), 100);
  int seen = 0;
  EXPECT_TRUE(q.Remove(10, [&](const int& v) { seen = v; }));
  EXPECT_EQ(seen, 100);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_EQ(q.LastPacket(), -1);
}

TEST(WindowedFilter, ResetAndExpiry) {
  WindowedFilter<Bandwidth, roundTripCount> f(10, &MaxFilter<Bandwidth>);
  f.Update(100, 1);
  f.Update(50, 2);
  f.Update(30, 3);
  EXPECT_EQ(f.GetBest(), 100u);
  f.Update(200, 4);  // larger than the best: all three become it
  EXPECT_EQ(f.GetBest(), 200u);
  EXPECT_EQ(f.GetSecondBest(), 200u);
  EXPECT_EQ(f.GetThirdBest(), 200u);
  f.Update(150, 6);
  f.Update(120, 10);
  EXPECT_EQ(f.GetBest(), 200u);
  // The best is more than 10 rounds old: the second takes its place.
  f.Update(110, 15);
  // The 200 dates from round 4 and is 11 rounds old at round 15. Its expected successor is the 120
  // from round 10, not the larger 150 from round 6.
  EXPECT_EQ(f.GetBest(), 120u);
}

TEST(RingBuffer, GrowsKeepingOrder) {
  RingBuffer<int> r;
  r.Init(256);
  for (int i = 0; i < 100; ++i) r.PushBack(i);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(r.PopFront(), i);  // the head moves off slot 0
  for (int i = 100; i < 306; ++i) r.PushBack(i);
  // 100 pushed less 50 popped plus 206 pushed fill the buffer exactly, so the next push has to
  // grow it while the head is off slot 0.
  EXPECT_EQ(r.Len(), 256u);
  EXPECT_EQ(r.Capacity(), 256u);
  r.PushBack(306);  // the 257th element
  EXPECT_EQ(r.Capacity(), 512u);
  EXPECT_EQ(r.Len(), 257u);
  for (size_t i = 0; i < r.Len(); ++i) EXPECT_EQ(r.Offset(i), static_cast<int>(50 + i));
  EXPECT_EQ(r.Front(), 50);
  EXPECT_EQ(r.Back(), 306);
  r.Clear();
  EXPECT_TRUE(r.Empty());
  // Clear empties the buffer but keeps the grown storage.
  EXPECT_EQ(r.Capacity(), 512u);
}

}  // namespace
}  // namespace vorn::congestion::bbr
