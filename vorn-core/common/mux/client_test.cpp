#include "vorn-core/common/mux/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/common/mux/server.h"
#include "vorn-core/common/session/session.h"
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
    for (auto& c : clients) EXPECT_TRUE(c->CloseAndWait(std::chrono::seconds(5)));
    for (auto& s : servers) EXPECT_TRUE(s->CloseAndWait(std::chrono::seconds(5)));
    EXPECT_TRUE(dispatcher->Close());
  }

  ClientStrategy strategy;
  std::shared_ptr<EchoDispatcher> dispatcher = std::make_shared<EchoDispatcher>();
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
  log::testing::LogCapture logs;
  base::ManualClock clock;
  auto factory = std::make_shared<LoopbackFactory>(ClientStrategy{8, 128}, clock);
  auto picker = std::make_shared<IncrementalWorkerPicker>(factory, clock);
  ClientManager m{true, picker};
  for (int i = 0; i < 9; i++) {
    std::string got;
    const std::string payload = buf::testing::Pattern(3000, i + 1);
    ASSERT_TRUE(base::testkit::RunCo(OneStream(&m, payload, &got)));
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
  base::ManualClock clock;
  LoopbackFactory factory(ClientStrategy{0, 2}, clock);
  auto w = *factory.Create();
  for (int i = 0; i < 2; i++) {
    auto s = w->TotalConnections();
    EXPECT_EQ(s, i);
    EXPECT_FALSE(w->IsFull());
    auto [inR, inW] = pipe::New();
    auto [outR, outW] = pipe::New();
    auto took = base::testkit::RunCo(w->Dispatch(StreamContext(), transport::Link{inR, outW}));
    ASSERT_TRUE(took && *took);
    (void)inW->Close();
  }
  EXPECT_TRUE(w->IsClosing());
  EXPECT_TRUE(w->IsFull());
  factory.Shutdown();
}

TEST(MuxClientTest, IdleWorkerClosesAfterAWholePeriod) {
  base::ManualClock clock;
  LoopbackFactory factory(ClientStrategy{8, 128}, clock);
  auto w = *factory.Create();
  ASSERT_TRUE(clock.WaitForPending(2));  // the client's and the server's tickers
  clock.Advance(std::chrono::seconds(15));
  EXPECT_FALSE(w->Closed());
  clock.Advance(std::chrono::seconds(1));
  auto wait = [](std::shared_ptr<ClientWorker> w) -> boost::asio::awaitable<void> {
    auto& c = w->WaitClosed();
    co_await base::FirstOf(c);
  };
  ASSERT_TRUE(base::testkit::RunCo(wait(w)));
  factory.Shutdown();
}

}  // namespace
}  // namespace vorn::mux
