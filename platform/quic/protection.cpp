/*
 * Turns traffic secrets into QUIC packet keys and uses them to seal, open and peek at packets. A
 * secret expands into a key, an IV and a header-protection key: the first two drive the AEAD, the
 * third a HeaderProtector that Next hands on to the following key phase. Seal, SealParts and Open
 * go through tls::Aead, while Peek and OpenScattered use OpenSSL contexts kept in the object.
 * Those contexts are reset per packet, so two such calls on one object must not overlap in time.
 */
#include "platform/quic/protection.h"

#include <openssl/evp.h>

#include <cstring>

namespace platform::quic {

namespace {

constexpr uint8_t kInitialSalt[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// Key and nonce are constants, so both ends can compute the Retry tag before they share any
// secret.
constexpr uint8_t kRetryKey[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

}  // namespace

base::Result<std::unique_ptr<HeaderProtector>> HeaderProtector::New(tls::AeadAlg alg, ByteView key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (alg) {
    case tls::AeadAlg::kAes128Gcm:
      cipher = EVP_aes_128_ecb();
      break;
    case tls::AeadAlg::kAes256Gcm:
      cipher = EVP_aes_256_ecb();
      break;
    case tls::AeadAlg::kChaCha20Poly1305:
      cipher = EVP_chacha20();
      break;
  }
  // EVP_EncryptInit_ex takes the key as a bare pointer and would read past a short one. AES-128
  // needs 16 bytes, the other two ciphers 32.
  if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) {
    return base::Fail("quic: header protection key of the wrong size");
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return base::Fail("quic: header protection setup failed");
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return std::unique_ptr<HeaderProtector>(new HeaderProtector(alg, ctx));
}

HeaderProtector::~HeaderProtector() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

bool HeaderProtector::Mask(const uint8_t sample[16], uint8_t mask[5]) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  uint8_t out[16];
  int n = 0;
  if (alg_ == tls::AeadAlg::kChaCha20Poly1305) {
    // The first four sample bytes are the block counter, the rest the nonce.
    static const uint8_t zeros[5] = {0};
    // The null cipher and key keep those set in New; only counter and nonce change. Without this,
    // the keystream would run on from the previous sample.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, sample) != 1) return false;
    if (EVP_EncryptUpdate(ctx, out, &n, zeros, 5) != 1) return false;
  } else {
    if (EVP_EncryptUpdate(ctx, out, &n, sample, 16) != 1) return false;
  }
  std::memcpy(mask, out, 5);
  return true;
}

base::Result<std::unique_ptr<PacketKeys>> PacketKeys::FromSecret(const tls::CipherSuiteInfo& suite, ByteView secret) {
  std::unique_ptr<PacketKeys> k(new PacketKeys());
  // Just the address is kept, so the suite must outlive these keys and those Next derives from
  // them.
  k->suite_ = &suite;
  k->secret_.assign(secret.begin(), secret.end());
  const size_t key_len = tls::AeadKeySize(suite.aead);
  k->key_ = tls::HkdfExpandLabel(suite.hash, secret, "quic key", {}, key_len);
  Bytes iv = tls::HkdfExpandLabel(suite.hash, secret, "quic iv", {}, 12);
  std::memcpy(k->iv_, iv.data(), 12);
  auto aead = tls::Aead::New(suite.aead, k->key_);
  if (!aead) return base::Fail(aead.error());
  k->aead_ = std::move(*aead);
  Bytes hp_key = tls::HkdfExpandLabel(suite.hash, secret, "quic hp", {}, key_len);
  auto hp = HeaderProtector::New(suite.aead, hp_key);
  // Wiped before the result is checked, so the copy here is cleared on failure too.
  tls::Wipe(hp_key);
  if (!hp) return base::Fail(hp.error());
  k->hp_ = std::move(*hp);
  return k;
}

// Each phase's secret is expanded from the one before, so phases can't be skipped. This object
// stays as it is and can still open late packets of its own phase.
base::Result<std::unique_ptr<PacketKeys>> PacketKeys::Next() const {
  Bytes next = tls::HkdfExpandLabel(suite_->hash, secret_, "quic ku", {}, secret_.size());
  std::unique_ptr<PacketKeys> k(new PacketKeys());
  k->suite_ = suite_;
  k->secret_ = std::move(next);
  k->key_ = tls::HkdfExpandLabel(suite_->hash, k->secret_, "quic key", {}, tls::AeadKeySize(suite_->aead));
  Bytes iv = tls::HkdfExpandLabel(suite_->hash, k->secret_, "quic iv", {}, 12);
  std::memcpy(k->iv_, iv.data(), 12);
  auto aead = tls::Aead::New(suite_->aead, k->key_);
  if (!aead) return base::Fail(aead.error());
  k->aead_ = std::move(*aead);
  // Header protection outlives a key update. Both phases share one context, freed with the last
  // PacketKeys that holds it, so their Mask calls must not overlap either.
  k->hp_ = hp_;
  return k;
}

PacketKeys::~PacketKeys() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(keystream_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(scatter_));
  tls::Wipe(secret_);
  tls::Wipe(key_);
}

// XORs the packet number, big-endian, into the last eight IV bytes: for 0x0102, out[11] is XORed
// with 0x02 and out[10] with 0x01. Different numbers thus give different nonces, and a number must
// never seal two different packets under the same keys.
void PacketKeys::Nonce(uint64_t pn, uint8_t out[12]) const {
  std::memcpy(out, iv_, 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
}

bool PacketKeys::Seal(uint64_t pn, ByteView header, uint8_t* payload, size_t len) {
  uint8_t nonce[12];
  Nonce(pn, nonce);
  const ByteView parts[1] = {ByteView(payload, len)};
  return aead_->Seal(ByteView(nonce, 12), header, parts, payload);
}

bool PacketKeys::SealParts(uint64_t pn, ByteView header, std::span<const ByteView> parts, uint8_t* out) {
  uint8_t nonce[12];
  Nonce(pn, nonce);
  return aead_->Seal(ByteView(nonce, 12), header, parts, out);
}

bool PacketKeys::Open(uint64_t pn, ByteView header, ByteView ciphertext, uint8_t* out) {
  if (ciphertext.size() < tls::kAeadTagSize) return false;
  uint8_t nonce[12];
  Nonce(pn, nonce);
  return aead_->Open(ByteView(nonce, 12), header, ciphertext, out);
}

bool PacketKeys::Peek(uint64_t pn, ByteView ciphertext, size_t n, uint8_t* out) {
  // The first bound protects the stack buffers below, the second the read of the ciphertext.
  if (n > kPeekMax || n > ciphertext.size()) return false;
  const tls::AeadAlg alg = suite_->aead;
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(keystream_);
  if (ctx == nullptr) {
    // AES-GCM encrypts with the counter blocks IV || 2, IV || 3, ... (a 96-bit IV makes
    // IV || 1 the tag's): their AES-ECB images are its keystream. ChaCha20-Poly1305
    // encrypts with the ChaCha20 blocks from counter 1 on.
    const EVP_CIPHER* cipher = alg == tls::AeadAlg::kAes128Gcm   ? EVP_aes_128_ecb()
                               : alg == tls::AeadAlg::kAes256Gcm ? EVP_aes_256_ecb()
                                                                 : EVP_chacha20();
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr || EVP_EncryptInit_ex(ctx, cipher, nullptr, key_.data(), nullptr) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      return false;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // Stored only once it is keyed, so a failed setup is tried again on the next call.
    keystream_ = ctx;
  }
  uint8_t nonce[12];
  Nonce(pn, nonce);
  uint8_t stream[kPeekMax];
  // Rounds up to whole blocks: 20 bytes need 2, and the maximum of 64 needs 4, which exactly fills
  // the buffers.
  const size_t blocks = (n + 15) / 16;
  int len = 0;
  if (alg == tls::AeadAlg::kChaCha20Poly1305) {
    uint8_t iv[16] = {1, 0, 0, 0};
    std::memcpy(iv + 4, nonce, 12);
    static const uint8_t zeros[kPeekMax] = {0};
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1) return false;
    if (EVP_EncryptUpdate(ctx, stream, &len, zeros, static_cast<int>(n)) != 1) return false;
  } else {
    uint8_t counters[kPeekMax];
    for (size_t b = 0; b < blocks; ++b) {
      uint8_t* c = counters + 16 * b;
      std::memcpy(c, nonce, 12);
      // The counter is big-endian and starts at 2: block 0 ends in 00 00 00 02, block 3 in 00 00
      // 00 05.
      const uint32_t i = static_cast<uint32_t>(b + 2);
      c[12] = static_cast<uint8_t>(i >> 24);
      c[13] = static_cast<uint8_t>(i >> 16);
      c[14] = static_cast<uint8_t>(i >> 8);
      c[15] = static_cast<uint8_t>(i);
    }
    if (EVP_EncryptUpdate(ctx, stream, &len, counters, static_cast<int>(16 * blocks)) != 1) return false;
  }
  for (size_t i = 0; i < n; ++i) out[i] = ciphertext[i] ^ stream[i];
  tls::Wipe(std::span<uint8_t>(stream, sizeof stream));
  return true;
}

bool PacketKeys::OpenScattered(uint64_t pn, ByteView header, ByteView ciphertext,
                               std::span<const std::span<uint8_t>> outs) {
  // Checked first, as the subtraction below would wrap around for a shorter input.
  if (ciphertext.size() < tls::kAeadTagSize) return false;
  const size_t len = ciphertext.size() - tls::kAeadTagSize;
  size_t total = 0;
  for (const auto& o : outs) total += o.size();
  if (total != len) return false;
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(scatter_);
  if (ctx == nullptr) {
    const EVP_CIPHER* cipher = suite_->aead == tls::AeadAlg::kAes128Gcm   ? EVP_aes_128_gcm()
                               : suite_->aead == tls::AeadAlg::kAes256Gcm ? EVP_aes_256_gcm()
                                                                          : EVP_chacha20_poly1305();
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr || EVP_DecryptInit_ex(ctx, cipher, nullptr, key_.data(), nullptr) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      return false;
    }
    scatter_ = ctx;
  }
  uint8_t nonce[12];
  Nonce(pn, nonce);
  int n = 0;
  // A new nonce restarts the AEAD state under the same key, dropping whatever an earlier call that
  // failed midway left behind.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (!header.empty() && EVP_DecryptUpdate(ctx, nullptr, &n, header.data(), static_cast<int>(header.size())) != 1) {
    return false;
  }
  size_t at = 0;
  for (const auto& o : outs) {
    // An empty span may hold a null pointer, and EVP takes a null output to mean associated data.
    if (o.empty()) continue;
    if (EVP_DecryptUpdate(ctx, o.data(), &n, ciphertext.data() + at, static_cast<int>(o.size())) != 1) return false;
    at += o.size();
  }
  uint8_t tag[tls::kAeadTagSize];
  std::memcpy(tag, ciphertext.data() + len, sizeof tag);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, sizeof tag, tag) != 1) return false;
  uint8_t final_block[16];
  // The tag is compared here, after the plaintext has been written: until this succeeds, nothing
  // in `outs` may be acted on.
  return EVP_DecryptFinal_ex(ctx, final_block, &n) == 1;
}

