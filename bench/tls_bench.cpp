// Bulk throughput of the TLS client engine on one core: application data through Write
// (sealing into the output) and through Feed and Read (opening), for AES-128-GCM and
// ChaCha20-Poly1305 under TLS 1.3, in full 16 KiB records. Compare with
// `openssl speed -evp aes-128-gcm -bytes 16384` and `-evp chacha20-poly1305`.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "platform/tls/client.h"
#include "platform/tls/testkit/scripted_server.h"

namespace {

using namespace platform::tls;
using testkit::ScriptedServer;

constexpr size_t kRecord = 16384;
constexpr int kBatch = 64;  // records per timed step of the read benchmark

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
  for (auto _ : state) {
    if (!s->client->Write(data)) {
      state.SkipWithError("write failed");
      return;
    }
    benchmark::DoNotOptimize(s->client->Output().data());
    s->client->ConsumeOutput(s->client->Output().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
}

void BM_Read(benchmark::State& state) {
  auto s = Connect(static_cast<uint16_t>(state.range(0)));
  if (!s) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::vector<uint8_t> plain(kRecord, 0x62), out(kRecord);
  Bytes batch;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (int i = 0; i < kBatch; ++i) Append(batch, s->server.Seal(ContentType::kApplicationData, plain));
    state.ResumeTiming();
    if (!s->client->Feed(batch)) {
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
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kRecord));
}

BENCHMARK(BM_Write)->Arg(suite::kAes128GcmSha256)->Arg(suite::kChaCha20Poly1305Sha256);
BENCHMARK(BM_Read)->Arg(suite::kAes128GcmSha256)->Arg(suite::kChaCha20Poly1305Sha256);

}  // namespace
