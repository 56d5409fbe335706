// ML-DSA-65, the module-lattice signature scheme: key generation from a 32-byte seed,
// signing (hedged with fresh randomness, with given randomness, or deterministic) and
// verification of pure signatures with a context string of at most 255 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace platform::crypto {

class MlDsa65 {
 public:
  static constexpr size_t kPublicKeySize = 1952;
  static constexpr size_t kPrivateKeySize = 4032;
  static constexpr size_t kSignatureSize = 3309;
  static constexpr size_t kSeedSize = 32;
  static constexpr size_t kRandomSize = 32;
  static constexpr size_t kMaxContextSize = 255;

  using PublicKey = std::array<uint8_t, kPublicKeySize>;
  using PrivateKey = std::array<uint8_t, kPrivateKeySize>;
  using Signature = std::array<uint8_t, kSignatureSize>;

  struct KeyPair {
    PublicKey pk;
    PrivateKey sk;  // the packed private key
  };

  // Deterministic key generation from the seed xi.
  static KeyPair KeyGen(std::span<const uint8_t, kSeedSize> xi);
  // Key generation from a fresh random seed.
  static base::Result<KeyPair> KeyGen();

  // Signs msg under the packed private key with the context string ctx. The first form
  // draws fresh randomness, the second takes it from the caller, and the deterministic
  // form uses all-zero randomness. Fails on a private key of the wrong length or a context
  // longer than 255 bytes.
  static base::Result<Signature> Sign(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                                      std::span<const uint8_t> ctx);
  static base::Result<Signature> Sign(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                                      std::span<const uint8_t> ctx, std::span<const uint8_t, kRandomSize> rnd);
  static base::Result<Signature> SignDeterministic(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                                                   std::span<const uint8_t> ctx);

  // True when sig is a valid signature of msg with ctx under pk. A key or signature of the
  // wrong length, a malformed hint encoding or a context longer than 255 bytes is invalid.
  static bool Verify(std::span<const uint8_t> pk, std::span<const uint8_t> msg, std::span<const uint8_t> ctx,
                     std::span<const uint8_t> sig);
};

}  // namespace platform::crypto
