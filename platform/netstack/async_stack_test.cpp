// The async layer: connection requests on tasks, endpoints as stream connections, waits
// and back-pressure, driven by packet vectors from the test thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/testing/testing.h"
#include "platform/netstack/async_stack.h"
#include "platform/netstack/test_peer.h"

namespace platform::netstack {
namespace {

using namespace std::chrono_literals;
using namespace testpeer;
namespace asio = boost::asio;

// The value of an ended task whose coroutine returns a Result.
template <class T>
T Get(const base::Task<T>& t) {
  auto r = t.Take();
  if (!r) {
    ADD_FAILURE() << r.error().Text();
    return T(base::Fail("task failed"));
  }
  return std::move(*r);
}

// A peer speaking to the stack through Deliver, reading its answers from the capture. The
// stack's handlers and timers run on the test loop.
class AsyncPeer {
 public:
  AsyncPeer(AsyncStack& stack, Capture& link, base::testkit::Loop& loop) : stack_(stack), link_(link), loop_(loop) {}

  void Send(uint8_t flags, const std::vector<uint8_t>& payload = {}, uint16_t window = 65535) {
    stack_.Deliver(MakeTcp(app, dst, seq, (flags & kAck) ? ack : 0, flags, window,
                           (flags & kSyn) ? SynOptions(1460, 7, true, false) : std::vector<uint8_t>{}, payload));
    seq += static_cast<uint32_t>(payload.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
  }
  // The next segment from the stack once the loop has run what is ready, or nothing.
  std::optional<Out> Next() {
    loop_.RunUntilIdle();
    std::optional<Out> out;
    {
      std::lock_guard lk(link_.mu);
      if (!link_.packets.empty()) {
        out = ParseOut(link_.packets.front());
        link_.packets.pop_front();
      }
    }
    if (out) {
      const uint32_t end =
          out->seg.seq + static_cast<uint32_t>(out->payload.size()) + ((out->seg.flags & (kSyn | kFin)) ? 1 : 0);
      if (out->has(kSyn) || static_cast<int32_t>(end - ack) > 0) ack = end;
    }
    return out;
  }
  // SYN, SYN-ACK, ACK.
  bool Connect() {
    Send(kSyn);
    auto synack = Next();
    if (!synack || !synack->has(kSyn)) return false;
    Send(kAck);
    return true;
  }

  SockAddr app{*IpAddr::Parse("10.0.0.2"), 40000};
  SockAddr dst{*IpAddr::Parse("10.9.9.9"), 7};
  uint32_t seq = 100;
  uint32_t ack = 0;

 private:
  AsyncStack& stack_;
  Capture& link_;
  base::testkit::Loop& loop_;
};

// Echoes every connection until its end of stream, then half-closes and completes.
asio::awaitable<void> Echo(TcpForwardRequest req) {
  base::Context ctx;
  auto conn = co_await req.CreateEndpoint(ctx);
  if (!conn) {
    req.Complete(true);
    co_return;
  }
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await (*conn)->Read(ctx, buf);
    if (!n) break;
    auto w = co_await (*conn)->Write(ctx, std::span<const uint8_t>(buf.data(), *n));
    if (!w) break;
  }
  (*conn)->Close();
  req.Complete(false);
}

class AsyncStackTest : public ::testing::Test {
 protected:
  AsyncStackTest() : stack_(AsyncStack::Create(&link_, {}, clock_)), peer_(*stack_, link_, loop_) {}
  ~AsyncStackTest() override {
    stack_->Close();
    loop_.RunUntilIdle();
  }

