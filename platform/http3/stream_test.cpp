#include "platform/http3/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>

#include "base/channel.h"
#include "base/testing/testing.h"
#include "base/wait.h"
#include "platform/tls/testkit/pki.h"

namespace platform::http3 {
namespace {

// The background context as a named object (no temporaries inside co_await expressions).
const base::Context& Bg() {
  static const base::Context c = base::Context::Background();
  return c;
}

const tls::testkit::Issued& Leaf(const tls::testkit::Issued** ca_out = nullptr) {
  static const auto* p = [] {
    auto* x = new std::pair<tls::testkit::Issued, tls::testkit::Issued>;
    tls::testkit::CertSpec ca;
    ca.is_ca = true;
    x->first = *tls::testkit::MakeCertificate(ca, nullptr);
    tls::testkit::CertSpec leaf;
    leaf.dns_names = {"h3.test"};
    x->second = *tls::testkit::MakeCertificate(leaf, &x->first);
    return x;
  }();
  if (ca_out) *ca_out = &p->first;
  return p->second;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 1000) & 0xff);
  return s;
}

// What the server's handlers saw.
struct Seen {
  std::atomic<int> cancelled{0};
  base::Event cancelledEv;
};

// "/echo": answers 200 and sends back every byte of the body as it arrives.
// "/wait": answers 200 and waits until the client abandons the stream.
// "/skip": answers "ok" without reading the body. Anything else: no answer at all.
boost::asio::awaitable<void> Handler(std::shared_ptr<Seen> seen, ExchangePtr ex) {
  const std::string path = ex->Request().path;
  if (path == "/echo") {
    auto h = ex->SendResponse(200, {{"Content-Type", "application/octet-stream"}});
    EXPECT_TRUE(h);
    std::vector<uint8_t> buf(20000);
    for (;;) {
      auto n = co_await ex->Read(ex->ctx(), buf);
      if (!n) {
        EXPECT_TRUE(base::IsEndOfStream(n.error())) << n.error().Text();
        break;
      }
      std::span<const uint8_t> part(buf.data(), *n);
      auto w = co_await ex->Write(ex->ctx(), part);
      if (!w) break;
    }
  } else if (path == "/wait") {
    (void)ex->SendResponse(200, {});
    base::ContextDone done(ex->ctx());
    base::Event never;
    (void)co_await base::FirstOf(done, never);
    seen->cancelled++;
    seen->cancelledEv.Set();
  } else if (path == "/skip") {
    (void)ex->SendResponse(200, {});
    const std::string ok = "ok";
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(ok.data()), ok.size());
    (void)co_await ex->Write(ex->ctx(), b);
  }
}

struct Fixture {
  base::Context ctx = base::Context::Background();
  quic::ListenerPtr listener;
  ClientConnPtr client;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::unique_ptr<base::TaskGroup> group;
};

boost::asio::awaitable<void> ServeOne(base::Context ctx, quic::SessionPtr s, std::shared_ptr<Seen> seen) {
  StreamHandler h = [seen](ExchangePtr ex) { return Handler(seen, std::move(ex)); };
  auto r = co_await ServeStreams(ctx, s, h);
  (void)r;  // ends with the connection
}

