// The split-HTTP server on loopback, spoken to by the HTTP client with requests built by the
// client-side request conventions.
#include "vorn-core/transport/internet/splithttp/splithttp.h"

#include <gtest/gtest.h>

#include "base/http/http.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "platform/tls/testkit/peer.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/splithttp/padding.h"

namespace vorn::internet::splithttp {
namespace {

namespace asio = boost::asio;
using base::testkit::RunCo;
namespace ptls = platform::tls;
using namespace std::chrono_literals;

// Echoes everything a joined connection carries, upper-cased.
asio::awaitable<void> Shout(base::Context ctx, base::ConnPtr c) {
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await c->Read(ctx, buf);
    if (!n) break;
    // Only letters change, so "hello " returns as "HELLO " with its space. The buffer holds
    // unsigned bytes, which keeps each value in the range toupper accepts.
    for (size_t i = 0; i < *n; ++i) buf[i] = static_cast<uint8_t>(std::toupper(buf[i]));
    std::span<const uint8_t> out(buf.data(), *n);
    auto w = co_await c->Write(ctx, out);
    if (!w) break;
  }
  c->Close();
}

// Runs a listener with an echo task for each joined connection. The handler holds this, so the
// object must stay in place while it listens. On destruction the listener goes first, so that no
// new connection reaches the group while it is being closed.
struct Server {
  ~Server() {
    if (listener) {
      EXPECT_TRUE(base::testkit::Await(listener->Close(5s)));
    }
    (void)group.CloseBlocking(5s);
  }
  base::Result<void> Listen(Config c) {
    EXPECT_TRUE(RegisterAll());
    auto settings = std::make_shared<MemoryStreamConfig>();
    settings->ProtocolName = "splithttp";
    settings->ProtocolSettings = std::make_shared<Config>(c);
    port = ptls::testkit::FreePort();
    ConnHandler h = [this](base::ConnPtr conn) { group.Spawn(Shout(group.ctx(), conn)); };
    auto l = base::RunSync(ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), settings, h));
    // Two levels can fail, the blocking run and the listening itself. Both become one error, and
    // listener then stays null, which the destructor allows for.
    if (!l) return base::Fail(l.error());
    if (!*l) return base::Fail((*l).error());
    listener = **l;
    return base::Ok();
  }
  std::string Url(std::string_view path) const { return base::Sprintf("http://127.0.0.1:%d%s", port, path); }
  ListenerPtr listener;
  base::TaskGroup group;
  uint16_t port = 0;
};

// Carries over the four fields that the request conventions fill in, so the requests under test
// are the ones a real client would build.
base::http::Request ToRequest(HttpRequest r) {
  base::http::Request out;
  out.method = r.method;
  out.url = r.url;
  out.headers = r.headers;
  out.body = r.body;
  return out;
}

