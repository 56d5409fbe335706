// Bulk throughput of VLESS over split-HTTP through the core on loopback, HTTP/2 over TLS
// beside HTTP/3, in the stream-one and packet-up modes: a core whose default outbound is
// VLESS over split-HTTP dials our split-HTTP listener, whose joined connections go to the
// VLESS test server and on to a plain echo target. Each iteration sends 64 MiB and reads
// them back, checked; the rate counts the bytes sent. Beside them, the HTTP/3 layer on its
// own: 64 MiB over a raw QUIC stream, then the same as an HTTP/3 response body and as a
// request body, between our client and server on one loopback connection each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <map>

#include "base/conn.h"
#include "base/task.h"
#include "platform/http3/stream.h"
#include "platform/quic/session.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"
#include "tests/fixtures/test_ca.h"
#include "tests/fixtures/vless_core.h"
#include "tests/fixtures/vless_server.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/proxy/vless/outbound/outbound.h"
#include "vorn-core/transport/internet/splithttp/splithttp.h"
#include "vorn-core/transport/internet/tcp/tcp.h"
#include "vorn-core/transport/internet/tls/config.h"

namespace {

namespace asio = boost::asio;
namespace fx = tests::fixtures;
namespace xh = vorn::internet::splithttp;
using namespace vorn;
using TlsConfig = transport::internet::tls::Config;
using namespace std::chrono_literals;

// Given to both the VLESS server's options and the core's outbound in leg(), which have to agree
// on it.
constexpr char kUUID[] = "0c6e3f7a-2b1d-4c8e-9f0a-5d4b3c2a1e0f";
// 64 << 20 is 67,108,864 bytes. The transfers below compare their byte counts with this for
// equality, so a short or an overlong one fails the benchmark.
constexpr size_t kBytes = size_t{64} << 20;

// TLS with `alpn` on both sides ("h2" over TCP, "h3" over QUIC).
std::pair<std::shared_ptr<TlsConfig>, std::shared_ptr<TlsConfig>> security(const fx::TestCA& ca,
                                                                           const std::string& alpn) {
  // The certificate covers "localhost", the server name the client is configured with below, so
  // the two must change together.
  const auto cert = ca.Issue({"localhost", "127.0.0.1"});
  auto server = std::make_shared<TlsConfig>();
  auto* sc = server->add_certificate();
  sc->set_certificate(cert.cert_pem);
  sc->set_key(cert.key_pem);
  server->add_next_protocol(alpn);
  auto client = std::make_shared<TlsConfig>();
  client->set_server_name("localhost");
  // With the system roots off, the test CA added below as AUTHORITY_VERIFY is what the server's
  // certificate is checked against.
  client->set_disable_system_root(true);
  auto* cc = client->add_certificate();
  cc->set_certificate(ca.CertPem());
  cc->set_usage(transport::internet::tls::Certificate::AUTHORITY_VERIFY);
  client->add_next_protocol(alpn);
  return {server, client};
}

// One listener and one client core per HTTP version and mode, made on first use.
struct Leg {
  // Members are destroyed in reverse order: the core, then the listener, then this server. The
  // listener's connection handler holds a raw pointer to the server, so the server has to stay
  // declared first.
  std::unique_ptr<fx::VlessServer> vless;
  internet::ListenerPtr listener;
  std::shared_ptr<core::Instance> core;
};

struct World {
  fx::TestCA ca;
  fx::EchoTarget echo;
  // Keyed by "alpn/mode", for example "h3/packet-up". Map nodes do not move on insertion, so a Leg
  // pointer handed out earlier stays valid when further legs are added.
  std::map<std::string, Leg> legs;

  World() {
    core::testing::RegisterTestCreators();
    proxyman::outbound::RegisterAll();
    vless::outbound::RegisterAll();
    (void)internet::tcp::RegisterAll();
    (void)xh::RegisterAll();
  }

