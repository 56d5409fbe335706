/*
 * Drives multiplexing workers in memory: a test starts one over a pair of pipes, plays the client
 * by writing frames into one pipe and decoding replies from the other, and lets a stub dispatcher
 * stand in for the outbound side. The client dialogues are coroutines that report through
 * pointers, so the test body asserts once the loop has run them. In the worker tests, time comes
 * from the loop's manual clock, which makes idle closing and flow expiry step exactly. Those tests
 * close the workers before the dispatcher that serves them.
 */
#include "vorn-core/common/mux/server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::mux {
namespace {

// Answers every request with an echo of its uplink over two pipes.
class EchoDispatcher final : public routing::Dispatcher {
 public:
  boost::asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context&, net::Destination dest) override {
    // Grows once per request and not per frame, so its size tells a test how many outbound flows
    // were opened.
    dests.push_back(dest);
    auto [upR, upW] = pipe::New();
    auto [downR, downW] = pipe::New();
    // The echo must run as its own task: the caller can write to the uplink only after it has the
    // link, so awaiting the copy here would never return.
    tasks_.Spawn(echo(upR, downW));
    // The caller gets the opposite ends: it reads from downR what the echo writes to downW, and
    // what it writes to upW reaches the echo through upR.
    co_return transport::Link{downR, upW};
  }
  boost::asio::awaitable<base::Result<void>> DispatchLink(const base::Context&, net::Destination,
                                                          transport::Link) override {
    co_return std::unexpected(base::Error::New("not used"));
  }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return tasks_.CloseBlocking(std::chrono::seconds(5)); }

  std::vector<net::Destination> dests;

 private:
  static boost::asio::awaitable<void> echo(std::shared_ptr<pipe::Reader> r, std::shared_ptr<pipe::Writer> w) {
    // The result is ignored because the downlink is closed in either case; that close is what
    // passes the end of the uplink back to the reader of downR.
    auto c = co_await buf::Copy(*r, *w);
    (void)c;
    (void)w->Close();
  }
  base::TaskGroup tasks_;
};

net::Destination Tcp(const char* ip, uint16_t port) {
  return net::Destination{net::ParseAddress(ip), net::Port(port), net::Network::TCP};
}

// The client end of a worker: frames written to `up`, frames read from `down`.
struct Conn {
  std::shared_ptr<pipe::Writer> up;
  std::shared_ptr<buf::BufferedReader> down;
  std::shared_ptr<ServerWorker> worker;
};

// Crosses two pipes: the worker reads upR and writes downW, and the test keeps the other ends.
// Without a table the worker falls back to the process's one, so tests that look at XUDP flows
// pass their own.
Conn Start(std::shared_ptr<routing::Dispatcher> d, base::Clock& clock, std::shared_ptr<XUDPTable> table = nullptr) {
  auto [upR, upW] = pipe::New();
  auto [downR, downW] = pipe::New();
  Conn c;
  c.up = upW;
  // One buffered reader serves the whole connection, since it may already hold bytes of the next
  // frame when the current one has been decoded.
  c.down = std::make_shared<buf::BufferedReader>(downR);
  c.worker = ServerWorker::New(base::Context::Background(), d, transport::Link{upR, downW}, clock, table);
  return c;
}

struct Frame {
  FrameMetadata meta;
  std::string data;
};

// Decodes one frame: the metadata first, then its data if the option announces some. Only a
// metadata failure is returned as an error. The end of the data also arrives as an error and just
// stops the loop, so data that breaks off early shows up as a short string.
boost::asio::awaitable<base::Result<Frame>> ReadFrame(std::shared_ptr<buf::BufferedReader> r) {
  Frame f;
  auto m = co_await f.meta.Unmarshal(*r, false);
  if (!m) co_return std::unexpected(m.error());
  if (f.meta.HasOption(OptionData)) {
    auto sr = NewStreamReader(r);
    while (true) {
      auto rr = co_await sr->ReadMultiBuffer();
      // The data is taken before the error is looked at, because one read can return both.
      f.data += rr.mb.String();
      buf::ReleaseMulti(rr.mb);
      if (rr.err) break;
    }
  }
  co_return f;
}

