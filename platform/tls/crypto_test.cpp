// Known answers for the primitives under the engine, and the hybrid group played from both
// sides.
#include "platform/tls/crypto.h"

#include <gtest/gtest.h>

#include "platform/tls/errors.h"
#include "platform/tls/hybrid.h"
#include "platform/tls/protocol.h"
#include "platform/tls/record.h"

namespace platform::tls {
namespace {

TEST(CryptoTest, HkdfKnownAnswer) {
  // RFC 5869, test case 1.
  Bytes ikm(22, 0x0b);
  Bytes salt = HexDecode("000102030405060708090a0b0c");
  Bytes info = HexDecode("f0f1f2f3f4f5f6f7f8f9");
  Bytes prk = HkdfExtract(HashAlg::kSha256, salt, ikm);
  EXPECT_EQ(HexEncode(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  EXPECT_EQ(HexEncode(HkdfExpand(HashAlg::kSha256, prk, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(CryptoTest, Tls13EarlySecretsKnownAnswer) {
  // The early secret without a PSK and the secret derived from it (RFC 8448, section 3).
  Bytes early = HkdfExtract(HashAlg::kSha256, {}, Bytes(32, 0));
  EXPECT_EQ(HexEncode(early), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  Bytes derived = DeriveSecret(HashAlg::kSha256, early, "derived", Hash(HashAlg::kSha256, {}));
  EXPECT_EQ(HexEncode(derived), "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
}

TEST(CryptoTest, Tls12PrfKnownAnswer) {
  Bytes secret = HexDecode("9bbe436ba940f017b17652849a71db35");
  Bytes seed = HexDecode("a0ba9f936cda311827a6f796ffd5198c");
  Bytes out = Prf12(HashAlg::kSha256, secret, "test label", seed, 100);
  EXPECT_EQ(HexEncode(ByteView(out).first(32)), "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a");
}

TEST(CryptoTest, AeadRoundTripAndTamper) {
  for (AeadAlg alg : {AeadAlg::kAes128Gcm, AeadAlg::kAes256Gcm, AeadAlg::kChaCha20Poly1305}) {
    Bytes key(AeadKeySize(alg), 7), nonce(12, 1), aad = {1, 2, 3};
    auto a = Aead::New(alg, key);
    ASSERT_TRUE(a.has_value());
    Bytes plain = {'h', 'e', 'l', 'l', 'o'};
    Bytes sealed(plain.size() + kAeadTagSize);
    const ByteView parts[2] = {ByteView(plain).first(2), ByteView(plain).subspan(2)};
    ASSERT_TRUE((*a)->Seal(nonce, aad, parts, sealed.data()));
    Bytes opened(plain.size());
    ASSERT_TRUE((*a)->Open(nonce, aad, sealed, opened.data()));
    EXPECT_EQ(opened, plain);
    sealed[0] ^= 1;
    EXPECT_FALSE((*a)->Open(nonce, aad, sealed, opened.data()));
  }
}

TEST(CryptoTest, X25519RefusesLowOrderPoints) {
  Bytes priv(32, 0x42);
  EXPECT_FALSE(X25519(priv, Bytes(32, 0)).has_value());
  Bytes one(32, 0);
  one[0] = 1;
  EXPECT_FALSE(X25519(priv, one).has_value());
  EXPECT_FALSE(X25519(priv, Bytes(31, 9)).has_value());
}

TEST(CryptoTest, EcShareMustBeAnUncompressedPointOnTheCurve) {
  auto k = NewKeyAgreement(group::kSecp256r1, SystemRandom);
  ASSERT_TRUE(k.has_value());
  Bytes bad((*k)->PublicShare().begin(), (*k)->PublicShare().end());
  bad[40] ^= 1;  // off the curve
  auto r = (*k)->SharedSecret(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(AlertOf(r.error())->alert, Alert::kIllegalParameter);
  bad[0] = 2;
  EXPECT_FALSE((*k)->SharedSecret(bad).has_value());
}

TEST(HybridTest, ServerSideComputesTheSameSecret) {
  auto client = NewKeyAgreement(group::kX25519MlKem768, SystemRandom);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  ASSERT_EQ((*client)->PublicShare().size(), kX25519MlKem768ClientShareSize);
  auto server = X25519MlKem768ServerRespond((*client)->PublicShare(), SystemRandom);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  ASSERT_EQ(server->share.size(), kX25519MlKem768ServerShareSize);
  auto secret = (*client)->SharedSecret(server->share);
  ASSERT_TRUE(secret.has_value()) << secret.error().Text();
  EXPECT_EQ(secret->size(), 64u);
  EXPECT_EQ(*secret, server->shared_secret);
  // The X25519 half is the classic exchange of the two X25519 keys.
  auto x = X25519((*client)->X25519PrivateKey(), ByteView(server->share).subspan(kMlKem768CiphertextSize));
  ASSERT_TRUE(x.has_value());
  EXPECT_TRUE(std::equal(x->begin(), x->end(), secret->begin() + 32));
}

TEST(HybridTest, BadServerSharesAreRefused) {
  auto client = NewKeyAgreement(group::kX25519MlKem768, SystemRandom);
  ASSERT_TRUE(client.has_value());
  auto server = X25519MlKem768ServerRespond((*client)->PublicShare(), SystemRandom);
  ASSERT_TRUE(server.has_value());
  Bytes short_share(server->share.begin(), server->share.end() - 1);
  EXPECT_FALSE((*client)->SharedSecret(short_share).has_value());
  // A changed ciphertext gives another (implicit-rejection) secret, never the server's.
  Bytes changed = server->share;
  changed[5] ^= 1;
  auto s = (*client)->SharedSecret(changed);
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(*s, server->shared_secret);
  // A low-order X25519 half is refused.
  Bytes low = server->share;
  std::fill(low.end() - 32, low.end(), 0);
  EXPECT_FALSE((*client)->SharedSecret(low).has_value());
}

TEST(RecordTest, SealedRecordsOpenInOrderOnly) {
  const CipherSuiteInfo* s = FindCipherSuite(suite::kChaCha20Poly1305Sha256);
  Bytes secret(32, 3);
  auto w = RecordCipher::Tls13(*s, secret);
  auto r = RecordCipher::Tls13(*s, secret);
  ASSERT_TRUE(w.has_value() && r.has_value());
  Bytes a, b;
  ASSERT_TRUE((*w)->Seal(ContentType::kApplicationData, AsBytes("one"), a));
  ASSERT_TRUE((*w)->Seal(ContentType::kHandshake, AsBytes("two"), b));
  EXPECT_EQ(a[0], 23);
  EXPECT_EQ(b[0], 23);  // the real type is inside
  ContentType type;
  Bytes out;
  // The second record first: wrong sequence number, so it fails.
  EXPECT_FALSE((*r)->Open(ByteView(b).first(5), ByteView(b).subspan(5), type, out).has_value());
  auto r2 = RecordCipher::Tls13(*s, secret);
  ASSERT_TRUE((*r2)->Open(ByteView(a).first(5), ByteView(a).subspan(5), type, out).has_value());
  EXPECT_EQ(type, ContentType::kApplicationData);
  ASSERT_TRUE((*r2)->Open(ByteView(b).first(5), ByteView(b).subspan(5), type, out).has_value());
  EXPECT_EQ(type, ContentType::kHandshake);
  EXPECT_EQ(std::string(out.begin(), out.end()), "two");
}

}  // namespace
}  // namespace platform::tls
