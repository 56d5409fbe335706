// Bulk throughput of the TLS client engine on one core: application data through Write
// (sealing into the output) and through Feed and Read (opening), for AES-128-GCM and
// ChaCha20-Poly1305 under TLS 1.3, in full 16 KiB records, beside libcrypto's own rate for
// the same cipher in the same run (BM_Evp: the bare loop of `openssl speed -evp`, one AEAD
// operation per record, and the bare loop out of place). Every bulk benchmark times steps
// of kBatch records on the wall clock, so the engine and the references pay for the same
// clock reads. The machine is shared: run many short interleaved repetitions and compare
// the best medians with scripts/tls_bench_ratios.py (its header has the command line).
//
// BM_WriteBuffers: a list of 8 KiB buffers sealed after joining them, and straight from them.
//
// Handshakes: a fingerprinted client of this engine and OpenSSL's own client, each against
// the same in-process OpenSSL server over memory buffers (the time per iteration is the
// client's and the server's together; the server's share is the same for both).
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/tls/client.h"
#include "platform/tls/fingerprints.h"
#include "platform/tls/testkit/pki.h"
#include "platform/tls/testkit/scripted_server.h"

namespace {

using namespace platform::tls;
using testkit::ScriptedServer;

constexpr size_t kRecord = 16384;
constexpr int kBatch = 2;  // records per timed step

// Times the steps of a bulk benchmark on the wall clock (the manual time) and reports, beside
// the mean rate, "median_Bps": the bytes of one step over the median step's time. On a
// shared machine the mean takes in every preemption of the run; the median is the steady
// rate of a step, and it is measured the same way for the engine and for libcrypto.
class StepTimer {
 public:
  explicit StepTimer(benchmark::State& state) : state_(state) { times_.reserve(1 << 16); }
  std::chrono::steady_clock::time_point Start() const { return std::chrono::steady_clock::now(); }
  void Stop(std::chrono::steady_clock::time_point start) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state_.SetIterationTime(t);
    if (times_.size() < (1 << 20)) times_.push_back(t);
  }
  void Report(size_t bytes_per_step) {
    state_.SetBytesProcessed(static_cast<int64_t>(state_.iterations() * bytes_per_step));
    if (times_.empty()) return;
    auto mid = times_.begin() + static_cast<std::ptrdiff_t>(times_.size() / 2);
    std::nth_element(times_.begin(), mid, times_.end());
    state_.counters["median_Bps"] = static_cast<double>(bytes_per_step) / *mid;
  }

 private:
  benchmark::State& state_;
  std::vector<double> times_;
};

struct Session {
  ScriptedServer server;
  std::unique_ptr<Client> client;
};

std::unique_ptr<Session> Connect(uint16_t suite_id) {
  auto s = std::make_unique<Session>();
  ClientConfig cfg;
  cfg.server_name = "scripted.test";
  cfg.verify.skip_builtin = true;
  cfg.verify.verify = [](const PeerInfo&) -> base::Result<void> { return base::Ok(); };
  s->client = std::make_unique<Client>(cfg);
  Client& c = *s->client;
  if (!c.Start() || !s->server.FromClient(c.TakeOutput())) return nullptr;
  testkit::ServerHelloOptions o;
  o.suite = suite_id;
  auto hello = s->server.Hello(o);
  if (!hello || !c.Feed(*hello)) return nullptr;
  auto flight = s->server.Flight();
  if (!flight || !c.Feed(*flight) || !c.HandshakeDone()) return nullptr;
  c.TakeOutput();
  return s;
}

void BM_Write(benchmark::State& state) {
  auto s = Connect(static_cast<uint16_t>(state.range(0)));
  if (!s) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::vector<uint8_t> data(kRecord, 0x61);
  StepTimer steps(state);
  for (auto _ : state) {
    const auto start = steps.Start();
    for (int i = 0; i < kBatch; ++i) {
      if (!s->client->Write(data)) {
        state.SkipWithError("write failed");
        return;
      }
      benchmark::DoNotOptimize(s->client->Output().data());
      s->client->ConsumeOutput(s->client->Output().size());
    }
    steps.Stop(start);
  }
  steps.Report(kBatch * kRecord);
}

