#include "platform/tls/hybrid.h"

#include <cstring>
#include <optional>

#include "platform/crypto/ml_kem.h"
#include "platform/tls/errors.h"
#include "platform/tls/protocol.h"

namespace platform::tls {

namespace {

using crypto::MlKem768;

class X25519MlKem768Agreement final : public KeyAgreement {
 public:
  static base::Result<std::unique_ptr<KeyAgreement>> New(const RandomFn& random) {
    auto a = std::unique_ptr<X25519MlKem768Agreement>(new X25519MlKem768Agreement);
    std::array<uint8_t, MlKem768::kSeedSize> seed;
    random(seed);
    auto pair = MlKem768::KeyGen(std::span<const uint8_t, MlKem768::kSeedSize>(seed));
    Wipe(seed);
    a->dk_.assign(pair.dk.begin(), pair.dk.end());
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
  base::Result<Bytes> SharedSecret(ByteView peer) const override {
    if (peer.size() != kX25519MlKem768ServerShareSize) {
      return base::Fail(AlertError(Alert::kIllegalParameter, "X25519MLKEM768 share of the wrong size"));
    }
    auto k = MlKem768::Decaps(dk_, peer.first(kMlKem768CiphertextSize));
    if (!k) return base::Fail(AlertError(Alert::kIllegalParameter, "invalid X25519MLKEM768 share"));
    auto x = x_key_->Derive(peer.subspan(kMlKem768CiphertextSize));
    if (!x) return base::Fail(x.error());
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

class SecP256r1MlKem768Agreement final : public KeyAgreement {
 public:
  static base::Result<std::unique_ptr<KeyAgreement>> New(const RandomFn& random) {
    auto a = std::unique_ptr<SecP256r1MlKem768Agreement>(new SecP256r1MlKem768Agreement);
    auto ec = NewKeyAgreement(group::kSecp256r1, random);
    if (!ec) return base::Fail(ec.error());
    a->ec_ = std::move(*ec);
    std::array<uint8_t, MlKem768::kSeedSize> seed;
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

base::Result<std::unique_ptr<KeyAgreement>> NewSecP256r1MlKem768(const RandomFn& random) {
  return SecP256r1MlKem768Agreement::New(random);
}

base::Result<std::unique_ptr<KeyAgreement>> NewX25519MlKem768(const RandomFn& random) {
  return X25519MlKem768Agreement::New(random);
}

base::Result<HybridServerResult> X25519MlKem768ServerRespond(ByteView client_share, const RandomFn& random) {
  if (client_share.size() != kX25519MlKem768ClientShareSize) {
    return base::Fail(AlertError(Alert::kIllegalParameter, "X25519MLKEM768 share of the wrong size"));
  }
  ByteView ek = client_share.first(kMlKem768EncapsulationKeySize);
  ByteView x_peer = client_share.subspan(kMlKem768EncapsulationKeySize);
  std::array<uint8_t, MlKem768::kMessageSize> m;
  random(m);
  auto enc = MlKem768::Encaps(ek, std::span<const uint8_t, MlKem768::kMessageSize>(m));
  if (!enc) return base::Fail(AlertError(Alert::kIllegalParameter, "invalid ML-KEM-768 encapsulation key"));
  Bytes x_priv(32);
  random(x_priv);
  auto x_key = X25519Key::FromPrivate(x_priv);
  Wipe(x_priv);
  if (!x_key) return base::Fail(x_key.error());
  auto x_ss = x_key->Derive(x_peer);
  if (!x_ss) return base::Fail(x_ss.error());
  HybridServerResult out;
  out.share.assign(enc->ct.begin(), enc->ct.end());
  Append(out.share, x_key->Public());
  out.shared_secret.assign(enc->key.begin(), enc->key.end());
  Append(out.shared_secret, *x_ss);
  return out;
}

base::Result<HybridServerResult> SecP256r1MlKem768ServerRespond(ByteView client_share, const RandomFn& random) {
  if (client_share.size() != kSecP256r1MlKem768ClientShareSize) {
    return base::Fail(AlertError(Alert::kIllegalParameter, "SecP256r1MLKEM768 share of the wrong size"));
  }
  auto ec = NewKeyAgreement(group::kSecp256r1, random);
  if (!ec) return base::Fail(ec.error());
  auto e = (*ec)->SharedSecret(client_share.first(kP256PointSize));
  if (!e) return base::Fail(e.error());
  std::array<uint8_t, MlKem768::kMessageSize> m;
  random(m);
  auto enc =
      MlKem768::Encaps(client_share.subspan(kP256PointSize), std::span<const uint8_t, MlKem768::kMessageSize>(m));
  if (!enc) return base::Fail(AlertError(Alert::kIllegalParameter, "invalid ML-KEM-768 encapsulation key"));
  HybridServerResult out;
  out.share.assign((*ec)->PublicShare().begin(), (*ec)->PublicShare().end());
  Append(out.share, enc->ct);
  out.shared_secret = std::move(*e);
  Append(out.shared_secret, enc->key);
  return out;
}

base::Result<HybridServerResult> ServerKeyShare(uint16_t g, ByteView client_share, const RandomFn& random) {
  if (g == group::kX25519MlKem768) return X25519MlKem768ServerRespond(client_share, random);
  if (g == group::kSecP256r1MlKem768) return SecP256r1MlKem768ServerRespond(client_share, random);
  auto kx = NewKeyAgreement(g, random);
  if (!kx) return base::Fail(kx.error());
  auto secret = (*kx)->SharedSecret(client_share);
  if (!secret) return base::Fail(secret.error());
  HybridServerResult out;
  out.share.assign((*kx)->PublicShare().begin(), (*kx)->PublicShare().end());
  out.shared_secret = std::move(*secret);
  return out;
}

}  // namespace platform::tls
