#include "platform/quic/session.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>

#include "base/runtime.h"
#include "base/task.h"
#include "base/testing/conn_conformance.h"
#include "base/testing/testing.h"
#include "base/wait.h"
#include "platform/tls/testkit/pki.h"

namespace platform::quic {
namespace {

struct Pki {
  tls::testkit::Issued ca, leaf;
};

const Pki& TestPki() {
  static const Pki* p = [] {
    auto* x = new Pki;
    tls::testkit::CertSpec ca;
    ca.is_ca = true;
    ca.common_name = "quic session test ca";
    x->ca = *tls::testkit::MakeCertificate(ca, nullptr);
    tls::testkit::CertSpec leaf;
    leaf.dns_names = {"quic.test"};
    x->leaf = *tls::testkit::MakeCertificate(leaf, &x->ca);
    return x;
  }();
  return *p;
}

tls::ClientConfig ClientTls() {
  tls::ClientConfig c;
  c.server_name = "quic.test";
  std::vector<Bytes> roots = {TestPki().ca.der};
  c.verify.roots = *tls::TrustStore::FromDer(roots);
  return c;
}

EndpointOptions ServerOptions() {
  EndpointOptions e;
  e.tls.certificate_chain = {TestPki().leaf.der};
  e.tls.private_key_pem = TestPki().leaf.key_pem;
  e.tls.alpn = {"test"};
  return e;
}

boost::asio::awaitable<void> Teardown(ListenerPtr listener, SessionPtr client) {
  if (client) {
    auto r = co_await client->Close(std::chrono::seconds(2));
    EXPECT_TRUE(r) << r.error().Text();
  }
  if (listener) {
    auto r = co_await listener->Close(std::chrono::seconds(2));
    EXPECT_TRUE(r) << r.error().Text();
  }
}

// A listener on loopback and one client session dialled to it, both accepted. Its end
// closes both and waits for their tasks.
struct Setup {
  ListenerPtr listener;
  SessionPtr client, server;
  base::Context ctx = base::Context::Background();
  ~Setup() {
    server.reset();
    auto r = base::RunSync(Teardown(listener, client), std::chrono::milliseconds(5000));
    EXPECT_TRUE(r);
  }
};

boost::asio::awaitable<base::Result<std::shared_ptr<Setup>>> Connect(SessionOptions copt = {},
                                                                     SessionOptions sopt = {}) {
  auto s = std::make_shared<Setup>();
  auto spc = base::ListenPacket("udp", "127.0.0.1:0");
  if (!spc) co_return base::Fail(spc.error());
  // The server's connection options go in the endpoint's; the session options give the clock.
  EndpointOptions eo = ServerOptions();
  eo.connection = sopt.connection;
  SessionOptions clock_only;
  clock_only.clock = sopt.clock;
  auto l = Listener::New(*spc, eo, clock_only);
  if (!l) co_return base::Fail(l.error());
  s->listener = *l;
  s->listener->Start(s->ctx);
  auto cpc = base::ListenPacket("udp", "127.0.0.1:0");
  if (!cpc) co_return base::Fail(cpc.error());
  base::NetAddr to = s->listener->Addr();
  std::vector<std::string> alpn = {"test"};
  tls::ClientConfig tls = ClientTls();
  base::Context ctx = s->ctx;
  auto c = co_await Dial(ctx, *cpc, to, tls, alpn, copt);
  if (!c) co_return base::Fail(c.error());
  s->client = *c;
  auto a = co_await s->listener->Accept(s->ctx);
  if (!a) co_return base::Fail(a.error());
  s->server = *a;
  co_return s;
}

// A client stream and the server's end of it, for the conformance suite.
boost::asio::awaitable<base::Result<base::testkit::ConnPair>> StreamPair(bool client_side) {
  auto s = co_await Connect();
  if (!s) co_return base::Fail(s.error());
  auto setup = *s;
  auto a = setup->client->OpenStream();
  if (!a) co_return base::Fail(a.error());
  // The peer learns of the stream with its first byte.
  const uint8_t hello = 'h';
  std::span<const uint8_t> hv(&hello, 1);
  auto w = co_await (*a)->Write(setup->ctx, hv);
  if (!w) co_return base::Fail(w.error());
  auto b = co_await setup->server->AcceptStream(setup->ctx);
  if (!b) co_return base::Fail(b.error());
  uint8_t got = 0;
  std::span<uint8_t> gv(&got, 1);
  auto r = co_await (*b)->Read(setup->ctx, gv);
  if (!r) co_return base::Fail(r.error());
  base::testkit::ConnPair p;
  p.a = client_side ? *a : *b;
  p.b = client_side ? *b : *a;
  p.keep = setup;
  co_return p;
}

boost::asio::awaitable<base::Result<base::testkit::ConnPair>> ClientStreamPair() {
  auto r = co_await StreamPair(true);
  co_return r;
}
boost::asio::awaitable<base::Result<base::testkit::ConnPair>> ServerStreamPair() {
  auto r = co_await StreamPair(false);
  co_return r;
}

}  // namespace
}  // namespace platform::quic