  base::testkit::Loop loop_;
  base::ManualClock& clock_ = loop_.clock();
  Capture link_;
  std::shared_ptr<AsyncStack> stack_;
  AsyncPeer peer_;
};

TEST_F(AsyncStackTest, EchoesAndCloses) {
  stack_->SetTcpHandler(Echo);
  ASSERT_TRUE(peer_.Connect());
  auto data = Bytes(3000, 3);
  peer_.Send(kAck | kPsh, data);
  std::vector<uint8_t> echoed;
  while (echoed.size() < data.size()) {
    auto o = peer_.Next();
    ASSERT_TRUE(o);
    echoed.insert(echoed.end(), o->payload.begin(), o->payload.end());
  }
  EXPECT_EQ(echoed, data);
  peer_.Send(kAck);
  peer_.Send(kAck | kFin);
  // The handler sees the end of stream and closes: a FIN comes back.
  bool fin = false;
  for (int i = 0; i < 5 && !fin; i++) {
    auto o = peer_.Next();
    ASSERT_TRUE(o);
    fin = o->has(kFin);
  }
  ASSERT_TRUE(fin);
  peer_.Send(kAck);
  loop_.RunUntilIdle();
  EXPECT_EQ(stack_->RunningHandlers(), 0u);
  EXPECT_EQ(stack_->Inflight(), 0u);
  EXPECT_EQ(stack_->Connections(), 0u);
}

TEST_F(AsyncStackTest, NoHandlerRefuses) {
  peer_.Send(kSyn);
  auto o = peer_.Next();
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->has(kRst));
}

asio::awaitable<void> Refuse(TcpForwardRequest req) {
  req.Complete(true);
  co_return;
}

TEST_F(AsyncStackTest, HandlerRefusesWithReset) {
  stack_->SetTcpHandler(Refuse);
  peer_.Send(kSyn);
  auto o = peer_.Next();
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->has(kRst));
  EXPECT_EQ(o->seg.ack, peer_.seq);
  loop_.RunUntilIdle();
  EXPECT_EQ(stack_->Inflight(), 0u);
}

// Hands the connection to the test through a channel.
struct Handoff {
  std::mutex mu;
  std::shared_ptr<TcpConn> conn;
  std::optional<base::Error> error;
  std::optional<TcpForwardRequest> req;
};
Handoff* g_handoff = nullptr;

asio::awaitable<void> Keep(TcpForwardRequest req) {
  base::Context ctx;
  auto conn = co_await req.CreateEndpoint(ctx);
  std::lock_guard lk(g_handoff->mu);
  if (conn) {
    g_handoff->conn = *conn;
  } else {
    g_handoff->error = conn.error();
  }
  g_handoff->req.emplace(std::move(req));
}

class AsyncConnTest : public AsyncStackTest {
 protected:
  AsyncConnTest() {
    g_handoff = &handoff_;
    stack_->SetTcpHandler(Keep);
  }
  ~AsyncConnTest() override { g_handoff = nullptr; }
  std::shared_ptr<TcpConn> Open() {
    if (!peer_.Connect()) return nullptr;
    loop_.RunUntilIdle();  // the handler's endpoint sees the end of the handshake
    std::lock_guard lk(handoff_.mu);
    return handoff_.conn;
  }
  Handoff handoff_;
};

TEST_F(AsyncConnTest, AddressesAndReads) {
  auto c = Open();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->LocalAddr().String(), "10.9.9.9:7");
  EXPECT_EQ(c->RemoteAddr().String(), "10.0.0.2:40000");
  EXPECT_EQ(c->RemoteAddr().network, "tcp");
  // A read waits for data.
  auto read = [](std::shared_ptr<TcpConn> c) -> asio::awaitable<base::Result<std::string>> {
    std::vector<uint8_t> buf(100);
    base::Context ctx;
    auto n = co_await c->Read(ctx, buf);
    if (!n) co_return base::Fail(n.error());
    co_return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
  };
  auto t = loop_.Spawn(read(c));
  peer_.Send(kAck | kPsh, {'h', 'i'});
  loop_.RunUntilIdle();
  ASSERT_TRUE(t.Done());
  auto r = Get(t);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "hi");
  // The peer's FIN: end of stream.
  peer_.Send(kAck | kFin);
  auto t2 = loop_.Spawn(read(c));
  loop_.RunUntilIdle();
  ASSERT_TRUE(t2.Done());
  auto r2 = Get(t2);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(base::IsEof(r2.error()));
}

TEST_F(AsyncConnTest, ReadDeadlineAndCancel) {
  auto c = Open();
  ASSERT_TRUE(c);
  auto read = [](std::shared_ptr<TcpConn> c, base::Context ctx) -> asio::awaitable<base::Result<size_t>> {
    std::vector<uint8_t> buf(100);
    auto n = co_await c->Read(ctx, buf);
    co_return n;
  };
  c->SetReadDeadline(clock_.Now() + 5s);
  auto t = loop_.Spawn(read(c, base::Context()));
  loop_.RunUntilIdle();
  ASSERT_GE(clock_.Pending(), 1u);
  loop_.Advance(5s);
  loop_.RunUntilIdle();
  ASSERT_TRUE(t.Done());
  auto r = Get(t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kTimeout));
  EXPECT_EQ(r.error().Text(), "read tcp 10.9.9.9:7->10.0.0.2:40000: i/o timeout");
  c->SetReadDeadline(std::nullopt);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto t2 = loop_.Spawn(read(c, ctx));
  cancel();
  loop_.RunUntilIdle();
  ASSERT_TRUE(t2.Done());
  auto r2 = Get(t2);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().Is(base::ErrorKind::kCancelled));
}

