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
    dests.push_back(dest);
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

  std::vector<net::Destination> dests;

 private:
  static boost::asio::awaitable<void> echo(std::shared_ptr<pipe::Reader> r, std::shared_ptr<pipe::Writer> w) {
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

Conn Start(std::shared_ptr<routing::Dispatcher> d, base::Clock& clock = base::SystemClock()) {
  auto [upR, upW] = pipe::New();
  auto [downR, downW] = pipe::New();
  Conn c;
  c.up = upW;
  c.down = std::make_shared<buf::BufferedReader>(downR);
  c.worker = ServerWorker::New(base::Context::Background(), d, transport::Link{upR, downW}, clock);
  return c;
}

struct Frame {
  FrameMetadata meta;
  std::string data;
};

boost::asio::awaitable<base::Result<Frame>> ReadFrame(std::shared_ptr<buf::BufferedReader> r) {
  Frame f;
  auto m = co_await f.meta.Unmarshal(*r, false);
  if (!m) co_return std::unexpected(m.error());
  if (f.meta.HasOption(OptionData)) {
    auto sr = NewStreamReader(r);
    while (true) {
      auto rr = co_await sr->ReadMultiBuffer();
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
  auto d = std::make_shared<EchoDispatcher>();
  auto c = Start(d);
  std::string got;
  std::vector<SessionStatus> statuses;
  ASSERT_TRUE(base::testkit::RunCo(StreamEcho(c, &got, &statuses)));
  EXPECT_EQ(got.size(), 20000u);
  EXPECT_TRUE(got == buf::testing::Pattern(20000));
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), SessionStatus::End);
  for (size_t i = 0; i + 1 < statuses.size(); i++) EXPECT_EQ(statuses[i], SessionStatus::Keep);
  ASSERT_EQ(d->dests.size(), 1u);
  EXPECT_EQ(d->dests[0], Tcp("192.0.2.1", 80));
  EXPECT_TRUE(c.worker->CloseAndWait(std::chrono::seconds(5)));
  EXPECT_TRUE(d->Close());
}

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
  auto d = std::make_shared<EchoDispatcher>();
  auto c = Start(d);
  std::optional<Frame> f;
  ASSERT_TRUE(base::testkit::RunCo(KeepForUnknown(c, &f)));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->meta.SessionID, 42);
  EXPECT_EQ(f->meta.Status, SessionStatus::End);
  EXPECT_EQ(f->meta.Option, 0);
  EXPECT_FALSE(c.worker->Closed());
  EXPECT_TRUE(c.worker->CloseAndWait(std::chrono::seconds(5)));
  EXPECT_TRUE(d->Close());
}

boost::asio::awaitable<void> WriteRaw(std::shared_ptr<pipe::Writer> w, std::string bytes) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, buf::testing::AsBytes(bytes));
  auto r = co_await w->WriteMultiBuffer(std::move(mb));
  EXPECT_TRUE(r);
}

boost::asio::awaitable<void> WaitDone(std::shared_ptr<ServerWorker> w) {
  auto& wc = w->WaitClosed();
  co_await base::FirstOf(wc);
}

TEST(ServerWorkerTest, UnknownStatusEndsTheConnection) {
  log::testing::LogCapture logs;
  auto d = std::make_shared<EchoDispatcher>();
  auto c = Start(d);
  ASSERT_TRUE(base::testkit::RunCo(WriteRaw(c.up, std::string("\x00\x04\x00\x01\x09\x00", 6))));
  ASSERT_TRUE(base::testkit::RunCo(WaitDone(c.worker)));
  EXPECT_TRUE(c.worker->CloseAndWait(std::chrono::seconds(5)));
  EXPECT_TRUE(d->Close());
  bool seen = false;
  for (const auto& l : logs.Lines()) seen = seen || l.find("unknown status: 9") != std::string::npos;
  EXPECT_TRUE(seen);
}

TEST(ServerWorkerTest, IdleWorkerClosesAfterAWholePeriod) {
  auto d = std::make_shared<EchoDispatcher>();
  base::ManualClock clock;
  auto c = Start(d, clock);
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(c.worker->Closed());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(base::testkit::RunCo(WaitDone(c.worker)));
  EXPECT_TRUE(c.worker->CloseAndWait(std::chrono::seconds(5)));
  EXPECT_TRUE(d->Close());
}

}  // namespace
}  // namespace vorn::mux
