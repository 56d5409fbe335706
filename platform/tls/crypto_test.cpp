// Known answers for the primitives under the engine, and the hybrid group played from both
// sides.
#include "platform/tls/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <vector>

#include "platform/tls/errors.h"
#include "platform/tls/hybrid.h"
#include "platform/tls/protocol.h"
#include "platform/tls/record.h"
#include "platform/tls/testkit/pki.h"

namespace platform::tls {
namespace {

// The extracted key is checked before it is expanded, so a wrong first step shows by itself. 42
// bytes is more than one SHA-256 output: the expansion needs two 32-byte blocks and keeps 10 bytes
// of the second, which covers both chaining and truncation.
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

TEST(CryptoTest, HmacPartsAgreeWithTheOneShotOverTheirJoin) {
  // The kept context is keyed afresh every time: an empty key after a long one, a key longer
  // than the block (hashed first), and each hash in turn on the same thread.
  const Bytes data = HexDecode("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021");
  // HmacTo gets no hash argument; the size of the output buffer stands for it: 32 bytes for
  // SHA-256, 48 for SHA-384, 64 for SHA-512. Their block sizes are 64, 128 and 128 bytes, so the
  // 200-byte key under SHA-256 and the 129-byte key under SHA-512 are the ones that get hashed
  // first.
  struct Case {
    size_t out;
    Bytes key;
    std::vector<size_t> cuts;  // where the data is split into parts
  } cases[] = {
      {32, Bytes(200, 0x5a), {}}, {32, {}, {0, 34}}, {48, Bytes(3, 1), {1, 2, 3}}, {64, Bytes(64, 0x7f), {17}},
      {32, Bytes(20, 0x0b), {}},  {48, {}, {}},      {64, {}, {0, 0, 5}},          {64, Bytes(129, 2), {33}},
  };
  for (const auto& c : cases) {
    std::vector<ByteView> parts;
    size_t at = 0;
    // Cuts are absolute offsets in ascending order, not lengths, and the tail after the last one
    // is pushed as well, so n cuts make n + 1 parts. For the 34 bytes of data, {0, 34} gives an
    // empty part, all 34 bytes and an empty tail; {0, 0, 5} gives two empty parts, then 5 and 29
    // bytes.
    for (size_t cut : c.cuts) {
      parts.push_back(ByteView(data).subspan(at, cut - at));
      at = cut;
    }
    parts.push_back(ByteView(data).subspan(at));
    Bytes got(c.out);
    // The length of a braced list is fixed at compile time, so each part count has its own call.
    // The table stops at three cuts; a case with four would need another branch, as the default
    // passes just the first four parts.
    switch (parts.size()) {
      case 1:
        HmacTo(c.key, {parts[0]}, got);
        break;
      case 2:
        HmacTo(c.key, {parts[0], parts[1]}, got);
        break;
      case 3:
        HmacTo(c.key, {parts[0], parts[1], parts[2]}, got);
        break;
      default:
        HmacTo(c.key, {parts[0], parts[1], parts[2], parts[3]}, got);
        break;
    }
    const EVP_MD* md = c.out == 32 ? EVP_sha256() : c.out == 48 ? EVP_sha384() : EVP_sha512();
    uint8_t want[64];
    unsigned int n = 0;
    // data() of an empty vector may be null, and HMAC_Init_ex reads a null key as "keep the
    // previous one". A real address with length zero states that the key is empty.
    static const uint8_t kEmpty = 0;
    ASSERT_NE(HMAC(md, c.key.empty() ? &kEmpty : c.key.data(), static_cast<int>(c.key.size()), data.data(), data.size(),
                   want, &n),
              nullptr);
    EXPECT_EQ(HexEncode(got), HexEncode(ByteView(want, n))) << c.out << "-byte MAC, key of " << c.key.size();
  }
  // A well-known value: HMAC-SHA-256 with an empty key over nothing.
  EXPECT_EQ(HexEncode(Hmac(HashAlg::kSha256, {}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(CryptoTest, Tls13EarlySecretsKnownAnswer) {
  // The early secret without a PSK and the secret derived from it (RFC 8448, section 3).
  Bytes early = HkdfExtract(HashAlg::kSha256, {}, Bytes(32, 0));
  EXPECT_EQ(HexEncode(early), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  // DeriveSecret takes the hash of the transcript, not the messages, so an empty transcript goes
  // in as the hash of no bytes rather than as an empty view.
  Bytes derived = DeriveSecret(HashAlg::kSha256, early, "derived", Hash(HashAlg::kSha256, {}));
  EXPECT_EQ(HexEncode(derived), "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
}

TEST(CryptoTest, Tls12PrfKnownAnswer) {
  Bytes secret = HexDecode("9b63232436de25e783fae7d5b7c17e88");
  Bytes seed = HexDecode("a0ba9f936cda311827a6f796ffd5198c");
  // 100 bytes take four rounds of HMAC-SHA-256 output (32 + 32 + 32 + 4); the comparison covers
  // the 32 bytes of the first round.
  Bytes out = Prf12(HashAlg::kSha256, secret, "test label", seed, 100);
  EXPECT_EQ(HexEncode(ByteView(out).first(32)), "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a");
}

TEST(CryptoTest, AeadRoundTripAndTamper) {
  for (AeadAlg alg : {AeadAlg::kAes128Gcm, AeadAlg::kAes256Gcm, AeadAlg::kChaCha20Poly1305}) {
    Bytes key(AeadKeySize(alg), 7), nonce(12, 1), aad = {1, 2, 3};
    auto a = Aead::New(alg, key);
    ASSERT_TRUE(a.has_value());
    Bytes plain = {'h', 'e', 'l', 'l', 'o'};
    // Seal writes through a bare pointer, so the caller has to size the buffer as plaintext plus
    // tag. The plaintext goes in as pieces of 2 and 3 bytes and comes out as one run of ciphertext
    // with the tag behind it.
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

// Known answers on both paths to libcrypto: sealed in pieces, opened with the plaintext
// split at several points and in place, a changed tag, AAD or ciphertext refused, and the
// same key used again. The default path must be the direct one here, or the table would
// test EVP twice.
TEST(CryptoTest, AeadKnownAnswersOnBothPaths) {
  // The strings are hex, and sealed is the ciphertext with its 16-byte tag appended, the layout
  // that Seal writes and Open expects.
  struct Case {
    AeadAlg alg;
    const char *key, *nonce, *aad, *plain, *sealed;
  };
  const Case cases[] = {
      // Test case 4 of the published GCM test vectors.
      {AeadAlg::kAes128Gcm, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
       "57ba637b39",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
       "973d58e091"
       "5bc94fbc3221a5db94fae95ae7121a47"},
      // RFC 8439, section 2.8.2.
      {AeadAlg::kChaCha20Poly1305, "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
       "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7",
       "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966204920636f756c64206f"
       "6666657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73637265656e20776f756c6420"
       "62652069742e",
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
       "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
       "86cec64b6116"
       "1ae10b594f09e26a7e902ecbd0600691"},
  };
  for (const Case& c : cases) {
    const Bytes key = HexDecode(c.key), nonce = HexDecode(c.nonce), aad = HexDecode(c.aad);
    const Bytes plain = HexDecode(c.plain), want = HexDecode(c.sealed);
    // Guards the table itself: the buffers and the offsets of the changed bytes below rely on
    // sealed being exactly one tag longer than plain.
    ASSERT_EQ(want.size(), plain.size() + kAeadTagSize);
    for (Aead::Path path : {Aead::Path::kDirect, Aead::Path::kEvp}) {
      SCOPED_TRACE(testing::Message() << c.key << (path == Aead::Path::kDirect ? " direct" : " evp"));
      auto a = Aead::New(c.alg, key, path);
      ASSERT_TRUE(a.has_value());
      // Without this check a fallback to EVP would let the direct pass succeed without running the
      // direct code.
      EXPECT_EQ((*a)->path(), path);
      // The second round starts after the refused opens that end the first, so it also shows that
      // a failure leaves the object fit for the next message.
      for (int round = 0; round < 2; ++round) {
        // 0 and plain.size() leave one part empty. 1 and 17 fall inside a 16-byte AES block, so
        // the cipher has to carry a half-used block from one part to the next.
        for (size_t cut : {size_t{0}, size_t{1}, size_t{17}, plain.size()}) {
          Bytes sealed(want.size());
          const ByteView parts[2] = {ByteView(plain).first(cut), ByteView(plain).subspan(cut)};
          ASSERT_TRUE((*a)->Seal(nonce, aad, parts, sealed.data()));
          EXPECT_EQ(HexEncode(sealed), HexEncode(want)) << "cut " << cut;
          Bytes head(plain.size(), 0), rest(plain.size(), 0);
          // This form of Open puts the first cut bytes into head and the remainder into rest. With
          // the 60-byte GCM plaintext and a cut of 17 that is 17 and 43 bytes; both buffers have
          // the full size so that every cut fits.
          ASSERT_TRUE((*a)->Open(nonce, aad, want, head.data(), cut, rest.data()));
          Bytes joined(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(cut));
          joined.insert(joined.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(plain.size() - cut));
          EXPECT_EQ(joined, plain) << "split " << cut;
        }
        // The plaintext is written over its own ciphertext. The buffer stays a tag longer than the
        // plaintext, so only its front is compared.
        Bytes in_place = want;
        ASSERT_TRUE((*a)->Open(nonce, aad, in_place, in_place.data()));
        EXPECT_EQ(Bytes(in_place.begin(), in_place.begin() + static_cast<std::ptrdiff_t>(plain.size())), plain);
        Bytes out(plain.size());
        // The first and last ciphertext bytes, then the last tag byte: offsets 0, 59 and 75 for
        // the GCM row of 60 + 16 bytes.
        for (size_t at : {size_t{0}, plain.size() - 1, want.size() - 1}) {
          Bytes bad = want;
          bad[at] ^= 0x80;
          EXPECT_FALSE((*a)->Open(nonce, aad, bad, out.data())) << "changed byte " << at;
        }
        Bytes bad_aad = aad;
        bad_aad.back() ^= 1;
        EXPECT_FALSE((*a)->Open(nonce, bad_aad, want, out.data()));
        // GCM is defined for other nonce lengths too, yet 11 bytes must be refused on both paths.
        Bytes short_nonce(nonce.begin(), nonce.end() - 1);
        EXPECT_FALSE((*a)->Open(short_nonce, aad, want, out.data()));
      }
    }
  }
}

// A record key serves one direction: it holds the context of that direction only, made on
// first use, whichever comes first; a key used both ways (QUIC's tests, REALITY's session id)
// still does both.
TEST(CryptoTest, AeadMakesTheContextOfADirectionOnFirstUse) {
  for (AeadAlg alg : {AeadAlg::kAes128Gcm, AeadAlg::kAes256Gcm, AeadAlg::kChaCha20Poly1305}) {
    for (Aead::Path path : {Aead::Path::kDirect, Aead::Path::kEvp}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(alg) << (path == Aead::Path::kDirect ? " direct" : " evp"));
      Bytes key(AeadKeySize(alg), 9), nonce(kAeadNonceSize, 4), aad = {23, 3, 3};
      const Bytes plain(300, 0x5a);
      // Two objects with the same key play the two ends of a connection, so that each can be asked
      // for its own context count.
      auto sealer = Aead::New(alg, key, path);
      auto opener = Aead::New(alg, key, path);
      ASSERT_TRUE(sealer && opener);
      EXPECT_EQ((*sealer)->contexts(), 0);
      Bytes sealed(plain.size() + kAeadTagSize);
      const ByteView parts[1] = {ByteView(plain)};
      ASSERT_TRUE((*sealer)->Seal(nonce, aad, parts, sealed.data()));
      EXPECT_EQ((*sealer)->contexts(), 1);
      Bytes opened(plain.size());
      ASSERT_TRUE((*opener)->Open(nonce, aad, sealed, opened.data()));
      EXPECT_EQ(opened, plain);
      EXPECT_EQ((*opener)->contexts(), 1);
      // The tag is broken for one attempt, then restored by the same flip, so the sealer below
      // opens the good record. The refused attempt comes after the opener has its context.
      sealed.back() ^= 1;
      EXPECT_FALSE((*opener)->Open(nonce, aad, sealed, opened.data()));
      sealed.back() ^= 1;
      ASSERT_TRUE((*sealer)->Open(nonce, aad, sealed, opened.data()));
      EXPECT_EQ(opened, plain);
      // The sealer has now worked both ways: opening added a second context beside the sealing one
      // instead of replacing it.
      EXPECT_EQ((*sealer)->contexts(), 2);
    }
  }
}

// Both paths agree on messages of the record layer's shapes, a full TLS 1.3 record among
// them, for every algorithm.
TEST(CryptoTest, AeadPathsAgreeOnRecordSizes) {
  for (AeadAlg alg : {AeadAlg::kAes128Gcm, AeadAlg::kAes256Gcm, AeadAlg::kChaCha20Poly1305}) {
    // The AAD has the shape of a TLS 1.3 record header: 0x4011 is 16401, a full inner plaintext of
    // 16385 bytes plus the 16-byte tag. It stays the same for the shorter lengths, since an AEAD
    // authenticates the AAD without reading a meaning into it.
    Bytes key(AeadKeySize(alg)), nonce(kAeadNonceSize), aad = {23, 3, 3, 0x40, 0x11};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 5 + 3);
    auto direct = Aead::New(alg, key, Aead::Path::kDirect);
    auto evp = Aead::New(alg, key, Aead::Path::kEvp);
    ASSERT_TRUE(direct.has_value() && evp.has_value());
    EXPECT_EQ((*direct)->path(), Aead::Path::kDirect);
    // Length 0 yields a bare tag, 15 and 16 are just short of and exactly one AES block, and
    // kMaxPlaintext + 1 is a full record with the inner content type byte that TLS 1.3 appends.
    for (size_t len : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{1200}, kMaxPlaintext + 1}) {
      nonce[11] = static_cast<uint8_t>(len);
      Bytes plain(len);
      for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 13 + len);
      const ByteView parts[1] = {plain};
      Bytes a(len + kAeadTagSize), b(len + kAeadTagSize);
      ASSERT_TRUE((*direct)->Seal(nonce, aad, parts, a.data()));
      ASSERT_TRUE((*evp)->Seal(nonce, aad, parts, b.data()));
      EXPECT_EQ(a, b) << "length " << len;
      // The spare byte gives Open a real address even when the length is 0; the comparison cuts it
      // off again.
      Bytes opened(len + 1);
      // Crossed on purpose: each path opens what the other one sealed.
      ASSERT_TRUE((*direct)->Open(nonce, aad, b, opened.data()));
      ASSERT_TRUE((*evp)->Open(nonce, aad, a, opened.data()));
      EXPECT_EQ(Bytes(opened.begin(), opened.begin() + static_cast<std::ptrdiff_t>(len)), plain);
    }
  }
}

// The points with u = 0 and u = 1 have low order: they lead to an all-zero secret whatever the
// private key is, so X25519 must return nothing instead of a value the peer could predict. The
// last check is about length alone, a share of 31 bytes instead of 32.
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
  // An uncompressed P-256 share is 0x04, 32 bytes of x and 32 bytes of y, so byte 40 lies in y
  // (bytes 33 to 64). x is kept while y changes by one bit, and the pair no longer satisfies the
  // curve equation.
  bad[40] ^= 1;  // off the curve
  auto r = (*k)->SharedSecret(bad);
  ASSERT_FALSE(r.has_value());
  // A bad share is the peer's protocol error, so the error has to carry the alert to answer with,
  // not just a text.
  EXPECT_EQ(AlertOf(r.error())->alert, Alert::kIllegalParameter);
  // A leading 2 marks a compressed point, a form TLS 1.3 does not allow in a key share.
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
  // The ML-KEM secret takes the first 32 bytes and the X25519 secret the last 32. Both ends must
  // join them in this order or their key schedules part ways.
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
  // ML-KEM decapsulation reports no error for a changed ciphertext, so SharedSecret succeeds here.
  // In a handshake the mismatch would show later, when the two sides' traffic keys differ.
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(*s, server->shared_secret);
  // A low-order X25519 half is refused.
  Bytes low = server->share;
  // The last 32 bytes are the server's X25519 key. The ciphertext before them is intact, so the
  // refusal comes from the X25519 half alone and must fail the whole exchange.
  std::fill(low.end() - 32, low.end(), 0);
  EXPECT_FALSE((*client)->SharedSecret(low).has_value());
}

TEST(RecordTest, SealedRecordsOpenInOrderOnly) {
  const CipherSuiteInfo* s = FindCipherSuite(suite::kChaCha20Poly1305Sha256);
  Bytes secret(32, 3);
  // Both ends derive the same key and IV from one traffic secret. Each cipher counts its own
  // records from 0, and that count goes into the nonce, which is why order matters.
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
  // A fresh reader starts again at record 0, so the good run does not depend on the state that the
  // failed Open left in r.
  auto r2 = RecordCipher::Tls13(*s, secret);
  ASSERT_TRUE((*r2)->Open(ByteView(a).first(5), ByteView(a).subspan(5), type, out).has_value());
  EXPECT_EQ(type, ContentType::kApplicationData);
  ASSERT_TRUE((*r2)->Open(ByteView(b).first(5), ByteView(b).subspan(5), type, out).has_value());
  EXPECT_EQ(type, ContentType::kHandshake);
  // out held "one" before this record, so the match also shows that Open replaces its contents and
  // does not append.
  EXPECT_EQ(std::string(out.begin(), out.end()), "two");
}

// Records sealed from pieces are the records of the joined bytes, byte for byte, and the
// other end reads the joined bytes back, whatever the pieces' layout.
TEST(RecordTest, GatheredWritesSealTheRecordsOfTheJoinedBytes) {
  struct Layout {
    std::string name;
    std::vector<size_t> sizes;
    size_t max_fragment = kMaxPlaintext;
  };
  // Sizes are chosen around the fragment limit. 16000 + 1000 + 20000 is 37000 bytes, so the first
  // record takes the first piece and 384 bytes of the second, and three records are needed; 70000
  // bytes from one piece need five. With a limit of 100, the 451 bytes of the small layout also
  // need five.
  std::vector<Layout> layouts = {
      {"one byte", {1}},
      {"no pieces", {}},
      {"only empty pieces", {0, 0, 0}},
      {"empty pieces between", {0, 5, 0, 0, 7, 0}},
      {"pieces across the record limit", {16000, 1000, 20000}},
      {"a piece of exactly the limit, then one byte", {16384, 1}},
      {"one piece of several records", {70000}},
      {"small limit", {1, 99, 100, 250, 0, 1}, 100},
      {"pieces larger than a small limit", {333, 0, 1000}, 100},
  };
  layouts.push_back({"300 one-byte pieces", std::vector<size_t>(300, 1)});
  struct Suite {
    uint16_t id;
    bool tls13;
  };
  // Both AEADs run under both protocol versions because the records differ: TLS 1.3 hides the
  // content type inside, and TLS 1.2 AES-GCM sends part of its nonce with each record.
  for (const Suite suite :
       {Suite{suite::kAes128GcmSha256, true}, Suite{suite::kChaCha20Poly1305Sha256, true},
        Suite{suite::kEcdheRsaAes128GcmSha256, false}, Suite{suite::kEcdheRsaChaCha20Poly1305, false}}) {
    const CipherSuiteInfo* info = FindCipherSuite(suite.id);
    ASSERT_NE(info, nullptr);
    const Bytes secret(32, 7);
    const Bytes key(AeadKeySize(info->aead), 9);
    // TLS 1.2 AES-GCM keeps a 4-byte fixed nonce part and sends the other 8 bytes in the record;
    // ChaCha20-Poly1305 has a 12-byte IV and sends none. The TLS 1.3 suites use secret instead of
    // key and iv.
    const Bytes iv(info->aead == AeadAlg::kChaCha20Poly1305 ? 12 : 4, 5);
    // Each layer needs a cipher of its own, since a cipher carries its sequence number. Equal keys
    // and equal counts are what make the two outputs comparable byte for byte.
    auto cipher = [&]() {
      auto c = suite.tls13 ? RecordCipher::Tls13(*info, secret) : RecordCipher::Tls12(*info, key, iv);
      EXPECT_TRUE(c.has_value());
      return std::move(*c);
    };
    for (const Layout& l : layouts) {
      const std::string what = l.name + " / suite " + std::to_string(suite.id);
      std::vector<Bytes> pieces;
      Bytes joined;
      for (size_t n : l.sizes) {
        Bytes p(n);
        for (uint8_t& b : p) {
          // The value depends on the position in the joined bytes, not in the piece: position 0
          // gives 3, position 1 gives 10. A dropped, repeated or swapped piece therefore changes
          // what the reader sees.
          b = static_cast<uint8_t>(joined.size() * 7 + 3);
          joined.push_back(b);
        }
        pieces.push_back(std::move(p));
      }
      // The views borrow the bytes of pieces, which is complete by now and must stay unchanged
      // while they are in use.
      std::vector<ByteView> views(pieces.begin(), pieces.end());
      RecordLayer gathered, whole, reader;
      for (RecordLayer* layer : {&gathered, &whole}) {
        layer->SetTls13(suite.tls13);
        layer->SetMaxFragment(l.max_fragment);
        layer->SetWriteCipher(cipher());
      }
      reader.SetTls13(suite.tls13);
      reader.SetReadCipher(cipher());
      // Twice, so that the second write runs on from the first's sequence number.
      for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(gathered.WriteGathered(ContentType::kApplicationData, views).has_value()) << what;
        // With nothing to send, the plain writer is left alone, so the comparison below demands
        // that a gathered write of no bytes puts out no record, not even an empty one.
        if (!joined.empty()) {
          ASSERT_TRUE(whole.Write(ContentType::kApplicationData, joined).has_value()) << what;
        }
      }
      const Buffer& out = gathered.Output();
      EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes(whole.Output().begin(), whole.Output().end())) << what;
      reader.Feed(ByteView(out.data(), out.size()));
      Bytes read;
      size_t records = 0;
      for (;;) {
        ContentType type;
        Bytes payload;
        auto r = reader.ReadRecord(type, payload);
        ASSERT_TRUE(r.has_value()) << what << ": " << r.error().Text();
        // A false value is no error: the reader has no further complete record, and both rounds
        // have been read.
        if (!*r) break;
        ++records;
        EXPECT_EQ(type, ContentType::kApplicationData) << what;
        EXPECT_LE(payload.size(), l.max_fragment) << what;
        Append(read, payload);
      }
      Bytes twice = joined;
      Append(twice, joined);
      EXPECT_EQ(read, twice) << what;
      // Rounded up for each write by itself, since two writes never share a record. 37000 bytes
      // give (37000 + 16383) / 16384 = 3, so 6 records for both rounds; zero bytes give 0.
      EXPECT_EQ(records, 2 * ((joined.size() + l.max_fragment - 1) / l.max_fragment)) << what;
    }
  }
}

}  // namespace
}  // namespace platform::tls

namespace platform::tls {
namespace {

// Ed25519 hashes the message itself, so the digest argument is null and the one-shot
// EVP_DigestSign is used instead of update calls. A signature is 64 bytes, and n passes that
// capacity in. The key stays with who and is not freed here.
Bytes SignEd25519(const testkit::Issued& who, ByteView message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 64;
  Bytes sig(n);
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(who.key)), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &n, message.data(), message.size()), 1);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// Ed25519 leaves are read by the outline walk and their keys kept imported from one check
// to the next: a signature must still pass only under the leaf whose key made it, in any
// order of leaves.
TEST(CryptoTest, Ed25519SignaturesAgainstTheirLeaf) {
  auto a = testkit::MakeCertificate({.key = testkit::KeyKind::kEd25519}, nullptr);
  auto b = testkit::MakeCertificate({.key = testkit::KeyKind::kEd25519}, nullptr);
  auto ec = testkit::MakeCertificate({.key = testkit::KeyKind::kEcdsaP256}, nullptr);
  ASSERT_TRUE(a && b && ec);
  const ByteView text = AsBytes("TLS 1.3, server CertificateVerify");
  const Bytes msg(text.begin(), text.end());
  const Bytes by_a = SignEd25519(*a, msg), by_b = SignEd25519(*b, msg);
  Bytes other_msg = msg;
  other_msg.back() ^= 1;
  Bytes a_trailing = a->der;
  a_trailing.push_back(0);
  struct Case {
    const char* name;
    const Bytes* leaf;
    const Bytes* message;
    const Bytes* signature;
    std::optional<Alert> alert;  // none: verified
  };
  // The order of the rows is part of the test: leaves a and b alternate, so a key kept from the
  // previous row would be the wrong one for the next. Adding or moving rows must keep that
  // alternation.
  const Case cases[] = {
      {"a's signature under a", &a->der, &msg, &by_a, std::nullopt},
      {"a's signature under b, a's key imported last", &b->der, &msg, &by_a, Alert::kDecryptError},
      {"b's signature under b", &b->der, &msg, &by_b, std::nullopt},
      {"b's signature under a, b's key imported last", &a->der, &msg, &by_b, Alert::kDecryptError},
      {"another message", &a->der, &other_msg, &by_a, Alert::kDecryptError},
      // Bytes after the certificate: the full parse reads it as before.
      {"a's leaf with a byte after it", &a_trailing, &msg, &by_a, std::nullopt},
      {"an ECDSA leaf", &ec->der, &msg, &by_a, Alert::kIllegalParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifySignature(sig::kEd25519, *c.leaf, *c.message, *c.signature, true);
    if (!c.alert) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(AlertOf(r.error()));
    // The alert tells the two failures apart: decrypt_error when the signature does not match the
    // leaf's key, illegal_parameter when the leaf's key type does not fit the signature scheme at
    // all.
    EXPECT_EQ(AlertOf(r.error())->alert, *c.alert) << r.error().Text();
  }
}

}  // namespace
}  // namespace platform::tls