// WaitReadable returns once a read would not wait: data, the read deadline, Close; a
// cancelled context fails it.
TEST_F(AsyncConnTest, WaitReadableEndsWhenAReadWouldNotWait) {
  auto c = Open();
  ASSERT_TRUE(c);
  auto wait = [](std::shared_ptr<TcpConn> c, base::Context ctx) -> asio::awaitable<base::Result<void>> {
    auto r = co_await c->WaitReadable(ctx);
    co_return r;
  };
  auto t = loop_.Spawn(wait(c, base::Context()));
  loop_.RunUntilIdle();
  EXPECT_FALSE(t.Done());
  peer_.Send(kAck | kPsh, {'h', 'i'});
  loop_.RunUntilIdle();
  ASSERT_TRUE(t.Done());
  ASSERT_TRUE(Get(t));
  std::vector<uint8_t> buf(100);
  base::Context rctx;
  auto n = base::testkit::RunCo(c->Read(rctx, buf));
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 2u);

  c->SetReadDeadline(clock_.Now() + 5s);
  auto t2 = loop_.Spawn(wait(c, base::Context()));
  loop_.RunUntilIdle();
  ASSERT_GE(clock_.Pending(), 1u);
  loop_.Advance(5s);
  loop_.RunUntilIdle();
  ASSERT_TRUE(t2.Done());
  ASSERT_TRUE(Get(t2));
  c->SetReadDeadline(std::nullopt);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto t3 = loop_.Spawn(wait(c, ctx));
  cancel();
  loop_.RunUntilIdle();
  ASSERT_TRUE(t3.Done());
  auto r3 = Get(t3);
  ASSERT_FALSE(r3.has_value());
  EXPECT_TRUE(r3.error().Is(base::ErrorKind::kCancelled));

  auto t4 = loop_.Spawn(wait(c, base::Context()));
  loop_.RunUntilIdle();
  EXPECT_FALSE(t4.Done());
  c->Close();
  loop_.RunUntilIdle();
  ASSERT_TRUE(t4.Done());
  ASSERT_TRUE(Get(t4));
}

// TryRead takes what the stack holds without waiting and leaves the rest; it returns 0 when
// a read would wait or fail, and the read that follows tells which.
TEST_F(AsyncConnTest, TryReadTakesWhatIsThereAndNeverWaits) {
  auto c = Open();
  ASSERT_TRUE(c);
  std::vector<uint8_t> buf(4);
  EXPECT_EQ(c->TryRead(buf), 0u);
  // Delivery is synchronous: the segment is in the stack once Send returns.
  peer_.Send(kAck | kPsh, {'a', 'b', 'c', 'd', 'e', 'f'});
  ASSERT_EQ(c->TryRead(buf), 4u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "abcd");
  ASSERT_EQ(c->TryRead(buf), 2u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2), "ef");
  EXPECT_EQ(c->TryRead(buf), 0u);
  // Past the read deadline queued data stays for the read that reports the timeout.
  peer_.Send(kAck | kPsh, {'g', 'h'});
  c->SetReadDeadline(clock_.Now());
  base::Context rctx;
  EXPECT_EQ(c->TryRead(buf), 0u);
  auto late = base::testkit::RunCo(c->Read(rctx, buf));
  ASSERT_TRUE(late);
  ASSERT_FALSE(late->has_value());
  EXPECT_TRUE(late->error().Is(base::ErrorKind::kTimeout));
  c->SetReadDeadline(std::nullopt);
  ASSERT_EQ(c->TryRead(buf), 2u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2), "gh");
  // After the peer's FIN there is nothing to take, and the next read says end of stream.
  peer_.Send(kAck | kFin);
  auto eof = base::testkit::RunCo(c->Read(rctx, buf));
  ASSERT_TRUE(eof);
  ASSERT_FALSE(eof->has_value());
  EXPECT_TRUE(base::IsEof(eof->error()));
  EXPECT_EQ(c->TryRead(buf), 0u);
}