TOV_CONN_CONFORMANCE(QuicStream,
                     base::testkit::ConnCase{
                         "client", platform::quic::ClientStreamPair, {.half_close = true, .fill_bytes = 64 << 20}},
                     base::testkit::ConnCase{
                         "server", platform::quic::ServerStreamPair, {.half_close = true, .fill_bytes = 64 << 20}});

namespace platform::quic {
namespace {

boost::asio::awaitable<void> DatagramsCase() {
  auto s = co_await Connect();
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) co_return;
  auto& t = **s;
  const size_t max = t.client->MaxDatagramPayload();
  EXPECT_GT(max, 1000u);
  Bytes big(max + 1, 'x');
  auto r = t.client->SendDatagram(big);
  EXPECT_FALSE(r);
  if (r) co_return;
  const auto* p = r.error().As<DatagramTooLarge>();
  EXPECT_NE(p, nullptr);
  if (p) {
    EXPECT_EQ(p->max_payload, max);
  }
  Bytes ok(max, 'y');
  EXPECT_TRUE(t.client->SendDatagram(ok));
  auto got = co_await t.server->ReceiveDatagram(t.ctx);
  EXPECT_TRUE(got) << got.error().Text();
  if (got) {
    EXPECT_EQ(*got, ok);
  }
}

TEST(QuicSession, DatagramsAndTheirLimit) { base::testkit::RunCo(DatagramsCase()); }

boost::asio::awaitable<void> CloseCase() {
  auto s = co_await Connect();
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) co_return;
  auto& t = **s;
  auto st = t.client->OpenStream();
  EXPECT_TRUE(st);
  t.server->CloseWithError(0x1234, "bye");
  auto info = co_await t.client->WaitClosed(t.ctx);
  EXPECT_TRUE(info) << info.error().Text();
  if (info) {
    EXPECT_TRUE(info->application);
    EXPECT_EQ(info->code, 0x1234u);
    EXPECT_EQ(info->reason, "bye");
    EXPECT_TRUE(info->by_peer);
  }
  // Streams of the closed connection fail at once with the peer's code in the text.
  uint8_t b[4];
  std::span<uint8_t> bv(b);
  auto rd = co_await (*st)->Read(t.ctx, bv);
  EXPECT_FALSE(rd);
  if (!rd) {
    EXPECT_NE(rd.error().Text().find("4660"), std::string::npos) << rd.error().Text();
  }
}

TEST(QuicSession, ApplicationCloseReachesThePeer) { base::testkit::RunCo(CloseCase()); }

// The closing period lasts three probe times, which here include the server's 5 s ACK delay:
// far past the close's bound. The send loop is then cancelled within the bound, and the
// close says so by succeeding with no task left running.
boost::asio::awaitable<void> CloseBoundCase() {
  SessionOptions sopt;
  sopt.connection.params.max_ack_delay_ms = 5000;
  auto s = co_await Connect({}, sopt);
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) co_return;
  auto& t = **s;
  auto r = co_await t.client->Close(std::chrono::seconds(1));
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(t.client->Closed());
}

TEST(QuicSession, CloseEndsWithinItsBoundWhenTheClosingPeriodIsLonger) { base::testkit::RunCo(CloseBoundCase()); }

