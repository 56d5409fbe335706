/*
 * Checks the client half of split-HTTP at three levels. Table and unit tests cover the choice of
 * version, mode, scheme and authority, the limits of the connection manager, and the late-arriving
 * response body. The raw post tests run a real listener on loopback: a fixture dials it through a
 * pool, posts packets and collects what the server's connections deliver. A post returns before
 * its answer is read, so these tests look for a refusal on a later post or after settling, and
 * through the shared closed flag.
 */
#include "vorn-core/transport/internet/splithttp/client.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "base/http/http.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "platform/tls/testkit/peer.h"
#include "vorn-core/transport/internet/reality/reality.h"
#include "vorn-core/transport/internet/splithttp/splithttp.h"
#include "vorn-core/transport/internet/system_dialer.h"
#include "vorn-core/transport/internet/tls/config.h"

namespace vorn::internet::splithttp {
namespace {

namespace asio = boost::asio;
namespace ptls = platform::tls;
using base::testkit::RunCo;
using namespace std::chrono_literals;
using TlsConfig = ::vorn::transport::internet::tls::Config;
using RealityConfig = ::vorn::transport::internet::reality::Config;

// Each row gives the security settings and configured mode, then the expected results. A TLS
// config offering only "h3" gives version 3, only "http/1.1" gives 1.1, and two protocols or none
// give 2. An explicit "stream-up" is kept, while the unknown "weird" becomes "packet-up".
TEST(SplitHttpClient, VersionAndMode) {
  RealityConfig reality;
  TlsConfig h3, both, h11, none;
  h3.add_next_protocol("h3");
  both.add_next_protocol("h2");
  both.add_next_protocol("http/1.1");
  h11.add_next_protocol("http/1.1");
  struct Case {
    const google::protobuf::Message* security;
    std::string mode;
    bool download;
    std::string version, resolved, scheme;
  } cases[] = {
      {&reality, "auto", false, "2", "stream-one", "https"},
      {&reality, "", true, "2", "stream-up", "https"},
      {&h3, "", false, "3", "packet-up", "https"},
      {&both, "auto", false, "2", "packet-up", "https"},
      {&h11, "stream-up", false, "1.1", "stream-up", "https"},
      {&none, "", false, "2", "packet-up", "https"},
      {nullptr, "", false, "1.1", "packet-up", "http"},
      {nullptr, "weird", false, "1.1", "packet-up", "http"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(DecideHTTPVersion(tc.security), tc.version) << tc.mode;
    EXPECT_EQ(ResolveMode(tc.mode, tc.security, tc.download), tc.resolved) << tc.mode;
    EXPECT_EQ(SchemeFor(tc.security), tc.scheme) << tc.mode;
  }
  // Authority is tested from the weakest source to the strongest: the address alone, then the
  // server name of the security settings, then the configured host, which wins even though the
  // server name is still set.
  Config c;
  EXPECT_EQ(AuthorityFor(c, nullptr, "1.2.3.4"), "1.2.3.4");
  reality.set_server_name("r.example");
  EXPECT_EQ(AuthorityFor(c, &reality, "1.2.3.4"), "r.example");
  c.set_host("h.example");
  EXPECT_EQ(AuthorityFor(c, &reality, "1.2.3.4"), "h.example");
}

// A connection without any transport; a test flips its flag to make the manager see it as ended.
struct FakeConn : XmuxConn {
  bool IsClosed() const override { return closed; }
  bool closed = false;
};

XmuxConfig Limits(std::function<void(XmuxConfig&)> f) {
  XmuxConfig x;
  f(x);
  return x;
}

// The tests pass equal ends, so a draw from the range has one possible outcome and exact counts
// can be asserted.
void SetRange(RangeConfig* r, int from, int to) {
  r->set_from(from);
  r->set_to(to);
}

TEST(SplitHttpXmux, NoLimitsShareOneClientUntilClosed) {
  int made = 0;
  // A null config sets no limits, so only the closing of a connection can make the factory run
  // again.
  XmuxManager m(nullptr, [&] {
    ++made;
    return std::make_shared<FakeConn>();
  });
  auto a = m.GetXmuxClient(base::Context());
  auto b = m.GetXmuxClient(base::Context());
  EXPECT_EQ(a, b);
  EXPECT_EQ(made, 1);
  // The manager holds connections by their base type, hence the cast back. The next selection must
  // drop the closed client before adding its successor, which is why the size stays 1.
  static_cast<FakeConn*>(a->conn.get())->closed = true;
  auto c = m.GetXmuxClient(base::Context());
  EXPECT_NE(c, a);
  EXPECT_EQ(m.Size(), 1u);
}

// Each block sets a single limit and leaves the others unset, so a change of client can only come
// from the limit under test.
TEST(SplitHttpXmux, Limits) {
  {
    auto x = Limits([](XmuxConfig& x) { SetRange(x.mutable_maxconnections(), 2, 2); });
    XmuxManager m(&x, [] { return std::make_shared<FakeConn>(); });
    auto a = m.GetXmuxClient(base::Context());
    auto b = m.GetXmuxClient(base::Context());
    EXPECT_NE(a, b);
    // With two connections open the limit is reached; either may be picked from now on, so the
    // loop accepts both but no third.
    for (int i = 0; i < 10; ++i) {
      auto c = m.GetXmuxClient(base::Context());
      EXPECT_TRUE(c == a || c == b);
    }
    EXPECT_EQ(m.Size(), 2u);
  }
  {
    auto x = Limits([](XmuxConfig& x) { SetRange(x.mutable_maxconcurrency(), 1, 1); });
    XmuxManager m(&x, [] { return std::make_shared<FakeConn>(); });
    auto a = m.GetXmuxClient(base::Context());
    // Selecting a client does not mark it busy; the caller raises OpenUsage itself. Without this
    // line the next selection could return the same client under a limit of 1.
    a->OpenUsage++;
    auto b = m.GetXmuxClient(base::Context());
    EXPECT_NE(a, b);
    b->OpenUsage++;
    auto c = m.GetXmuxClient(base::Context());  // both busy: a third
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    c->OpenUsage++;
    a->OpenUsage--;
    EXPECT_EQ(m.GetXmuxClient(base::Context()), a);  // the only one below the limit
  }
  {
    auto x = Limits([](XmuxConfig& x) { SetRange(x.mutable_cmaxreusetimes(), 2, 2); });
    XmuxManager m(&x, [] { return std::make_shared<FakeConn>(); });
    auto a = m.GetXmuxClient(base::Context());
    EXPECT_EQ(m.GetXmuxClient(base::Context()), a);  // one more selection
    EXPECT_NE(m.GetXmuxClient(base::Context()), a);  // spent: removed
  }
  {
    auto x = Limits([](XmuxConfig& x) { SetRange(x.mutable_hmaxrequesttimes(), 3, 3); });
    XmuxManager m(&x, [] { return std::make_shared<FakeConn>(); });
    auto a = m.GetXmuxClient(base::Context());
    // The counter starts at the drawn 3. Two requests leave 1, so the client is still handed out;
    // the third leaves 0 and the next selection replaces it.
    for (int i = 0; i < 2; ++i) a->LeftRequests--;
    EXPECT_EQ(m.GetXmuxClient(base::Context()), a);
    a->LeftRequests--;
    EXPECT_NE(m.GetXmuxClient(base::Context()), a);
  }
  {
    // Declared before the manager, which keeps a pointer to it, so that it is destroyed after the
    // manager.
    base::ManualClock clock;
    auto x = Limits([](XmuxConfig& x) { SetRange(x.mutable_hmaxreusablesecs(), 60, 60); });
    XmuxManager m(
        &x, [] { return std::make_shared<FakeConn>(); }, &clock);
    auto a = m.GetXmuxClient(base::Context());
    // The age limit is inclusive: at exactly 60 s the client is still reused, and at 61 s it is
    // replaced.
    clock.Advance(60s);
    EXPECT_EQ(m.GetXmuxClient(base::Context()), a);
    clock.Advance(1s);
    EXPECT_NE(m.GetXmuxClient(base::Context()), a);
  }
}

// An endless source: each read gives one byte and there is no end of stream. The buffer must hold
// at least one byte. The flag records whether the reader's owner closed it.
class Body : public StreamReader {
 public:
  asio::awaitable<base::Result<size_t>> Read(base::Context, std::span<uint8_t> buf) override {
    buf[0] = 'b';
    co_return size_t{1};
  }
  base::Result<void> Close() override {
    closed = true;
    return base::Ok();
  }
  bool closed = false;
};

TEST(SplitHttpClient, WaitReadCloser) {
  base::testkit::Loop loop;
  {
    // Closing first must not lose a body that is set later: nobody would read it, so it has to be
    // closed on arrival.
    WaitReadCloser w;
    ASSERT_TRUE(w.Close());
    auto body = std::make_shared<Body>();
    w.Set(body);
    EXPECT_TRUE(body->closed);  // arrived after Close
  }
  {
    auto w = std::make_shared<WaitReadCloser>();
    std::vector<uint8_t> buf(4);
    // The read starts before a body exists and must stay suspended instead of failing. The buffer
    // and the reader are held by this block until the task is done.
    auto t = loop.Spawn(w->Read(base::Context(), buf));
    loop.RunUntilIdle();
    EXPECT_FALSE(t.Done());
    ASSERT_TRUE(w->Close());  // no answer came: reads fail as on a closed pipe
    loop.RunUntilIdle();
    ASSERT_TRUE(t.Done());
    // Two layers of result: the outer one says that the task ran to its end, the inner one is the
    // outcome of the read itself.
    auto r = t.Take();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().Is(base::ErrorKind::kClosedPipe));
  }
  {
    auto w = std::make_shared<WaitReadCloser>();
    // With the body set beforehand the read goes straight through to it and returns its single
    // byte.
    w->Set(std::make_shared<Body>());
    std::vector<uint8_t> buf(4);
    auto r = loop.Run(w->Read(base::Context(), buf));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, 1u);
  }
}

// Both kinds of request end with an error result rather than hanging: the outer result shows that
// the coroutine finished, the inner one carries the failure.
TEST(SplitHttpClient, BrowserClientFailsAtOnce) {
  base::testkit::Loop loop;
  BrowserDialerClient b(Config{});
  auto s = loop.Run(b.OpenStream(base::Context(), "https://h/", "sid", std::make_shared<Body>(), false));
  ASSERT_TRUE(s);
  ASSERT_FALSE(*s);
  EXPECT_NE(s->error().Text().find("bidirectional streaming for browser dialer not implemented yet"),
            std::string::npos);
  auto p = loop.Run(b.PostPacket(base::Context(), "https://h/", "sid", "0", "x", nullptr));
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
}

// ---- raw HTTP/1.1 posts against the server on loopback

// What the server's connections delivered, which the test thread waits for: the server runs
// on the runtime's loops.
struct Collected {
  // Guards the text, which the server's loops append to while the test thread compares it.
  std::mutex mu;
  std::condition_variable grew;
  std::string text;
  // Compares the whole text, not a prefix, so extra bytes or a wrong order also end in false once
  // the limit has passed. Text that already matches returns at once.
  bool WaitFor(const std::string& want, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu);
    return grew.wait_for(lk, limit, [&] { return text == want; });
  }
};

