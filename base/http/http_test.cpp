/*
 * Exercises the HTTP client and its transport from connection set-up to the body handed back, then
 * URL parsing and query escaping. The fixture tests talk to a real server over TLS, or plain HTTP
 * in one case, and check both the client's result and what the server recorded. Tests of time
 * limits swap the dialer for an in-memory peer or a scripted connection and move a manual clock,
 * so they need no real waiting. A Context carries the trace callbacks that show whether a
 * connection was dialled or reused.
 */
#include "base/http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "base/testing/http_peer.h"
#include "base/testing/scripted_conn.h"
#include "base/testing/testing.h"
#include "tests/fixtures/dial.h"
#include "tests/fixtures/http_server.h"
#include "tests/fixtures/test_ca.h"

namespace base::http {
namespace {

using testkit::RunCo;
using tests::fixtures::HttpServer;
using tests::fixtures::HttpServerOptions;
using tests::fixtures::MapDial;
using tests::fixtures::RecordedRequest;
using tests::fixtures::Reply;
using tests::fixtures::TestCA;

// Records trace events as short words.
struct Events {
  // Guards both the word list and the connection list. Tests that read conns directly must hold
  // it.
  std::mutex mu;
  std::vector<std::string> list;
  std::vector<ConnInfo> conns;
  // Takes the lock itself, so it must not be called with mu held: std::mutex is not recursive.
  void Add(std::string e) {
    std::lock_guard lk(mu);
    list.push_back(std::move(e));
  }
  // Swaps in an empty list, so a second call returns just what was added since. The recorded
  // connections stay.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(list, {});
  }
};

// Each callback holds a share of the record, so it stays valid for as long as the trace is in use.
// Where a callback receives an optional error, its presence picks the failure word.
TracePtr MakeTrace(std::shared_ptr<Events> ev) {
  auto t = std::make_shared<Trace>();
  t->get_conn = [ev](const std::string&) { ev->Add("get_conn"); };
  t->connect_start = [ev](const std::string&, const std::string&) { ev->Add("connect_start"); };
  t->connect_done = [ev](const std::string&, const std::string&, const std::optional<Error>& e) {
    ev->Add(e ? "connect_fail" : "connect_done");
  };
  t->tls_start = [ev] { ev->Add("tls_start"); };
  t->tls_done = [ev](const std::optional<Error>& e) { ev->Add(e ? "tls_fail" : "tls_done"); };
  t->got_conn = [ev](const ConnInfo& i) {
    // Add locks and releases the mutex before the guard below takes it again. With the guard
    // first, this call would lock the same mutex twice.
    ev->Add(i.reused ? "got_conn reused" : "got_conn new");
    std::lock_guard lk(ev->mu);
    ev->conns.push_back(i);
  };
  t->wrote_request = [ev](const std::optional<Error>& e) { ev->Add(e ? "wrote_fail" : "wrote"); };
  t->first_byte = [ev] { ev->Add("first_byte"); };
  return t;
}

// Arguments come by value so that the frame owns them while the fetch is suspended, also when the
// task is spawned and the caller goes on.
boost::asio::awaitable<Result<Fetched>> FetchCo(std::shared_ptr<Client> c, Request req, size_t limit, Context ctx) {
  auto r = co_await c->Fetch(ctx, req, limit);
  co_return r;
}

// Starts a fresh TLS server for each test, with a certificate from the fixture's own authority.
// Tests that need another kind of server stop this one and put theirs in server_; Opts and Url
// read server_ when called, so they must be called after the swap.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServerOptions o;
    o.cert = ca_.Issue({"gw.test", "127.0.0.1"});
    auto s = HttpServer::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }

  // Trusts just the fixture's authority and sends gw.test to the current server's address. A test
  // with a manual clock passes it here and to NewClient, since transport and client each take
  // their own.
  TransportOptions Opts(Clock* clock = nullptr) {
    TransportOptions o;
    o.roots = TlsRoots{ca_.CertPem()};
    o.dial = MapDial({{"gw.test", server_->host()}});
    o.clock = clock;
    return o;
  }

  // Builds a new Transport on each call, so two clients made here never share pooled connections.
  std::shared_ptr<Client> NewClient(TransportOptions o, Duration timeout = Duration::zero(), bool follow = true,
                                    Clock* clock = nullptr) {
    ClientOptions co;
    co.transport = Transport::New(std::move(o));
    co.timeout = timeout;
    co.follow_redirects = follow;
    co.clock = clock;
    return std::make_shared<Client>(co);
  }

  std::string Url(const std::string& path) { return "https://gw.test:" + std::to_string(server_->port()) + path; }

  // Folds the two layers of result into one: a coroutine that did not finish becomes an ordinary
  // error, so callers check once.
  Result<Fetched> Get(std::shared_ptr<Client> c, const std::string& path, size_t limit = 0, Context ctx = {}) {
    Request req;
    req.url = Url(path);
    auto r = RunCo(FetchCo(c, req, limit, ctx));
    if (!r) return Fail("did not finish");
    return std::move(*r);
  }

  // Kept for the whole test so that certificates issued later in a test chain to the same root
  // that Opts hands out.
  TestCA ca_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpTest, GetOverTlsWithTraceInOrder) {
  server_->Set("/hello", Reply{.status = 200, .headers = {{"ETag", "\"v1\""}}, .body = "hi there"});
  auto c = NewClient(Opts());
  auto ev = std::make_shared<Events>();
  Request req;
  req.url = Url("/hello?x=1");
  req.headers.Set("X-App-Version", "1.2.3");
  auto r = RunCo(FetchCo(c, req, 0, WithTrace(Context{}, MakeTrace(ev))));
  ASSERT_TRUE(r && *r) << (r ? r->error().Text() : "");
  const Fetched& f = **r;
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.proto, "HTTP/1.1");
  EXPECT_EQ(f.body.data, "hi there");
  EXPECT_FALSE(f.body.truncated);
  EXPECT_FALSE(f.body.err);
  // The server sent the name as ETag; finding it as etag shows that header lookup ignores case.
  EXPECT_EQ(f.headers.Get("etag"), "\"v1\"");
  // Comparing the whole list checks the order and also that no event came twice: the connection is
  // handed over after the TLS handshake, and the request is written after that.
  EXPECT_EQ(ev->Take(), (std::vector<std::string>{"get_conn", "connect_start", "connect_done", "tls_start", "tls_done",
                                                  "got_conn new", "wrote", "first_byte"}));
  auto got = server_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/hello?x=1");
  EXPECT_EQ(got[0].sni, "gw.test");
  // The port is part of Host because it is not the default one for https.
  EXPECT_EQ(got[0].headers.Get("Host"), "gw.test:" + std::to_string(server_->port()));
  EXPECT_EQ(got[0].headers.Get("X-App-Version"), "1.2.3");
}

