/*
 * Wraps libcrypto for the TLS client: hashes and MACs, the key derivation of TLS 1.2 and 1.3,
 * record encryption, X25519 agreement and the check of the server's signature. The derivations all
 * end in HmacTo, which reuses MAC contexts held per thread. Records go through Aead, which uses
 * either EVP or the provider's own cipher functions, the latter only after a comparison of both
 * made once per process and algorithm. Errors returned as results carry the alert for the peer,
 * Seal and Open answer with a bool, and a failing random source or MAC ends the process.
 */
#include "platform/tls/crypto.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/tls/errors.h"
#include "platform/tls/leaf.h"
#include "platform/tls/protocol.h"

namespace platform::tls {

namespace {

// Whatever is not SHA-256 is taken as SHA-384, here and in HashSize; a further hash would have to
// be added in both.
const EVP_MD* Md(HashAlg h) { return h == HashAlg::kSha256 ? EVP_sha256() : EVP_sha384(); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Computes the shared secret of two keys that stay with the caller. The first EVP_PKEY_derive,
// without a buffer, only asks for the size. A failure is blamed on the server's share, hence the
// illegal_parameter alert.
base::Result<Bytes> Derive(EVP_PKEY* own, EVP_PKEY* peer) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0) {
    return base::Fail(AlertError(Alert::kIllegalParameter, "invalid key share from the server"));
  }
  Bytes out(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0) {
    return base::Fail(AlertError(Alert::kIllegalParameter, "invalid key share from the server"));
  }
  // The size asked for first is an upper bound; the second call sets len to the bytes really
  // written.
  out.resize(len);
  return out;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The returned objects belong to libcrypto and are not freed.
const EVP_CIPHER* Cipher(AeadAlg a) {
  switch (a) {
    case AeadAlg::kAes128Gcm:
      return EVP_aes_128_gcm();
    case AeadAlg::kAes256Gcm:
      return EVP_aes_256_gcm();
    case AeadAlg::kChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

}  // namespace

void SystemRandom(std::span<uint8_t> out) {
  if (out.empty()) return;
  // There is no way to go on without random bytes: keys made from an unfilled buffer would be
  // predictable. The size has to fit an int.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) abort();
}

size_t HashSize(HashAlg h) { return h == HashAlg::kSha256 ? 32 : 48; }

Bytes Hash(HashAlg h, ByteView data) {
  Bytes out(HashSize(h));
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, Md(h), nullptr);
  return out;
}

namespace {

// One HMAC context per thread for each of SHA-256, SHA-384 and SHA-512, made on first use
// and keyed afresh for each MAC. The one-shot HMAC() fetches the MAC and its digest and
// builds and frees a context every time; a TLS 1.3 handshake makes some forty MACs.
class ThreadMacs {
 public:
  // Runs when the thread ends. Slots that were never used are null, which EVP_MAC_CTX_free
  // accepts.
  ~ThreadMacs() {
    for (EVP_MAC_CTX* c : ctx_) EVP_MAC_CTX_free(c);
  }
  // The size of the output picks the digest: 32 bytes mean SHA-256, 48 SHA-384 and 64 SHA-512. Any
  // other size is a caller's mistake and aborts. The context stays owned by this object.
  EVP_MAC_CTX* For(size_t out_size) {
    const int i = out_size == 32 ? 0 : out_size == 48 ? 1 : out_size == 64 ? 2 : -1;
    if (i < 0) abort();
    if (!ctx_[i]) ctx_[i] = Make(i);
    return ctx_[i];
  }

