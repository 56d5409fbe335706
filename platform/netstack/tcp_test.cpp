// TCP through the stack with packet vectors: a test peer builds the application's segments
// byte by byte, the stack's answers are parsed back, time is a manual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "platform/netstack/stack.h"
#include "platform/netstack/tcp_cubic.h"
#include "platform/netstack/tcp_endpoint.h"
#include "platform/netstack/test_peer.h"

namespace platform::netstack {
namespace {

using namespace std::chrono_literals;
using namespace testpeer;

class TcpTest : public ::testing::Test {
 protected:
  TcpTest() { Make({}); }

  void Make(StackOptions o) {
    o.seed = 42;
    stack_.reset();
    link_.packets.clear();
    stack_ = std::make_unique<Stack>(clock_, &link_, o);
    stack_->SetTcpForwarder([this](const TcpRequest& r) { requests_.push_back(r); });
  }
  // A connection on a stack whose link splits packets of up to 64 KiB.
  std::shared_ptr<TcpEndpoint> ConnectSplitting() {
    StackOptions o;
    o.gso_max = 65535;
    link_.split = true;
    Make(o);
    return Connect();
  }

  // The peer's (application's) segment into the stack.
  void Send(uint8_t flags, const std::vector<uint8_t>& payload = {}, std::vector<uint8_t> opts = {},
            std::optional<uint32_t> seq = std::nullopt, std::optional<uint16_t> window = std::nullopt) {
    if (peer_ts_ && !(flags & kSyn)) {
      std::vector<uint8_t> ts = {1, 1, 8, 10};
      for (int i = 3; i >= 0; i--) ts.push_back(static_cast<uint8_t>(peer_tsval_ >> (8 * i)));
      for (int i = 3; i >= 0; i--) ts.push_back(static_cast<uint8_t>(last_tsval_ >> (8 * i)));
      opts.insert(opts.begin(), ts.begin(), ts.end());
    }
    const uint32_t s = seq.value_or(peer_seq_);
    stack_->Deliver(
        MakeTcp(app_, dst_, s, (flags & kAck) ? peer_ack_ : 0, flags, window.value_or(peer_window_), opts, payload));
    if (!seq) peer_seq_ += static_cast<uint32_t>(payload.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
  }

  std::vector<Out> Take() {
    std::vector<Out> out;
    while (!link_.packets.empty()) {
      auto p = std::move(link_.packets.front());
      link_.packets.pop_front();
      auto ip = ParseIp(p, true);
      EXPECT_TRUE(ip);
      if (!ip) continue;
      auto seg = ParseTcp(*ip, true);
      EXPECT_TRUE(seg);
      if (!seg) continue;
      Out o{ip->src, ip->dst, *seg, std::vector<uint8_t>(seg->payload.begin(), seg->payload.end())};
      o.seg.payload = {};
      if (o.seg.opts.has_ts) last_tsval_ = o.seg.opts.ts_val;
      out.push_back(std::move(o));
    }
    return out;
  }

  // SYN, request, endpoint, SYN-ACK, ACK.
  std::shared_ptr<TcpEndpoint> Connect(std::vector<uint8_t> syn_opts = SynOptions(1460, 7, true, true, 1000)) {
    peer_ts_ = false;
    for (size_t i = 0; i + 1 < syn_opts.size(); i++) {
      if (syn_opts[i] == 8 && syn_opts[i + 1] == 10) peer_ts_ = true;
    }
    peer_seq_ = 5000;
    Send(kSyn, {}, syn_opts);
    EXPECT_EQ(requests_.size(), 1u);
    if (requests_.empty()) return nullptr;
    auto ep = stack_->CreateEndpoint(requests_.back().id);
    EXPECT_TRUE(ep);
    auto out = Take();
    EXPECT_EQ(out.size(), 1u);
    if (out.size() != 1) return nullptr;
    synack_ = out[0];
    EXPECT_TRUE(out[0].has(kSyn) && out[0].has(kAck));
    EXPECT_EQ(out[0].seg.ack, 5001u);
    stack_seq_ = out[0].seg.seq + 1;
    peer_ack_ = stack_seq_;
    Send(kAck);
    EXPECT_TRUE((*ep)->Established());
    return *ep;
  }

  // Acknowledges everything received so far.
  void AckAll(const std::vector<Out>& out) {
    for (auto& o : out) {
      const uint32_t end = o.seg.seq + static_cast<uint32_t>(o.payload.size()) + (o.has(kFin) ? 1 : 0);
      if (static_cast<int32_t>(end - peer_ack_) > 0) peer_ack_ = end;
    }
    Send(kAck);
  }

  base::ManualClock clock_;
  Capture link_;
  std::unique_ptr<Stack> stack_;
  std::vector<TcpRequest> requests_;
  SockAddr app_{*IpAddr::Parse("10.0.0.2"), 40000};
  SockAddr dst_{*IpAddr::Parse("93.184.216.34"), 443};
  uint32_t peer_seq_ = 5000;
  uint32_t peer_ack_ = 0;
  uint16_t peer_window_ = 65535;
  bool peer_ts_ = false;
  uint32_t peer_tsval_ = 2000;
  uint32_t last_tsval_ = 0;
  uint32_t stack_seq_ = 0;
  Out synack_;
};

TEST_F(TcpTest, HandshakeNegotiatesOptions) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  // The SYN-ACK comes from the address the application dialled.
  EXPECT_EQ(synack_.src, dst_.ip);
  EXPECT_EQ(synack_.dst, app_.ip);
  EXPECT_EQ(synack_.seg.src_port, 443);
  EXPECT_EQ(synack_.seg.opts.mss, 1460);
  EXPECT_EQ(synack_.seg.opts.wscale, 8);  // room for an 8 MiB window
  EXPECT_TRUE(synack_.seg.opts.sack_permitted);
  EXPECT_TRUE(synack_.seg.opts.has_ts);
  EXPECT_EQ(synack_.seg.opts.ts_ecr, 1000u);
  EXPECT_EQ(synack_.seg.window, 65535);
  const auto info = ep->info();
  EXPECT_EQ(info.state, TcpState::kEstablished);
  EXPECT_EQ(info.mss, 1460u - 12u);  // timestamps take 12 bytes of every segment
  EXPECT_EQ(info.snd_wscale, 7);
  EXPECT_TRUE(info.sack);
  EXPECT_TRUE(info.timestamps);
  EXPECT_EQ(requests_[0].flow.local, dst_);
  EXPECT_EQ(requests_[0].flow.remote, app_);
  EXPECT_EQ(stack_->inflight(), 1u);
  stack_->CompleteRequest(requests_[0].id, false);
  EXPECT_EQ(stack_->inflight(), 0u);
  EXPECT_EQ(stack_->connections(), 1u);
}

TEST_F(TcpTest, HandshakeWithoutOptions) {
  auto ep = Connect(SynOptions(1000, -1, false, false));
  ASSERT_TRUE(ep);
  EXPECT_EQ(synack_.seg.opts.wscale, -1);
  EXPECT_FALSE(synack_.seg.opts.sack_permitted);
  EXPECT_FALSE(synack_.seg.opts.has_ts);
  const auto info = ep->info();
  EXPECT_EQ(info.mss, 1000u);
  EXPECT_EQ(info.rcv_wscale, 0);
  // Without scaling the window field is the window.
  auto data = Bytes(100);
  Send(kAck | kPsh, data);
  auto out = Take();
  ASSERT_FALSE(out.empty());
  EXPECT_LE(out.back().seg.window, 65535);
  EXPECT_EQ(ep->info().rcv_wnd, out.back().seg.window);
}

TEST_F(TcpTest, Ipv6Handshake) {
  app_ = SockAddr{*IpAddr::Parse("fd00::2"), 40000};
  dst_ = SockAddr{*IpAddr::Parse("2001:db8::1"), 80};
  auto ep = Connect();
  ASSERT_TRUE(ep);
  EXPECT_EQ(synack_.seg.opts.mss, 1500 - 60);
  EXPECT_EQ(synack_.src, dst_.ip);
  Send(kAck | kPsh, Bytes(10));
  uint8_t buf[16];
  EXPECT_EQ(ep->Read(buf), 10u);
}

TEST_F(TcpTest, RetransmittedSynIsAnsweredAgain) {
  peer_seq_ = 5000;
  Send(kSyn, {}, SynOptions(1460, 7, true, false));
  Send(kSyn, {}, SynOptions(1460, 7, true, false), 5000);  // while the request waits
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(Take().empty());
  auto ep = stack_->CreateEndpoint(requests_[0].id);
  ASSERT_TRUE(ep);
  ASSERT_EQ(Take().size(), 1u);
  Send(kSyn, {}, SynOptions(1460, 7, true, false), 5000);
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].has(kSyn) && out[0].has(kAck));
}

