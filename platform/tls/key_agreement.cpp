/*
 * Holds the client's key pairs for TLS key exchange, one class per kind of group behind the
 * KeyAgreement interface. NewKeyAgreement maps a group id to a class, whose New generates the keys
 * and fixes the share to send; SharedSecret later combines the private part with the server's
 * share. The hybrid classes join an ML-KEM-768 key with a classical one and concatenate shares and
 * secrets in a group-specific order. Objects have to come from New, because the accessors use the
 * keys without checking that they are set.
 */
#include "platform/tls/key_agreement.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <optional>
#include <utility>

#include "platform/crypto/ml_kem.h"
#include "platform/tls/errors.h"
#include "platform/tls/protocol.h"

namespace platform::tls {

namespace {

using crypto::MlKem768;

// Lets unique_ptr release OpenSSL handles, so early returns need no cleanup code.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Plain Diffie-Hellman through OpenSSL. The first derive call, with a null buffer, only reports
// the size needed; the second writes the secret. A failure at any step is reported as an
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
  // The first call gives an upper bound, so the buffer is cut to the length really written.
  out.resize(len);
  return out;
}

class X25519Agreement final : public KeyAgreement {
 public:
  static base::Result<std::unique_ptr<KeyAgreement>> New(const RandomFn& random) {
    auto a = std::unique_ptr<X25519Agreement>(new X25519Agreement);
    a->priv_.resize(32);
    random(a->priv_);
    // The raw bytes stay in priv_ beside the imported key because PrivateKey and X25519PrivateKey
    // hand them out.
    auto key = X25519Key::FromPrivate(a->priv_);
    if (!key) return base::Fail(key.error());
    a->key_.emplace(std::move(*key));
    return std::unique_ptr<KeyAgreement>(std::move(a));
  }
  ~X25519Agreement() override { Wipe(priv_); }
  uint16_t Group() const override { return group::kX25519; }
  ByteView PublicShare() const override { return key_->Public(); }
  Bytes PrivateKey() const override { return priv_; }
  // A view into this object, valid only while the agreement lives; PrivateKey returns a copy.
  ByteView X25519PrivateKey() const override { return priv_; }
  const X25519Key* X25519Imported() const override { return &*key_; }
  base::Result<Bytes> SharedSecret(ByteView peer) const override { return key_->Derive(peer); }

 private:
  Bytes priv_;
  std::optional<X25519Key> key_;
};

class EcAgreement final : public KeyAgreement {
 public:
  // Takes no RandomFn: OpenSSL draws the key from its own generator, so these shares cannot be
  // fixed by a caller's random source.
  static base::Result<std::unique_ptr<KeyAgreement>> New(uint16_t group) {
    const char* name = CurveName(group);
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", name));
    if (!key) return base::Fail(AlertError(Alert::kInternalError, "EC key generation failed"));
    auto a = std::unique_ptr<EcAgreement>(new EcAgreement);
    a->group_ = group;
    uint8_t* pub = nullptr;
    // OpenSSL allocates the buffer for the encoded point, hence the copy and the OPENSSL_free.
    size_t n = EVP_PKEY_get1_encoded_public_key(key.get(), &pub);
    if (n == 0) return base::Fail(AlertError(Alert::kInternalError, "EC key encoding failed"));
    a->pub_.assign(pub, pub + n);
    OPENSSL_free(pub);
    a->key_ = std::move(key);
    return std::unique_ptr<KeyAgreement>(std::move(a));
  }
  uint16_t Group() const override { return group_; }
  ByteView PublicShare() const override { return pub_; }
  Bytes PrivateKey() const override {
    BIGNUM* bn = nullptr;
    Bytes out;
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &bn) == 1) {
      // Rounded up to whole bytes: P-256 gives (256 + 7) / 8 = 32 and P-521 gives (521 + 7) / 8 =
      // 66. The padded conversion keeps leading zeros, so the length is fixed for a curve. If the
      // parameter can't be read, the result is empty.
      out.resize((EVP_PKEY_get_bits(key_.get()) + 7) / 8);
      BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
      BN_clear_free(bn);
    }
    return out;
  }
  // Our own encoded point sets the expected length, 65 bytes on P-256, so a share for another
  // curve is refused before OpenSSL sees it.
  base::Result<Bytes> SharedSecret(ByteView peer) const override {
    // Only uncompressed points (RFC 8446 section 4.2.8.2, RFC 8422 section 5.1.2).
    if (peer.size() != pub_.size() || peer.empty() || peer[0] != 4) {
      return base::Fail(AlertError(Alert::kIllegalParameter, "invalid EC key share from the server"));
    }
    // The blank key has to take the curve from ours first; without parameters the peer's bytes
    // could not be decoded. Decoding also rejects a point that is not on the curve.
    PkeyPtr p(EVP_PKEY_new());
    if (!p || EVP_PKEY_copy_parameters(p.get(), key_.get()) != 1 ||
        EVP_PKEY_set1_encoded_public_key(p.get(), peer.data(), peer.size()) != 1) {
      return base::Fail(AlertError(Alert::kIllegalParameter, "invalid EC key share from the server"));
    }
    return Derive(key_.get(), p.get());
  }
  // Everything but the first two ids maps to P-521, so callers must pass one of the three NIST
  // groups, as NewKeyAgreement and the P-256 hybrid do.
  static const char* CurveName(uint16_t group) {
    switch (group) {
      case group::kSecp256r1:
        return "P-256";
      case group::kSecp384r1:
        return "P-384";
      default:
        return "P-521";
    }
  }

 private:
  uint16_t group_ = 0;
  Bytes pub_;
  PkeyPtr key_;
};

