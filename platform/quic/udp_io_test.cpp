#include "platform/quic/udp_io.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/task.h"
#include "base/testing/testing.h"
#include "base/wait.h"

namespace platform::quic {
namespace {

// A packet connection that forwards to another without exposing its socket, as masks and
// port hopping do.
class IoForwarding : public base::PacketConn {
 public:
  explicit IoForwarding(base::PacketConnPtr inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<base::Result<Received>> ReadFrom(const base::Context& ctx, std::span<uint8_t> buf) override {
    auto r = co_await inner_->ReadFrom(ctx, buf);
    co_return r;
  }
  boost::asio::awaitable<base::Result<void>> WriteTo(const base::Context& ctx, std::span<const uint8_t> data,
                                                     const base::NetAddr& to) override {
    auto r = co_await inner_->WriteTo(ctx, data, to);
    co_return r;
  }
  void Close() override { inner_->Close(); }
  base::NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { inner_->SetWriteDeadline(t); }
  int NativeHandle() override { return inner_->NativeHandle(); }

 private:
  base::PacketConnPtr inner_;
};

enum class Kind { kOffload, kBatched, kOneAtATime };

struct IoCase {
  const char* name;
  Kind kind;
};

std::unique_ptr<UdpIo> NewTestIo(Kind k) {
  auto pc = base::ListenPacket("udp", "127.0.0.1:0");
  EXPECT_TRUE(pc);
  if (k == Kind::kOneAtATime) return std::make_unique<UdpIo>(std::make_shared<IoForwarding>(*pc));
  return std::make_unique<UdpIo>(*pc, k == Kind::kOffload);
}

// Datagram `i` of a run: its size and a content that tells it from the others.
Bytes TestDatagram(size_t i, size_t size) {
  Bytes d(size);
  for (size_t j = 0; j < size; ++j) d[j] = static_cast<uint8_t>(i * 7 + j);
  return d;
}

// Reads until `want` datagrams arrived; checks each against what was sent and its sender.
boost::asio::awaitable<void> IoReadAll(UdpIo& io, const std::vector<Bytes>& want, const base::NetAddr& from) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  size_t got = 0;
  while (got < want.size()) {
    auto r = co_await io.Read(ctx);
    if (!r) {
      ADD_FAILURE() << r.error().Text() << " after " << got << " datagrams";
      co_return;
    }
    for (const UdpIo::Received& d : *r) {
      if (got >= want.size()) {
        ADD_FAILURE() << "more datagrams than sent";
        co_return;
      }
      EXPECT_EQ(Bytes(d.data.begin(), d.data.end()), want[got]) << "datagram " << got;
      EXPECT_EQ(d.from->net.port, from.port);
      EXPECT_EQ(d.from->net.host, from.host);
      ++got;
    }
  }
}

// Runs of equal datagrams to one peer (what segmentation sends in one call), a shorter one
// ending a run, a larger one after it, and datagrams to a second peer in between: each
// peer gets its datagrams whole and in order, from the sender's address.
boost::asio::awaitable<void> IoBatchCase(IoCase c) {
  auto tx = NewTestIo(c.kind);
  auto a = NewTestIo(c.kind);
  auto b = NewTestIo(c.kind);
  EXPECT_EQ(tx->Batched(), c.kind != Kind::kOneAtATime);
  PeerAddr to_a = PeerAddr::FromNet(a->pc()->LocalAddr(), tx->V6Socket());
  PeerAddr to_b = PeerAddr::FromNet(b->pc()->LocalAddr(), tx->V6Socket());
  struct Run {
    size_t count, size;
    const PeerAddr* to;
  };
  const Run runs[] = {{20, 1252, &to_a}, {1, 500, &to_a}, {5, 1252, &to_b}, {60, 1252, &to_a},
                      {1, 1400, &to_a},  {3, 700, &to_b}, {1, 40, &to_a}};
  std::vector<Bytes> sent;
  std::vector<Bytes> want_a, want_b;
  std::vector<UdpIo::Out> out;
  sent.reserve(200);
  for (const Run& r : runs) {
    for (size_t i = 0; i < r.count; ++i) {
      sent.push_back(TestDatagram(sent.size(), r.size));
      (r.to == &to_a ? want_a : want_b).push_back(sent.back());
    }
  }
  size_t k = 0;
  for (const Run& r : runs) {
    for (size_t i = 0; i < r.count; ++i) out.push_back({sent[k++], r.to});
  }
  base::Context ctx = base::Context::Background();
  auto w = co_await tx->Write(ctx, out);
  EXPECT_TRUE(w) << w.error().Text();
  const base::NetAddr from = tx->pc()->LocalAddr();
  co_await IoReadAll(*a, want_a, from);
  co_await IoReadAll(*b, want_b, from);
}

// A read waiting for datagrams ends when the connection is closed, and a write to a
// closed connection fails as closed.
boost::asio::awaitable<void> IoCloseCase(IoCase c) {
  auto io = NewTestIo(c.kind);
  base::TaskGroup group(base::Context::Background());
  base::Event ended;
  auto reader = [](UdpIo* io, base::Event* ended) -> boost::asio::awaitable<void> {
    base::Context ctx = base::Context::Background();
    auto r = co_await io->Read(ctx);
    EXPECT_FALSE(r);
    ended->Set();
  };
  group.Spawn(reader(io.get(), &ended));
  // Let the reader reach its wait.
  for (int i = 0; i < 3; ++i) {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
  }
  io->pc()->Close();
  {
    base::Timer bound(base::SystemClock(), std::chrono::seconds(10));
    (void)co_await base::FirstOf(ended, bound);
  }
  EXPECT_TRUE(ended.IsSet());
  const Bytes d = TestDatagram(0, 100);
  PeerAddr self = PeerAddr::FromNet(base::NetAddr{"udp", "127.0.0.1", 9}, io->V6Socket());
  const UdpIo::Out out[] = {{d, &self}};
  auto w = co_await io->Write(base::Context::Background(), out);
  EXPECT_FALSE(w);
  if (!w) {
    EXPECT_TRUE(w.error().Is(base::ErrorKind::kClosed)) << w.error().Text();
  }
  auto gc = co_await group.Close(std::chrono::seconds(2));
  (void)gc;
}

const IoCase kIoCases[] = {
    {"offload", Kind::kOffload},
    {"batched", Kind::kBatched},
    {"one_at_a_time", Kind::kOneAtATime},
};

class UdpIoTest : public ::testing::TestWithParam<IoCase> {};

TEST_P(UdpIoTest, BatchesArriveWholeAndInOrder) { base::testkit::RunCo(IoBatchCase(GetParam())); }
TEST_P(UdpIoTest, CloseEndsReadsAndWrites) { base::testkit::RunCo(IoCloseCase(GetParam())); }

// The ECN bits go out with each datagram and are read back with it, also inside runs sent in
// one call (a change of the bits ends a run), on IPv4 and IPv6 sockets.
boost::asio::awaitable<void> IoEcnCase(IoCase c, const char* host) {
  if (c.kind == Kind::kOneAtATime) co_return;  // no socket to set the bits on
  auto listen = [&] {
    auto pc = base::ListenPacket("udp", std::string(host) + ":0");
    EXPECT_TRUE(pc) << host;
    return std::make_unique<UdpIo>(*pc, c.kind == Kind::kOffload);
  };
  auto tx = listen();
  auto rx = listen();
  EXPECT_TRUE(tx->Ecn());
  EXPECT_TRUE(rx->Ecn());
  PeerAddr to = PeerAddr::FromNet(rx->pc()->LocalAddr(), tx->V6Socket());
  const uint8_t marks[] = {2, 2, 2, 2, 0, 0, 0, 3, 3, 1, 2, 0};
  std::vector<Bytes> sent;
  std::vector<UdpIo::Out> out;
  for (size_t i = 0; i < std::size(marks); ++i) sent.push_back(TestDatagram(i, 1200));
  for (size_t i = 0; i < std::size(marks); ++i) out.push_back({sent[i], &to, marks[i]});
  auto w = co_await tx->Write(base::Context::Background(), out);
  EXPECT_TRUE(w) << w.error().Text();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  size_t got = 0;
  while (got < sent.size()) {
    auto r = co_await rx->Read(ctx);
    if (!r) {
      ADD_FAILURE() << r.error().Text() << " after " << got;
      co_return;
    }
    for (const UdpIo::Received& d : *r) {
      if (got >= sent.size()) break;
      EXPECT_EQ(Bytes(d.data.begin(), d.data.end()), sent[got]) << host << " " << got;
      EXPECT_EQ(d.ecn, marks[got]) << host << " datagram " << got;
      ++got;
    }
  }
}

TEST_P(UdpIoTest, EcnBitsBothWays) {
  base::testkit::RunCo(IoEcnCase(GetParam(), "127.0.0.1"));
  base::testkit::RunCo(IoEcnCase(GetParam(), "[::1]"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UdpIoTest, ::testing::ValuesIn(kIoCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::quic