boost::asio::awaitable<void> StreamLimitCase() {
  SessionOptions sopt;
  sopt.connection.params.initial_max_streams_bidi = 2;
  auto s = co_await Connect({}, sopt);
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) co_return;
  auto& t = **s;
  auto a = t.client->OpenStream();
  auto b = t.client->OpenStream();
  EXPECT_TRUE(a && b);
  // Opening never waits: the third fails at once while the peer allows two.
  auto c = t.client->OpenStream();
  EXPECT_FALSE(c);
  if (!c) {
    EXPECT_EQ(c.error().Code(), "stream_limit");
  }
  // Finishing one stream both ways gives credit back; OpenStreamSync waits for it.
  const uint8_t x = 1;
  std::span<const uint8_t> xv(&x, 1);
  auto w = co_await (*a)->Write(t.ctx, xv);
  EXPECT_TRUE(w);
  EXPECT_TRUE((*a)->CloseWrite());
  auto peer = co_await t.server->AcceptStream(t.ctx);
  EXPECT_TRUE(peer);
  if (!peer) co_return;
  uint8_t buf[8];
  std::span<uint8_t> bv(buf);
  auto r1 = co_await (*peer)->Read(t.ctx, bv);
  EXPECT_TRUE(r1);
  auto r2 = co_await (*peer)->Read(t.ctx, bv);
  EXPECT_TRUE(!r2 && base::IsEndOfStream(r2.error()));
  EXPECT_TRUE((*peer)->CloseWrite());
  auto r3 = co_await (*a)->Read(t.ctx, bv);
  EXPECT_TRUE(!r3 && base::IsEndOfStream(r3.error()));
  auto [ctx, cancel] = base::WithTimeout(t.ctx, std::chrono::seconds(5));
  auto d = co_await t.client->OpenStreamSync(ctx);
  EXPECT_TRUE(d) << d.error().Text();
  cancel();
}

TEST(QuicSession, OpeningStreamsNeverWaits) { base::testkit::RunCo(StreamLimitCase()); }

boost::asio::awaitable<void> ReplaceCase() {
  auto s = co_await Connect();
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) co_return;
  auto& t = **s;
  auto st = t.client->OpenStream();
  EXPECT_TRUE(st);
  if (!st) co_return;
  Bytes first(1000, 'a');
  auto w1 = co_await (*st)->Write(t.ctx, first);
  EXPECT_TRUE(w1);
  auto peer = co_await t.server->AcceptStream(t.ctx);
  EXPECT_TRUE(peer);
  if (!peer) co_return;
  Bytes got(1000);
  auto r1 = co_await base::ReadFull(t.ctx, **peer, got);
  EXPECT_TRUE(r1);
  // A new socket (a new local port): the server sees the client on a new path, validates
  // it and answers there.
  auto fresh = base::ListenPacket("udp", "127.0.0.1:0");
  EXPECT_TRUE(fresh);
  const base::NetAddr before = t.server->RemoteAddr();
  t.client->ReplacePacketConn(*fresh);
  Bytes second(200000, 'b');
  auto w2 = co_await (*st)->Write(t.ctx, second);
  EXPECT_TRUE(w2);
  Bytes got2(second.size());
  auto r2 = co_await base::ReadFull(t.ctx, **peer, got2);
  EXPECT_TRUE(r2) << (r2 ? "" : r2.error().Text());
  EXPECT_EQ(got2, second);
  Bytes back(50000, 'c');
  auto w3 = co_await (*peer)->Write(t.ctx, back);
  EXPECT_TRUE(w3);
  Bytes got3(back.size());
  auto r3 = co_await base::ReadFull(t.ctx, **st, got3);
  EXPECT_TRUE(r3);
  EXPECT_EQ(got3, back);
  EXPECT_NE(t.server->RemoteAddr().port, before.port);
  EXPECT_EQ(t.server->RemoteAddr().port, (*fresh)->LocalAddr().port);
}

TEST(QuicSession, ReplacedPacketConnCarriesOn) { base::testkit::RunCo(ReplaceCase()); }

// The server's end of one stream: echoes it until its end.
boost::asio::awaitable<void> EchoStream(base::Context ctx, base::ConnPtr c) {
  Bytes buf(16384);
  while (true) {
    auto r = co_await c->Read(ctx, buf);
    if (!r) break;
    auto w = co_await c->Write(ctx, std::span<const uint8_t>(buf).first(*r));
    if (!w) break;
  }
  (void)c->CloseWrite();
}

