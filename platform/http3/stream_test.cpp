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

// What the server's handlers saw, and what holds them back.
struct Seen {
  std::atomic<int> cancelled{0};
  base::Event cancelledEv;
  base::Event holding, release;  // "/hold" and "/later" wait for `release`
  std::string expect;            // the body "/hold" should get
  std::atomic<int> held_ok{0}, held_failed{0};
  base::Event held_done;
};

// Reads the whole body of `ex`: its bytes, or the error that ended it first.
boost::asio::awaitable<base::Result<std::string>> ReadBody(const base::Context& ctx, ExchangePtr ex, size_t chunk) {
  std::string got;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    auto n = co_await ex->Read(ctx, buf);
    if (!n) {
      if (base::IsEndOfStream(n.error())) co_return got;
      co_return base::Fail(n.error());
    }
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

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
  } else if (path == "/hold") {
    // Reads nothing until released, then checks the whole body.
    seen->holding.Set();
    base::ContextDone done(ex->ctx());
    (void)co_await base::FirstOf(seen->release, done);
    auto body = co_await ReadBody(ex->ctx(), ex, 1 << 16);
    if (body && *body == seen->expect) {
      seen->held_ok++;
      (void)ex->SendResponse(200, {});
    } else {
      seen->held_failed++;
    }
    seen->held_done.Set();
  } else if (path == "/later") {
    // Answers at once; sends the body once released.
    (void)ex->SendResponse(200, {});
    base::ContextDone done(ex->ctx());
    (void)co_await base::FirstOf(seen->release, done);
    const std::string body = Pattern(300 << 10, 5);
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    (void)co_await ex->Write(ex->ctx(), b);
  } else if (path == "/reset") {
    // Takes the first 100 KiB of the body, then abandons the stream.
    std::vector<uint8_t> buf(4096);
    for (size_t got = 0; got < (100 << 10);) {
      auto n = co_await ex->Read(ex->ctx(), buf);
      if (!n) break;
      got += *n;
    }
    ex->Cancel();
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

// `window`: the server's receive window for each stream and for the whole connection (0:
// the default ones).
boost::asio::awaitable<base::Result<std::shared_ptr<Fixture>>> Start(uint64_t window = 0) {
  auto f = std::make_shared<Fixture>();
  auto spc = base::ListenPacket("udp", "127.0.0.1:0");
  if (!spc) co_return base::Fail(spc.error());
  const tls::testkit::Issued* ca = nullptr;
  const auto& leaf = Leaf(&ca);
  quic::EndpointOptions eo;
  eo.tls.certificate_chain = {leaf.der};
  eo.tls.private_key_pem = leaf.key_pem;
  eo.tls.alpn = {"h3"};
  if (window != 0) {
    eo.connection.params.initial_max_data = window;
    eo.connection.params.initial_max_stream_data_bidi_remote = window;
  }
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
  // The stream's reset can reach the client before the connection's close does.
  for (int i = 0; i < 500 && !c->Closed(); ++i) {
    auto sl = co_await base::Sleep(Bg(), std::chrono::milliseconds(10));
    if (!sl) break;
  }
  EXPECT_TRUE(c->Closed());
  co_await Stop(*f);
}

TEST(Http3Streams, AServerThatGoesAwayFailsTheClientsReads) {
  base::testkit::RunCo(PeerGoneCase(), std::chrono::seconds(60));
}

boost::asio::awaitable<void> UploadPieces(ExchangePtr ex, const std::string* data, size_t piece) {
  for (size_t off = 0; off < data->size();) {
    const size_t n = std::min(piece, data->size() - off);
    std::span<const uint8_t> part(reinterpret_cast<const uint8_t*>(data->data()) + off, n);
    auto w = co_await ex->Write(Bg(), part);
    EXPECT_TRUE(w) << w.error().Text();
    if (!w) co_return;
    off += n;
  }
  ex->CloseWrite();
}

// Bodies written and read in pieces of many sizes come back whole: one write larger than
// the QUIC stream's send buffer (held in nghttp3 and handed on as room appears), writes
// that span frames, and reads smaller than a frame.
boost::asio::awaitable<void> PiecesCase() {
  auto f = co_await Start();
  EXPECT_TRUE(f) << f.error().Text();
  if (!f) co_return;
  struct Case {
    const char* name;
    size_t total, write, read;
  };
  const Case cases[] = {
      {"one write past the send buffer", 9 << 20, 9 << 20, 1 << 20},
      {"writes across frames", 3 << 20, 70000, 50000},
      {"small writes, tiny reads", 300 << 10, 1000, 7},
  };
  unsigned seed = 20;
  for (const Case& c : cases) {
    const std::string data = Pattern(c.total, seed++);
    const Head h = Req("/echo");
    auto ex = co_await (*f)->client->Open(Bg(), h, true);
    EXPECT_TRUE(ex) << c.name;
    if (!ex) break;
    base::TaskGroup up;
    up.Spawn(UploadPieces(*ex, &data, c.write));
    auto head = co_await (*ex)->Response(Bg());
    EXPECT_TRUE(head && head->status == 200) << c.name;
    auto got = co_await ReadBody(Bg(), *ex, c.read);
    EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().Text());
    if (got) {
      EXPECT_EQ(got->size(), data.size()) << c.name;
      EXPECT_TRUE(*got == data) << c.name << ": the bytes differ";
    }
    auto g = co_await up.Close(std::chrono::seconds(10));
    EXPECT_TRUE(g) << c.name;
  }
  co_await Stop(*f);
}

