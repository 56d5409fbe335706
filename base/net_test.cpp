#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <future>

#include "base/conn.h"
#include "base/net_abort.h"
#include "base/net_move.h"
#include "base/readiness.h"
#include "base/runtime.h"
#include "base/task.h"
#include "base/testing/conn_conformance.h"
#include "base/testing/testing.h"

namespace asio = boost::asio;

namespace base {
namespace {

using testkit::RunCo;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

asio::awaitable<Result<testkit::ConnPair>> TcpPair() {
  auto p = co_await testkit::TcpLoopbackPair();
  co_return p;
}

asio::awaitable<Result<testkit::ConnPair>> Tcp6Pair() {
  std::string network = "tcp", address = "[::1]:0";
  auto p = co_await testkit::SocketPair(network, address);
  co_return p;
}

asio::awaitable<Result<testkit::ConnPair>> UnixPair() {
  auto dir = std::make_shared<testkit::TempDir>();
  std::string network = "unix", path = (*dir / "s.sock").string();
  std::shared_ptr<void> keep = dir;
  auto p = co_await testkit::SocketPair(network, path, keep);
  co_return p;
}

// A name in the abstract namespace, unique to the process and the call.
std::string AbstractName() {
  static std::atomic<int> n{0};
  return "@tov-net-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

asio::awaitable<Result<testkit::ConnPair>> AbstractUnixPair() {
  std::string network = "unix", name = AbstractName();
  auto p = co_await testkit::SocketPair(network, name);
  co_return p;
}

// The accepted end under test, the dialled one as its peer.
asio::awaitable<Result<testkit::ConnPair>> TcpPairAccepted() {
  auto p = co_await TcpPair();
  if (p) std::swap(p->a, p->b);
  co_return p;
}

TOV_CONN_CONFORMANCE(Net, testkit::ConnCase{"tcp", TcpPair, {.half_close = true}},
                     testkit::ConnCase{"tcp_accepted", TcpPairAccepted, {.half_close = true}},
                     testkit::ConnCase{"tcp6", Tcp6Pair, {.half_close = true}},
                     testkit::ConnCase{"unix", UnixPair, {.half_close = true}},
                     testkit::ConnCase{"unix_abstract", AbstractUnixPair, {.half_close = true}});

// "@name" is a name in the abstract namespace: no file of that name appears, the listener
// reports the name as given, and a second listener on it is refused while the first lives.
TEST(Net, AbstractUnixSocketHasNoFile) {
  testkit::TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string name = AbstractName();
  auto l = Listen("unix", name);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->Addr().host, name);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_FALSE(Listen("unix", name).has_value());
  (*l)->Close();
  std::filesystem::current_path(cwd);
}

// A wrapper that only carries another connection, as the transports' wrappers do.
class Wrapped final : public Conn {
 public:
  explicit Wrapped(ConnPtr c) : c_(std::move(c)) {}
  asio::awaitable<Result<size_t>> Read(const Context& ctx, std::span<uint8_t> b) override { return c_->Read(ctx, b); }
  asio::awaitable<Result<void>> Write(const Context& ctx, std::span<const uint8_t> d) override {
    return c_->Write(ctx, d);
  }
  void Close() override { c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetReadDeadline(std::optional<MonoTime> t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { c_->SetWriteDeadline(t); }
  Conn* Inner() override { return c_.get(); }

 private:
  ConnPtr c_;
};

// Abort ends a TCP connection, bare or wrapped, with an RST; others end as Close ends them.
TEST(Net, AbortResetsTcp) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<Result<testkit::ConnPair>>()> make;
    bool wrap;
    bool want_reset;
  };
  const Case cases[] = {
      {"tcp", TcpPair, false, true},
      {"tcp wrapped", TcpPair, true, true},
      {"unix", UnixPair, false, false},
  };
  for (const Case& tc : cases) {
    auto pair = RunCo(tc.make());
    ASSERT_TRUE(pair && *pair) << tc.name;
    testkit::ConnPair p = **pair;
    ConnPtr aborted = tc.wrap ? std::make_shared<Wrapped>(p.a) : p.a;
    Abort(*aborted);
    std::vector<uint8_t> buf(16);
    auto n = RunCo(p.b->Read(Context(), buf));
    ASSERT_TRUE(n) << tc.name;
    ASSERT_FALSE(*n) << tc.name;
    EXPECT_EQ((*n).error().Is(std::errc::connection_reset), tc.want_reset) << tc.name << ": " << (*n).error().Text();
    EXPECT_EQ(IsEndOfStream((*n).error()), !tc.want_reset) << tc.name;
  }
}

// The wait after a look that found nothing does not look again, but bytes that came between
// the look and the wait, or during it, still end it; the read after it takes them.
TEST(Net, WaitAfterAFailedLookSeesBytesThatCameMeanwhile) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "bytes before the wait" : "bytes during the wait");
    auto r = RunCo([](bool before) -> asio::awaitable<Result<std::string>> {
      auto p = co_await TcpPair();
      if (!p) co_return Fail(p.error());
      auto* ready = dynamic_cast<ReadinessConn*>(p->a.get());
      if (!ready) co_return Fail("no readiness");
      if (ready->ReadableNow()) co_return Fail("readable before any byte");
      if (before) {
        auto w = co_await p->b->Write(Context(), Bytes("x"));
        if (!w) co_return Fail(w.error());
        // Loopback delivers before the write returns; the wait must not take the look's
        // word for it.
        auto waited = co_await ready->WaitReadableAfterCheck(Context());
        if (!waited) co_return Fail(waited.error());
      } else {
        auto waiter = Spawn(ready->WaitReadableAfterCheck(Context()));
        auto w = co_await p->b->Write(Context(), Bytes("y"));
        if (!w) co_return Fail(w.error());
        auto waited = co_await waiter.WaitBounded(Context(), std::chrono::seconds(10));
        if (!waited) co_return Fail(waited.error());
        if (!*waited) co_return Fail(waited->error());
      }
      std::vector<uint8_t> buf(8);
      auto n = co_await p->a->Read(Context(), buf);
      if (!n) co_return Fail(n.error());
      co_return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
    }(before));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().Text();
    EXPECT_EQ(**r, before ? "x" : "y");
  }
}

