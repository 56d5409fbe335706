#include "platform/quic/acks.h"

#include <algorithm>
#include <map>

#include "platform/quic/recovery.h"

#include <gtest/gtest.h>

namespace platform::quic {
namespace {

constexpr Duration kMaxAckDelay = 25 * kMillisecond;

// Sends the ACK that is owed, as the connection does when it builds a packet.
void WriteAck(AckTracker& t, Instant now) {
  Bytes bytes;
  SentPacket sent;
  PacketPayload out{bytes, 1200, sent};
  t.Write(out, now, true, 3);
  ASSERT_FALSE(bytes.empty());
}

struct AckCase {
  const char* name;
  bool delayable;   // application space, handshake confirmed
  uint64_t before;  // packets received and acknowledged before the ones looked at
  Duration rtt;     // the smoothed RTT the connection knows (0: none yet)
  int due_after;    // in-order ack-eliciting packets until an ACK is due at once
  Duration delay;   // the deadline of the ACK before that
};

// When the ACK of in-order ack-eliciting packets becomes due: at once outside the
// application space and before the handshake is confirmed, every second packet at first,
// every tenth once the space has seen many; a lone packet waits a quarter of the RTT when
// that is shorter than max_ack_delay (a sender on a short path would otherwise see the
// whole delay as its RTT).
TEST(AckTracker, AckFrequency) {
  const AckCase cases[] = {
      {"handshake space or not yet confirmed", false, 0, 0, 1, 0},
      {"not yet confirmed, many packets", false, 200, 40 * kMillisecond, 1, 0},
      {"first packets, rtt unknown", true, 0, 0, 2, kMaxAckDelay},
      {"first packets, rtt known", true, 0, 4 * kMillisecond, 2, kMillisecond},
      {"first packets, tiny rtt", true, 0, 100000, 2, kMillisecond},
      {"first packets, long rtt", true, 0, 400 * kMillisecond, 2, kMaxAckDelay},
      {"last of the first packets", true, kAckEveryTwoPackets - 2, 40 * kMillisecond, 2, 10 * kMillisecond},
      {"past the first packets", true, 200, 40 * kMillisecond, kAckEveryPackets, 10 * kMillisecond},
      {"past the first packets, long rtt", true, 200, 400 * kMillisecond, kAckEveryPackets, kMaxAckDelay},
      {"past the first packets, tiny rtt", true, 200, 100000, kAckEveryPackets, kMillisecond},
      {"past the first packets, rtt unknown", true, 200, 0, kAckEveryPackets, kMaxAckDelay},
  };
  for (const AckCase& c : cases) {
    SCOPED_TRACE(c.name);
    AckTracker t;
    Instant now = 1000 * kMillisecond;
    uint64_t pn = 0;
    for (; pn < c.before; ++pn) {
      t.OnPacket(pn, now);
      t.OnAckEliciting(now, c.delayable, kMaxAckDelay, c.rtt);
      if (t.Due(now)) WriteAck(t, now);
    }
    if (t.Due(now) || t.Deadline() != 0) WriteAck(t, now);
    for (int i = 1; i <= c.due_after; ++i, ++pn) {
      t.OnPacket(pn, now);
      t.OnAckEliciting(now, c.delayable, kMaxAckDelay, c.rtt);
      if (i < c.due_after) {
        EXPECT_FALSE(t.Due(now)) << "packet " << i;
        EXPECT_EQ(t.Deadline(), now + c.delay) << "packet " << i;
        EXPECT_TRUE(t.Due(now + c.delay));
      } else {
        EXPECT_TRUE(t.Due(now)) << "packet " << i;
      }
    }
  }
}

// A packet that leaves a gap, or fills one, is acknowledged at once at any rate.
TEST(AckTracker, OutOfOrderIsAcknowledgedAtOnce) {
  const uint64_t arrivals[][3] = {{1, 3, 2}, {200, 205, 203}};
  for (const auto& a : arrivals) {
    AckTracker t;
    const Instant now = kMillisecond;
    for (uint64_t pn = 0; pn < a[0]; ++pn) {
      t.OnPacket(pn, now);
      t.OnAckEliciting(now, true, kMaxAckDelay, 40 * kMillisecond);
      if (t.Due(now)) WriteAck(t, now);
    }
    if (t.Due(now) || t.Deadline() != 0) WriteAck(t, now);
    t.OnPacket(a[0], now);  // in order
    t.OnAckEliciting(now, true, kMaxAckDelay, 40 * kMillisecond);
    EXPECT_FALSE(t.Due(now));
    t.OnPacket(a[1], now);  // a gap
    t.OnAckEliciting(now, true, kMaxAckDelay, 40 * kMillisecond);
    EXPECT_TRUE(t.Due(now)) << "gap before " << a[1];
    WriteAck(t, now);
    t.OnPacket(a[2], now);  // fills it
    t.OnAckEliciting(now, true, kMaxAckDelay, 40 * kMillisecond);
    EXPECT_TRUE(t.Due(now)) << "late " << a[2];
  }
}

// Recovery hears of every packet once, acknowledged or lost, whatever the order of the
// ACK ranges (gaps, repeats, ranges that reach below what is held), and what is left in
// flight is exactly what was heard of neither way.
TEST(Recovery, EachPacketIsAckedOrLostOnce) {
  struct Counting : Recovery::Listener {
    std::map<uint64_t, int> acked, lost;
    void OnPacketAcked(Space, uint64_t pn, const SentPacket&) override { ++acked[pn]; }
    void OnPacketLost(Space, uint64_t pn, const SentPacket&) override { ++lost[pn]; }
  };
  using Ranges = std::vector<frame::AckRange>;  // largest first
  struct Case {
    const char* name;
    std::vector<Ranges> acks;
    std::vector<uint64_t> lost;  // by the packet threshold
  } cases[] = {
      {"in order", {{{0, 9}}, {{10, 19}}}, {}},
      {"holes, then filled", {{{6, 9}, {0, 3}}, {{0, 19}}}, {4, 5}},
      {"one hole below a long run", {{{11, 19}, {0, 9}}}, {10}},
      {"repeats and reach below", {{{0, 5}}, {{0, 5}}, {{3, 12}}, {{15, 19}, {0, 12}}}, {13, 14}},
      {"older ranges later", {{{2, 3}}, {{0, 1}}, {{4, 19}}}, {0}},
      // 5 and 6 are gone while 4, below them, is still in flight.
      {"repeat above a hole", {{{5, 6}}, {{5, 6}}, {{4, 19}}}, {0, 1, 2, 3}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Counting heard;
    Recovery r(NewRenoController(), heard);
    r.SetAddressValidated();
    r.SetHandshakeConfirmed();
    Instant now = 1'000'000;
    for (uint64_t pn = 0; pn < 20; ++pn) {
      SentPacket p;
      p.time = now;
      p.size = 1000;
      p.ack_eliciting = true;
      p.in_flight = true;
      p.frames.push_back({SentFrame::kPing});
      r.OnPacketSent(now, Space::kApplication, pn, std::move(p));
    }
    EXPECT_EQ(r.BytesInFlight(), 20000);
    for (const Ranges& ranges : tc.acks) {
      now += kMillisecond / 100;  // well inside the time threshold
      frame::Ack a;
      a.ranges = ranges;
      r.OnAck(now, Space::kApplication, a, 3);
    }
    for (uint64_t pn = 0; pn < 20; ++pn) {
      const bool want_lost = std::find(tc.lost.begin(), tc.lost.end(), pn) != tc.lost.end();
      EXPECT_EQ(heard.acked[pn], want_lost ? 0 : 1) << pn;
      EXPECT_EQ(heard.lost[pn], want_lost ? 1 : 0) << pn;
    }
    EXPECT_EQ(r.BytesInFlight(), 0);
    EXPECT_EQ(r.PacketsLost(), tc.lost.size());
  }
}

}  // namespace
}  // namespace platform::quic
