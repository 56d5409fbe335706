// The browser dialer without a browser: the task records, the page server's answers and
// refusals over loopback, a hand-written page taking tasks, and the bound of a dial that no
// page takes.
#include "vorn-core/transport/internet/websocket/browser_dialer.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "base/text.h"
#include "vorn-core/transport/internet/websocket/frame.h"
#include "vorn-core/transport/internet/websocket/websocket.h"

namespace asio = boost::asio;

namespace vorn::internet::browser_dialer {
namespace {

using namespace std::chrono_literals;

// The records are compared as whole strings, so the order of the fields and the lack of spaces are
// part of what is checked. Without `extra` the field is missing.
TEST(BrowserDialerTask, Records) {
  EXPECT_EQ(TaskJson("WS", "ws://a/b", std::nullopt, true),
            R"({"method":"WS","url":"ws://a/b","streamResponse":true})");
  EXPECT_EQ(TaskJson("WS", "ws://a/b", R"({"protocol":"AQI"})", true),
            R"({"method":"WS","url":"ws://a/b","extra":{"protocol":"AQI"},"streamResponse":true})");
  // The text "null" is not the same as no value: it writes `"extra":null`. The quotes inside the
  // URL must come out escaped, or the page could not parse the record.
  EXPECT_EQ(TaskJson("POST", "http://a/\"q\"", "null", false),
            R"({"method":"POST","url":"http://a/\"q\"","extra":null,"streamResponse":false})");

  // A vector of pairs rather than a map, so that a case can hold the same header twice, in a given
  // order and spelling.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    Cookies cookies;
    std::string want;
  };
  // In the last case `x-pad: 1` and `X-Pad: 2` come out as one `X-Pad` with the value 1: the
  // spellings are merged and the first value wins. The lower-case `referer` moves to `referrer`
  // and does not show up under `headers`.
  const Case cases[] = {
      // No header: null, even with cookies.
      {{}, {{"a", "1"}}, "null"},
      {{{"Referer", "http://x/p?q"}}, {}, R"({"referrer":"http://x/p?q"})"},
      {{{"referer", "http://x/"}, {"x-pad", "1"}, {"X-Pad", "2"}},
       {{"s", "v"}},
       R"({"referrer":"http://x/","headers":{"X-Pad":"1"},"cookies":{"s":"v"}})"},
  };
  for (const auto& tc : cases) {
    // HttpExtra changes the headers it is given, so each case builds its own. The check for
    // "Referer" below looks at what is left in `h` after the call.
    base::http::Headers h;
    for (const auto& [k, v] : tc.headers) h.Add(k, v);
    EXPECT_EQ(HttpExtra(h, tc.cookies), tc.want);
    EXPECT_FALSE(h.Has("Referer"));
  }
}

// Covers the wildcard address, a concrete address off loopback, a host name and text without a
// port. Each one must make Start fail.
TEST(BrowserDialerStart, OnlyOnLoopback) {
  for (const char* address : {"0.0.0.0:0", "192.0.2.1:8080", "example.test:80", "nonsense"}) {
    auto d = Dialer::Start({.address = address});
    EXPECT_FALSE(d.has_value()) << address;
  }
}

// Only a view: the characters must outlive every use of the span. The coroutines here pass it
// their own by-value parameters, which live in the coroutine frame across the awaits.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Sends `request` raw and gives the whole answer.
asio::awaitable<base::Result<std::string>> Ask(base::NetAddr at, std::string request) {
  const base::Context ctx;
  BASE_CO_ASSIGN_OR_RETURN(base::ConnPtr c, co_await base::Dial(ctx, "tcp", at.String()));
  BASE_CO_RETURN_IF_ERROR(co_await c->Write(ctx, Bytes(request)));
  std::string got;
  std::vector<uint8_t> buf(16 * 1024);
  // Reads until a read fails, without looking at Content-Length, so it finishes only when the
  // server ends the connection after its answer. The kind of the final error is not looked at.
  for (;;) {
    auto n = co_await c->Read(ctx, buf);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  c->Close();
  co_return got;
}

// Builds a complete upgrade request, so that in the cases below only the token or the origin can
// be the reason for a refusal. The key can be fixed because no case checks the handshake's answer
// to it.
std::string Upgrade(const std::string& target, const std::string& host, const std::string& origin) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n";
}

// Port 0 lets the system choose a free port, so the Host and Origin values are built from Addr()
// once the dialer listens.
TEST(BrowserDialerServer, AnswersAndRefusals) {
  auto d = Dialer::Start({.address = "127.0.0.1:0"});
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  const base::NetAddr at = (*d)->Addr();
  const std::string self = base::Sprintf("127.0.0.1:%d", at.port);
  const std::string token = (*d)->Token();
  // The placeholder must be gone and the token must stand in double quotes, as the string literal
  // that the script reads.
  EXPECT_EQ((*d)->Page().find("csrfToken"), std::string::npos);
  EXPECT_NE((*d)->Page().find("\"" + token + "\""), std::string::npos);

  struct Case {
    std::string request;
    std::string status;  // the answer's first line
    // True when the answer must be the page itself, the one answer that may contain the token.
    bool page = false;
  };
  // A wrong Host gets 403, while a control connection with a wrong or missing token, or a foreign
  // or "null" origin, gets a 200 with an empty body. The status line alone therefore doesn't tell
  // a refusal from the page; the token and Content-Length checks below do.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: " + self + "\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"GET /any/path HTTP/1.1\r\nHost: " + base::Sprintf("localhost:%d", at.port) + "\r\n\r\n", "HTTP/1.1 200 OK",
       true},
      // A name of another site that resolves to loopback.
      {"GET / HTTP/1.1\r\nHost: " + base::Sprintf("rebound.test:%d", at.port) + "\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {Upgrade("/websocket?token=wrong", self, "http://" + self), "HTTP/1.1 200 OK"},
      {Upgrade("/websocket", self, "http://" + self), "HTTP/1.1 200 OK"},
      {Upgrade("/websocket?token=" + token, self, "http://other.test"), "HTTP/1.1 200 OK"},
      {Upgrade("/websocket?token=" + token, self, "null"), "HTTP/1.1 200 OK"},
  };
  for (const auto& tc : cases) {
    auto got = base::testkit::RunCo(Ask(at, tc.request));
    // Two layers: the outer value comes from RunCo, the inner one is Ask's own result. `**got`
    // needs both.
    ASSERT_TRUE(got.has_value() && got->has_value()) << tc.request;
    const std::string& answer = **got;
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), tc.status) << tc.request;
    EXPECT_EQ(answer.find("Access-Control-Allow-Origin"), std::string::npos) << tc.request;
    // An equality rather than a plain search, so it checks both ways: the token is in the page and
    // in none of the refusals.
    EXPECT_EQ(answer.find(token) != std::string::npos, tc.page) << tc.request;
    if (!tc.page) {
      EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << tc.request;
    }
  }
  EXPECT_TRUE(base::testkit::Await((*d)->Close(5s)));
}

// A page of our own making: opens a control connection the way the page does and answers
// its task with `answer`; then echoes what comes.
asio::awaitable<base::Result<std::string>> FakePage(base::NetAddr at, std::string token, std::string answer) {
  const base::Context ctx;
  BASE_CO_ASSIGN_OR_RETURN(base::ConnPtr raw, co_await base::Dial(ctx, "tcp", at.String()));
  websocket::ClientRequest req;
  req.url = "ws://" + at.String() + "/websocket";
  // The token travels in the request target, and the Origin below has to name the dialer's own
  // address; with either one wrong the handshake would be refused.
  req.target = "/websocket?token=" + token;
  req.headers.Set("Host", at.String());
  req.headers.Set("Origin", "http://" + at.String());
  BASE_CO_ASSIGN_OR_RETURN(base::ConnPtr c, co_await websocket::ClientHandshake(ctx, raw, req));
  // ReadMessage and WriteMessage belong to websocket::Connection, not to base::Conn, hence the
  // cast. They are needed because the task and its answer are whole messages, while plain Read
  // doesn't show where a message ends.
  auto* ws = static_cast<websocket::Connection*>(c.get());
  BASE_CO_ASSIGN_OR_RETURN(auto task, co_await ws->ReadMessage(ctx, 4096));
  BASE_CO_RETURN_IF_ERROR(co_await ws->WriteMessage(ctx, true, Bytes(answer)));
  std::vector<uint8_t> buf(1024);
  // Runs until a read or write fails, which is how the page ends once the other side has closed,
  // after "ok" and after "fail" alike.
  for (;;) {
    auto n = co_await c->Read(ctx, buf);
    if (!n) break;
    const std::span<const uint8_t> d(buf.data(), *n);
    auto w = co_await c->Write(ctx, d);
    if (!w) break;
  }
  c->Close();
  // The task goes back to the test as text, to be compared with the expected record.
  co_return std::string(task.data.begin(), task.data.end());
}

asio::awaitable<base::Result<std::string>> DialAndEcho(std::shared_ptr<Dialer> d, std::string text) {
  const base::Context ctx;
  // These two bytes are expected in the task as the protocol "AQI", their base64 form without
  // padding. They are not part of the echoed text.
  const std::vector<uint8_t> early = {1, 2};
  BASE_CO_ASSIGN_OR_RETURN(base::ConnPtr c, co_await d->DialWS(ctx, "ws://target.test/p", early));
  BASE_CO_RETURN_IF_ERROR(co_await c->Write(ctx, Bytes(text)));
  std::string back;
  std::vector<uint8_t> buf(1024);
  // One Read may give only a part of the text, so the loop counts bytes until as many are back as
  // were sent.
  while (back.size() < text.size()) {
    auto n = co_await c->Read(ctx, buf);
    if (!n) co_return base::Fail(n.error());
    back.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  c->Close();
  co_return back;
}

TEST(BrowserDialerServer, TasksGoToThePage) {
  auto d = Dialer::Start({.address = "127.0.0.1:0"});
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  // Both rounds use the same dialer but a new page, since a control connection serves one task.
  // The second round shows that the dialer still works after the first.
  for (const std::string answer : {"ok", "fail"}) {
    // The page has to run alongside the dial: DialWS completes only after a page has taken the
    // task and answered it.
    auto page = base::Spawn(FakePage((*d)->Addr(), (*d)->Token(), answer));
    auto got = base::testkit::RunCo(DialAndEcho(*d, "through the page"));
    ASSERT_TRUE(got.has_value());
    if (answer == "ok") {
      ASSERT_TRUE(got->has_value()) << got->error().Text();
      EXPECT_EQ(**got, "through the page");
    } else {
      ASSERT_FALSE(got->has_value());
      // The page's answer is expected as the last word of the error; the text after the last space
      // is compared.
      EXPECT_EQ(got->error().Text().substr(got->error().Text().rfind(' ') + 1), "fail") << got->error().Text();
    }
    // The bounded wait turns a page that never finishes into a failed test instead of a hang.
    ASSERT_TRUE(page.BlockingWait(10s));
    auto task = page.Take();
    ASSERT_TRUE(task.has_value() && task->has_value());
    EXPECT_EQ(**task, R"({"method":"WS","url":"ws://target.test/p","extra":{"protocol":"AQI"},"streamResponse":true})");
  }
  EXPECT_TRUE(base::testkit::Await((*d)->Close(5s)));
}

// The dialer runs on the loop's clock, so the default wait of 30 s passes only through Advance:
// after 29 s the dial still waits, and 1 s later it has failed.
TEST(BrowserDialerWait, BoundedAndCancellable) {
  base::testkit::Loop loop;
  auto d = Dialer::Start({.address = "127.0.0.1:0", .clock = &loop.clock()});
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  const base::Context bg;
  auto timed = loop.Spawn((*d)->DialWS(bg, "ws://a/", std::nullopt));
  // Lets the dial reach its wait before the clock moves; otherwise its 30 s would not start at the
  // time the test counts from.
  loop.RunUntilIdle();
  loop.Advance(29s);
  EXPECT_FALSE(timed.Done());
  loop.Advance(1s);
  ASSERT_TRUE(timed.Done());
  auto r = timed.Take();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_NE(r->error().Text().find("no browser page took the dial"), std::string::npos) << r->error().Text();

  auto [ctx, cancel] = base::WithCancel(bg);
  auto cancelled = loop.Spawn((*d)->DialWS(ctx, "ws://a/", std::nullopt));
  loop.RunUntilIdle();
  // No time has been advanced for this second dial, so only the cancel can end it, and its error
  // must be of the cancelled kind rather than the timeout text.
  EXPECT_FALSE(cancelled.Done());
  cancel();
  loop.RunUntilIdle();
  ASSERT_TRUE(cancelled.Done());
  auto c = cancelled.Take();
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(c->has_value());
  EXPECT_TRUE(c->error().Is(base::ErrorKind::kCancelled)) << c->error().Text();
  auto closed = loop.Run((*d)->Close(1s));
  EXPECT_TRUE(closed.has_value());
}

}  // namespace
}  // namespace vorn::internet::browser_dialer