boost::asio::awaitable<void> EchoAll(base::Context ctx, SessionPtr s, base::TaskGroup* group, int n) {
  for (int i = 0; i < n; ++i) {
    auto st = co_await s->AcceptStream(ctx);
    if (!st) co_return;
    group->Spawn(EchoStream(group->ctx(), *st));
  }
}

// One client stream: writes its own pattern, more than the stream's send buffer, while it
// reads the echo back in another task.
boost::asio::awaitable<void> PatternWriter(base::Context ctx, base::ConnPtr c, Bytes data) {
  auto w = co_await c->Write(ctx, data);
  EXPECT_TRUE(w) << w.error().Text();
  (void)c->CloseWrite();
}

struct Tally {
  int want = 0, done = 0;
  base::Event all;
};

boost::asio::awaitable<void> PatternReader(base::Context ctx, base::ConnPtr c, Bytes want, Tally* tally) {
  Bytes got(want.size());
  auto r = co_await base::ReadFull(ctx, *c, got);
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(got == want);
  uint8_t extra = 0;
  std::span<uint8_t> ev(&extra, 1);
  auto end = co_await c->Read(ctx, ev);
  EXPECT_TRUE(!end && base::IsEndOfStream(end.error()));
  if (++tally->done == tally->want) tally->all.Set();
}

// Many streams at once, both directions busy on each, with buffers smaller than what each
// stream carries: every reader and writer is woken for its own stream's progress, and
// each stream gets its own bytes back.
boost::asio::awaitable<void> ConcurrentCase() {
  constexpr int kStreams = 12;
  constexpr size_t kPerStream = 1 << 20;
  SessionOptions copt;
  copt.connection.stream_send_buffer = 256 << 10;
  SessionOptions sopt = copt;
  auto s = co_await Connect(copt, sopt);
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) co_return;
  auto& t = **s;
  auto [ctx, cancel] = base::WithTimeout(t.ctx, std::chrono::seconds(60));
  base::TaskGroup group(ctx);
  group.Spawn(EchoAll(group.ctx(), t.server, &group, kStreams));
  Tally tally;
  tally.want = kStreams;
  for (int i = 0; i < kStreams; ++i) {
    auto st = t.client->OpenStream();
    EXPECT_TRUE(st);
    if (!st) break;
    Bytes data(kPerStream);
    for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<uint8_t>(j * 31 + static_cast<size_t>(i) * 7);
    group.Spawn(PatternReader(group.ctx(), *st, data, &tally));
    group.Spawn(PatternWriter(group.ctx(), *st, std::move(data)));
  }
  {
    base::ContextDone cd(ctx);
    (void)co_await base::FirstOf(tally.all, cd);
  }
  EXPECT_EQ(tally.done, kStreams);
  auto gc = co_await group.Close(std::chrono::seconds(5));
  (void)gc;
  cancel();
}

TEST(QuicSession, ConcurrentStreamsEachGetTheirBytes) {
  base::testkit::RunCo(ConcurrentCase(), std::chrono::seconds(90));
}

// Two writes at once on one stream, from two threads, each more than the send buffer holds:
// the one that has to wait for room keeps the stream, so the peer gets each write's bytes
// in one run.
boost::asio::awaitable<void> FillWith(base::Context ctx, base::ConnPtr c, uint8_t v, size_t n) {
  Bytes d(n, v);
  auto w = co_await c->Write(ctx, d);
  EXPECT_TRUE(w) << w.error().Text();
}

