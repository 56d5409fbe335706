#include <gtest/gtest.h>

#include "base/conn.h"
#include "base/task.h"
#include "base/testing/testing.h"

namespace asio = boost::asio;

namespace base {
namespace {

using testkit::RunCo;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct Pair {
  ListenerPtr listener;
  ConnPtr client;
  ConnPtr server;
};

// A connected pair over loopback TCP or a Unix socket.
asio::awaitable<Pair> MakePair(std::string network, std::string address) {
  Pair p;
  auto l = Listen(network, address);
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
  p.listener = *l;
  auto accept = Spawn(p.listener->Accept(Context()));
  std::string target = network == "unix" ? address : p.listener->Addr().String();
  auto c = co_await Dial(Context(), network, target);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  p.client = *c;
  auto s = co_await accept.Wait(Context());
  EXPECT_TRUE(s.has_value() && s->has_value());
  p.server = **s;
  co_return p;
}

class ConnTest : public ::testing::TestWithParam<std::string> {
 public:
  asio::awaitable<Pair> Make() {
    if (GetParam() == "unix") co_return co_await MakePair("unix", (dir_ / "s.sock").string());
    co_return co_await MakePair("tcp", "127.0.0.1:0");
  }
  testkit::TempDir dir_;
};

TEST_P(ConnTest, CloseFromAnotherTaskEndsBlockedReadAsEof) {
  auto r = RunCo([](ConnTest* t) -> asio::awaitable<bool> {
    Pair p = co_await t->Make();
    auto reader = Spawn([](ConnPtr c) -> asio::awaitable<Result<size_t>> {
      std::array<uint8_t, 16> buf;
      co_return co_await c->Read(Context(), buf);
    }(p.client));
    co_await Sleep(Context(), 20ms);
    EXPECT_FALSE(reader.Done());
    p.client->Close();
    auto res = co_await reader.WaitBounded(Context(), 1s);
    EXPECT_TRUE(res.has_value());
    EXPECT_FALSE(res->has_value());
    EXPECT_TRUE(IsEof(res->error())) << res->error().Text();
    p.client->Close();  // idempotent
    co_return true;
  }(this));
  EXPECT_TRUE(r);
}

TEST_P(ConnTest, PeerCloseIsEndOfStream) {
  auto r = RunCo([](ConnTest* t) -> asio::awaitable<bool> {
    Pair p = co_await t->Make();
    EXPECT_TRUE((co_await p.server->Write(Context(), Bytes("hi"))).has_value());
    p.server->Close();
    std::array<uint8_t, 16> buf;
    auto n = co_await p.client->Read(Context(), buf);
    EXPECT_EQ(n.value_or(0), 2u);
    auto end = co_await p.client->Read(Context(), buf);
    EXPECT_FALSE(end.has_value());
    EXPECT_TRUE(IsEof(end.error())) << end.error().Text();
    // Reads after the end answer at once, again with the end.
    for (int i = 0; i < 3; ++i) {
      auto again = co_await p.client->Read(Context(), buf);
      EXPECT_TRUE(!again && IsEof(again.error()));
    }
    co_return true;
  }(this));
  EXPECT_TRUE(r);
}

TEST_P(ConnTest, ReadDeadlineInPastFailsUntilMoved) {
  auto r = RunCo([](ConnTest* t) -> asio::awaitable<bool> {
    Pair p = co_await t->Make();
    std::array<uint8_t, 16> buf;
    p.client->SetReadDeadline(SystemClock().Now() - 1s);
    auto a = co_await p.client->Read(Context(), buf);
    EXPECT_FALSE(a.has_value());
    EXPECT_TRUE(a.error().Is(ErrorKind::kTimeout)) << a.error().Text();
    // A pending read fails once its deadline passes.
    p.client->SetReadDeadline(SystemClock().Now() + 30ms);
    auto b = co_await p.client->Read(Context(), buf);
    EXPECT_FALSE(b.has_value());
    EXPECT_TRUE(b.error().Is(ErrorKind::kTimeout));
    // Moving the deadline lets the next read succeed; the write side was never affected.
    p.client->SetReadDeadline(std::nullopt);
    EXPECT_TRUE((co_await p.client->Write(Context(), Bytes("ping"))).has_value());
    EXPECT_TRUE((co_await p.server->Write(Context(), Bytes("pong"))).has_value());
    auto c = co_await p.client->Read(Context(), buf);
    EXPECT_EQ(c.value_or(0), 4u);
    co_return true;
  }(this));
  EXPECT_TRUE(r);
}

TEST_P(ConnTest, ContextCancelEndsReadWithCause) {
  auto r = RunCo([](ConnTest* t) -> asio::awaitable<bool> {
    Pair p = co_await t->Make();
    auto [ctx, cancel] = WithTimeout(Context(), 20ms);
    std::array<uint8_t, 16> buf;
    auto a = co_await p.client->Read(ctx, buf);
    EXPECT_FALSE(a.has_value());
    EXPECT_TRUE(a.error().Is(ErrorKind::kDeadlineExceeded)) << a.error().Text();
    // The connection is still usable.
    EXPECT_TRUE((co_await p.server->Write(Context(), Bytes("x"))).has_value());
    auto b = co_await p.client->Read(Context(), buf);
    EXPECT_EQ(b.value_or(0), 1u);
    co_return true;
  }(this));
  EXPECT_TRUE(r);
}

// Both directions at once, from separate tasks, 4 MiB each way.
TEST_P(ConnTest, ConcurrentReadAndWrite) {
  auto r = RunCo([](ConnTest* t) -> asio::awaitable<bool> {
    Pair p = co_await t->Make();
    constexpr size_t kSize = 4 << 20;
    auto pump = [](ConnPtr c) -> asio::awaitable<Result<void>> {
      std::vector<uint8_t> data(kSize);
      for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<uint8_t>(i * 7);
      for (size_t off = 0; off < kSize; off += 65536) {
        auto w = co_await c->Write(Context(), std::span<const uint8_t>(data).subspan(off, 65536));
        if (!w) co_return w;
      }
      co_return Ok();
    };
    auto drain = [](ConnPtr c) -> asio::awaitable<bool> {
      std::vector<uint8_t> buf(kSize);
      auto rr = co_await ReadFull(Context(), *c, buf);
      if (!rr) co_return false;
      for (size_t i = 0; i < kSize; ++i) {
        if (buf[i] != static_cast<uint8_t>(i * 7)) co_return false;
      }
      co_return true;
    };
    auto w1 = Spawn(pump(p.client));
    auto w2 = Spawn(pump(p.server));
    auto r1 = Spawn(drain(p.server));
    auto r2 = Spawn(drain(p.client));
    EXPECT_TRUE((co_await w1.Wait(Context())).has_value());
    EXPECT_TRUE((co_await w2.Wait(Context())).has_value());
    EXPECT_TRUE((co_await r1.Wait(Context())).value_or(false));
    EXPECT_TRUE((co_await r2.Wait(Context())).value_or(false));
    co_return true;
  }(this));
  EXPECT_TRUE(r);
}

INSTANTIATE_TEST_SUITE_P(Net, ConnTest, ::testing::Values("tcp", "unix"));

TEST(Net, DialRefusedKeepsSystemError) {
  auto r = RunCo([]() -> asio::awaitable<bool> {
    auto l = Listen("tcp", "127.0.0.1:0");
    std::string addr = (*l)->Addr().String();
    (*l)->Close();
    auto c = co_await Dial(Context(), "tcp", addr);
    EXPECT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Is(std::errc::connection_refused)) << c.error().Text();
    EXPECT_NE(c.error().Text().find("dial tcp " + addr), std::string::npos) << c.error().Text();
    co_return true;
  }());
  EXPECT_TRUE(r);
}

TEST(Net, LookupFailureCarriesItsKind) {
  // An empty name fails inside the resolver library without a query leaving the machine.
  auto r = RunCo([]() -> asio::awaitable<bool> {
    Context ctx;
    std::string name;
    auto ips = co_await LookupHost(ctx, name);
    EXPECT_FALSE(ips.has_value());
    if (ips.has_value()) co_return false;
    Error wrapped = ips.error().Wrap("dial tcp :443");
    const LookupError* le = wrapped.As<LookupError>();
    EXPECT_NE(le, nullptr) << wrapped.Text();
    if (le) {
      EXPECT_TRUE(le->not_found);
    }
    co_return true;
  }());
  EXPECT_TRUE(r);
}

TEST(Net, ListenerCloseEndsAccept) {
  auto r = RunCo([]() -> asio::awaitable<bool> {
    auto l = *Listen("tcp", "127.0.0.1:0");
    auto acc = Spawn(l->Accept(Context()));
    co_await Sleep(Context(), 10ms);
    l->Close();
    auto res = co_await acc.WaitBounded(Context(), 1s);
    EXPECT_TRUE(res.has_value() && !res->has_value());
    EXPECT_TRUE(res->error().Is(ErrorKind::kClosed));
    co_return true;
  }());
  EXPECT_TRUE(r);
}

TEST(Net, UdpRoundTripV4AndV6) {
  auto r = RunCo([]() -> asio::awaitable<bool> {
    for (std::string host : {"127.0.0.1", "::1"}) {
      auto srv = ListenPacket("udp", JoinHostPort(host, 0));
      EXPECT_TRUE(srv.has_value()) << (srv ? "" : srv.error().Text());
      if (!srv) continue;
      auto cli = co_await DialPacket(Context(), "udp", (*srv)->LocalAddr().String());
      EXPECT_TRUE(cli.has_value());
      const NetAddr none;
      auto sent = co_await (*cli)->WriteTo(Context(), Bytes("hello"), none);
      EXPECT_TRUE(sent.has_value());
      std::array<uint8_t, 64> buf;
      auto got = co_await (*srv)->ReadFrom(Context(), buf);
      EXPECT_TRUE(got.has_value());
      EXPECT_EQ(got->n, 5u);
      const NetAddr from = got->from;
      auto replied = co_await (*srv)->WriteTo(Context(), Bytes("back"), from);
      EXPECT_TRUE(replied.has_value());
      auto back = co_await (*cli)->ReadFrom(Context(), buf);
      EXPECT_TRUE(back.has_value());
      if (back) {
        EXPECT_EQ(back->n, 4u);
      }
    }
    co_return true;
  }());
  EXPECT_TRUE(r);
}

TEST(Net, SplitHostPortTable) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    uint16_t port;
  };
  for (const auto& c : std::vector<Case>{{"a.b:80", true, "a.b", 80},
                                         {"[::1]:443", true, "::1", 443},
                                         {":0", true, "", 0},
                                         {"::1:80", false, "", 0},
                                         {"host", false, "", 0},
                                         {"h:65536", false, "", 0},
                                         {"h:x", false, "", 0}}) {
    auto r = SplitHostPort(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
}

}  // namespace
}  // namespace base