  // Builds the chain from its far end: VLESS server, split-HTTP listener, then the core that dials
  // it. Returns null if a step fails; the pointer otherwise belongs to the map.
  Leg* leg(const std::string& alpn, const std::string& mode) {
    const std::string key = alpn + "/" + mode;
    // The core is set last, so an entry without one marks a setup that failed. Later calls for
    // that key return null at once instead of trying again.
    if (auto it = legs.find(key); it != legs.end()) return it->second.core ? &it->second : nullptr;
    Leg& l = legs[key];
    fx::VlessServerOptions so;
    so.uuid = kUUID;
    auto vs = fx::VlessServer::Start(so);
    if (!vs) return nullptr;
    l.vless = std::move(*vs);
    xh::Config transport;
    transport.set_path("/bench");
    transport.set_mode(mode);
    auto [server, client] = security(ca, alpn);
    auto settings = std::make_shared<internet::MemoryStreamConfig>();
    settings->ProtocolName = "splithttp";
    settings->ProtocolSettings = std::make_shared<xh::Config>(transport);
    settings->SecuritySettings = server;
    fx::VlessServer* v = l.vless.get();
    // Captures the raw pointer, not the local reference `l`, because the handler outlives this
    // call. The server it points to is owned by the leg.
    xh::ConnHandler addConn = [v](base::ConnPtr conn) { v->Serve(std::move(conn)); };
    // The number is chosen before listening because both the listener and the client core's
    // configuration need the same one.
    const uint16_t port = platform::tls::testkit::FreePort();
    auto listened = base::RunSync(
        xh::ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), settings, addConn), 30s);
    // There are two layers to check: the outer result is RunSync's, the inner one ListenXH's. That
    // is why the listener is reached with two dereferences.
    if (!listened || !*listened) return nullptr;
    l.listener = **listened;
    // Takes the same transport config as the listener, so path and mode match on both sides, but
    // the client half of the TLS pair.
    auto made = fx::VlessCoreOver(port, kUUID, "splithttp", transport, client.get(), "vless-xhttp");
    if (!made) return nullptr;
    l.core = *made;
    return &l;
  }
};

World& world() {
  // Allocated once and never deleted, so the legs live until the process ends and no static
  // destructor tears down running listeners or cores.
  static World* w = new World();
  return *w;
}