boost::asio::awaitable<void> StreamEcho(Conn c, std::string* got, std::vector<SessionStatus>* statuses) {
  auto w = Writer::NewWriter(1, Tcp("192.0.2.1", 80), c.up, TransferType::Stream, {}, nullptr);
  buf::MultiBuffer mb;
  const std::string payload = buf::testing::Pattern(20000);
  buf::MergeBytes(mb, buf::testing::AsBytes(payload));
  auto wr = co_await w->WriteMultiBuffer(std::move(mb));
  EXPECT_TRUE(wr);
  // Counts bytes and not frames, since the echo may come back in several pieces. A failed read
  // leaves the loop early, and the size check in the test then reports it.
  while (got->size() < payload.size()) {
    auto f = co_await ReadFrame(c.down);
    if (!f) break;
    EXPECT_EQ(f->meta.SessionID, 1);
    statuses->push_back(f->meta.Status);
    *got += f->data;
  }
  // Our End closes the session; its reply task then ends it from the server's side too.
  auto cl = co_await w->Close();
  (void)cl;
  auto f = co_await ReadFrame(c.down);
  EXPECT_TRUE(f);
  if (f) statuses->push_back(f->meta.Status);
}

TEST(ServerWorkerTest, StreamSessionEchoesAndEnds) {
  base::testkit::Loop loop;
  auto d = std::make_shared<EchoDispatcher>();
  auto c = Start(d, loop.clock());
  std::string got;
  std::vector<SessionStatus> statuses;
  ASSERT_TRUE(base::testkit::RunCo(loop, StreamEcho(c, &got, &statuses)));
  EXPECT_EQ(got.size(), 20000u);
  EXPECT_TRUE(got == buf::testing::Pattern(20000));
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), SessionStatus::End);
  // All but the last status must be Keep. Writing i + 1 < size() avoids the unsigned wrap that
  // size() - 1 would give for an empty list.
  for (size_t i = 0; i + 1 < statuses.size(); i++) EXPECT_EQ(statuses[i], SessionStatus::Keep);
  ASSERT_EQ(d->dests.size(), 1u);
  EXPECT_EQ(d->dests[0], Tcp("192.0.2.1", 80));
  EXPECT_TRUE(base::testkit::Await(c.worker->Close(std::chrono::seconds(5))));
  EXPECT_TRUE(d->Close());
}

// A response writer sends its data without announcing a session first, so the worker receives a
// Keep for id 42, which it has never seen.
boost::asio::awaitable<void> KeepForUnknown(Conn c, std::optional<Frame>* out) {
  auto w = Writer::NewResponseWriter(42, c.up, TransferType::Stream);
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, buf::testing::AsBytes("lost"));
  auto wr = co_await w->WriteMultiBuffer(std::move(mb));
  EXPECT_TRUE(wr);
  auto f = co_await ReadFrame(c.down);
  if (f) *out = std::move(*f);
}

TEST(ServerWorkerTest, KeepForUnknownSessionGetsEnd) {
  base::testkit::Loop loop;
  auto d = std::make_shared<EchoDispatcher>();
  auto c = Start(d, loop.clock());
  std::optional<Frame> f;
  ASSERT_TRUE(base::testkit::RunCo(loop, KeepForUnknown(c, &f)));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->meta.SessionID, 42);
  EXPECT_EQ(f->meta.Status, SessionStatus::End);
  // No option set means that the End carries no data, so ReadFrame returned right after the
  // metadata.
  EXPECT_EQ(f->meta.Option, 0);
  // A stray frame costs only its own session; the connection goes on serving others.
  EXPECT_FALSE(c.worker->Closed());
  EXPECT_TRUE(base::testkit::Await(c.worker->Close(std::chrono::seconds(5))));
  EXPECT_TRUE(d->Close());
}

// Goes around the frame writer, so a test can send metadata that the writer itself would not
// produce.
boost::asio::awaitable<void> WriteRaw(std::shared_ptr<pipe::Writer> w, std::string bytes) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, buf::testing::AsBytes(bytes));
  auto r = co_await w->WriteMultiBuffer(std::move(mb));
  EXPECT_TRUE(r);
}

// Holds the worker by value, which keeps the waitable it refers to alive while the coroutine is
// suspended.
boost::asio::awaitable<void> WaitDone(std::shared_ptr<ServerWorker> w) {
  auto& wc = w->WaitClosed();
  co_await base::FirstOf(wc);
}

