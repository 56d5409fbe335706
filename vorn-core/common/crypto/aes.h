// Authenticated encryption: AES in Galois/counter mode with a 12-byte nonce and a 16-byte
// tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace vorn::crypto {

class AEAD {
 public:
  virtual ~AEAD() = default;
  virtual size_t NonceSize() const = 0;
  // Bytes the ciphertext is longer than the plaintext (the tag).
  virtual size_t Overhead() const = 0;
  // Encrypts `plaintext` and appends ciphertext and tag to `dst`. The nonce must have
  // NonceSize() bytes (anything else stops the program) and must never repeat for a key.
  // No input may point into `dst`, which may move.
  virtual void Seal(std::vector<uint8_t>& dst, std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                    std::span<const uint8_t> additional_data) const = 0;
  // Checks the tag and appends the plaintext to `dst`; on failure nothing is appended.
  virtual base::Result<void> Open(std::vector<uint8_t>& dst, std::span<const uint8_t> nonce,
                                  std::span<const uint8_t> ciphertext,
                                  std::span<const uint8_t> additional_data) const = 0;

  std::vector<uint8_t> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                            std::span<const uint8_t> additional_data = {}) const {
    std::vector<uint8_t> out;
    Seal(out, nonce, plaintext, additional_data);
    return out;
  }
  base::Result<std::vector<uint8_t>> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext,
                                          std::span<const uint8_t> additional_data = {}) const {
    std::vector<uint8_t> out;
    BASE_RETURN_IF_ERROR(Open(out, nonce, ciphertext, additional_data));
    return out;
  }
};

// AES-128, AES-192 or AES-256 by the key's length (16, 24 or 32 bytes) in GCM. Any other
// length is a programming error and stops the program. The cipher may be used from several
// tasks at once.
std::shared_ptr<AEAD> NewAesGcm(std::span<const uint8_t> key);

}  // namespace vorn::crypto
