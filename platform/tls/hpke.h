// Hybrid public key encryption (RFC 9180), base mode, with the one KEM the engine needs
// (DHKEM(X25519, HKDF-SHA256)), the KDF HKDF-SHA256 and the AEADs AES-128-GCM and
// ChaCha20-Poly1305. ECH seals the inner ClientHello with it.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "platform/tls/bytes.h"
#include "platform/tls/crypto.h"

namespace platform::tls::hpke {

inline constexpr uint16_t kKemX25519HkdfSha256 = 0x0020;
inline constexpr uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr uint16_t kAeadAes128Gcm = 0x0001;
inline constexpr uint16_t kAeadChaCha20Poly1305 = 0x0003;

bool SupportedKem(uint16_t kem);
bool SupportedKdf(uint16_t kdf);
bool SupportedAead(uint16_t aead);

struct Suite {
  uint16_t kem = kKemX25519HkdfSha256;
  uint16_t kdf = kKdfHkdfSha256;
  uint16_t aead = kAeadAes128Gcm;
};

struct KeyPair {
  Bytes private_key;  // 32 bytes
  Bytes public_key;   // 32 bytes
};
// DeriveKeyPair of the KEM (section 7.1.3).
base::Result<KeyPair> DeriveKeyPair(uint16_t kem, ByteView ikm);
// A fresh key pair from `random`.
base::Result<KeyPair> GenerateKeyPair(uint16_t kem, const RandomFn& random);

// The encryption context of one side after the set-up; Seal and Open advance the sequence
// number, which is not allowed to wrap.
class Context {
 public:
  static base::Result<Context> New(const Suite& suite, ByteView shared_secret, ByteView info);
  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  ~Context();

  base::Result<Bytes> Seal(ByteView aad, ByteView plaintext);
  base::Result<Bytes> Open(ByteView aad, ByteView ciphertext);
  // Export(exporter_context, L) of section 5.3.
  base::Result<Bytes> Export(ByteView exporter_context, size_t length) const;

  const Suite& suite() const { return suite_; }
  ByteView key() const { return key_; }
  ByteView base_nonce() const { return base_nonce_; }
  ByteView exporter_secret() const { return exporter_secret_; }
  uint64_t sequence() const { return seq_; }

 private:
  Context() = default;
  Bytes Nonce() const;
  Suite suite_;
  Bytes key_;
  Bytes base_nonce_;
  Bytes exporter_secret_;
  uint64_t seq_ = 0;
  std::unique_ptr<Aead> aead_;
};

struct Sender {
  Bytes enc;
  Bytes shared_secret;
  Context context;
};
// SetupBaseS with the ephemeral key derived from `ikm_e` (the test vectors' form).
base::Result<Sender> SetupBaseSWithIkm(const Suite& suite, ByteView recipient_public, ByteView info, ByteView ikm_e);
// SetupBaseS with an ephemeral key drawn from `random`.
base::Result<Sender> SetupBaseS(const Suite& suite, ByteView recipient_public, ByteView info, const RandomFn& random);
// SetupBaseR.
base::Result<Context> SetupBaseR(const Suite& suite, ByteView enc, ByteView recipient_private, ByteView info);

}  // namespace platform::tls::hpke
