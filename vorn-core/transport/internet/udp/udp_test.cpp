/*
 * Drives the dispatcher against an in-memory routing stub on a loop whose clock the tests move by
 * hand, and the hub and the dialer over real loopback sockets. In the dispatcher tests a payload
 * goes in through Send, comes out of the stub's outbound reader, and an answer written to the
 * outbound writer returns through the callback into a shared record. The socket tests run as one
 * coroutine under a real time limit, so the hub's read loop and the test take turns on the same
 * loop. Inside those coroutines the checks are EXPECT with an explicit co_return, because the
 * ASSERT macros use a plain return, which a coroutine does not allow.
 */
#include "vorn-core/transport/internet/udp/udp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing/testing.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::udp {
namespace {

using namespace std::chrono_literals;

// Also accepts a domain name such as "example.com", so that a refusal of domains comes from the
// code under test and not from this helper.
net::Destination Udp(const std::string& host, uint16_t port) {
  return net::Destination{net::ParseAddress(host), net::Port(port), net::Network::UDP};
}

// The address on the buffer means the target on the way out and the source on the way back.
// Leaving out `to` builds an answer that does not say where it came from.
buf::Buffer Payload(const std::string& text, std::optional<net::Destination> to = std::nullopt) {
  auto b = buf::New();
  (void)b.WriteString(text);
  b.UDP = to;
  return b;
}

// Gives every request two fresh pipes and keeps the outbound side's ends.
class FakeRouting final : public routing::Dispatcher {
 public:
  // The two pipes are crossed: the dispatcher writes to upW and the outbound side reads upR, while
  // the outbound side writes to downW and the dispatcher reads downR.
  boost::asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context&, net::Destination dest) override {
    auto [upR, upW] = pipe::New();
    auto [downR, downW] = pipe::New();
    // One entry per link request, so the size of `targets` tells the tests how many links were
    // made.
    targets.push_back(dest);
    outbound.push_back(transport::Link{upR, downW});
    co_return transport::Link{downR, upW};
  }
  boost::asio::awaitable<base::Result<void>> DispatchLink(const base::Context&, net::Destination,
                                                          transport::Link) override {
    // The dispatcher is expected to ask for links through Dispatch; a call that came here would
    // get an error instead of a link.
    co_return base::Fail("not used");
  }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }

  std::vector<net::Destination> targets;
  std::vector<transport::Link> outbound;
};

struct Answers {
  std::vector<std::pair<std::string, std::string>> got;  // source, payload
};

// The parameters are taken by value so that they live in the coroutine's frame until the dispatch
// is done. The target is given twice: as the destination a new link would be made for, and as the
// address on the payload.
boost::asio::awaitable<void> Send(std::shared_ptr<Dispatcher> d, net::Destination to, std::string text) {
  auto b = Payload(text, to);
  co_await d->Dispatch(base::Context(), to, std::move(b));
}

// Holding the reader by value keeps the pipe end alive while the read is suspended.
boost::asio::awaitable<buf::ReadResult> ReadLink(std::shared_ptr<buf::Reader> r) {
  auto got = co_await r->ReadMultiBuffer();
  co_return got;
}

// Plays the outbound side sending datagrams back; the result tells whether the pipe took them, not
// whether the callback has run yet.
boost::asio::awaitable<base::Result<void>> Answer(std::shared_ptr<buf::Writer> w, buf::MultiBuffer mb) {
  auto r = co_await w->WriteMultiBuffer(std::move(mb));
  co_return r;
}

// The dispatcher gets the loop's clock, so a minute of idle time passes through Advance without
// real waiting.
class DispatcherTest : public ::testing::Test {
 protected:
  base::testkit::Loop loop;
  std::shared_ptr<FakeRouting> routing = std::make_shared<FakeRouting>();
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  std::shared_ptr<Dispatcher> d;

  void SetUp() override {
    // The callback captures its own reference to the record rather than the fixture, so an answer
    // handled late still has somewhere to go.
    auto a = answers;
    d = Dispatcher::New(
        routing,
        [a](const base::Context&, Packet p) {
          // Both strings are copied out before the payload is released, because the callback owns
          // the packet and its buffer.
          a->got.emplace_back(p.Source.NetAddr(), p.Payload.String());
          p.Payload.Release();
        },
        loop.clock());
  }
  void TearDown() override {
    // Removing the link ends the answer loop, and running until idle lets that loop finish while
    // the loop object still exists. Without it a pending coroutine would outlive the test body.
    d->RemoveLink();
    loop.RunUntilIdle();
  }
};