TEST_F(TcpTest, SynAckIsRetransmittedThenGivenUp) {
  peer_seq_ = 5000;
  Send(kSyn, {}, SynOptions(1460, 7, true, false));
  auto ep = *stack_->CreateEndpoint(requests_[0].id);
  ASSERT_EQ(Take().size(), 1u);
  int synacks = 0;
  for (int i = 0; i < 200 && !ep->error(); i++) {
    clock_.Advance(1s);
    for (auto& o : Take()) synacks += o.has(kSyn) ? 1 : 0;
  }
  EXPECT_EQ(synacks, 5);  // the default number of retries
  ASSERT_TRUE(ep->error());
  EXPECT_TRUE(ep->error()->Is(std::errc::timed_out));
  EXPECT_EQ(stack_->connections(), 0u);
}

TEST_F(TcpTest, DataBothWays) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  // The application's data: readable in order, acknowledged.
  auto a = Bytes(1000, 1), b = Bytes(1448, 2);
  Send(kAck | kPsh, a);
  Send(kAck | kPsh, b);
  auto out = Take();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().seg.ack, peer_seq_);
  std::vector<uint8_t> got(4000);
  const size_t n = ep->Read(got);
  ASSERT_EQ(n, 2448u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), got.begin() + 1000));
  EXPECT_EQ(ep->Read(got), 0u);

  // The stack's data: cut into segments of at most the MSS, in order.
  auto big = Bytes(10000, 3);
  EXPECT_EQ(ep->Write(big), big.size());
  out = Take();
  std::vector<uint8_t> seen;
  uint32_t expect_seq = stack_seq_;
  for (auto& o : out) {
    ASSERT_LE(o.payload.size(), 1448u);
    EXPECT_EQ(o.seg.seq, expect_seq);
    expect_seq += static_cast<uint32_t>(o.payload.size());
    seen.insert(seen.end(), o.payload.begin(), o.payload.end());
    EXPECT_TRUE(o.seg.opts.has_ts);
  }
  EXPECT_EQ(seen, big);  // the initial window holds ten segments
  AckAll(out);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(ep->Writable(), ep->info().sndbuf);
}

TEST_F(TcpTest, LargePacketsForALinkThatSplitsThem) {
  auto ep = ConnectSplitting();
  ASSERT_TRUE(ep);
  auto data = Bytes(200000, 5);
  size_t written = ep->Write(data);
  ASSERT_GT(written, 0u);
  std::vector<uint8_t> seen;
  uint32_t expect_seq = stack_seq_;
  size_t large = 0;
  for (int round = 0; round < 100 && seen.size() < data.size(); round++) {
    std::vector<Out> acked;
    // Packets of many segments: one segment's payload each, the checksum field holding the
    // pseudo header's sum for the link to complete.
    while (!link_.segments.empty()) {
      auto [p, seg_size] = std::move(link_.segments.front());
      link_.segments.pop_front();
      EXPECT_EQ(seg_size, 1448u);
      EXPECT_LE(p.size(), 65535u);
      auto ip = ParseIp(p, false);
      ASSERT_TRUE(ip);
      auto seg = ParseTcp(*ip, false);
      ASSERT_TRUE(seg);
      EXPECT_GT(seg->payload.size(), 1448u);
      std::vector<uint8_t> ps(ip->src.data(), ip->src.data() + 4);
      ps.insert(ps.end(), ip->dst.data(), ip->dst.data() + 4);
      const size_t len = p.size() - 20;
      ps.insert(ps.end(), {0, 6, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
      EXPECT_EQ(uint16_t(p[20 + 16] << 8 | p[20 + 17]), NaiveFold(ps));
      EXPECT_EQ(seg->seq, expect_seq);
      expect_seq += static_cast<uint32_t>(seg->payload.size());
      seen.insert(seen.end(), seg->payload.begin(), seg->payload.end());
      Out a{ip->src, ip->dst, *seg, std::vector<uint8_t>(seg->payload.begin(), seg->payload.end())};
      acked.push_back(std::move(a));
      large++;
    }
    // What is left of one segment or less goes out as before.
    for (auto& x : Take()) {
      ASSERT_LE(x.payload.size(), 1448u);
      if (x.payload.empty()) continue;
      EXPECT_EQ(x.seg.seq, expect_seq);
      expect_seq += static_cast<uint32_t>(x.payload.size());
      seen.insert(seen.end(), x.payload.begin(), x.payload.end());
      acked.push_back(std::move(x));
    }
    if (acked.empty()) break;
    AckAll(acked);
    std::vector<uint8_t> rest(data.begin() + static_cast<long>(written), data.end());
    if (!rest.empty()) written += ep->Write(rest);
  }
  EXPECT_GT(large, 0u);
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(seen, data);
}

TEST_F(TcpTest, WritesHeldUntilPushLeaveInOnePacket) {
  auto ep = ConnectSplitting();
  ASSERT_TRUE(ep);
  std::vector<uint8_t> all;
  for (int i = 0; i < 8; i++) {
    auto part = Bytes(1000, static_cast<uint8_t>(10 + i));
    ASSERT_EQ(ep->Write(part, false), part.size());
    all.insert(all.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(link_.segments.empty());
  EXPECT_TRUE(Take().empty());
  ep->Push();
  ASSERT_EQ(link_.segments.size(), 1u);
  EXPECT_TRUE(Take().empty());
  auto ip = ParseIp(link_.segments.front().first, false);
  ASSERT_TRUE(ip);
  auto seg = ParseTcp(*ip, false);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->seq, stack_seq_);
  EXPECT_EQ(std::vector<uint8_t>(seg->payload.begin(), seg->payload.end()), all);
}

TEST_F(TcpTest, DelayedAckEverySecondSegment) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  // Past the quick-ack start, every second segment is acknowledged at once and a lone one
  // after the delayed-ACK time.
  for (int i = 0; i < 16; i++) Send(kAck, Bytes(100));
  Take();
  Send(kAck, Bytes(100));
  EXPECT_TRUE(Take().empty());
  Send(kAck, Bytes(100));
  EXPECT_EQ(Take().size(), 1u);
  Send(kAck, Bytes(100));
  EXPECT_TRUE(Take().empty());
  clock_.Advance(39ms);
  EXPECT_TRUE(Take().empty());
  clock_.Advance(1ms);
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seg.ack, peer_seq_);
}

// The stack's one clock timer under request/answer traffic, counted through a clock that
// forwards to the test's manual clock. The connection's deadlines (retransmission, loss
// probe, delayed ACK) move on every packet; the clock is re-armed only when one moves
// earlier than the time it is armed for, or when it fires.
class CountingClock final : public base::Clock {
 public:
  explicit CountingClock(base::ManualClock& inner) : inner_(inner) {}
  base::MonoTime Now() const override { return inner_.Now(); }
  base::WallTime WallNow() const override { return inner_.WallNow(); }
  TimerId Schedule(base::MonoTime at, std::function<void()> fn) override {
    schedules++;
    return inner_.Schedule(at, std::move(fn));
  }
  bool Cancel(TimerId id) override {
    cancels++;
    return inner_.Cancel(id);
  }
  int schedules = 0;
  int cancels = 0;

 private:
  base::ManualClock& inner_;
};

TEST_F(TcpTest, TimersAreNotRearmedForEveryPacket) {
  struct Case {
    const char* name;
    base::Duration gap;  // between round trips
    int round_trips;
    int max_schedules;  // of the clock over all of them
  };
  // Requests 1 ms apart fire the timer only when a delayed-ACK or probe time (40 ms and
  // more) has passed since it was armed: a few times in 200 ms. Requests 50 ms apart let
  // it fire once per round trip at most.
  const Case cases[] = {
      {"1 ms apart", 1ms, 200, 12},
      {"50 ms apart", 50ms, 20, 2 * 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingClock counting(clock_);
    StackOptions o;
    o.seed = 42;
    stack_.reset();
    link_.packets.clear();
    requests_.clear();
    stack_ = std::make_unique<Stack>(counting, &link_, o);
    stack_->SetTcpForwarder([this](const TcpRequest& r) { requests_.push_back(r); });
    auto ep = Connect();
    ASSERT_TRUE(ep);
    const int before = counting.schedules;
    std::vector<uint8_t> got(16);
    for (int i = 0; i < c.round_trips; i++) {
      Send(kAck | kPsh, Bytes(1, static_cast<uint8_t>(i)));
      ASSERT_EQ(ep->Read(got), 1u);
      ASSERT_EQ(ep->Write(std::span<const uint8_t>(got.data(), 1)), 1u);
      auto out = Take();
      ASSERT_FALSE(out.empty());
      // The answer carries the ACK of the request.
      EXPECT_EQ(out.back().seg.ack, peer_seq_);
      AckAll(out);
      clock_.Advance(c.gap);
    }
    EXPECT_LE(counting.schedules - before, c.max_schedules);
    // Nothing left to time: the timer fires at most once more and is not armed again.
    Take();
    clock_.Advance(10s);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(clock_.Pending(), 0u);
    stack_.reset();
  }
}

// A deadline that moves earlier than the one the clock is armed for re-arms it: a delayed
// ACK due before the retransmission timer of unacknowledged data goes out on its time.
TEST_F(TcpTest, AnEarlierDeadlineRearmsTheTimer) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  for (int i = 0; i < 16; i++) Send(kAck, Bytes(100));  // past the quick-ack start
  Take();
  auto data = Bytes(10, 9);
  ASSERT_EQ(ep->Write(data), data.size());
  ASSERT_EQ(Take().size(), 1u);  // unacknowledged: the retransmission timer runs
  clock_.Advance(5ms);
  Send(kAck, Bytes(100), {}, std::nullopt, std::nullopt);  // acks nothing new: a lone segment
  EXPECT_TRUE(Take().empty());
  clock_.Advance(39ms);
  EXPECT_TRUE(Take().empty());
  clock_.Advance(1ms);
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].payload.empty());
  EXPECT_EQ(out[0].seg.ack, peer_seq_);
}