TEST(Http3Streams, BodiesInPiecesComeBackWhole) { base::testkit::RunCo(PiecesCase(), std::chrono::seconds(180)); }

// Waits (polling the real connection) until the client's QUIC stream `id` holds a full send
// buffer: its writer is then held back by the peer.
boost::asio::awaitable<bool> SendBufferFull(const quic::SessionPtr& s, uint64_t id) {
  for (int i = 0; i < 3000; ++i) {
    size_t buffered = 0;
    s->WithConnection([&](quic::Connection& c) { buffered = c.StreamBuffered(id); });
    if (buffered >= quic::ConnectionOptions{}.stream_send_buffer) co_return true;
    auto sl = co_await base::Sleep(Bg(), std::chrono::milliseconds(10));
    (void)sl;
  }
  co_return false;
}

struct WriteResult {
  std::atomic<int> ok{0}, failed{0};
  base::Event done;
};

boost::asio::awaitable<void> WriteAll(base::Context ctx, ExchangePtr ex, std::shared_ptr<std::string> data,
                                      WriteResult* out, bool close) {
  std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(data->data()), data->size());
  auto w = co_await ex->Write(ctx, all);
  data.reset();  // the caller's buffer goes at once: nothing may read it any more
  (w ? out->ok : out->failed)++;
  if (w && close) ex->CloseWrite();
  out->done.Set();
}

// A handler that reads nothing holds the client's write back (far more than every window
// and buffer between them could take); released, every byte arrives.
boost::asio::awaitable<void> BlockedCase() {
  auto f = co_await Start();
  EXPECT_TRUE(f) << f.error().Text();
  if (!f) co_return;
  auto data = std::make_shared<std::string>(Pattern(24 << 20, 3));
  (*f)->seen->expect = *data;
  const Head h = Req("/hold");
  auto ex = co_await (*f)->client->Open(Bg(), h, true);
  EXPECT_TRUE(ex);
  if (!ex) co_return;
  WriteResult wr;
  base::TaskGroup tasks;
  tasks.Spawn(WriteAll(Bg(), *ex, data, &wr, true));
  data.reset();
  (void)co_await base::FirstOf((*f)->seen->holding);
  EXPECT_TRUE(co_await SendBufferFull((*f)->client->session(), 0));
  EXPECT_FALSE(wr.done.IsSet()) << "the write ended while the peer read nothing";
  (*f)->seen->release.Set();
  (void)co_await base::FirstOf(wr.done);
  EXPECT_EQ(wr.ok.load(), 1);
  auto head = co_await (*ex)->Response(Bg());
  EXPECT_TRUE(head && head->status == 200);
  EXPECT_EQ((*f)->seen->held_ok.load(), 1);
  auto g = co_await tasks.Close(std::chrono::seconds(5));
  EXPECT_TRUE(g);
  co_await Stop(*f);
}