TEST_F(DispatcherTest, TwoTargetsShareOneLink) {
  (void)loop.Run(Send(d, Udp("127.0.0.1", 53), "to-a"));
  (void)loop.Run(Send(d, Udp("127.0.0.2", 5353), "to-b"));
  ASSERT_EQ(routing->targets.size(), 1u);
  // The link was made for the first payload's target; the second target is visible just on its own
  // buffer.
  EXPECT_EQ(routing->targets[0].NetAddr(), "127.0.0.1:53");
  // Both payloads travel through the one link, each with its own target.
  std::vector<std::string> seen;
  // The pipe may hand over both payloads in one read or in two, so the count of buffers decides
  // when to stop, not the count of reads.
  while (seen.size() < 2) {
    auto r = loop.Run(ReadLink(routing->outbound[0].Reader));
    ASSERT_TRUE(r.has_value() && !r->err);
    for (auto& b : r->mb) {
      ASSERT_TRUE(b.UDP.has_value());
      seen.push_back(b.UDP->NetAddr() + "=" + b.String());
    }
    buf::ReleaseMulti(r->mb);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1:53=to-a", "127.0.0.2:5353=to-b"}));
  // Answers: each from its own source; one without an address comes from the previous one.
  buf::MultiBuffer mb;
  mb.push_back(Payload("from-b", Udp("127.0.0.2", 5353)));
  mb.push_back(Payload("from-b-again"));
  mb.push_back(Payload("from-a", Udp("127.0.0.1", 53)));
  auto w = loop.Run(Answer(routing->outbound[0].Writer, std::move(mb)));
  ASSERT_TRUE(w.has_value() && w->has_value());
  // The write merely fills the pipe. The answer loop has to run before the record can be compared.
  loop.RunUntilIdle();
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(answers->got, (std::vector<P>{P{"127.0.0.2:5353", "from-b"}, P{"127.0.0.2:5353", "from-b-again"},
                                          P{"127.0.0.1:53", "from-a"}}));
}

// With no earlier answer to take the source from, the destination the link was made for stands in.
TEST_F(DispatcherTest, FirstAnswerWithoutAddressComesFromTheLinksDestination) {
  (void)loop.Run(Send(d, Udp("127.0.0.1", 53), "q"));
  buf::MultiBuffer mb;
  mb.push_back(Payload("a"));
  (void)loop.Run(Answer(routing->outbound[0].Writer, std::move(mb)));
  loop.RunUntilIdle();
  ASSERT_EQ(answers->got.size(), 1u);
  EXPECT_EQ(answers->got[0].first, "127.0.0.1:53");
}

TEST_F(DispatcherTest, IdleLinkEndsAfterSixtySecondsAndPayloadsDoNotKeepItAlive) {
  (void)loop.Run(Send(d, Udp("127.0.0.1", 53), "one"));
  // The link is made at 0 s and the second payload goes out at 59 s. If payloads counted as
  // activity, the link would outlast the 60 s mark that the next step reaches.
  loop.Advance(59s);
  (void)loop.Run(Send(d, Udp("127.0.0.1", 53), "two"));  // a payload is no answer
  // Still one link: the second payload was sent through the first one.
  ASSERT_EQ(routing->targets.size(), 1u);
  loop.Advance(1s);
  // The link was interrupted: its outbound side sees the broken pipe.
  auto r = loop.Run(ReadLink(routing->outbound[0].Reader));
  // The read itself completes and carries the error in its result, so both levels are checked.
  ASSERT_TRUE(r.has_value() && r->err.has_value());
  EXPECT_TRUE(r->err->Is(base::ErrorKind::kClosedPipe)) << r->err->Text();
  // A result with an error can still hold buffers, so they are released here too.
  buf::ReleaseMulti(r->mb);
  (void)loop.Run(Send(d, Udp("127.0.0.1", 53), "three"));
  EXPECT_EQ(routing->targets.size(), 2u);  // a new link
}

// The answer at 30 s falls in the first sixty-second period, so the link passes 60 s. The second
// period brings no answer, and the link ends at 120 s, not at 90 s. That is why the link is still
// shared at 119 s and a new one is made one second later.
TEST_F(DispatcherTest, AnswersKeepTheLinkAlive) {
  (void)loop.Run(Send(d, Udp("127.0.0.1", 53), "q"));
  loop.Advance(30s);
  buf::MultiBuffer mb;
  mb.push_back(Payload("a"));
  (void)loop.Run(Answer(routing->outbound[0].Writer, std::move(mb)));
  loop.Advance(89s);  // 119 s in all
  (void)loop.Run(Send(d, Udp("127.0.0.1", 53), "q2"));
  // The payload sent at 119 s used the old link, and it does not extend the link's life either.
  EXPECT_EQ(routing->targets.size(), 1u);
  loop.Advance(1s);
  (void)loop.Run(Send(d, Udp("127.0.0.1", 53), "q3"));
  EXPECT_EQ(routing->targets.size(), 2u);
}

// Once removed, the dispatcher drops a payload instead of asking routing for a link, so the count
// of targets stays at one.
TEST_F(DispatcherTest, RemovedDispatcherMakesNoLink) {
  (void)loop.Run(Send(d, Udp("127.0.0.1", 53), "q"));
  d->RemoveLink();
  loop.RunUntilIdle();
  auto r = loop.Run(ReadLink(routing->outbound[0].Reader));
  // The outbound side of the removed link sees an error rather than waiting for more payloads.
  ASSERT_TRUE(r.has_value() && r->err.has_value());
  buf::ReleaseMulti(r->mb);
  (void)loop.Run(Send(d, Udp("127.0.0.1", 53), "q2"));
  EXPECT_EQ(routing->targets.size(), 1u);
}

// The receive queue length of the local UDP socket on `port`, from /proc/net/udp.
int RxQueue(uint16_t port) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  // The first line of the table is the column heading.
  std::getline(f, line);
  char want[8];
  // The table prints ports as four upper-case hexadecimal digits, so port 53 becomes ":0035". The
  // five characters and the terminating zero fit in `want`.
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, st, queues;
    in >> slot >> local >> remote >> st >> queues;
    // The local column looks like "0100007F:0035"; comparing the end matches the port whatever the
    // address is.
    if (!local.ends_with(want)) continue;
    // The fifth column is the send queue and the receive queue in hexadecimal, joined by a colon;
    // the part after the colon is the one wanted.
    return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  // Differs from an empty queue on purpose: a wait for zero then runs out instead of passing when
  // the socket is not in the table.
  return -1;
}

