/*
 * Drives the split-HTTP server from the upload queue up to raw HTTP/2 bytes, on an event loop
 * whose clock the tests advance themselves. FedBody and FakeWriter stand in for a request's two
 * halves, and Fixture builds a handler that collects the connections it hands out. Requests that
 * end by themselves go through Fixture::Serve; those that stay open are spawned, and the loop is
 * run until idle before anything is checked. The HTTP/2 test writes hand-made frames into a pipe
 * and looks at the frame types that come back.
 */
#include "vorn-core/transport/internet/splithttp/server.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/pipe.h"
#include "base/testing/testing.h"
#include "vorn-core/transport/internet/splithttp/server_h2.h"

namespace vorn::internet::splithttp {
namespace {

namespace asio = boost::asio;
using base::Result;
using base::testkit::Loop;

// Only a view: the string has to outlive its use.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A request body fed by the test; ends when closed.
class FedBody : public StreamReader {
 public:
  // The initial text is queued as one piece. Unless `open` is set, the channel is closed at once,
  // so the body ends after that piece.
  explicit FedBody(std::string initial = "", bool open = false) : ch_(64) {
    if (!initial.empty()) (void)ch_.TrySend(std::move(initial));
    if (!open) ch_.Close();
  }
  void Feed(std::string s) { (void)ch_.TrySend(std::move(s)); }
  asio::awaitable<Result<size_t>> Read(base::Context ctx, std::span<uint8_t> buf) override {
    // A piece longer than the buffer stays in pending_ and is handed out over several reads; the
    // channel is asked only when nothing is left.
    if (pending_.empty()) {
      auto next = co_await ch_.Receive(ctx);
      if (!next) co_return base::Fail(next.error());
      pending_ = std::move(*next);
    }
    size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_.erase(0, n);
    co_return n;
  }
  Result<void> Close() override {
    // Recorded so that a test can see whether the server closed the body.
    closed = true;
    ch_.Close();
    return base::Ok();
  }
  bool closed = false;

 private:
  base::Channel<std::string> ch_;
  std::string pending_;
};

// Records the answer. As with the real writers, the first status stays and a write or flush
// without one means 200; the counters tell separate writes and flushes apart.
class FakeWriter : public ResponseWriter {
 public:
  base::http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  asio::awaitable<Result<void>> Write(base::Context, std::span<const uint8_t> data) override {
    if (status == 0) status = 200;
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    ++writes;
    co_return base::Ok();
  }
  asio::awaitable<Result<void>> Flush(base::Context) override {
    if (status == 0) status = 200;
    ++flushes;
    co_return base::Ok();
  }
  int status = 0;
  base::http::Headers headers;
  std::string body;
  int writes = 0;
  int flushes = 0;
};

// ---- the upload queue

asio::awaitable<Result<std::string>> ReadN(std::shared_ptr<UploadQueue> q, size_t n, size_t chunk) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  // Stops at the first read that reaches `n`, so the result can be longer than `n`. A read error
  // is returned and the text so far is dropped.
  while (out.size() < n) {
    auto r = co_await q->Read(base::Context::Background(), buf);
    if (!r) co_return base::Fail(r.error());
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return out;
}

// Takes its arguments by value, because the spawned coroutine runs on after the caller's loop
// variables have changed. The pushes share one result, which keeps the last outcome.
asio::awaitable<void> PushOne(std::shared_ptr<UploadQueue> q, uint64_t seq, std::string payload,
                              std::shared_ptr<Result<void>> out) {
  Packet p;
  p.Seq = seq;
  p.Payload = std::move(payload);
  *out = co_await q->Push(base::Context::Background(), std::move(p));
}

TEST(SplitHttpUploadQueue, OutOfOrderPostsReadInOrder) {
  Loop loop;
  auto q = std::make_shared<UploadQueue>(30);
  auto res = std::make_shared<Result<void>>();
  // 2, 0, a duplicate of 0, 3, 1; read through a buffer smaller than a post.
  std::vector<std::pair<uint64_t, std::string>> posts = {{2, "cc"}, {0, "aaa"},  {0, "zzz"},
                                                         {3, ""},   {1, "bbbb"}, {4, "d"}};
  std::vector<base::Task<void>> tasks;
  for (auto& [seq, data] : posts) tasks.push_back(loop.Spawn(PushOne(q, seq, data, res)));
  loop.RunUntilIdle();
  // In order of sequence the posts give "aaa", "bbbb", "cc", "" and "d": 3 + 4 + 2 + 0 + 1 = 10
  // bytes. The second "zzz" for sequence 0 must not show up, and "bbbb" does not fit the 3-byte
  // buffer, so a post is also split across reads.
  auto got = loop.Run(ReadN(q, 10, 3));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "aaabbbbccd");
}

TEST(SplitHttpUploadQueue, TooLarge) {
  Loop loop;
  auto q = std::make_shared<UploadQueue>(2);
  auto res = std::make_shared<Result<void>>();
  std::vector<base::Task<void>> tasks;
  // Posts 5 to 9 without 0: nothing can be delivered in order, and five waiting posts are more
  // than the queue's 2.
  for (uint64_t seq = 5; seq < 10; ++seq) tasks.push_back(loop.Spawn(PushOne(q, seq, "x", res)));
  auto got = loop.Run(ReadN(q, 1, 16));
  ASSERT_TRUE(got);
  // The outer result is the loop's, the inner one the queue's; only the inner may fail here.
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().Text(), "transport/internet/splithttp: packet queue is too large");
}