TEST(Http3Streams, AWriterHeldByThePeerIsReleasedWithEveryByte) {
  base::testkit::RunCo(BlockedCase(), std::chrono::seconds(120));
}

// A body sent in tiny DATA frames while the handler reads nothing: its queue holds bytes
// spread over many of the server's read blocks, so the server stops reading for want of
// a free block long before it has a full queue; released, the handler gets every byte in
// order and the stream is read again.
boost::asio::awaitable<void> HeldTinyFramesCase() {
  auto f = co_await Start();
  EXPECT_TRUE(f) << f.error().Text();
  if (!f) co_return;
  const std::string data = Pattern(384 << 10, 9);
  (*f)->seen->expect = data;
  const Head h = Req("/hold");
  auto ex = co_await (*f)->client->Open(Bg(), h, true);
  EXPECT_TRUE(ex);
  if (!ex) co_return;
  base::TaskGroup up;
  up.Spawn(UploadPieces(*ex, &data, 61));
  (void)co_await base::FirstOf((*f)->seen->holding);
  // Let the upload run into the held queue before the handler reads.
  auto sl = co_await base::Sleep(Bg(), std::chrono::milliseconds(300));
  (void)sl;
  (*f)->seen->release.Set();
  auto head = co_await (*ex)->Response(Bg());
  EXPECT_TRUE(head && head->status == 200);
  EXPECT_EQ((*f)->seen->held_ok.load(), 1);
  EXPECT_EQ((*f)->seen->held_failed.load(), 0);
  auto g = co_await up.Close(std::chrono::seconds(30));
  EXPECT_TRUE(g);
  co_await Stop(*f);
}

TEST(Http3Streams, ABodyInTinyFramesHeldByTheHandlerArrivesWhole) {
  base::testkit::RunCo(HeldTinyFramesCase(), std::chrono::seconds(120));
}

// Both ends give a stream up in the middle of a large body: the pending write fails
// instead of hanging, the other end sees the stream fail, and the connection goes on. With
// `window`, the body the server queued unread holds the connection's whole window: the
// connection goes on only once the given-up stream let go of it.
struct ResetWay {
  const char* name;
  const char* path;
  enum { kServerResets, kClientCancels, kContextEnds } how;
  uint64_t window = 0;
};

boost::asio::awaitable<void> ResetCase(ResetWay tc) {
  auto f = co_await Start(tc.window);
  EXPECT_TRUE(f) << f.error().Text();
  if (!f) co_return;
  auto c = (*f)->client;
  auto seen = (*f)->seen;
  seen->expect = "never";
  const Head h = Req(tc.path);
  auto ex = co_await c->Open(Bg(), h, true);
  EXPECT_TRUE(ex);
  if (!ex) co_return;
  WriteResult wr;
  auto [wctx, cancel] = base::WithCancel(Bg());
  base::TaskGroup tasks;
  tasks.Spawn(WriteAll(wctx, *ex, std::make_shared<std::string>(Pattern(24 << 20, 4)), &wr, true));
  if (tc.how != ResetWay::kServerResets) {
    (void)co_await base::FirstOf(seen->holding);
    EXPECT_TRUE(co_await SendBufferFull(c->session(), 0));  // the first request stream
    if (tc.how == ResetWay::kClientCancels) {
      (*ex)->Cancel();
    } else {
      cancel();
    }
  }
  (void)co_await base::FirstOf(wr.done);
  EXPECT_EQ(wr.failed.load(), 1);
  if (tc.how != ResetWay::kServerResets) {
    // The handler, released, finds the body cut off.
    seen->release.Set();
    (void)co_await base::FirstOf(seen->held_done);
    EXPECT_EQ(seen->held_failed.load(), 1);
  } else {
    std::vector<uint8_t> buf(100);
    auto r = co_await (*ex)->Read(Bg(), buf);
    EXPECT_FALSE(r);
  }
  cancel();
  auto g = co_await tasks.Close(std::chrono::seconds(5));
  EXPECT_TRUE(g);
  ex->reset();
  // The connection goes on.
  std::atomic<int> ok{0};
  base::TaskGroup more;
  co_await EchoBody(c, 7, &more, &ok);
  auto mg = co_await more.Close(std::chrono::seconds(5));
  EXPECT_TRUE(mg);
  EXPECT_EQ(ok.load(), 1);
  EXPECT_FALSE(c->Closed());
  co_await Stop(*f);
}