// Reads one server connection until a read fails, which is how closing the connection ends this
// task. The shared pointer keeps the collector alive as long as a reader still runs.
asio::awaitable<void> Collect(base::Context ctx, base::ConnPtr c, std::shared_ptr<Collected> out) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await c->Read(ctx, buf);
    if (!n) break;
    {
      // The lock is limited to the append, so it is not held across a suspension and the woken
      // thread can take it directly.
      std::lock_guard lk(out->mu);
      out->text.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    out->grew.notify_all();
  }
}

asio::awaitable<base::Result<base::ConnPtr>> DialPort(base::Context ctx, uint16_t port) {
  const std::string address = base::JoinHostPort("127.0.0.1", port);
  auto c = co_await base::Dial(ctx, "tcp", address);
  co_return c;
}

// A listener on a free loopback port with path "/xh", and a post pool that dials it. Delivered
// connections are kept and read in the background into one collector.
struct PostFixture {
  PostFixture() {
    EXPECT_TRUE(RegisterAll());
    Config c;
    c.set_path("/xh");
    config = c;
    auto settings = std::make_shared<MemoryStreamConfig>();
    settings->ProtocolName = "splithttp";
    settings->ProtocolSettings = std::make_shared<Config>(c);
    port = ptls::testkit::FreePort();
    // The connection is stored as well as read, because the destructor has to close it to end its
    // reading task.
    ConnHandler h = [this](base::ConnPtr conn) {
      conns.push_back(conn);
      group.Spawn(Collect(group.ctx(), conn, got));
    };
    auto l = base::RunSync(ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), settings, h));
    EXPECT_TRUE(l && *l);
    listener = **l;
    // Shared with the pool, which sets it after a refused post; the tests read it to see whether
    // the client may still be reused.
    closed = std::make_shared<std::atomic<bool>>(false);
    pool = std::make_unique<RawPostPool>(
        [this](base::Context ctx) {
          ++dials;
          return DialPort(ctx, port);
        },
        closed);
  }
  // The order matters: the client side goes first, then closing the delivered connections makes
  // their readers stop, then the listener closes. The wait for the group comes last, so that no
  // reader outlives the members it uses.
  ~PostFixture() {
    pool.reset();
    for (auto& c : conns) c->Close();
    EXPECT_TRUE(base::testkit::Await(listener->Close(5s)));
    (void)group.CloseBlocking(5s);
  }
  // All posts share session "sid1". With the default placements both identifiers go into the path,
  // so sequence "0" is posted to /xh/sid1/0.
  HttpRequest Post(const std::string& seq, std::string payload) {
    HttpRequest r;
    r.method = "POST";
    r.url = base::Sprintf("http://127.0.0.1:%d/xh/", port);
    FillPacketRequest(config, r, "sid1", seq, std::move(payload));
    return r;
  }
  Config config;
  uint16_t port = 0;
  ListenerPtr listener;
  base::TaskGroup group;
  std::vector<base::ConnPtr> conns;
  std::shared_ptr<Collected> got = std::make_shared<Collected>();
  std::shared_ptr<std::atomic<bool>> closed;
  std::unique_ptr<RawPostPool> pool;
  std::atomic<int> dials{0};
};

