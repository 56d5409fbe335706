/*
 * Exercises the hopping UDP socket with real loopback datagrams while its hop intervals run on the
 * test loop's clock, so five-second hops need no real waiting. The fixture holds three server
 * sockets and one client socket, and its opener logs the target, time and new socket of each hop.
 * A test queues port picks, advances the clock to make a hop fall due, then sends and checks at a
 * server which local port the datagram came from. Picks and the failure flag are read at hop time,
 * so they must be set before the advance that triggers the hop.
 */
#include "vorn-core/transport/internet/hysteria/udphop/udphop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "base/testing/testing.h"
#include "base/wait.h"

namespace vorn::udphop {
namespace {

using namespace std::chrono_literals;

// Drives the loop until `t` ends, waiting on the loop's sockets while the kernel delivers the
// loopback datagrams; the real-time bound only guards against a hang.
template <class T>
std::optional<base::Result<T>> Drive(base::testkit::Loop& loop, boost::asio::awaitable<base::Result<T>> aw) {
  // Failure has two layers here: an empty optional means the task gave no result within the bound,
  // while the inner Result carries the operation's own error. Callers therefore test both r and
  // *r.
  auto t = loop.Spawn(std::move(aw));
  if (!t.BlockingWait(std::chrono::milliseconds(10000))) return std::nullopt;
  auto r = t.Take();
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string AsText(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
// Only a view: the string must outlive the operation that reads it, which holds when Drive
// finishes within the same statement.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Three real server ports, a first client socket, and an opener that records each call.
class HopFixture : public ::testing::Test {
 public:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      auto s = base::ListenPacket("udp", "127.0.0.1:0");
      // Port 0 lets the kernel pick a free port. Ports and servers are filled in step, so index i
      // in a pick means servers[i].
      ASSERT_TRUE(s) << s.error().Text();
      servers.push_back(*s);
      addr.Ports.push_back(servers.back()->LocalAddr().port);
    }
    auto f = base::ListenPacket("udp", "127.0.0.1:0");
    ASSERT_TRUE(f);
    first = *f;
    addr.IP = "127.0.0.1";
  }

  base::Result<std::shared_ptr<UdpHopPacketConn>> Make(size_t start, int64_t min, int64_t max) {
    HopOptions o;
    o.clock = &loop.clock();
    // Captures the fixture, so a test can change picks after the socket is made. With the queue
    // empty it yields the last index, which is 2 for three ports.
    o.pick = [this](size_t n) {
      if (picks.empty()) return n - 1;
      size_t v = picks.front();
      picks.pop_front();
      return v;
    };
    return UdpHopPacketConn::New(addr, start, min, max, Opener(), first, o);
  }

  ListenUDPFunc Opener() {
    return [this](const base::NetAddr& to) -> base::Result<base::PacketConnPtr> {
      // Logged before the refusal check, so opened_for counts attempts while sockets counts only
      // the successful opens.
      opened_for.push_back(to);
      hop_times.push_back(loop.clock().Now());
      if (fail_open) return base::Fail("opener refused");
      auto s = base::ListenPacket("udp", "127.0.0.1:0");
      if (s) sockets.push_back(*s);
      return s;
    };
  }

  // Which server received `text`, and from which local port.
  struct Got {
    std::string text;
    uint16_t from;
  };
  std::optional<Got> Receive(size_t server) {
    std::vector<uint8_t> buf(2048);
    auto r = Drive(loop, servers[server]->ReadFrom(ctx, buf));
    if (!r || !*r) return std::nullopt;
    // The sender's port identifies the client socket used, which is how the tests tell the old
    // socket from the new one.
    return Got{AsText(std::span<const uint8_t>(buf).first((*r)->n)), (*r)->from.port};
  }
  void Write(UdpHopPacketConn& c, const std::string& text) {
    // The address is a decoy: were it used instead of the current server port, no loopback server
    // would get the datagram.
    auto r = Drive(loop, c.WriteTo(ctx, Bytes(text), base::NetAddr{"udp", "192.0.2.1", 9}));
    ASSERT_TRUE(r && *r);
  }
  void Reply(size_t server, const base::PacketConnPtr& to, const std::string& text) {
    // Aims at one particular client socket rather than at the hopping connection, so a test can
    // choose whether the old or the current one receives.
    auto r = Drive(loop, servers[server]->WriteTo(ctx, Bytes(text), to->LocalAddr()));
    ASSERT_TRUE(r && *r);
  }
  std::optional<std::string> Read(UdpHopPacketConn& c, base::NetAddr* from = nullptr) {
    std::vector<uint8_t> buf(2048);
    auto r = Drive(loop, c.ReadFrom(ctx, buf));
    if (!r || !*r) return std::nullopt;
    if (from) *from = (*r)->from;
    return AsText(std::span<const uint8_t>(buf).first((*r)->n));
  }

  // Declared first and so destroyed last, after the sockets held by the members below.
  base::testkit::Loop loop;
  base::Context ctx;  // outlives every operation that takes it by reference
  std::vector<base::PacketConnPtr> servers;
  base::PacketConnPtr first;
  UDPHopAddr addr;
  std::deque<size_t> picks;
  bool fail_open = false;
  std::vector<base::NetAddr> opened_for;
  std::vector<base::MonoTime> hop_times;
  std::vector<base::PacketConnPtr> sockets;
};

TEST_F(HopFixture, IntervalRules) {
  struct Case {
    int64_t min, max;
    int64_t want_min, want_max;
    const char* error;
  };
  // A zero on either side replaces both values, so {0, 60} gives 30 and 30. A minimum of 4 is
  // refused, 5 is the lowest accepted here, and the reversed pair {60, 10} is kept as given.
  const Case cases[] = {
      {0, 0, 30, 30, nullptr},   {0, 60, 30, 30, nullptr},
      {60, 0, 30, 30, nullptr},  {4, 60, 0, 0, "hop interval must be at least 5 seconds"},
      {60, 10, 60, 10, nullptr}, {5, 5, 5, 5, nullptr},
  };
  for (const auto& c : cases) {
    // A new socket for each case, since the connection takes ownership of the one it is given.
    auto f = base::ListenPacket("udp", "127.0.0.1:0");
    ASSERT_TRUE(f);
    auto h = UdpHopPacketConn::New(addr, 0, c.min, c.max, Opener(), *f, {.clock = &loop.clock()});
    if (c.error) {
      ASSERT_FALSE(h) << c.min << "," << c.max;
      EXPECT_THAT(h.error().Text(), ::testing::EndsWith(c.error));
      continue;
    }
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ((*h)->HopIntervalMin(), c.want_min);
    EXPECT_EQ((*h)->HopIntervalMax(), c.want_max);
    (*h)->Close();
  }
  // The interval is valid here, so the missing opener is what fails: without listenAsync a plain
  // one is required.
  auto none = UdpHopPacketConn::New(addr, 0, 10, 10, nullptr, first, {.clock = &loop.clock()});
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), ::testing::EndsWith("nil listenUDPFunc"));
}