// A list of the proxy core's 8 KiB buffers (eight of them, one 64 KiB write) sealed into
// records: range(1) == 0 joins them into one array first and writes that, as a writer
// without gathered writes does; 1 seals the records straight from the buffers.
void BM_WriteBuffers(benchmark::State& state) {
  auto s = Connect(static_cast<uint16_t>(state.range(0)));
  if (!s) {
    state.SkipWithError("handshake failed");
    return;
  }
  constexpr size_t kPiece = 8192, kPieces = 8;
  std::vector<std::vector<uint8_t>> buffers(kPieces, std::vector<uint8_t>(kPiece, 0x61));
  std::vector<ByteView> views(buffers.begin(), buffers.end());
  std::vector<uint8_t> joined(kPiece * kPieces);
  const bool gather = state.range(1) == 1;
  StepTimer steps(state);
  for (auto _ : state) {
    const auto start = steps.Start();
    bool ok;
    if (gather) {
      ok = s->client->WriteGathered(views).has_value();
    } else {
      for (size_t i = 0; i < kPieces; ++i) std::memcpy(joined.data() + i * kPiece, buffers[i].data(), kPiece);
      ok = s->client->Write(joined).has_value();
    }
    if (!ok) {
      state.SkipWithError("write failed");
      return;
    }
    benchmark::DoNotOptimize(s->client->Output().data());
    s->client->ConsumeOutput(s->client->Output().size());
    steps.Stop(start);
  }
  steps.Report(kPiece * kPieces);
}

// Reading: range(1) == 0 receives the records the way a connection does, the transport
// reading straight into the engine's input space (the copy into it stands for that read);
// 1 hands them over with Feed, which copies them once more. Two records per step, as in
// one 32 KiB read of a connection; only the engine's part of a step is timed. range(2) is
// the reader's buffer: 16 KiB (one record's content), 8 KiB (the proxy core's buffers: each
// record is opened half into the buffer and half into the engine's, which the next read
// copies from) or 32 KiB (room for the record's content type too).
void BM_Read(benchmark::State& state) {
  auto s = Connect(static_cast<uint16_t>(state.range(0)));
  if (!s) {
    state.SkipWithError("handshake failed");
    return;
  }
  const bool feed = state.range(1) != 0;
  std::vector<uint8_t> plain(kRecord, 0x62), out(static_cast<size_t>(state.range(2)));
  Bytes batch;
  StepTimer steps(state);
  for (auto _ : state) {
    batch.clear();
    for (int i = 0; i < kBatch; ++i) Append(batch, s->server.Seal(ContentType::kApplicationData, plain));
    std::span<uint8_t> space;
    if (!feed) {
      space = s->client->InputSpace(batch.size());
      std::memcpy(space.data(), batch.data(), batch.size());
    }
    const auto start = steps.Start();
    if (!(feed ? s->client->Feed(batch) : s->client->CommitInput(space.size()))) {
      state.SkipWithError("feed failed");
      return;
    }
    size_t got = 0;
    while (got < kBatch * kRecord) {
      auto n = s->client->Read(out);
      if (!n || *n == 0) {
        state.SkipWithError("read failed");
        return;
      }
      got += *n;
    }
    benchmark::DoNotOptimize(out.data());
    steps.Stop(start);
  }
  steps.Report(kBatch * kRecord);
}