TEST(SplitHttpUploadQueue, CloseAndStreamReader) {
  Loop loop;
  auto q = std::make_shared<UploadQueue>(30);
  auto body = std::make_shared<FedBody>("stream", true);
  Packet p;
  // A packet with a Reader hands the whole upload over as a stream instead of in numbered posts.
  p.Reader = body;
  ASSERT_TRUE(loop.Run(q->Push(base::Context::Background(), p)));
  // Once a stream is attached, even an empty packet is refused.
  auto again = loop.Run(q->Push(base::Context::Background(), Packet{}));
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again);
  EXPECT_EQ(again->error().Text(), "transport/internet/splithttp: h.reader already exists");
  auto got = loop.Run(ReadN(q, 6, 16));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "stream");
  ASSERT_TRUE(loop.Run(q->Close()));
  // The queue owns the end of the attached stream: closing the one closes the other.
  EXPECT_TRUE(body->closed);

  auto q2 = std::make_shared<UploadQueue>(30);
  auto reading = loop.Spawn(ReadN(q2, 1, 16));
  loop.RunUntilIdle();
  // The read has to be waiting before Close comes, or the test would not show that Close wakes it.
  EXPECT_FALSE(reading.Done());
  ASSERT_TRUE(loop.Run(q2->Close()));
  loop.RunUntilIdle();
  ASSERT_TRUE(reading.Done());
  auto r = reading.Take();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  // A reader sees the close as a normal end of stream, whereas the push below gets an error of its
  // own.
  EXPECT_TRUE(base::IsEndOfStream(r->error()));
  auto after = loop.Run(q2->Push(base::Context::Background(), Packet{}));
  ASSERT_TRUE(after);
  ASSERT_FALSE(*after);
  EXPECT_EQ(after->error().Text(), "transport/internet/splithttp: packet queue closed");
}

// ---- the request handler

const std::string kPad = std::string(200, 'X');

// A request the default handler accepts, padding included, so that a test changes only what it is
// about. With `open` the body stays unfinished and its length is given as -1, unknown.
ServerRequest Req(std::string method, std::string target, std::string body = "", bool open = false) {
  ServerRequest r;
  r.method = std::move(method);
  r.url = target;
  r.host = "example.com";
  r.proto = "HTTP/2.0";
  r.remote_addr = "10.1.2.3:4567";
  r.headers.Set("Referer", "https://example.com/p/?x_padding=" + kPad);
  // The size has to be taken before the next line moves the body away.
  r.content_length = open ? -1 : static_cast<int64_t>(body.size());
  r.body = std::make_shared<FedBody>(std::move(body), open);
  return r;
}

