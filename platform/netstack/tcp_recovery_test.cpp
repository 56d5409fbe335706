// Loss recovery of the stack's sender against a simulated receiver on the manual clock: the
// receiver drops chosen transmissions, acknowledges every segment it gets (with SACK and
// D-SACK blocks, as a kernel does) and its acknowledgments come back one round trip later.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "platform/netstack/stack.h"
#include "platform/netstack/tcp_endpoint.h"
#include "platform/netstack/test_peer.h"

namespace platform::netstack {
namespace {

using namespace std::chrono_literals;
using namespace testpeer;

constexpr uint32_t kMss = 1460;

// The application's side: every segment is acknowledged at once; the acknowledgment takes
// `rtt` to reach the stack.
class Receiver : public LinkWriter {
 public:
  // Whether the `n`th transmission (from 0) of segment `index` is dropped.
  using DropRule = std::function<bool(uint64_t index, int n)>;

  Receiver(base::ManualClock& clock, base::Duration rtt, size_t total) : clock_(clock), rtt_(rtt), data_(total) {}
  ~Receiver() override {
    for (auto id : timers_) clock_.Cancel(id);
  }

  bool WritePacket(std::span<const uint8_t> p) override {
    auto o = ParseOut(std::vector<uint8_t>(p.begin(), p.end()));
    EXPECT_TRUE(o);
    if (!o) return true;
    if (o->has(kSyn)) {
      irs_ = o->seg.seq;
      Ack(o->seg.seq + 1, {});
      return true;
    }
    if (o->payload.empty() && !o->has(kFin)) return true;
    const uint64_t off = static_cast<uint32_t>(o->seg.seq - irs_ - 1);
    const uint64_t index = off / kMss;
    const int n = sent_[off]++;
    if (drop_ && drop_(index, n)) {
      dropped_++;
      return true;
    }
    std::vector<SackBlock> blocks;
    const uint64_t end = off + o->payload.size();
    if (have_.CoveredIn(off, end) == end - off || end <= cum_) {
      // Arrived twice: reported first as a duplicate.
      duplicates_++;
      blocks.push_back({Seq(off), Seq(end)});
    }
    std::copy(o->payload.begin(), o->payload.end(), data_.begin() + static_cast<std::ptrdiff_t>(off));
    have_.Add(off, end);
    while (!have_.empty() && have_.front().start <= cum_) {
      cum_ = std::max(cum_, have_.front().end);
      have_.RemoveBelow(cum_);
    }
    if (o->has(kFin)) fin_ = true;
    if (ack_drop_ && n == 0 && ack_drop_(index)) return true;
    if (const RangeSet::Range* latest = have_.Find(off)) blocks.push_back({Seq(latest->start), Seq(latest->end)});
    const auto& r = have_.ranges();
    for (auto it = r.rbegin(); it != r.rend() && blocks.size() < 3; ++it) {
      if (it->start <= off && off < it->end) continue;
      blocks.push_back({Seq(it->start), Seq(it->end)});
    }
    Ack(Seq(cum_) + (fin_ && have_.empty() ? 1 : 0), blocks);
    return true;
  }

  Stack* stack = nullptr;
  SockAddr app{*IpAddr::Parse("10.0.0.2"), 40000};
  SockAddr dst{*IpAddr::Parse("93.184.216.34"), 443};
  uint32_t peer_seq = 5001;

  void SetDrop(DropRule d) { drop_ = std::move(d); }
  // Whether the acknowledgment of the first arrival of segment `index` is lost.
  void SetAckDrop(std::function<bool(uint64_t index)> d) { ack_drop_ = std::move(d); }
  uint64_t delivered() const { return cum_; }
  const std::vector<uint8_t>& data() const { return data_; }
  int dropped() const { return dropped_; }
  int duplicates() const { return duplicates_; }

 private:
  uint32_t Seq(uint64_t off) const { return irs_ + 1 + static_cast<uint32_t>(off); }

  void Ack(uint32_t ack, const std::vector<SackBlock>& blocks) {
    std::vector<uint8_t> opts;
    if (!blocks.empty()) {
      opts = {1, 1, 5, static_cast<uint8_t>(2 + 8 * blocks.size())};
      for (const SackBlock& b : blocks) {
        for (uint32_t v : {b.left, b.right}) {
          for (int i = 3; i >= 0; i--) opts.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
      }
    }
    auto pkt = MakeTcp(app, dst, peer_seq, ack, kAck, 65535, opts, {});
    timers_.push_back(clock_.Schedule(clock_.Now() + rtt_, [this, pkt] { stack->Deliver(pkt); }));
  }

  base::ManualClock& clock_;
  base::Duration rtt_;
  uint32_t irs_ = 0;
  std::map<uint64_t, int> sent_;
  DropRule drop_;
  std::function<bool(uint64_t)> ack_drop_;
  RangeSet have_;
  uint64_t cum_ = 0;
  bool fin_ = false;
  std::vector<uint8_t> data_;
  int dropped_ = 0;
  int duplicates_ = 0;
  std::vector<base::Clock::TimerId> timers_;
};

class RecoveryTest : public ::testing::Test {
 protected:
  static constexpr base::Duration kRtt = 20ms;