// Posts strictly one after another and stops at the first failure, returning it. The pool is a
// bare pointer and must outlive the task; the requests are taken by value and live in the
// coroutine. The owner says whose post a later refusal belongs to.
asio::awaitable<base::Result<void>> PostAll(RawPostPool* pool, std::vector<HttpRequest> reqs, std::string owner = "") {
  for (auto& r : reqs) {
    auto p = co_await pool->Post(base::Context(), r, owner);
    if (!p) co_return p;
  }
  co_return base::Ok();
}

asio::awaitable<void> SettlePool(RawPostPool* pool) {
  const base::Context bg;
  co_await pool->Settle(bg);
}

// The empty sequence is not written to the request, so the path ends at the session: /xh/sid1. The
// response is moved to the caller's object, which keeps the download open after this coroutine has
// returned.
asio::awaitable<base::Result<int>> OpenDownload(std::string url, Config c, std::shared_ptr<base::http::Response> keep) {
  base::http::Client client;
  HttpRequest down;
  down.url = url;
  FillStreamRequest(c, down, "sid1", "");
  base::http::Request req;
  req.url = down.url;
  req.headers = down.headers;
  auto r = co_await client.Do(base::Context(), req);
  if (!r) co_return base::Fail(r.error());
  *keep = std::move(*r);
  co_return keep->status;
}

