#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "base/testing/testing.h"
#include "base/wait.h"
#include "platform/http3/http3.h"
#include "platform/tls/testkit/pki.h"

namespace platform::http3 {
namespace {

struct Pki {
  tls::testkit::Issued ca, leaf;
};

const Pki& TestPki() {
  static const Pki* p = [] {
    auto* x = new Pki;
    tls::testkit::CertSpec ca;
    ca.is_ca = true;
    x->ca = *tls::testkit::MakeCertificate(ca, nullptr);
    tls::testkit::CertSpec leaf;
    leaf.dns_names = {"h3.test"};
    x->leaf = *tls::testkit::MakeCertificate(leaf, &x->ca);
    return x;
  }();
  return *p;
}

boost::asio::awaitable<Response> Answer(base::Context, ServerRequest req) {
  Response r;
  if (req.method == "POST" && req.path == "/auth" && req.Get("Hysteria-Auth") == "secret") {
    r.status = 233;
    r.headers = {{"Hysteria-UDP", "true"}, {"Hysteria-CC-RX", "0"}};
  } else {
    r.status = 404;
    r.body = "not found: " + req.method + " " + req.path + " " + req.body;
  }
  co_return r;
}

// What the stream hook saw and did.
struct HookLog {
  std::mutex mu;
  std::vector<uint64_t> types;
  std::vector<base::ConnPtr> taken;
};

// A server session on loopback serving HTTP/3 with a hook that takes streams of frame type
// 0x401, refuses 0x402 with an error and leaves the rest.
struct Fixture {
  base::Context ctx = base::Context::Background();
  quic::ListenerPtr listener;
  quic::SessionPtr client, server;
  std::shared_ptr<HookLog> log = std::make_shared<HookLog>();
  std::unique_ptr<base::TaskGroup> group;
};

boost::asio::awaitable<void> Serve(base::Context ctx, quic::SessionPtr s, std::shared_ptr<HookLog> log) {
  ServerOptions o;
  o.handler = Answer;
  o.stream_hook = [log](uint64_t type, base::ConnPtr st) -> base::Result<bool> {
    std::lock_guard lk(log->mu);
    log->types.push_back(type);
    if (type == 0x402) return base::Fail("refused");
    if (type != 0x401) return false;
    log->taken.push_back(st);
    return true;
  };
  auto r = co_await ServeConn(ctx, s, o);
  (void)r;  // ends with the connection
}

// A listener, a client session dialled to it and the server's end of it.
boost::asio::awaitable<base::Result<std::shared_ptr<Fixture>>> Connect() {
  auto f = std::make_shared<Fixture>();
  auto spc = base::ListenPacket("udp", "127.0.0.1:0");
  if (!spc) co_return base::Fail(spc.error());
  quic::EndpointOptions eo;
  eo.tls.certificate_chain = {TestPki().leaf.der};
  eo.tls.private_key_pem = TestPki().leaf.key_pem;
  eo.tls.alpn = {"h3"};
  auto l = quic::Listener::New(*spc, eo);
  if (!l) co_return base::Fail(l.error());
  f->listener = *l;
  f->listener->Start(f->ctx);
  auto cpc = base::ListenPacket("udp", "127.0.0.1:0");
  if (!cpc) co_return base::Fail(cpc.error());
  tls::ClientConfig ct;
  ct.server_name = "h3.test";
  std::vector<tls::Bytes> roots = {TestPki().ca.der};
  ct.verify.roots = *tls::TrustStore::FromDer(roots);
  std::vector<std::string> alpn = {"h3"};
  base::NetAddr to = f->listener->Addr();
  auto c = co_await quic::Dial(f->ctx, *cpc, to, ct, alpn);
  if (!c) co_return base::Fail(c.error());
  f->client = *c;
  auto a = co_await f->listener->Accept(f->ctx);
  if (!a) co_return base::Fail(a.error());
  f->server = *a;
  f->group = std::make_unique<base::TaskGroup>(f->ctx);
  co_return f;
}

boost::asio::awaitable<base::Result<std::shared_ptr<Fixture>>> Start() {
  auto f = co_await Connect();
  if (!f) co_return f;
  (*f)->group->Spawn(Serve((*f)->group->ctx(), (*f)->server, (*f)->log));
  co_return f;
}

boost::asio::awaitable<void> Stop(std::shared_ptr<Fixture> f) {
  auto c = co_await f->client->Close(std::chrono::seconds(2));
  EXPECT_TRUE(c);
  auto g = co_await f->group->Close(std::chrono::seconds(2));
  EXPECT_TRUE(g) << (g ? "" : g.error().Text());
  auto l = co_await f->listener->Close(std::chrono::seconds(2));
  EXPECT_TRUE(l);
}

boost::asio::awaitable<void> RequestsCase() {
  struct Case {
    std::string method, path, auth, body;
    int status;
  } cases[] = {
      {"POST", "/auth", "secret", "", 233},
      {"POST", "/auth", "secret", "with a body", 233},
      {"POST", "/auth", "secret", "b", 233},
      {"POST", "/auth", "wrong", "b", 404},
      {"GET", "/", "", "", 404},
  };
  for (const auto& k : cases) {
    auto f = co_await Start();
    EXPECT_TRUE(f) << f.error().Text();
    if (!f) co_return;
    auto fx = *f;
    Request req;
    req.method = k.method;
    req.authority = "h3.test";
    req.path = k.path;
    if (!k.auth.empty()) req.headers = {{"Hysteria-Auth", k.auth}};
    req.body = k.body;
    auto r = co_await Client::RoundTripOn(fx->ctx, fx->client, req);
    EXPECT_TRUE(r) << r.error().Text() << " " << k.method << " " << k.path << " " << k.body;
    if (r) {
      EXPECT_EQ(r->status, k.status) << k.method << " " << k.path << " " << k.auth;
      if (k.status == 233) {
        EXPECT_EQ(r->Get("hysteria-udp"), "true");
      } else {
        EXPECT_EQ(r->body, "not found: " + k.method + " " + k.path + " " + k.body);
      }
    }
    co_await Stop(fx);
  }
}

TEST(Http3, RequestsAreServed) { base::testkit::RunCo(RequestsCase()); }

boost::asio::awaitable<void> HookCase() {
  auto f = co_await Start();
  EXPECT_TRUE(f) << f.error().Text();
  if (!f) co_return;
  auto fx = *f;
  // Frame type 0x401 as a two-byte integer, then a payload: the hook takes the stream, and
  // reading it gives the frame type again.
  auto st = fx->client->OpenStream();
  EXPECT_TRUE(st);
  if (!st) co_return;
  const uint8_t msg[] = {0x44, 0x01, 'h', 'i'};
  std::span<const uint8_t> mv(msg);
  auto w = co_await (*st)->Write(fx->ctx, mv);
  EXPECT_TRUE(w);
  base::ConnPtr taken;
  for (int i = 0; i < 200 && !taken; ++i) {
    {
      std::lock_guard lk(fx->log->mu);
      if (!fx->log->taken.empty()) taken = fx->log->taken.front();
    }
    if (!taken) {
      auto sl = co_await base::Sleep(fx->ctx, std::chrono::milliseconds(10));
      (void)sl;
    }
  }
  EXPECT_TRUE(taken);
  if (!taken) co_return;
  uint8_t got[4];
  std::span<uint8_t> gv(got);
  auto r = co_await base::ReadFull(fx->ctx, *taken, gv);
  EXPECT_TRUE(r);
  EXPECT_EQ(0, memcmp(got, msg, 4));
  // The taken stream is the hook's: it answers on it.
  const uint8_t back[] = {'o', 'k'};
  std::span<const uint8_t> bv(back);
  auto w2 = co_await taken->Write(fx->ctx, bv);
  EXPECT_TRUE(w2);
  uint8_t rb[2];
  std::span<uint8_t> rbv(rb);
  auto r2 = co_await base::ReadFull(fx->ctx, **st, rbv);
  EXPECT_TRUE(r2);
  EXPECT_EQ(0, memcmp(rb, back, 2));

  // A hook error cancels the stream both ways.
  auto st2 = fx->client->OpenStream();
  EXPECT_TRUE(st2);
  if (!st2) co_return;
  const uint8_t bad[] = {0x44, 0x02, 'x'};
  std::span<const uint8_t> badv(bad);
  auto w3 = co_await (*st2)->Write(fx->ctx, badv);
  EXPECT_TRUE(w3);
  auto r3 = co_await (*st2)->Read(fx->ctx, rbv);
  EXPECT_FALSE(r3);
  if (!r3) {
    EXPECT_EQ(r3.error().Code(), "reset") << r3.error().Text();
  }

  // Ordinary requests after them still work (HEADERS streams are left to the server).
  Request req;
  req.method = "POST";
  req.authority = "h3.test";
  req.path = "/auth";
  req.headers = {{"Hysteria-Auth", "secret"}};
  auto rt = co_await Client::RoundTripOn(fx->ctx, fx->client, req);
  EXPECT_TRUE(rt) << rt.error().Text();
  if (rt) {
    EXPECT_EQ(rt->status, 233);
  }
  {
    std::lock_guard lk(fx->log->mu);
    EXPECT_EQ(fx->log->types.size(), 3u);
    if (fx->log->types.size() == 3) {
      EXPECT_EQ(fx->log->types[0], 0x401u);
      EXPECT_EQ(fx->log->types[1], 0x402u);
      EXPECT_EQ(fx->log->types[2], 0x01u);  // HEADERS
    }
  }
  co_await Stop(fx);
}

TEST(Http3, StreamHookSeesTheFrameTypePeeked) { base::testkit::RunCo(HookCase()); }

// HTTP/3 bytes no peer of ours sends: a field section in QPACK's static table and literals
// only (no dynamic table), in a HEADERS frame.
using Octets = std::vector<uint8_t>;

Octets Cat(std::initializer_list<Octets> parts) {
  Octets out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Octets HeadersFrame(const Octets& fields) {
  Octets block = Cat({{0x00, 0x00}, fields});                       // required insert count 0, base 0
  return Cat({{0x01, static_cast<uint8_t>(block.size())}, block});  // HEADERS, a length below 64
}

// A field line with a literal name and value (values below 127 bytes).
Octets Literal(const std::string& name, const std::string& value) {
  Octets out = name.size() < 7 ? Octets{static_cast<uint8_t>(0x20 | name.size())}
                               : Octets{0x27, static_cast<uint8_t>(name.size() - 7)};
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(static_cast<uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// ":status" (static entry 24) with a literal value.
Octets Status(const std::string& value) {
  Octets out = {0x5f, 0x09, static_cast<uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

const std::vector<uint8_t> kControlStream = {0x00, 0x04, 0x00};  // stream type, empty SETTINGS

// What a raw server saw of its request stream.
struct RawLog {
  bool stopped = false;  // the client sent STOP_SENDING while the connection stayed open
  base::Event finished;
};

// Answers the first request with `frame` and nothing more, then waits (at most 10 s) for
// the client to stop the stream.
boost::asio::awaitable<void> AnswerRaw(base::Context ctx, quic::SessionPtr s, Octets frame,
                                       std::shared_ptr<RawLog> log) {
  struct Finish {
    base::Event& e;
    ~Finish() { e.Set(); }
  } finish{log->finished};
  auto ctrl = s->OpenUniStream();
  EXPECT_TRUE(ctrl);
  if (!ctrl) co_return;
  std::span<const uint8_t> cv(kControlStream);
  auto cw = co_await (*ctrl)->Write(ctx, cv);
  EXPECT_TRUE(cw);
  auto st = co_await s->AcceptStream(ctx);
  EXPECT_TRUE(st);
  if (!st) co_return;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await (*st)->Read(ctx, buf);
    if (!r) break;  // the request's end
  }
  std::span<const uint8_t> fv(frame);
  auto w = co_await (*st)->Write(ctx, fv);
  EXPECT_TRUE(w);
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  auto stopped = co_await quic::WaitSendStopped(bounded, **st);
  cancel();
  log->stopped = stopped.has_value() && !s->Closed();
}

// A response nghttp3 finds malformed fails the round trip as a stream error of ours: the
// client stops the stream with H3_MESSAGE_ERROR, and the server hears of it. (nghttp3 asks
// for that through its reset and stop callbacks; they never report what the peer did.)
boost::asio::awaitable<void> MalformedResponseCase() {
  struct Case {
    std::string name;
    Octets fields;
  } cases[] = {
      {"a connection-specific field", Cat({Status("233"), Literal("connection", "close")})},
      {"no status", Literal("x", "a")},
      {"a pseudo-header after a field", Cat({Literal("x", "a"), {0xd9}})},  // :status 200
  };
  for (const auto& k : cases) {
    auto f = co_await Connect();
    EXPECT_TRUE(f) << f.error().Text();
    if (!f) co_return;
    auto fx = *f;
    auto log = std::make_shared<RawLog>();
    fx->group->Spawn(AnswerRaw(fx->group->ctx(), fx->server, HeadersFrame(k.fields), log));
    Request req;
    req.method = "POST";
    req.authority = "h3.test";
    req.path = "/auth";
    req.headers = {{"Hysteria-Auth", "secret"}};
    auto r = co_await Client::RoundTripOn(fx->ctx, fx->client, req);
    EXPECT_FALSE(r) << k.name << ": status " << (r ? r->status : 0);
    if (!r) {
      EXPECT_NE(r.error().Text().find("H3_MESSAGE_ERROR"), std::string::npos) << k.name << ": " << r.error().Text();
    }
    base::ContextDone never(fx->ctx);
    (void)co_await base::FirstOf(log->finished, never);
    EXPECT_TRUE(log->stopped) << k.name << ": the server never heard of the stream error";
    co_await Stop(fx);
  }
}

TEST(Http3, MalformedResponseIsAStreamErrorOfOurs) {
  base::testkit::RunCo(MalformedResponseCase(), std::chrono::milliseconds(90000));
}

// A malformed request is refused on its stream (RESET_STREAM), not left unanswered.
boost::asio::awaitable<void> MalformedRequestCase() {
  auto f = co_await Start();
  EXPECT_TRUE(f) << f.error().Text();
  if (!f) co_return;
  auto fx = *f;
  auto ctrl = fx->client->OpenUniStream();
  EXPECT_TRUE(ctrl);
  if (!ctrl) co_return;
  std::span<const uint8_t> cv(kControlStream);
  auto cw = co_await (*ctrl)->Write(fx->ctx, cv);
  EXPECT_TRUE(cw);
  auto st = fx->client->OpenStream();
  EXPECT_TRUE(st);
  if (!st) co_return;
  // POST, https, :authority "h3.test", "/", and a field HTTP/3 forbids.
  const Octets frame = HeadersFrame(
      Cat({{0xd4, 0xd7, 0x50, 0x07}, {'h', '3', '.', 't', 'e', 's', 't'}, {0xc1}, Literal("connection", "close")}));
  std::span<const uint8_t> fv(frame);
  auto w = co_await (*st)->Write(fx->ctx, fv);
  EXPECT_TRUE(w);
  EXPECT_TRUE((*st)->CloseWrite());
  auto [bounded, cancel] = base::WithTimeout(fx->ctx, std::chrono::seconds(10));
  uint8_t b[64];
  std::span<uint8_t> bv(b);
  auto r = co_await (*st)->Read(bounded, bv);
  cancel();
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_EQ(r.error().Code(), "reset") << r.error().Text();
  }
  co_await Stop(fx);
}

TEST(Http3, MalformedRequestIsRefusedOnItsStream) {
  base::testkit::RunCo(MalformedRequestCase(), std::chrono::milliseconds(60000));
}

}  // namespace
}  // namespace platform::http3