TEST_F(TcpTest, OutOfOrderSegmentsAreReassembled) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  auto all = Bytes(3000, 9);
  std::vector<uint8_t> s1(all.begin(), all.begin() + 1000), s2(all.begin() + 1000, all.begin() + 2000),
      s3(all.begin() + 2000, all.end());
  const uint32_t base = peer_seq_;
  Send(kAck, s3, {}, base + 2000);
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);  // a duplicate ACK at once, with the block it holds
  EXPECT_EQ(out[0].seg.ack, base);
  ASSERT_EQ(out[0].seg.opts.sack_count, 1);
  EXPECT_EQ(out[0].seg.opts.sack[0].left, base + 2000);
  EXPECT_EQ(out[0].seg.opts.sack[0].right, base + 3000);
  EXPECT_EQ(ep->Readable(), 0u);

  Send(kAck, s2, {}, base + 1000);
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].seg.opts.sack_count, 1);  // merged: 1000..3000
  EXPECT_EQ(out[0].seg.opts.sack[0].left, base + 1000);

  Send(kAck, s1, {}, base);
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seg.ack, base + 3000);
  EXPECT_EQ(out[0].seg.opts.sack_count, 0);
  std::vector<uint8_t> got(4000);
  ASSERT_EQ(ep->Read(got), 3000u);
  got.resize(3000);
  EXPECT_EQ(got, all);

  // Overlapping and duplicate pieces change nothing.
  peer_seq_ = base + 3000;
  auto more = Bytes(500, 4);
  Send(kAck, std::vector<uint8_t>(more.begin() + 200, more.end()), {}, peer_seq_ + 200);
  Send(kAck, std::vector<uint8_t>(more.begin(), more.begin() + 300), {}, peer_seq_);
  Send(kAck, std::vector<uint8_t>(more.begin(), more.begin() + 100), {}, peer_seq_);
  got.assign(1000, 0);
  ASSERT_EQ(ep->Read(got), 500u);
  got.resize(500);
  EXPECT_EQ(got, more);
}

TEST_F(TcpTest, FinFromThePeerThenClose) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  Send(kAck | kPsh, Bytes(10));
  Send(kAck | kFin);
  auto out = Take();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().seg.ack, peer_seq_);  // the FIN is acknowledged
  EXPECT_EQ(ep->state(), TcpState::kCloseWait);
  EXPECT_FALSE(ep->ReadEof());  // ten bytes still to read
  uint8_t buf[32];
  EXPECT_EQ(ep->Read(buf), 10u);
  EXPECT_TRUE(ep->ReadEof());
  // Half-closed: the stack still sends.
  EXPECT_EQ(ep->Write(Bytes(5)), 5u);
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload.size(), 5u);
  ep->Close();
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].has(kFin));
  EXPECT_EQ(ep->state(), TcpState::kLastAck);
  AckAll(out);
  EXPECT_EQ(ep->state(), TcpState::kClosed);
  EXPECT_FALSE(ep->error());
  EXPECT_EQ(stack_->connections(), 0u);
}