void run(benchmark::State& state, const std::string& alpn, const std::string& mode) {
  // The leg is fetched before the timed loop, so its setup is not part of the measured time, and
  // repeated calls of the benchmark reuse it.
  Leg* l = world().leg(alpn, mode);
  if (!l) {
    state.SkipWithError("could not set up the leg");
    return;
  }
  for (auto _ : state) {
    auto r = base::RunSync(fx::EchoThroughCore(l->core, world().echo.Port(), kBytes), std::chrono::minutes(5));
    if (!r || !*r || **r != kBytes) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  // Counts one direction only: 3 iterations report 192 MiB, although another 192 MiB came back.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_SplitHttpH2StreamOne(benchmark::State& state) { run(state, "h2", "stream-one"); }
void BM_SplitHttpH2PacketUp(benchmark::State& state) { run(state, "h2", "packet-up"); }
void BM_SplitHttpH3StreamOne(benchmark::State& state) { run(state, "h3", "stream-one"); }
void BM_SplitHttpH3PacketUp(benchmark::State& state) { run(state, "h3", "packet-up"); }

// UseRealTime bases the rate on wall time. The default, the CPU time of the benchmark's own
// thread, would leave out waiting and work done on other threads.
BENCHMARK(BM_SplitHttpH2StreamOne)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SplitHttpH3StreamOne)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SplitHttpH2PacketUp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SplitHttpH3PacketUp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// ---- the HTTP/3 layer beside the raw QUIC stream it runs on

namespace quic = platform::quic;
namespace h3 = platform::http3;

// User plus system time of the whole process, all threads included, so a difference of two calls
// covers client and server together. For example, 1.5 s user and 0.25 s system give 1.75.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

const platform::tls::testkit::Issued& Leaf(const platform::tls::testkit::Issued** ca_out) {
  // Made on the first call and never freed, so the returned reference and the pointer stored in
  // ca_out stay valid. The leaf is signed by the CA kept beside it.
  static const auto* p = [] {
    auto* x = new std::pair<platform::tls::testkit::Issued, platform::tls::testkit::Issued>;
    platform::tls::testkit::CertSpec ca;
    ca.is_ca = true;
    x->first = *platform::tls::testkit::MakeCertificate(ca, nullptr);
    platform::tls::testkit::CertSpec leaf;
    leaf.dns_names = {"localhost"};
    x->second = *platform::tls::testkit::MakeCertificate(leaf, &x->first);
    return x;
  }();
  *ca_out = &p->first;
  return p->second;
}

// A client session and the server's side of it on loopback.
struct QuicPair {
  quic::ListenerPtr listener;
  quic::SessionPtr client, server;
};

asio::awaitable<base::Result<QuicPair>> Connect(const base::Context& ctx, const std::string& alpn) {
  QuicPair p;
  // Port 0 lets the system pick a free port; the client learns the real one from the listener's
  // Addr() below.
  auto spc = base::ListenPacket("udp", "127.0.0.1:0");
  auto cpc = base::ListenPacket("udp", "127.0.0.1:0");
  if (!spc || !cpc) co_return base::Fail("no UDP socket");
  const platform::tls::testkit::Issued* ca = nullptr;
  const auto& leaf = Leaf(&ca);
  quic::EndpointOptions eo;
  eo.tls.certificate_chain = {leaf.der};
  eo.tls.private_key_pem = leaf.key_pem;
  eo.tls.alpn = {alpn};
  auto l = quic::Listener::New(*spc, eo);
  if (!l) co_return base::Fail(l.error());
  p.listener = *l;
  // The listener has to be running before Dial, since the awaited handshake needs an answer from
  // it. Accept then picks up the server's side of that session.
  p.listener->Start(ctx);
  platform::tls::ClientConfig ct;
  ct.server_name = "localhost";
  std::vector<platform::tls::Bytes> roots = {ca->der};
  ct.verify.roots = *platform::tls::TrustStore::FromDer(roots);
  std::vector<std::string> alpns = {alpn};
  base::NetAddr to = p.listener->Addr();
  auto c = co_await quic::Dial(ctx, *cpc, to, ct, alpns);
  if (!c) co_return base::Fail(c.error());
  p.client = *c;
  auto s = co_await p.listener->Accept(ctx);
  if (!s) co_return base::Fail(s.error());
  p.server = *s;
  co_return p;
}

// Closes the client before the listener, waiting up to two seconds for each, and drops the results
// because the byte count has already been taken.
asio::awaitable<void> Shut(QuicPair& p) {
  auto c = co_await p.client->Close(std::chrono::seconds(2));
  (void)c;
  auto l = co_await p.listener->Close(std::chrono::seconds(2));
  (void)l;
}

// 256 KiB divides kBytes exactly, giving 256 writes per transfer. A size that does not divide it
// would overshoot in the send loops and fail the final equality check.
constexpr size_t kChunk = 256 << 10;

// The server writes kBytes on the stream the client opened; the client reads them.
asio::awaitable<bool> RawQuic() {
  base::Context ctx = base::Context::Background();
  auto p = co_await Connect(ctx, "bench");
  if (!p) co_return false;
  base::TaskGroup group(ctx);
  // The session and context are passed as parameters, not captured: parameters are copied into the
  // coroutine's frame, while captures would die with the temporary lambda at its first suspension.
  group.Spawn([](base::Context c, quic::SessionPtr s) -> asio::awaitable<void> {
    auto st = co_await s->AcceptStream(c);
    if (!st) co_return;
    uint8_t req[1];
    auto r = co_await (*st)->Read(c, std::span<uint8_t>(req));
    if (!r) co_return;
    std::vector<uint8_t> body(kChunk, 0x5a);
    for (size_t sent = 0; sent < kBytes; sent += body.size()) {
      auto w = co_await (*st)->Write(c, body);
      if (!w) co_return;
    }
    (void)(*st)->CloseWrite();
    // Keeps the session pointer held in this frame until the session closes, which Shut brings
    // about from the client's side.
    auto closed = co_await s->WaitClosed(c);
    (void)closed;
  }(group.ctx(), p->server));
  auto st = p->client->OpenStream();
  if (!st) co_return false;
  // Opening a QUIC stream sends nothing by itself. This one byte makes the stream visible to the
  // server, whose AcceptStream and one-byte Read wait for it.
  const uint8_t get[1] = {'g'};
  auto w = co_await (*st)->Write(ctx, std::span<const uint8_t>(get));
  if (!w) co_return false;
  std::vector<uint8_t> buf(kChunk);
  size_t got = 0;
  for (;;) {
    auto r = co_await (*st)->Read(ctx, buf);
    // The end of the stream arrives as a failed Read, and so does any error. The loop does not
    // tell them apart; the comparison of `got` with kBytes does.
    if (!r) break;
    got += *r;
  }
  // Comes before group.Close because the server task is waiting for its session to close.
  co_await Shut(*p);
  auto gc = co_await group.Close(std::chrono::seconds(2));
  (void)gc;
  co_return got == kBytes;
}

// "/down": the response carries kBytes. "/up": the request does; the answer is empty.
asio::awaitable<void> BulkHandler(h3::ExchangePtr ex) {
  // Serves as the data to send for "/down" and as scratch space for the discarded input of "/up".
  std::vector<uint8_t> buf(kChunk, 0x5a);
  if (ex->Request().path == "/down") {
    (void)ex->SendResponse(200, {});
    for (size_t sent = 0; sent < kBytes; sent += buf.size()) {
      auto w = co_await ex->Write(ex->ctx(), buf);
      if (!w) co_return;
    }
    co_return;
  }
  // Reads until Read fails and only then answers, so the client's wait for the 200 also covers the
  // server taking in the body.
  for (;;) {
    auto n = co_await ex->Read(ex->ctx(), buf);
    if (!n) break;
  }
  (void)ex->SendResponse(200, {});
}

asio::awaitable<bool> Http3Bulk(bool upload) {
  base::Context ctx = base::Context::Background();
  auto p = co_await Connect(ctx, "h3");
  if (!p) co_return false;
  base::TaskGroup group(ctx);
  group.Spawn([](base::Context c, quic::SessionPtr s) -> asio::awaitable<void> {
    auto r = co_await h3::ServeStreams(c, s, BulkHandler);
    (void)r;
  }(group.ctx(), p->server));
  auto conn = h3::ClientConn::New(p->client);
  if (!conn) co_return false;
  h3::Head head;
  head.method = upload ? "POST" : "GET";
  head.scheme = "https";
  head.authority = "localhost";
  head.path = upload ? "/up" : "/down";
  auto ex = co_await (*conn)->Open(ctx, head, upload);
  if (!ex) co_return false;
  std::vector<uint8_t> buf(kChunk, 0x5a);
  size_t got = 0;
  if (upload) {
    for (size_t sent = 0; sent < kBytes; sent += buf.size()) {
      auto w = co_await (*ex)->Write(ctx, buf);
      if (!w) co_return false;
      // An upload counts the bytes written here. The empty answer adds nothing in the read loop
      // below, while a download starts from zero and counts only there.
      got += buf.size();
    }
    (*ex)->CloseWrite();
  }
  auto resp = co_await (*ex)->Response(ctx);
  if (!resp || resp->status != 200) co_return false;
  for (;;) {
    auto n = co_await (*ex)->Read(ctx, buf);
    if (!n) break;
    got += *n;
  }
  // Lets go of the exchange and closes the HTTP/3 connection before Shut closes the QUIC session
  // beneath them.
  ex->reset();
  (*conn)->Close();
  co_await Shut(*p);
  auto gc = co_await group.Close(std::chrono::seconds(2));
  (void)gc;
  co_return got == kBytes;
}

void Bulk(benchmark::State& state, const std::function<asio::awaitable<bool>()>& once) {
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = CpuSeconds();
    // Each iteration calls once() for a fresh coroutine. Its time and CPU include connecting and
    // shutting down as well as the 64 MiB transfer.
    auto ok = base::RunSync(once(), std::chrono::minutes(3));
    cpu += CpuSeconds() - c0;
    if (!ok || !*ok) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  const double bytes = static_cast<double>(state.iterations() * kBytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Divides by the GiB moved: 4 iterations are 0.25 GiB, so 0.5 s of CPU time reports 2.
  state.counters["cpu_s_per_GiB"] = cpu / (bytes / (1 << 30));
}

void BM_QuicStreamDownload(benchmark::State& state) { Bulk(state, RawQuic); }
void BM_Http3Download(benchmark::State& state) {
  Bulk(state, [] { return Http3Bulk(false); });
}
void BM_Http3Upload(benchmark::State& state) {
  Bulk(state, [] { return Http3Bulk(true); });
}

BENCHMARK(BM_QuicStreamDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Http3Download)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Http3Upload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