// Polls on the loop (real time) so that the tasks of the loop run meanwhile.
boost::asio::awaitable<bool> WaitUntil(std::function<bool()> cond) {
  const base::Context ctx;
  // Gives up after 5000 sleeps of a millisecond, a little over five seconds. The last check after
  // the loop counts a condition that came true during the final sleep.
  for (int i = 0; i < 5000; ++i) {
    if (cond()) co_return true;
    (void)co_await base::Sleep(ctx, 1ms);
  }
  co_return cond();
}

// Sends 300 numbered datagrams and a "last" one into a queue of 256. Numbers 0 to 255 must be kept
// in order, while 256 to 299 and "last" are dropped.
TEST(Hub, DropsWhatDoesNotFitTheQueue) {
  auto body = []() -> boost::asio::awaitable<bool> {
    const base::Context ctx;
    auto hub = Hub::ListenUDP(ctx, net::ParseAddress("127.0.0.1"), net::Port(0), nullptr);
    EXPECT_TRUE(hub.has_value()) << (hub ? "" : hub.error().Text());
    if (!hub) co_return false;
    auto sender = base::ListenPacket("udp", "127.0.0.1:0");
    if (!sender) co_return false;
    const base::NetAddr to = (*hub)->Addr();
    // The text is taken by reference, which works because the callers await the send at once: the
    // string, even a temporary, lives until that expression ends.
    auto send = [&](const std::string& text) -> boost::asio::awaitable<void> {
      std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      (void)co_await (*sender)->WriteTo(ctx, bytes, to);
    };
    // In steps, so that the kernel's own receive buffer never overflows.
    for (int i = 0; i < 300; ++i) {
      auto text = std::to_string(i);
      co_await send(text);
      // Pauses at i = 31, 63 and so on up to 255, waiting for 32, 64 and finally 256 queued
      // packets. Later datagrams get no pause, since the full queue can no longer grow and the
      // wait would run out.
      if (i % 32 == 31 && i < 256) {
        const size_t want = static_cast<size_t>(i + 1);
        auto hub_ptr = *hub;
        std::function<bool()> cond = [hub_ptr, want] { return hub_ptr->Receive().Size() >= want; };
        EXPECT_TRUE(co_await WaitUntil(cond));
      }
    }
    co_await send(std::string("last"));
    const uint16_t port = to.port;
    std::function<bool()> drained = [port] { return RxQueue(port) == 0; };
    // An empty kernel queue shows that the hub has taken the surplus datagrams off the socket.
    // Checking the size before that could miss a packet still on its way.
    EXPECT_TRUE(co_await WaitUntil(drained));
    // The read loop shares this loop: let it finish the datagram the kernel gave it last.
    (void)co_await base::Sleep(ctx, 20ms);
    EXPECT_EQ((*hub)->Receive().Size(), 256u);
    // The oldest packets stay and the newest are dropped, so the payloads come out as "0" to
    // "255".
    for (int i = 0; i < 256; ++i) {
      auto p = (*hub)->Receive().TryReceive();
      EXPECT_TRUE(p.has_value());
      if (!p) co_return false;
      EXPECT_EQ(p->Payload.String(), std::to_string(i));
      EXPECT_EQ(p->Source.NetAddr(), (*sender)->LocalAddr().String());
      // No socket settings were given, so the original destination was not asked for.
      EXPECT_FALSE(p->Target.IsValid());
    }
    // The queue is empty again; this datagram arrives only if the read loop kept running while it
    // was dropping packets.
    co_await send(std::string("after"));
    auto next = co_await (*hub)->Receive().Receive(ctx);
    EXPECT_TRUE(next.has_value());
    if (next) {
      EXPECT_EQ(next->Payload.String(), "after");
    }
    // Closing the socket ends the read loop and closes the queue.
    (void)(*hub)->Close();
    // With the queue drained, a receive would wait for a packet; it returns without one because
    // the queue is closed.
    auto end = co_await (*hub)->Receive().Receive(ctx);
    EXPECT_FALSE(end.has_value());
    co_return true;
  };
  auto ok = base::testkit::RunCo(body(), 30s);
  EXPECT_TRUE(ok.value_or(false));
}

