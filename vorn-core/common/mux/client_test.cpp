#include "vorn-core/common/mux/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "vorn-core/common/buf/conn_testutil.h"
#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/common/mux/server.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::mux {
namespace {

class EchoDispatcher final : public routing::Dispatcher {
 public:
  boost::asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context&, net::Destination) override {
    auto [upR, upW] = pipe::New();
    auto [downR, downW] = pipe::New();
    tasks_.Spawn(echo(upR, downW));
    co_return transport::Link{downR, upW};
  }
  boost::asio::awaitable<base::Result<void>> DispatchLink(const base::Context&, net::Destination,
                                                          transport::Link) override {
    co_return std::unexpected(base::Error::New("not used"));
  }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return tasks_.CloseBlocking(std::chrono::seconds(5)); }

 private:
  static boost::asio::awaitable<void> echo(std::shared_ptr<pipe::Reader> r, std::shared_ptr<pipe::Writer> w) {
    auto c = co_await buf::Copy(*r, *w);
    (void)c;
    (void)w->Close();
  }
  base::TaskGroup tasks_;
};

// Each worker talks to its own server worker over two in-process pipes.
class LoopbackFactory final : public ClientWorkerFactory {
 public:
  LoopbackFactory(ClientStrategy s, base::Clock& clock) : strategy(s), clock_(clock) {}
  base::Result<std::shared_ptr<ClientWorker>> Create() override {
    auto [upR, upW] = pipe::New();
    auto [downR, downW] = pipe::New();
    servers.push_back(ServerWorker::New(base::Context::Background(), dispatcher, transport::Link{upR, downW}, clock_));
    auto w = ClientWorker::New(transport::Link{downR, upW}, strategy, clock_);
    clients.push_back(w);
    return w;
  }
  void Shutdown() {
    for (auto& c : clients) EXPECT_TRUE(base::testkit::Await(c->Close(std::chrono::seconds(5))));
    for (auto& s : servers) EXPECT_TRUE(base::testkit::Await(s->Close(std::chrono::seconds(5))));
    EXPECT_TRUE(dispatcher->Close());
  }

  ClientStrategy strategy;
  std::shared_ptr<EchoDispatcher> dispatcher = std::make_shared<EchoDispatcher>();
  base::ManualClock xudpClock;
  std::shared_ptr<XUDPTable> xudp = XUDPTable::New(xudpClock);
  std::vector<std::shared_ptr<ServerWorker>> servers;
  std::vector<std::shared_ptr<ClientWorker>> clients;

 private:
  base::Clock& clock_;
};

base::Context StreamContext() {
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = net::Destination{net::ParseAddress("192.0.2.1"), net::Port(80), net::Network::TCP};
  return session::ContextWithOutbounds(base::Context::Background(), {ob});
}

// Dispatches one stream, writes `payload`, and reads the echo into *got.
boost::asio::awaitable<void> OneStream(ClientManager* m, std::string payload, std::string* got) {
  auto [inR, inW] = pipe::New();
  auto [outR, outW] = pipe::New();
  base::Context ctx = StreamContext();
  transport::Link link{inR, outW};
  auto r = co_await m->Dispatch(ctx, link);
  EXPECT_TRUE(r);
  if (!r) co_return;
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, buf::testing::AsBytes(payload));
  auto w = co_await inW->WriteMultiBuffer(std::move(mb));
  EXPECT_TRUE(w);
  while (got->size() < payload.size()) {
    auto rr = co_await outR->ReadMultiBuffer();
    *got += rr.mb.String();
    buf::ReleaseMulti(rr.mb);
    if (rr.err) break;
  }
}

TEST(MuxClientTest, NinthStreamOpensASecondWorker) {
  base::testkit::Loop loop;
  log::testing::LogCapture logs;
  base::ManualClock& clock = loop.clock();
  auto factory = std::make_shared<LoopbackFactory>(ClientStrategy{8, 128}, clock);
  auto picker = std::make_shared<IncrementalWorkerPicker>(factory, clock);
  ClientManager m{true, picker};
  for (int i = 0; i < 9; i++) {
    std::string got;
    const std::string payload = buf::testing::Pattern(3000, i + 1);
    ASSERT_TRUE(base::testkit::RunCo(loop, OneStream(&m, payload, &got)));
    EXPECT_TRUE(got == payload) << "stream " << i;
  }
  // Streams stay open (their inputs are not closed), so nine of them need two workers.
  EXPECT_EQ(factory->clients.size(), 2u);
  EXPECT_EQ(factory->clients[0]->ActiveConnections(), 8u);
  EXPECT_EQ(factory->clients[1]->ActiveConnections(), 1u);
  factory->Shutdown();
}