TEST_F(AsyncConnTest, WriteWaitsForTheWindow) {
  auto c = Open();
  ASSERT_TRUE(c);
  // The peer closes its window; a write larger than the send buffer must wait.
  peer_.Send(kAck, {}, 0);
  auto write = [](std::shared_ptr<TcpConn> c) -> asio::awaitable<base::Result<void>> {
    std::vector<uint8_t> data(3 << 20, 7);
    base::Context ctx;
    auto r = co_await c->Write(ctx, data);
    co_return r;
  };
  auto t = loop_.Spawn(write(c));
  loop_.RunUntilIdle();
  EXPECT_FALSE(t.Done());
  EXPECT_FALSE(t.Done());
  // Open the window and acknowledge as data comes, until the write finishes.
  uint64_t got = 0;
  peer_.Send(kAck, {}, 65535);
  for (int i = 0; i < 100000 && !t.Done(); i++) {
    auto o = peer_.Next();
    if (!o) {
      peer_.Send(kAck, {}, 65535);
      continue;
    }
    got += o->payload.size();
    peer_.Send(kAck, {}, 65535);
  }
  loop_.RunUntilIdle();
  ASSERT_TRUE(t.Done());
  EXPECT_TRUE(Get(t));
  // The write ended once the rest fitted into the send buffer.
  EXPECT_GE(got + c->Info().sndbuf, 3u << 20);
  EXPECT_GT(got, 0u);
}

TEST_F(AsyncConnTest, GatherWriteKeepsOrderAndWaitsForRoom) {
  auto c = Open();
  ASSERT_TRUE(c);
  // Parts of many sizes (empty ones among them), more in all than the send buffer holds.
  std::vector<std::vector<uint8_t>> parts;
  std::vector<uint8_t> all;
  for (size_t i = 0; all.size() < (3u << 20); i++) {
    std::vector<uint8_t> p((i * 7919) % 90000);
    for (size_t j = 0; j < p.size(); j++) p[j] = static_cast<uint8_t>(i * 31 + j);
    all.insert(all.end(), p.begin(), p.end());
    parts.push_back(std::move(p));
  }
  // The task owns what it writes: it may outlive a failed test body.
  auto write = [](std::shared_ptr<TcpConn> c,
                  std::vector<std::vector<uint8_t>> parts) -> asio::awaitable<base::Result<void>> {
    std::vector<std::span<const uint8_t>> views(parts.begin(), parts.end());
    const std::span<const std::span<const uint8_t>> list(views);
    base::Context ctx;
    auto r = co_await c->WriteV(ctx, list);
    co_return r;
  };
  auto t = loop_.Spawn(write(c, std::move(parts)));
  std::vector<uint8_t> got;
  std::optional<uint32_t> next;  // the sequence number of the next new byte
  for (int i = 0; i < 200000 && got.size() < all.size(); i++) {
    auto o = peer_.Next();
    if (o && !o->payload.empty() && (!next || o->seg.seq == *next)) {
      got.insert(got.end(), o->payload.begin(), o->payload.end());
      next = o->seg.seq + static_cast<uint32_t>(o->payload.size());
    }
    peer_.Send(kAck, {}, 65535);
  }
  loop_.RunUntilIdle();
  ASSERT_TRUE(t.Done());
  EXPECT_TRUE(Get(t));
  EXPECT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all);
}

TEST_F(AsyncConnTest, ResetEndsWaits) {
  auto c = Open();
  ASSERT_TRUE(c);
  auto read = [](std::shared_ptr<TcpConn> c) -> asio::awaitable<base::Result<size_t>> {
    std::vector<uint8_t> buf(100);
    base::Context ctx;
    auto n = co_await c->Read(ctx, buf);
    co_return n;
  };
  auto t = loop_.Spawn(read(c));
  peer_.Send(kRst | kAck);
  loop_.RunUntilIdle();
  ASSERT_TRUE(t.Done());
  auto r = Get(t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(std::errc::connection_reset));
  // Closing a reset connection and writing to it fail cleanly.
  auto w = base::RunSync([](std::shared_ptr<TcpConn> c) -> asio::awaitable<base::Result<void>> {
    std::vector<uint8_t> d(10);
    base::Context ctx;
    auto r = co_await c->Write(ctx, d);
    co_return r;
  }(c));
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
}

