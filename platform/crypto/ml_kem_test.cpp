#include "platform/crypto/ml_kem.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/crypto/test_fixtures.h"

namespace platform::crypto {
namespace {

using testing::FromHex;
using testing::ToHex;

class MlKemFixtures : public ::testing::Test {
 protected:
  void SetUp() override { testing::LoadFixture("ml_kem_768.json", fx_); }
  nlohmann::json fx_;
};

TEST_F(MlKemFixtures, KeysCiphertextsAndSecrets) {
  ASSERT_GE(fx_["cases"].size(), 4u);
  for (const auto& c : fx_["cases"]) {
    const auto seed = FromHex(c["seed"]);
    const auto m = FromHex(c["m"]);
    ASSERT_EQ(seed.size(), MlKem768::kSeedSize);
    auto kp = MlKem768::KeyGen(std::span<const uint8_t, 64>(seed.data(), 64));
    EXPECT_EQ(ToHex(kp.ek), c["ek"]);
    EXPECT_EQ(ToHex(kp.dk), c["dk"]);

    auto enc = MlKem768::Encaps(kp.ek, std::span<const uint8_t, 32>(m.data(), 32));
    ASSERT_TRUE(enc) << enc.error().Text();
    EXPECT_EQ(ToHex(enc->ct), c["ct"]);
    EXPECT_EQ(ToHex(enc->key), c["ss"]);

    // The fixture's ciphertext decapsulates under our code with the fixture's key.
    const auto ct = FromHex(c["ct"]);
    auto key = MlKem768::Decaps(FromHex(c["dk"]), ct);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(ToHex(*key), c["ss"]);
  }
}

// A flipped bit anywhere in the ciphertext yields the implicit-rejection key, not an error.
TEST_F(MlKemFixtures, ImplicitRejection) {
  for (const auto& c : fx_["cases"]) {
    const auto dk = FromHex(c["dk"]);
    auto ct = FromHex(c["ct"]);
    const size_t bit = c["flipped_bit"];
    ct[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto key = MlKem768::Decaps(dk, ct);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(ToHex(*key), c["rejected_ss"]);
    EXPECT_NE(ToHex(*key), c["ss"]);
    // The first and last bits too: each gives a key other than the real one.
    for (size_t b : {size_t{0}, MlKem768::kCiphertextSize * 8 - 1}) {
      auto ct2 = FromHex(c["ct"]);
      ct2[b / 8] ^= static_cast<uint8_t>(1u << (b % 8));
      auto k2 = MlKem768::Decaps(dk, ct2);
      ASSERT_TRUE(k2);
      EXPECT_NE(ToHex(*k2), c["ss"]);
      EXPECT_NE(ToHex(*k2), ToHex(*key));
    }
  }
}

TEST_F(MlKemFixtures, MalformedKeysAreRefused) {
  const auto& c = fx_["cases"][0];
  const auto ek = FromHex(c["ek"]);
  const auto dk = FromHex(c["dk"]);
  const auto ct = FromHex(c["ct"]);
  const std::array<uint8_t, 32> m{};
  // A coefficient equal to q, as the fixture generator refuses it too.
  const auto bad = FromHex(fx_["malformed_ek"]);
  EXPECT_FALSE(MlKem768::CheckEncapsKey(bad));
  EXPECT_FALSE(MlKem768::Encaps(bad, m));
  EXPECT_FALSE(MlKem768::Encaps(bad));
  // The last coefficient of the third polynomial set to 4095.
  auto bad_last = ek;
  bad_last[3 * 384 - 1] = 0xff;
  bad_last[3 * 384 - 2] |= 0xf0;
  EXPECT_FALSE(MlKem768::CheckEncapsKey(bad_last));
  // Wrong lengths.
  EXPECT_FALSE(MlKem768::Encaps(std::span(ek).first(1183), m));
  std::vector<uint8_t> longer = ek;
  longer.push_back(0);
  EXPECT_FALSE(MlKem768::Encaps(longer, m));
  EXPECT_FALSE(MlKem768::Decaps(std::span(dk).first(2399), ct));
  EXPECT_FALSE(MlKem768::Decaps(dk, std::span(ct).first(1087)));
  // A decapsulation key whose embedded encapsulation key does not match its hash.
  auto bad_dk = dk;
  bad_dk[3 * 384 + 5] ^= 1;
  EXPECT_FALSE(MlKem768::CheckDecapsKey(bad_dk));
  EXPECT_FALSE(MlKem768::Decaps(bad_dk, ct));
  EXPECT_TRUE(MlKem768::CheckEncapsKey(ek));
  EXPECT_TRUE(MlKem768::CheckDecapsKey(dk));
  // The rho part of the key is not range-checked: any bytes are fine there.
  auto any_rho = ek;
  any_rho[1183] = 0xff;
  EXPECT_TRUE(MlKem768::CheckEncapsKey(any_rho));
}

TEST(MlKem, RandomRoundTrip) {
  auto kp = MlKem768::KeyGen();
  ASSERT_TRUE(kp);
  auto kp2 = MlKem768::KeyGen();
  ASSERT_TRUE(kp2);
  EXPECT_NE(kp->ek, kp2->ek);
  auto enc = MlKem768::Encaps(kp->ek);
  ASSERT_TRUE(enc);
  auto key = MlKem768::Decaps(kp->dk, enc->ct);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, enc->key);
  auto other = MlKem768::Decaps(kp2->dk, enc->ct);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, enc->key);
}

}  // namespace
}  // namespace platform::crypto