TEST(SplitHttpRawPosts, InOrderOverOneConnection) {
  PostFixture f;
  auto r = RunCo(PostAll(f.pool.get(), {f.Post("0", "aa"), f.Post("1", "bb"), f.Post("2", "cc")}));
  ASSERT_TRUE(r && *r) << (r ? r->error().Text() : "");
  // Three posts and one dial show that the connection goes back to the pool after each post; it is
  // the one left idle.
  EXPECT_EQ(f.dials.load(), 1);
  EXPECT_EQ(f.pool->Idle(), 1u);
  auto keep = std::make_shared<base::http::Response>();
  auto st = RunCo(OpenDownload(base::Sprintf("http://127.0.0.1:%d/xh/", f.port), f.config, keep));
  ASSERT_TRUE(st && *st && **st == 200);
  EXPECT_TRUE(f.got->WaitFor("aabbcc"));
  keep->body->Close();
  EXPECT_FALSE(f.closed->load());
}

TEST(SplitHttpRawPosts, RefusedPostSurfacesOnNextUse) {
  PostFixture f;
  // The server refuses a sequence text that is not a number with 500; the post itself
  // returns before the answer, and the next post on the connection reports it.
  auto first = RunCo(PostAll(f.pool.get(), {f.Post("0", "aa"), f.Post("x", "bb")}));
  // Both posts succeed here, even the one with sequence "x", because its answer has not been read
  // yet.
  ASSERT_TRUE(first && *first);
  auto next = RunCo(PostAll(f.pool.get(), {f.Post("2", "cc")}));
  ASSERT_TRUE(next);
  ASSERT_FALSE(*next);
  EXPECT_NE(next->error().Text().find("got non-200 error response code: 500"), std::string::npos)
      << next->error().Text();
  // Reading the refusal does two things: it marks the client as closed and removes the connection
  // from the pool.
  EXPECT_TRUE(f.closed->load());
  EXPECT_EQ(f.pool->Idle(), 0u);
}

