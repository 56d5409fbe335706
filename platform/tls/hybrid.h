// The hybrid post-quantum group X25519MLKEM768: ML-KEM-768 and X25519 side by side.
//
// The client's share is the ML-KEM-768 encapsulation key (1184 bytes) followed by an X25519
// public key (32 bytes); the server's share is the ML-KEM-768 ciphertext (1088 bytes)
// followed by its X25519 public key; the shared secret is the ML-KEM shared secret
// followed by the X25519 shared secret (64 bytes).
#pragma once

#include <memory>

#include "platform/tls/crypto.h"

namespace platform::tls {

inline constexpr size_t kMlKem768EncapsulationKeySize = 1184;
inline constexpr size_t kMlKem768CiphertextSize = 1088;
inline constexpr size_t kX25519MlKem768ClientShareSize = kMlKem768EncapsulationKeySize + 32;
inline constexpr size_t kX25519MlKem768ServerShareSize = kMlKem768CiphertextSize + 32;

base::Result<std::unique_ptr<KeyAgreement>> NewX25519MlKem768(const RandomFn& random);

// SecP256r1MLKEM768: the order is the other way round. The client's share is the P-256
// point (65 bytes, uncompressed) followed by the ML-KEM-768 encapsulation key, the server's
// the P-256 point followed by the ciphertext, the secret the ECDH secret followed by the
// ML-KEM secret.
inline constexpr size_t kP256PointSize = 65;
inline constexpr size_t kSecP256r1MlKem768ClientShareSize = kP256PointSize + kMlKem768EncapsulationKeySize;
inline constexpr size_t kSecP256r1MlKem768ServerShareSize = kP256PointSize + kMlKem768CiphertextSize;
base::Result<std::unique_ptr<KeyAgreement>> NewSecP256r1MlKem768(const RandomFn& random);

// The server's side, for tests and for peers written in this code base: the server share
// and the shared secret for a client share.
struct HybridServerResult {
  Bytes share;
  Bytes shared_secret;
};
base::Result<HybridServerResult> X25519MlKem768ServerRespond(ByteView client_share, const RandomFn& random);
base::Result<HybridServerResult> SecP256r1MlKem768ServerRespond(ByteView client_share, const RandomFn& random);
// The server's answer to a client share of any group this engine knows.
base::Result<HybridServerResult> ServerKeyShare(uint16_t group, ByteView client_share, const RandomFn& random);

}  // namespace platform::tls
