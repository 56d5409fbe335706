// The primitives under the TLS engine, on libcrypto: hashes, HMAC, HKDF and the TLS 1.2
// PRF, the record AEADs, X25519 and signature checks. Key agreement per group builds on
// them (key_agreement.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>

#include "base/error.h"
#include "platform/tls/bytes.h"

namespace platform::tls {

// Fills its argument with random bytes. The default draws from the system's CSPRNG; tests
// pass a deterministic one.
using RandomFn = std::function<void(std::span<uint8_t>)>;
void SystemRandom(std::span<uint8_t> out);

enum class HashAlg { kSha256, kSha384 };
size_t HashSize(HashAlg h);
Bytes Hash(HashAlg h, ByteView data);
Bytes Hmac(HashAlg h, ByteView key, ByteView data);
// HMAC-SHA-256, -384 or -512 (chosen by the size of `out`: 32, 48 or 64 bytes; any other
// size aborts) of the parts in turn, as if joined. Through a context kept per thread, so it
// neither fetches the algorithms nor allocates.
void HmacTo(ByteView key, std::initializer_list<ByteView> parts, std::span<uint8_t> out);

// RFC 5869.
Bytes HkdfExtract(HashAlg h, ByteView salt, ByteView ikm);
Bytes HkdfExpand(HashAlg h, ByteView prk, ByteView info, size_t length);
// RFC 8446 section 7.1: HKDF-Expand-Label with the "tls13 " prefix.
Bytes HkdfExpandLabel(HashAlg h, ByteView secret, std::string_view label, ByteView context, size_t length);
// Derive-Secret(secret, label, messages), given the transcript hash of the messages.
Bytes DeriveSecret(HashAlg h, ByteView secret, std::string_view label, ByteView transcript_hash);
// RFC 5246 section 5: P_hash with the suite's hash.
Bytes Prf12(HashAlg h, ByteView secret, std::string_view label, ByteView seed, size_t length);

// A running hash whose current value can be read at any point.
class RunningHash {
 public:
  explicit RunningHash(HashAlg h);
  ~RunningHash();
  RunningHash(const RunningHash&) = delete;
  RunningHash& operator=(const RunningHash&) = delete;
  void Update(ByteView data);
  Bytes Current() const;
  HashAlg alg() const { return alg_; }

 private:
  HashAlg alg_;
  void* ctx_;  // EVP_MD_CTX
};

enum class AeadAlg { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };
size_t AeadKeySize(AeadAlg a);
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kAeadNonceSize = 12;

// One AEAD key, reused for many records. Not safe for concurrent use. Each direction's
// cipher context is made on its first use: a record key serves one direction only, so a
// connection holds one context per key.
class Aead {
 public:
  // How records reach libcrypto: kDirect calls the cipher functions of the provider that
  // serves the algorithm (checked once per process against the EVP interface, which it
  // replaces where that check fails); kEvp always goes through the EVP interface.
  enum class Path { kDirect, kEvp };
  static base::Result<std::unique_ptr<Aead>> New(AeadAlg alg, ByteView key, Path path = Path::kDirect);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Nonces are kAeadNonceSize bytes; any other size fails.
  // Encrypts the concatenation of `parts` and then `tail` into `out` (which has room for
  // their total size plus the tag, and may be the first part's own memory) and appends the
  // tag after it.
  bool Seal(ByteView nonce, ByteView aad, std::span<const ByteView> parts, uint8_t* out, ByteView tail = {});
  // Decrypts `ciphertext` (tag last) into `out` (room for ciphertext.size() - 16 bytes,
  // may alias the input). False when the tag does not match.
  bool Open(ByteView nonce, ByteView aad, ByteView ciphertext, uint8_t* out);
  // The same with the plaintext split: its first `split` bytes go to `out`, the rest to
  // `rest` (room for the remainder). Neither may overlap the input.
  bool Open(ByteView nonce, ByteView aad, ByteView ciphertext, uint8_t* out, size_t split, uint8_t* rest);
  AeadAlg alg() const { return alg_; }
  // The path this key's records take (kEvp where the direct one is not available).
  Path path() const { return direct_ != nullptr ? Path::kDirect : Path::kEvp; }
  // The cipher contexts this key holds now: one per direction used (diagnostics, tests).
  int contexts() const { return (enc_ != nullptr ? 1 : 0) + (dec_ != nullptr ? 1 : 0); }

  struct Direct;  // the provider's cipher functions for one algorithm

 private:
  Aead(AeadAlg alg, const Direct* direct, ByteView key);
  // A key on `direct`'s functions, or on EVP when it is nullptr.
  static base::Result<std::unique_ptr<Aead>> NewOn(AeadAlg alg, ByteView key, const Direct* direct);
  // True when `direct` seals and opens as EVP does.
  static bool Agrees(AeadAlg alg, const Direct* direct);
  static const Direct* CheckedDirect(AeadAlg alg);
  // The context of one direction, made with the key on first use; nullptr when that fails.
  void* Context(bool encrypt);
  AeadAlg alg_;
  const Direct* direct_;  // the provider's functions, or nullptr for EVP
  void* enc_ = nullptr;   // the provider's cipher context, or an EVP_CIPHER_CTX
  void* dec_ = nullptr;
  std::array<uint8_t, 32> key_{};
};

// One X25519 private key, imported into libcrypto once: deriving with it does not redo the
// key set-up (which computes the public key again) for every peer share.
class X25519Key {
 public:
  static base::Result<X25519Key> FromPrivate(ByteView private_key);
  X25519Key(X25519Key&&) noexcept;
  X25519Key& operator=(X25519Key&&) noexcept;
  ~X25519Key();
  ByteView Public() const { return ByteView(pub_, 32); }
  // X25519(this key, peer public) with a check against the all-zero result.
  base::Result<Bytes> Derive(ByteView peer_public) const;
  // The same for a peer key that stays from one call to the next (a server's configured
  // key): its import is kept for the thread's next call.
  base::Result<Bytes> DeriveWithKnownPeer(ByteView peer_public) const;

 private:
  X25519Key() = default;
  void* key_ = nullptr;  // EVP_PKEY
  uint8_t pub_[32] = {0};
};

// X25519(private, peer public) with a check against the all-zero result.
base::Result<Bytes> X25519(ByteView private_key, ByteView peer_public);
// The X25519 public key of a private key.
base::Result<Bytes> X25519PublicKey(ByteView private_key);

enum class CertKeyType { kRsa, kEc, kEdDsa, kOther };
// The kind of public key in a DER certificate.
base::Result<CertKeyType> CertificateKeyType(ByteView cert_der);

// Signature schemes that VerifySignature knows.
bool IsSupportedSignatureScheme(uint16_t scheme);
// Checks `signature` over `message` with the public key of the DER certificate `cert_der`
// under `scheme`. In TLS 1.3 the PKCS#1 v1.5 and SHA-1 schemes are refused and an ECDSA
// scheme must match the key's curve. Fails with a decrypt_error or illegal_parameter alert.
base::Result<void> VerifySignature(uint16_t scheme, ByteView cert_der, ByteView message, ByteView signature,
                                   bool tls13);

}  // namespace platform::tls
