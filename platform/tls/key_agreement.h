// Key agreement for the groups the engine knows: X25519, the NIST curves and the hybrid
// post-quantum groups, each as the client half of one exchange.
//
// X25519MLKEM768: the client's share is the ML-KEM-768 encapsulation key (1184 bytes)
// followed by an X25519 public key (32 bytes); the server's share is the ML-KEM-768
// ciphertext (1088 bytes) followed by its X25519 public key; the shared secret is the ML-KEM
// shared secret followed by the X25519 shared secret (64 bytes).
//
// SecP256r1MLKEM768: the order is the other way round. The client's share is the P-256
// point (65 bytes, uncompressed) followed by the ML-KEM-768 encapsulation key, the server's
// the P-256 point followed by the ciphertext, the secret the ECDH secret followed by the
// ML-KEM secret.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "platform/tls/bytes.h"
#include "platform/tls/crypto.h"

namespace platform::tls {

inline constexpr size_t kMlKem768EncapsulationKeySize = 1184;
inline constexpr size_t kMlKem768CiphertextSize = 1088;
inline constexpr size_t kX25519MlKem768ClientShareSize = kMlKem768EncapsulationKeySize + 32;
inline constexpr size_t kX25519MlKem768ServerShareSize = kMlKem768CiphertextSize + 32;
inline constexpr size_t kP256PointSize = 65;
inline constexpr size_t kSecP256r1MlKem768ClientShareSize = kP256PointSize + kMlKem768EncapsulationKeySize;
inline constexpr size_t kSecP256r1MlKem768ServerShareSize = kP256PointSize + kMlKem768CiphertextSize;

// The client half of one key exchange: a fresh private key for one group.
class KeyAgreement {
 public:
  virtual ~KeyAgreement() = default;
  virtual uint16_t Group() const = 0;
  // The share sent in the key_share extension (or the TLS 1.2 ClientKeyExchange point).
  virtual ByteView PublicShare() const = 0;
  // The raw private key: 32 bytes for X25519, the big-endian scalar for the NIST curves,
  // the ML-KEM-768 decapsulation key followed by the X25519 private key for the hybrid.
  virtual Bytes PrivateKey() const = 0;
  // The X25519 private key of X25519 and of the hybrid's X25519 half; empty otherwise.
  virtual ByteView X25519PrivateKey() const { return {}; }
  // That key as imported for its own shared secret.
  virtual const X25519Key* X25519Imported() const { return nullptr; }
  // The shared secret for the server's share; an illegal_parameter error on a bad share.
  virtual base::Result<Bytes> SharedSecret(ByteView peer_share) const = 0;
};

bool IsSupportedGroup(uint16_t group);
// A fresh key for `group`; an error for unsupported groups.
base::Result<std::unique_ptr<KeyAgreement>> NewKeyAgreement(uint16_t group, const RandomFn& random);

}  // namespace platform::tls