TEST_F(HttpTest, KeepAliveReusesAndCloseIdleDialsAnew) {
  server_->Set("/a", Reply::Status(200, "one"));
  auto c = NewClient(Opts());
  auto ev = std::make_shared<Events>();
  Context ctx = WithTrace(Context{}, MakeTrace(ev));
  // The fetches run one after the other, so the first connection is back in the pool when the
  // second request looks for one.
  for (int i = 0; i < 2; ++i) {
    auto r = Get(c, "/a", 0, ctx);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body.data, "one");
  }
  {
    std::lock_guard lk(ev->mu);
    ASSERT_EQ(ev->conns.size(), 2u);
    EXPECT_FALSE(ev->conns[0].reused);
    EXPECT_TRUE(ev->conns[1].reused);
    EXPECT_TRUE(ev->conns[1].was_idle);
  }
  // The server's own count backs up the trace: two requests, one accepted connection.
  EXPECT_EQ(server_->Accepted(), 1u);
  EXPECT_EQ(c->transport()->IdleConnections(), 1u);

  c->transport()->CloseIdleConnections();
  EXPECT_EQ(c->transport()->IdleConnections(), 0u);
  auto r = Get(c, "/a", 0, ctx);
  ASSERT_TRUE(r) << r.error().Text();
  std::lock_guard lk(ev->mu);
  ASSERT_EQ(ev->conns.size(), 3u);
  // The third entry belongs to the fetch after the pool was emptied, so it must be new, and the
  // server's count goes from 1 to 2.
  EXPECT_FALSE(ev->conns[2].reused);
  EXPECT_EQ(server_->Accepted(), 2u);
}