// libcrypto's own rate for the same cipher. range(1) is the kind of loop:
// 0: what `openssl speed -evp aes-128-gcm -bytes 16384` (and `-evp chacha20-poly1305`) runs:
//    updates of 16 KiB in place under one key and one IV, no per-record nonce, AAD or tag;
// 1: one whole AEAD operation per record through EVP, as `openssl speed -aead` runs it and
//    as a record layer on EVP needs it: set the nonce (and, decrypting, the tag), the 5-byte
//    record header as AAD, the record's 16 KiB + 1 byte out of place, final; decrypting
//    opens real records into a separate buffer;
// 2: the bare updates of 0, but out of place: from kBatch records' worth of input into one
//    16 KiB buffer, the memory traffic of a read into the reader's buffer without the
//    per-record work of 1.
// range(2) is 0 to encrypt, 1 to decrypt.
void BM_Evp(benchmark::State& state) {
  const EVP_CIPHER* cipher = state.range(0) == 0 ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  const bool record = state.range(1) == 1;
  const bool moved = state.range(1) == 2;
  const int enc = state.range(2) == 0 ? 1 : 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t key[32] = {1}, iv[12] = {2};
  EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, enc);
  constexpr size_t kBody = kRecord + 1;  // the content and TLS 1.3's inner content type
  constexpr size_t kSealed = kRecordHeaderSize + kBody + kAeadTagSize;
  std::vector<uint8_t> buf(kRecord, 0x63), plain(kBody, 0x62), out(kSealed);
  // kBatch sealed records under nonce `iv`, each opened the same way in turn.
  std::vector<uint8_t> sealed(kBatch * kSealed);
  if (record && !enc) {
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(e, cipher, nullptr, key, iv);
    for (int i = 0; i < kBatch; ++i) {
      uint8_t* r = sealed.data() + i * kSealed;
      const uint8_t header[kRecordHeaderSize] = {23, 3, 3, kBody + kAeadTagSize >> 8, (kBody + kAeadTagSize) & 0xff};
      std::memcpy(r, header, sizeof header);
      int n = 0;
      EVP_EncryptInit_ex(e, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(e, nullptr, &n, r, kRecordHeaderSize);
      EVP_EncryptUpdate(e, r + kRecordHeaderSize, &n, plain.data(), kBody);
      EVP_EncryptFinal_ex(e, r + kRecordHeaderSize + kBody, &n);
      EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, r + kRecordHeaderSize + kBody);
    }
    EVP_CIPHER_CTX_free(e);
  }
  int n = 0;
  StepTimer steps(state);
  for (auto _ : state) {
    const auto start = steps.Start();
    for (int i = 0; i < kBatch; ++i) {
      if (!record) {
        const uint8_t* in = moved ? sealed.data() + i * kSealed + kRecordHeaderSize : buf.data();
        EVP_CipherUpdate(ctx, moved ? out.data() : buf.data(), &n, in, static_cast<int>(kRecord));
        continue;
      }
      bool ok;
      if (enc) {
        const uint8_t header[kRecordHeaderSize] = {23, 3, 3, kBody + kAeadTagSize >> 8, (kBody + kAeadTagSize) & 0xff};
        ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
             EVP_EncryptUpdate(ctx, nullptr, &n, header, kRecordHeaderSize) == 1 &&
             EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), kBody) == 1 &&
             EVP_EncryptFinal_ex(ctx, out.data() + kBody, &n) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + kBody) == 1;
      } else {
        uint8_t* r = sealed.data() + i * kSealed;
        ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, r + kRecordHeaderSize + kBody) == 1 &&
             EVP_DecryptUpdate(ctx, nullptr, &n, r, kRecordHeaderSize) == 1 &&
             EVP_DecryptUpdate(ctx, out.data(), &n, r + kRecordHeaderSize, kBody) == 1 &&
             EVP_DecryptFinal_ex(ctx, out.data() + kBody, &n) == 1;
      }
      if (!ok) {
        state.SkipWithError("libcrypto failed");
        EVP_CIPHER_CTX_free(ctx);
        return;
      }
    }
    benchmark::DoNotOptimize(buf.data());
    benchmark::DoNotOptimize(out.data());
    steps.Stop(start);
  }
  EVP_CIPHER_CTX_free(ctx);
  steps.Report(kBatch * kRecord);
}

