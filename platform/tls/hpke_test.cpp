// HPKE against the published base-mode vectors of RFC 9180 (appendix A.1.1 and A.2.1), and
// the recipient's refusals.
#include "platform/tls/hpke.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::tls::hpke {
namespace {

// One known-answer case. Apart from name and aead the values are hex text, compared with HexEncode
// output, so they have to stay in lower case. The lists may be shorter than their comments say:
// the ChaCha20-Poly1305 case has one ciphertext, and the loops run to each list's size.
struct HpkeVector {
  const char* name;
  uint16_t aead;
  const char* ikm_e;
  const char* pk_em;
  const char* sk_em;
  const char* ikm_r;
  const char* pk_rm;
  const char* sk_rm;
  const char* shared_secret;
  const char* key;
  const char* base_nonce;
  const char* exporter_secret;
  // Sequence numbers 0, 1 and 2 with the aad "Count-<n>".
  std::vector<const char*> ciphertexts;
  // Exports of 32 bytes for the contexts "", 00 and "TestContext".
  std::vector<const char*> exports;
};

const char kInfo[] = "4f6465206f6e2061204772656369616e2055726e";  // "Ode on a Grecian Urn"
// 58 hex digits, so 29 bytes; with the 16-byte tag each ciphertext is 45 bytes, or 90 digits.
const char kPlaintext[] = "4265617574792069732074727574682c20747275746820626561757479";

const HpkeVector kHpkeVectors[] = {
    {"x25519_sha256_aes128gcm",
     kAeadAes128Gcm,
     "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234",
     "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431",
     "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736",
     "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037",
     "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d",
     "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8",
     "fe0e18c9f024ce43799ae393c7e8fe8fce9d218875e8227b0187c04e7d2ea1fc",
     "4531685d41d65f03dc48f6b8302c05b0",
     "56d890e5accaaf011cff4b7d",
     "45ff1c2e220db587171952c0592d5f5ebe103f1561a2614e38f2ffd47e99e3f8",
     {"f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a",
      "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84",
      "498dfcabd92e8acedc281e85af1cb4e3e31c7dc394a1ca20e173cb72516491588d96a19ad4a683518973dcc180"},
     {"3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee",
      "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5",
      "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"}},
    {"x25519_sha256_chacha20poly1305",
     kAeadChaCha20Poly1305,
     "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b",
     "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a",
     "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600",
     "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df",
     "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a",
     "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb",
     "0bbe78490412b4bbea4812666f7916932b828bba79942424abb65244930d69a7",
     "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91",
     "5c4d98150661b848853b547f",
     "a3b010d4994890e2c6968a36f64470d3c824c8f5029942feb11e7a74b2921922",
     {"1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28"},
     {"4bbd6243b8bb54cec311fac9df81841b6fd61f56538a775e7c80a9f40160606e",
      "8c1df14732580e5501b00f82b10a1647b40713191b7c1240ac80e2b68808ba69",
      "5acb09211139c43b3090489a9da433e8a30ee7188ba8b0a9a1ccf0c229283e53"}},
};

// Empty on purpose: it only ties TEST_P to the HpkeVector parameter type.
class HpkeVectorTest : public ::testing::TestWithParam<HpkeVector> {};

// Checks the derivation stage by stage, key pairs first, then the key schedule, then messages and
// exports, so the first mismatch points to the step that broke.
TEST_P(HpkeVectorTest, SenderAndRecipientMatchTheVector) {
  const HpkeVector& v = GetParam();
  const Suite suite{kKemX25519HkdfSha256, kKdfHkdfSha256, v.aead};

  // Both key pairs are derived from their seeds, which tests DeriveKeyPair by itself before the
  // set-up functions rely on it.
  auto eph = DeriveKeyPair(suite.kem, HexDecode(v.ikm_e));
  ASSERT_TRUE(eph.has_value());
  EXPECT_EQ(HexEncode(eph->private_key), v.sk_em);
  EXPECT_EQ(HexEncode(eph->public_key), v.pk_em);
  auto rec = DeriveKeyPair(suite.kem, HexDecode(v.ikm_r));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(HexEncode(rec->private_key), v.sk_rm);
  EXPECT_EQ(HexEncode(rec->public_key), v.pk_rm);

  // The form taking ikm_e is needed here: SetupBaseS would draw a random ephemeral key, and
  // neither enc nor any later value could be compared.
  auto sender = SetupBaseSWithIkm(suite, HexDecode(v.pk_rm), HexDecode(kInfo), HexDecode(v.ikm_e));
  ASSERT_TRUE(sender.has_value()) << sender.error().Text();
  EXPECT_EQ(HexEncode(sender->enc), v.pk_em);
  EXPECT_EQ(HexEncode(sender->shared_secret), v.shared_secret);
  EXPECT_EQ(HexEncode(sender->context.key()), v.key);
  EXPECT_EQ(HexEncode(sender->context.base_nonce()), v.base_nonce);
  EXPECT_EQ(HexEncode(sender->context.exporter_secret()), v.exporter_secret);

  // The recipient gets the enc the sender produced, already checked against pk_em, and works from
  // its private key alone.
  auto recipient = SetupBaseR(suite, sender->enc, HexDecode(v.sk_rm), HexDecode(kInfo));
  ASSERT_TRUE(recipient.has_value()) << recipient.error().Text();
  for (size_t i = 0; i < v.ciphertexts.size(); ++i) {
    // The loop index serves both as the number in the aad and as the sequence number each context
    // has reached, so the loop must start at 0 on fresh contexts and skip nothing.
    const std::string aad = "Count-" + std::to_string(i);
    auto ct = sender->context.Seal(AsBytes(aad), HexDecode(kPlaintext));
    ASSERT_TRUE(ct.has_value());
    EXPECT_EQ(HexEncode(*ct), v.ciphertexts[i]) << "sequence " << i;
    // Opens the published ciphertext and not the one just sealed, so a mistake shared by Seal and
    // Open cannot cancel itself out.
    auto pt = recipient->Open(AsBytes(aad), HexDecode(v.ciphertexts[i]));
    ASSERT_TRUE(pt.has_value()) << "sequence " << i;
    EXPECT_EQ(HexEncode(*pt), kPlaintext);
  }
  // In the same order as the exports list. The second entry is a single zero byte, which must give
  // a different export from the empty context before it.
  const Bytes contexts[] = {{}, {0x00}, Bytes(AsBytes("TestContext").begin(), AsBytes("TestContext").end())};
  for (size_t i = 0; i < v.exports.size(); ++i) {
    // Exports depend on the exporter secret and not on the sequence number, so running them after
    // the messages changes nothing.
    auto e = recipient->Export(contexts[i], 32);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(HexEncode(*e), v.exports[i]) << "export " << i;
  }
}

// The names become part of the test names, where googletest accepts only letters, digits and
// underscores and wants no duplicates.
INSTANTIATE_TEST_SUITE_P(Rfc9180, HpkeVectorTest, ::testing::ValuesIn(kHpkeVectors),
                         [](const auto& info) { return std::string(info.param.name); });

// Each refusal changes one input and keeps the rest valid, so that input alone explains the
// failure. Most cases set up a new recipient, which starts at sequence 0, the number
// ciphertexts[0] was sealed under.
TEST(HpkeTest, RecipientRefusesWhatWasNotSealedForIt) {
  const HpkeVector& v = kHpkeVectors[0];
  // The defaults of Suite are the ones the first vector uses.
  const Suite suite{};
  const Bytes enc = HexDecode(v.pk_em);
  const Bytes ct = HexDecode(v.ciphertexts[0]);
  const Bytes aad = {'C', 'o', 'u', 'n', 't', '-', '0'};

  // The sequence number is part of the nonce: the second message does not open first.
  auto r = SetupBaseR(suite, enc, HexDecode(v.sk_rm), HexDecode(kInfo));
  ASSERT_TRUE(r.has_value());
  // The aad is the right one for this ciphertext; only the sequence differs, 0 in the new context
  // against 1 when it was sealed.
  EXPECT_FALSE(r->Open(AsBytes("Count-1"), HexDecode(v.ciphertexts[1])).has_value());

  // Another info, another aad, a flipped bit, another key: nothing opens.
  auto other_info = SetupBaseR(suite, enc, HexDecode(v.sk_rm), AsBytes("another info"));
  // A wrong info is not noticed at set-up. It merely leads to other keys, and the mismatch shows
  // at the first Open.
  ASSERT_TRUE(other_info.has_value());
  EXPECT_FALSE(other_info->Open(aad, ct).has_value());
  auto r2 = SetupBaseR(suite, enc, HexDecode(v.sk_rm), HexDecode(kInfo));
  EXPECT_FALSE(r2->Open(AsBytes("Count-9"), ct).has_value());
  Bytes flipped = ct;
  // Changes a byte of the encrypted text, not of the tag; authentication has to catch it all the
  // same.
  flipped[3] ^= 1;
  auto r3 = SetupBaseR(suite, enc, HexDecode(v.sk_rm), HexDecode(kInfo));
  EXPECT_FALSE(r3->Open(aad, flipped).has_value());
  // The private key of the other vector is well formed, so set-up goes through and only the
  // derived keys differ.
  auto r4 = SetupBaseR(suite, enc, HexDecode(kHpkeVectors[1].sk_rm), HexDecode(kInfo));
  EXPECT_FALSE(r4->Open(aad, ct).has_value());
  // A failed open does not move the sequence on: the right message still opens.
  EXPECT_TRUE(r3->Open(aad, ct).has_value());

  // Malformed set-up inputs.
  EXPECT_FALSE(SetupBaseR(suite, Bytes(31, 1), HexDecode(v.sk_rm), {}).has_value());
  // The length is right, so this gets past the size check and has to be refused by the
  // Diffie-Hellman step.
  EXPECT_FALSE(SetupBaseR(suite, Bytes(32, 0), HexDecode(v.sk_rm), {}).has_value());  // low-order point
  // This suite and the next each carry one id outside the supported set; CheckSuite refuses them
  // before any key is used.
  EXPECT_FALSE(SetupBaseR(Suite{.aead = 0x0002}, enc, HexDecode(v.sk_rm), {}).has_value());
  EXPECT_FALSE(SetupBaseR(Suite{.kem = 0x0010}, enc, HexDecode(v.sk_rm), {}).has_value());
  // The sender must refuse such a recipient key as well, in Encap.
  EXPECT_FALSE(SetupBaseSWithIkm(suite, Bytes(32, 0), {}, HexDecode(v.ikm_e)).has_value());
}

}  // namespace
}  // namespace platform::tls::hpke
