// Throughput of BLAKE3 and operations per second of ML-KEM-768 and ML-DSA-65.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/crypto/blake3.h"
#include "platform/crypto/ml_dsa.h"
#include "platform/crypto/ml_kem.h"

namespace {

using platform::crypto::Blake3;
using platform::crypto::MlDsa65;
using platform::crypto::MlKem768;

// Hashes a buffer filled once before timing. The registered sizes step through the structure of
// BLAKE3: 64 bytes is one block, 1024 is one chunk, 16 KiB is 16 chunks and 1 MiB is 1024 chunks,
// so the tree part only shows in the last two.
void BM_Blake3Hash(benchmark::State& state) {
  std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x5a);
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    platform::crypto::Blake3Hash(in, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3Hash)->Arg(64)->Arg(1024)->Arg(16 * 1024)->Arg(1 << 20);

// The 8-byte keyed hash of a short text, as for a UDP source's global id.
void BM_Blake3KeyedShort(benchmark::State& state) {
  const std::array<uint8_t, 32> key{};
  // At 22 bytes the text fits in a single 64-byte BLAKE3 block, so this times the fixed cost of
  // one keyed call, not throughput.
  const std::string text = "udp:192.168.1.20:53124";
  std::array<uint8_t, 8> out;
  for (auto _ : state) {
    platform::crypto::Blake3KeyedHash(key, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Blake3KeyedShort);

void BM_MlKemKeyGen(benchmark::State& state) {
  std::array<uint8_t, 64> seed{};
  for (auto _ : state) {
    // A new seed for each iteration, so the timing is not tied to one key. The byte wraps, so the
    // seeds repeat after 256 iterations.
    seed[0]++;
    auto kp = MlKem768::KeyGen(seed);
    benchmark::DoNotOptimize(kp);
  }
}
BENCHMARK(BM_MlKemKeyGen);

void BM_MlKemEncaps(benchmark::State& state) {
  // The key pair is made once outside the loop; only encapsulation is timed, with a changing m.
  auto kp = MlKem768::KeyGen(std::array<uint8_t, 64>{});
  std::array<uint8_t, 32> m{};
  for (auto _ : state) {
    m[0]++;
    auto e = MlKem768::Encaps(kp.ek, m);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_MlKemEncaps);

void BM_MlKemDecaps(benchmark::State& state) {
  auto kp = MlKem768::KeyGen(std::array<uint8_t, 64>{});
  // Key pair and ciphertext are both prepared up front, so the loop decapsulates the same
  // ciphertext each time.
  auto e = MlKem768::Encaps(kp.ek, std::array<uint8_t, 32>{});
  for (auto _ : state) {
    auto k = MlKem768::Decaps(kp.dk, e->ct);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_MlKemDecaps);

void BM_MlDsaKeyGen(benchmark::State& state) {
  std::array<uint8_t, 32> xi{};
  for (auto _ : state) {
    xi[0]++;
    auto kp = MlDsa65::KeyGen(xi);
    benchmark::DoNotOptimize(kp);
  }
}
BENCHMARK(BM_MlDsaKeyGen);

// Signing time varies with the number of rejected attempts: vary the message.
void BM_MlDsaSign(benchmark::State& state) {
  auto kp = MlDsa65::KeyGen(std::array<uint8_t, 32>{});
  std::array<uint8_t, 64> msg{};
  for (auto _ : state) {
    msg[0]++;
    // Carries into the second byte when the first wraps: iteration 256 gives msg[0] = 0 and msg[1]
    // = 1. That makes 65536 distinct messages instead of 256. Signing is deterministic, so a
    // repeated message would repeat the same number of attempts.
    msg[1] = static_cast<uint8_t>(msg[1] + (msg[0] == 0));
    auto s = MlDsa65::SignDeterministic(kp.sk, msg, {});
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MlDsaSign);

void BM_MlDsaVerify(benchmark::State& state) {
  auto kp = MlDsa65::KeyGen(std::array<uint8_t, 32>{});
  std::array<uint8_t, 64> msg{};
  // Signed once, untimed. Verify must get the same empty context argument as here, because the
  // context is part of what is signed.
  auto s = MlDsa65::SignDeterministic(kp.sk, msg, {});
  for (auto _ : state) {
    bool ok = MlDsa65::Verify(kp.pk, msg, {}, *s);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_MlDsaVerify);

}  // namespace

#include "platform/crypto/keccak.h"

namespace {
void BM_Shake128(benchmark::State& state) {
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh state for each iteration, since the previous one has already moved on to squeezing.
    platform::crypto::Shake128 x;
    const uint8_t seed[34] = {};
    x.Absorb(seed);
    x.Squeeze(out);
    benchmark::DoNotOptimize(out);
  }
  // The rate counts squeezed output bytes, not the 34 absorbed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// 168 bytes is the SHAKE128 rate, so this is 64 whole output blocks, 10752 bytes.
BENCHMARK(BM_Shake128)->Arg(168 * 64);
}  // namespace

// References from OpenSSL in the same run, so the figures above read as ratios.
#include <openssl/evp.h>

namespace {
void BM_OpenSslSha256(benchmark::State& state) {
  std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x5a);
  uint8_t out[32];
  for (auto _ : state) {
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Same size as the largest BLAKE3 run, so the two rates compare directly.
BENCHMARK(BM_OpenSslSha256)->Arg(1 << 20);

void BM_OpenSslShake128(benchmark::State& state) {
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const uint8_t seed[34] = {};
  for (auto _ : state) {
    // The context is allocated once but must be initialised again here, because EVP_DigestFinalXOF
    // ends the previous digest.
    EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
    EVP_DigestUpdate(ctx, seed, sizeof seed);
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslShake128)->Arg(168 * 64);

// One X25519 key pair and shared secret: the classic half of a hybrid key exchange.
void BM_OpenSslX25519(benchmark::State& state) {
  // The peer's key is generated once, outside the timing; each iteration pays for one key
  // generation and one derivation.
  EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  for (auto _ : state) {
    EVP_PKEY* mine = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(mine, nullptr);
    uint8_t secret[32];
    // In and out: the buffer's capacity going in, the secret's length coming back.
    size_t len = sizeof secret;
    EVP_PKEY_derive_init(dctx);
    EVP_PKEY_derive_set_peer(dctx, peer);
    EVP_PKEY_derive(dctx, secret, &len);
    benchmark::DoNotOptimize(secret);
    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_free(mine);
  }
  EVP_PKEY_free(peer);
}
BENCHMARK(BM_OpenSslX25519);
}  // namespace