boost::asio::awaitable<base::Result<std::shared_ptr<Fixture>>> Start() {
  auto f = std::make_shared<Fixture>();
  auto spc = base::ListenPacket("udp", "127.0.0.1:0");
  if (!spc) co_return base::Fail(spc.error());
  const tls::testkit::Issued* ca = nullptr;
  const auto& leaf = Leaf(&ca);
  quic::EndpointOptions eo;
  eo.tls.certificate_chain = {leaf.der};
  eo.tls.private_key_pem = leaf.key_pem;
  eo.tls.alpn = {"h3"};
  auto l = quic::Listener::New(*spc, eo);
  if (!l) co_return base::Fail(l.error());
  f->listener = *l;
  f->listener->Start(f->ctx);
  auto cpc = base::ListenPacket("udp", "127.0.0.1:0");
  if (!cpc) co_return base::Fail(cpc.error());
  tls::ClientConfig ct;
  ct.server_name = "h3.test";
  std::vector<tls::Bytes> roots = {ca->der};
  ct.verify.roots = *tls::TrustStore::FromDer(roots);
  std::vector<std::string> alpn = {"h3"};
  base::NetAddr to = f->listener->Addr();
  auto c = co_await quic::Dial(f->ctx, *cpc, to, ct, alpn);
  if (!c) co_return base::Fail(c.error());
  auto cc = ClientConn::New(*c);
  if (!cc) co_return base::Fail(cc.error());
  f->client = *cc;
  auto a = co_await f->listener->Accept(f->ctx);
  if (!a) co_return base::Fail(a.error());
  f->group = std::make_unique<base::TaskGroup>(f->ctx);
  f->group->Spawn(ServeOne(f->group->ctx(), *a, f->seen));
  co_return f;
}

boost::asio::awaitable<void> Stop(std::shared_ptr<Fixture> f) {
  f->client->Close();
  f->client.reset();
  auto g = co_await f->group->Close(std::chrono::seconds(3));
  EXPECT_TRUE(g) << (g ? "" : g.error().Text());
  auto l = co_await f->listener->Close(std::chrono::seconds(2));
  (void)l;
}

Head Req(std::string path, std::string method = "POST") {
  Head h;
  h.method = std::move(method);
  h.scheme = "https";
  h.authority = "h3.test";
  h.path = std::move(path);
  return h;
}

boost::asio::awaitable<void> Upload(ExchangePtr ex, std::string data) {
  size_t off = 0;
  while (off < data.size()) {
    const size_t n = std::min<size_t>(70000, data.size() - off);
    std::span<const uint8_t> part(reinterpret_cast<const uint8_t*>(data.data()) + off, n);
    auto w = co_await ex->Write(Bg(), part);
    if (!w) break;
    off += n;
  }
  ex->CloseWrite();
}