TEST(MuxClientTest, WorkerTakesNoMoreAfterMaxConnection) {
  log::testing::LogCapture logs;
  for (uint32_t max : {2u, 128u}) {
    SCOPED_TRACE(max);
    base::testkit::Loop loop;
    base::ManualClock& clock = loop.clock();
    LoopbackFactory factory(ClientStrategy{0, max}, clock);
    auto w = *factory.Create();
    for (uint32_t i = 0; i < max; i++) {
      EXPECT_EQ(w->TotalConnections(), i);
      EXPECT_FALSE(w->IsFull());
      auto [inR, inW] = pipe::New();
      auto [outR, outW] = pipe::New();
      auto took = base::testkit::RunCo(loop, w->Dispatch(StreamContext(), transport::Link{inR, outW}));
      ASSERT_TRUE(took && *took);
      (void)inW->Close();
    }
    EXPECT_TRUE(w->IsClosing());
    EXPECT_TRUE(w->IsFull());
    auto [inR, inW] = pipe::New();
    auto [outR, outW] = pipe::New();
    auto took = base::testkit::RunCo(loop, w->Dispatch(StreamContext(), transport::Link{inR, outW}));
    ASSERT_TRUE(took);
    EXPECT_FALSE(*took);
    factory.Shutdown();
  }
}

TEST(MuxClientTest, CleanupTaskStopsWithoutWorkersAndStartsAgain) {
  base::testkit::Loop loop;
  base::ManualClock& clock = loop.clock();
  auto factory = std::make_shared<LoopbackFactory>(ClientStrategy{8, 128}, clock);
  IncrementalWorkerPicker picker(factory, clock);
  auto w = picker.PickAvailable();
  ASSERT_TRUE(w);
  EXPECT_EQ(picker.WorkerCount(), 1u);
  // The worker ends: the next run drops it, the one after finds no worker and stops.
  EXPECT_TRUE(base::testkit::Await((*w)->Close(std::chrono::seconds(5))));
  for (auto& s : factory->servers) EXPECT_TRUE(base::testkit::Await(s->Close(std::chrono::seconds(5))));
  loop.RunUntilIdle();
  EXPECT_EQ(clock.Pending(), 1u);  // only the clean-up task waits now
  loop.Advance(std::chrono::seconds(30));
  EXPECT_EQ(picker.WorkerCount(), 0u);
  EXPECT_EQ(clock.Pending(), 1u);
  loop.Advance(std::chrono::seconds(30));
  EXPECT_EQ(clock.Pending(), 0u);
  // A new worker starts it again.
  auto again = picker.PickAvailable();
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *w);
  loop.RunUntilIdle();
  EXPECT_GE(clock.Pending(), 1u);
  factory->Shutdown();
}

TEST(MuxClientTest, IdleWorkerClosesAfterAWholePeriod) {
  base::testkit::Loop loop;
  base::ManualClock& clock = loop.clock();
  LoopbackFactory factory(ClientStrategy{8, 128}, clock);
  auto w = *factory.Create();
  loop.RunUntilIdle();
  ASSERT_GE(clock.Pending(), 2u);  // the client's and the server's tickers
  loop.Advance(std::chrono::seconds(15));
  EXPECT_FALSE(w->Closed());
  loop.Advance(std::chrono::seconds(1));
  auto wait = [](std::shared_ptr<ClientWorker> w) -> boost::asio::awaitable<void> {
    auto& c = w->WaitClosed();
    co_await base::FirstOf(c);
  };
  ASSERT_TRUE(base::testkit::RunCo(loop, wait(w)));
  factory.Shutdown();
}

}  // namespace
}  // namespace vorn::mux