// Reads from `c` until `want` bytes have come.
asio::awaitable<Result<std::string>> ReadN(ConnPtr c, size_t want) {
  std::string got;
  std::vector<uint8_t> buf(64);
  while (got.size() < want) {
    auto n = co_await c->Read(Context(), buf);
    if (!n) co_return Fail(n.error());
    got.append(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  co_return got;
}

asio::awaitable<Result<ConnPtr>> MoveOnItsLoop(ConnPtr c, asio::any_io_executor to) { co_return MoveToLoop(c, to); }

asio::awaitable<Result<ConnPtr>> MoveWhileReading(ConnPtr c, ConnPtr peer, asio::any_io_executor to) {
  auto reading = Spawn(ReadN(c, 1));
  // The read has started: it waits in the reactor for the byte.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto m = MoveToLoop(c, to);
  auto w = co_await peer->Write(Context(), Bytes("z"));
  if (!w) co_return Fail(w.error());
  auto r = co_await reading.WaitBounded(Context(), std::chrono::seconds(10));
  if (!r || !*r || **r != "z") co_return Fail("the read under way was disturbed");
  co_return m;
}

// A TCP connection handed to another loop keeps the bytes the kernel held and is served
// there, while its first loop is blocked; the old connection is closed without touching
// the socket. A connection with a read under way, or one that is no TCP socket, stays as
// it was.
TEST(Net, MoveToLoopHandsTheSocketToAnotherLoop) {
  auto& rt = Runtime::Get();
  if (rt.threads() < 2) GTEST_SKIP() << "one loop only";
  const asio::any_io_executor first = rt.LoopExecutor(0), second = rt.LoopExecutor(1);
  auto made = Spawn(TcpPair(), first);
  ASSERT_TRUE(made.BlockingWait(std::chrono::seconds(10)));
  auto pair = made.Take();
  ASSERT_TRUE(pair && *pair);
  testkit::ConnPair p = **pair;
  ASSERT_TRUE(RunCo(p.b->Write(Context(), Bytes("before"))));

  auto moving = Spawn(MoveOnItsLoop(p.a, second), first);
  ASSERT_TRUE(moving.BlockingWait(std::chrono::seconds(10)));
  auto moved = moving.Take();
  ASSERT_TRUE(moved && *moved) << (moved ? moved->error().Text() : moved.error().Text());
  ConnPtr m = **moved;
  EXPECT_EQ(m->RemoteAddr().String(), p.a->RemoteAddr().String());
  // The old connection is closed; closing it again leaves the socket alone.
  std::vector<uint8_t> buf(8);
  auto old = RunCo(p.a->Read(Context(), buf));
  ASSERT_TRUE(old);
  EXPECT_FALSE(*old);
  p.a->Close();
  p.a.reset();

  // The first loop blocked: the moved connection reads and writes on its own loop.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  asio::post(first, [gate] { gate.wait(); });
  auto reading = Spawn(ReadN(m, 6), second);
  const bool read = reading.BlockingWait(std::chrono::seconds(10));
  const Context bg;
  auto writing = Spawn(m->Write(bg, Bytes("after")), second);
  const bool written = writing.BlockingWait(std::chrono::seconds(10));
  release.set_value();
  ASSERT_TRUE(read) << "the moved connection still needs its first loop";
  ASSERT_TRUE(written);
  auto got = reading.Take();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "before");
  auto back = RunCo(ReadN(p.b, 5));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, "after");
  m->Close();
  auto end = RunCo(p.b->Read(Context(), buf));
  ASSERT_TRUE(end);
  ASSERT_FALSE(*end);
  EXPECT_TRUE(IsEndOfStream(end->error())) << end->error().Text();

  // Refused: a read under way; a connection of another kind; a closed one.
  auto busyMade = Spawn(TcpPair(), first);
  ASSERT_TRUE(busyMade.BlockingWait(std::chrono::seconds(10)));
  auto busy = busyMade.Take();
  ASSERT_TRUE(busy && *busy);
  auto refused = Spawn(MoveWhileReading((*busy)->a, (*busy)->b, second), first);
  ASSERT_TRUE(refused.BlockingWait(std::chrono::seconds(10)));
  auto r = refused.Take();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "moved with a read under way";
  auto unix = RunCo(UnixPair());
  ASSERT_TRUE(unix && *unix);
  EXPECT_FALSE(MoveToLoop((*unix)->a, second));
  (*busy)->a->Close();
  auto closed = Spawn(MoveOnItsLoop((*busy)->a, second), first);
  ASSERT_TRUE(closed.BlockingWait(std::chrono::seconds(10)));
  auto c = closed.Take();
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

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

// A session's records hold its own connection, and its reads and writes run under the
// session's context: the connection must not keep itself alive through that context.
const ContextKey<ConnPtr> kHeldConn{"held connection"};

asio::awaitable<Result<void>> roundTripUnder(Context ctx, ConnPtr a, ConnPtr b) {
  const Context plain;
  const std::span<const uint8_t> x = Bytes("x");
  auto w = co_await b->Write(plain, x);
  if (!w) co_return w;
  std::vector<uint8_t> one(1);
  auto r = co_await ReadFull(ctx, *a, one);
  if (!r) co_return r;
  auto back = co_await a->Write(ctx, x);
  co_return back;
}

TEST(Net, ConnectionUsedUnderAContextThatHoldsItIsFreed) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<Result<testkit::ConnPair>>()> make;
  };
  const Case cases[] = {{"tcp", TcpPair}, {"unix", UnixPair}};
  for (const Case& tc : cases) {
    std::weak_ptr<Conn> weak;
    {
      auto pair = RunCo(tc.make());
      ASSERT_TRUE(pair && *pair) << tc.name;
      testkit::ConnPair p = **pair;
      weak = p.a;
      auto [ctx, cancel] = WithCancel(Context().WithValue(kHeldConn, p.a));
      auto r = RunCo(roundTripUnder(ctx, p.a, p.b));
      ASSERT_TRUE(r && *r) << tc.name;
      cancel();
      p.a->Close();
      p.b->Close();
    }
    // The socket's loop lets go of its last operation on its own time.
    EXPECT_TRUE(testkit::Eventually([&] { return weak.expired(); })) << tc.name;
  }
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