struct Fixture {
  // `edit` runs after the defaults are set, so it can replace any of them.
  explicit Fixture(Config c = {}, std::function<void(HandlerOptions&)> edit = {}) {
    if (c.path().empty()) c.set_path("/p");
    HandlerOptions o;
    o.config = c;
    o.localAddr = base::NetAddr{"tcp", "127.0.0.1", 443};
    // Captures the fixture itself, which therefore has to stay where it was built.
    o.addConn = [this](base::ConnPtr conn) { conns.push_back(std::move(conn)); };
    // The handler's timers follow the loop's clock, so Advance can play through 30 seconds without
    // waiting.
    o.clock = &loop.clock();
    o.trusted_x_forwarded_for = {"X-Real-Trust"};
    if (edit) edit(o);
    h = RequestHandler::New(std::move(o));
  }
  ~Fixture() { h->Close(); }
  // Serves a request that ends by itself; the status.
  int Serve(ServerRequest req, FakeWriter* w = nullptr) {
    FakeWriter local;
    FakeWriter& out = w ? *w : local;
    auto t = loop.Spawn(h->ServeHTTP(base::Context::Background(), std::move(req), out));
    loop.RunUntilIdle();
    // Fails for a request that is still open once the loop is idle; those have to be spawned by
    // the test.
    EXPECT_TRUE(t.Done());
    return out.status;
  }
  // Declared first and so destroyed last, after the handler and the connections that were made on
  // it.
  Loop loop;
  std::shared_ptr<RequestHandler> h;
  std::vector<base::ConnPtr> conns;
};

// Each case changes the configuration or the request in one respect, starting from a POST of
// "hello" to /p/s1/0, which by itself gets 200.
TEST(SplitHttpServer, Answers) {
  struct Case {
    std::string name;
    std::function<void(Config&)> config;
    std::function<void(ServerRequest&)> edit;
    int want;
  } cases[] = {
      {"host", [](Config& c) { c.set_host("other.com"); }, [](ServerRequest&) {}, 404},
      {"host with port", [](Config& c) { c.set_host("Example.com"); },
       [](ServerRequest& r) { r.host = "example.com:443"; }, 200},
      {"path", [](Config&) {}, [](ServerRequest& r) { r.url = "/q/s1/0"; }, 404},
      {"options", [](Config&) {},
       [](ServerRequest& r) {
         // A preflight carries no padding, so it has to pass without the Referer that other
         // requests need.
         r.method = "OPTIONS";
         r.headers.Del("Referer");
       },
       200},
      {"no padding", [](Config&) {}, [](ServerRequest& r) { r.headers.Del("Referer"); }, 400},
      {"short padding", [](Config&) {},
       [](ServerRequest& r) { r.headers.Set("Referer", "https://example.com/p/?x_padding=XX"); }, 400},
      {"padding in own query", [](Config&) {},
       [](ServerRequest& r) {
         // The padding may also come in the request's own query; with the Referer removed, this is
         // the only place it can be found.
         r.headers.Del("Referer");
         r.url += "?x_padding=" + kPad;
       },
       200},
      {"post accepted", [](Config&) {}, [](ServerRequest&) {}, 200},
      {"packet-up not allowed", [](Config& c) { c.set_mode("stream-up"); }, [](ServerRequest&) {}, 400},
      {"seq not a number", [](Config&) {}, [](ServerRequest& r) { r.url = "/p/s1/x1"; }, 500},
      {"413 declared",
       [](Config& c) {
         // Setting both ends of the range to 4 fixes the limit, and the declared length of 5
         // passes it by one.
         c.mutable_scmaxeachpostbytes()->set_from(4);
         c.mutable_scmaxeachpostbytes()->set_to(4);
       },
       [](ServerRequest& r) { r.content_length = 5; }, 413},
      {"413 after the body",
       [](Config& c) {
         c.mutable_scmaxeachpostbytes()->set_from(4);
         c.mutable_scmaxeachpostbytes()->set_to(4);
       },
       [](ServerRequest& r) {
         // With no length declared, the excess can only be noticed while reading: 5 bytes against
         // a limit of 4.
         r.content_length = -1;
         r.body = std::make_shared<FedBody>("12345");
       },
       413},
      {"body shorter than declared", [](Config&) {}, [](ServerRequest& r) { r.content_length = 50; }, 400},
      {"bad header payload",
       [](Config& c) {
         c.set_uplinkdataplacement("header");
         c.set_uplinkdatakey("d");
       },
       [](ServerRequest& r) { r.headers.Set("D-0", "a"); }, 400},
      {"bad cookie payload",
       [](Config& c) {
         c.set_uplinkdataplacement("cookie");
         c.set_uplinkdatakey("d");
       },
       [](ServerRequest& r) { r.headers.Set("Cookie", "d_0=!!"); }, 400},
      {"stream-one not allowed", [](Config& c) { c.set_mode("packet-up"); }, [](ServerRequest& r) { r.url = "/p/"; },
       400},
  };
  for (const auto& tc : cases) {
    Config c;
    tc.config(c);
    // A fresh handler for each case, as the cases share the session id s1.
    Fixture f(c);
    ServerRequest req = Req("POST", "/p/s1/0", "hello");
    tc.edit(req);
    FakeWriter w;
    EXPECT_EQ(f.Serve(std::move(req), &w), tc.want) << tc.name;
    // The two 404 answers are left out of the header check; the other refusals have to carry these
    // headers as well.
    if (tc.name != "host" && tc.name != "path") {
      EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*") << tc.name;
      EXPECT_GE(w.headers.Get("X-Padding").size(), 100u) << tc.name;
    }
  }
}

