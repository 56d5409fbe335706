// Packet protection of QUIC version 1: the Initial secrets, packet keys per direction (AEAD
// and header protection), key updates, and the Retry integrity tag.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/error.h"
#include "platform/tls/bytes.h"
#include "platform/tls/crypto.h"
#include "platform/tls/record.h"

namespace platform::quic {

using tls::Bytes;
using tls::ByteView;

inline constexpr uint32_t kVersion1 = 0x00000001;

// The header-protection mask of one direction: AES-ECB or ChaCha20 over a 16-byte sample.
class HeaderProtector {
 public:
  static base::Result<std::unique_ptr<HeaderProtector>> New(tls::AeadAlg alg, ByteView key);
  ~HeaderProtector();
  HeaderProtector(const HeaderProtector&) = delete;
  HeaderProtector& operator=(const HeaderProtector&) = delete;
  // Five mask bytes for a sample of 16 bytes.
  bool Mask(const uint8_t sample[16], uint8_t mask[5]);

 private:
  HeaderProtector(tls::AeadAlg alg, void* ctx) : alg_(alg), ctx_(ctx) {}
  tls::AeadAlg alg_;
  void* ctx_;  // EVP_CIPHER_CTX
};

// The keys that protect packets of one direction at one encryption level.
class PacketKeys {
 public:
  // From a TLS traffic secret (RFC 9001 section 5.1).
  static base::Result<std::unique_ptr<PacketKeys>> FromSecret(const tls::CipherSuiteInfo& suite, ByteView secret);
  // The keys of the next key phase: a new secret ("quic ku"), the same header protection.
  base::Result<std::unique_ptr<PacketKeys>> Next() const;
  ~PacketKeys();

  const tls::CipherSuiteInfo& suite() const { return *suite_; }
  ByteView secret() const { return secret_; }
  ByteView key() const { return key_; }
  ByteView iv() const { return ByteView(iv_, 12); }
  HeaderProtector& hp() { return *hp_; }

  // Encrypts `payload` in place (which has 16 bytes of room after it for the tag) with
  // `header` as associated data.
  bool Seal(uint64_t pn, ByteView header, uint8_t* payload, size_t len);
  // Encrypts the concatenation of `parts` into `out` (room for their total and the tag).
  bool SealParts(uint64_t pn, ByteView header, std::span<const ByteView> parts, uint8_t* out);
  // Decrypts `ciphertext` (tag included) into `out` (which may alias it).
  bool Open(uint64_t pn, ByteView header, ByteView ciphertext, uint8_t* out);

  // The most plaintext bytes Peek yields.
  static constexpr size_t kPeekMax = 64;
  // The first `n` (at most kPeekMax) plaintext bytes of packet `pn` whose ciphertext
  // starts with `ciphertext`, from the cipher's keystream: nothing is authenticated, so
  // they only say where the payload would go, never what it holds.
  bool Peek(uint64_t pn, ByteView ciphertext, size_t n, uint8_t* out);
  // Decrypts `ciphertext` (tag included) into `outs` in turn (their sizes add up to the
  // plaintext's; none may overlap the input). On failure the outputs hold garbage.
  bool OpenScattered(uint64_t pn, ByteView header, ByteView ciphertext, std::span<const std::span<uint8_t>> outs);

 private:
  PacketKeys() = default;
  void Nonce(uint64_t pn, uint8_t out[12]) const;
  const tls::CipherSuiteInfo* suite_ = nullptr;
  Bytes secret_, key_;
  uint8_t iv_[12] = {0};
  std::unique_ptr<tls::Aead> aead_;
  std::shared_ptr<HeaderProtector> hp_;
  // Made on first use and keyed once for the life of these keys: the keystream of Peek
  // and the decryption of OpenScattered (EVP_CIPHER_CTX).
  void* keystream_ = nullptr;
  void* scatter_ = nullptr;
};

// The suite of the Initial packets: TLS_AES_128_GCM_SHA256.
const tls::CipherSuiteInfo& InitialSuite();
// The client's and the server's Initial secrets for the client's first Destination
// Connection ID.
std::pair<Bytes, Bytes> InitialSecrets(ByteView client_dcid);

// The Retry integrity tag (RFC 9001 section 5.8) over the Retry packet without its tag.
Bytes RetryIntegrityTag(ByteView original_dcid, ByteView retry_without_tag);

}  // namespace platform::quic