  // A connection with SACK (no timestamps) whose handshake took one round trip, and
  // `total` bytes to send.
  std::shared_ptr<TcpEndpoint> Connect(size_t total, StackOptions o = {}) {
    o.seed = 7;
    rx_ = std::make_unique<Receiver>(clock_, kRtt, total);
    stack_ = std::make_unique<Stack>(clock_, rx_.get(), o);
    rx_->stack = stack_.get();
    std::vector<TcpRequest> requests;
    stack_->SetTcpForwarder([&](const TcpRequest& r) { requests.push_back(r); });
    stack_->Deliver(MakeTcp(rx_->app, rx_->dst, 5000, 0, kSyn, 65535, SynOptions(kMss, 7, true, false), {}));
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return nullptr;
    auto ep = stack_->CreateEndpoint(requests[0].id);
    EXPECT_TRUE(ep);
    if (!ep) return nullptr;
    clock_.Advance(kRtt);
    EXPECT_TRUE((*ep)->Established());
    return *ep;
  }

  // Writes everything and runs the clock until the receiver holds it all and the sender
  // knows (or `limit` passes); the time until the receiver held it all.
  base::Duration Transfer(TcpEndpoint& ep, const std::vector<uint8_t>& data, base::Duration limit = 60s) {
    const base::MonoTime start = clock_.Now();
    std::optional<base::MonoTime> done;
    size_t written = 0;
    while (clock_.Now() - start < limit) {
      written += ep.Write(std::span(data).subspan(written));
      if (!done && rx_->delivered() == data.size()) done = clock_.Now();
      if (done && written == data.size() && ep.info().unacked == 0) break;
      clock_.Advance(1ms);
    }
    return done.value_or(clock_.Now()) - start;
  }

