// The test kit's own parts: the in-memory pipe (with the Conn conformance suite), the
// network of pipes, the scripted connection and the HTTP peer, on the test loop.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "base/http/http.h"
#include "base/task.h"
#include "base/testing/conn_conformance.h"
#include "base/testing/http_peer.h"
#include "base/testing/pipe.h"
#include "base/testing/scripted_conn.h"
#include "base/testing/testing.h"
#include "tests/fixtures/test_ca.h"

namespace base::testkit {
namespace {

namespace asio = boost::asio;

// A view without a copy: the text must outlive its use.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Makes one read of at most 64 bytes and returns what that read gave, so a longer message would
// need several calls. The connection is taken by value, which keeps it alive in the coroutine
// while the read waits.
asio::awaitable<Result<std::string>> ReadSome(ConnPtr c, Context ctx = {}) {
  std::string buf(64, '\0');
  auto n = co_await c->Read(ctx, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  if (!n) co_return Fail(n.error());
  buf.resize(*n);
  co_return buf;
}

// `text` is taken by value because the write may wait: the coroutine then owns the bytes its span
// points at, even when the caller passed a temporary.
asio::awaitable<Result<void>> WriteText(ConnPtr c, std::string text, Context ctx = {}) {
  auto w = co_await c->Write(ctx, Bytes(text));
  co_return w;
}

asio::awaitable<Result<ConnPair>> PipePair() {
  auto [a, b] = Pipe({.window = 64 * 1024});
  co_return ConnPair{a, b, nullptr};
}

}  // namespace
}  // namespace base::testkit

// The 1 MiB fill is sixteen times the 64 KiB window of PipePair, enough to block a writer whose
// peer does not read. PipePair sets neither `keep` nor `close`, as the pair needs nothing else
// running.
TOV_CONN_CONFORMANCE(Pipe, ::base::testkit::ConnCase{
                               "pipe", ::base::testkit::PipePair, {.half_close = true, .fill_bytes = 1 << 20}});

namespace base::testkit {
namespace {

// A writer waits while the window is full and goes on as the reader takes bytes; a read
// deadline on the manual clock ends the read when the clock passes it.
TEST(PipeTest, WindowAndDeadlinesOnTheTestLoop) {
  Loop loop;
  auto [a, b] = Pipe({.clock = &loop.clock(), .window = 4});
  // Eight bytes against a window of four: "abcd" goes in and the write waits with "efgh" left.
  auto w = loop.Spawn(WriteText(a, "abcdefgh"));
  loop.RunUntilIdle();
  EXPECT_FALSE(w.Done());
  auto first = loop.Run(ReadSome(b));
  // Two results are nested: the outer one comes from the loop, the inner one is the read's own.
  // Both are checked before the text is taken.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "abcd");
  // The read made room, but the writer is a task and needs a turn of the loop to put in the rest.
  loop.RunUntilIdle();
  EXPECT_TRUE(w.Done());
  auto second = loop.Run(ReadSome(b));
  EXPECT_EQ(second->value(), "efgh");

  b->SetReadDeadline(loop.clock().Now() + std::chrono::seconds(5));
  auto r = loop.Spawn(ReadSome(b));
  loop.Advance(std::chrono::seconds(4));
  EXPECT_FALSE(r.Done());
  // The clock now stands exactly at the deadline, 4 s + 1 s, and the read must already have ended:
  // reaching the deadline is enough.
  loop.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(r.Done());
  auto got = r.Take();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(got->error().Is(ErrorKind::kTimeout)) << got->error().Text();
}

// With whole writes a write that finds room goes in at once, past the window; the next one
// waits whole until the reader has brought the pipe below the window.
TEST(PipeTest, WholeWritesGoInWholeOrWait) {
  Loop loop;
  auto [a, b] = Pipe({.clock = &loop.clock(), .window = 4, .whole_writes = true});
  auto first = loop.Run(WriteText(a, "abcdefgh"));
  ASSERT_TRUE(first && *first);
  // The pipe holds eight bytes, above its window of four, so this write finds no room and none of
  // it may go in.
  auto second = loop.Spawn(WriteText(a, "ijkl"));
  loop.RunUntilIdle();
  EXPECT_FALSE(second.Done());
  std::string got;
  // Does not count on one read returning all eight bytes. The 'i' looked for below is the first
  // byte of the waiting write, so finding it would mean the two writes had mixed.
  while (got.size() < 8) {
    auto r = loop.Run(ReadSome(b));
    ASSERT_TRUE(r && *r);
    got += **r;
    EXPECT_EQ(got.find('i'), std::string::npos) << "a waiting write went in part way";
  }
  EXPECT_EQ(got, "abcdefgh");
  loop.RunUntilIdle();
  ASSERT_TRUE(second.Done());
  EXPECT_EQ(loop.Run(ReadSome(b))->value(), "ijkl");
}

TEST(MemNetTest, ServesListenedAddressesAndRefusesTheRest) {
  Loop loop;
  MemNet net(&loop.clock());
  std::vector<ConnPtr> served;
  // The handler gets the server's end during the dial, so `served` is filled by the time the dial
  // returns. Keeping the pointer keeps that end for the checks below.
  net.Listen("10.0.0.1:80", [&](ConnPtr c) { served.push_back(std::move(c)); });
  net.Refuse("10.0.0.2:80", Error::New("no route"));
  auto dial = net.Dialer();
  auto ok = loop.Run(dial(Context{}, "tcp", "10.0.0.1:80"));
  ASSERT_TRUE(ok && *ok);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ((**ok)->RemoteAddr(), (NetAddr{"tcp", "10.0.0.1", 80}));
  EXPECT_EQ(served[0]->LocalAddr(), (NetAddr{"tcp", "10.0.0.1", 80}));
  // The client's own address is chosen by the network, so the test only asks that both ends agree
  // on it.
  EXPECT_EQ(served[0]->RemoteAddr(), (**ok)->LocalAddr());
  auto sent = loop.Run(WriteText(**ok, "hi"));
  EXPECT_TRUE(sent && *sent);
  EXPECT_EQ(loop.Run(ReadSome(served[0]))->value(), "hi");

  auto refused = loop.Run(dial(Context{}, "tcp", "10.0.0.2:80"));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().Text(), "no route");
  auto none = loop.Run(dial(Context{}, "tcp", "10.0.0.3:80"));
  ASSERT_TRUE(none && !*none);
  // The first letter is left out so that either capitalization matches.
  EXPECT_NE(none->error().Text().find("onnection refused"), std::string::npos) << none->error().Text();
  // Refused and unknown addresses are recorded too, in the order they were dialled.
  EXPECT_EQ(net.Dialed(), (std::vector<std::string>{"10.0.0.1:80", "10.0.0.2:80", "10.0.0.3:80"}));
  EXPECT_EQ(net.DialsTo("10.0.0.1:80"), 1u);
}

// A request and its answer, an answer after a pause on the clock, and the end.
asio::awaitable<Result<std::string>> PingTwice(ConnPtr c) {
  std::string got;
  for (int i = 0; i < 2; ++i) {
    BASE_CO_RETURN_IF_ERROR(co_await WriteText(c, "PING\n"));
    BASE_CO_ASSIGN_OR_RETURN(std::string part, co_await ReadSome(c));
    got += part;
  }
  auto end = co_await ReadSome(c);
  // Both a read that brings more bytes and an error other than end of stream fail here, so only
  // the scripted end passes.
  if (end || !IsEndOfStream(end.error())) co_return Fail("no end of stream after the answers");
  // The script's last step is ExpectClose, so without this call Finished() would report a step
  // left over.
  c->Close();
  co_return got;
}

TEST(ScriptedConnTest, RequestsAnswersPausesAndTheEnd) {
  Loop loop;
  auto conn = ScriptedConn::New(loop.clock());
  conn->Expect("PING\n").Send("PONG\n").Expect("PING\n").Pause(std::chrono::seconds(30)).Send("LATE\n").End();
  conn->ExpectClose();
  auto t = loop.Spawn(PingTwice(conn));
  // The 30 s pause starts once the second PING is written, still at time zero. At 29 s the task
  // therefore waits in its second read, with the first answer already taken.
  loop.Advance(std::chrono::seconds(29));
  EXPECT_FALSE(t.Done());
  EXPECT_FALSE(conn->Finished());
  loop.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(t.Done());
  auto r = t.Take();
  ASSERT_TRUE(r && *r) << (r ? r->error().Text() : r.error().Text());
  EXPECT_EQ(**r, "PONG\nLATE\n");
  EXPECT_TRUE(conn->Finished());
  EXPECT_EQ(conn->Written(), "PING\nPING\n");
}

TEST(ScriptedConnTest, ErrorsHoldsAndWhatIsLeft) {
  Loop loop;
  {
    // A read error after the bytes sent before it; a write error for the next write.
    auto conn = ScriptedConn::New(loop.clock());
    // Reads and errors keep the script's order: the first read gets "ab" and only the second
    // fails.
    conn->Send("ab").ReadError(Error::New("reset by peer")).WriteError(Error::New("broken"));
    EXPECT_EQ(loop.Run(ReadSome(conn))->value(), "ab");
    auto e = loop.Run(ReadSome(conn));
    ASSERT_TRUE(e && !*e);
    EXPECT_EQ(e->error().Text(), "reset by peer");
    auto w = loop.Run(WriteText(conn, "x"));
    ASSERT_TRUE(w && !*w);
    EXPECT_EQ(w->error().Text(), "broken");
    // A write that failed leaves nothing in the record.
    EXPECT_EQ(conn->Written(), "");
    EXPECT_TRUE(conn->Finished());
  }
  {
    // Hold waits for the test's event; ExpectUntil takes a head of any length.
    auto conn = ScriptedConn::New(loop.clock());
    auto go = std::make_shared<Event>();
    std::string head;
    conn->ExpectUntil("\r\n\r\n", &head).Hold(go).Send("ok");
    // The write runs past the blank line that ends the head. `head` gets the bytes up to and
    // including that line, and the write succeeds; "rest" only shows up later, when Finished() is
    // asked.
    auto w = loop.Run(WriteText(conn, "GET / HTTP/1.1\r\nHost: x\r\n\r\nrest"));
    ASSERT_TRUE(w && *w);
    EXPECT_EQ(head, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = loop.Spawn(ReadSome(conn));
    loop.RunUntilIdle();
    EXPECT_FALSE(r.Done());
    go->Set();
    loop.RunUntilIdle();
    ASSERT_TRUE(r.Done());
    EXPECT_EQ(r.Take()->value(), "ok");
    // Kept in a variable so that the test can expect the failure and look at its message.
    auto f = conn->Finished();
    EXPECT_FALSE(f);
    EXPECT_NE(std::string(f.message()).find("written beyond the script: \"rest\""), std::string::npos) << f.message();
  }
  {
    // Steps not reached yet are reported.
    auto conn = ScriptedConn::New(loop.clock());
    conn->Expect("a").ExpectClose();
    auto f = conn->Finished();
    EXPECT_FALSE(f);
    EXPECT_NE(std::string(f.message()).find("the next is Expect \"a\""), std::string::npos) << f.message();
  }
}

TEST(ScriptedConnTest, WriteThatDiffersFailsTheTestAndTheWrite) {
  Loop loop;
  auto conn = ScriptedConn::New(loop.clock());
  conn->Expect("HELLO\n").Send("x");
  // Starts as a failure, so the ASSERT_TRUE below passes only if the statement inside the macro
  // ran and assigned it.
  Result<Result<void>> w = Fail("not run");
  // "HELP" and "HELLO" share bytes 0 to 2; byte 3 is 'P' against 'L'. The macro takes the failure
  // that the script reports, so this test passes, while the write itself must still return an
  // error.
  EXPECT_NONFATAL_FAILURE(w = loop.Run(WriteText(conn, "HELP\n")), "differ from the script at byte 3");
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  EXPECT_FALSE(conn->Finished());
  EXPECT_EQ(conn->Unread(), 0u);  // the script stopped there
}

// The peer behind the HTTP client: plain and over TLS, kept connections, delays on the
// manual clock, and the replies that break off.
class HttpPeerTest : public ::testing::Test {
 protected:
  std::shared_ptr<http::Client> NewClient(DialFunc dial, http::TlsRoots roots = {}) {
    http::TransportOptions t;
    t.dial = std::move(dial);
    t.clock = &loop_.clock();
    t.roots = std::move(roots);
    // The 20 s timeout runs on the manual clock too. A test can move the clock 10 or 15 s under a
    // waiting request, but a step of 20 s would end it.
    return std::make_shared<http::Client>(http::ClientOptions{
        .transport = http::Transport::New(t), .timeout = std::chrono::seconds(20), .clock = &loop_.clock()});
  }
  static asio::awaitable<Result<http::Fetched>> Get(std::shared_ptr<http::Client> c, std::string url) {
    http::Request req;
    req.url = std::move(url);
    auto r = co_await c->Fetch(Context{}, req, 0);
    co_return r;
  }

  Loop loop_;
};

TEST_F(HttpPeerTest, AnswersFromItsTableOverPlainAndTls) {
  tests::fixtures::TestCA ca;
  auto cert = ca.Issue({"peer.test"});
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    HttpPeerOptions o{.clock = &loop_.clock()};
    if (tls) o.tls = http::TlsServerConfig{cert.cert_pem, cert.key_pem, {"http/1.1"}};
    auto peer = HttpPeer::New(o);
    peer->Set("/a", HttpReply{.status = 201, .headers = {{"X-A", "1"}}, .body = "made"});
    MemNet net(&loop_.clock());
    net.Listen("peer.test:8443", peer->Acceptor());
    auto c = NewClient(net.Dialer(), http::TlsRoots{ca.CertPem()});
    const std::string base = std::string(tls ? "https" : "http") + "://peer.test:8443";
    auto r = loop_.Run(Get(c, base + "/a?q=1"));
    ASSERT_TRUE(r && *r) << (r ? r->error().Text() : r.error().Text());
    EXPECT_EQ((*r)->status, 201);
    EXPECT_EQ((*r)->headers.Get("X-A"), "1");
    EXPECT_EQ((*r)->body.data, "made");
    // No route and no fallback is set for this path, so the peer answers 404. It comes on the
    // first connection, which the count of one accepted connection confirms.
    auto again = loop_.Run(Get(c, base + "/none"));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->status, 404);
    EXPECT_EQ(peer->Accepted(), 1u);  // kept alive
    auto reqs = peer->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/a");
    EXPECT_EQ(reqs[0].query, "q=1");
    EXPECT_EQ(reqs[0].conn_id, 1u);
    EXPECT_EQ(reqs[0].alpn, tls ? "http/1.1" : "");
    EXPECT_EQ(reqs[0].sni, tls ? "peer.test" : "");
    // The port is part of Host because 8443 is the default of neither http nor https.
    EXPECT_EQ(reqs[0].headers.Get("Host"), "peer.test:8443");
    EXPECT_EQ(peer->RequestsTo("/none").size(), 1u);
  }
}

TEST_F(HttpPeerTest, DelaysGatesAndBrokenReplies) {
  auto peer = HttpPeer::New({.clock = &loop_.clock()});
  auto gate = std::make_shared<Event>();
  peer->Set("/slow", HttpReply{.body = "late", .delay = std::chrono::seconds(10)});
  peer->Set("/gated", HttpReply{.body = "open", .gate = gate});
  peer->Set("/cut", HttpReply{.body = "0123456789", .cut_body_at = 4});
  peer->Set("/reset", HttpReply{.reset = true});
  auto c = NewClient(peer->Dialer());

  auto slow = loop_.Spawn(Get(c, "http://127.0.0.1/slow"));
  loop_.Advance(std::chrono::seconds(9));
  EXPECT_FALSE(slow.Done());
  loop_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(slow.Done());
  EXPECT_EQ(slow.Take()->value().body.data, "late");

  auto gated = loop_.Spawn(Get(c, "http://127.0.0.1/gated"));
  // Time alone must not open the gate. 15 s stays below the client's 20 s timeout, so the request
  // is still waiting and not failed.
  loop_.Advance(std::chrono::seconds(15));
  EXPECT_FALSE(gated.Done());
  gate->Set();
  loop_.RunUntilIdle();
  ASSERT_TRUE(gated.Done());
  EXPECT_EQ(gated.Take()->value().body.data, "open");

  auto cut = loop_.Run(Get(c, "http://127.0.0.1/cut"));
  // The fetch succeeds because the status and headers arrived. The shortfall, 4 bytes of an
  // announced 10, is reported in body.err beside the bytes that came.
  ASSERT_TRUE(cut && *cut) << (cut ? cut->error().Text() : "");
  EXPECT_EQ((*cut)->body.data, "0123");
  EXPECT_TRUE((*cut)->body.err.has_value());
  auto reset = loop_.Run(Get(c, "http://127.0.0.1/reset"));
  ASSERT_TRUE(reset);
  // Here the connection closes before any answer, so the fetch itself fails, while the outer
  // result shows that the task ran to its end.
  EXPECT_FALSE(*reset);

  // A client that gives up on a delayed reply leaves it abandoned.
  auto [ctx, cancel] = WithCancel(Context{});
  http::Request req;
  req.url = "http://127.0.0.1/slow";
  auto gone = loop_.Spawn(c->Fetch(ctx, req, 0));
  loop_.RunUntilIdle();
  cancel();
  loop_.RunUntilIdle();
  ASSERT_TRUE(gone.Done());
  // The client has gone, but the peer is still in its 10 s delay. Only when the clock passes it
  // does the peer try to write, fail and count the request as abandoned.
  loop_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(peer->Abandoned(), 1u);
  // The cut reply, the reset and the failed write each closed the connection they were on, so none
  // is left open.
  EXPECT_EQ(peer->Open(), 0u);
}

}  // namespace
}  // namespace base::testkit