TEST_F(TcpTest, ActiveCloseThroughTimeWait) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  ep->Write(Bytes(100));
  ep->Shutdown();
  auto out = Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].payload.size(), 100u);
  EXPECT_TRUE(out[1].has(kFin));
  EXPECT_EQ(out[1].seg.seq, stack_seq_ + 100);
  EXPECT_EQ(ep->state(), TcpState::kFinWait1);
  AckAll(out);
  EXPECT_EQ(ep->state(), TcpState::kFinWait2);
  // The peer may still send.
  Send(kAck, Bytes(7));
  Send(kAck | kFin);
  out = Take();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().seg.ack, peer_seq_);
  EXPECT_EQ(ep->state(), TcpState::kTimeWait);
  EXPECT_EQ(stack_->time_wait_connections(), 1u);
  // A retransmitted FIN is acknowledged again.
  Send(kAck | kFin, {}, {}, peer_seq_ - 1);
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seg.ack, peer_seq_);
  clock_.Advance(2s);
  EXPECT_EQ(ep->state(), TcpState::kClosed);
  EXPECT_EQ(stack_->connections(), 0u);
  // What the peer sent before its FIN stays readable after the end.
  uint8_t buf[16];
  EXPECT_EQ(ep->Read(buf), 7u);
  EXPECT_TRUE(ep->ReadEof());
}

TEST_F(TcpTest, SimultaneousClose) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  ep->Shutdown();
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  // The peer's FIN crosses ours: it does not acknowledge our FIN yet.
  Send(kAck | kFin);
  EXPECT_EQ(ep->state(), TcpState::kClosing);
  AckAll(out);
  EXPECT_EQ(ep->state(), TcpState::kTimeWait);
}

TEST_F(TcpTest, TimeWaitIsBounded) {
  StackOptions o;
  o.max_time_wait = 2;
  Make(o);
  std::vector<std::shared_ptr<TcpEndpoint>> eps;
  for (int i = 0; i < 3; i++) {
    app_.port = static_cast<uint16_t>(41000 + i);
    requests_.clear();
    auto ep = Connect();
    ASSERT_TRUE(ep);
    ep->Shutdown();
    AckAll(Take());
    Send(kAck | kFin);
    Take();
    EXPECT_EQ(ep->state(), TcpState::kTimeWait);
    eps.push_back(ep);
  }
  EXPECT_EQ(stack_->time_wait_connections(), 2u);
  EXPECT_EQ(eps[0]->state(), TcpState::kClosed);
  EXPECT_EQ(stack_->connections(), 2u);
}

TEST_F(TcpTest, NewSynReplacesTimeWait) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  ep->Shutdown();
  AckAll(Take());
  Send(kAck | kFin);
  Take();
  ASSERT_EQ(ep->state(), TcpState::kTimeWait);
  requests_.clear();
  peer_seq_ += 100000;
  Send(kSyn, {}, SynOptions(1460, 7, true, false));
  EXPECT_EQ(requests_.size(), 1u);
  EXPECT_EQ(ep->state(), TcpState::kClosed);
}

TEST_F(TcpTest, ResetFromThePeer) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  // In the window but not at the next expected byte: a challenge ACK, nothing else.
  Send(kRst, {}, {}, peer_seq_ + 10);
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].has(kAck));
  EXPECT_FALSE(out[0].has(kRst));
  EXPECT_EQ(ep->state(), TcpState::kEstablished);
  // Outside the window: ignored.
  Send(kRst, {}, {}, peer_seq_ + 50'000'000);
  EXPECT_TRUE(Take().empty());
  // A SYN on an open connection: a challenge ACK too.
  Send(kSyn, {}, {}, peer_seq_);
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].has(kSyn));
  // Exactly at the next byte: the connection ends.
  Send(kRst);
  ASSERT_TRUE(ep->error());
  EXPECT_TRUE(ep->error()->Is(std::errc::connection_reset));
  EXPECT_EQ(ep->state(), TcpState::kClosed);
  EXPECT_EQ(ep->Writable(), 0u);
  EXPECT_EQ(stack_->connections(), 0u);
}

TEST_F(TcpTest, AbortSendsReset) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  ep->Abort();
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].has(kRst));
  EXPECT_EQ(out[0].seg.seq, stack_seq_);
  EXPECT_EQ(stack_->connections(), 0u);
}

TEST_F(TcpTest, CloseWithUnreadDataResets) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  Send(kAck, Bytes(10));
  Take();
  ep->Close();
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].has(kRst));
}

TEST_F(TcpTest, DataAfterCloseResets) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  ep->Close();
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].has(kFin));
  AckAll(out);
  EXPECT_EQ(ep->state(), TcpState::kFinWait2);
  Send(kAck, Bytes(10));
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].has(kRst));
  EXPECT_EQ(stack_->connections(), 0u);
}

TEST_F(TcpTest, OrphanedFinWait2IsBounded) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  ep->Close();
  AckAll(Take());
  EXPECT_EQ(ep->state(), TcpState::kFinWait2);
  clock_.Advance(61s);
  EXPECT_EQ(stack_->connections(), 0u);
}

TEST_F(TcpTest, SegmentsForUnknownConnectionsAreReset) {
  peer_seq_ = 7000;
  peer_ack_ = 12345;
  Send(kAck, Bytes(10));
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].has(kRst));
  EXPECT_EQ(out[0].seg.seq, 12345u);
  // A RST to nobody is not answered.
  Send(kRst | kAck);
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(requests_.empty());
}

TEST_F(TcpTest, CompleteWithReset) {
  peer_seq_ = 5000;
  Send(kSyn, {}, SynOptions(1460, 7, true, false));
  ASSERT_EQ(requests_.size(), 1u);
  stack_->CompleteRequest(requests_[0].id, true);
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].has(kRst) && out[0].has(kAck));
  EXPECT_EQ(out[0].seg.ack, 5001u);
  EXPECT_EQ(stack_->inflight(), 0u);
  EXPECT_FALSE(stack_->CreateEndpoint(requests_[0].id));
  // Completed without reset: silence.
  requests_.clear();
  peer_seq_ = 9000;
  app_.port = 40001;
  Send(kSyn, {}, SynOptions(1460, 7, true, false));
  ASSERT_EQ(requests_.size(), 1u);
  stack_->CompleteRequest(requests_[0].id, false);
  EXPECT_TRUE(Take().empty());
}

TEST_F(TcpTest, RequestsBeyondTheLimitAreUnanswered) {
  // 65,535 requests in flight; the next SYN gets nothing, not even a RST.
  for (uint32_t i = 0; i < 65536; i++) {
    app_.ip = IpAddr::V4(10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
    Send(kSyn, {}, SynOptions(1460, 7, true, false), 1000);
  }
  EXPECT_EQ(requests_.size(), 65535u);
  EXPECT_EQ(stack_->inflight(), 65535u);
  EXPECT_EQ(stack_->stats().tcp_syn_over_limit, 1u);
  EXPECT_TRUE(Take().empty());
  // One ends; a new SYN is taken.
  stack_->CompleteRequest(requests_[0].id, false);
  app_.ip = *IpAddr::Parse("10.2.0.1");
  Send(kSyn, {}, SynOptions(1460, 7, true, false), 1000);
  EXPECT_EQ(requests_.size(), 65536u);
}

TEST_F(TcpTest, LostSegmentIsRetransmittedAfterTimeout) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  auto data = Bytes(3000, 5);
  ep->Write(data);
  auto out = Take();
  ASSERT_EQ(out.size(), 3u);
  // Nothing comes back. First a loss probe: the last segment again after two round trips
  // (at least 2 ms; the handshake's took no time here). It restarts the timer.
  clock_.Advance(1ms);
  EXPECT_TRUE(Take().empty());
  clock_.Advance(1ms);
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seg.seq, stack_seq_ + 3000 - 1448);  // the last segment's worth
  EXPECT_EQ(ep->info().loss_probes, 1u);
  // Then the first segment again after the RTO (200 ms minimum here).
  clock_.Advance(199ms);
  EXPECT_TRUE(Take().empty());
  clock_.Advance(1ms);
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seg.seq, stack_seq_);
  EXPECT_EQ(out[0].payload, std::vector<uint8_t>(data.begin(), data.begin() + 1448));
  EXPECT_EQ(ep->info().cwnd, ep->info().mss);  // loss window
  // Backed off: the next one after twice the time.
  clock_.Advance(399ms);
  EXPECT_TRUE(Take().empty());
  clock_.Advance(1ms);
  EXPECT_EQ(Take().size(), 1u);
  // The peer acknowledges the first: slow start sends the rest.
  peer_ack_ = stack_seq_ + 1448;
  Send(kAck);
  out = Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].seg.seq, stack_seq_ + 1448);
  EXPECT_EQ(ep->info().retransmits, 5u);
}