// Hybrid with ML-KEM first: the share is the encapsulation key followed by the X25519 public key,
// and the private key and the secret keep that order.
class X25519MlKem768Agreement final : public KeyAgreement {
 public:
  static base::Result<std::unique_ptr<KeyAgreement>> New(const RandomFn& random) {
    auto a = std::unique_ptr<X25519MlKem768Agreement>(new X25519MlKem768Agreement);
    std::array<uint8_t, MlKem768::kSeedSize> seed;
    // The ML-KEM seed is drawn before the X25519 key. A deterministic random gives the same share
    // only while this order stands.
    random(seed);
    auto pair = MlKem768::KeyGen(std::span<const uint8_t, MlKem768::kSeedSize>(seed));
    Wipe(seed);
    a->dk_.assign(pair.dk.begin(), pair.dk.end());
    // dk_ now holds the decapsulation key, so the temporary is cleared; pair.ek is public and
    // still needed for the share.
    Wipe(pair.dk);
    a->x_priv_.resize(32);
    random(a->x_priv_);
    auto x_key = X25519Key::FromPrivate(a->x_priv_);
    if (!x_key) return base::Fail(x_key.error());
    a->share_.assign(pair.ek.begin(), pair.ek.end());
    Append(a->share_, x_key->Public());
    a->x_key_.emplace(std::move(*x_key));
    return std::unique_ptr<KeyAgreement>(std::move(a));
  }
  ~X25519MlKem768Agreement() override {
    Wipe(dk_);
    Wipe(x_priv_);
  }
  uint16_t Group() const override { return group::kX25519MlKem768; }
  ByteView PublicShare() const override { return share_; }
  Bytes PrivateKey() const override {
    Bytes out = dk_;
    Append(out, x_priv_);
    return out;
  }
  ByteView X25519PrivateKey() const override { return x_priv_; }
  const X25519Key* X25519Imported() const override { return &*x_key_; }
  base::Result<Bytes> SharedSecret(ByteView peer) const override {
    // The exact size must be known before slicing, as first and subspan do no checking. The
    // server's share has a ciphertext where ours has an encapsulation key, so the two sizes
    // differ.
    if (peer.size() != kX25519MlKem768ServerShareSize) {
      return base::Fail(AlertError(Alert::kIllegalParameter, "X25519MLKEM768 share of the wrong size"));
    }
    auto k = MlKem768::Decaps(dk_, peer.first(kMlKem768CiphertextSize));
    if (!k) return base::Fail(AlertError(Alert::kIllegalParameter, "invalid X25519MLKEM768 share"));
    auto x = x_key_->Derive(peer.subspan(kMlKem768CiphertextSize));
    if (!x) return base::Fail(x.error());
    // Both 32-byte secrets are joined into 64 bytes, and the separate copies are wiped once
    // appended.
    Bytes out(k->begin(), k->end());
    Wipe(*k);
    Append(out, *x);
    Wipe(*x);
    return out;
  }