// Plays a packet-up client: opens the download, sends the posts one by one, then reads the echo
// from the download. The same session id in all requests is what joins them on the server.
asio::awaitable<base::Result<std::string>> PacketUp(base::Context ctx, Config c, std::string base_url,
                                                    std::vector<std::pair<uint64_t, std::string>> posts, size_t want) {
  base::http::Client client;
  HttpRequest down;
  down.url = base_url;
  FillStreamRequest(c, down, "0f8fad5b-d9cb-469f-a165-70867728950e", "");
  // Do returns while the body is still open, so the download can go on streaming during the posts.
  // Fetch, used for the posts, completes each exchange.
  auto resp = co_await client.Do(ctx, ToRequest(down));
  if (!resp) co_return base::Fail(resp.error());
  if (resp->status != 200) co_return base::Fail(base::Sprintf("download status %d", resp->status));
  for (auto& [seq, data] : posts) {
    HttpRequest post;
    post.method = "POST";
    post.url = base_url;
    FillPacketRequest(c, post, "0f8fad5b-d9cb-469f-a165-70867728950e", std::to_string(seq), data);
    // Waiting for each answer makes the posts arrive in the order of the list, whatever their
    // sequence numbers say.
    auto f = co_await client.Fetch(ctx, ToRequest(post), 0);
    if (!f) co_return base::Fail(f.error());
    if (f->status != 200) co_return base::Fail(base::Sprintf("post status %d", f->status));
  }
  std::string got;
  std::vector<uint8_t> buf(4096);
  // The download stays open after the echo, so the loop goes by the byte count and want must match
  // what was posted.
  while (got.size() < want) {
    auto n = co_await resp->body->Read(buf);
    if (!n) co_return base::Fail(n.error());
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  resp->body->Close();
  co_return got;
}

TEST(SplitHttpListener, PacketUpOverHttp11) {
  Config c;
  c.set_path("/xh");
  Server s;
  ASSERT_TRUE(s.Listen(c));
  std::string big(300000, 'q');
  // Post 1 is sent before post 0, yet the echo must follow the sequence numbers: "hello " and
  // "world " give the 12 bytes "HELLO WORLD ", then the large post follows.
  auto got =
      RunCo(PacketUp(base::Context(), c, s.Url("/xh/"), {{1, "world "}, {0, "hello "}, {2, big}}, 12 + big.size()));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  EXPECT_EQ(got->value().substr(0, 12), "HELLO WORLD ");
  EXPECT_EQ(got->value().size(), 12 + big.size());
}

TEST(SplitHttpListener, PayloadInHeadersAndCookies) {
  for (std::string placement : {"header", "cookie", "auto"}) {
    Config c;
    c.set_path("/xh");
    c.set_uplinkdataplacement(placement);
    c.set_uplinkdatakey("d");
    // Declared inside the loop, so each placement gets its own listener, closed before the next
    // one starts.
    Server s;
    ASSERT_TRUE(s.Listen(c));
    auto got = RunCo(PacketUp(base::Context(), c, s.Url("/xh/"), {{0, "abc"}, {1, "def"}}, 6));
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << placement << ": " << got->error().Text();
    EXPECT_EQ(got->value(), "ABCDEF") << placement;
  }
}

asio::awaitable<base::Result<int>> Status(base::Context ctx, base::http::Request req) {
  base::http::Client client;
  auto f = co_await client.Fetch(ctx, std::move(req), 0);
  if (!f) co_return base::Fail(f.error());
  co_return f->status;
}

TEST(SplitHttpListener, Refusals) {
  Config c;
  c.set_path("/xh");
  Server s;
  ASSERT_TRUE(s.Listen(c));
  // This request lacks padding too, and still gets 404 and not 400: the path is judged before the
  // padding.
  base::http::Request wrong_path;
  wrong_path.url = s.Url("/other/");
  auto st = RunCo(Status(base::Context(), wrong_path));
  ASSERT_TRUE(st && *st);
  EXPECT_EQ(**st, 404);
  base::http::Request no_padding;
  no_padding.url = s.Url("/xh/sid");
  st = RunCo(Status(base::Context(), no_padding));
  ASSERT_TRUE(st && *st);
  EXPECT_EQ(**st, 400);
}

// A connection that never delivers a byte: reads wait until their context ends.
class SilentConn final : public base::Conn {
 public:
  // Ends only with its context, so ServeConn cannot finish because of anything the peer does.
  asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t>) override {
    base::Error e = co_await ctx.Wait();
    co_return base::Fail(e);
  }
  asio::awaitable<base::Result<void>> Write(const base::Context&, std::span<const uint8_t>) override {
    co_return base::Ok();
  }
  void Close() override { closed = true; }
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}
  bool closed = false;
};

// A client that connects and sends nothing is closed once the header time has passed.
TEST(SplitHttpListener, SilentClientIsClosedAfterTheHeaderTime) {
  // The loop's clock moves only when the test advances it, so the limit can be checked to the
  // millisecond without real waiting. The handler and ServeConn must both be given this clock.
  base::testkit::Loop loop;
  Config c;
  c.set_path("/p");
  HandlerOptions ho;
  ho.config = c;
  ho.clock = &loop.clock();
  ho.addConn = [](base::ConnPtr conn) { conn->Close(); };
  auto handler = RequestHandler::New(std::move(ho));
  auto conn = std::make_shared<SilentConn>();
  H1Options o;
  o.clock = &loop.clock();
  auto served = loop.Spawn(ServeConn(base::Context(), conn, handler, std::move(o)));
  // Lets the server reach its first read before time moves, so that the limit counts from zero.
  loop.RunUntilIdle();
  // With the options left at their defaults the limit is four seconds: at 3.999 s the connection
  // must still be open, and one millisecond later it must be closed.
  loop.Advance(4s - 1ms);
  EXPECT_FALSE(served.Done());
  EXPECT_FALSE(conn->closed);
  loop.Advance(1ms);
  EXPECT_TRUE(served.Done());
  EXPECT_TRUE(conn->closed);
  handler->Close();
}

}  // namespace
}  // namespace vorn::internet::splithttp