TEST_F(TcpTest, FastRetransmitWithSack) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  ep->Write(Bytes(10 * 1448, 6));
  auto out = Take();
  ASSERT_EQ(out.size(), 10u);
  const uint64_t cwnd_before = ep->info().cwnd;
  // Segment 0 is lost: the peer SACKs 1. The round trip took no time, so neither does the
  // reordering window: segment 0, sent before, is lost.
  const uint32_t s = stack_seq_;
  peer_ack_ = s;
  auto sack = [&](uint32_t right_seg) {
    std::vector<uint8_t> o = {1, 1, 5, 10};
    const uint32_t l = s + 1448, r = s + 1448 * right_seg;
    for (int i = 3; i >= 0; i--) o.push_back(static_cast<uint8_t>(l >> (8 * i)));
    for (int i = 3; i >= 0; i--) o.push_back(static_cast<uint8_t>(r >> (8 * i)));
    return o;
  };
  Send(kAck, {}, sack(2));
  out = Take();
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0].seg.seq, s);  // retransmitted without waiting for the timer
  EXPECT_EQ(out[0].payload.size(), 1448u);
  EXPECT_LT(ep->info().cwnd, cwnd_before);
  EXPECT_EQ(ep->info().cwnd, static_cast<uint64_t>(cwnd_before / 1448.0 * Cubic::kBeta * 1448));
  // The retransmission arrives; everything sent is acknowledged and recovery ends.
  peer_ack_ = s + 10 * 1448;
  Send(kAck);
  Take();
  EXPECT_EQ(ep->info().retransmits, 1u);
}

// In recovery the sender keeps sending as data is delivered, in proportion to the reduced
// window (RFC 6937), rather than stopping until what is in flight falls below it.
TEST_F(TcpTest, RecoverySendsInProportionToWhatIsDelivered) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  ep->Write(Bytes(60 * 1448, 8));
  ASSERT_EQ(Take().size(), 10u);
  // Each of the first ten acknowledged alone: the window grows to twenty segments.
  for (int i = 1; i <= 10; i++) {
    peer_ack_ = stack_seq_ + 1448u * static_cast<uint32_t>(i);
    Send(kAck);
  }
  ASSERT_EQ(Take().size(), 20u);
  // Segment 10 is lost; the peer SACKs the ones after it one by one.
  const uint32_t s = stack_seq_ + 10 * 1448;
  std::vector<int> sent_after;
  for (uint32_t k = 1; k <= 19; k++) {
    std::vector<uint8_t> o = {1, 1, 5, 10};
    for (uint32_t v : {s + 1448, s + 1448 * (k + 1)}) {
      for (int i = 3; i >= 0; i--) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    Send(kAck, {}, o);
    sent_after.push_back(static_cast<int>(Take().size()) + (sent_after.empty() ? 0 : sent_after.back()));
  }
  ASSERT_GE(sent_after[0], 1);  // the retransmission, at once
  // The reduced window is 14 segments (0.7 of 20): each delivery lets out 14 / 20 of a
  // segment, in whole segments. After four: the retransmission and one new segment, while
  // 16 are still in flight (above the window, which alone would let out nothing more).
  EXPECT_EQ(sent_after[3], 2);
  // Once what is in flight falls to the window, it is kept full: 14 sent in all.
  EXPECT_EQ(sent_after.back(), 14);
}

TEST_F(TcpTest, FastRetransmitWithoutSack) {
  auto ep = Connect(SynOptions(1460, 7, false, false));
  ASSERT_TRUE(ep);
  ep->Write(Bytes(10 * 1460, 6));
  auto out = Take();
  ASSERT_EQ(out.size(), 10u);
  const uint32_t s = stack_seq_;
  peer_ack_ = s;
  for (int i = 0; i < 3; i++) Send(kAck);
  out = Take();
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0].seg.seq, s);
  // A partial ACK: the next hole is retransmitted at once.
  peer_ack_ = s + 2 * 1460;
  Send(kAck);
  out = Take();
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0].seg.seq, s + 2 * 1460);
}

TEST_F(TcpTest, PeerZeroWindowIsProbedUntilItOpens) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  ep->Write(Bytes(1448, 1));
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  // Acknowledged with a closed window.
  peer_window_ = 0;
  AckAll(out);
  ep->Write(Bytes(3000, 2));
  EXPECT_TRUE(Take().empty());
  // Probes after the retransmission time, backing off, without data.
  clock_.Advance(200ms);
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload.size(), 0u);
  EXPECT_EQ(out[0].seg.seq, stack_seq_ + 1448 - 1);
  Send(kAck);  // the answer: still closed
  clock_.Advance(399ms);
  EXPECT_TRUE(Take().empty());
  clock_.Advance(1ms);
  EXPECT_EQ(Take().size(), 1u);
  EXPECT_FALSE(ep->error());
  // The window opens: the data flows.
  peer_window_ = 65535;
  Send(kAck);
  out = Take();
  size_t bytes = 0;
  for (auto& o : out) bytes += o.payload.size();
  EXPECT_EQ(bytes, 3000u);
}

TEST_F(TcpTest, OwnZeroWindowAndRecovery) {
  StackOptions o;
  o.rcvbuf = {4096, 4096, 4096};
  o.moderate_rcvbuf = false;
  Make(o);
  auto ep = Connect();
  ASSERT_TRUE(ep);
  Send(kAck, Bytes(1448));
  Send(kAck, Bytes(1448));
  Send(kAck, Bytes(1200));
  auto out = Take();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().seg.window, 0);
  // A probe into the closed window: not taken, answered with the window.
  Send(kAck, Bytes(1), {}, peer_seq_);
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seg.window, 0);
  EXPECT_EQ(out[0].seg.ack, peer_seq_);
  EXPECT_EQ(ep->Readable(), 4096u);
  // Reading opens the window: an update goes out unasked.
  std::vector<uint8_t> buf(4096);
  ASSERT_EQ(ep->Read(buf), 4096u);
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(ep->info().rcv_wscale, 0);  // a 4 KiB buffer needs no scaling
  EXPECT_EQ(out[0].seg.window, 4096);
  Send(kAck, Bytes(100));
  EXPECT_EQ(ep->Readable(), 100u);
}

TEST_F(TcpTest, RetransmissionGivesUp) {
  StackOptions o;
  o.max_retransmits = 3;
  Make(o);
  auto ep = Connect();
  ASSERT_TRUE(ep);
  ep->Write(Bytes(100));
  for (int i = 0; i < 50 && !ep->error(); i++) clock_.Advance(1s);
  ASSERT_TRUE(ep->error());
  EXPECT_TRUE(ep->error()->Is(std::errc::timed_out));
  auto out = Take();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().has(kRst));
}

