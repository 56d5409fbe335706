// Secrets do not outlive their use: what the operations leave on the stack, and what a
// hasher leaves in its own storage once destroyed.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <new>
#include <vector>

#include "platform/crypto/blake3.h"
#include "platform/crypto/keccak.h"
#include "platform/crypto/ml_dsa.h"
#include "platform/crypto/ml_kem.h"
#include "platform/crypto/test_fixtures.h"

namespace platform::crypto {
namespace {

using Secrets = std::vector<std::vector<uint8_t>>;

template <class T>
void Cleanse(T& obj) {
  OPENSSL_cleanse(&obj, sizeof obj);
}

std::vector<uint8_t> Part(std::span<const uint8_t> b, size_t at, size_t n = 32) {
  auto p = b.subspan(at, n);
  return {p.begin(), p.end()};
}

// Each operation runs on a stack of its own; the caller's copy of the result is wiped, so
// any other copy of the secrets found afterwards was left by the code under test.
TEST(Wipe, OperationsLeaveNoSecretsOnTheStack) {
  std::array<uint8_t, 64> seed{};
  seed[0] = 1;
  const auto kem = MlKem768::KeyGen(seed);
  std::array<uint8_t, 32> m{};
  m[0] = 2;
  const auto enc = MlKem768::Encaps(kem.ek, m);
  ASSERT_TRUE(enc);

  struct Case {
    const char* name;
    std::function<void(Secrets&)> run;
  };
  const std::vector<Case> cases = {
      {"ML-KEM random KeyGen",
       [](Secrets& s) {
         auto kp = MlKem768::KeyGen();
         ASSERT_TRUE(kp);
         s = {Part(kp->dk, 0), Part(kp->dk, 2400 - 32)};  // s, z
         Cleanse(*kp);
       }},
      {"ML-KEM random Encaps",
       [&](Secrets& s) {
         auto e = MlKem768::Encaps(kem.ek);
         ASSERT_TRUE(e);
         s = {Part(e->key, 0)};
         Cleanse(*e);
       }},
      {"ML-KEM Decaps",
       [&](Secrets& s) {
         auto key = MlKem768::Decaps(kem.dk, enc->ct);
         ASSERT_TRUE(key);
         s = {Part(*key, 0)};
         Cleanse(*key);
       }},
      {"ML-DSA random KeyGen",
       [](Secrets& s) {
         auto kp = MlDsa65::KeyGen();
         ASSERT_TRUE(kp);
         s = {Part(kp->sk, 32), Part(kp->sk, 128), Part(kp->sk, 1536)};  // K, s1, t0
         Cleanse(*kp);
       }},
  };
  for (const auto& c : cases) {
    Secrets secrets;
    const auto left = testing::StackLeftBy([&] { c.run(secrets); });
    ASSERT_FALSE(secrets.empty()) << c.name;
    for (size_t i = 0; i < secrets.size(); ++i) {
      EXPECT_FALSE(testing::Contains(left, secrets[i])) << c.name << ": secret " << i << " left on the stack";
    }
  }
}

// The hasher is built in a buffer of the test's, used and destroyed; the buffer must then
// hold neither the key nor any output.
template <class H, class Use>
std::vector<uint8_t> StorageAfterDestruction(H&& make, Use&& use) {
  alignas(std::max_align_t) uint8_t storage[sizeof(decltype(make()))];
  using T = decltype(make());
  T* h = new (storage) T(make());
  use(*h);
  h->~T();
  return {storage, storage + sizeof storage};
}

TEST(Wipe, HashersWipeThemselves) {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xa0 + i);
  const std::vector<uint8_t> secret(100, 0x5c);

  std::array<uint8_t, 32> mac{};
  auto keyed = StorageAfterDestruction([&] { return Blake3::Keyed(key); },
                                       [&](Blake3& h) {
                                         h.Update(secret);
                                         h.Finalize(mac);
                                       });
  EXPECT_FALSE(testing::Contains(keyed, key)) << "keyed BLAKE3 keeps its key";

  std::array<uint8_t, 32> shake_out{};
  auto shake = StorageAfterDestruction([] { return Shake256(); },
                                       [&](Shake256& h) {
                                         h.Absorb(secret);
                                         h.Squeeze(shake_out);
                                       });
  EXPECT_FALSE(testing::Contains(shake, shake_out)) << "SHAKE256 keeps its output";

  std::array<uint8_t, 32> sha_out{};
  auto sha = StorageAfterDestruction([] { return Sha3_256(); },
                                     [&](Sha3_256& h) {
                                       h.Absorb(secret);
                                       h.Final(sha_out);
                                     });
  EXPECT_FALSE(testing::Contains(sha, sha_out)) << "SHA3-256 keeps its output";
}

}  // namespace
}  // namespace platform::crypto