 private:
  static EVP_MAC_CTX* Make(int i) {
    // Fetched once and shared by the contexts of all threads; it is never freed.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) abort();
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    static const char* const kDigests[] = {"SHA256", "SHA384", "SHA512"};
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kDigests[i]), 0),
        OSSL_PARAM_construct_end()};
    // The digest is set only here. Later inits pass a key and no parameters, and the context keeps
    // its digest.
    if (!c || EVP_MAC_CTX_set_params(c, params) != 1) abort();
    return c;
  }
  EVP_MAC_CTX* ctx_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace

// Computes one MAC over the parts as if they were joined, without joining them. The size of `out`
// selects the hash. `out` may overlap a part, since it is written only after all parts have been
// read; HkdfExpand uses this for its chained block.
void HmacTo(ByteView key, std::initializer_list<ByteView> parts, std::span<uint8_t> out) {
  thread_local ThreadMacs macs;
  EVP_MAC_CTX* c = macs.For(out.size());
  // A null key would keep the previous one: an empty key is given as an empty array.
  static const uint8_t kEmpty = 0;
  size_t n = 0;
  if (EVP_MAC_init(c, key.empty() ? &kEmpty : key.data(), key.size(), nullptr) != 1) abort();
  for (ByteView p : parts) {
    // An empty part adds nothing and may have a null pointer, so it is skipped.
    if (!p.empty() && EVP_MAC_update(c, p.data(), p.size()) != 1) abort();
  }
  if (EVP_MAC_final(c, out.data(), &n, out.size()) != 1 || n != out.size()) abort();
}

Bytes Hmac(HashAlg h, ByteView key, ByteView data) {
  Bytes out(HashSize(h));
  HmacTo(key, {data}, out);
  return out;
}

Bytes HkdfExtract(HashAlg h, ByteView salt, ByteView ikm) {
  static const uint8_t kZeros[48] = {};
  // HKDF puts a string of zeros as long as the hash in place of a missing salt. The array has 48
  // bytes, enough for the larger hash.
  if (salt.empty()) salt = ByteView(kZeros, HashSize(h));
  return Hmac(h, salt, ikm);
}

// Each block is the MAC of the block before it, the info and a counter starting at 1. For 80 bytes
// with SHA-256 three blocks are made, and 32, 32 and 16 bytes are taken from them.
Bytes HkdfExpand(HashAlg h, ByteView prk, ByteView info, size_t length) {
  const size_t hs = HashSize(h);
  if (length > 255 * hs) abort();  // RFC 5869's bound; every caller asks for far less
  Bytes out(length);
  uint8_t t[48];
  size_t at = 0;
  // At the largest length allowed the counter reaches 255 with the last block; it wraps after
  // that, but then the output is full and the loop ends.
  for (uint8_t counter = 1; at < length; ++counter) {
    // The first block has no predecessor, so the buffer is not read before it is written.
    const ByteView prev(t, counter == 1 ? 0 : hs);
    HmacTo(prk, {prev, info, ByteView(&counter, 1)}, std::span<uint8_t>(t, hs));
    const size_t take = std::min(hs, length - at);
    std::memcpy(out.data() + at, t, take);
    at += take;
  }
  // The last block may hold key bytes beyond those returned, so it does not stay on the stack.
  Wipe(std::span<uint8_t>(t, hs));
  return out;
}

Bytes HkdfExpandLabel(HashAlg h, ByteView secret, std::string_view label, ByteView context, size_t length) {
  // HkdfLabel: the length, then "tls13 " and the label, then the context, each of the last
  // two behind a one-byte length; on the stack, as both are at most 255 bytes.
  constexpr std::string_view kPrefix = "tls13 ";
  uint8_t info[2 + 1 + 255 + 1 + 255];
  const size_t label_len = kPrefix.size() + label.size();
  // These checks must come before any copy: the array has room for exactly the largest label and
  // context, and the length is written in two bytes.
  if (label_len > 255 || context.size() > 255 || length > 0xffff) abort();
  // For the label "key", an empty context and a length of 16 this builds 13 bytes: 0, 16, then 9
  // and the nine characters "tls13 key", then 0 for the context.
  size_t n = 0;
  info[n++] = static_cast<uint8_t>(length >> 8);
  info[n++] = static_cast<uint8_t>(length);
  info[n++] = static_cast<uint8_t>(label_len);
  std::memcpy(info + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  // An empty view may have a null pointer, which memcpy must not be given even for no bytes.
  if (!label.empty()) std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = static_cast<uint8_t>(context.size());
  if (!context.empty()) std::memcpy(info + n, context.data(), context.size());
  n += context.size();
  return HkdfExpand(h, secret, ByteView(info, n), length);
}

// Takes the finished hash of the handshake messages, not the messages. The secret is as long as
// the hash, so it can serve as input to the next derivation.
Bytes DeriveSecret(HashAlg h, ByteView secret, std::string_view label, ByteView transcript_hash) {
  return HkdfExpandLabel(h, secret, label, transcript_hash, HashSize(h));
}

// The PRF of TLS 1.2. A chain A(1), A(2) and so on is made by repeated MACs, and each output block
// is the MAC of A(i) followed by label and seed. With SHA-256 a length of 48 takes two blocks, 64
// bytes, of which the last 16 are cut off.
Bytes Prf12(HashAlg h, ByteView secret, std::string_view label, ByteView seed, size_t length) {
  Bytes label_seed(label.begin(), label.end());
  Append(label_seed, seed);
  Bytes out;
  Bytes a = Hmac(h, secret, label_seed);  // A(1)
  while (out.size() < length) {
    // A copy, because the chain value itself is needed unchanged for the next A(i).
    Bytes in = a;
    Append(in, label_seed);
    Append(out, Hmac(h, secret, in));
    a = Hmac(h, secret, a);
  }
  out.resize(length);
  return out;
}

// The context is held as a void pointer, so each use casts it back; this object owns it.
RunningHash::RunningHash(HashAlg h) : alg_(h), ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), Md(h), nullptr);
}
RunningHash::~RunningHash() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void RunningHash::Update(ByteView data) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()); }
Bytes RunningHash::Current() const {
  // Finishing a digest uses its context up. The copy is finished instead, so Update can go on and
  // the hash can be taken at several points of the handshake.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_));
  Bytes out(HashSize(alg_));
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy, out.data(), &n);
  EVP_MD_CTX_free(copy);
  return out;
}

