// The HTTP/2 session against a small server of the test's own over loopback.
#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/http/internal.h"
#include "base/testing/conn_conformance.h"
#include "base/testing/pipe.h"
#include "base/testing/testing.h"
#include "base/wait.h"

namespace base::http::detail {
namespace {

using testkit::RunCo;

// Passes everything to the connection it wraps; the tests' connections change only Write.
class ForwardingConn : public Conn {
 public:
  explicit ForwardingConn(ConnPtr inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Result<size_t>> Read(const Context& ctx, std::span<uint8_t> buf) override {
    return inner_->Read(ctx, buf);
  }
  boost::asio::awaitable<Result<void>> Write(const Context& ctx, std::span<const uint8_t> data) override {
    return inner_->Write(ctx, data);
  }
  void Close() override { inner_->Close(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(std::optional<MonoTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { inner_->SetWriteDeadline(t); }

 protected:
  ConnPtr inner_;
};

// A connection whose next large write, once armed, stops half way until the test opens the
// gate; the wait is under the writer's context, as a socket's would be.
class GatedConn final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;

  void Arm() { armed_ = true; }
  Event held;
  Event open;

  boost::asio::awaitable<Result<void>> Write(const Context& ctx, std::span<const uint8_t> data) override {
    if (data.size() < 1000 || !armed_.exchange(false)) {
      auto w = co_await inner_->Write(ctx, data);
      co_return w;
    }
    const size_t half = data.size() / 2;
    auto first = co_await inner_->Write(ctx, data.first(half));
    if (!first) co_return first;
    held.Set();
    auto gate = co_await WaitFor(ctx, open);
    if (!gate) co_return Fail(gate.error());
    auto rest = co_await inner_->Write(ctx, data.subspan(half));
    co_return rest;
  }

 private:
  std::atomic<bool> armed_{false};
};

// Answers every request that ends with 200 and "ok"; a stream the client resets is dropped.
struct MiniServer {
  nghttp2_session* session = nullptr;
  std::map<int32_t, bool> ended;
  std::string body = "ok";

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* s = static_cast<std::string*>(src->ptr);
    size_t n = std::min(length, s->size());
    std::memcpy(buf, s->data(), n);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<MiniServer*>(ud);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      nghttp2_nv nv[] = {{(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE}};
      nghttp2_data_provider prd;
      prd.source.ptr = &self->body;
      prd.read_callback = ReadBody;
      nghttp2_submit_response(session, frame->hd.stream_id, nv, 1, &prd);
    }
    return 0;
  }
};

boost::asio::awaitable<void> Serve(ConnPtr conn) {
  MiniServer srv;
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, MiniServer::OnFrame);
  nghttp2_session_server_new(&srv.session, cbs, &srv);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(srv.session, NGHTTP2_FLAG_NONE, nullptr, 0);
  std::vector<uint8_t> buf(64 * 1024);
  const Context bg;
  for (;;) {
    for (;;) {
      const uint8_t* out = nullptr;
      ssize_t n = nghttp2_session_mem_send(srv.session, &out);
      if (n <= 0) break;
      auto w = co_await conn->Write(bg, std::span<const uint8_t>(out, static_cast<size_t>(n)));
      if (!w) break;
    }
    std::span<uint8_t> into(buf.data(), buf.size());
    auto r = co_await conn->Read(bg, into);
    if (!r || nghttp2_session_mem_recv(srv.session, buf.data(), *r) < 0) break;
  }
  nghttp2_session_del(srv.session);
  conn->Close();
}

// Serve, once `gate` is set: until then the server reads nothing, so the client's windows
// are all it can send.
boost::asio::awaitable<void> ServeAfter(ConnPtr conn, std::shared_ptr<Event> gate) {
  auto g = co_await WaitFor(Context(), *gate);
  (void)g;
  co_await Serve(conn);
}

// Counts what goes out on a connection.
class CountingConn final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  std::atomic<size_t> written{0};