class Http3Reset : public testing::TestWithParam<ResetWay> {};

TEST_P(Http3Reset, AStreamGivenUpMidBodyFailsItsWriterAndTheConnectionGoesOn) {
  base::testkit::RunCo(ResetCase(GetParam()), std::chrono::seconds(120));
}

INSTANTIATE_TEST_SUITE_P(Ways, Http3Reset,
                         testing::Values(ResetWay{"ServerResets", "/reset", ResetWay::kServerResets},
                                         ResetWay{"ClientCancels", "/hold", ResetWay::kClientCancels},
                                         ResetWay{"WriteContextEnds", "/hold", ResetWay::kContextEnds},
                                         ResetWay{"ClientCancelsHoldingTheWindow", "/hold", ResetWay::kClientCancels,
                                                  512 << 10}),
                         [](const testing::TestParamInfo<ResetWay>& i) { return std::string(i.param.name); });

// A read whose context ends while it waits gives its buffer back: the body that arrives
// afterwards goes to the next read, not one byte lost.
boost::asio::awaitable<void> CancelledReadCase() {
  auto f = co_await Start();
  EXPECT_TRUE(f) << f.error().Text();
  if (!f) co_return;
  const Head h = Req("/later", "GET");
  auto ex = co_await (*f)->client->Open(Bg(), h, false);
  EXPECT_TRUE(ex);
  if (!ex) co_return;
  auto head = co_await (*ex)->Response(Bg());
  EXPECT_TRUE(head && head->status == 200);
  {
    auto buf = std::make_unique<std::vector<uint8_t>>(1 << 16);
    auto [rctx, cancel] = base::WithCancel(Bg());
    base::Channel<int> started(1);
    base::TaskGroup tasks;
    std::optional<base::Result<size_t>> got;
    tasks.Spawn([](base::Context ctx, ExchangePtr e, std::vector<uint8_t>* b, base::Channel<int>* st,
                   std::optional<base::Result<size_t>>* out) -> boost::asio::awaitable<void> {
      (void)st->TrySend(1);
      *out = co_await e->Read(ctx, *b);
    }(rctx, *ex, buf.get(), &started, &got));
    auto s = co_await started.Receive(Bg());
    EXPECT_TRUE(s);
    cancel();
    auto g = co_await tasks.Close(std::chrono::seconds(5));
    EXPECT_TRUE(g);
    EXPECT_TRUE(got && !*got) << "the read went on after its context ended";
  }  // the buffer is gone
  (*f)->seen->release.Set();
  auto body = co_await ReadBody(Bg(), *ex, 1000);
  EXPECT_TRUE(body);
  EXPECT_TRUE(body && *body == Pattern(300 << 10, 5));
  co_await Stop(*f);
}

TEST(Http3Streams, ACancelledReadLosesNoBytes) { base::testkit::RunCo(CancelledReadCase(), std::chrono::seconds(60)); }

}  // namespace
}  // namespace platform::http3