TEST(SplitHttpServer, PacketUpSessionEndToEnd) {
  Fixture f;
  // Posts before the download, out of order.
  EXPECT_EQ(f.Serve(Req("POST", "/p/s1/1", "world")), 200);
  // Sequence 0 comes after 1, so the session has to exist and reorder its posts before any
  // download has asked for it.
  EXPECT_EQ(f.Serve(Req("POST", "/p/s1/0", "hello ")), 200);
  FakeWriter down;
  ServerRequest dreq = Req("GET", "/p/s1");
  dreq.headers.Set("X-Forwarded-For", "1.2.3.4, 5.6.7.8");
  // The fixture lists this header as the one that makes X-Forwarded-For count; the first address
  // of the list then becomes the connection's remote address, with port 0.
  dreq.headers.Set("X-Real-Trust", "yes");
  // Spawned, not served: the download stays open for as long as its connection does.
  auto t = f.loop.Spawn(f.h->ServeHTTP(base::Context::Background(), std::move(dreq), down));
  f.loop.RunUntilIdle();
  ASSERT_EQ(f.conns.size(), 1u);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(down.headers.Get("X-Accel-Buffering"), "no");
  // The head is flushed before there is any data, so the client sees the answer start at once.
  EXPECT_EQ(down.flushes, 1);
  auto conn = f.conns[0];
  EXPECT_EQ(conn->RemoteAddr(), (base::NetAddr{"tcp", "1.2.3.4", 0}));
  EXPECT_EQ(conn->LocalAddr().port, 443);

  std::vector<uint8_t> buf(64);
  std::string got;
  // "hello " and "world" make 6 + 5 = 11 bytes, which may come in one read or in two.
  while (got.size() < 11) {
    auto n = f.loop.Run(conn->Read(base::Context::Background(), buf));
    ASSERT_TRUE(n && *n) << (n ? "" : n.error().Text());
    got.append(reinterpret_cast<char*>(buf.data()), **n);
  }
  EXPECT_EQ(got, "hello world");
  auto wrote = f.loop.Run(conn->Write(base::Context::Background(), Bytes("down")));
  ASSERT_TRUE(wrote && *wrote);
  EXPECT_EQ(down.body, "down");
  // The session outlives the 30 s reap once its download arrived.
  f.loop.Advance(std::chrono::seconds(31));
  EXPECT_NE(f.h->FindSession("s1"), nullptr);
  // Closing the connection has to end the download request and take the session out of the map.
  conn->Close();
  f.loop.RunUntilIdle();
  EXPECT_TRUE(t.Done());
  EXPECT_EQ(f.h->FindSession("s1"), nullptr);
}