TEST_F(HttpTest, IdleConnectionClosedByTheServerIsNotReused) {
  // With drop_after the server closes the connection once the reply is out, although the client
  // may already have pooled it.
  server_->Set("/a", Reply{.status = 200, .body = "x", .drop_after = true});
  auto c = NewClient(Opts());
  ASSERT_TRUE(Get(c, "/a"));
  // The server closes on its loop; the client must find the connection closed.
  ASSERT_TRUE(server_->WaitOpenAtMost(0));
  // POST is tried as well as GET because it is not idempotent: a client cannot simply send it
  // again after a failure, so the dead connection has to be noticed before it is used.
  for (std::string method : {"GET", "POST"}) {
    Request req;
    req.method = method;
    req.url = Url("/a");
    auto r = RunCo(FetchCo(c, req, 0, Context{}));
    ASSERT_TRUE(r && *r) << method << ": " << (r ? r->error().Text() : "");
    EXPECT_EQ((*r)->body.data, "x");
    // Waits for the close again, so that the next round also starts with a connection the server
    // has already ended.
    ASSERT_TRUE(server_->WaitOpenAtMost(0));
  }
  // One connection for the first fetch and one for each of the two methods.
  EXPECT_EQ(server_->Accepted(), 3u);
}

TEST_F(HttpTest, KeepAliveOffUsesOneConnectionPerRequest) {
  server_->Set("/a", Reply::Status(200, "x"));
  auto o = Opts();
  o.keep_alive = false;
  auto c = NewClient(o);
  ASSERT_TRUE(Get(c, "/a"));
  ASSERT_TRUE(Get(c, "/a"));
  EXPECT_EQ(server_->Accepted(), 2u);
  // The client announces that it will not keep the connection, so the server need not hold it open
  // either.
  EXPECT_EQ(server_->Requests()[0].headers.Get("Connection"), "close");
  EXPECT_EQ(c->transport()->IdleConnections(), 0u);
}

TEST_F(HttpTest, IdleConnectionsExpireAfterTheIdleLimit) {
  ManualClock clock;
  server_->Set("/a", Reply::Status(200, "x"));
  auto c = NewClient(Opts(&clock), Duration::zero(), true, &clock);
  ASSERT_TRUE(Get(c, "/a"));
  // At 89 s the connection is still usable, and this fetch starts its idle time afresh. The next
  // step of 91 s passes the limit, which places the default between the two values.
  clock.Advance(std::chrono::seconds(89));
  ASSERT_TRUE(Get(c, "/a"));
  EXPECT_EQ(server_->Accepted(), 1u);
  clock.Advance(std::chrono::seconds(91));
  // The expired connection is gone from the count before another request asks for one.
  EXPECT_EQ(c->transport()->IdleConnections(), 0u);
  ASSERT_TRUE(Get(c, "/a"));
  EXPECT_EQ(server_->Accepted(), 2u);
}

TEST_F(HttpTest, BodyCapCutsAtTheLimit) {
  const size_t cap = 4 * 1024 * 1024;
  // The rows sit on both sides of the limit: a body of exactly 4194304 bytes is complete, one byte
  // more is cut. A chunked body gives no total in advance, so the client learns that there is more
  // only by reading on.
  struct Case {
    size_t size;
    bool chunked;
    size_t want;
    bool truncated;
  } cases[] = {
      {cap + 1024 * 1024, false, cap, true},
      {cap + 1, true, cap, true},
      {cap, false, cap, false},
      {100, true, 100, false},
  };
  auto c = NewClient(Opts());
  for (const auto& tc : cases) {
    Reply rep = Reply::Status(200, std::string(tc.size, 'b'));
    rep.chunked = tc.chunked;
    // Replaces the reply of the round before, so one path and one client serve all the rows.
    server_->Set("/big", rep);
    auto r = Get(c, "/big", cap);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body.data.size(), tc.want) << tc.size;
    EXPECT_EQ(r->body.truncated, tc.truncated) << tc.size;
    // Reaching the cap is reported through truncated and not as a read error.
    EXPECT_FALSE(r->body.err);
  }
}