boost::asio::awaitable<void> TwoWritersCase() {
  constexpr size_t kEach = 600 << 10;
  SessionOptions copt;
  copt.connection.stream_send_buffer = 32 << 10;
  auto s = co_await Connect(copt);
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) co_return;
  auto& t = **s;
  auto [ctx, cancel] = base::WithTimeout(t.ctx, std::chrono::seconds(60));
  auto st = t.client->OpenStream();
  EXPECT_TRUE(st);
  if (!st) co_return;
  base::TaskGroup group(ctx);
  base::Runtime& rt = base::Runtime::Get();
  group.Spawn(FillWith(group.ctx(), *st, 'a', kEach), rt.LoopExecutor(0));
  group.Spawn(FillWith(group.ctx(), *st, 'b', kEach), rt.LoopExecutor(1 % rt.threads()));
  auto peer = co_await t.server->AcceptStream(ctx);
  EXPECT_TRUE(peer) << peer.error().Text();
  if (!peer) co_return;
  Bytes got(2 * kEach);
  auto r = co_await base::ReadFull(ctx, **peer, got);
  EXPECT_TRUE(r) << r.error().Text();
  {
    base::ContextDone cd(ctx);
    (void)co_await base::FirstOf(group.Idle(), cd);
  }
  size_t runs = 1;
  for (size_t i = 1; i < got.size(); ++i) runs += got[i] != got[i - 1] ? 1 : 0;
  EXPECT_EQ(runs, 2u);
  EXPECT_EQ(std::count(got.begin(), got.end(), 'a'), static_cast<std::ptrdiff_t>(kEach));
  auto gc = co_await group.Close(std::chrono::seconds(5));
  (void)gc;
  cancel();
}

TEST(QuicSession, ConcurrentWritesOnOneStreamStayWhole) {
  base::testkit::RunCo(TwoWritersCase(), std::chrono::seconds(90));
}

// Small reads are served from whole blocks taken from the receive buffer: the bytes come in
// order across blocks up to the end, and a close or a read deadline still stops reads that
// the taken block could serve.
boost::asio::awaitable<void> SmallReadsCase() {
  constexpr size_t kBlock = BlockBytes::kBlock;
  enum class Then { kReadAll, kClose, kDeadline };
  struct Case {
    const char* name;
    size_t len;
    Then then;
  };
  const Case cases[] = {
      {"to the end, ending at a block's end", 2 * kBlock, Then::kReadAll},
      {"to the end, ending inside a block", 2 * kBlock + 123, Then::kReadAll},
      {"closed", 2 * kBlock, Then::kClose},
      {"past a read deadline", 2 * kBlock, Then::kDeadline},
  };
  auto pattern = [](size_t i) { return static_cast<uint8_t>(i * 7 + (i >> 12)); };
  auto s = co_await Connect();
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) co_return;
  auto& t = **s;
  auto [ctx, cancel] = base::WithTimeout(t.ctx, std::chrono::seconds(60));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = t.client->OpenStream();
    EXPECT_TRUE(st);
    if (!st) break;
    Bytes data(c.len);
    for (size_t i = 0; i < data.size(); ++i) data[i] = pattern(i);
    auto w = co_await (*st)->Write(ctx, data);
    EXPECT_TRUE(w) << w.error().Text();
    EXPECT_TRUE((*st)->CloseWrite());
    auto peer = co_await t.server->AcceptStream(ctx);
    EXPECT_TRUE(peer) << peer.error().Text();
    if (!peer) break;
    // Every byte has arrived once the client's buffer is empty (all acknowledged).
    const uint64_t id = *StreamIdOf(**st);
    while (true) {
      size_t left = 1;
      t.client->WithConnection([&](Connection& conn) { left = conn.StreamBuffered(id); });
      if (left == 0) break;
      auto sl = co_await base::Sleep(ctx, std::chrono::milliseconds(1));
      EXPECT_TRUE(sl);
      if (!sl) co_return;
    }
    Bytes buf(1000);
    size_t at = 0;
    auto r = co_await (*peer)->Read(ctx, buf);
    EXPECT_TRUE(r && *r == buf.size());
    if (!r) break;
    for (size_t i = 0; i < *r; ++i) EXPECT_EQ(buf[i], pattern(at + i)) << i;
    at += *r;
    if (c.then == Then::kClose) {
      (*peer)->Close();
      auto after = co_await (*peer)->Read(ctx, buf);
      EXPECT_TRUE(!after && base::IsEndOfStream(after.error()));
      // Clearing a deadline does not open a closed stream again.
      (*peer)->SetReadDeadline(std::nullopt);
      auto again = co_await (*peer)->Read(ctx, buf);
      EXPECT_TRUE(!again && base::IsEndOfStream(again.error()));
      continue;
    }
    if (c.then == Then::kDeadline) {
      (*peer)->SetReadDeadline(base::SystemClock().Now() - std::chrono::seconds(1));
      auto late = co_await (*peer)->Read(ctx, buf);
      EXPECT_TRUE(!late && base::IsTimeout(late.error()));
      (*peer)->SetReadDeadline(std::nullopt);
    }
    while (true) {
      auto more = co_await (*peer)->Read(ctx, buf);
      if (!more) {
        EXPECT_TRUE(base::IsEndOfStream(more.error())) << more.error().Text();
        break;
      }
      size_t wrong = 0;
      for (size_t i = 0; i < *more; ++i) wrong += buf[i] != pattern(at + i) ? 1 : 0;
      EXPECT_EQ(wrong, 0u) << "in the read at " << at;
      at += *more;
    }
    EXPECT_EQ(at, c.len);
  }
  cancel();
}