TEST_F(TcpTest, KeepAliveIsOffByDefault) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  clock_.Advance(std::chrono::hours(3));
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(ep->state(), TcpState::kEstablished);
  Send(kAck);
  ep->SetKeepAlive(true, 10s, 1s, 2);
  clock_.Advance(9s);
  EXPECT_TRUE(Take().empty());
  clock_.Advance(1s);
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seg.seq, stack_seq_ - 1);
  clock_.Advance(1s);
  EXPECT_EQ(Take().size(), 1u);
  EXPECT_FALSE(ep->error());
  clock_.Advance(1s);
  EXPECT_TRUE(ep->error());
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].has(kRst));
}

TEST_F(TcpTest, MemoryIsBounded) {
  StackOptions o;
  o.memory_limit = 64 * 1024;
  Make(o);
  auto ep = Connect();
  ASSERT_TRUE(ep);
  peer_window_ = 0;
  Send(kAck);
  auto big = Bytes(200 * 1024);
  EXPECT_EQ(ep->Write(big), 64u * 1024u);
  EXPECT_EQ(ep->Write(big), 0u);
  EXPECT_LE(stack_->memory_in_use(), 64u * 1024u);
}

TEST_F(TcpTest, FullPoolMakesWritesWaitForReleasedMemory) {
  StackOptions o;
  o.memory_limit = 64 * 1024;
  Make(o);
  auto ep = Connect();
  ASSERT_TRUE(ep);
  uint32_t events = 0;
  ep->SetObserver([&](uint32_t e) { events |= e; });
  auto big = Bytes(200 * 1024);
  EXPECT_EQ(ep->Write(big), 64u * 1024u);
  // Nothing more fits: not writable (a writer waits instead of trying again at once).
  EXPECT_EQ(ep->Writable(), 0u);
  EXPECT_EQ(ep->Write(big), 0u);
  // Acknowledgments release chunks: writable again, and told so.
  events = 0;
  for (int i = 0; i < 20 && ep->Writable() == 0; i++) AckAll(Take());
  EXPECT_GT(ep->Writable(), 0u);
  EXPECT_TRUE(events & TcpEndpoint::kWritable);
  EXPECT_GT(ep->Write(big), 0u);
  ep->SetObserver(nullptr);
}

// Saves and restores the fixture's peer so that a test can drive two connections.
struct PeerSide {
  SockAddr app;
  uint32_t seq, ack, stack_seq;
};

TEST_F(TcpTest, WindowHeldDownByThePoolReopensWhenMemoryIsReleased) {
  StackOptions o;
  o.memory_limit = 64 * 1024;
  Make(o);
  auto save = [&] { return PeerSide{app_, peer_seq_, peer_ack_, stack_seq_}; };
  auto load = [&](const PeerSide& p) {
    app_ = p.app;
    peer_seq_ = p.seq;
    peer_ack_ = p.ack;
    stack_seq_ = p.stack_seq;
  };
  // B fills the pool with data its peer's closed window keeps.
  app_.port = 41001;
  auto b = Connect();
  ASSERT_TRUE(b);
  peer_window_ = 0;
  Send(kAck);
  ASSERT_EQ(b->Write(Bytes(64 * 1024)), 64u * 1024u);
  Take();
  const PeerSide side_b = save();
  // A opens with no memory to offer: a zero window.
  app_.port = 41000;
  requests_.clear();
  peer_window_ = 65535;
  auto a = Connect();
  ASSERT_TRUE(a);
  EXPECT_EQ(synack_.seg.window, 0);
  const PeerSide side_a = save();
  // B's peer opens its window and takes everything: B's chunks go back to the pool.
  load(side_b);
  Send(kAck);
  // A tells its peer, unasked, that its window is open.
  bool update = false;
  for (int i = 0; i < 20 && !update; i++) {
    std::vector<Out> mine;
    for (auto& x : Take()) {
      if (x.seg.dst_port == 41001) mine.push_back(x);
      if (x.seg.dst_port == 41000 && x.seg.window > 0) update = true;
    }
    AckAll(mine);
  }
  EXPECT_TRUE(update);
  EXPECT_GT(a->info().rcv_wnd, 0u);
  // And A takes data again.
  load(side_a);
  Send(kAck | kPsh, Bytes(1000));
  EXPECT_EQ(a->Readable(), 1000u);
}

TEST_F(TcpTest, IdleConnectionKeepsNoChunksAfterTraffic) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  Send(kAck | kPsh, Bytes(3000));
  std::vector<uint8_t> buf(4000);
  ASSERT_EQ(ep->Read(buf), 3000u);
  ASSERT_EQ(ep->Write(Bytes(5000)), 5000u);
  AckAll(Take());
  EXPECT_EQ(stack_->memory_in_use(), 0u);
  // And it still carries data after that, both ways.
  Send(kAck | kPsh, Bytes(100, 7));
  ASSERT_EQ(ep->Read(buf), 100u);
  EXPECT_EQ(buf[1], Bytes(100, 7)[1]);
  ASSERT_EQ(ep->Write(Bytes(100)), 100u);
  auto out = Take();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().payload, Bytes(100));
  AckAll(out);
  EXPECT_EQ(stack_->memory_in_use(), 0u);
}

TEST_F(TcpTest, ZeroWindowAfterCloseIsBounded) {
  // The peer answers every probe with a closed window. A connection the application
  // closed gives up after the FIN-WAIT-2 time; one it still holds keeps probing.
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "held");
    Make({});
    requests_.clear();
    peer_window_ = 65535;
    auto ep = Connect();
    ASSERT_TRUE(ep);
    peer_window_ = 0;
    Send(kAck);
    ASSERT_EQ(ep->Write(Bytes(3000)), 3000u);
    if (closed) ep->Close();
    for (int s = 0; s < 600 && !ep->error(); s++) {
      clock_.Advance(1s);
      for (auto& o : Take()) {
        if (!o.has(kRst)) Send(kAck);
      }
    }
    if (closed) {
      ASSERT_TRUE(ep->error());
      EXPECT_TRUE(ep->error()->Is(std::errc::timed_out));
      EXPECT_EQ(stack_->connections(), 0u);
      EXPECT_EQ(stack_->memory_in_use(), 0u);
    } else {
      EXPECT_FALSE(ep->error());
      EXPECT_EQ(ep->state(), TcpState::kEstablished);
    }
  }
}

TEST_F(TcpTest, StrayOldSegmentDoesNotMoveTheTimestamp) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  Send(kAck | kPsh, Bytes(1000));
  std::vector<uint8_t> buf(1000);
  ASSERT_EQ(ep->Read(buf), 1000u);
  Take();
  // An old duplicate with a timestamp far ahead: answered, its timestamp not remembered.
  const uint32_t real_ts = peer_tsval_;
  peer_tsval_ = real_ts + 1'000'000;
  Send(kAck, Bytes(10), {}, peer_seq_ - 1000);
  Take();
  // The real peer's next segments still pass.
  peer_tsval_ = real_ts + 1;
  Send(kAck | kPsh, Bytes(100));
  EXPECT_EQ(ep->Readable(), 100u);
  auto out = Take();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().seg.opts.ts_ecr, real_ts + 1);
}