namespace vorn::mux {
namespace {

// A client worker and a server worker on the two ends of a real loopback TCP connection.
class TcpFactory final : public ClientWorkerFactory {
 public:
  static std::shared_ptr<buf::Writer> SequentialWriter(base::ConnPtr c, base::Context ctx) {
    return std::make_shared<buf::SequentialWriter>(std::move(c), std::move(ctx));
  }
  // Connects the sockets beforehand: workers are made on the loop, which must not block.
  explicit TcpFactory(int n, bool sequential = true) : sequential(sequential) {
    for (int i = 0; i < n; i++) {
      auto pair = base::testkit::RunCo(buf::testing::TcpPair());
      if (pair && pair->first) ready.push_back(*pair);
    }
  }
  base::Result<std::shared_ptr<ClientWorker>> Create() override {
    std::lock_guard lk(mu);
    if (ready.empty()) return std::unexpected(base::Error::New("no tcp pair left"));
    auto [a, b] = ready.back();
    ready.pop_back();
    conns.push_back(a);
    conns.push_back(b);
    base::Context ctx;
    // Many sessions write frames at once: a pipe keeps them whole in front of each socket.
    // The socket is written buffer by buffer unless `sequential` is off (the gathering
    // writer, see GatherWriterBesideScatterReader).
    auto [bR, bW] = pipe::New();
    tasks.Spawn(pump(bR, sequential ? SequentialWriter(b, ctx) : buf::NewWriter(b, ctx)));
    servers.push_back(
        ServerWorker::New(ctx, dispatcher, transport::Link{buf::NewReader(b, ctx), bW}, base::SystemClock(), xudp));
    auto [aR, aW] = pipe::New();
    tasks.Spawn(pump(aR, sequential ? SequentialWriter(a, ctx) : buf::NewWriter(a, ctx)));
    auto w = ClientWorker::New(transport::Link{buf::NewReader(a, ctx), aW}, ClientStrategy{8, 128});
    clients.push_back(w);
    return w;
  }
  void Shutdown() {
    // The workers' socket readers end when their sockets close.
    for (auto& c : conns) (void)c->Close();
    for (auto& c : clients) EXPECT_TRUE(base::testkit::Await(c->Close(std::chrono::seconds(10))));
    for (auto& s : servers) EXPECT_TRUE(base::testkit::Await(s->Close(std::chrono::seconds(10))));
    // XUDP flows outlive their carriers until the table's sweeper ends them.
    xudpClock.Advance(std::chrono::seconds(121));
    for (auto& [a, b] : ready) {
      (void)a->Close();
      (void)b->Close();
    }
    EXPECT_TRUE(dispatcher->Close());
    EXPECT_TRUE(tasks.CloseBlocking(std::chrono::seconds(10)));
  }

  std::shared_ptr<EchoDispatcher> dispatcher = std::make_shared<EchoDispatcher>();
  base::ManualClock xudpClock;
  std::shared_ptr<XUDPTable> xudp = XUDPTable::New(xudpClock);
  std::vector<std::shared_ptr<ServerWorker>> servers;
  std::vector<std::shared_ptr<ClientWorker>> clients;
  static boost::asio::awaitable<void> pump(std::shared_ptr<pipe::Reader> r, std::shared_ptr<buf::Writer> w) {
    auto c = co_await buf::Copy(*r, *w);
    // A socket write that fails must fail the worker writing into the pipe, not leave it
    // waiting on a pipe nobody drains.
    if (!c) r->Interrupt();
  }