TEST_F(HttpTest, BodyThatBreaksOffReportsWhatCame) {
  Reply rep = Reply::Status(200, std::string(1000, 'z'));
  // The reply is 1000 bytes long, but the server stops after 10 of them.
  rep.cut_body_at = 10;
  server_->Set("/cut", rep);
  auto c = NewClient(Opts());
  auto r = Get(c, "/cut");
  // The fetch itself succeeds because the head arrived. The failure is kept in the body, beside
  // the bytes that did come, so a caller has to check body.err before taking the data as complete.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body.data, std::string(10, 'z'));
  ASSERT_TRUE(r->body.err);
  EXPECT_TRUE(r->body.err->Is(ErrorKind::kUnexpectedEof)) << r->body.err->Text();
}

TEST_F(HttpTest, CertificateForAnotherNameFailsVerification) {
  server_->Stop();
  HttpServerOptions o;
  // Same authority, different name: the chain verifies, and only the check of the host name can
  // fail.
  o.cert = ca_.Issue({"other.test"});
  auto s = HttpServer::Start(o);
  ASSERT_TRUE(s);
  server_ = std::move(*s);
  server_->Set("/", Reply::Status(200, "no"));
  auto c = NewClient(Opts());
  auto r = Get(c, "/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("x509"), std::string::npos) << r.error().Text();
  // The typed error must survive any wrapping, so that callers can tell a certificate failure from
  // others without searching the text.
  EXPECT_NE(r.error().As<CertificateError>(), nullptr) << r.error().Text();
  // Verification comes before the request is written, so nothing of it reaches a server with the
  // wrong name.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(HttpTest, UnknownAuthorityFailsAgainstTheSystemStore) {
  server_->Set("/", Reply::Status(200, "no"));
  auto o = Opts();
  // Replaces the fixture's root with the default, so the server's certificate chains to an
  // authority that the system store does not know.
  o.roots = TlsRoots{};
  auto c = NewClient(o);
  auto r = Get(c, "/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("x509"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().As<CertificateError>(), nullptr) << r.error().Text();
}

TEST_F(HttpTest, RedirectsFollowedOrReturned) {
  server_->Set("/from", Reply{.status = 302, .headers = {{"Location", "/to"}}});
  server_->Set("/to", Reply::Status(200, "landed"));
  auto follow = NewClient(Opts());
  auto r = Get(follow, "/from");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.data, "landed");
  // The result carries the address that finally answered, not the one asked for.
  EXPECT_EQ(r->url, Url("/to"));

  auto never = NewClient(Opts(), Duration::zero(), false);
  r = Get(never, "/from");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.Get("Location"), "/to");
  // Only the following client asked for the target. A count of 2 would mean that the second client
  // had gone there too.
  EXPECT_EQ(server_->RequestsTo("/to").size(), 1u);
}

TEST_F(HttpTest, RedirectLoopStops) {
  // The reply points back at its own path, so nothing but the client's own limit ends the chain.
  server_->Set("/loop", Reply{.status = 302, .headers = {{"Location", "/loop"}}});
  auto c = NewClient(Opts());
  auto r = Get(c, "/loop");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("stopped after 10 redirects"), std::string::npos) << r.error().Text();
}

// On the test loop, against the in-memory peer: the bound ends the exchange that the peer
// holds, at 20 s and not before.
TEST_F(HttpTest, WholeExchangeBoundOnTheManualClock) {
  testkit::Loop loop;
  ManualClock& clock = loop.clock();
  auto cert = ca_.Issue({"gw.test"});
  // Offers just http/1.1 in ALPN, which keeps the exchange on the HTTP/1.1 path.
  auto peer =
      testkit::HttpPeer::New({.clock = &clock, .tls = TlsServerConfig{cert.cert_pem, cert.key_pem, {"http/1.1"}}});
  // The peer holds its reply until this event is set, so the time bound is the only thing that can
  // end the fetch.
  auto gate = std::make_shared<Event>();
  peer->Set("/slow", Reply{.status = 200, .body = "late", .gate = gate});
  auto o = Opts(&clock);
  // Takes the place of the dialer from Opts. The URL still carries the live server's port, but the
  // connection goes to the in-memory peer.
  o.dial = peer->Dialer();
  auto c = NewClient(o, std::chrono::seconds(20), true, &clock);
  Request req;
  req.url = Url("/slow");
  auto task = loop.Spawn(FetchCo(c, req, 0, Context{}));
  // Runs the exchange up to the held reply without moving the clock. The check below makes sure
  // that the request was really under way before time starts to count.
  loop.RunUntilIdle();
  ASSERT_EQ(peer->RequestsTo("/slow").size(), 1u);
  // 19 s leaves the task pending; the further second makes exactly 20 s and ends it.
  loop.Advance(std::chrono::seconds(19));
  EXPECT_FALSE(task.Done());
  loop.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(task.Done());
  auto r = task.Take();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().Is(ErrorKind::kDeadlineExceeded)) << r->error().Text();
  // Releases the held reply so that the peer is not left waiting on it when the test ends.
  gate->Set();
}