TEST_F(TcpTest, SegmentBeforeTheInitialSequenceNumberIsNoData) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  Send(kAck, Bytes(10), {}, peer_seq_ - 3'000'000);
  EXPECT_EQ(ep->Readable(), 0u);
  Send(kAck | kPsh, Bytes(10, 3));
  std::vector<uint8_t> buf(20);
  ASSERT_EQ(ep->Read(buf), 10u);
  buf.resize(10);
  EXPECT_EQ(buf, Bytes(10, 3));
}

TEST_F(TcpTest, SegmentsWithSackBlocksFitTheMtu) {
  for (bool ts : {true, false}) {
    SCOPED_TRACE(ts ? "timestamps" : "no timestamps");
    Make({});
    requests_.clear();
    auto ep = Connect(SynOptions(1460, 7, true, ts, 1000));
    ASSERT_TRUE(ep);
    // Holes in what the peer sent: every segment of ours carries SACK blocks.
    for (int i = 0; i < 4; i++) Send(kAck, Bytes(10), {}, peer_seq_ + 100 + 50 * i);
    Take();
    ASSERT_EQ(ep->Write(Bytes(20000)), 20000u);
    size_t payload = 0;
    for (auto& p : link_.packets) {
      EXPECT_LE(p.size(), 1500u);
      auto o = ParseOut(p);
      ASSERT_TRUE(o);
      EXPECT_GT(o->seg.opts.sack_count, 0);
      payload += o->payload.size();
    }
    EXPECT_GT(payload, 0u);
  }
}

// A SYN may announce an MSS too small for the options that go with every segment; the
// segments sent for it still fit the link and carry all the data.
TEST_F(TcpTest, TinyPeerMssIsRaisedToTheFloor) {
  struct Case {
    const char* app;
    const char* dst;
    uint16_t mss;
    bool ts;
    uint32_t want_mss;
  };
  const Case cases[] = {
      {"10.0.0.2", "93.184.216.34", 1, true, 536 - 12},  {"10.0.0.2", "93.184.216.34", 8, true, 536 - 12},
      {"10.0.0.2", "93.184.216.34", 11, true, 536 - 12}, {"10.0.0.2", "93.184.216.34", 12, true, 536 - 12},
      {"10.0.0.2", "93.184.216.34", 100, false, 536},    {"10.0.0.2", "93.184.216.34", 600, true, 600 - 12},
      {"fd00::2", "2001:db8::1", 8, true, 1220 - 12},    {"fd00::2", "2001:db8::1", 536, false, 1220},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.app << " mss " << c.mss << (c.ts ? " with timestamps" : ""));
    Make({});
    requests_.clear();
    app_ = SockAddr{*IpAddr::Parse(c.app), 40000};
    dst_ = SockAddr{*IpAddr::Parse(c.dst), 443};
    auto ep = Connect(SynOptions(c.mss, 7, true, c.ts, 1000));
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->info().mss, c.want_mss);
    const auto data = Bytes(8000, 3);
    ASSERT_EQ(ep->Write(data), data.size());
    std::vector<uint8_t> got;
    for (int round = 0; round < 50 && got.size() < data.size(); round++) {
      for (auto& p : link_.packets) EXPECT_LE(p.size(), 1500u);
      auto out = Take();
      for (auto& o : out) {
        EXPECT_LE(o.payload.size(), c.want_mss);
        got.insert(got.end(), o.payload.begin(), o.payload.end());
      }
      AckAll(out);
    }
    EXPECT_EQ(got, data);
  }
}

TEST_F(TcpTest, TcpToGroupAddressesIsDropped) {
  const char* groups[] = {"224.0.0.1", "239.255.255.250", "255.255.255.255", "ff02::1"};
  for (const char* g : groups) {
    SCOPED_TRACE(g);
    dst_ = SockAddr{*IpAddr::Parse(g), 80};
    app_ = SockAddr{*IpAddr::Parse(dst_.ip.is_v6() ? "fd00::2" : "10.0.0.2"), 40000};
    Send(kSyn, {}, SynOptions(1460, 7, true, false));
    Send(kAck, Bytes(10));  // would be reset if it were unicast
    EXPECT_TRUE(requests_.empty());
    EXPECT_TRUE(Take().empty());
  }
}

TEST_F(TcpTest, ChallengeAcksAreRateLimited) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  Take();
  // Resets in the window but not at the next byte: at most ten answers per five seconds.
  for (int i = 0; i < 50; i++) Send(kRst, {}, {}, peer_seq_ + 10 + i);
  EXPECT_EQ(Take().size(), 10u);
  clock_.Advance(5s);
  Send(kSyn, {}, {}, peer_seq_);
  EXPECT_EQ(Take().size(), 1u);
  EXPECT_EQ(ep->state(), TcpState::kEstablished);
}

TEST_F(TcpTest, AcknowledgmentFarBelowTheWindowIsDropped) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  // Older than the largest window the peer ever offered: data not taken, a challenge sent.
  const uint32_t real_ack = peer_ack_;
  peer_ack_ = real_ack - 20'000'000;
  Send(kAck | kPsh, Bytes(10));
  EXPECT_EQ(ep->Readable(), 0u);
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seg.ack, peer_seq_ - 10);
  // Within the range the data is taken.
  peer_ack_ = real_ack;
  Send(kAck | kPsh, Bytes(10), {}, peer_seq_ - 10);
  EXPECT_EQ(ep->Readable(), 10u);
}

TEST_F(TcpTest, ResetDoesNotEndTimeWait) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  ep->Shutdown();
  AckAll(Take());
  Send(kAck | kFin);
  Take();
  ASSERT_EQ(ep->state(), TcpState::kTimeWait);
  Send(kRst);
  EXPECT_EQ(ep->state(), TcpState::kTimeWait);
  EXPECT_EQ(stack_->time_wait_connections(), 1u);
  clock_.Advance(2s);
  EXPECT_EQ(ep->state(), TcpState::kClosed);
  EXPECT_FALSE(ep->error());
}

// A SACK option for the given segment ranges [from, to) of 1460 bytes from `base`.
std::vector<uint8_t> SackSegsAt(uint32_t base, std::vector<std::pair<int, int>> blocks) {
  std::vector<uint8_t> o = {1, 1, 5, static_cast<uint8_t>(2 + 8 * blocks.size())};
  for (auto [from, to] : blocks) {
    const uint32_t l = base + 1460u * static_cast<uint32_t>(from), r = base + 1460u * static_cast<uint32_t>(to);
    for (int i = 3; i >= 0; i--) o.push_back(static_cast<uint8_t>(l >> (8 * i)));
    for (int i = 3; i >= 0; i--) o.push_back(static_cast<uint8_t>(r >> (8 * i)));
  }
  return o;
}

bool SentSeq(const std::vector<Out>& out, uint32_t seq) {
  for (auto& o : out) {
    if (o.seg.seq == seq && !o.payload.empty()) return true;
  }
  return false;
}

TEST_F(TcpTest, ScoreboardSurvivesATimeout) {
  auto ep = Connect(SynOptions(1460, 7, true, false));
  ASSERT_TRUE(ep);
  ASSERT_EQ(ep->Write(Bytes(10 * 1460)), 10u * 1460u);
  ASSERT_EQ(Take().size(), 10u);
  const uint32_t s = stack_seq_;
  peer_ack_ = s;
  Send(kAck, {}, SackSegsAt(s, {{1, 3}}));
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);  // segment 0, found lost at once with a round trip of zero
  EXPECT_EQ(out[0].seg.seq, s);
  // That copy is lost too and nothing else arrives: the timer fires, after the lower floor
  // (10 ms) as the peer holds data out of order.
  clock_.Advance(9ms);
  EXPECT_TRUE(Take().empty());
  clock_.Advance(1ms);
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seg.seq, s);
  // Segment 0 arrives. The peer's ACK repeats no blocks (a receiver with more holes than
  // blocks per ACK reports the latest ones): what it reported holding is not sent again.
  peer_ack_ = s + 1460;
  Send(kAck);
  out = Take();
  ASSERT_FALSE(out.empty());
  EXPECT_FALSE(SentSeq(out, s + 1460));
  EXPECT_FALSE(SentSeq(out, s + 2 * 1460));
  EXPECT_TRUE(SentSeq(out, s + 3 * 1460));
}