TEST(SplitHttpServer, SessionExpiresAfter30s) {
  Fixture f;
  EXPECT_EQ(f.Serve(Req("POST", "/p/s2/0", "lost")), 200);
  auto s = f.h->FindSession("s2");
  ASSERT_NE(s, nullptr);
  // One second short of the limit the session is still there; the next second, making 30, removes
  // it.
  f.loop.Advance(std::chrono::seconds(29));
  EXPECT_EQ(f.h->FindSession("s2"), s);
  f.loop.Advance(std::chrono::seconds(1));
  EXPECT_EQ(f.h->FindSession("s2"), nullptr);
  // Its queue is closed: the post is dropped and further pushes fail.
  auto r = f.loop.Run(s->uploadQueue->Push(base::Context::Background(), Packet{}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // A later request with the id makes a new session.
  EXPECT_EQ(f.Serve(Req("POST", "/p/s2/0", "again")), 200);
  // The id is free again, but it must not bring back the closed session.
  EXPECT_NE(f.h->FindSession("s2"), s);
}

// Sessions and the posts they buffer are bounded per listener: what passes a bound is
// refused, and room comes back as posts are read or sessions end.
TEST(SplitHttpServer, SessionsAndBufferedBytesAreBounded) {
  Fixture f({}, [](HandlerOptions& o) {
    o.max_sessions = 2;
    o.max_buffered_bytes = 10;
  });
  EXPECT_EQ(f.Serve(Req("POST", "/p/a/0", "hello")), 200);
  // Both bounds are now reached: two sessions, and 5 + 5 = 10 bytes waiting.
  EXPECT_EQ(f.Serve(Req("POST", "/p/b/0", "world")), 200);
  // A third session, by a post or by a download, is refused and leaves nothing behind.
  EXPECT_EQ(f.Serve(Req("POST", "/p/c/0", "x")), 500);
  EXPECT_EQ(f.Serve(Req("GET", "/p/c")), 500);
  EXPECT_EQ(f.h->FindSession("c"), nullptr);
  // A refused download must not have handed a connection on either.
  EXPECT_TRUE(f.conns.empty());
  // Ten bytes wait: one more byte to an existing session is refused, an empty post is not.
  EXPECT_EQ(f.Serve(Req("POST", "/p/a/1", "!")), 500);
  // The refused post's number 1 is still usable, and zero bytes fit into a full buffer.
  EXPECT_EQ(f.Serve(Req("POST", "/p/a/1", "")), 200);

  // Reading a's posts gives their room back.
  FakeWriter down;
  auto t = f.loop.Spawn(f.h->ServeHTTP(base::Context::Background(), Req("GET", "/p/a"), down));
  f.loop.RunUntilIdle();
  ASSERT_EQ(f.conns.size(), 1u);
  std::vector<uint8_t> buf(64);
  auto n = f.loop.Run(f.conns[0]->Read(base::Context::Background(), buf));
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), **n), "hello");
  // Reading "hello" freed 5 bytes, which these 5 fill again; the single byte after them is
  // refused.
  EXPECT_EQ(f.Serve(Req("POST", "/p/a/2", "12345")), 200);
  EXPECT_EQ(f.Serve(Req("POST", "/p/a/3", "6")), 500);

  // b never gets its download: once it is reaped its session and its bytes are free again.
  f.loop.Advance(RequestHandler::kSessionReap);
  EXPECT_EQ(f.h->FindSession("b"), nullptr);
  // With b gone, its place and its 5 bytes are free: a's unread 5 and these 5 make 10 again.
  EXPECT_EQ(f.Serve(Req("POST", "/p/c/0", "12345")), 200);
  f.conns[0]->Close();
  f.loop.RunUntilIdle();
  EXPECT_TRUE(t.Done());
}

TEST(SplitHttpServer, StreamUpConflictAndKeepAlive) {
  Config c;
  // Equal ends turn the random range into a fixed period of 10 seconds, so the writes can be
  // counted.
  c.mutable_scstreamupserversecs()->set_from(10);
  c.mutable_scstreamupserversecs()->set_to(10);
  Fixture f(c);
  FakeWriter up;
  // The upload's body is left open, so the request goes on until the session ends.
  auto t = f.loop.Spawn(f.h->ServeHTTP(base::Context::Background(), Req("POST", "/p/s3", "up-data", true), up));
  f.loop.RunUntilIdle();
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.headers.Get("Cache-Control"), "no-store");
  // The keep-alive padding: one write at once, then one every 10 s.
  ASSERT_EQ(up.writes, 1);
  EXPECT_GE(up.body.size(), 100u);
  // The upload's answer body is nothing but padding; session data goes out on the download.
  EXPECT_EQ(up.body.find_first_not_of('X'), std::string::npos);
  f.loop.Advance(std::chrono::seconds(10));
  EXPECT_EQ(up.writes, 2);

  // A second streamed upload for the session is refused.
  FakeWriter second;
  // The refusal ends by itself even though the refused body is still open; Serve checks that.
  EXPECT_EQ(f.Serve(Req("POST", "/p/s3", "x", true), &second), 409);

  FakeWriter down;
  auto d = f.loop.Spawn(f.h->ServeHTTP(base::Context::Background(), Req("GET", "/p/s3"), down));
  f.loop.RunUntilIdle();
  ASSERT_EQ(f.conns.size(), 1u);
  std::vector<uint8_t> buf(64);
  auto n = f.loop.Run(f.conns[0]->Read(base::Context::Background(), buf));
  ASSERT_TRUE(n && *n);
  // The upload came before the download and its bytes were kept for it.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), **n), "up-data");
  f.conns[0]->Close();
  f.loop.RunUntilIdle();
  EXPECT_TRUE(d.Done());
  EXPECT_TRUE(t.Done());  // closing the session's queue ended the upload request
}

