// ML-KEM-768, the module-lattice key-encapsulation mechanism: key generation from a seed
// or at random, encapsulation and decapsulation with implicit rejection, and the checks of
// encapsulation and decapsulation keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace platform::crypto {

class MlKem768 {
 public:
  static constexpr size_t kEncapsKeySize = 1184;
  static constexpr size_t kDecapsKeySize = 2400;
  static constexpr size_t kCiphertextSize = 1088;
  static constexpr size_t kSharedKeySize = 32;
  static constexpr size_t kSeedSize = 64;     // d || z
  static constexpr size_t kMessageSize = 32;  // the randomness of one encapsulation

  using EncapsKey = std::array<uint8_t, kEncapsKeySize>;
  using DecapsKey = std::array<uint8_t, kDecapsKeySize>;
  using Ciphertext = std::array<uint8_t, kCiphertextSize>;
  using SharedKey = std::array<uint8_t, kSharedKeySize>;

  struct KeyPair {
    EncapsKey ek;
    DecapsKey dk;
  };
  struct Encapsulation {
    Ciphertext ct;
    SharedKey key;
  };

  // Deterministic key generation from the 64-byte seed d || z.
  static KeyPair KeyGen(std::span<const uint8_t, kSeedSize> seed);
  // Key generation from a fresh random seed.
  static base::Result<KeyPair> KeyGen();

  // An encapsulation key must be 1184 bytes whose twelve-bit coefficients are all below the
  // modulus (so it encodes back to the same bytes).
  static base::Result<void> CheckEncapsKey(std::span<const uint8_t> ek);
  // A decapsulation key must be 2400 bytes carrying the hash of its embedded encapsulation key.
  static base::Result<void> CheckDecapsKey(std::span<const uint8_t> dk);

  // Encapsulation to a checked key, with the given 32-byte message (deterministic, for
  // tests) or a random one.
  static base::Result<Encapsulation> Encaps(std::span<const uint8_t> ek, std::span<const uint8_t, kMessageSize> m);
  static base::Result<Encapsulation> Encaps(std::span<const uint8_t> ek);

  // Decapsulation. Fails only on a malformed key or a ciphertext of the wrong length; a
  // ciphertext that does not decrypt consistently gives the implicit-rejection key derived
  // from the key's secret z and the ciphertext.
  static base::Result<SharedKey> Decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct);
};

}  // namespace platform::crypto