TEST_F(TcpTest, LostRetransmissionIsSentAgainWithoutATimeout) {
  auto ep = Connect(SynOptions(1460, 7, true, false));
  ASSERT_TRUE(ep);
  ASSERT_EQ(ep->Write(Bytes(40 * 1460)), 40u * 1460u);
  ASSERT_EQ(Take().size(), 10u);
  const uint32_t s = stack_seq_;
  peer_ack_ = s;
  // Segment 0 lost: fast retransmit once three segments above it are SACKed.
  Send(kAck, {}, SackSegsAt(s, {{1, 2}}));
  Send(kAck, {}, SackSegsAt(s, {{1, 3}}));
  Send(kAck, {}, SackSegsAt(s, {{1, 4}}));
  auto out = Take();
  ASSERT_TRUE(SentSeq(out, s));
  // The rest of the flight and new data sent after the retransmission arrive; the
  // retransmission does not: it is sent again at once.
  std::vector<Out> all = out;
  for (int to = 5; to <= 14; to++) {
    Send(kAck, {}, SackSegsAt(s, {{1, to}}));
    auto more = Take();
    all.insert(all.end(), more.begin(), more.end());
  }
  int copies = 0;
  for (auto& o : all) copies += (o.seg.seq == s && !o.payload.empty()) ? 1 : 0;
  EXPECT_EQ(copies, 2);
  EXPECT_GE(stack_->stats().tcp_lost_retransmits, 1u);
  EXPECT_EQ(stack_->stats().tcp_timeouts, 0u);
}

TEST_F(TcpTest, LostLastSegmentIsFoundByTheRetransmissionAfterIt) {
  auto ep = Connect(SynOptions(1460, 7, true, false));
  ASSERT_TRUE(ep);
  ASSERT_EQ(ep->Write(Bytes(8 * 1460)), 8u * 1460u);
  ASSERT_EQ(Take().size(), 8u);
  const uint32_t s = stack_seq_;
  // Segment 0 acknowledged, 1 lost, 2..6 SACKed, the last one (7) lost too.
  peer_ack_ = s + 1460;
  Send(kAck);
  Take();
  for (int to = 3; to <= 7; to++) Send(kAck, {}, SackSegsAt(s, {{2, to}}));
  auto out = Take();
  EXPECT_TRUE(SentSeq(out, s + 1460));
  EXPECT_FALSE(SentSeq(out, s + 7 * 1460));
  // The retransmission of 1, sent after 7, arrives while 7 has not: 7 is sent again without
  // waiting for the timer.
  peer_ack_ = s + 7 * 1460;
  Send(kAck);
  out = Take();
  EXPECT_TRUE(SentSeq(out, s + 7 * 1460));
  EXPECT_EQ(stack_->stats().tcp_timeouts, 0u);
}

TEST_F(TcpTest, AcknowledgmentsCountWhileOurWindowIsZero) {
  StackOptions o;
  o.rcvbuf = {4096, 4096, 4096};
  o.moderate_rcvbuf = false;
  Make(o);
  auto ep = Connect();
  ASSERT_TRUE(ep);
  Send(kAck, Bytes(1448));
  Send(kAck, Bytes(1448));
  Send(kAck, Bytes(1200));
  Take();
  ASSERT_EQ(ep->info().rcv_wnd, 0u);
  ASSERT_EQ(ep->Write(Bytes(1000)), 1000u);
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  // The peer's segment lies past our (closed) window, as after a loss of its own data; its
  // acknowledgment still counts.
  peer_ack_ = stack_seq_ + 1000;
  Send(kAck, {}, {}, peer_seq_ + 3000);
  EXPECT_EQ(ep->Writable(), ep->info().sndbuf);
}

TEST_F(TcpTest, BareAckAtTheRightEdgeCounts) {
  StackOptions o;
  o.rcvbuf = {4096, 4096, 4096};
  o.moderate_rcvbuf = false;
  Make(o);
  auto ep = Connect();
  ASSERT_TRUE(ep);
  ASSERT_EQ(ep->Write(Bytes(1000)), 1000u);
  Take();
  // The peer filled our window exactly but its first segment was lost: its next bare ACK
  // sits at the window's right edge and acknowledges our data.
  const uint32_t edge = peer_seq_ + static_cast<uint32_t>(ep->info().rcv_wnd);
  Send(kAck, Bytes(1000), {}, edge - 1000);
  Take();
  peer_ack_ = stack_seq_ + 1000;
  Send(kAck, {}, {}, edge);
  EXPECT_EQ(ep->Writable(), ep->info().sndbuf);
}

TEST_F(TcpTest, CloseAbortsEverything) {
  auto ep = Connect();
  ASSERT_TRUE(ep);
  ep->Write(Bytes(100));
  Take();
  stack_->Close();
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].has(kRst));
  EXPECT_TRUE(ep->error());
  EXPECT_EQ(ep->Write(Bytes(1)), 0u);
  stack_.reset();  // the endpoint outlives the stack
  uint8_t b[4];
  EXPECT_EQ(ep->Read(b), 0u);
}

TEST(Cubic, DecreaseAndRegrowth) {
  base::ManualClock clock;
  Cubic c(1000);
  EXPECT_EQ(c.cwnd(), 10000u);
  // Slow start: one segment more per segment acknowledged.
  for (int i = 0; i < 990; i++) c.OnAck(1000, clock.Now(), 100ms, true);
  EXPECT_EQ(c.cwnd(), 1'000'000u);
  // Not limited by the window: no growth.
  c.OnAck(1000, clock.Now(), 100ms, false);
  EXPECT_EQ(c.cwnd(), 1'000'000u);
  c.OnLoss(clock.Now());
  EXPECT_EQ(c.cwnd(), 700'000u);
  EXPECT_EQ(c.ssthresh(), 700'000u);
  // Concave growth back towards the old maximum, reached about K seconds after the loss,
  // then convex growth past it (a 100 ms round trip, acknowledgments spread over it).
  const double k = std::cbrt(1000.0 * (1 - Cubic::kBeta) / Cubic::kC);
  uint64_t at_half_k = 0;
  const int steps = static_cast<int>(k * 1.5 * 100);
  for (int i = 1; i <= steps; i++) {
    clock.Advance(10ms);
    const uint64_t w = c.cwnd() / 10;
    for (uint64_t a = 0; a < w; a += 1000) c.OnAck(1000, clock.Now(), 100ms, true);
    if (i == static_cast<int>(k * 50)) at_half_k = c.cwnd();
  }
  EXPECT_GT(at_half_k, 850'000u);
  EXPECT_LT(at_half_k, 1'000'000u);
  EXPECT_GT(c.cwnd(), 1'000'000u);
  c.OnTimeout(clock.Now());
  EXPECT_EQ(c.cwnd(), 1000u);
}

}  // namespace
}  // namespace platform::netstack