TEST_F(HopFixture, HopsAtRandomIntervalsWithinReversedBounds) {
  auto h = Make(0, 60, 10);
  ASSERT_TRUE(h);
  // Lets the work started by the constructor run before the start time is taken, since the first
  // gap is measured from it.
  loop.RunUntilIdle();
  const auto start = loop.clock().Now();
  for (int i = 0; i < 200; ++i) loop.Advance(5s);  // 1000 s
  // Gaps lie between 10 and 60 seconds, so 1000 seconds must hold at least 1000 / 60 = 16 hops and
  // at most 1000 / 10 = 100.
  ASSERT_GE(hop_times.size(), 1000u / 60);
  ASSERT_LE(hop_times.size(), 1000u / 10);
  auto prev = start;
  std::set<int64_t> gaps;
  for (auto t : hop_times) {
    const auto gap = std::chrono::duration_cast<std::chrono::seconds>(t - prev).count();
    EXPECT_GE(gap, 10);
    // The upper bound is exclusive: the draw covers 10 up to but not including 60, although the
    // bounds were passed in reverse.
    EXPECT_LT(gap, 60);
    gaps.insert(gap);
    prev = t;
  }
  EXPECT_GT(gaps.size(), 3u);  // drawn, not fixed
  (*h)->Close();
}

TEST_F(HopFixture, WritesFollowTheLastHopAndLateRepliesArrive) {
  // The connection starts at index 1, so the ports used are 1, then 2, then 0; each differs from
  // the one before, which makes every hop visible at a different server.
  picks = {2, 0};
  auto h = Make(1, 5, 5);
  ASSERT_TRUE(h) << h.error().Text();
  auto& c = **h;
  const uint16_t first_port = first->LocalAddr().port;

  // Until the first hop every write goes to the start port from the first socket.
  Write(c, "a1");
  Write(c, "a2");
  // Four of the five seconds: a3 must still leave through the first socket, and the one second
  // added later completes the interval.
  loop.Advance(4s);
  Write(c, "a3");
  for (const char* want : {"a1", "a2", "a3"}) {
    auto got = Receive(1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, want);
    EXPECT_EQ(got->from, first_port);
  }

  loop.Advance(1s);  // first hop: to port index 2 through a new socket
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(opened_for.back().port, addr.Ports[2]);
  Write(c, "b");
  auto got = Receive(2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "b");
  EXPECT_EQ(got->from, sockets[0]->LocalAddr().port);
  EXPECT_EQ(c.LocalAddr().port, sockets[0]->LocalAddr().port);

  // A late reply to the first socket is still delivered, with the hop address as source.
  Reply(1, first, "late");
  base::NetAddr from;
  EXPECT_EQ(Read(c, &from), "late");
  EXPECT_EQ(from, addr.ToNetAddr());
  Reply(2, sockets[0], "new");
  EXPECT_EQ(Read(c, &from), "new");
  EXPECT_EQ(from, addr.ToNetAddr());

  // After the second hop the first socket is closed: its late replies are lost.
  loop.Advance(5s);
  ASSERT_EQ(sockets.size(), 2u);
  Reply(1, first, "lost");
  Reply(2, sockets[0], "prev");
  Reply(0, sockets[1], "cur");
  // A set, because the two replies arrive on different sockets and their order is not fixed. Were
  // the first socket still open, "lost" could take one of the two reads and the comparison would
  // fail.
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto r = Read(c);
    ASSERT_TRUE(r);
    seen.insert(*r);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"prev", "cur"}));
  Write(c, "c");
  got = Receive(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, sockets[1]->LocalAddr().port);
  c.Close();
}