TEST_F(AsyncConnTest, CloseEndsAPendingRead) {
  auto c = Open();
  ASSERT_TRUE(c);
  auto read = [](std::shared_ptr<TcpConn> c) -> asio::awaitable<base::Result<size_t>> {
    std::vector<uint8_t> buf(100);
    base::Context ctx;
    auto n = co_await c->Read(ctx, buf);
    co_return n;
  };
  auto t = loop_.Spawn(read(c));
  loop_.RunUntilIdle();
  EXPECT_FALSE(t.Done());
  c->Close();
  loop_.RunUntilIdle();
  ASSERT_TRUE(t.Done());
  auto r = Get(t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsEof(r.error()));
  auto o = peer_.Next();
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->has(kFin));
}

TEST_F(AsyncConnTest, StackCloseFailsTheHandshakeWait) {
  peer_.Send(kSyn);
  ASSERT_TRUE(peer_.Next());  // SYN-ACK; never acknowledged
  stack_->Close();
  loop_.RunUntilIdle();
  std::lock_guard lk(handoff_.mu);
  EXPECT_TRUE(handoff_.error.has_value());
}

TEST_F(AsyncStackTest, UdpHandlerMayReplyInline) {
  std::weak_ptr<AsyncStack> weak = stack_;
  stack_->SetUdpHandler([weak](const FlowId& flow, std::span<const uint8_t> payload) {
    auto s = weak.lock();
    if (!s) return false;
    return s->WriteRawUdp(payload, flow.local, flow.remote).has_value();
  });
  std::vector<uint8_t> p = {0x45, 0, 0, 31, 0,    0,    0, 0,  64, 17, 0, 0, 10,  0,   0,  2,
                            1,    1, 1, 1,  0x9c, 0x40, 0, 53, 0,  11, 0, 0, 'a', 'b', 'c'};
  std::vector<uint8_t> h(p.begin(), p.begin() + 20);
  Put16(p, 10, static_cast<uint16_t>(~NaiveFold(h)));
  stack_->Deliver(p);
  std::lock_guard lk(link_.mu);
  ASSERT_EQ(link_.packets.size(), 1u);
  auto ip = ParseIp(link_.packets[0], true);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->src.String(), "1.1.1.1");
  EXPECT_EQ(ip->dst.String(), "10.0.0.2");
}

// Connections over four shards: each is taken by its flow's shard, echoed there, and its
// retransmission timer runs there; the stack's counts are the shards' sums.
struct ShardedRig {
  explicit ShardedRig(StackOptions o = {}) : stack(AsyncStack::Create(&link, o, loop.clock(), 4)) {}
  ~ShardedRig() {
    stack->Close();
    loop.RunUntilIdle();
  }
  base::testkit::Loop loop;
  Capture link;
  std::shared_ptr<AsyncStack> stack;
};

// The payload bytes the peer receives until `n` are in (or nothing more comes).
std::vector<uint8_t> Receive(AsyncPeer& p, size_t n) {
  std::vector<uint8_t> got;
  while (got.size() < n) {
    auto o = p.Next();
    if (!o) break;
    got.insert(got.end(), o->payload.begin(), o->payload.end());
  }
  return got;
}