// Closing the handler ends the sessions still waiting for their download: each leaves the
// map and its queue closes, which ends a streamed upload still open for it.
TEST(SplitHttpServer, ClosingTheHandlerEndsSessionsWaitingForTheirDownload) {
  Fixture f;
  FakeWriter up;
  // s7 has an open streamed upload and s8 a buffered post; neither gets a download, so only the
  // handler can end them.
  auto t = f.loop.Spawn(f.h->ServeHTTP(base::Context::Background(), Req("POST", "/p/s7", "up-data", true), up));
  EXPECT_EQ(f.Serve(Req("POST", "/p/s8/0", "posted")), 200);
  f.loop.RunUntilIdle();
  ASSERT_NE(f.h->FindSession("s7"), nullptr);
  ASSERT_NE(f.h->FindSession("s8"), nullptr);
  // Makes sure that it is the Close below which ends the upload.
  ASSERT_FALSE(t.Done());
  f.h->Close();
  f.loop.RunUntilIdle();
  EXPECT_EQ(f.h->FindSession("s7"), nullptr);
  EXPECT_EQ(f.h->FindSession("s8"), nullptr);
  EXPECT_TRUE(t.Done());
}

// ---- HTTP/2

std::string H2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  for (int shift = 16; shift >= 0; shift -= 8) f += static_cast<char>(n >> shift);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  f += payload;
  return f;
}

// A field as a literal that is not indexed, with a new name (lengths below 127 for the name).
std::string H2Literal(std::string_view name, std::string_view value) {
  std::string out(1, '\0');
  out += static_cast<char>(name.size());
  out += name;
  // Lengths below 127 fit the 7-bit prefix; the top bit stays 0, which marks the text as not
  // Huffman-coded.
  if (value.size() < 127) {
    out += static_cast<char>(value.size());
  } else {
    out += '\x7f';
    // The rest follows in groups of 7 bits, lowest first, with the top bit set on all but the
    // last. For 9000 bytes, 9000 - 127 = 8873 = 69 * 128 + 41, so the length is written 7f a9 45.
    for (size_t n = value.size() - 127;; n >>= 7) {
      if (n < 128) {
        out += static_cast<char>(n);
        break;
      }
      out += static_cast<char>(0x80 | (n & 0x7f));
    }
  }
  out += value;
  return out;
}

// What the server sent, frame by frame: type and stream id.
std::vector<std::pair<int, uint32_t>> H2Frames(std::string_view bytes) {
  std::vector<std::pair<int, uint32_t>> out;
  // Needs a whole 9-byte frame header; a frame cut off at the end is left out of the result.
  while (bytes.size() >= 9) {
    const size_t n = (size_t{uint8_t(bytes[0])} << 16) | (size_t{uint8_t(bytes[1])} << 8) | uint8_t(bytes[2]);
    if (bytes.size() < 9 + n) break;
    uint32_t id = 0;
    for (int i = 5; i < 9; ++i) id = (id << 8) | uint8_t(bytes[i]);
    // The top bit of the stream id is reserved and masked off.
    out.emplace_back(uint8_t(bytes[3]), id & 0x7fffffff);
    bytes.remove_prefix(9 + n);
  }
  return out;
}

