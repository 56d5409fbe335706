/*
 * Turns an X25519 exchange into an encryption context. Both set-up paths compute a Diffie-Hellman
 * output, run it through ExtractAndExpand to a 32-byte shared secret and hand that to
 * Context::New, which expands it into the AEAD key, base nonce and exporter secret. The two sides
 * agree only when suite, info, enc and the recipient's public key match, since all of them enter
 * the derivation. Seal and Open then build each nonce from the context's own sequence number, so
 * messages have to be opened in the order they were sealed.
 */
#include "platform/tls/hpke.h"

#include <string_view>
#include <utility>

namespace platform::tls::hpke {

namespace {

constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr size_t kX25519Size = 32;
constexpr size_t kSha256Size = 32;

// Big-endian: 0x0020 is appended as 00 20. The suite ids and the length prefix of LabeledExpand
// depend on this order.
void PutU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

Bytes KemSuiteId(uint16_t kem) {
  Bytes id = {'K', 'E', 'M'};
  PutU16(id, kem);
  return id;
}

// Ten bytes: the default suite gives "HPKE" 00 20 00 01 00 01. The KEM steps use the five-byte
// KemSuiteId instead, which keeps their outputs apart from those of the key schedule.
Bytes HpkeSuiteId(const Suite& s) {
  Bytes id = {'H', 'P', 'K', 'E'};
  PutU16(id, s.kem);
  PutU16(id, s.kdf);
  PutU16(id, s.aead);
  return id;
}

// LabeledExtract and LabeledExpand of section 4, on HKDF-SHA256.
Bytes LabeledExtract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes labeled;
  Append(labeled, AsBytes(kVersionLabel));
  Append(labeled, suite_id);
  Append(labeled, AsBytes(label));
  Append(labeled, ikm);
  return HkdfExtract(HashAlg::kSha256, salt, labeled);
}

Bytes LabeledExpand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info, size_t length) {
  Bytes labeled;
  // The length is hashed too, so a different length gives unrelated bytes, not a longer or shorter
  // prefix. It must fit 16 bits: Export caps it at 8160 and the other callers pass small fixed
  // sizes.
  PutU16(labeled, static_cast<uint16_t>(length));
  Append(labeled, AsBytes(kVersionLabel));
  Append(labeled, suite_id);
  Append(labeled, AsBytes(label));
  Append(labeled, info);
  return HkdfExpand(HashAlg::kSha256, prk, labeled, length);
}

base::Result<void> CheckSuite(const Suite& s) {
  if (!SupportedKem(s.kem)) return base::Fail("hpke: unsupported KEM");
  if (!SupportedKdf(s.kdf)) return base::Fail("hpke: unsupported KDF");
  if (!SupportedAead(s.aead)) return base::Fail("hpke: unsupported AEAD");
  return {};
}

// ExtractAndExpand of DHKEM: the KEM's shared secret from the Diffie-Hellman output and the
// KEM context enc || pkR.
Bytes ExtractAndExpand(uint16_t kem, ByteView dh, ByteView enc, ByteView pk_r) {
  const Bytes suite_id = KemSuiteId(kem);
  Bytes kem_context;
  Append(kem_context, enc);
  Append(kem_context, pk_r);
  const Bytes eae_prk = LabeledExtract(suite_id, {}, "eae_prk", dh);
  return LabeledExpand(suite_id, eae_prk, "shared_secret", kem_context, kSha256Size);
}

// Sender's half of the KEM plus the key schedule. The ephemeral public key becomes enc; wiping the
// ephemeral private key is left to the caller, which owns the pair.
base::Result<Sender> Encap(const Suite& suite, ByteView pk_r, ByteView info, const KeyPair& ephemeral) {
  BASE_RETURN_IF_ERROR(CheckSuite(suite));
  if (pk_r.size() != kX25519Size) return base::Fail("hpke: invalid public key");
  auto dh = X25519(ephemeral.private_key, pk_r);
  if (!dh) return base::Fail("hpke: invalid public key");
  Bytes shared = ExtractAndExpand(suite.kem, *dh, ephemeral.public_key, pk_r);
  Wipe(*dh);
  BASE_ASSIGN_OR_RETURN(Context ctx, Context::New(suite, shared, info));
  return Sender{ephemeral.public_key, std::move(shared), std::move(ctx)};
}

}  // namespace

bool SupportedKem(uint16_t kem) { return kem == kKemX25519HkdfSha256; }
bool SupportedKdf(uint16_t kdf) { return kdf == kKdfHkdfSha256; }
bool SupportedAead(uint16_t aead) { return aead == kAeadAes128Gcm || aead == kAeadChaCha20Poly1305; }

// Deterministic: the same ikm gives the same pair, which is what lets SetupBaseSWithIkm reproduce
// a known enc.
base::Result<KeyPair> DeriveKeyPair(uint16_t kem, ByteView ikm) {
  if (!SupportedKem(kem)) return base::Fail("hpke: unsupported KEM");
  const Bytes suite_id = KemSuiteId(kem);
  const Bytes dkp_prk = LabeledExtract(suite_id, {}, "dkp_prk", ikm);
  KeyPair kp;
  kp.private_key = LabeledExpand(suite_id, dkp_prk, "sk", {}, kX25519Size);
  BASE_ASSIGN_OR_RETURN(kp.public_key, X25519PublicKey(kp.private_key));
  return kp;
}

base::Result<KeyPair> GenerateKeyPair(uint16_t kem, const RandomFn& random) {
  Bytes ikm(kX25519Size);
  random(ikm);
  auto kp = DeriveKeyPair(kem, ikm);
  Wipe(ikm);
  return kp;
}