// One X25519 key exchange of the engine (a fresh key, its share, the shared secret) beside
// libcrypto's own key generation and derive.
void BM_X25519Engine(benchmark::State& state) {
  auto peer = NewKeyAgreement(group::kX25519, SystemRandom);
  if (!peer) {
    state.SkipWithError("no peer key");
    return;
  }
  const Bytes peer_share((*peer)->PublicShare().begin(), (*peer)->PublicShare().end());
  for (auto _ : state) {
    auto k = NewKeyAgreement(group::kX25519, SystemRandom);
    auto secret = (*k)->SharedSecret(peer_share);
    benchmark::DoNotOptimize(secret->data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_X25519OpenSsl(benchmark::State& state) {
  EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  for (auto _ : state) {
    EVP_PKEY* mine = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    uint8_t pub[32];
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(mine, pub, &n);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    uint8_t out[32];
    size_t len = 32;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, out, &len);
    benchmark::DoNotOptimize(out);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(mine);
  }
  EVP_PKEY_free(peer);
  state.SetItemsProcessed(state.iterations());
}

// An OpenSSL server context with an ECDSA P-256 certificate.
SSL_CTX* ServerContext() {
  static SSL_CTX* ctx = [] {
    auto cert = testkit::MakeCertificate({.common_name = "bench.test", .dns_names = {"bench.test"}}, nullptr);
    if (!cert) abort();
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(c, static_cast<X509*>(cert->cert));
    SSL_CTX_use_PrivateKey(c, static_cast<EVP_PKEY*>(cert->key));
    SSL_CTX_set_num_tickets(c, 0);
    static auto* keep = new testkit::Issued(std::move(*cert));
    (void)keep;
    return c;
  }();
  return ctx;
}

// One server connection over a pair of memory buffers.
struct MemServer {
  SSL* ssl;
  BIO* in;   // client to server
  BIO* out;  // server to client
  MemServer() : ssl(SSL_new(ServerContext())), in(BIO_new(BIO_s_mem())), out(BIO_new(BIO_s_mem())) {
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
  }
  ~MemServer() { SSL_free(ssl); }
  void Feed(ByteView b) { BIO_write(in, b.data(), static_cast<int>(b.size())); }
  Bytes Drain() {
    (void)SSL_do_handshake(ssl);
    Bytes r(static_cast<size_t>(BIO_pending(out)));
    if (!r.empty()) BIO_read(out, r.data(), static_cast<int>(r.size()));
    return r;
  }
};

void BM_HandshakeFingerprinted(benchmark::State& state) {
  auto spec = HelloSpecFor({state.range(0) == 0 ? "Chrome" : "Firefox", "auto"});
  if (!spec) {
    state.SkipWithError("no fingerprint");
    return;
  }
  ClientConfig cfg;
  cfg.server_name = "bench.test";
  cfg.hello = *spec;
  cfg.verify.skip_builtin = true;
  for (auto _ : state) {
    MemServer srv;
    Client c(cfg);
    if (!c.Start()) {
      state.SkipWithError("start failed");
      return;
    }
    for (int round = 0; round < 8 && !c.HandshakeDone(); ++round) {
      srv.Feed(c.TakeOutput());
      Bytes back = srv.Drain();
      if (!c.Feed(back)) {
        state.SkipWithError(c.error() ? c.error()->Text().c_str() : "handshake failed");
        return;
      }
    }
    srv.Feed(c.TakeOutput());
    (void)srv.Drain();
    if (!c.HandshakeDone() || !SSL_is_init_finished(srv.ssl)) {
      state.SkipWithError("handshake did not finish");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HandshakeOpenSsl(benchmark::State& state) {
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
  for (auto _ : state) {
    MemServer srv;
    SSL* c = SSL_new(cctx);
    BIO* cin = BIO_new(BIO_s_mem());
    BIO* cout = BIO_new(BIO_s_mem());
    SSL_set_bio(c, cin, cout);
    SSL_set_connect_state(c);
    SSL_set_tlsext_host_name(c, "bench.test");
    for (int round = 0; round < 8 && !(SSL_is_init_finished(c) && SSL_is_init_finished(srv.ssl)); ++round) {
      (void)SSL_do_handshake(c);
      Bytes b(static_cast<size_t>(BIO_pending(cout)));
      if (!b.empty()) BIO_read(cout, b.data(), static_cast<int>(b.size()));
      srv.Feed(b);
      Bytes back = srv.Drain();
      if (!back.empty()) BIO_write(cin, back.data(), static_cast<int>(back.size()));
    }
    if (!SSL_is_init_finished(c) || !SSL_is_init_finished(srv.ssl)) {
      state.SkipWithError("handshake did not finish");
      SSL_free(c);
      break;
    }
    SSL_free(c);
  }
  SSL_CTX_free(cctx);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_HandshakeFingerprinted)->Arg(0)->Arg(1);
BENCHMARK(BM_HandshakeOpenSsl);
BENCHMARK(BM_Write)->Arg(suite::kAes128GcmSha256)->Arg(suite::kChaCha20Poly1305Sha256)->UseManualTime();
BENCHMARK(BM_WriteBuffers)
    ->ArgsProduct({{suite::kAes128GcmSha256, suite::kChaCha20Poly1305Sha256}, {0, 1}})
    ->UseManualTime();
BENCHMARK(BM_Read)
    ->Args({suite::kAes128GcmSha256, 0, 16384})
    ->Args({suite::kAes128GcmSha256, 1, 16384})
    ->Args({suite::kAes128GcmSha256, 0, 8192})
    ->Args({suite::kAes128GcmSha256, 0, 32768})
    ->Args({suite::kChaCha20Poly1305Sha256, 0, 16384})
    ->Args({suite::kChaCha20Poly1305Sha256, 1, 16384})
    ->Args({suite::kChaCha20Poly1305Sha256, 0, 8192})
    ->Args({suite::kChaCha20Poly1305Sha256, 0, 32768})
    ->UseManualTime();
BENCHMARK(BM_Evp)->ArgsProduct({{0, 1}, {0, 1, 2}, {0, 1}})->UseManualTime();
BENCHMARK(BM_X25519Engine);
BENCHMARK(BM_X25519OpenSsl);

}  // namespace