// Asked for on a transparent socket, every datagram carries the address it was sent to,
// read from the socket; with no TProxy rule feeding it that is the socket's own address.
TEST(Hub, OriginalDestinationWhenAsked) {
  // IPv4 and IPv6 report the original destination through different socket options, so both are
  // tried.
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    // The host is a parameter and not a capture, so the coroutine keeps its own copy in its frame.
    auto body = [](std::string host) -> boost::asio::awaitable<bool> {
      const base::Context ctx;
      auto settings = std::make_shared<internet::MemoryStreamConfig>();
      auto so = std::make_shared<internet::SocketConfig>();
      so->set_tproxy(internet::SocketConfig::TProxy);
      so->set_receive_original_dest_address(true);
      settings->SocketSettings = so;
      auto hub = Hub::ListenUDP(ctx, net::ParseAddress(host), net::Port(0), settings);
      EXPECT_TRUE(hub.has_value()) << (hub ? "" : hub.error().Text());
      if (!hub) co_return false;
      const std::string at = host.find(':') == std::string::npos ? host + ":0" : "[" + host + "]:0";
      auto sender = base::ListenPacket("udp", at);
      if (!sender) co_return false;
      const base::NetAddr to = (*hub)->Addr();
      const std::string text = "where to";
      std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      auto w = co_await (*sender)->WriteTo(ctx, bytes, to);
      EXPECT_TRUE(w.has_value());
      auto p = co_await (*hub)->Receive().Receive(ctx);
      EXPECT_TRUE(p.has_value());
      if (!p) co_return false;
      EXPECT_EQ(p->Payload.String(), text);
      EXPECT_EQ(p->Source.NetAddr(), (*sender)->LocalAddr().String());
      // The hub was opened on port 0, so the expected port is the one the system chose, read back
      // through Addr.
      EXPECT_EQ(p->Target, Udp(host, to.port));
      // The reply leaves from the same socket.
      auto r = co_await (*hub)->WriteTo(ctx, bytes, p->Source);
      EXPECT_TRUE(r.has_value());
      std::vector<uint8_t> back(64);
      auto got = co_await (*sender)->ReadFrom(ctx, back);
      EXPECT_TRUE(got.has_value());
      if (got) {
        // The eight bytes of "where to" come back in one datagram, well within the 64 bytes
        // offered.
        EXPECT_EQ(got->n, text.size());
      }
      // Closing ends the read loop and closes the queue.
      (void)(*hub)->Close();
      auto end = co_await (*hub)->Receive().Receive(ctx);
      EXPECT_FALSE(end.has_value());
      co_return true;
    };
    auto ok = base::testkit::RunCo(body(host), 30s);
    EXPECT_TRUE(ok.value_or(false));
  }
}