// AES-128-GCM has the only 16-byte key; AES-256-GCM and ChaCha20-Poly1305 both take 32.
size_t AeadKeySize(AeadAlg a) { return a == AeadAlg::kAes128Gcm ? 16 : 32; }

// The cipher functions of the provider that serves an algorithm. A record through EVP
// pays for the interface's checks on every init, update and final and for building the
// parameters of each tag it sets or gets: on a 16 KiB record that is about 4% of the
// decryption itself. The provider's functions do the same work without it.
struct Aead::Direct {
  EVP_CIPHER* cipher = nullptr;  // held for the life of the process: it keeps the provider loaded
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_params = nullptr;

  // Writes the ciphertext of all parts and of `tail`, then the tag, so `out` needs room for their
  // sum plus kAeadTagSize. The order is fixed: nonce, associated data, plaintext, final, tag.
  // After false, `out` may be partly written and must not be used.
  bool Seal(void* c, ByteView nonce, ByteView aad, std::span<const ByteView> parts, uint8_t* out, ByteView tail) const {
    size_t n = 0;
    // The null key leaves the key set by Context in place; only the nonce changes from message to
    // message.
    if (einit(c, nullptr, 0, nonce.data(), nonce.size(), nullptr) != 1) return false;
    // A null output marks the input as associated data: it is authenticated but not encrypted.
    if (!aad.empty() && update(c, nullptr, &n, aad.size(), aad.data(), aad.size()) != 1) return false;
    size_t at = 0;
    for (ByteView p : parts) {
      if (p.empty()) continue;
      if (update(c, out + at, &n, p.size(), p.data(), p.size()) != 1) return false;
      at += n;
    }
    if (!tail.empty()) {
      if (update(c, out + at, &n, tail.size(), tail.data(), tail.size()) != 1) return false;
      at += n;
    }
    // These ciphers give out no bytes at the end; the buffer only gives the function a valid place
    // to write.
    uint8_t scratch[kAeadTagSize];
    if (final(c, scratch, &n, sizeof scratch) != 1) return false;
    // The tag exists only after final, and it goes right behind the ciphertext.
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + at, kAeadTagSize),
                            OSSL_PARAM_construct_end()};
    return get_params(c, params) == 1;
  }

  // The first `split` bytes of plaintext go to `out` and the others to `rest`: 37 bytes with a
  // split of 16 give 16 and 21. The caller has checked that the input holds at least a tag; a
  // shorter one would make `len` wrap around. Plaintext is written before the tag is checked, so
  // after false both buffers must be discarded.
  bool Open(void* c, ByteView nonce, ByteView aad, ByteView ciphertext, uint8_t* out, size_t split,
            uint8_t* rest) const {
    const size_t len = ciphertext.size() - kAeadTagSize;
    const size_t head = std::min(len, split);
    // The nonce and the expected tag in one call.
    uint8_t tag[kAeadTagSize];
    // Copied because the parameter takes a pointer to non-const data.
    std::memcpy(tag, ciphertext.data() + len, kAeadTagSize);
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize),
                            OSSL_PARAM_construct_end()};
    size_t n = 0;
    if (dinit(c, nullptr, 0, nonce.data(), nonce.size(), params) != 1) return false;
    if (!aad.empty() && update(c, nullptr, &n, aad.size(), aad.data(), aad.size()) != 1) return false;
    if (head > 0 && update(c, out, &n, head, ciphertext.data(), head) != 1) return false;
    if (len > head && update(c, rest, &n, len - head, ciphertext.data() + head, len - head) != 1) return false;
    uint8_t scratch[kAeadTagSize];
    // Final compares the tag, so this result alone says whether the message is authentic.
    return final(c, scratch, &n, sizeof scratch) == 1;
  }
};