TEST_F(HttpTest, PostSendsBodyAndLength) {
  // The answer is built from the recorded request, so the body that comes back is the one the
  // server received.
  server_->Route("/echo", [](const RecordedRequest& q) { return Reply::Status(201, q.body); });
  auto c = NewClient(Opts());
  Request req;
  req.method = "POST";
  req.url = Url("/echo");
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.body = R"({"a":1})";
  auto r = RunCo(FetchCo(c, req, 0, Context{}));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->status, 201);
  EXPECT_EQ((*r)->body.data, R"({"a":1})");
  auto got = server_->Requests();
  ASSERT_EQ(got.size(), 1u);
  // The JSON text is 7 bytes long, and the client works out the header without the test setting
  // it.
  EXPECT_EQ(got[0].headers.Get("Content-Length"), "7");
  EXPECT_EQ(got[0].headers.Get("Content-Type"), "application/json; charset=utf-8");
}

// A body handed out in pieces; ends, or breaks off, after the last.
class PiecesSource : public BodySource {
 public:
  // The fail flag decides whether the read after the last piece returns Eof or an error.
  PiecesSource(std::vector<std::string> pieces, bool fail) : pieces_(std::move(pieces)), fail_(fail) {}
  boost::asio::awaitable<Result<size_t>> Read(Context, std::span<uint8_t> buf) override {
    if (next_ == pieces_.size()) co_return Fail(fail_ ? Error::New("source broke") : Eof());
    std::string& p = pieces_[next_];
    // A read never joins two pieces, and a piece larger than the buffer is spread over several
    // reads, with off_ marking the place within it. Pieces must not be empty, as one would give a
    // read of 0 bytes that is not the end.
    size_t n = std::min(buf.size(), p.size() - off_);
    std::memcpy(buf.data(), p.data() + off_, n);
    off_ += n;
    if (off_ == p.size()) {
      ++next_;
      off_ = 0;
    }
    co_return n;
  }
  void Close() override { closes.fetch_add(1); }
  // A count and not a flag, so that tests can require exactly one close.
  std::atomic<int> closes{0};

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0, off_ = 0;
  bool fail_;
};

TEST_F(HttpTest, StreamedBodyGoesChunkedAndBrokenBodyIsNotDelivered) {
  server_->Route("/echo", [](const RecordedRequest& q) { return Reply::Status(200, q.body); });
  auto c = NewClient(Opts());
  std::string big(100000, 'z');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // Two pieces of 4 bytes and one of 100000, so the body mixes very small reads with a piece that
  // may need several.
  auto src = std::make_shared<PiecesSource>(std::vector<std::string>{"one ", "two ", big}, false);
  Request req;
  req.method = "POST";
  req.url = Url("/echo");
  req.body_stream = src;
  auto r = RunCo(FetchCo(c, req, 0, Context{}));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->status, 200);
  EXPECT_EQ((*r)->body.data, "one two " + big);
  auto got = server_->Requests();
  ASSERT_EQ(got.size(), 1u);
  // A stream's length is not known when the head is written, so HTTP/1.1 has to frame it in
  // chunks, and Content-Length must be absent.
  EXPECT_EQ(got[0].headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(got[0].headers.Has("Content-Length"));
  EXPECT_EQ(src->closes.load(), 1);

  // A body that breaks off never reaches the server as a whole request.
  auto broken = std::make_shared<PiecesSource>(std::vector<std::string>{"half"}, true);
  req.body_stream = broken;
  auto r2 = RunCo(FetchCo(c, req, 0, Context{}));
  ASSERT_TRUE(r2);
  // The coroutine finished, but the fetch failed: the source's error must not end up as a normal
  // last chunk.
  EXPECT_FALSE(*r2);
  // Still the one request from before; the half-sent body was not recorded as a request.
  EXPECT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(broken->closes.load(), 1);
}