TEST(ShardedAsyncStack, ConnectionsLiveInTheirFlowsShard) {
  ShardedRig rig;
  base::testkit::Loop& loop = rig.loop;
  Capture& link = rig.link;
  auto& stack = rig.stack;
  ASSERT_EQ(stack->Shards(), 4u);
  stack->SetTcpHandler(Echo);
  std::vector<size_t> per_shard(4);
  std::vector<std::unique_ptr<AsyncPeer>> peers;
  for (uint16_t i = 0; i < 16; i++) {
    auto p = std::make_unique<AsyncPeer>(*stack, link, loop);
    p->app.port = static_cast<uint16_t>(41000 + i);
    ASSERT_TRUE(p->Connect()) << i;
    auto data = Bytes(1000, static_cast<uint8_t>(i));
    p->Send(kAck | kPsh, data);
    EXPECT_EQ(Receive(*p, data.size()), data) << i;
    p->Send(kAck);
    loop.RunUntilIdle();
    {
      std::lock_guard lk(link.mu);
      link.packets.clear();  // delayed ACKs
    }
    per_shard[stack->ShardOf(FlowId{p->dst, p->app})]++;
    peers.push_back(std::move(p));
  }
  EXPECT_EQ(stack->Connections(), 16u);
  size_t used = 0;
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(stack->WithStack([](Stack& s) { return s.connections(); }, i), per_shard[i]) << "shard " << i;
    used += per_shard[i] > 0;
  }
  EXPECT_GE(used, 2u);
  // The last echo goes unacknowledged: its shard's timer sends it again.
  AsyncPeer& last = *peers.back();
  const size_t last_shard = stack->ShardOf(FlowId{last.dst, last.app});
  auto data = Bytes(500, 9);
  last.Send(kAck | kPsh, data);
  std::optional<Out> first;
  while (auto o = last.Next()) {
    if (!o->payload.empty()) {
      first = o;
      break;
    }
  }
  ASSERT_TRUE(first);
  last.ack = first->seg.seq;  // forget having seen it
  loop.clock().Advance(1500ms);
  auto again = last.Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seg.seq, first->seg.seq);
  EXPECT_EQ(again->payload, data);
  EXPECT_GE(stack->WithStack([](Stack& s) { return s.stats().tcp_retransmits; }, last_shard), 1u);
  EXPECT_EQ(stack->Stats().tcp_retransmits,
            stack->WithStack([](Stack& s) { return s.stats().tcp_retransmits; }, last_shard));
  stack->Close();
  loop.RunUntilIdle();
  EXPECT_EQ(stack->Connections(), 0u);
  EXPECT_EQ(stack->RunningHandlers(), 0u);
}

// A datagram in fragments whose flow belongs to another shard than the fragments' one: it
// reaches the UDP handler once, whole.
TEST(ShardedAsyncStack, ReassembledDatagramGoesToItsFlowsShard) {
  StackOptions o;
  o.verify_checksums = false;
  ShardedRig rig(o);
  auto& stack = rig.stack;
  const SockAddr app{*IpAddr::Parse("10.0.0.2"), 0};
  const SockAddr dst{*IpAddr::Parse("10.9.9.9"), 5353};
  uint16_t port = 30000;
  while (stack->ShardOf(FlowId{dst, SockAddr{app.ip, port}}) == 0) port++;
  std::vector<std::vector<uint8_t>> got;
  stack->SetUdpHandler([&](const FlowId& flow, std::span<const uint8_t> payload) {
    EXPECT_EQ(flow.remote.port, port);
    got.emplace_back(payload.begin(), payload.end());
    return true;
  });
  const auto payload = Bytes(3000, 5);
  std::vector<uint8_t> udp(8);
  Put16(udp, 0, port);
  Put16(udp, 2, dst.port);
  Put16(udp, 4, static_cast<uint16_t>(8 + payload.size()));
  udp.insert(udp.end(), payload.begin(), payload.end());
  auto fragment = [&](size_t off, size_t len, bool more) {
    std::vector<uint8_t> p = {0x45, 0, 0, 0, 0x12, 0x34, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 9, 9, 9};
    Put16(p, 2, static_cast<uint16_t>(20 + len));
    Put16(p, 6, static_cast<uint16_t>((more ? 0x2000 : 0) | off / 8));
    p.insert(p.end(), udp.begin() + static_cast<std::ptrdiff_t>(off),
             udp.begin() + static_cast<std::ptrdiff_t>(off + len));
    return p;
  };
  const auto a = fragment(0, 1480, true), b = fragment(1480, udp.size() - 1480, false);
  EXPECT_EQ(stack->ShardOf(a), 0u);
  const std::span<const uint8_t> batch[] = {b, a};
  stack->DeliverBatch(batch);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], payload);
  EXPECT_EQ(stack->Stats().reassembled, 1u);
  const size_t shard = stack->ShardOf(FlowId{dst, SockAddr{app.ip, port}});
  EXPECT_EQ(stack->WithStack([](Stack& s) { return s.stats().udp_in; }, shard), 1u);
}