namespace {

const char* CipherName(AeadAlg a) {
  switch (a) {
    case AeadAlg::kAes128Gcm:
      return "AES-128-GCM";
    case AeadAlg::kAes256Gcm:
      return "AES-256-GCM";
    case AeadAlg::kChaCha20Poly1305:
      return "ChaCha20-Poly1305";
  }
  return "";
}

// Providers list all names of an algorithm in one string, separated by colons. Whole names are
// compared without regard to case, so a name that is only the beginning of another does not match.
bool HasName(std::string_view names, std::string_view name) {
  while (!names.empty()) {
    const size_t end = std::min(names.find(':'), names.size());
    const std::string_view one = names.substr(0, end);
    if (one.size() == name.size() && OPENSSL_strncasecmp(one.data(), name.data(), name.size()) == 0) return true;
    // After the last name there is no colon to skip; the min keeps the step within the string, and
    // the loop ends on an empty rest.
    names.remove_prefix(std::min(end + 1, names.size()));
  }
  return false;
}

// The direct functions for `alg` from the provider that EVP would use for it; nullptr when
// they cannot be found.
const Aead::Direct* FindDirect(AeadAlg alg) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, CipherName(alg), nullptr);
  if (cipher == nullptr) return nullptr;
  const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(cipher);
  int no_cache = 0;
  const OSSL_ALGORITHM* algs = prov ? OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_cache) : nullptr;
  // A set no_cache means that the provider does not want the answer kept, while these functions
  // are to be kept for the whole process.
  if (algs == nullptr || no_cache != 0) {
    if (algs != nullptr) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
    EVP_CIPHER_free(cipher);
    return nullptr;
  }
  auto d = std::make_unique<Aead::Direct>();
  d->cipher = cipher;
  d->provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
  // Both tables end with a marker entry instead of a count: a null name here, a zero function id
  // in the inner loop.
  for (const OSSL_ALGORITHM* a = algs; a->algorithm_names != nullptr; ++a) {
    if (!HasName(a->algorithm_names, CipherName(alg))) continue;
    for (const OSSL_DISPATCH* f = a->implementation; f->function_id != 0; ++f) {
      switch (f->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX:
          d->newctx = OSSL_FUNC_cipher_newctx(f);
          break;
        case OSSL_FUNC_CIPHER_FREECTX:
          d->freectx = OSSL_FUNC_cipher_freectx(f);
          break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
          d->einit = OSSL_FUNC_cipher_encrypt_init(f);
          break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT:
          d->dinit = OSSL_FUNC_cipher_decrypt_init(f);
          break;
        case OSSL_FUNC_CIPHER_UPDATE:
          d->update = OSSL_FUNC_cipher_update(f);
          break;
        case OSSL_FUNC_CIPHER_FINAL:
          d->final = OSSL_FUNC_cipher_final(f);
          break;
        case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
          d->get_params = OSSL_FUNC_cipher_get_ctx_params(f);
          break;
        default:
          break;
      }
    }
    // The first entry with the right name is used and the search ends, even if it lacks some of
    // the functions.
    break;
  }
  // Returns the table, not the functions: their code stays loaded because the cipher still holds
  // the provider.
  OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
  // All seven are called without a further check, so a set with one missing is given up and EVP is
  // used.
  if (!d->newctx || !d->freectx || !d->einit || !d->dinit || !d->update || !d->final || !d->get_params) {
    EVP_CIPHER_free(cipher);
    return nullptr;
  }
  // Never freed: any Aead made later may point to it.
  return d.release();
}

}  // namespace

// Seals and opens one message through both paths, with a tag, an AAD, a plaintext in two
// parts and an opening split in two, and checks that a changed byte fails: the direct path
// is used only where it gives what EVP gives.
bool Aead::Agrees(AeadAlg alg, const Direct* d) {
  if (d == nullptr) return false;
  uint8_t key[32], nonce[12], aad[5], plain[37];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < sizeof nonce; ++i) nonce[i] = static_cast<uint8_t>(i * 3 + 2);
  for (size_t i = 0; i < sizeof aad; ++i) aad[i] = static_cast<uint8_t>(0x17 + i);
  for (size_t i = 0; i < sizeof plain; ++i) plain[i] = static_cast<uint8_t>(i * 11);
  const ByteView k(key, AeadKeySize(alg));
  // NewOn and not New: New would call CheckedDirect again while its static is still being
  // initialized by this very check.
  auto direct = NewOn(alg, k, d);
  auto evp = NewOn(alg, k, nullptr);
  if (!direct || !evp) return false;
  const ByteView parts[2] = {ByteView(plain, 20), ByteView(plain + 20, sizeof plain - 20)};
  uint8_t a[sizeof plain + kAeadTagSize], b[sizeof a], opened[sizeof plain];
  for (int round = 0; round < 2; ++round) {  // the second round reuses the contexts
    // The nonce differs between the rounds, because a nonce must not be used twice under one key
    // for different messages.
    nonce[11] = static_cast<uint8_t>(round);
    if (!(*direct)->Seal(ByteView(nonce), ByteView(aad), parts, a) ||
        !(*evp)->Seal(ByteView(nonce), ByteView(aad), parts, b) || std::memcmp(a, b, sizeof a) != 0) {
      return false;
    }
    std::memset(opened, 0, sizeof opened);
    // The split of 16 falls inside the first part of 20, and `rest` points right behind it, so the
    // pieces form one plaintext of 37 bytes to compare.
    if (!(*direct)->Open(ByteView(nonce), ByteView(aad), ByteView(a), opened, 16, opened + 16) ||
        std::memcmp(opened, plain, sizeof plain) != 0) {
      return false;
    }
    // One changed bit in the tag must make the opening fail. It is then changed back, so that the
    // next check fails for the associated data alone.
    a[sizeof a - 1] ^= 1;
    if ((*direct)->Open(ByteView(nonce), ByteView(aad), ByteView(a), opened)) return false;
    a[sizeof a - 1] ^= 1;
    aad[0] ^= 1;
    if ((*direct)->Open(ByteView(nonce), ByteView(aad), ByteView(a), opened)) return false;
    aad[0] ^= 1;
  }
  return true;
}