TEST(Hub, ListenAddresses) {
  const base::Context ctx;
  // A domain name is refused before a socket is opened for it, and the message has to name the
  // domain.
  auto bad = Hub::ListenUDP(ctx, net::ParseAddress("example.com"), net::Port(0), nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().find("domain address is not allowed for listening: example.com") == std::string::npos,
            false)
      << bad.error().Text();
  // "localhost" is the one name accepted here, and it is bound as 127.0.0.1.
  auto local = Hub::ListenUDP(ctx, net::ParseAddress("localhost"), net::Port(0), nullptr);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ((*local)->Addr().host, "127.0.0.1");
  (void)(*local)->Close();
}

// A failed write reports its error; it is never taken for zero bytes written.
TEST(Udp, FailedWritesReportTheirError) {
  auto body = []() -> boost::asio::awaitable<bool> {
    const base::Context ctx;
    auto hub = Hub::ListenUDP(ctx, net::ParseAddress("127.0.0.1"), net::Port(0), nullptr);
    if (!hub) co_return false;
    const uint8_t data[3] = {1, 2, 3};
    // The hub sends to its own address, which gives the write a live receiver and a known count of
    // three bytes.
    auto ok = co_await (*hub)->WriteTo(ctx, data, Udp("127.0.0.1", (*hub)->Addr().port));
    EXPECT_TRUE(ok.has_value());
    if (ok) {
      EXPECT_EQ(*ok, 3u);
    }
    // WriteTo needs an IP address and does not look up names, so a domain as destination is an
    // error.
    auto domain = co_await (*hub)->WriteTo(ctx, data, Udp("example.com", 53));
    EXPECT_FALSE(domain.has_value());
    (void)(*hub)->Close();
    auto closed = co_await (*hub)->WriteTo(ctx, data, Udp("127.0.0.1", 9));
    EXPECT_FALSE(closed.has_value());

    // A datagram dial makes no handshake, so it succeeds whether or not something listens on port
    // 9.
    auto conn = co_await Dial(ctx, Udp("127.0.0.1", 9), nullptr);
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().Text());
    if (!conn) co_return false;
    EXPECT_TRUE((co_await (*conn)->Write(ctx, data)).has_value());
    (*conn)->Close();
    auto after = co_await (*conn)->Write(ctx, data);
    EXPECT_FALSE(after.has_value());
    co_return true;
  };
  auto ok = base::testkit::RunCo(body(), 10s);
  EXPECT_TRUE(ok.value_or(false));
}

// A mask that flips every bit of each datagram, both ways.
class FlipPacket final : public base::PacketConn {
 public:
  explicit FlipPacket(base::PacketConnPtr inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<base::Result<Received>> ReadFrom(const base::Context& ctx, std::span<uint8_t> buf) override {
    auto r = co_await inner_->ReadFrom(ctx, buf);
    if (r) {
      // Flips just the bytes that were received; the rest of the caller's buffer is left as it
      // was.
      for (size_t i = 0; i < r->n; ++i) buf[i] = static_cast<uint8_t>(~buf[i]);
    }
    co_return r;
  }
  boost::asio::awaitable<base::Result<void>> WriteTo(const base::Context& ctx, std::span<const uint8_t> data,
                                                     const base::NetAddr& to) override {
    // The payload is read-only and belongs to the caller, so a copy is flipped and sent.
    std::vector<uint8_t> flipped(data.begin(), data.end());
    for (auto& b : flipped) b = static_cast<uint8_t>(~b);
    auto r = co_await inner_->WriteTo(ctx, flipped, to);
    co_return r;
  }
  void Close() override { inner_->Close(); }
  base::NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { inner_->SetWriteDeadline(t); }

 private:
  base::PacketConnPtr inner_;
};

// Flipping twice restores the data: 0x6D becomes 0x92 and then 0x6D again. One wrapper can
// therefore serve the client and the server side. With `fail` set, both sides refuse the socket.
class FlipMask final : public finalmask::Udpmask {
 public:
  explicit FlipMask(bool fail = false) : fail_(fail) {}
  base::Result<base::PacketConnPtr> WrapPacketConnClient(base::PacketConnPtr conn, int, int) override {
    if (fail_) return base::Fail("refused");
    return base::PacketConnPtr(std::make_shared<FlipPacket>(std::move(conn)));
  }
  base::Result<base::PacketConnPtr> WrapPacketConnServer(base::PacketConnPtr conn, int l, int n) override {
    return WrapPacketConnClient(std::move(conn), l, n);
  }