// Connections made and reset from many threads at once: peer threads open connections,
// handler tasks on every loop thread create their endpoints and reset them, so endpoints
// end on one thread while new SYNs and new endpoints arrive on others.
class RoutedLink : public LinkWriter {
 public:
  explicit RoutedLink(int peers) : queues_(static_cast<size_t>(peers)) {}
  bool WritePacket(std::span<const uint8_t> p) override {
    std::vector<uint8_t> copy(p.begin(), p.end());
    auto o = ParseOut(copy);
    if (!o || !o->has(kSyn)) return true;  // only SYN-ACKs matter to the peers
    Queue& q = queues_[o->seg.dst_port % queues_.size()];
    std::lock_guard lk(q.mu);
    q.synacks.push_back(*o);
    q.cv.notify_one();
    return true;
  }
  // The next SYN-ACK to peer `i`, or nothing after a second.
  std::optional<Out> Next(int i) {
    Queue& q = queues_[static_cast<size_t>(i)];
    std::unique_lock lk(q.mu);
    if (!q.cv.wait_for(lk, 1s, [&] { return !q.synacks.empty(); })) return std::nullopt;
    Out o = q.synacks.front();
    q.synacks.pop_front();
    return o;
  }

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Out> synacks;
  };
  std::vector<Queue> queues_;
};

// Handlers that have ended, counted for the test thread to wait on.
struct Count {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Add() {
    {
      std::lock_guard lk(mu);
      n++;
    }
    cv.notify_all();
  }
  bool WaitFor(int want, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return n >= want; });
  }
  int Get() {
    std::lock_guard lk(mu);
    return n;
  }
};
Count* g_reset_done = nullptr;

asio::awaitable<void> CreateAndReset(TcpForwardRequest req) {
  base::Context ctx;
  auto conn = co_await req.CreateEndpoint(ctx);
  if (conn) {
    // Every other one: a reset by the application, else a close with data unread.
    if ((*conn)->flow().remote.port % 2) {
      (*conn)->Abort();
    } else {
      (*conn)->Close();
    }
  }
  req.Complete(!conn);
  g_reset_done->Add();
}

asio::awaitable<void> Nothing() { co_return; }

TEST(AsyncStackStress, CreateAndResetFromManyThreads) {
  constexpr int kPeers = 4, kPerPeer = 400, kBatch = 16;
  RoutedLink link(kPeers);
  StackOptions o;
  o.verify_checksums = false;
  auto stack = AsyncStack::Create(&link, o);
  stack->SetTcpHandler(CreateAndReset);
  Count done;
  g_reset_done = &done;
  std::atomic<int> answered{0};
  auto peer = [&](int id) {
    const SockAddr dst{*IpAddr::Parse("10.9.9.9"), 443};
    for (int base = 0; base < kPerPeer; base += kBatch) {
      for (int k = 0; k < kBatch; k++) {
        // Ports that route back to this peer: port % kPeers == id.
        const SockAddr app{IpAddr::V4(10, 0, 0, 2), static_cast<uint16_t>(10000 + (base + k) * kPeers + id)};
        stack->Deliver(MakeTcp(app, dst, 1000, 0, kSyn, 65535, SynOptions(1460, 7, true, false), {}));
      }
      for (int k = 0; k < kBatch; k++) {
        auto sa = link.Next(id);
        if (!sa) break;
        const SockAddr app{sa->dst, sa->seg.dst_port};
        std::vector<uint8_t> data = {'x'};
        stack->Deliver(MakeTcp(app, dst, 1001, sa->seg.seq + 1, kAck, 65535, {}, {}));
        stack->Deliver(MakeTcp(app, dst, 1001, sa->seg.seq + 1, kAck | kPsh, 65535, {}, data));
        answered++;
      }
    }
  };
  std::vector<std::thread> peers;
  for (int i = 0; i < kPeers; i++) peers.emplace_back(peer, i);
  for (auto& t : peers) t.join();
  EXPECT_EQ(answered.load(), kPeers * kPerPeer);
  EXPECT_TRUE(done.WaitFor(kPeers * kPerPeer, 60000ms)) << done.Get();
  // The last handlers end on their loops; once every loop has run a task posted after
  // that, no handler runs any more.
  auto& rt = base::Runtime::Get();
  for (size_t i = 0; i < rt.threads(); i++) {
    auto mark = base::Spawn(Nothing(), rt.LoopExecutor(i));
    EXPECT_TRUE(mark.BlockingWait(10000ms));
  }
  EXPECT_EQ(stack->RunningHandlers(), 0u);
  EXPECT_EQ(stack->Connections(), 0u);
  EXPECT_EQ(stack->MemoryInUse(), 0u);
  stack->Close();
  g_reset_done = nullptr;
}

}  // namespace
}  // namespace platform::netstack