// Per algorithm, once per process: the direct functions where they agree with EVP.
const Aead::Direct* Aead::CheckedDirect(AeadAlg alg) {
  // Initialized on the first call, with other threads waiting until it is done. The entries must
  // stand in the order of the AeadAlg values, which serve as the index.
  static const Direct* const found[3] = {
      [] {
        const Direct* d = FindDirect(AeadAlg::kAes128Gcm);
        return Agrees(AeadAlg::kAes128Gcm, d) ? d : nullptr;
      }(),
      [] {
        const Direct* d = FindDirect(AeadAlg::kAes256Gcm);
        return Agrees(AeadAlg::kAes256Gcm, d) ? d : nullptr;
      }(),
      [] {
        const Direct* d = FindDirect(AeadAlg::kChaCha20Poly1305);
        return Agrees(AeadAlg::kChaCha20Poly1305, d) ? d : nullptr;
      }(),
  };
  return found[static_cast<int>(alg)];
}

// A caller that asks for the direct path gets EVP without notice where the direct functions are
// missing or disagree; the results are the same.
base::Result<std::unique_ptr<Aead>> Aead::New(AeadAlg alg, ByteView key, Path path) {
  return NewOn(alg, key, path == Path::kDirect ? CheckedDirect(alg) : nullptr);
}

base::Result<std::unique_ptr<Aead>> Aead::NewOn(AeadAlg alg, ByteView key, const Direct* direct) {
  // The constructor copies as many bytes as the key has, so a wrong size has to be stopped here.
  if (key.size() != AeadKeySize(alg)) return base::Fail(AlertError(Alert::kInternalError, "bad AEAD key size"));
  return std::unique_ptr<Aead>(new Aead(alg, direct, key));
}

Aead::Aead(AeadAlg alg, const Direct* direct, ByteView key) : alg_(alg), direct_(direct) {
  std::memcpy(key_.data(), key.data(), key.size());
}

// Makes the context for one direction on first use and keeps it with its key set; an Aead that
// only seals never builds the other. After a failure the slot stays null and the next call tries
// again. There is no lock, so one direction must not be used by two threads at once.
void* Aead::Context(bool encrypt) {
  void*& slot = encrypt ? enc_ : dec_;
  if (slot != nullptr) return slot;
  const size_t key_size = AeadKeySize(alg_);
  if (direct_ != nullptr) {
    void* c = direct_->newctx(direct_->provctx);
    if (c == nullptr) return nullptr;
    // Only the key is set here; the nonce comes with each message.
    const int ok = encrypt ? direct_->einit(c, key_.data(), key_size, nullptr, 0, nullptr)
                           : direct_->dinit(c, key_.data(), key_size, nullptr, 0, nullptr);
    if (ok != 1) {
      direct_->freectx(c);
      return nullptr;
    }
    slot = c;
    return slot;
  }
  // The steps have an order: the nonce length can be set only once the cipher is known, and the
  // key follows in a second init.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  if (!c || EVP_CipherInit_ex(c.get(), Cipher(alg_), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(c.get(), nullptr, nullptr, key_.data(), nullptr, encrypt ? 1 : 0) != 1) {
    return nullptr;
  }
  slot = c.release();
  return slot;
}

Aead::~Aead() {
  OPENSSL_cleanse(key_.data(), key_.size());
  // A context must go back to the functions that made it. direct_ does not change during the
  // object's life, so it tells which kind both slots hold.
  if (direct_ != nullptr) {
    if (enc_ != nullptr) direct_->freectx(enc_);
    if (dec_ != nullptr) direct_->freectx(dec_);
    return;
  }
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
}

// Encrypts the parts and then `tail` as one message. `out` needs kAeadTagSize bytes more than the
// plaintext. The caller must use a new nonce for each message under a key: repeating one breaks
// the protection of both ciphers.
bool Aead::Seal(ByteView nonce, ByteView aad, std::span<const ByteView> parts, uint8_t* out, ByteView tail) {
  if (nonce.size() != kAeadNonceSize) return false;
  void* ctx = Context(true);
  if (ctx == nullptr) return false;
  if (direct_ != nullptr) return direct_->Seal(ctx, nonce, aad, parts, out, tail);
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx);
  int n = 0;
  // Cipher and key are passed as null and stay as Context set them; only the nonce is new.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  size_t at = 0;
  // Treats `tail` as a second group with one member, so a single loop handles both.
  const std::span<const ByteView> groups[2] = {parts, std::span<const ByteView>(&tail, 1)};
  for (std::span<const ByteView> group : groups) {
    for (ByteView q : group) {
      if (q.empty()) continue;
      if (EVP_EncryptUpdate(c, out + at, &n, q.data(), static_cast<int>(q.size())) != 1) return false;
      at += static_cast<size_t>(n);
    }
  }
  if (EVP_EncryptFinal_ex(c, out + at, &n) != 1) return false;
  at += static_cast<size_t>(n);
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + at) == 1;
}