TEST(ServerWorkerTest, UnknownStatusEndsTheConnection) {
  base::testkit::Loop loop;
  log::testing::LogCapture logs;
  auto d = std::make_shared<EchoDispatcher>();
  auto c = Start(d, loop.clock());
  // The length 6 is given because the literal starts with a zero byte, at which the constructor
  // without a length would stop. The byte 9 is the status that the expected log line names.
  ASSERT_TRUE(base::testkit::RunCo(loop, WriteRaw(c.up, std::string("\x00\x04\x00\x01\x09\x00", 6))));
  ASSERT_TRUE(base::testkit::RunCo(loop, WaitDone(c.worker)));
  EXPECT_TRUE(base::testkit::Await(c.worker->Close(std::chrono::seconds(5))));
  EXPECT_TRUE(d->Close());
  bool seen = false;
  for (const auto& l : logs.Lines()) seen = seen || l.find("unknown status: 9") != std::string::npos;
  EXPECT_TRUE(seen);
}

TEST(ServerWorkerTest, IdleWorkerClosesAfterAWholePeriod) {
  base::testkit::Loop loop;
  auto d = std::make_shared<EchoDispatcher>();
  base::ManualClock& clock = loop.clock();
  auto c = Start(d, clock);
  // Lets the worker's tasks start and the idle monitor register with the clock. If time moved
  // before that, the period would begin late and the 59 s and 60 s checks would not fit.
  loop.RunUntilIdle();
  ASSERT_GE(clock.Pending(), 1u);  // the idle check waits
  // 59 s is one second short of the 60 s period. The next second completes it, and the monitor
  // finds no session and an unchanged count of 0, so it closes the worker.
  loop.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(c.worker->Closed());
  loop.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(base::testkit::RunCo(loop, WaitDone(c.worker)));
  EXPECT_TRUE(base::testkit::Await(c.worker->Close(std::chrono::seconds(5))));
  EXPECT_TRUE(d->Close());
}

net::Destination Udp(const char* ip, uint16_t port) {
  return net::Destination{net::ParseAddress(ip), net::Port(port), net::Network::UDP};
}

// One datagram to `peer` through a packet writer of the client side.
boost::asio::awaitable<base::Result<void>> SendDatagram(std::shared_ptr<Writer> w, std::string payload,
                                                        net::Destination peer) {
  buf::MultiBuffer mb;
  buf::Buffer b = buf::New();
  (void)b.Write(buf::testing::AsBytes(payload));
  b.UDP = peer;
  mb.push_back(std::move(b));
  auto r = co_await w->WriteMultiBuffer(std::move(mb));
  co_return r;
}

// The writers share this id, which makes session 1 on the first connection, 7 on the second and 3
// on the third carriers of the same flow as long as its entry exists.
const GlobalIDBytes kFlow{1, 2, 3, 4, 5, 6, 7, 8};

struct MoveSeen {
  std::vector<Frame> a;
  std::vector<Frame> b;
};

// Moves a flow from session 1 on `a` to session 7 on `b`. The first echo is awaited before `b`
// sends anything, so the flow is known to be up and its reply has gone to the first carrier when
// the move begins.
boost::asio::awaitable<void> MoveFlow(Conn a, Conn b, MoveSeen* seen) {
  const auto target = Udp("192.0.2.7", 53);
  auto wa = Writer::NewWriter(1, target, a.up, TransferType::Packet, kFlow, nullptr);
  auto r1 = co_await SendDatagram(wa, "a1", target);
  EXPECT_TRUE(r1);
  auto fa = co_await ReadFrame(a.down);  // the echo on the first connection
  if (fa) seen->a.push_back(std::move(*fa));
  // The client comes back over a second connection with the same global id.
  auto wb = Writer::NewWriter(7, target, b.up, TransferType::Packet, kFlow, nullptr);
  auto r2 = co_await SendDatagram(wb, "b1", target);
  EXPECT_TRUE(r2);
  auto end = co_await ReadFrame(a.down);  // the old session ends on the first connection
  if (end) seen->a.push_back(std::move(*end));
  auto fb = co_await ReadFrame(b.down);
  if (fb) seen->b.push_back(std::move(*fb));
  // A second round trip shows that the flow keeps working after the move, beyond the datagram that
  // caused it.
  auto r3 = co_await SendDatagram(wb, "b2", target);
  EXPECT_TRUE(r3);
  auto fb2 = co_await ReadFrame(b.down);
  if (fb2) seen->b.push_back(std::move(*fb2));
  // The client ends the flow's session: the server answers with End.
  auto cl = co_await wb->Close();
  (void)cl;
  auto endb = co_await ReadFrame(b.down);
  if (endb) seen->b.push_back(std::move(*endb));
}