// The kept connections are shared by every split-HTTP connection of the client: a refusal
// owed to one of them fails that one's next post, not the post of another that meets it.
TEST(SplitHttpRawPosts, RefusalFailsOnlyItsOwnConnection) {
  PostFixture f;
  auto first = RunCo(PostAll(f.pool.get(), {f.Post("0", "aa"), f.Post("x", "bb")}, "owner-a"));
  ASSERT_TRUE(first && *first);
  // This post meets the connection that still owes the refusal to owner-a. It must succeed by
  // dialling again, hence two dials in total.
  auto other = RunCo(PostAll(f.pool.get(), {f.Post("1", "cc")}, "owner-b"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other) << other->error().Text();  // went out over a new connection
  EXPECT_EQ(f.dials.load(), 2);
  EXPECT_TRUE(f.closed->load());  // the client is still unfit for reuse
  // The refusal read on behalf of another owner was stored, so it surfaces here although its
  // connection is long gone.
  auto again = RunCo(PostAll(f.pool.get(), {f.Post("2", "dd")}, "owner-a"));
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again);
  EXPECT_NE(again->error().Text().find("got non-200 error response code: 500"), std::string::npos)
      << again->error().Text();
}

// Settle reads what the kept connections owe: afterwards the server has taken every post.
TEST(SplitHttpRawPosts, SettleReadsTheOwedAnswers) {
  PostFixture f;
  auto r = RunCo(PostAll(f.pool.get(), {f.Post("0", "aa"), f.Post("1", "bb")}, "owner-a"));
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE(RunCo(SettlePool(f.pool.get())));
  // Accepted answers leave the connection usable: it stays idle in the pool and the flag stays
  // unset.
  EXPECT_EQ(f.pool->Idle(), 1u);
  EXPECT_FALSE(f.closed->load());
  auto bad = RunCo(PostAll(f.pool.get(), {f.Post("x", "cc")}, "owner-a"));
  ASSERT_TRUE(bad && *bad);
  ASSERT_TRUE(RunCo(SettlePool(f.pool.get())));
  EXPECT_EQ(f.pool->Idle(), 0u);  // the refused answer closed its connection
  EXPECT_TRUE(f.closed->load());
  auto next = RunCo(PostAll(f.pool.get(), {f.Post("2", "dd")}, "owner-a"));
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);  // and is kept for its owner's next post
}

}  // namespace
}  // namespace vorn::internet::splithttp