const tls::CipherSuiteInfo& InitialSuite() { return *tls::FindCipherSuite(tls::suite::kAes128GcmSha256); }

// Both ends derive the same pair from the connection ID alone. The client seals with the first
// secret and opens with the second; the server does the reverse.
std::pair<Bytes, Bytes> InitialSecrets(ByteView client_dcid) {
  const auto h = tls::HashAlg::kSha256;
  Bytes initial = tls::HkdfExtract(h, ByteView(kInitialSalt, 20), client_dcid);
  Bytes client = tls::HkdfExpandLabel(h, initial, "client in", {}, 32);
  Bytes server = tls::HkdfExpandLabel(h, initial, "server in", {}, 32);
  tls::Wipe(initial);
  return {std::move(client), std::move(server)};
}

// The tag covers a pseudo-packet that is never sent: one length byte, the original connection ID,
// then the Retry. This ties the Retry to the connection attempt it answers.
Bytes RetryIntegrityTag(ByteView original_dcid, ByteView retry_without_tag) {
  Bytes pseudo;
  pseudo.push_back(static_cast<uint8_t>(original_dcid.size()));
  tls::Append(pseudo, original_dcid);
  tls::Append(pseudo, retry_without_tag);
  auto aead = tls::Aead::New(tls::AeadAlg::kAes128Gcm, ByteView(kRetryKey, 16));
  // Sealing an empty plaintext yields just the tag, so 16 bytes are enough.
  Bytes tag(16);
  if (!aead) return tag;
  (*aead)->Seal(ByteView(kRetryNonce, 12), pseudo, {}, tag.data());
  return tag;
}

}  // namespace platform::quic
