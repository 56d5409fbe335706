/*
 * Seals and opens messages with AES-GCM through OpenSSL's EVP calls. The constructor loads the key
 * into two contexts, one per direction, and each call then sets only a fresh nonce. A context
 * carries state from the nonce through additional data and body to the tag, so its mutex is held
 * for that whole sequence; a seal and an open can still overlap. Wrong lengths and OpenSSL errors
 * stop the process, while a failed authentication is returned to the caller.
 */
#include "vorn-core/common/crypto/aes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "vorn-core/common/common.h"

namespace vorn::crypto {

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

class AesGcm final : public AEAD {
 public:
  explicit AesGcm(std::span<const uint8_t> key) {
    const EVP_CIPHER* cipher = nullptr;
    switch (key.size()) {
      case 16:
        cipher = EVP_aes_128_gcm();
        break;
      case 24:
        cipher = EVP_aes_192_gcm();
        break;
      case 32:
        cipher = EVP_aes_256_gcm();
        break;
      default:
        common::Panic("crypto/aes: invalid key size " + std::to_string(key.size()));
    }
    seal_.reset(EVP_CIPHER_CTX_new());
    open_.reset(EVP_CIPHER_CTX_new());
    // The nonce is left null here and supplied per message. GCM's default nonce length in OpenSSL
    // is 12 bytes, equal to kNonceSize, so no length has to be set.
    if (!seal_ || !open_ || EVP_EncryptInit_ex(seal_.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(open_.get(), cipher, nullptr, key.data(), nullptr) != 1) {
      common::Panic("crypto/aes: cannot set up AES-GCM");
    }
  }

  size_t NonceSize() const override { return kNonceSize; }
  size_t Overhead() const override { return kTagSize; }

  void Seal(std::vector<uint8_t>& dst, std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
            std::span<const uint8_t> aad) const override {
    CheckNonce(nonce);
    CheckLength(plaintext.size());
    CheckLength(aad.size());
    const size_t at = dst.size();
    dst.resize(at + plaintext.size() + kTagSize);
    // Taken after the resize, which may move the data. With 1 byte in dst and 16 of plaintext, out
    // starts at 1 and the tag at 17.
    uint8_t* out = dst.data() + at;
    std::lock_guard lk(seal_mu_);
    EVP_CIPHER_CTX* c = seal_.get();
    int n = 0;
    // Null cipher and key keep those set by the constructor.
    bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1;
    // A null output marks the input as additional data, which must go in before the plaintext.
    if (ok && !aad.empty()) ok = EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && !plaintext.empty()) {
      ok = EVP_EncryptUpdate(c, out, &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
    }
    ok = ok && EVP_EncryptFinal_ex(c, out + plaintext.size(), &n) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize, out + plaintext.size()) == 1;
    if (!ok) common::Panic("crypto/aes: GCM encryption failed");
  }

  base::Result<void> Open(std::vector<uint8_t>& dst, std::span<const uint8_t> nonce,
                          std::span<const uint8_t> ciphertext, std::span<const uint8_t> aad) const override {
    CheckNonce(nonce);
    // Must come before the subtraction below, which would wrap around for fewer than 16 bytes.
    if (ciphertext.size() < kTagSize) return base::Fail(AuthFailed());
    CheckLength(ciphertext.size());
    CheckLength(aad.size());
    const size_t body = ciphertext.size() - kTagSize;
    // GCM yields plaintext before the tag is checked, so it stays in this buffer until then and
    // dst is untouched on failure.
    std::vector<uint8_t> plain(body);
    bool authentic = false;
    {
      std::lock_guard lk(open_mu_);
      EVP_CIPHER_CTX* c = open_.get();
      int n = 0;
      bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1;
      if (ok && !aad.empty()) ok = EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
      if (ok && body > 0) ok = EVP_DecryptUpdate(c, plain.data(), &n, ciphertext.data(), static_cast<int>(body)) == 1;
      uint8_t tag[kTagSize];
      // The control call takes a non-const pointer, so the tag is copied out of the input.
      std::copy_n(ciphertext.data() + body, kTagSize, tag);
      ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
      if (!ok) common::Panic("crypto/aes: GCM decryption failed");
      uint8_t last[16];
      // The tag is compared here, so a failure means forged or damaged input and not a broken
      // setup.
      authentic = EVP_DecryptFinal_ex(c, last, &n) == 1;
    }
    if (!authentic) {
      OPENSSL_cleanse(plain.data(), plain.size());
      return base::Fail(AuthFailed());
    }
    dst.insert(dst.end(), plain.begin(), plain.end());
    return base::Ok();
  }

 private:
  static base::Error AuthFailed() { return base::Error::New("cipher: message authentication failed"); }
  static void CheckNonce(std::span<const uint8_t> nonce) {
    if (nonce.size() != kNonceSize) common::Panic("crypto/aes: incorrect nonce length given to GCM");
  }
  static void CheckLength(size_t n) {
    // EVP lengths are int; the margin leaves room for the tag as well.
    if (n > static_cast<size_t>(INT_MAX) - kTagSize) common::Panic("crypto/aes: message too large for GCM");
  }

  CtxPtr seal_;
  CtxPtr open_;
  mutable std::mutex seal_mu_;
  mutable std::mutex open_mu_;
};

}  // namespace

std::shared_ptr<AEAD> NewAesGcm(std::span<const uint8_t> key) { return std::make_shared<AesGcm>(key); }

}  // namespace vorn::crypto