TEST(QuicSession, SmallReadsComeFromWholeBlocks) { base::testkit::RunCo(SmallReadsCase(), std::chrono::seconds(90)); }

// Reads that hand out the received blocks: blocks held keep the stream's credit, so the
// peer stops at the window however much it has to send; released, the rest comes in order
// and whole across blocks, reads by block and by copy mixed.
boost::asio::awaitable<void> BlockReadsCase() {
  constexpr size_t kWindow = 256 << 10;
  constexpr size_t kLen = (2 << 20) + 123;
  auto pattern = [](size_t i) { return static_cast<uint8_t>(i * 7 + (i >> 12)); };
  SessionOptions sopt;
  sopt.connection.params = ConnectionOptions::DefaultParams();
  sopt.connection.params.initial_max_stream_data_bidi_remote = kWindow;
  auto s = co_await Connect({}, sopt);
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) co_return;
  auto& t = **s;
  auto [ctx, cancel] = base::WithTimeout(t.ctx, std::chrono::seconds(60));
  auto st = t.client->OpenStream();
  EXPECT_TRUE(st);
  if (!st) co_return;
  Bytes data(kLen);
  for (size_t i = 0; i < data.size(); ++i) data[i] = pattern(i);
  // The send buffer takes it all at once.
  auto w = co_await (*st)->Write(ctx, data);
  EXPECT_TRUE(w) << w.error().Text();
  EXPECT_TRUE((*st)->CloseWrite());
  auto peer = co_await t.server->AcceptStream(ctx);
  EXPECT_TRUE(peer) << peer.error().Text();
  if (!peer) co_return;
  size_t at = 0, wrong = 0;
  auto check = [&](ByteView got) {
    for (size_t i = 0; i < got.size(); ++i) wrong += got[i] != pattern(at + i) ? 1 : 0;
    at += got.size();
  };
  // Everything that comes while the blocks are held, until nothing more does for a while.
  std::vector<RecvBlock> held;
  (*peer)->SetReadDeadline(base::SystemClock().Now() + std::chrono::milliseconds(500));
  while (true) {
    auto b = co_await ReadBlock(ctx, **peer);
    if (!b) {
      EXPECT_TRUE(base::IsTimeout(b.error())) << b.error().Text();
      break;
    }
    EXPECT_FALSE(b->empty());
    check(b->bytes());
    held.push_back(std::move(*b));
  }
  EXPECT_GT(at, 0u);
  EXPECT_LE(at, kWindow);
  held.clear();
  (*peer)->SetReadDeadline(std::nullopt);
  Bytes buf(1000);
  for (int i = 0;; ++i) {
    if (i % 3 == 0) {
      auto r = co_await (*peer)->Read(ctx, buf);
      if (!r) {
        EXPECT_TRUE(base::IsEndOfStream(r.error())) << r.error().Text();
        break;
      }
      check(ByteView(buf.data(), *r));
    } else {
      auto b = co_await ReadBlock(ctx, **peer);
      if (!b) {
        EXPECT_TRUE(base::IsEndOfStream(b.error())) << b.error().Text();
        break;
      }
      EXPECT_LE(b->size(), BlockBytes::kBlock);
      check(b->bytes());
    }
  }
  EXPECT_EQ(at, kLen);
  EXPECT_EQ(wrong, 0u);
  cancel();
}

TEST(QuicSession, BlockReadsHoldTheirCreditAndKeepTheOrder) {
  base::testkit::RunCo(BlockReadsCase(), std::chrono::seconds(90));
}

}  // namespace
}  // namespace platform::quic