// Collects until the first failed read, which the test brings about by closing the pipe. The
// string is borrowed and has to outlive the task.
asio::awaitable<void> ReadAllInto(base::ConnPtr c, std::string* into) {
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto r = co_await c->Read(base::Context::Background(), buf);
    if (!r) co_return;
    into->append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

// A request's fields are bounded over HTTP/2 as over HTTP/1.1: one past the bound is reset
// (it never reaches the handler), one within it on the same connection is answered.
TEST(SplitHttpServer, Http2RequestPastTheHeaderBoundIsReset) {
  Fixture f;
  auto [client, server] = base::testkit::Pipe({.clock = &f.loop.clock()});
  // Nothing was read beforehand, so the preface too comes through the pipe. The limit of 8192
  // becomes 8512 once the allowance for fields is added.
  auto serve = f.loop.Spawn(ServeH2(base::Context::Background(), server, f.h, "", 8192));
  std::string answer;
  auto reading = f.loop.Spawn(ReadAllInto(client, &answer));
  // These four fields count 42 + 44 + 47 + 53 = 186 toward the bound. The path lies outside the
  // handler's /p, which is enough here: an answer of whatever status shows that the request got
  // through.
  auto request = [](std::string_view extra) {
    return H2Literal(":method", "GET") + H2Literal(":scheme", "https") + H2Literal(":path", "/elsewhere") +
           H2Literal(":authority", "example.com") + std::string(extra);
  };
  // An empty SETTINGS frame (type 4) has to follow the preface. The requests are HEADERS frames
  // (type 1) with flags 0x5, end of stream and end of headers, on streams 1 and 3, as client
  // streams have odd ids. The first counts 186 + 5 + 9000 + 32 = 9223, above 8512; the second 186
  // + 7 + 4000 + 32 = 4225, below it. Both payloads fit the default maximum frame size of 16,384
  // bytes.
  const std::string bytes = std::string(kH2Preface) + H2Frame(4, 0, 0, "") +
                            H2Frame(1, 0x5, 1, request(H2Literal("x-big", std::string(9000, 'v')))) +
                            H2Frame(1, 0x5, 3, request(H2Literal("x-small", std::string(4000, 'v'))));
  auto wrote = f.loop.Run(client->Write(base::Context::Background(), Bytes(bytes)));
  ASSERT_TRUE(wrote && *wrote);
  f.loop.RunUntilIdle();
  const auto frames = H2Frames(answer);
  const auto has = [&](int type, uint32_t id) {
    return std::find(frames.begin(), frames.end(), std::pair<int, uint32_t>(type, id)) != frames.end();
  };
  std::string seen;
  // Lists the frames seen, so a failure shows what the server sent instead.
  for (const auto& [type, id] : frames) seen += " " + std::to_string(type) + "/" + std::to_string(id);
  SCOPED_TRACE("frames (type/stream):" + seen);
  // Type 3 is RST_STREAM. Stream 3 being answered shows that the reset of stream 1 left the
  // connection and its header compression state usable.
  EXPECT_TRUE(has(3, 1)) << "no reset of the request past the bound";
  EXPECT_FALSE(has(1, 1)) << "the request past the bound was answered";
  EXPECT_TRUE(has(1, 3)) << "the request within the bound was not answered";
  // Closing the client's end has to finish both the server and the collecting task.
  client->Close();
  f.loop.RunUntilIdle();
  EXPECT_TRUE(serve.Done());
  EXPECT_TRUE(reading.Done());
}

TEST(SplitHttpServer, StreamOne) {
  Fixture f;
  FakeWriter w;
  // No session id in the path: one request carries both directions, its body the upload and its
  // answer the download.
  auto t = f.loop.Spawn(f.h->ServeHTTP(base::Context::Background(), Req("POST", "/p/", "one", true), w));
  f.loop.RunUntilIdle();
  ASSERT_EQ(f.conns.size(), 1u);
  std::vector<uint8_t> buf(8);
  auto n = f.loop.Run(f.conns[0]->Read(base::Context::Background(), buf));
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), **n), "one");
  // Without a forwarding header, the address is the request's own remote address, port included.
  EXPECT_EQ(f.conns[0]->RemoteAddr(), (base::NetAddr{"tcp", "10.1.2.3", 4567}));
  f.conns[0]->Close();
  f.loop.RunUntilIdle();
  // The request body is still open, so it is the closed connection that ends the request.
  EXPECT_TRUE(t.Done());
}

}  // namespace
}  // namespace vorn::internet::splithttp