bool Aead::Open(ByteView nonce, ByteView aad, ByteView ciphertext, uint8_t* out) {
  // With the largest possible split all plaintext goes to `out`, and the null `rest` is never
  // touched.
  return Open(nonce, aad, ciphertext, out, SIZE_MAX, nullptr);
}

bool Aead::Open(ByteView nonce, ByteView aad, ByteView ciphertext, uint8_t* out, size_t split, uint8_t* rest) {
  // An input of exactly the tag's size is valid and stands for an empty plaintext. The check also
  // protects the subtraction below and in Direct::Open.
  if (ciphertext.size() < kAeadTagSize || nonce.size() != kAeadNonceSize) return false;
  void* ctx = Context(false);
  if (ctx == nullptr) return false;
  if (direct_ != nullptr) return direct_->Open(ctx, nonce, aad, ciphertext, out, split, rest);
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx);
  const size_t len = ciphertext.size() - kAeadTagSize;
  const size_t head = std::min(len, split);
  int n = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  // AES-GCM and ChaCha20-Poly1305 are stream ciphers: every update returns all its bytes.
  if (head > 0 && EVP_DecryptUpdate(c, out, &n, ciphertext.data(), static_cast<int>(head)) != 1) return false;
  if (len > head && EVP_DecryptUpdate(c, rest, &n, ciphertext.data() + head, static_cast<int>(len - head)) != 1) {
    return false;
  }
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, ciphertext.data() + len, kAeadTagSize);
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) return false;
  uint8_t final_block[16];
  // The tag is compared here. The plaintext has already been written by then, so the caller must
  // not use it after false.
  return EVP_DecryptFinal_ex(c, final_block, &n) == 1;
}

namespace {

// The last raw public key of each kind imported on this thread: a client dials the same
// server over and over, whose configured X25519 key and whose throw-away certificate's
// Ed25519 key stay the same, and libcrypto's import (a provider look-up and the key's
// set-up) then runs once instead of once per connection.
EVP_PKEY* CachedPublicKey(int type, ByteView raw) {
  struct Slot {
    int type = 0;
    uint8_t raw[32] = {0};
    PkeyPtr key;
  };
  thread_local Slot slots[2];
  if (raw.size() != 32) return nullptr;
  Slot& s = slots[type == EVP_PKEY_ED25519 ? 1 : 0];
  // Checked against the key pointer first, because a failed import leaves the slot with its bytes
  // filled in but no key; the next call then tries the import again.
  if (s.key && s.type == type && std::memcmp(s.raw, raw.data(), 32) == 0) return s.key.get();
  s.key.reset(EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), 32));
  s.type = type;
  std::memcpy(s.raw, raw.data(), 32);
  return s.key.get();
}

}  // namespace

base::Result<Bytes> X25519PublicKey(ByteView private_key) {
  if (private_key.size() != 32)
    return base::Fail(AlertError(Alert::kInternalError, "X25519 private key must be 32 bytes"));
  PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  Bytes pub(32);
  size_t n = 32;
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &n) != 1) {
    return base::Fail(AlertError(Alert::kInternalError, "X25519 key setup failed"));
  }
  return pub;
}

// Imports the private key once and keeps it with its public half, so that a later Derive needs to
// import only the peer's key.
base::Result<X25519Key> X25519Key::FromPrivate(ByteView private_key) {
  if (private_key.size() != 32)
    return base::Fail(AlertError(Alert::kInternalError, "X25519 private key must be 32 bytes"));
  PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  X25519Key out;
  size_t n = 32;
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), out.pub_, &n) != 1) {
    return base::Fail(AlertError(Alert::kInternalError, "X25519 key setup failed"));
  }
  // Ownership passes to the object, whose destructor frees the key.
  out.key_ = k.release();
  return out;
}

// The source loses its key, so only one object frees it; a derivation on the source afterwards
// returns an error.
X25519Key::X25519Key(X25519Key&& o) noexcept : key_(std::exchange(o.key_, nullptr)) { std::memcpy(pub_, o.pub_, 32); }

X25519Key& X25519Key::operator=(X25519Key&& o) noexcept {
  // Without this check a move onto itself would free the key and lose it.
  if (this != &o) {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
    key_ = std::exchange(o.key_, nullptr);
    std::memcpy(pub_, o.pub_, 32);
  }
  return *this;
}

X25519Key::~X25519Key() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

base::Result<Bytes> X25519Key::Derive(ByteView peer_public) const {
  if (peer_public.size() != 32)
    return base::Fail(AlertError(Alert::kIllegalParameter, "X25519 share must be 32 bytes"));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  if (!key_ || !peer) return base::Fail(AlertError(Alert::kIllegalParameter, "invalid X25519 share"));
  // libcrypto refuses the all-zero output of a low-order point (RFC 7748 section 6.1).
  auto s = platform::tls::Derive(static_cast<EVP_PKEY*>(key_), peer.get());
  if (!s) return base::Fail(AlertError(Alert::kIllegalParameter, "invalid X25519 share"));
  return s;
}