TEST(ServerWorkerTest, XudpFlowMovesToASecondConnectionAndExpires) {
  base::testkit::Loop loop;
  base::ManualClock& clock = loop.clock();
  // A table of its own, on the loop's clock, lets Advance drive the sweeps and keeps flows from
  // leaking into other tests.
  auto table = XUDPTable::New(clock);
  auto d = std::make_shared<EchoDispatcher>();
  auto a = Start(d, clock, table);
  // Sharing the table is what lets the second worker find the flow that the first one opened.
  auto b = Start(d, clock, table);
  MoveSeen seen;
  ASSERT_TRUE(base::testkit::RunCo(loop, MoveFlow(a, b, &seen)));
  ASSERT_EQ(seen.a.size(), 2u);
  EXPECT_EQ(seen.a[0].meta.SessionID, 1);
  EXPECT_EQ(seen.a[0].meta.Status, SessionStatus::Keep);
  EXPECT_EQ(seen.a[0].data, "a1");
  EXPECT_EQ(seen.a[1].meta.SessionID, 1);
  EXPECT_EQ(seen.a[1].meta.Status, SessionStatus::End);
  ASSERT_EQ(seen.b.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(seen.b[i].meta.SessionID, 7);
  EXPECT_EQ(seen.b[0].data, "b1");
  EXPECT_EQ(seen.b[1].data, "b2");
  EXPECT_EQ(seen.b[2].meta.Status, SessionStatus::End);
  // One outbound flow served both connections.
  EXPECT_EQ(d->dests.size(), 1u);
  // Both sessions have ended by now, but the entry stays and waits for another carrier.
  EXPECT_EQ(table->Size(), 1u);
  // Without a carrier the entry expires 60 s later and goes at the first sweep after that.
  loop.Advance(std::chrono::seconds(60));
  // Counting from the close at 0 s, the entry expires at 60 s. The sweep at 60 s keeps it, because
  // 60 < 60 is false; the one at 120 s finds 60 < 120 and removes it.
  EXPECT_EQ(table->Size(), 1u);
  loop.Advance(std::chrono::seconds(60));
  EXPECT_EQ(table->Size(), 0u);
  // A later New with that id opens a new outbound flow.
  auto c = Start(d, clock, table);
  std::optional<Frame> f;
  // Captures nothing and takes its inputs as parameters: a coroutine's parameters live in its own
  // frame, whereas captures live in the closure object and would have to outlive each suspension.
  auto again = [](Conn c, std::optional<Frame>* out) -> boost::asio::awaitable<void> {
    const auto target = Udp("192.0.2.7", 53);
    auto w = Writer::NewWriter(3, target, c.up, TransferType::Packet, kFlow, nullptr);
    auto r = co_await SendDatagram(w, "c1", target);
    EXPECT_TRUE(r);
    auto fr = co_await ReadFrame(c.down);
    if (fr) *out = std::move(*fr);
  };
  ASSERT_TRUE(base::testkit::RunCo(loop, again(c, &f)));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "c1");
  // Had the old entry still been found, no second request would have reached the dispatcher and
  // the count would still be 1.
  EXPECT_EQ(d->dests.size(), 2u);
  for (auto* w : {&a, &b, &c}) EXPECT_TRUE(base::testkit::Await(w->worker->Close(std::chrono::seconds(5))));
  // Closing the last carrier leaves the flow to the sweeper, which ends it.
  EXPECT_EQ(table->Size(), 1u);
  // With the clock at 120 s, this entry expires at 180 s. The sweep at that moment still keeps it
  // and the one at 240 s removes it, so 60 s would not be enough.
  loop.Advance(std::chrono::seconds(120));
  EXPECT_EQ(table->Size(), 0u);
  EXPECT_TRUE(d->Close());
}

boost::asio::awaitable<void> PlainUdp(Conn c, std::optional<Frame>* out) {
  const auto target = Udp("192.0.2.7", 53);
  auto w = Writer::NewWriter(2, target, c.up, TransferType::Packet, GlobalIDBytes{}, nullptr);
  auto r = co_await SendDatagram(w, "zero", target);
  EXPECT_TRUE(r);
  auto f = co_await ReadFrame(c.down);
  if (f) *out = std::move(*f);
}

