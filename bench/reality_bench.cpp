// REALITY beside plain TLS 1.3, in one run.
//
// Handshakes (in memory, one core, client and server together per iteration; "classic" limits
// the client's key shares to X25519, else the REALITY server takes X25519MLKEM768 while
// OpenSSL 3.0 takes X25519): the
// fingerprinted engine client with the sealed session id against the REALITY server
// handshake (authentication, throw-away certificate, ML-DSA-65 extension optional), and the
// same client without REALITY against an in-process OpenSSL server.
//
// Bulk (loopback TCP, the runtime's loops): 1 MiB per iteration from our REALITY client to
// our REALITY server, and from the fingerprinted client to the OpenSSL server of base/http.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <memory>
#include <vector>

#include "base/http/tls.h"
#include "base/task.h"
#include "platform/reality/auth.h"
#include "platform/reality/server.h"
#include "platform/tls/client.h"
#include "platform/tls/fingerprints.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/transport/internet/reality/reality.h"
#include "vorn-core/transport/internet/tls/conn.h"

namespace {

namespace asio = boost::asio;
namespace ptls = platform::tls;
namespace pr = platform::reality;
namespace vr = vorn::internet::reality;
namespace tlsx = vorn::transport::internet::tls;

// Raw 32-byte X25519 keys, held as strings because the config setters used here take strings.
struct Keys {
  std::string priv, pub;
};
// Makes one key pair on first use and keeps it for the life of the process. The server settings
// take the private half and the client settings the public half, so both must come from this one
// pair or authentication fails.
const Keys& SharedKeys() {
  static const Keys* k = [] {
    ptls::Bytes priv(32);
    ptls::SystemRandom(priv);
    const ptls::Bytes pub = *ptls::X25519PublicKey(priv);
    return new Keys{std::string(priv.begin(), priv.end()), std::string(pub.begin(), pub.end())};
  }();
  return *k;
}

// Server half of the shared settings. Its server name and private key must match what
// ClientSettings names, or Authenticate refuses the hello.
vr::Config ServerSettings(bool mldsa) {
  vr::Config s;
  s.set_dest("127.0.0.1:9");
  s.add_server_names("bench.test");
  s.set_private_key(SharedKeys().priv);
  s.add_short_ids("");
  // A fixed 32-byte seed. It is set only when asked for, so the cost of the ML-DSA part shows as
  // the difference between the two runs.
  if (mldsa) s.set_mldsa65_seed(std::string(32, '\x03'));
  return s;
}
vr::Config ClientSettings() {
  vr::Config c;
  c.set_server_name("bench.test");
  c.set_public_key(SharedKeys().pub);
  return c;
}

// Chrome's hello; with `classic` its key shares are X25519 alone (no ML-KEM on either side).
ptls::ClientConfig EngineConfig(bool classic = false) {
  ptls::ClientConfig cfg;
  cfg.server_name = "bench.test";
  cfg.hello = *ptls::HelloSpecFor({"Chrome", "auto"});
  if (classic) {
    // The hello's extensions are variants, so the key share has to be found by type. Only its
    // group list is replaced; the other extensions stay as the fingerprint gives them.
    for (auto& e : cfg.hello.extensions) {
      if (auto* ks = std::get_if<ptls::hello_ext::KeyShare>(&e)) ks->groups = {ptls::group::kX25519};
    }
  }
  cfg.verify.skip_builtin = true;
  cfg.extra_verify_schemes = {ptls::sig::kEd25519};
  return cfg;
}

// Plays both ends in one thread and passes each flight across as a byte buffer, with no sockets.
// The first argument turns on ML-DSA, the second limits the key shares to X25519. Settings and
// keys are built before the timed loop, so an iteration covers only per-connection work.
void BM_HandshakeReality(benchmark::State& state) {
  auto server = vr::GetREALITYConfig(ServerSettings(state.range(0) == 1));
  if (!server) {
    state.SkipWithError("server settings");
    return;
  }
  // Refers into the object held by server, which therefore has to outlive the loop.
  const pr::Config& sc = (*server)->config;
  const vr::Config client_settings = ClientSettings();
  const auto fp = ptls::Fingerprint{"Chrome", "auto"};
  const ptls::ClientConfig cfg = EngineConfig(state.range(1) == 1);
  for (auto _ : state) {
    ptls::Client c(cfg);
    // Sealing comes before Start, because Start produces the hello that must already carry the
    // sealed session id.
    auto key = vr::SealClientHello(c, client_settings, fp, std::chrono::system_clock::now());
    if (!key || !c.Start()) {
      state.SkipWithError("client hello");
      return;
    }
    const ptls::Bytes first = c.TakeOutput();
    // The client's output begins with a TLS record header of 5 bytes (type 1, version 2, length
    // 2). The parser is given what follows it, the handshake message itself.
    auto hello = pr::ParseClientHello(ptls::ByteView(first).subspan(5));
    if (!hello) {
      state.SkipWithError("hello");
      return;
    }
    // The hello is only lent here; the handshake below takes it over by move, so this check has to
    // come first. It also yields the auth key that the handshake needs.
    pr::AuthResult auth = pr::Authenticate(sc, *hello, std::chrono::system_clock::now());
    if (auth.refusal != pr::Refusal::kNone) {
      state.SkipWithError("refused");
      return;
    }
    pr::ServerHandshake hs(sc, (*server)->key, std::move(*hello), std::move(auth.auth_key));
    auto flight = hs.Start(ptls::SystemRandom);
    // One server flight must be enough to finish the client, as in a TLS 1.3 handshake without a
    // retry. Anything less ends the benchmark with an error, so half-finished handshakes are never
    // counted.
    if (!flight || !c.Feed(*flight) || !c.HandshakeDone()) {
      state.SkipWithError("handshake");
      return;
    }
    // The client's answer to the flight goes back to the server. Two checks follow: the outer one
    // for a failed call, the inner one for a handshake that is still not complete.
    auto done = hs.Feed(c.TakeOutput());
    if (!done || !*done) {
      state.SkipWithError("client finished");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// An OpenSSL server context with an ECDSA P-256 certificate, tickets off.
SSL_CTX* ServerContext() {
  // Built once and shared by all iterations, so making the certificate is not part of the
  // handshake cost, apart from the very first call.
  static SSL_CTX* ctx = [] {
    auto cert = ptls::testkit::MakeCertificate({.common_name = "bench.test", .dns_names = {"bench.test"}}, nullptr);
    if (!cert) abort();
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    // OpenSSL takes its own reference to the certificate here and to the key on the next line.
    SSL_CTX_use_certificate(c, static_cast<X509*>(cert->cert));
    SSL_CTX_use_PrivateKey(c, static_cast<EVP_PKEY*>(cert->key));
    // Without this, a TLS 1.3 server writes session tickets after the handshake, and each
    // iteration would pay for making them.
    SSL_CTX_set_num_tickets(c, 0);
    static auto* keep = new ptls::testkit::Issued(std::move(*cert));
    (void)keep;
    return c;
  }();
  return ctx;
}

// The same engine client against OpenSSL, joined by two memory BIOs: in carries bytes to the
// server, out carries its replies. The loop below moves the bytes by hand.
void BM_HandshakePlainTls13(benchmark::State& state) {
  const ptls::ClientConfig cfg = EngineConfig(state.range(0) == 1);
  for (auto _ : state) {
    SSL* ssl = SSL_new(ServerContext());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL object owns both BIOs from here on, so SSL_free below releases them too and they
    // must not be freed separately.
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    ptls::Client c(cfg);
    if (!c.Start()) {
      state.SkipWithError("start");
      return;
    }
    // Usually one round does it: hello in, server flight out, client done. A HelloRetryRequest
    // would take a second. The limit of 8 keeps a stalled handshake from looping forever.
    for (int round = 0; round < 8 && !c.HandshakeDone(); ++round) {
      const ptls::Bytes o = c.TakeOutput();
      BIO_write(in, o.data(), static_cast<int>(o.size()));
      (void)SSL_do_handshake(ssl);
      // Sized to exactly what the server has written so far. It can be empty, in which case the
      // read is skipped.
      ptls::Bytes back(static_cast<size_t>(BIO_pending(out)));
      if (!back.empty()) BIO_read(out, back.data(), static_cast<int>(back.size()));
      if (!c.Feed(back)) {
        state.SkipWithError("handshake");
        return;
      }
    }
    // The loop stops as soon as the client is done, with its Finished message still waiting in its
    // output. The server completes only once that is delivered.
    const ptls::Bytes fin = c.TakeOutput();
    BIO_write(in, fin.data(), static_cast<int>(fin.size()));
    (void)SSL_do_handshake(ssl);
    // The results of SSL_do_handshake are ignored, since it also reports an error when it merely
    // wants more input. This is the check that decides whether the server finished.
    if (!SSL_is_init_finished(ssl)) {
      state.SkipWithError("server did not finish");
      return;
    }
    SSL_free(ssl);
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr size_t kChunk = 16 * 1024;
// 1,048,576 bytes, which is 64 writes of kChunk. It has to stay a multiple of kChunk, or WriteMiB
// sends more than is counted.
constexpr size_t kPerIteration = 1 << 20;

// Reads and throws away data until a read fails, which is how it learns that the connection has
// ended, then closes its own end. Without it the client's writes would stall once the socket
// buffers were full.
asio::awaitable<void> Drain(base::Context ctx, base::ConnPtr c) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await c->Read(ctx, buf);
    if (!n) break;
  }
  c->Close();
}

// A connected pair: the client end, and the server end already reading and discarding.
struct BulkPair {
  base::ConnPtr client;
  // Runs the Drain task under its own context; BM_Bulk closes it last, after the client and the
  // listener.
  base::TaskGroup group;
  base::ListenerPtr listener;
};

// Takes a single connection and completes the server handshake on it. The listener and settings
// are passed by value so that they live in the coroutine's frame while it runs as its own task.
asio::awaitable<base::Result<base::ConnPtr>> AcceptReality(base::ListenerPtr l,
                                                           std::shared_ptr<const vr::ServerConfig> cfg) {
  const base::Context ctx;
  auto c = co_await l->Accept(ctx);
  if (!c) co_return base::Fail(c.error());
  auto s = co_await vr::Server(ctx, *c, cfg);
  co_return s;
}

asio::awaitable<base::Result<base::ConnPtr>> AcceptOpenSsl(base::ListenerPtr l) {
  const base::Context ctx;
  auto c = co_await l->Accept(ctx);
  if (!c) co_return base::Fail(c.error());
  // The certificate is made once per process, while the TLS context below is built anew for each
  // accepted connection.
  static const auto* pki = [] {
    auto cert = ptls::testkit::MakeCertificate({.common_name = "bench.test", .dns_names = {"bench.test"}}, nullptr);
    return new ptls::testkit::Issued(std::move(*cert));
  }();
  auto sctx = base::http::NewServerContext({pki->cert_pem, pki->key_pem, {}});
  if (!sctx) co_return base::Fail(sctx.error());
  auto s = co_await base::http::TlsServer(ctx, *c, *sctx);
  if (!s) co_return base::Fail(s.error());
  co_return base::ConnPtr(*s);
}

asio::awaitable<base::Result<base::ConnPtr>> ConnectBulk(bool reality, BulkPair* pair) {
  const base::Context ctx;
  // Port 0 lets the system choose a free port, which is read back below for the dial.
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) co_return base::Fail(l.error());
  pair->listener = *l;
  const std::string addr = "127.0.0.1:" + std::to_string((*l)->Addr().port);
  auto server_config = vr::GetREALITYConfig(ServerSettings(false));
  if (!server_config) co_return base::Fail(server_config.error());
  // The accepting side must run as a separate task before the dial. The client handshake below
  // waits for the server's answer, so awaiting the server first in this coroutine would leave both
  // waiting.
  auto accepted = reality ? base::Spawn(AcceptReality(*l, *server_config)) : base::Spawn(AcceptOpenSsl(*l));
  auto raw = co_await base::Dial(ctx, "tcp", addr);
  if (!raw) co_return base::Fail(raw.error());
  base::ConnPtr client;
  const vorn::net::Destination dest{vorn::net::ParseAddress("127.0.0.1"), vorn::net::Port(1), vorn::net::Network::TCP};
  if (reality) {
    auto u = co_await vr::UClient(*raw, ClientSettings(), ctx, dest);
    if (!u) co_return base::Fail(u.error());
    client = *u;
  } else {
    tlsx::Config settings;
    settings.set_server_name("bench.test");
    settings.set_allow_insecure(true);
    auto cfg = tlsx::GetTLSConfig(settings);
    const ptls::Fingerprint chrome{"Chrome", "auto"};
    auto u = tlsx::UClient(*raw, cfg, chrome);
    if (!u) co_return base::Fail(u.error());
    // On this path the handshake is a step of its own, so it is completed here, before the
    // connection is returned and timing begins.
    auto h = co_await (*u)->HandshakeContext(ctx);
    if (!h) co_return base::Fail(h.error());
    client = *u;
  }
  // Two layers of result: the outer says whether the wait succeeded, the inner whether the accept
  // and handshake did. That is why the connection is reached with two dereferences.
  auto server = co_await accepted.Wait(ctx);
  if (!server) co_return base::Fail(server.error());
  if (!*server) co_return base::Fail((*server).error());
  pair->group.Spawn(Drain(pair->group.ctx(), **server));
  co_return client;
}

// Sends one iteration's worth of data from a shared constant buffer, so no allocation or filling
// is timed. It finishes when the last write returns; it does not wait for Drain to read
// everything.
asio::awaitable<base::Result<void>> WriteMiB(base::ConnPtr c) {
  const base::Context ctx;
  static const std::vector<uint8_t> chunk(kChunk, 0x5a);
  for (size_t at = 0; at < kPerIteration; at += kChunk) {
    auto w = co_await c->Write(ctx, chunk);
    if (!w) co_return w;
  }
  co_return base::Ok();
}

void BM_Bulk(benchmark::State& state) {
  const bool reality = state.range(0) == 1;
  BulkPair pair;
  auto c = base::RunSync(ConnectBulk(reality, &pair));
  if (!c || !*c) {
    state.SkipWithError("connect");
    return;
  }
  base::ConnPtr client = **c;
  for (auto _ : state) {
    auto w = base::RunSync(WriteMiB(client));
    if (!w || !*w) {
      state.SkipWithError("write");
      // Leaves the loop instead of returning, so that the teardown below still runs.
      break;
    }
  }
  // Closing the client ends Drain's read, which lets the group's task finish within the 5 seconds
  // allowed below.
  client->Close();
  pair.listener->Close();
  (void)pair.group.CloseBlocking(std::chrono::seconds(5));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}

// The product gives four runs, each combination of mldsa and classic.
BENCHMARK(BM_HandshakeReality)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"mldsa", "classic"});
BENCHMARK(BM_HandshakePlainTls13)->Arg(0)->Arg(1)->ArgName("classic");
// Wall time is used because the work happens on the runtime's loops, so the CPU time of the
// calling thread would miss it.
BENCHMARK(BM_Bulk)->Arg(1)->Arg(0)->ArgName("reality")->UseRealTime();

}  // namespace