// Same result as Derive, but the peer's key comes from this thread's cache. It pays off only for a
// peer key that comes again: each new one replaces the last.
base::Result<Bytes> X25519Key::DeriveWithKnownPeer(ByteView peer_public) const {
  if (peer_public.size() != 32)
    return base::Fail(AlertError(Alert::kIllegalParameter, "X25519 share must be 32 bytes"));
  EVP_PKEY* peer = CachedPublicKey(EVP_PKEY_X25519, peer_public);
  if (!key_ || !peer) return base::Fail(AlertError(Alert::kIllegalParameter, "invalid X25519 share"));
  // Qualified because the member function Derive hides the free one inside this class.
  auto s = platform::tls::Derive(static_cast<EVP_PKEY*>(key_), peer);
  if (!s) return base::Fail(AlertError(Alert::kIllegalParameter, "invalid X25519 share"));
  return s;
}

// For a single use: both keys are imported and freed within the call. A private key of the wrong
// size is an internal error, a wrong share the server's.
base::Result<Bytes> X25519(ByteView private_key, ByteView peer_public) {
  if (private_key.size() != 32)
    return base::Fail(AlertError(Alert::kInternalError, "X25519 private key must be 32 bytes"));
  if (peer_public.size() != 32)
    return base::Fail(AlertError(Alert::kIllegalParameter, "X25519 share must be 32 bytes"));
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  if (!own || !peer) return base::Fail(AlertError(Alert::kIllegalParameter, "invalid X25519 share"));
  // libcrypto refuses the all-zero output of a low-order point (RFC 7748 section 6.1).
  auto s = Derive(own.get(), peer.get());
  if (!s) return base::Fail(AlertError(Alert::kIllegalParameter, "invalid X25519 share"));
  return s;
}

// These are the schemes that VerifySignature has a case for; the two lists must change together.
// Being listed does not mean a scheme is allowed in TLS 1.3, which VerifySignature decides by its
// own flag.
bool IsSupportedSignatureScheme(uint16_t s) {
  switch (s) {
    case sig::kRsaPkcs1Sha1:
    case sig::kEcdsaSha1:
    case sig::kRsaPkcs1Sha256:
    case sig::kRsaPkcs1Sha384:
    case sig::kRsaPkcs1Sha512:
    case sig::kEcdsaSecp256r1Sha256:
    case sig::kEcdsaSecp384r1Sha384:
    case sig::kEcdsaSecp521r1Sha512:
    case sig::kRsaPssRsaeSha256:
    case sig::kRsaPssRsaeSha384:
    case sig::kRsaPssRsaeSha512:
    case sig::kEd25519:
    case sig::kEd448:
    case sig::kRsaPssPssSha256:
    case sig::kRsaPssPssSha384:
    case sig::kRsaPssPssSha512:
      return true;
    default:
      return false;
  }
}

base::Result<CertKeyType> CertificateKeyType(ByteView cert_der) {
  // d2i_X509 moves the pointer it is given, so it gets a copy.
  const uint8_t* p = cert_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())),
                                                   X509_free);
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
  if (!key) return base::Fail(AlertError(Alert::kBadCertificate, "cannot parse the server certificate"));
  // The key belongs to the certificate and is not freed separately. RSA keys restricted to PSS
  // have a type of their own and so count as kOther.
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return CertKeyType::kRsa;
    case EVP_PKEY_EC:
      return CertKeyType::kEc;
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return CertKeyType::kEdDsa;
    default:
      return CertKeyType::kOther;
  }
}

namespace {

// Ed25519 hashes the message itself, so no digest is named and the whole message goes in with one
// call. A null key, from a failed import, is reported as a setup error.
base::Result<void> VerifyEd25519(EVP_PKEY* key, ByteView message, ByteView signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
    return base::Fail(AlertError(Alert::kInternalError, "signature check setup failed"));
  }
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    return base::Fail(AlertError(Alert::kDecryptError, "the server's signature is invalid"));
  }
  return base::Ok();
}

}  // namespace