TEST_F(HopFixture, FailedOpenKeepsTheSocketButMovesThePort) {
  // Only the first hop uses this pick; the second finds the queue empty and gets 3 - 1 = 2, the
  // same port.
  picks = {2};
  fail_open = true;
  auto h = Make(0, 5, 5);
  ASSERT_TRUE(h);
  loop.Advance(5s);
  ASSERT_EQ(opened_for.size(), 1u);
  Write(**h, "x");
  // The port moved to index 2 although no socket was opened, so the datagram reaches the new
  // server from the first socket's port.
  auto got = Receive(2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "x");
  EXPECT_EQ(got->from, first->LocalAddr().port);
  // The next interval tries again.
  fail_open = false;
  loop.Advance(5s);
  // Two attempts but one socket: the refused open was logged too.
  EXPECT_EQ(opened_for.size(), 2u);
  EXPECT_EQ(sockets.size(), 1u);
  (*h)->Close();
}

TEST_F(HopFixture, CloseEndsReadsWritesAndHops) {
  auto h = Make(0, 5, 5);
  ASSERT_TRUE(h);
  auto& c = **h;
  std::vector<uint8_t> buf(64);
  auto pending = loop.Spawn(c.ReadFrom(ctx, buf));
  // Parks the read with no datagram to deliver, so that the close below has to wake a waiting
  // reader and not just refuse a new one.
  loop.RunUntilIdle();
  EXPECT_FALSE(pending.Done());
  c.Close();
  loop.RunUntilIdle();
  ASSERT_TRUE(pending.Done());
  auto taken = pending.Take();
  ASSERT_TRUE(taken);
  auto* r = &*taken;
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().Is(base::ErrorKind::kClosed)) << r->error().Text();
  EXPECT_THAT(r->error().Text(), ::testing::HasSubstr("use of closed network connection"));

  auto again = Drive(loop, c.ReadFrom(ctx, buf));
  ASSERT_TRUE(again && !*again);
  auto w = Drive(loop, c.WriteTo(ctx, Bytes("x"), {}));
  ASSERT_TRUE(w && !*w);
  c.Close();  // a second close is harmless
  // Twelve intervals of 5 seconds pass, and an empty log shows that the hop task ended with the
  // close.
  loop.Advance(60s);
  EXPECT_TRUE(opened_for.empty());
}

// Takes the gate and address by value because the coroutine outlives the call that creates it. The
// fixture is a plain pointer and must outlive the hop.
boost::asio::awaitable<base::Result<base::PacketConnPtr>> GatedOpen(HopFixture* f, std::shared_ptr<base::Event> gate,
                                                                    base::NetAddr to) {
  // Logged before the wait, so a test can see that the hop has begun while the gate is still shut.
  f->opened_for.push_back(to);
  auto w = co_await base::WaitFor(base::Context(), *gate);
  if (!w) co_return base::Fail(w.error());
  auto s = base::ListenPacket("udp", "127.0.0.1:0");
  if (s) f->sockets.push_back(*s);
  co_return s;
}

// A waiting opener: the hop task waits for it (here until a gate opens), keeps the old
// socket meanwhile, and takes the new one once it comes.
TEST_F(HopFixture, WaitingOpenerRunsOnTheHopTask) {
  auto gate = std::make_shared<base::Event>();
  HopOptions o;
  o.clock = &loop.clock();
  o.pick = [](size_t) { return size_t{2}; };
  o.listenAsync = [this, gate](base::NetAddr to) { return GatedOpen(this, gate, std::move(to)); };
  // A null plain opener is accepted here because listenAsync is set.
  auto h = UdpHopPacketConn::New(addr, 0, 10, 10, nullptr, first, o);
  ASSERT_TRUE(h) << h.error().Text();
  auto& c = **h;
  loop.RunUntilIdle();
  loop.Advance(10s);
  ASSERT_EQ(opened_for.size(), 1u);
  EXPECT_EQ(opened_for[0].port, addr.Ports[2]);
  // While the opener waits, writes already go to the drawn port through the old socket.
  Write(c, "waiting");
  auto got = Receive(2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, first->LocalAddr().port);
  // Opening the gate lets the opener finish, and running the loop until idle lets the hop task
  // install the socket before the next write.
  gate->Set();
  loop.RunUntilIdle();
  ASSERT_EQ(sockets.size(), 1u);
  Write(c, "hopped");
  got = Receive(2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "hopped");
  EXPECT_EQ(got->from, sockets[0]->LocalAddr().port);
  c.Close();
}

}  // namespace
}  // namespace vorn::udphop