 private:
  bool fail_;
};

// Builds new settings and a new mask on each call; the dialer and the hub agree because the mask
// holds no key or state.
internet::MemoryStreamConfigPtr Masked(bool fail = false) {
  auto s = std::make_shared<internet::MemoryStreamConfig>();
  s->UdpmaskManager = std::make_shared<finalmask::UdpmaskManager>(
      std::vector<std::shared_ptr<finalmask::Udpmask>>{std::make_shared<FlipMask>(fail)});
  return s;
}

// The dialer and the hub lay the same masks over their sockets: the datagram is masked on
// the wire and arrives whole; a failing mask fails the dial with "mask err".
TEST(Udp, MasksOnBothSides) {
  auto body = []() -> boost::asio::awaitable<bool> {
    const base::Context ctx;
    // One hub has the mask and the other does not: the first shows that the data arrives whole,
    // the second what was really sent.
    auto hub = Hub::ListenUDP(ctx, net::ParseAddress("127.0.0.1"), net::Port(0), Masked());
    auto plain = Hub::ListenUDP(ctx, net::ParseAddress("127.0.0.1"), net::Port(0), nullptr);
    if (!hub || !plain) co_return false;
    const std::string text = "masked";
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    auto conn = co_await Dial(ctx, Udp("127.0.0.1", (*hub)->Addr().port), Masked());
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().Text());
    if (!conn) co_return false;
    EXPECT_TRUE((co_await (*conn)->Write(ctx, bytes)).has_value());
    // The hub removes the mask before it queues the packet, so the payload is the plain text.
    auto p = co_await (*hub)->Receive().Receive(ctx);
    EXPECT_TRUE(p.has_value());
    if (!p) co_return false;
    EXPECT_EQ(p->Payload.String(), "masked");
    const std::string reply = "reply";
    const std::span<const uint8_t> rb(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    // The reply takes the opposite way: masked by the hub and unmasked by the dialed connection's
    // Read.
    auto w = co_await (*hub)->WriteTo(ctx, rb, p->Source);
    EXPECT_TRUE(w.has_value());
    uint8_t b[64];
    auto n = co_await (*conn)->Read(ctx, b);
    EXPECT_TRUE(n.has_value());
    if (n) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "reply");
    }
    // On the wire the bytes are flipped.
    auto raw = co_await Dial(ctx, Udp("127.0.0.1", (*plain)->Addr().port), Masked());
    if (!raw) co_return false;
    (void)co_await (*raw)->Write(ctx, bytes);
    auto q = co_await (*plain)->Receive().Receive(ctx);
    EXPECT_TRUE(q.has_value());
    if (q) {
      std::string want = text;
      // The hub without a mask must see the complement of every character. Were the masks skipped
      // on both sides, the round trip above would still pass, but this comparison would fail.
      for (auto& c : want) c = static_cast<char>(~c);
      EXPECT_EQ(q->Payload.String(), want);
    }
    // The mask refuses at wrapping time, so the error comes from Dial itself and not from a later
    // write.
    auto refused = co_await Dial(ctx, Udp("127.0.0.1", 9), Masked(true));
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_NE(refused.error().Text().find("mask err"), std::string::npos) << refused.error().Text();
    }
    (*conn)->Close();
    (*raw)->Close();
    (void)(*hub)->Close();
    (void)(*plain)->Close();
    co_return true;
  };
  auto ok = base::testkit::RunCo(body(), 10s);
  EXPECT_TRUE(ok.value_or(false));
}

}  // namespace
}  // namespace vorn::udp