  base::ManualClock clock_;
  std::unique_ptr<Receiver> rx_;
  std::unique_ptr<Stack> stack_;
};

// Drops the first transmission of the given segments, and as many of the later ones as
// `again` says.
Receiver::DropRule DropFirst(std::vector<uint64_t> segs, std::map<uint64_t, int> again = {}) {
  return [segs, again](uint64_t index, int n) {
    if (std::find(segs.begin(), segs.end(), index) == segs.end()) return false;
    auto it = again.find(index);
    return n <= (it == again.end() ? 0 : it->second);
  };
}

TEST_F(RecoveryTest, LossPatternsAreRepairedWithoutTheTimer) {
  struct Case {
    const char* name;
    size_t segments;
    Receiver::DropRule drop;
    std::vector<uint64_t> acks_lost;
    int retransmits;  // exactly so many: nothing sent again needlessly
    int loss_probes;
    int timeouts;
    double max_rtts;              // until the receiver holds everything, in round trips (its
                                  // acknowledgments take one; segments reach it at once)
    std::optional<bool> reduced;  // the congestion window was reduced
  };
  const std::vector<Case> cases = {
      // Ten segments in the first flight, ten more in the second.
      {"nothing lost", 20, nullptr, {}, 0, 0, 0, 1.5, false},
      // SACKs of the segments after it show the hole within the round trip.
      {"a segment in the middle", 20, DropFirst({4}), {}, 1, 0, 0, 1.5, true},
      // Nothing after them: the loss probe sends the last again after two round trips; it
      // is SACKed, which shows the other lost.
      {"the last two segments", 10, DropFirst({8, 9}), {}, 2, 1, 0, 4.5, true},
      {"the last three segments", 10, DropFirst({7, 8, 9}), {}, 3, 1, 0, 4.5, true},
      // With one segment in flight the probe waits for the peer's delayed acknowledgment
      // too, up to the retransmission timer (200 ms here), and takes its place. (Whether
      // the window is reduced shows only once data after the probe is acknowledged: until
      // then the acknowledgment may be the original's, late.)
      {"the last segment", 10, DropFirst({9}), {}, 1, 1, 0, 11.5, std::nullopt},
      {"several holes", 30, DropFirst({2, 5, 6, 13}), {}, 4, 0, 0, 3.5, true},
      // The retransmission is lost too: found by the data sent after it.
      {"a lost retransmission", 40, DropFirst({3}, {{3, 1}}), {}, 2, 0, 0, 4.5, true},
      // Nothing was sent after the lost retransmission: only the timer is left, and as the
      // peer holds data out of order (it acknowledges at once) its floor is the lower one.
      {"a lost retransmission with nothing after it", 4, DropFirst({0}, {{0, 1}}), {}, 2, 0, 1, 4.5, true},
      // Only the last acknowledgment is lost: the probe comes back as a duplicate, and the
      // window stays.
      {"the last acknowledgment", 10, nullptr, {9}, 1, 1, 0, 0.5, false},
      // The probe is lost as well: only the timer is left.
      {"the last segments and the probe", 10, DropFirst({8, 9}, {{9, 1}}), {}, 3, 1, 1, 14.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t total = c.segments * kMss;
    auto ep = Connect(total);
    ASSERT_TRUE(ep);
    rx_->SetDrop(c.drop);
    const std::vector<uint64_t> acks_lost = c.acks_lost;
    rx_->SetAckDrop([acks_lost](uint64_t index) {
      return std::find(acks_lost.begin(), acks_lost.end(), index) != acks_lost.end();
    });
    const auto data = Bytes(total, 3);
    const base::Duration took = Transfer(*ep, data);
    ASSERT_EQ(rx_->delivered(), total);
    EXPECT_EQ(rx_->data(), data);
    const auto st = stack_->stats();
    EXPECT_EQ(st.tcp_timeouts, static_cast<uint64_t>(c.timeouts));
    EXPECT_EQ(ep->info().retransmits, static_cast<uint64_t>(c.retransmits));
    EXPECT_EQ(ep->info().loss_probes, static_cast<uint64_t>(c.loss_probes));
    EXPECT_LE(std::chrono::duration<double>(took) / kRtt, c.max_rtts);
    if (c.reduced) {
      EXPECT_EQ(ep->info().ssthresh != std::numeric_limits<uint64_t>::max(), *c.reduced);
    }
    stack_.reset();
  }
}

// The retransmission timeout follows the measured round trip (RFC 6298) above the floor the
// options set, and doubles for each expiry in a row.
TEST_F(RecoveryTest, RetransmissionTimeoutFollowsTheRoundTrip) {
  struct Case {
    base::Duration min_rto;
    base::Duration expected;  // after the handshake's sample of 20 ms
  };
  // One sample r: SRTT = r, RTTVAR = r / 2, RTO = r + 4 * r / 2 = 60 ms.
  for (const Case& c : {Case{1ms, 60ms}, Case{50ms, 60ms}, Case{200ms, 200ms}}) {
    SCOPED_TRACE(c.min_rto.count());
    StackOptions o;
    o.min_rto = c.min_rto;
    o.max_rto = 500ms;
    auto ep = Connect(5 * kMss, o);
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->info().srtt, kRtt);
    EXPECT_EQ(ep->info().rto, c.expected);
    // Everything dropped: a probe after 2 * SRTT, then the timer, backed off each time up
    // to the ceiling.
    rx_->SetDrop([](uint64_t, int) { return true; });
    ASSERT_EQ(ep->Write(Bytes(4 * kMss)), 4u * kMss);
    const base::MonoTime sent = clock_.Now();
    std::vector<base::Duration> fired;
    uint64_t timeouts = 0;
    while (clock_.Now() - sent < 3s && fired.size() < 5) {
      clock_.Advance(1ms);
      if (stack_->stats().tcp_timeouts > timeouts) {
        timeouts = stack_->stats().tcp_timeouts;
        fired.push_back(clock_.Now() - sent);
      }
    }
    ASSERT_EQ(fired.size(), 5u);
    // The probe at 40 ms restarts the timer.
    base::Duration at = 40ms + c.expected;
    base::Duration rto = c.expected;
    for (size_t i = 0; i < fired.size(); i++) {
      EXPECT_EQ(fired[i], at) << i;
      rto = std::min<base::Duration>(rto * 2, 500ms);
      at += rto;
    }
    EXPECT_EQ(ep->info().rto, std::min<base::Duration>(c.expected * 32, 500ms));
    // The peer's acknowledgments get through again: a fresh sample of data sent once
    // brings the timeout back from its back-off.
    rx_->SetDrop(nullptr);
    ASSERT_EQ(ep->Write(Bytes(kMss)), kMss);
    for (int i = 0; i < 3000 && rx_->delivered() < 5 * kMss; i++) clock_.Advance(1ms);
    ASSERT_EQ(rx_->delivered(), 5u * kMss);
    for (int i = 0; i < 100; i++) clock_.Advance(1ms);
    EXPECT_LE(ep->info().rto, std::max<base::Duration>(c.min_rto, 100ms));
    stack_.reset();
  }
}

}  // namespace
}  // namespace platform::netstack