TEST_F(HttpTest, RefusedConnectionIsATransportError) {
  auto o = Opts();
  // The mapped address carries a port of its own, so the dial does not reach the fixture's server,
  // which is still listening.
  o.dial = MapDial({{"gw.test", "127.0.0.1:1"}});
  auto c = NewClient(o);
  auto r = Get(c, "/");
  ASSERT_FALSE(r);
  // The system's error code stays visible through the client's error, so callers can test for it
  // directly.
  EXPECT_TRUE(r.error().Is(std::errc::connection_refused)) << r.error().Text();

  // With a bound on the exchange that has not passed, the failure is still the refusal.
  c = NewClient(o, std::chrono::seconds(8));
  r = Get(c, "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(std::errc::connection_refused)) << r.error().Text();
  EXPECT_FALSE(r.error().Is(ErrorKind::kDeadlineExceeded)) << r.error().Text();

  // A streamed body of a request that never reached a connection is closed all the same,
  // so that its writer does not wait for ever.
  auto src = std::make_shared<PiecesSource>(std::vector<std::string>{"data"}, false);
  Request req;
  req.method = "POST";
  req.url = Url("/");
  req.body_stream = src;
  auto s = RunCo(FetchCo(c, req, 0, Context{}));
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
  // The request never got as far as reading the source, yet it is closed exactly once.
  EXPECT_EQ(src->closes.load(), 1);
}

TEST_F(HttpTest, PlainHttp) {
  server_->Stop();
  // Options without a certificate give a server that speaks plain HTTP.
  auto s = HttpServer::Start(HttpServerOptions{});
  ASSERT_TRUE(s);
  server_ = std::move(*s);
  server_->Set("/p", Reply::Status(204));
  auto c = NewClient(Opts());
  Request req;
  req.url = "http://gw.test:" + std::to_string(server_->port()) + "/p";
  auto r = RunCo(FetchCo(c, req, 0, Context{}));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->status, 204);
  // A 204 answer has no body by definition, so the client must finish without waiting for one.
  EXPECT_EQ((*r)->body.data, "");
}

// The HTTP/1.1 engine against a scripted server on the test loop: the request goes out as
// exactly these bytes; the answer may come in pieces with a pause between them; a pause past
// the exchange's bound ends the exchange and the connection.
boost::asio::awaitable<Result<ConnPtr>> GiveConn(ConnPtr c) { co_return c; }
// Hands out the same connection on each dial, so it suits tests in which the transport dials once.
DialFunc Serving(ConnPtr c) {
  return [c](Context, std::string, std::string) { return GiveConn(c); };
}