  bool sequential;
  base::TaskGroup tasks;
  std::vector<base::ConnPtr> conns;
  std::vector<std::pair<base::ConnPtr, base::ConnPtr>> ready;
  std::mutex mu;
};

// Writes `size` patterned bytes into the stream and checks every byte of its echo.
boost::asio::awaitable<void> BulkStream(ClientManager* m, int seed, size_t size, bool* ok) {
  auto [inR, inW] = pipe::New({pipe::WithSizeLimit(256 * 1024)});
  auto [outR, outW] = pipe::New();
  base::Context ctx = StreamContext();
  transport::Link link{inR, outW};
  auto r = co_await m->Dispatch(ctx, link);
  if (!r) co_return;
  const std::string payload = buf::testing::Pattern(size, static_cast<unsigned>(seed));
  size_t sent = 0;
  size_t got = 0;
  bool same = true;
  while (got < size) {
    if (sent < size) {
      const size_t n = std::min<size_t>(64 * 1024, size - sent);
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, buf::testing::AsBytes(payload).subspan(sent, n));
      auto w = co_await inW->WriteMultiBuffer(std::move(mb));
      if (!w) break;
      sent += n;
      if (outW->Len() == 0 && sent < size) continue;
    }
    auto rr = co_await outR->ReadMultiBuffer();
    const std::string part = rr.mb.String();
    buf::ReleaseMulti(rr.mb);
    if (part.size() > size - got || payload.compare(got, part.size(), part) != 0) same = false;
    got += part.size();
    if (rr.err) break;
  }
  (void)inW->Close();
  *ok = same && got == size;
}

boost::asio::awaitable<void> ManyStreams(ClientManager* m, int n, size_t size, std::vector<char>* oks) {
  std::vector<base::Task<void>> tasks;
  for (int i = 0; i < n; i++) {
    tasks.push_back(base::Spawn(BulkStream(m, i + 1, size, reinterpret_cast<bool*>(&(*oks)[i]))));
  }
  for (auto& t : tasks) {
    base::Context ctx;
    auto w = co_await t.Wait(ctx);
    (void)w;
  }
}

// One XUDP flow from a full-cone UDP source: `count` datagrams to its peer, each echo
// checked for its bytes and its peer address.
boost::asio::awaitable<void> XudpFlow(ClientManager* m, int i, int count, bool* ok) {
  auto [inR, inW] = pipe::New();
  auto [outR, outW] = pipe::New();
  const net::Destination peer{net::ParseAddress("192.0.2.7"), net::Port(static_cast<uint16_t>(5300 + i)),
                              net::Network::UDP};
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = peer;
  auto in = std::make_shared<session::Inbound>();
  in->Source =
      net::Destination{net::ParseAddress("10.0.0.1"), net::Port(static_cast<uint16_t>(1000 + i)), net::Network::UDP};
  in->Name = "tun";
  base::Context ctx = base::Context::Background().WithValue(core::kConeKey, true);
  ctx = session::ContextWithOutbounds(ctx, {ob});
  ctx = session::ContextWithInbound(ctx, in);
  transport::Link link{inR, outW};
  auto r = co_await m->Dispatch(ctx, link);
  if (!r) co_return;
  bool same = true;
  int got = 0;
  for (int k = 0; k < count && same; k++) {
    const std::string payload = "flow " + std::to_string(i) + " datagram " + std::to_string(k) + " " +
                                buf::testing::Pattern(static_cast<size_t>(100 + 37 * k), static_cast<unsigned>(i));
    buf::MultiBuffer mb;
    buf::Buffer b = buf::New();
    (void)b.Write(buf::testing::AsBytes(payload));
    b.UDP = peer;
    mb.push_back(std::move(b));
    auto w = co_await inW->WriteMultiBuffer(std::move(mb));
    if (!w) break;
    auto rr = co_await outR->ReadMultiBuffer();
    for (const auto& d : rr.mb) {
      same = same && d.String() == payload && d.UDP && *d.UDP == peer;
      got++;
    }
    buf::ReleaseMulti(rr.mb);
    if (rr.err) break;
  }
  (void)inW->Close();
  *ok = same && got == count;
}

boost::asio::awaitable<void> StreamsAndFlows(ClientManager* streams, ClientManager* flows, int nStreams, size_t size,
                                             int nFlows, std::vector<char>* streamOks, std::vector<char>* flowOks) {
  std::vector<base::Task<void>> tasks;
  for (int i = 0; i < nStreams; i++) {
    tasks.push_back(base::Spawn(BulkStream(streams, i + 1, size, reinterpret_cast<bool*>(&(*streamOks)[i]))));
  }
  for (int i = 0; i < nFlows; i++) {
    tasks.push_back(base::Spawn(XudpFlow(flows, i, 64, reinterpret_cast<bool*>(&(*flowOks)[i]))));
  }
  for (auto& t : tasks) {
    base::Context ctx;
    auto w = co_await t.Wait(ctx);
    (void)w;
  }
}

TEST(MuxLoopbackTest, SixtyFourStreamsAndEightXudpFlowsOverRealTcp) {
  log::testing::LogCapture logs;
  auto factory = std::make_shared<TcpFactory>(16);
  ClientManager streams{true, std::make_shared<IncrementalWorkerPicker>(factory)};
  ClientManager flows{true, std::make_shared<IncrementalWorkerPicker>(factory)};
  constexpr int kStreams = 64;
  constexpr int kFlows = 8;
  std::vector<char> streamOks(kStreams, 0);
  std::vector<char> flowOks(kFlows, 0);
  // Four mebibytes each: many mux frames per stream and pipes that hold thousands of buffers
  // while the sockets are behind.
  ASSERT_TRUE(base::testkit::RunCo(StreamsAndFlows(&streams, &flows, kStreams, 4 << 20, kFlows, &streamOks, &flowOks),
                                   std::chrono::seconds(240)));
  for (int i = 0; i < kStreams; i++) EXPECT_TRUE(streamOks[i]) << "stream " << i;
  for (int i = 0; i < kFlows; i++) EXPECT_TRUE(flowOks[i]) << "flow " << i;
  // Eight streams per worker, and one more worker for the flows, which the servers keep by
  // their global ids.
  EXPECT_GE(factory->clients.size(), 9u);
  EXPECT_EQ(factory->xudp->Size(), static_cast<size_t>(kFlows));
  factory->Shutdown();
}

// The gathering writer (writev on a descriptor of its own) beside the scatter reader on
// each socket. The pipe in front hands the writer lists of over a thousand small frames,
// longer than one gather call may carry: a writer that passed such a list whole failed
// with EMSGSIZE and the sessions waited for good (on one loop, TOV_THREADS=1, reliably).
TEST(MuxLoopbackTest, GatherWriterBesideScatterReader) {
  auto factory = std::make_shared<TcpFactory>(4, false);
  auto picker = std::make_shared<IncrementalWorkerPicker>(factory);
  ClientManager m{true, picker};
  constexpr int kStreams = 8;
  std::vector<char> oks(kStreams, 0);
  ASSERT_TRUE(base::testkit::RunCo(ManyStreams(&m, kStreams, 1 << 20, &oks), std::chrono::seconds(60)));
  for (int i = 0; i < kStreams; i++) EXPECT_TRUE(oks[i]) << "stream " << i;
  factory->Shutdown();
}

}  // namespace
}  // namespace vorn::mux
