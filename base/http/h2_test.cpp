// The HTTP/2 client session on the test loop, over a connection of the test's own whose
// writes can be held back, with the server's side played by the session wrapper.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/http/h2_session.h"
#include "base/http/internal.h"
#include "base/testing/testing.h"
#include "base/wait.h"

namespace base::http::detail {
namespace {

namespace asio = boost::asio;

// What the client writes is kept for the test; while the gate is held, writes wait (as on
// a socket whose peer reads nothing) and end with their context. Reads return what the
// test feeds.
class GatedConn final : public Conn {
 public:
  asio::awaitable<Result<size_t>> Read(const Context& ctx, std::span<uint8_t> buf) override {
    while (pending_.empty()) {
      auto chunk = co_await in_.Receive(ctx);
      if (!chunk) co_return Fail(chunk.error());
      pending_ = std::move(*chunk);
    }
    const size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_.erase(0, n);
    co_return n;
  }
  asio::awaitable<Result<void>> Write(const Context& ctx, std::span<const uint8_t> data) override {
    if (auto gate = gate_) {
      auto open = co_await WaitFor(ctx, *gate);
      if (!open) co_return Fail(open.error());
    }
    if (closed_) co_return Fail(ClosedPipe());
    written_.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return Ok();
  }
  void Close() override {
    closed_ = true;
    in_.Close();
  }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(std::optional<MonoTime>) override {}
  void SetWriteDeadline(std::optional<MonoTime>) override {}

  void Feed(std::string bytes) { (void)in_.TrySend(std::move(bytes)); }
  void Hold() { gate_ = std::make_shared<Event>(); }
  void Release() {
    if (auto gate = std::exchange(gate_, nullptr)) gate->Set();
  }
  std::string TakeWritten() { return std::exchange(written_, {}); }

 private:
  Channel<std::string> in_{16};
  std::string pending_;
  std::string written_;
  std::shared_ptr<Event> gate_;
  bool closed_ = false;
};

// The server: notes the stream of every request it receives.
struct Server {
  H2Session session;
  std::vector<int32_t> requests;
  Server() {
    H2Session::Options o;
    o.side = H2Session::Side::kServer;
    o.callbacks.on_frame_recv = [](nghttp2_session*, const nghttp2_frame* f, void* ud) {
      if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        static_cast<Server*>(ud)->requests.push_back(f->hd.stream_id);
      }
      return 0;
    };
    o.connection_window = 1 << 20;
    EXPECT_TRUE(session.Open(o, this).has_value());
  }
};

// Runs the loop and moves bytes both ways until neither side has more to say.
void Pump(testkit::Loop& loop, GatedConn& conn, Server& server) {
  for (int round = 0; round < 16; ++round) {
    loop.RunUntilIdle();
    const std::string from_client = conn.TakeWritten();
    if (!from_client.empty()) {
      auto r =
          server.session.Receive(std::span(reinterpret_cast<const uint8_t*>(from_client.data()), from_client.size()));
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
    auto out = server.session.Drain();
    ASSERT_TRUE(out.has_value());
    if (from_client.empty() && out->empty()) return;
    if (!out->empty()) conn.Feed(std::move(*out));
  }
}

asio::awaitable<Result<std::shared_ptr<H2Conn>>> Start(std::shared_ptr<GatedConn> conn) {
  co_return H2Conn::Start(conn, {});
}

asio::awaitable<Result<Response>> Get(std::shared_ptr<H2Conn> h2, Context ctx, std::string url) {
  auto parsed = ParseUrl(url);
  if (!parsed) co_return Fail(parsed.error());
  Request req;
  req.url = url;
  auto r = co_await h2->RoundTrip(ctx, req, *parsed);
  co_return r;
}

// A request whose context ends while its frames are still on the way gives up, and the
// frames still go whole: the session goes on serving the other requests.
TEST(H2ConnTest, RequestEndingDuringItsWriteLeavesTheSession) {
  testkit::Loop loop;
  auto conn = std::make_shared<GatedConn>();
  Server server;
  auto started = loop.Run(Start(conn));
  ASSERT_TRUE(started.has_value() && started->has_value());
  std::shared_ptr<H2Conn> h2 = **started;
  Pump(loop, *conn, server);

  conn->Hold();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto first = loop.Spawn(Get(h2, ctx, "https://a.test/first"));
  loop.RunUntilIdle();
  ASSERT_FALSE(first.Done());  // its HEADERS wait for the connection
  cancel();
  loop.RunUntilIdle();
  ASSERT_TRUE(first.Done());
  EXPECT_FALSE(first.Take()->has_value());
  EXPECT_TRUE(h2->Usable());

  conn->Release();
  auto second = loop.Spawn(Get(h2, Context::Background(), "https://a.test/second"));
  Pump(loop, *conn, server);
  ASSERT_EQ(server.requests.size(), 2u);  // the first one's frames went whole
  std::vector<std::pair<std::string, std::string>> status = {{":status", "204"}};
  auto nva = H2HeaderList(status);
  ASSERT_EQ(nghttp2_submit_response(server.session.session, server.requests[1], nva.data(), nva.size(), nullptr), 0);
  Pump(loop, *conn, server);
  ASSERT_TRUE(second.Done());
  auto response = second.Take();
  ASSERT_TRUE(response.has_value() && response->has_value()) << (response ? (*response).error().Text() : "");
  EXPECT_EQ((*response)->status, 204);

  h2->Close();
  loop.RunUntilIdle();
}

}  // namespace
}  // namespace base::http::detail