TEST(HttpScriptedTest, RequestBytesAnAnswerInPiecesAndABoundThatEndsAPause) {
  testkit::Loop loop;
  auto conn = testkit::ScriptedConn::New(loop.clock());
  // The request must match byte for byte. The reply promises 5 bytes but gives 2 before the pause,
  // so the fetch has to wait for the other 3.
  conn->Expect("GET /p?q=1 HTTP/1.1\r\nHost: peer.test\r\nX-A: 1\r\n\r\n")
      .Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe")
      .Pause(std::chrono::seconds(3))
      .Send("llo");
  TransportOptions o;
  o.clock = &loop.clock();
  o.dial = Serving(conn);
  auto c = std::make_shared<Client>(
      ClientOptions{.transport = Transport::New(o), .timeout = std::chrono::seconds(10), .clock = &loop.clock()});
  Request req;
  req.url = "http://peer.test/p?q=1";
  req.headers.Set("X-A", "1");
  auto t = loop.Spawn(FetchCo(c, req, 0, Context{}));
  // 2 s falls inside the 3 s pause, so the fetch must still be waiting; one second more releases
  // the rest, well within the bound of 10 s.
  loop.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(t.Done());
  loop.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(t.Done());
  auto r = t.Take();
  ASSERT_TRUE(r && *r) << (r ? r->error().Text() : r.error().Text());
  EXPECT_EQ((*r)->status, 200);
  EXPECT_EQ((*r)->body.data, "hello");
  EXPECT_TRUE(conn->Finished());
  EXPECT_FALSE(conn->Closed());  // kept for the next request

  auto slow = testkit::ScriptedConn::New(loop.clock());
  slow->Expect("GET /p?q=1 HTTP/1.1\r\nHost: peer.test\r\nX-A: 1\r\n\r\n")
      .Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe")
      .Pause(std::chrono::hours(1));
  o.dial = Serving(slow);
  // A new client with its own transport is needed here, because the first one still holds its
  // connection in the pool and would send the request there.
  c = std::make_shared<Client>(
      ClientOptions{.transport = Transport::New(o), .timeout = std::chrono::seconds(10), .clock = &loop.clock()});
  auto t2 = loop.Spawn(FetchCo(c, req, 0, Context{}));
  // Moves the clock exactly to the bound, long before the pause of an hour is over.
  loop.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(t2.Done());
  auto r2 = t2.Take();
  // The head came in time; the body broke off at the bound.
  ASSERT_TRUE(r2 && *r2) << (r2 ? r2->error().Text() : r2.error().Text());
  // The 2 bytes that came are kept, and the deadline is reported in the body's error. The
  // connection is closed, since the rest of the answer could still arrive on it.
  EXPECT_EQ((*r2)->body.data, "he");
  ASSERT_TRUE((*r2)->body.err);
  EXPECT_TRUE((*r2)->body.err->Is(ErrorKind::kDeadlineExceeded)) << (*r2)->body.err->Text();
  EXPECT_TRUE(slow->Closed());
  EXPECT_EQ(slow->StepsLeft(), 1u);  // the pause: the script's end never came
}

// A server that switches protocols goes on in another protocol on that connection: the
// answer comes back, and the connection is never pooled for another request, even when the
// other protocol's bytes come only later.
TEST(HttpScriptedTest, AConnectionThatSwitchedProtocolsIsNotReused) {
  testkit::Loop loop;
  auto conn = testkit::ScriptedConn::New(loop.clock());
  conn->Expect("GET /ws HTTP/1.1\r\nHost: peer.test\r\n\r\n")
      .Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n")
      .Pause(std::chrono::seconds(1))
      .Send("bytes of the other protocol");
  TransportOptions o;
  o.clock = &loop.clock();
  o.dial = Serving(conn);
  // Kept in a variable of its own so that the pool can be examined after the fetch.
  auto transport = Transport::New(o);
  auto c = std::make_shared<Client>(ClientOptions{.transport = transport, .clock = &loop.clock()});
  Request req;
  req.url = "http://peer.test/ws";
  auto r = RunCo(loop, FetchCo(c, req, 0, Context{}));
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().Text() : "");
  // 101 is returned as the final answer; the client does not wait for another response after it.
  EXPECT_EQ((*r)->status, 101);
  EXPECT_EQ(transport->IdleConnections(), 0u);
  EXPECT_TRUE(conn->Closed());
}

TEST(UrlTest, Parse) {
  // The good rows cover a host put into lower case, an empty path turned into /, a dropped
  // fragment, and IPv6 brackets that are left off the host but kept in the authority. A default
  // port is filled in, and left out of the authority even when written. Rows that must fail give
  // only the first two fields.
  struct Case {
    std::string in;
    bool ok;
    std::string scheme, host;
    uint16_t port;
    std::string target, authority;
  } cases[] = {
      {"https://Gw.Test/v1/x?a=b", true, "https", "gw.test", 443, "/v1/x?a=b", "gw.test"},
      {"http://h:8080", true, "http", "h", 8080, "/", "h:8080"},
      {"https://[::1]:8443/p#frag", true, "https", "::1", 8443, "/p", "[::1]:8443"},
      {"https://h:443/", true, "https", "h", 443, "/", "h"},
      {"https://1.2.3.4/resolve?type=A&name=x", true, "https", "1.2.3.4", 443, "/resolve?type=A&name=x", "1.2.3.4"},
      {"no-scheme", false},
      {"https://", false},
      {"https://h:99999/", false},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    // A failed parse holds no value, so the fields must not be read.
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->target, c.target) << c.in;
    EXPECT_EQ(u->Authority(), c.authority) << c.in;
  }
  // A space becomes a plus sign, and other reserved characters are escaped byte by byte: é is two
  // bytes in UTF-8 and gives two escapes.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace base::http