 private:
  Bytes dk_, x_priv_, share_;
  std::optional<X25519Key> x_key_;
};

// Hybrid with the P-256 part first, the reverse of the class above. It reuses EcAgreement for that
// half and inherits the X25519 accessors unchanged, having no such key.
class SecP256r1MlKem768Agreement final : public KeyAgreement {
 public:
  static base::Result<std::unique_ptr<KeyAgreement>> New(const RandomFn& random) {
    auto a = std::unique_ptr<SecP256r1MlKem768Agreement>(new SecP256r1MlKem768Agreement);
    auto ec = EcAgreement::New(group::kSecp256r1);
    if (!ec) return base::Fail(ec.error());
    a->ec_ = std::move(*ec);
    std::array<uint8_t, MlKem768::kSeedSize> seed;
    // Only the ML-KEM half depends on random; the P-256 key made above does not.
    random(seed);
    auto pair = MlKem768::KeyGen(std::span<const uint8_t, MlKem768::kSeedSize>(seed));
    Wipe(seed);
    a->dk_.assign(pair.dk.begin(), pair.dk.end());
    Wipe(pair.dk);
    a->share_.assign(a->ec_->PublicShare().begin(), a->ec_->PublicShare().end());
    Append(a->share_, pair.ek);
    return std::unique_ptr<KeyAgreement>(std::move(a));
  }
  ~SecP256r1MlKem768Agreement() override { Wipe(dk_); }
  uint16_t Group() const override { return group::kSecP256r1MlKem768; }
  ByteView PublicShare() const override { return share_; }
  Bytes PrivateKey() const override {
    Bytes out = ec_->PrivateKey();
    Append(out, dk_);
    return out;
  }
  base::Result<Bytes> SharedSecret(ByteView peer) const override {
    if (peer.size() != kSecP256r1MlKem768ServerShareSize) {
      return base::Fail(AlertError(Alert::kIllegalParameter, "SecP256r1MLKEM768 share of the wrong size"));
    }
    // The first 65 bytes are the server's point. EcAgreement checks its format, and a bad point
    // ends the exchange before decapsulation.
    auto e = ec_->SharedSecret(peer.first(kP256PointSize));
    if (!e) return base::Fail(e.error());
    auto k = MlKem768::Decaps(dk_, peer.subspan(kP256PointSize));
    if (!k) return base::Fail(AlertError(Alert::kIllegalParameter, "invalid SecP256r1MLKEM768 share"));
    Bytes out = std::move(*e);
    Append(out, *k);
    Wipe(*k);
    return out;
  }

 private:
  std::unique_ptr<KeyAgreement> ec_;
  Bytes dk_, share_;
};

}  // namespace

// Has to list the same groups as the switch in NewKeyAgreement; an id added here alone would be
// announced as supported and then fail there.
bool IsSupportedGroup(uint16_t g) {
  return g == group::kX25519 || g == group::kSecp256r1 || g == group::kSecp384r1 || g == group::kSecp521r1 ||
         g == group::kX25519MlKem768 || g == group::kSecP256r1MlKem768;
}

base::Result<std::unique_ptr<KeyAgreement>> NewKeyAgreement(uint16_t g, const RandomFn& random) {
  switch (g) {
    case group::kX25519:
      return X25519Agreement::New(random);
    case group::kSecp256r1:
    case group::kSecp384r1:
    case group::kSecp521r1:
      return EcAgreement::New(g);
    case group::kX25519MlKem768:
      return X25519MlKem768Agreement::New(random);
    case group::kSecP256r1MlKem768:
      return SecP256r1MlKem768Agreement::New(random);
    default:
      // An internal error, not an illegal parameter: the group is chosen by the calling code and
      // not read from a peer's share.
      return base::Fail(AlertError(Alert::kInternalError, "unsupported group " + GroupName(g)));
  }
}

}  // namespace platform::tls