// Finds the certificate's key, looks up what the scheme demands of it, refuses a mismatch and only
// then checks the signature. A scheme that does not fit gives illegal_parameter, an unreadable
// certificate bad_certificate and a wrong signature decrypt_error.
base::Result<void> VerifySignature(uint16_t scheme, ByteView cert_der, ByteView message, ByteView signature,
                                   bool tls13) {
  auto bad = [](std::string_view why) { return base::Fail(AlertError(Alert::kIllegalParameter, why)); };
  if (scheme == sig::kEd25519) {
    // An Ed25519 leaf needs only its key: the outline walk finds it without libcrypto's
    // certificate decoder, whose key set-up costs more than the check itself. Any other
    // leaf takes the full parse below and its errors.
    const auto leaf = WalkLeaf(cert_der);
    const ByteView raw = leaf ? Ed25519LeafKey(*leaf) : ByteView();
    if (!raw.empty()) return VerifyEd25519(CachedPublicKey(EVP_PKEY_ED25519, raw), message, signature);
  }
  const uint8_t* p = cert_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())),
                                                   X509_free);
  if (!cert) return base::Fail(AlertError(Alert::kBadCertificate, "cannot parse the server certificate"));
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key) return base::Fail(AlertError(Alert::kBadCertificate, "cannot read the server certificate's key"));
  const int type = EVP_PKEY_get_base_id(key);

  // The switch fills in the scheme's demands: the digest, the key type, PSS padding or not, and
  // the curve where the scheme names one. For kEcdsaSecp384r1Sha384 that is SHA-384, an EC key and
  // secp384r1.
  const EVP_MD* md = nullptr;
  int want_type = 0;
  bool pss = false;
  const char* curve = nullptr;
  switch (scheme) {
    case sig::kRsaPkcs1Sha1:
      md = EVP_sha1(), want_type = EVP_PKEY_RSA;
      break;
    case sig::kRsaPkcs1Sha256:
      md = EVP_sha256(), want_type = EVP_PKEY_RSA;
      break;
    case sig::kRsaPkcs1Sha384:
      md = EVP_sha384(), want_type = EVP_PKEY_RSA;
      break;
    case sig::kRsaPkcs1Sha512:
      md = EVP_sha512(), want_type = EVP_PKEY_RSA;
      break;
    case sig::kEcdsaSha1:
      md = EVP_sha1(), want_type = EVP_PKEY_EC;
      break;
    case sig::kEcdsaSecp256r1Sha256:
      md = EVP_sha256(), want_type = EVP_PKEY_EC, curve = "prime256v1";
      break;
    case sig::kEcdsaSecp384r1Sha384:
      md = EVP_sha384(), want_type = EVP_PKEY_EC, curve = "secp384r1";
      break;
    case sig::kEcdsaSecp521r1Sha512:
      md = EVP_sha512(), want_type = EVP_PKEY_EC, curve = "secp521r1";
      break;
    case sig::kRsaPssRsaeSha256:
      md = EVP_sha256(), want_type = EVP_PKEY_RSA, pss = true;
      break;
    case sig::kRsaPssRsaeSha384:
      md = EVP_sha384(), want_type = EVP_PKEY_RSA, pss = true;
      break;
    case sig::kRsaPssRsaeSha512:
      md = EVP_sha512(), want_type = EVP_PKEY_RSA, pss = true;
      break;
    // The pss_pss schemes need a key that is itself marked for PSS, while the pss_rsae ones above
    // use an ordinary RSA key. The padding is the same.
    case sig::kRsaPssPssSha256:
      md = EVP_sha256(), want_type = EVP_PKEY_RSA_PSS, pss = true;
      break;
    case sig::kRsaPssPssSha384:
      md = EVP_sha384(), want_type = EVP_PKEY_RSA_PSS, pss = true;
      break;
    case sig::kRsaPssPssSha512:
      md = EVP_sha512(), want_type = EVP_PKEY_RSA_PSS, pss = true;
      break;
    // Reached when the outline walk found no key. The digest stays null, as EdDSA does its own
    // hashing.
    case sig::kEd25519:
      want_type = EVP_PKEY_ED25519;
      break;
    case sig::kEd448:
      want_type = EVP_PKEY_ED448;
      break;
    default:
      return bad("unsupported signature scheme");
  }
  // TLS 1.3 allows these schemes in certificates only, not for signing the handshake.
  if (tls13 && (scheme == sig::kRsaPkcs1Sha1 || scheme == sig::kEcdsaSha1 || scheme == sig::kRsaPkcs1Sha256 ||
                scheme == sig::kRsaPkcs1Sha384 || scheme == sig::kRsaPkcs1Sha512)) {
    return bad("signature scheme not allowed in TLS 1.3");
  }
  if (type != want_type) return bad("signature scheme does not match the certificate's key");
  // In TLS 1.2 an ECDSA scheme fixes the hash but not the curve. A P-384 key with
  // kEcdsaSecp256r1Sha256 therefore passes there and is refused in TLS 1.3.
  if (tls13 && curve) {
    char name[64] = {0};
    size_t n = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &n) != 1 ||
        std::strcmp(name, curve) != 0) {
      return bad("ECDSA signature scheme does not match the certificate's curve");
    }
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Set by EVP_DigestVerifyInit and owned by ctx, so it is not freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) {
    return base::Fail(AlertError(Alert::kInternalError, "signature check setup failed"));
  }
  // TLS fixes the PSS parameters: the salt is as long as the digest, and MGF1 uses the same hash.
  // A signature made with another salt length fails the check.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1)) {
    return base::Fail(AlertError(Alert::kInternalError, "signature check setup failed"));
  }
  // Anything but 1 is a failure: 0 stands for a signature that does not match, and a negative
  // value for an error on the way.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    return base::Fail(AlertError(Alert::kDecryptError, "the server's signature is invalid"));
  }
  return base::Ok();
}

}  // namespace platform::tls
