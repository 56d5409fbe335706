// The WebSocket transport on the test loop: the frame codec, both sides of the handshake
// against a hand-written peer over an in-memory pipe (early data, the 404 answers, the
// upgrade's time limit, forwarded addresses), control frames, the heartbeat and the delayed
// dial.
#include "vorn-core/transport/internet/websocket/websocket.h"

#include <gtest/gtest.h>

#include "base/testing/pipe.h"
#include "base/testing/testing.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/transport/internet/testutil.h"
#include "vorn-core/transport/internet/websocket/frame.h"

namespace asio = boost::asio;

namespace vorn::internet::websocket {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// The first byte is the final bit 0x80 plus the opcode, the second the mask bit 0x80 plus a 7-bit
// length. Lengths up to 125 stand there directly, 126 announces a 16-bit length and 127 a 64-bit
// one, both big-endian. The cases sit on both sides of each border: 125 masked gives 0x80 + 125 =
// 0xFD, 126 gives 0x7E followed by 0x007E, and 65536 needs the 64-bit form.
TEST(WebSocketFrame, HeadersOnTheWire) {
  const std::array<uint8_t, 4> key{1, 2, 3, 4};
  struct Case {
    Opcode op;
    uint64_t length;
    bool masked;
    Bytes want;
  };
  const Case cases[] = {
      {Opcode::kBinary, 5, false, {0x82, 0x05}},
      {Opcode::kBinary, 125, true, {0x82, 0xFD, 1, 2, 3, 4}},
      {Opcode::kBinary, 126, false, {0x82, 0x7E, 0x00, 0x7E}},
      {Opcode::kBinary, 65535, false, {0x82, 0x7E, 0xFF, 0xFF}},
      {Opcode::kBinary, 65536, true, {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4}},
      {Opcode::kPing, 0, true, {0x89, 0x80, 1, 2, 3, 4}},
      {Opcode::kClose, 2, false, {0x88, 0x02}},
  };
  for (const auto& tc : cases) {
    Bytes out;
    // A null key stands for an unmasked frame; otherwise the four key bytes end the header.
    AppendFrameHeader(out, true, tc.op, tc.length, tc.masked ? &key : nullptr);
    EXPECT_EQ(out, tc.want) << tc.length;
    // Parsed back whole, and asks for more with any byte missing.
    auto p = ParseFrameHeader(out);
    // The result has two layers: the outer one fails for a header that is refused, the inner one
    // is empty when more bytes are needed.
    ASSERT_TRUE(p.has_value() && p->has_value()) << tc.length;
    EXPECT_EQ((*p)->size, out.size());
    EXPECT_EQ((*p)->header.length, tc.length);
    EXPECT_EQ((*p)->header.opcode, tc.op);
    EXPECT_EQ((*p)->header.masked, tc.masked);
    if (tc.masked) {
      EXPECT_EQ((*p)->header.mask, key);
    }
    // For the shortest header, 0x82 0x05, this leaves a single byte. A short buffer is no error,
    // so the outer result must still succeed.
    auto part = ParseFrameHeader(std::span<const uint8_t>(out).first(out.size() - 1));
    ASSERT_TRUE(part.has_value());
    EXPECT_FALSE(part->has_value()) << tc.length;
  }
}

// These headers are refused outright, not reported as incomplete. For example, 0xC2 is the final
// bit 0x80, the reserved bit 0x40 and opcode 2, and 0x09 is a ping without the final bit, although
// control frames may not be fragmented.
TEST(WebSocketFrame, RefusedHeaders) {
  const Bytes cases[] = {
      {0xC2, 0x00},                             // RSV1
      {0x83, 0x00},                             // opcode 3
      {0x09, 0x00},                             // fragmented ping
      {0x88, 0x7E, 0x00, 0x7E},                 // close longer than 125
      {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0},  // length with the top bit
  };
  for (const auto& c : cases) {
    auto p = ParseFrameHeader(c);
    EXPECT_FALSE(p.has_value()) << int(c[0]) << " " << int(c[1]);
  }
}

TEST(WebSocketFrame, EarlyDataAlphabets) {
  // The bytes are picked to hit the two characters in which the alphabets differ. FB FF BF splits
  // into the 6-bit values 62, 63, 62, 63, which is "-_-_" in the URL alphabet and "+/+/" in the
  // standard one. 00 3E gives 0, 3, 56, which is "AD4".
  const Bytes data = {0xFB, 0xFF, 0xBF, 0x00, 0x3E};
  const std::string url = EncodeEarlyData(data);
  EXPECT_EQ(url, "-_-_AD4");
  EXPECT_EQ(DecodeEarlyData(url), data);
  EXPECT_EQ(DecodeEarlyData("+/+/AD4="), data);  // standard alphabet with padding
  // A single character carries only 6 bits, less than one byte, so it can't be the encoding of any
  // data.
  EXPECT_FALSE(DecodeEarlyData("a").has_value());
  EXPECT_FALSE(DecodeEarlyData("not base64!").has_value());
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // RFC 6455, 1.3
}

// Reads from `c` until `text` holds the end of a message head; returns the head and what
// followed it.
asio::awaitable<base::Result<std::pair<std::string, Bytes>>> ReadHead(base::ConnPtr c) {
  std::string text;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    if (auto end = text.find("\r\n\r\n"); end != std::string::npos) {
      // The bytes past the head are copied out before the resize below cuts them off. The head
      // keeps its closing blank line, so even its last header ends in a line break, which
      // HeaderValue searches for.
      Bytes rest(text.begin() + static_cast<std::ptrdiff_t>(end + 4), text.end());
      text.resize(end + 4);
      co_return std::pair{text, rest};
    }
    const base::Context bg;
    auto n = co_await c->Read(bg, buf);
    if (!n) co_return base::Fail(n.error());
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::string HeaderValue(const std::string& head, std::string_view name) {
  // The leading line break ties the match to the start of a line, so asking for "Host" doesn't
  // find the end of a longer name such as "X-Host". The match is case-sensitive, and a missing
  // header gives the same empty string as an empty value.
  const std::string key = "\r\n" + std::string(name) + ": ";
  const size_t at = head.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

// The text is taken by value, so the coroutine owns it and callers may pass a temporary.
asio::awaitable<base::Result<void>> WriteText(base::ConnPtr c, std::string text) {
  const base::Context bg;
  const Bytes data = B(text);
  auto w = co_await c->Write(bg, data);
  co_return w;
}

// Reads never go past `n`, which lets the tests take a frame apart piece by piece, first its
// header and then its payload. There is no deadline of its own, so a wait ends only with the bytes
// or an error.
asio::awaitable<base::Result<std::string>> ReadN(base::ConnPtr c, size_t n) {
  std::string got;
  std::vector<uint8_t> buf(64 * 1024);
  while (got.size() < n) {
    const base::Context bg;
    const std::span<uint8_t> into = std::span<uint8_t>(buf).first(std::min(buf.size(), n - got.size()));
    auto r = co_await c->Read(bg, into);
    if (!r) co_return base::Fail(r.error());
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return got;
}

// Tests play one side by hand on one end of a pipe while the code under test runs on the other.
// The pipe and the connections use the loop's clock, so time limits and heartbeats move only with
// Advance and can be checked to the millisecond.
class WebSocketLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<testing::CoreLog>();
    log::RegisterHandler(log_);
    std::tie(a_, b_) = base::testkit::Pipe({.clock = &loop_.clock()});
  }
  // The handler registration reaches beyond the fixture, so it is taken back to keep later tests
  // from logging into this one's log.
  void TearDown() override { log::RegisterHandler(nullptr); }

  // Serves one request on the pipe's second end; the upgraded connection lands in `served_`.
  base::Task<void> Serve(ServerOptions o) {
    // The clock is set here for every caller; the cases fill in only the options they care about.
    o.clock = &loop_.clock();
    ConnHandler h = [this](base::ConnPtr c) { served_ = c; };
    return loop_.Spawn(ServeUpgrade(base::Context(), b_, std::move(o), h));
  }

  base::testkit::Loop loop_;
  std::shared_ptr<testing::CoreLog> log_;
  base::ConnPtr a_, b_;
  // Stays null when the request is refused, which is how the tests tell a refusal from an upgrade.
  base::ConnPtr served_;
};

// The key is fixed, so the Sec-WebSocket-Accept value of the answer is known in advance. `extra`
// must consist of whole header lines, each with its own line break, because only the blank line
// that ends the head is added after it.
std::string Upgrade(std::string_view path, std::string_view host, std::string_view extra = {}) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n" +
         std::string(extra) + "\r\n";
}

TEST_F(WebSocketLoop, ServerChecksHostAndPath) {
  struct Case {
    std::string config_host;
    std::string path;
    std::string host;
    std::string want_status;
    std::string want_log;
  };
  // The query and the port of the Host header don't count in the comparison, and an empty
  // configured host accepts any name. The path has to match exactly, so "/ws/" is refused where
  // "/ws" is configured.
  const Case cases[] = {
      {"ws.test", "/ws", "ws.test", "HTTP/1.1 101 Switching Protocols", ""},
      {"ws.test", "/ws?x=1", "ws.test:8080", "HTTP/1.1 101 Switching Protocols", ""},
      {"", "/ws", "any.test", "HTTP/1.1 101 Switching Protocols", ""},
      {"ws.test", "/ws", "other.test", "HTTP/1.1 404 Not Found",
       "failed to validate host, request:other.test, config:ws.test"},
      {"ws.test", "/ws/", "ws.test", "HTTP/1.1 404 Not Found", "failed to validate path, request:/ws/, config:/ws"},
      {"", "/", "any.test", "HTTP/1.1 404 Not Found", "failed to validate path, request:/, config:/ws"},
  };
  for (const auto& tc : cases) {
    std::tie(a_, b_) = base::testkit::Pipe({.clock = &loop_.clock()});
    // Without the reset, the connection of an earlier case would pass for the result of this one.
    served_.reset();
    auto t = Serve({.host = tc.config_host, .path = "/ws"});
    auto w = loop_.Run(WriteText(a_, Upgrade(tc.path, tc.host)));
    ASSERT_TRUE(w.has_value() && w->has_value());
    auto head = loop_.Run(ReadHead(a_));
    ASSERT_TRUE(head.has_value() && head->has_value()) << tc.path;
    EXPECT_EQ((*head)->first.substr(0, (*head)->first.find("\r\n")), tc.want_status) << tc.host << tc.path;
    // Serving is over once the request is answered: an upgraded connection lives on in `served_`
    // without this task.
    EXPECT_TRUE(t.Done());
    if (tc.want_log.empty()) {
      EXPECT_EQ(HeaderValue((*head)->first, "Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
      EXPECT_NE(served_, nullptr);
    } else {
      // The log isn't emptied between cases. That does no harm here, as each expected text names
      // its own request value and can't be met by an earlier entry.
      EXPECT_TRUE(log_->Has(tc.want_log)) << tc.want_log;
      EXPECT_EQ(served_, nullptr);
    }
    if (served_) served_->Close();
    a_->Close();
    // Lets whatever the closed connection still has to finish run to its end before the next case
    // replaces the pipe.
    loop_.RunUntilIdle();
  }
}

TEST_F(WebSocketLoop, ServerRefusesWhatIsNoUpgrade) {
  auto t = Serve({.path = "/ws"});
  // The path is right, so the request passes the 404 checks and fails only because it asks for no
  // upgrade.
  auto w = loop_.Run(WriteText(a_, "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(w.has_value());
  auto head = loop_.Run(ReadHead(a_));
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_EQ((*head)->first.substr(0, 24), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(log_->Has("failed to convert to WebSocket connection"));
  EXPECT_EQ(served_, nullptr);
}

TEST_F(WebSocketLoop, ServerTakesEarlyDataFromTheProtocolHeader) {
  struct Case {
    std::string header;
    Bytes want_early;  // empty: the header is ignored
  };
  const Bytes early = {0xFB, 0xFF, 0xBF, 0x00, 0x3E};
  // The same bytes are accepted in either base64 alphabet. A value that doesn't decode is no
  // reason to refuse: the upgrade goes through and the header counts as absent.
  const Case cases[] = {
      {"Sec-WebSocket-Protocol: -_-_AD4\r\n", early},
      {"Sec-WebSocket-Protocol: +/+/AD4=\r\n", early},
      {"Sec-WebSocket-Protocol: not base64!\r\n", {}},
      {"", {}},
  };
  for (const auto& tc : cases) {
    std::tie(a_, b_) = base::testkit::Pipe({.clock = &loop_.clock()});
    served_.reset();
    auto t = Serve({.path = "/ws"});
    auto w = loop_.Run(WriteText(a_, Upgrade("/ws", "x", tc.header)));
    ASSERT_TRUE(w.has_value());
    auto head = loop_.Run(ReadHead(a_));
    ASSERT_TRUE(head.has_value() && head->has_value());
    ASSERT_NE(served_, nullptr) << tc.header;
    const std::string echoed = HeaderValue((*head)->first, "Sec-WebSocket-Protocol");
    // A server that took no early data must not repeat the sub-protocol, since the client reads
    // the repeat as a sign that its bytes arrived.
    if (tc.want_early.empty()) {
      EXPECT_EQ(echoed, "") << tc.header;
    } else {
      // The value comes back as the client sent it, and the bytes are read first.
      EXPECT_EQ("Sec-WebSocket-Protocol: " + echoed + "\r\n", tc.header);
      // The peer has sent no frame at this point, so these bytes can only come from the handshake.
      auto got = loop_.Run(ReadN(served_, tc.want_early.size()));
      ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_EQ(B(**got), tc.want_early);
    }
    served_->Close();
    a_->Close();
    loop_.RunUntilIdle();
  }
}

TEST_F(WebSocketLoop, UpgradeEndsAfterFourSeconds) {
  auto t = Serve({.path = "/ws"});
  // The closing blank line is left out, so the server keeps waiting for the rest of the head until
  // its default limit of 4 s.
  auto w = loop_.Run(WriteText(a_, "GET /ws HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(w.has_value());
  auto reader = loop_.Spawn(ReadHead(a_));
  loop_.Advance(3999ms);
  EXPECT_FALSE(reader.Done());
  EXPECT_FALSE(t.Done());
  // This completes 3999 + 1 = 4000 ms. One millisecond earlier both sides still had to be waiting.
  loop_.Advance(1ms);
  ASSERT_TRUE(reader.Done());
  auto r = reader.Take();
  ASSERT_TRUE(r.has_value());
  // The reader must end with an error: the server drops the connection without sending any answer.
  EXPECT_FALSE(r->has_value()) << "the server answered a request without its end";
  EXPECT_TRUE(t.Done());
  EXPECT_EQ(served_, nullptr);
}

TEST_F(WebSocketLoop, ForwardedAddressOnlyWithATrustedHeader) {
  struct Case {
    std::vector<std::string> trusted;
    std::string extra;
    base::NetAddr want;
  };
  // The pipe's own address, expected whenever the forwarded one is not used.
  const base::NetAddr peer{"tcp", "127.0.0.1", 40001};
  const Case cases[] = {
      {{"X-Real-Hop"}, "X-Real-Hop: 1\r\nX-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n", {"tcp", "10.0.0.1", 0}},
      {{"X-Forwarded-For"}, "X-Forwarded-For: 2001:db8::1\r\n", {"tcp", "2001:db8::1", 0}},
      {{}, "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n", peer},
      {{"X-Real-Hop"}, "X-Forwarded-For: 10.0.0.1\r\n", peer},
      {{"X-Forwarded-For"}, "X-Forwarded-For: not-an-ip\r\n", peer},
  };
  for (const auto& tc : cases) {
    std::tie(a_, b_) = base::testkit::Pipe({.clock = &loop_.clock()});
    served_.reset();
    auto t = Serve({.path = "/ws", .trustedXForwardedFor = tc.trusted});
    auto w = loop_.Run(WriteText(a_, Upgrade("/ws", "x", tc.extra)));
    ASSERT_TRUE(w.has_value());
    loop_.RunUntilIdle();
    ASSERT_NE(served_, nullptr) << tc.extra;
    EXPECT_EQ(served_->RemoteAddr(), tc.want) << tc.extra;
    served_->Close();
    a_->Close();
    loop_.RunUntilIdle();
  }
}

// The hand-written server of a client handshake: checks the request, answers 101, repeating
// the sub-protocol when `echo`.
asio::awaitable<base::Result<std::string>> AcceptRaw(base::ConnPtr c, bool echo) {
  auto head = co_await ReadHead(c);
  if (!head) co_return base::Fail(head.error());
  const std::string& h = head->first;
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  // The client picks its own key, so the answer has to be computed from the request; a fixed value
  // would be refused as a wrong accept key.
  answer += "Sec-WebSocket-Accept: " + AcceptKey(HeaderValue(h, "Sec-WebSocket-Key")) + "\r\n";
  if (auto p = HeaderValue(h, "Sec-WebSocket-Protocol"); echo && !p.empty()) {
    answer += "Sec-WebSocket-Protocol: " + p + "\r\n";
  }
  answer += "\r\n";
  const base::Context bg;
  const Bytes data = B(answer);
  auto w = co_await c->Write(bg, data);
  if (!w) co_return base::Fail(w.error());
  // The request head is handed back so that the test can check what the client sent.
  co_return h;
}

// The payload of the next frame from a client (unmasked).
asio::awaitable<base::Result<Bytes>> NextClientFrame(base::ConnPtr c) {
  auto head = co_await ReadN(c, 2);
  if (!head) co_return base::Fail(head.error());
  // Masks off the top bit, which marks a masked frame: a second byte of 0xE4 means a length of
  // 100. The extended lengths are not handled, so this works for payloads of up to 125 bytes.
  const size_t len = static_cast<uint8_t>((*head)[1]) & 0x7F;  // small frames only
  // Four bytes of mask key stand between the length and the payload.
  auto rest = co_await ReadN(c, 4 + len);
  if (!rest) co_return base::Fail(rest.error());
  Bytes b = B(*rest);
  const std::array<uint8_t, 4> key{b[0], b[1], b[2], b[3]};
  Bytes payload(b.begin() + 4, b.end());
  ApplyMask(payload, key, 0);
  co_return payload;
}

TEST_F(WebSocketLoop, ClientCarriesEarlyDataAndHeaders) {
  // A server that does not repeat the sub-protocol did not take the early data: the client
  // sends it as its first message.
  for (const bool echo : {true, false}) {
    std::tie(a_, b_) = base::testkit::Pipe({.clock = &loop_.clock()});
    ClientRequest req;
    req.url = "ws://ws.test/ws";
    req.target = "/ws";
    req.headers.Set("Host", "ws.test");
    req.headers.Set("X-Extra", "1");
    req.early = Bytes(100, 0xFB);
    req.clock = &loop_.clock();
    auto server = loop_.Spawn(AcceptRaw(b_, echo));
    auto client = loop_.Run(ClientHandshake(base::Context(), a_, req));
    ASSERT_TRUE(client.has_value() && client->has_value()) << (client && !*client ? (*client).error().Text() : "");
    // The client can't finish before it has the answer, so the server side must be done by now.
    ASSERT_TRUE(server.Done());
    auto head = server.Take();
    ASSERT_TRUE(head.has_value() && head->has_value());
    EXPECT_EQ((*head)->substr(0, (*head)->find("\r\n")), "GET /ws HTTP/1.1");
    EXPECT_EQ(HeaderValue(**head, "Host"), "ws.test");
    EXPECT_EQ(HeaderValue(**head, "X-Extra"), "1");
    EXPECT_EQ(HeaderValue(**head, "Sec-WebSocket-Protocol"), EncodeEarlyData(*req.early));
    const base::Context bg;
    const Bytes z = B("z");
    // The write shows where the early data went. If the server repeated the sub-protocol, "z" is
    // the first frame on the wire; if not, the 100 early bytes come first as a message of their
    // own.
    auto w = loop_.Run((**client)->Write(bg, z));
    ASSERT_TRUE(w.has_value() && w->has_value());
    auto first = loop_.Run(NextClientFrame(b_));
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ(**first, echo ? z : *req.early) << echo;
    (**client)->Close();
    loop_.RunUntilIdle();
  }
}

TEST_F(WebSocketLoop, ClientRefusesABadAnswer) {
  struct Case {
    std::string answer;
    std::string want;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "failed to dial to (ws://ws.test/ws): 404 Not Found"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: wrong\r\n\r\n",
       "wrong Sec-WebSocket-Accept"},
  };
  for (const auto& tc : cases) {
    std::tie(a_, b_) = base::testkit::Pipe({.clock = &loop_.clock()});
    ClientRequest req;
    req.url = "ws://ws.test/ws";
    req.target = "/ws";
    req.headers.Set("Host", "ws.test");
    req.clock = &loop_.clock();
    // Spawned and not run to its end, because the handshake can't finish until the test has read
    // the request and written the answer.
    auto client = loop_.Spawn(ClientHandshake(base::Context(), a_, req));
    auto head = loop_.Run(ReadHead(b_));
    ASSERT_TRUE(head.has_value() && head->has_value());
    auto w = loop_.Run(WriteText(b_, tc.answer));
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(client.Done());
    auto r = client.Take();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    // The refused status has to appear together with the URL, since this text is what a user gets
    // to see of a failed dial.
    EXPECT_NE(r->error().Text().find(tc.want), std::string::npos) << r->error().Text();
  }
}

TEST_F(WebSocketLoop, ClientHandshakeIsBounded) {
  ClientRequest req;
  req.url = "ws://ws.test/ws";
  req.target = "/ws";
  req.headers.Set("Host", "ws.test");
  req.clock = &loop_.clock();
  auto client = loop_.Spawn(ClientHandshake(base::Context(), a_, req));
  // Lets the handshake start and set its time limit before the clock moves; the 8 s are then
  // counted from here.
  loop_.RunUntilIdle();
  loop_.Advance(7999ms);
  EXPECT_FALSE(client.Done());
  // 7999 + 1 ms reaches the default limit of 8 s. Nobody answers on the other end, so only the
  // limit can end the handshake.
  loop_.Advance(1ms);
  ASSERT_TRUE(client.Done());
  auto r = client.Take();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_NE(r->error().Text().find("failed to dial to (ws://ws.test/ws): "), std::string::npos) << r->error().Text();
}

// A client connection whose peer is the raw pipe end `b_`.
std::shared_ptr<Connection> RawClient(base::ConnPtr a, base::Clock* clock, base::Duration heartbeat = {}) {
  ConnOptions o;
  o.client = true;
  o.clock = clock;
  o.heartbeat = heartbeat;
  return NewConnection(std::move(a), std::move(o));
}

// The peer's bytes start with 0x01, a text frame without the final bit, and 0x80 is the
// continuation that completes it. The ping 0x89 may stand between them because control frames can
// interrupt a fragmented message.
TEST_F(WebSocketLoop, ControlFramesAndFragmentsFromThePeer) {
  auto c = RawClient(a_, &loop_.clock());
  // "Hel" + "lo" as a fragmented text message with a ping between, then a close 1001.
  Bytes wire = {0x01, 0x03, 'H', 'e', 'l', 0x89, 0x02, 'p', 'q', 0x80, 0x02, 'l', 'o', 0x88, 0x02, 0x03, 0xE9};
  const base::Context bg;
  auto w = loop_.Run(b_->Write(bg, wire));
  ASSERT_TRUE(w.has_value());
  // The five bytes span both fragments, so the ping between them has to be handled along the way
  // without showing up in the data.
  auto got = loop_.Run(ReadN(c, 5));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, "Hello");
  // The ping was answered with a masked pong of the same payload.
  auto pong = loop_.Run(ReadN(b_, 8));
  ASSERT_TRUE(pong.has_value() && pong->has_value());
  Bytes p = B(**pong);
  // 0x8A is the final bit plus opcode 10, a pong, and 0x82 below is the mask bit plus a length of
  // 2. With the 4-byte key that makes the 8 bytes read above.
  EXPECT_EQ(p[0], 0x8A);
  EXPECT_EQ(p[1], 0x82);
  std::array<uint8_t, 4> key{p[2], p[3], p[4], p[5]};
  std::span<uint8_t> payload(p.data() + 6, 2);
  ApplyMask(payload, key, 0);
  EXPECT_EQ(S(payload), "pq");
  // The close ends the stream for good and is answered with its code.
  for (int i = 0; i < 2; ++i) {
    // `p` serves only as a read buffer from here on; the pong in it has been checked already.
    auto end = loop_.Run(c->Read(bg, std::span<uint8_t>(p)));
    ASSERT_TRUE(end.has_value());
    ASSERT_FALSE(end->has_value());
    EXPECT_TRUE(base::IsEndOfStream(end->error())) << end->error().Text();
  }
  auto close = loop_.Run(ReadN(b_, 8));
  ASSERT_TRUE(close.has_value() && close->has_value());
  Bytes cl = B(**close);
  EXPECT_EQ(cl[0], 0x88);
  EXPECT_EQ(cl[1], 0x82);
  std::array<uint8_t, 4> k2{cl[2], cl[3], cl[4], cl[5]};
  std::span<uint8_t> code(cl.data() + 6, 2);
  ApplyMask(code, k2, 0);
  // 0x03 0xE9 is 3 * 256 + 233 = 1001, the code the peer sent.
  EXPECT_EQ(code[0], 0x03);
  EXPECT_EQ(code[1], 0xE9);
  c->Close();
  loop_.RunUntilIdle();
}

TEST_F(WebSocketLoop, RefusesFramesWithTheWrongMasking) {
  // A server must not mask; a client must.
  auto c = RawClient(a_, &loop_.clock());
  const base::Context bg;
  // A valid header for a one-byte masked payload, which ParseFrameHeader accepts. The refusal has
  // to come from the connection, which knows its role.
  const Bytes masked{0x82, 0x81, 1, 2, 3, 4, 0x55};
  auto w = loop_.Run(b_->Write(bg, masked));
  ASSERT_TRUE(w.has_value());
  std::array<uint8_t, 8> buf{};
  auto r = loop_.Run(c->Read(bg, buf));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_NE(r->error().Text().find("masked frame from the server"), std::string::npos);
  c->Close();
  loop_.RunUntilIdle();
}

TEST_F(WebSocketLoop, WritesAreOneMaskedMessageEach) {
  auto c = RawClient(a_, &loop_.clock());
  // 70000 is past 65535, so the frame needs the 64-bit length: 2 + 8 + 4 key bytes make the 14
  // header bytes read below.
  Bytes data(70000);
  // The pattern repeats only every 256 bytes, so a piece that is missing, moved or unmasked at the
  // wrong key offset shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const base::Context bg;
  // Spawned so that the test can read the other end at the same time; the write need not finish
  // before its bytes are taken. `data` has to stay alive until then, as the write only holds a
  // view of it.
  auto writer = loop_.Spawn(c->Write(bg, data));
  auto got = loop_.Run(ReadN(b_, 14 + data.size()));
  ASSERT_TRUE(got.has_value() && got->has_value());
  ASSERT_TRUE(writer.Done());
  Bytes wire = B(**got);
  auto h = ParseFrameHeader(wire);
  ASSERT_TRUE(h.has_value() && h->has_value());
  EXPECT_TRUE((*h)->header.fin);
  EXPECT_EQ((*h)->header.opcode, Opcode::kBinary);
  EXPECT_EQ((*h)->header.length, data.size());
  ASSERT_TRUE((*h)->header.masked);
  std::span<uint8_t> payload(wire.data() + (*h)->size, data.size());
  ApplyMask(payload, (*h)->header.mask, 0);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), data.begin()));
  c->Close();
  loop_.RunUntilIdle();
}

TEST_F(WebSocketLoop, HeartbeatPingsUntilAPingFails) {
  auto c = RawClient(a_, &loop_.clock(), 30s);
  // Lets the connection's tasks start, so that the first period is counted from a known time.
  loop_.RunUntilIdle();
  for (int i = 0; i < 2; ++i) {
    // An empty masked ping is 6 bytes: 2 of header and 4 of key. The second round proves that the
    // heartbeat starts a new period after each ping.
    auto reader = loop_.Spawn(ReadN(b_, 6));
    loop_.Advance(29s);
    EXPECT_FALSE(reader.Done()) << "a ping before its period";
    loop_.Advance(1s);
    ASSERT_TRUE(reader.Done());
    auto ping = reader.Take();
    ASSERT_TRUE(ping.has_value() && ping->has_value());
    EXPECT_EQ(static_cast<uint8_t>((**ping)[0]), 0x89);
    EXPECT_EQ(static_cast<uint8_t>((**ping)[1]), 0x80);
  }
  // The peer goes: the next ping fails, and the write direction with it.
  b_->Close();
  loop_.Advance(30s);
  const base::Context bg;
  const Bytes x = B("x");
  // The write comes after the period in which the ping had to fail, and must report an error
  // instead of appearing to succeed.
  auto w = loop_.Run(c->Write(bg, x));
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(w->has_value());
  c->Close();
  loop_.RunUntilIdle();
}

TEST_F(WebSocketLoop, DelayedDialReadWaitsUntilClose) {
  auto settings = std::make_shared<MemoryStreamConfig>();
  settings->ProtocolName = "websocket";
  auto cfg = std::make_shared<Config>();
  cfg->set_ed(2048);
  settings->ProtocolSettings = cfg;
  // Nothing is ever dialed in this test, as the dial waits for a first write that doesn't come, so
  // the address is only a placeholder.
  auto conn = std::make_shared<DelayDialConn>(
      base::Context(), net::Destination{net::ParseAddress("127.0.0.1"), net::Port(9), net::Network::TCP}, settings,
      2048);
  std::array<uint8_t, 16> buf{};
  const base::Context bg;
  // The read keeps references to `bg` and `buf` while it is suspended, so both must outlive it.
  auto reader = loop_.Spawn(conn->Read(bg, buf));
  // With no connection yet there is nothing to read, and the wait has no time limit of its own;
  // even an hour must not end it.
  loop_.Advance(1h);
  EXPECT_FALSE(reader.Done());
  conn->Close();
  loop_.RunUntilIdle();
  ASSERT_TRUE(reader.Done());
  auto r = reader.Take();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  // A read that was already waiting when Close came reports an unexpected end, while calls made
  // after Close report a closed pipe.
  EXPECT_TRUE(r->error().Is(base::ErrorKind::kUnexpectedEof)) << r->error().Text();
  // After Close both directions fail as a closed pipe.
  auto again = loop_.Run(conn->Read(bg, buf));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(!again->has_value() && again->error().Is(base::ErrorKind::kClosedPipe));
  const Bytes x = B("x");
  // This would be the first write, the one that starts the dial. After Close it must fail instead.
  auto w = loop_.Run(conn->Write(bg, x));
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(!w->has_value() && w->error().Is(base::ErrorKind::kClosedPipe));
}

}  // namespace
}  // namespace vorn::internet::websocket