// Callable without Encap or SetupBaseR, so it checks the suite itself.
base::Result<Context> Context::New(const Suite& suite, ByteView shared_secret, ByteView info) {
  BASE_RETURN_IF_ERROR(CheckSuite(suite));
  const Bytes suite_id = HpkeSuiteId(suite);
  // Base mode: no PSK, an empty PSK id.
  Bytes ks_context = {0x00};
  // With the mode byte and the two 32-byte hashes, ks_context is 65 bytes, and it binds info to
  // each of the three outputs below.
  Append(ks_context, LabeledExtract(suite_id, {}, "psk_id_hash", {}));
  Append(ks_context, LabeledExtract(suite_id, {}, "info_hash", info));
  // The shared secret goes in as the salt; the input key material is the PSK, empty in base mode.
  Bytes secret = LabeledExtract(suite_id, shared_secret, "secret", {});
  Context c;
  c.suite_ = suite;
  // The else branch stands for ChaCha20-Poly1305 only because CheckSuite has already refused other
  // ids.
  const AeadAlg alg = suite.aead == kAeadAes128Gcm ? AeadAlg::kAes128Gcm : AeadAlg::kChaCha20Poly1305;
  c.key_ = LabeledExpand(suite_id, secret, "key", ks_context, AeadKeySize(alg));
  c.base_nonce_ = LabeledExpand(suite_id, secret, "base_nonce", ks_context, kAeadNonceSize);
  c.exporter_secret_ = LabeledExpand(suite_id, secret, "exp", ks_context, kSha256Size);
  Wipe(secret);
  BASE_ASSIGN_OR_RETURN(c.aead_, Aead::New(alg, c.key_, Aead::Path::kEvp));
  return c;
}

// Declaring the moves rules out copying: two copies would seal different messages under the same
// key and nonce. A moved-from context has no aead_ and must not seal or open.
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;
Context::~Context() {
  Wipe(key_);
  Wipe(exporter_secret_);
}

// XORs the sequence number, big-endian, into the last eight bytes of the base nonce. For seq_
// 0x0102 the last byte is XORed with 02 and the one before it with 01; the leading bytes stay as
// they are.
Bytes Context::Nonce() const {
  Bytes nonce = base_nonce_;
  for (size_t i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return nonce;
}

base::Result<Bytes> Context::Seal(ByteView aad, ByteView plaintext) {
  if (seq_ == UINT64_MAX) return base::Fail("hpke: message limit reached");
  Bytes out(plaintext.size() + kAeadTagSize);
  const ByteView parts[] = {plaintext};
  const Bytes nonce = Nonce();
  if (!aead_->Seal(nonce, aad, parts, out.data())) return base::Fail("hpke: seal failed");
  // Counted only on success, after the nonce has been used.
  ++seq_;
  return out;
}

base::Result<Bytes> Context::Open(ByteView aad, ByteView ciphertext) {
  if (seq_ == UINT64_MAX) return base::Fail("hpke: message limit reached");
  // Keeps the subtraction below from wrapping around. A ciphertext of just the tag is accepted and
  // opens to an empty plaintext.
  if (ciphertext.size() < kAeadTagSize) return base::Fail("hpke: open failed");
  Bytes out(ciphertext.size() - kAeadTagSize);
  const Bytes nonce = Nonce();
  if (!aead_->Open(nonce, aad, ciphertext, out.data())) return base::Fail("hpke: open failed");
  ++seq_;
  return out;
}

base::Result<Bytes> Context::Export(ByteView exporter_context, size_t length) const {
  // HKDF yields at most 255 hash blocks, here 255 * 32 = 8160 bytes.
  if (length > 255 * kSha256Size) return base::Fail("hpke: export length too large");
  return LabeledExpand(HpkeSuiteId(suite_), exporter_secret_, "sec", exporter_context, length);
}

base::Result<Sender> SetupBaseSWithIkm(const Suite& suite, ByteView recipient_public, ByteView info, ByteView ikm_e) {
  BASE_ASSIGN_OR_RETURN(KeyPair eph, DeriveKeyPair(suite.kem, ikm_e));
  auto s = Encap(suite, recipient_public, info, eph);
  Wipe(eph.private_key);
  return s;
}

base::Result<Sender> SetupBaseS(const Suite& suite, ByteView recipient_public, ByteView info, const RandomFn& random) {
  BASE_ASSIGN_OR_RETURN(KeyPair eph, GenerateKeyPair(suite.kem, random));
  auto s = Encap(suite, recipient_public, info, eph);
  Wipe(eph.private_key);
  return s;
}

base::Result<Context> SetupBaseR(const Suite& suite, ByteView enc, ByteView recipient_private, ByteView info) {
  BASE_RETURN_IF_ERROR(CheckSuite(suite));
  if (enc.size() != kX25519Size) return base::Fail("hpke: invalid encapsulated key");
  // The KEM context needs the recipient's public key, so it is recomputed from the private one to
  // match what the sender hashed.
  BASE_ASSIGN_OR_RETURN(Bytes pk_r, X25519PublicKey(recipient_private));
  auto dh = X25519(recipient_private, enc);
  if (!dh) return base::Fail("hpke: invalid encapsulated key");
  Bytes shared = ExtractAndExpand(suite.kem, *dh, enc, pk_r);
  Wipe(*dh);
  auto ctx = Context::New(suite, shared, info);
  Wipe(shared);
  return ctx;
}

}  // namespace platform::tls::hpke