boost::asio::awaitable<base::Result<std::string>> ReadAll(ExchangePtr ex) {
  std::string got;
  std::vector<uint8_t> buf(50000);
  for (;;) {
    auto n = co_await ex->Read(Bg(), buf);
    if (!n) {
      if (base::IsEndOfStream(n.error())) co_return got;
      co_return base::Fail(n.error());
    }
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

boost::asio::awaitable<void> EchoBody(ClientConnPtr c, unsigned seed, base::TaskGroup* tasks, std::atomic<int>* ok) {
  const std::string data = Pattern(2 << 20, seed);
  const Head exHead = Req("/echo");
  auto ex = co_await c->Open(Bg(), exHead, true);
  EXPECT_TRUE(ex) << ex.error().Text();
  if (!ex) co_return;
  tasks->Spawn(Upload(*ex, data));
  auto head = co_await (*ex)->Response(Bg());
  EXPECT_TRUE(head) << head.error().Text();
  if (!head) co_return;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Get("content-type"), "application/octet-stream");
  auto got = co_await ReadAll(*ex);
  EXPECT_TRUE(got) << got.error().Text();
  if (got && *got == data) (*ok)++;
}

boost::asio::awaitable<void> EchoOne(ClientConnPtr c, unsigned seed, base::TaskGroup* tasks, std::atomic<int>* ok,
                                     base::Channel<int>* done) {
  co_await EchoBody(c, seed, tasks, ok);
  (void)done->TrySend(1);
}

// Four uploads of 2 MiB on one connection, each echoed while it is still being sent: more
// than either side queues, so both directions run under back-pressure at once.
boost::asio::awaitable<void> ConcurrentEchoCase() {
  auto f = co_await Start();
  EXPECT_TRUE(f) << f.error().Text();
  if (!f) co_return;
  std::atomic<int> ok{0};
  {
    base::TaskGroup tasks;
    base::Channel<int> done(4);
    for (unsigned i = 0; i < 4; ++i) tasks.Spawn(EchoOne((*f)->client, i, &tasks, &ok, &done));
    for (int i = 0; i < 4; ++i) {
      auto d = co_await done.Receive(Bg());
      EXPECT_TRUE(d);
    }
    auto g = co_await tasks.Close(std::chrono::seconds(5));
    EXPECT_TRUE(g);
  }
  EXPECT_EQ(ok.load(), 4);
  EXPECT_FALSE((*f)->client->Closed());
  co_await Stop(*f);
}

TEST(Http3Streams, ConcurrentStreamedUploadsAreEchoedOnOneConnection) {
  base::testkit::RunCo(ConcurrentEchoCase(), std::chrono::seconds(120));
}

boost::asio::awaitable<void> CancelCase() {
  auto f = co_await Start();
  EXPECT_TRUE(f) << f.error().Text();
  if (!f) co_return;
  auto c = (*f)->client;
  const Head exHead = Req("/wait", "GET");
  auto ex = co_await c->Open(Bg(), exHead, false);
  EXPECT_TRUE(ex);
  if (!ex) co_return;
  auto head = co_await (*ex)->Response(Bg());
  EXPECT_TRUE(head && head->status == 200);
  (*ex)->Cancel();
  (void)co_await base::FirstOf((*f)->seen->cancelledEv);
  EXPECT_EQ((*f)->seen->cancelled.load(), 1);
  std::vector<uint8_t> buf(10);
  auto r = co_await (*ex)->Read(Bg(), buf);
  EXPECT_FALSE(r);

  // The connection goes on: a handler that never answers gives 200 without a body, and one
  // that answers without reading a large upload still gets its answer through.
  const Head noneHead = Req("/none", "GET");
  auto none = co_await c->Open(Bg(), noneHead, false);
  EXPECT_TRUE(none) << (none ? "" : none.error().Text());
  if (none) {
    auto h = co_await (*none)->Response(Bg());
    EXPECT_TRUE(h && h->status == 200);
    auto body = co_await ReadAll(*none);
    EXPECT_TRUE(body && body->empty());
  }
  const Head skipHead = Req("/skip");
  auto skip = co_await c->Open(Bg(), skipHead, true);
  EXPECT_TRUE(skip);
  if (skip) {
    base::TaskGroup up;
    up.Spawn(Upload(*skip, Pattern(3 << 20, 9)));
    auto h = co_await (*skip)->Response(Bg());
    EXPECT_TRUE(h && h->status == 200) << (h ? "" : h.error().Text());
    auto body = co_await ReadAll(*skip);
    EXPECT_TRUE(body && *body == "ok");
    auto g = co_await up.Close(std::chrono::seconds(5));
    EXPECT_TRUE(g);
  }
  EXPECT_FALSE(c->Closed());
  co_await Stop(*f);
}

TEST(Http3Streams, CancelReachesTheHandlerAndTheConnectionGoesOn) {
  base::testkit::RunCo(CancelCase(), std::chrono::seconds(60));
}

boost::asio::awaitable<void> PeerGoneCase() {
  auto f = co_await Start();
  EXPECT_TRUE(f) << f.error().Text();
  if (!f) co_return;
  auto c = (*f)->client;
  const Head exHead = Req("/wait", "GET");
  auto ex = co_await c->Open(Bg(), exHead, false);
  EXPECT_TRUE(ex);
  if (!ex) co_return;
  auto head = co_await (*ex)->Response(Bg());
  EXPECT_TRUE(head);
  // The server side goes away: the waiting read fails instead of hanging.
  auto g = co_await (*f)->group->Close(std::chrono::seconds(3));
  EXPECT_TRUE(g);
  std::vector<uint8_t> buf(10);
  auto r = co_await (*ex)->Read(Bg(), buf);
  EXPECT_FALSE(r);
  EXPECT_TRUE(c->Closed());
  co_await Stop(*f);
}

TEST(Http3Streams, AServerThatGoesAwayFailsTheClientsReads) {
  base::testkit::RunCo(PeerGoneCase(), std::chrono::seconds(60));
}

}  // namespace
}  // namespace platform::http3
