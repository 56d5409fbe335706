/*
 * Answers a client's key share with the server's share and the resulting secret. For the hybrid
 * groups it encapsulates to the client's ML-KEM-768 key, runs a classical exchange beside it and
 * concatenates both results; ServerKeyShare picks the routine. The order of the halves differs by
 * group and has to mirror SharedSecret in the client's agreement classes.
 */
#include "platform/tls/hybrid.h"

#include <array>

#include "platform/crypto/ml_kem.h"
#include "platform/tls/errors.h"
#include "platform/tls/protocol.h"

namespace platform::tls {

using crypto::MlKem768;

base::Result<HybridServerResult> X25519MlKem768ServerRespond(ByteView client_share, const RandomFn& random) {
  if (client_share.size() != kX25519MlKem768ClientShareSize) {
    return base::Fail(AlertError(Alert::kIllegalParameter, "X25519MLKEM768 share of the wrong size"));
  }
  // Size checked above, so both slices are in range: encapsulation key first, X25519 key after it.
  ByteView ek = client_share.first(kMlKem768EncapsulationKeySize);
  ByteView x_peer = client_share.subspan(kMlKem768EncapsulationKeySize);
  std::array<uint8_t, MlKem768::kMessageSize> m;
  random(m);
  auto enc = MlKem768::Encaps(ek, std::span<const uint8_t, MlKem768::kMessageSize>(m));
  if (!enc) return base::Fail(AlertError(Alert::kIllegalParameter, "invalid ML-KEM-768 encapsulation key"));
  Bytes x_priv(32);
  random(x_priv);
  auto x_key = X25519Key::FromPrivate(x_priv);
  // Wiped before the result is looked at, so the failure path is covered too.
  Wipe(x_priv);
  if (!x_key) return base::Fail(x_key.error());
  auto x_ss = x_key->Derive(x_peer);
  if (!x_ss) return base::Fail(x_ss.error());
  HybridServerResult out;
  out.share.assign(enc->ct.begin(), enc->ct.end());
  Append(out.share, x_key->Public());
  // ML-KEM secret first, then X25519, 32 bytes each, in the same order as the shares.
  out.shared_secret.assign(enc->key.begin(), enc->key.end());
  Append(out.shared_secret, *x_ss);
  return out;
}

base::Result<HybridServerResult> SecP256r1MlKem768ServerRespond(ByteView client_share, const RandomFn& random) {
  if (client_share.size() != kSecP256r1MlKem768ClientShareSize) {
    return base::Fail(AlertError(Alert::kIllegalParameter, "SecP256r1MLKEM768 share of the wrong size"));
  }
  // The P-256 key comes from OpenSSL's generator; random supplies only the ML-KEM message below,
  // so a fixed random does not make this answer repeatable.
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
  // Here the elliptic-curve half leads, in the secret as in the share.
  out.shared_secret = std::move(*e);
  Append(out.shared_secret, enc->key);
  return out;
}

base::Result<HybridServerResult> ServerKeyShare(uint16_t g, ByteView client_share, const RandomFn& random) {
  // The hybrids must be caught before NewKeyAgreement, which would build the client's side: its
  // share holds an encapsulation key and its SharedSecret expects a ciphertext. For the plain
  // groups both sides do the same thing, so the client class serves.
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