  boost::asio::awaitable<Result<void>> Write(const Context& ctx, std::span<const uint8_t> data) override {
    auto w = co_await inner_->Write(ctx, data);
    if (w) written += data.size();
    co_return w;
  }
};

boost::asio::awaitable<Result<Response>> RoundTripCo(std::shared_ptr<H2Conn> c, Request req, Url url, Context ctx) {
  auto r = co_await c->RoundTrip(ctx, req, url);
  co_return r;
}

boost::asio::awaitable<Result<std::string>> ReadAllCo(BodyPtr b) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await b->Read(std::span<uint8_t>(buf.data(), buf.size()));
    if (!n) {
      if (IsEof(n.error())) co_return out;
      co_return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// A request whose caller gives up while its frames are on their way to the connection
// must not cut them in half: the session goes on serving the next request.
TEST(H2ConnTest, CallerThatStopsWaitingMidWriteLeavesTheSessionWhole) {
  auto pair = RunCo(testkit::TcpLoopbackPair());
  ASSERT_TRUE(pair && *pair) << (pair ? pair->error().Text() : "");
  ConnPtr server_conn = (*pair)->b;
  auto served = Spawn(Serve(server_conn));

  auto gated = std::make_shared<GatedConn>((*pair)->a);
  auto h2 = H2Conn::Start(gated, {});
  ASSERT_TRUE(h2) << h2.error().Text();
  auto url = ParseUrl("http://h2.test/up");
  ASSERT_TRUE(url);

  Request post;
  post.method = "POST";
  post.url = "http://h2.test/up";
  post.body = std::string(60000, 'b');
  auto [ctx, cancel] = WithCancel(Context());
  gated->Arm();
  auto first = Spawn(RoundTripCo(*h2, post, *url, ctx));
  ASSERT_TRUE(RunCo(WaitFor(Context(), gated->held)));
  cancel();
  ASSERT_TRUE(first.BlockingWait(std::chrono::seconds(10)));
  auto first_r = first.Take();
  ASSERT_TRUE(first_r);
  EXPECT_FALSE(*first_r) << "the cancelled request reported success";
  gated->open.Set();

  Request get;
  get.url = "http://h2.test/next";
  auto next = RunCo(RoundTripCo(*h2, get, *url, Context()));
  ASSERT_TRUE(next);
  ASSERT_TRUE(*next) << next->error().Text();
  EXPECT_EQ((*next)->status, 200);
  auto body = RunCo(ReadAllCo((*next)->body));
  ASSERT_TRUE(body && *body);
  EXPECT_EQ(**body, "ok");
  EXPECT_TRUE((*h2)->Usable());

  (*h2)->Close();
  server_conn->Close();
  EXPECT_TRUE(served.BlockingWait(std::chrono::seconds(10)));
}

// A request counts as written only once its whole body has gone: a body larger than the
// peer's window is not written while the peer reads nothing, and is once it reads.
TEST(H2ConnTest, ARequestHeldByThePeersWindowIsNotWrittenUntilItsBodyHasGone) {
  auto pair = RunCo(testkit::TcpLoopbackPair());
  ASSERT_TRUE(pair && *pair) << (pair ? pair->error().Text() : "");
  ConnPtr server_conn = (*pair)->b;
  auto gate = std::make_shared<Event>();
  auto served = Spawn(ServeAfter(server_conn, gate));

  auto counting = std::make_shared<CountingConn>((*pair)->a);
  auto h2 = H2Conn::Start(counting, {});
  ASSERT_TRUE(h2) << h2.error().Text();
  auto url = ParseUrl("http://h2.test/up");
  ASSERT_TRUE(url);
  Request post;
  post.method = "POST";
  post.url = "http://h2.test/up";
  post.body = std::string(300000, 'b');  // past the peer's first 65,535-byte windows
  auto wrote = std::make_shared<Event>();
  auto trace = std::make_shared<Trace>();
  trace->wrote_request = [wrote](const std::optional<Error>&) { wrote->Set(); };
  auto asked = Spawn(RoundTripCo(*h2, post, *url, WithTrace(Context(), trace)));

  // The first window's worth has gone out; the rest waits for the peer.
  EXPECT_TRUE(testkit::Eventually([&] { return counting->written.load() >= 65535; }, std::chrono::seconds(10)));
  EXPECT_FALSE(testkit::Eventually([&] { return wrote->IsSet(); }, std::chrono::milliseconds(300)))
      << "the request was reported written with most of its body still held";
  gate->Set();
  ASSERT_TRUE(asked.BlockingWait(std::chrono::seconds(10)));
  auto r = asked.Take();
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().Text() : "");
  EXPECT_EQ((*r)->status, 200);
  EXPECT_TRUE(wrote->IsSet());
  EXPECT_GE(counting->written.load(), post.body.size());

  (*h2)->Close();
  server_conn->Close();
  EXPECT_TRUE(served.BlockingWait(std::chrono::seconds(10)));
}

// True when the earliest pending timer is due `after` from now.
bool TimerDueIn(ManualClock& clock, Duration after) {
  auto due = clock.NextDue();
  return due && *due == clock.Now() + after;
}

// A server that stops saying anything is found: after the read-idle time a ping goes out,
// and without an answer within the ping time-out the session ends.
TEST(H2ConnTest, ASilentServerIsFoundByThePing) {
  testkit::Loop loop;
  auto [client, server] = testkit::Pipe({.clock = &loop.clock()});
  auto h2 =
      H2Conn::Start(client, {}, H2Conn::Health{std::chrono::seconds(45), std::chrono::seconds(15), &loop.clock()});
  ASSERT_TRUE(h2) << h2.error().Text();
  loop.RunUntilIdle();
  ASSERT_TRUE(TimerDueIn(loop.clock(), std::chrono::seconds(45)));
  loop.Advance(std::chrono::seconds(45));
  ASSERT_TRUE(TimerDueIn(loop.clock(), std::chrono::seconds(15)));
  loop.Advance(std::chrono::seconds(15) - std::chrono::milliseconds(1));
  EXPECT_TRUE((*h2)->Usable());
  loop.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE((*h2)->Usable());
  server->Close();
}

// A server that answers keeps its session: the ping's answer (and what follows it) counts.
TEST(H2ConnTest, AnAnsweringServerKeepsItsSession) {
  testkit::Loop loop;
  auto [client, server] = testkit::Pipe({.clock = &loop.clock()});
  auto served = loop.Spawn(Serve(server));
  auto h2 =
      H2Conn::Start(client, {}, H2Conn::Health{std::chrono::seconds(45), std::chrono::seconds(15), &loop.clock()});
  ASSERT_TRUE(h2) << h2.error().Text();
  auto url = ParseUrl("http://h2.test/x");
  ASSERT_TRUE(url);
  Request get;
  get.url = "http://h2.test/x";
  // The server's settings came in: the check waits the whole read-idle time from there.
  auto first = RunCo(loop, RoundTripCo(*h2, get, *url, Context()));
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(TimerDueIn(loop.clock(), std::chrono::seconds(45)));
  loop.Advance(std::chrono::seconds(45));
  // The ping went out and its answer came back: no time-out is waiting.
  ASSERT_TRUE(loop.clock().NextDue().has_value());
  ASSERT_FALSE(TimerDueIn(loop.clock(), std::chrono::seconds(15)));
  loop.Advance(std::chrono::seconds(15));
  auto again = RunCo(loop, RoundTripCo(*h2, get, *url, Context()));
  ASSERT_TRUE(again && *again) << (again && !*again ? again->error().Text() : "");
  EXPECT_EQ((*again)->status, 200);
  EXPECT_TRUE((*h2)->Usable());
  (*h2)->Close();
  server->Close();
  loop.RunUntilIdle();
  EXPECT_TRUE(served.Done());
}

// A frame of the server's as raw bytes.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  f += payload;
  return f;
}

boost::asio::awaitable<Result<void>> WriteCo(ConnPtr c, std::string bytes) {
  auto w = co_await c->Write(Context(), std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  co_return w;
}

boost::asio::awaitable<void> DrainCo(ConnPtr c) {
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto r = co_await c->Read(Context(), std::span(buf.data(), buf.size()));
    if (!r) co_return;
  }
}

// A server's header block may name one big field of its compression table again with each
// byte: a frame of 16 KiB then unpacks to some 50 MB of fields. The request fails once the
// fields pass the client's limit, instead of the client keeping them all; the stream alone
// goes and the session serves the next request.
TEST(H2ConnTest, AHeaderBlockPastTheLimitFailsItsRequestAlone) {
  testkit::Loop loop;
  auto [client, server] = testkit::Pipe({.clock = &loop.clock()});
  auto drained = loop.Spawn(DrainCo(server));
  auto h2 = H2Conn::Start(client, {});
  ASSERT_TRUE(h2) << h2.error().Text();
  auto url = ParseUrl("http://h2.test/x");
  ASSERT_TRUE(url);
  Request get;
  get.url = "http://h2.test/x";
  auto big = loop.Spawn(RoundTripCo(*h2, get, *url, Context()));
  auto next = loop.Spawn(RoundTripCo(*h2, get, *url, Context()));

  // ":status: 200", then "x-big" (4000 bytes) added to the table, then that entry again
  // (index 62) to the end of the frame.
  std::string block = "\x88";
  block += "\x40\x05x-big\x7f";
  for (size_t n = 4000 - 127;; n >>= 7) {
    if (n < 128) {
      block += static_cast<char>(n);
      break;
    }
    block += static_cast<char>(0x80 | (n & 0x7f));
  }
  block += std::string(4000, 'v');
  block += std::string(16384 - block.size(), '\xbe');
  std::string frames = Frame(NGHTTP2_SETTINGS, 0, 0, "") + Frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "") +
                       Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1, block) +
                       Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 3, "\x88");
  auto wrote = RunCo(loop, WriteCo(server, frames));
  ASSERT_TRUE(wrote && *wrote);
  loop.RunUntilIdle();

  ASSERT_TRUE(big.Done() && next.Done());
  auto r = big.Take();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r) << "a response of " << (*r)->headers.Size() << " fields";
  EXPECT_NE(r->error().Text().find("header"), std::string::npos) << r->error().Text();
  auto n = next.Take();
  ASSERT_TRUE(n && *n) << (n && !*n ? n->error().Text() : "");
  EXPECT_EQ((*n)->status, 200);
  EXPECT_TRUE((*h2)->Usable());
  (*h2)->Close();
  server->Close();
  loop.RunUntilIdle();
  EXPECT_TRUE(drained.Done());
}

}  // namespace
}  // namespace base::http::detail