TEST(ServerWorkerTest, ZeroGlobalIdNeverTouchesTheTable) {
  base::testkit::Loop loop;
  base::ManualClock& clock = loop.clock();
  auto table = XUDPTable::New(clock);
  auto d = std::make_shared<EchoDispatcher>();
  auto c = Start(d, clock, table);
  std::optional<Frame> f;
  ASSERT_TRUE(base::testkit::RunCo(loop, PlainUdp(c, &f)));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->meta.Status, SessionStatus::Keep);
  EXPECT_EQ(f->data, "zero");
  // The client has not ended its session, so a size of 0 means that no entry was made, not that
  // one has been swept.
  EXPECT_EQ(table->Size(), 0u);
  EXPECT_TRUE(base::testkit::Await(c.worker->Close(std::chrono::seconds(5))));
  EXPECT_TRUE(d->Close());
}

// Records the destinations it is asked for and answers nothing.
class RecordingDispatcher final : public routing::Dispatcher {
 public:
  boost::asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context&, net::Destination dest) override {
    // No co_await follows while the lock is held, so the coroutine cannot suspend with the mutex
    // taken.
    std::lock_guard lk(mu);
    dests.push_back(dest);
    auto [r, w] = pipe::New();
    // The write end is kept and nothing is written to it, so the link stays without an answer. The
    // link's own Writer is null: callers must not send on it.
    keep.push_back(w);
    co_return transport::Link{r, nullptr};
  }
  boost::asio::awaitable<base::Result<void>> DispatchLink(const base::Context&, net::Destination dest,
                                                          transport::Link) override {
    std::lock_guard lk(mu);
    linked.push_back(dest);
    co_return base::Result<void>{};
  }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  std::mutex mu;
  std::vector<net::Destination> dests;
  std::vector<net::Destination> linked;
  std::vector<std::shared_ptr<pipe::Writer>> keep;
};

boost::asio::awaitable<void> ThroughServer(std::shared_ptr<Server> s, bool* muxAnswered) {
  const base::Context ctx;
  auto plain = co_await s->Dispatch(ctx, Tcp("192.0.2.1", 80));
  EXPECT_TRUE(plain);
  // An empty link will do, because the recording dispatcher notes the destination and ignores the
  // link.
  auto linked = co_await s->DispatchLink(ctx, Tcp("192.0.2.2", 81), transport::Link{});
  EXPECT_TRUE(linked);
  // The marker on any port starts a worker: a Keep for an unknown session gets End back.
  const net::Destination marker{net::DomainAddress(kMarkerDomain), net::Port(1), net::Network::TCP};
  // The link returned here is the client's end of the multiplexed connection: frames go into its
  // Writer and the worker's replies come out of its Reader.
  auto link = co_await s->Dispatch(ctx, marker);
  // Leaves muxAnswered false, which fails the test.
  if (!link) co_return;
  auto w = Writer::NewResponseWriter(42, link->Writer, TransferType::Stream);
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, buf::testing::AsBytes("x"));
  auto wr = co_await w->WriteMultiBuffer(std::move(mb));
  EXPECT_TRUE(wr);
  auto f = co_await ReadFrame(std::make_shared<buf::BufferedReader>(link->Reader));
  *muxAnswered = f && f->meta.SessionID == 42 && f->meta.Status == SessionStatus::End;
  (void)common::Interrupt(link->Writer);
}

TEST(ServerTest, MarkerStartsAWorkerOtherRequestsPassThrough) {
  base::testkit::Loop loop;
  auto d = std::make_shared<RecordingDispatcher>();
  auto s = std::make_shared<Server>(d);
  bool muxAnswered = false;
  ASSERT_TRUE(base::testkit::RunCo(loop, ThroughServer(s, &muxAnswered)));
  EXPECT_TRUE(muxAnswered);
  std::lock_guard lk(d->mu);
  // Comparing whole lists also shows that the marker request never reached the inner dispatcher,
  // neither here nor in `linked`.
  EXPECT_EQ(d->dests, std::vector<net::Destination>{Tcp("192.0.2.1", 80)});
  EXPECT_EQ(d->linked, std::vector<net::Destination>{Tcp("192.0.2.2", 81)});
  // The server reports the dispatcher's feature type, so it can be used where a dispatcher is
  // looked up by type.
  EXPECT_EQ(s->Type(), routing::DispatcherType());
}

}  // namespace
}  // namespace vorn::mux
