#include "platform/crypto/ml_dsa.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/crypto/test_fixtures.h"

namespace platform::crypto {
namespace {

using testing::FromHex;
using testing::ToHex;

class MlDsaFixtures : public ::testing::Test {
 protected:
  void SetUp() override { fx_ = testing::LoadFixture("ml_dsa_65.json"); }
  nlohmann::json fx_;
};

TEST_F(MlDsaFixtures, KeysAndSignaturesMatch) {
  ASSERT_GE(fx_["cases"].size(), 4u);
  for (const auto& c : fx_["cases"]) {
    const auto xi = FromHex(c["xi"]);
    const auto msg = FromHex(c["msg"]);
    const auto ctx = FromHex(c["ctx"]);
    const auto rnd = FromHex(c["rnd"]);
    SCOPED_TRACE("message of " + std::to_string(msg.size()) + " bytes, context of " + std::to_string(ctx.size()));
    auto kp = MlDsa65::KeyGen(std::span<const uint8_t, 32>(xi.data(), 32));
    EXPECT_EQ(ToHex(kp.pk), c["pk"]);
    EXPECT_EQ(ToHex(kp.sk), c["sk"]);

    // Deterministic and given-randomness signatures equal the generator's byte for byte, so
    // they verify under its verifier (it checked both before writing them).
    auto sig = MlDsa65::SignDeterministic(kp.sk, msg, ctx);
    ASSERT_TRUE(sig) << sig.error().Text();
    EXPECT_EQ(ToHex(*sig), c["sig"]);
    auto sig_rnd = MlDsa65::Sign(kp.sk, msg, ctx, std::span<const uint8_t, 32>(rnd.data(), 32));
    ASSERT_TRUE(sig_rnd);
    EXPECT_EQ(ToHex(*sig_rnd), c["sig_rnd"]);

    // The generator's signatures verify under ours.
    const auto pk = FromHex(c["pk"]);
    EXPECT_TRUE(MlDsa65::Verify(pk, msg, ctx, FromHex(c["sig"])));
    EXPECT_TRUE(MlDsa65::Verify(pk, msg, ctx, FromHex(c["sig_rnd"])));
  }
}

// One flipped bit in the message, the context, the signature or the key fails.
TEST_F(MlDsaFixtures, FlippedBitsFail) {
  for (const auto& c : fx_["cases"]) {
    const auto pk = FromHex(c["pk"]);
    const auto msg = FromHex(c["msg"]);
    const auto ctx = FromHex(c["ctx"]);
    const auto sig = FromHex(c["sig"]);
    ASSERT_TRUE(MlDsa65::Verify(pk, msg, ctx, sig));
    if (!msg.empty()) {
      for (size_t bit : {size_t{0}, msg.size() * 8 - 1}) {
        auto m = msg;
        m[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(MlDsa65::Verify(pk, m, ctx, sig));
      }
    }
    auto longer = msg;
    longer.push_back(0);
    EXPECT_FALSE(MlDsa65::Verify(pk, longer, ctx, sig));
    auto other_ctx = ctx;
    if (other_ctx.empty()) {
      other_ctx.push_back(0);
    } else {
      other_ctx[0] ^= 0x80;
    }
    EXPECT_FALSE(MlDsa65::Verify(pk, msg, other_ctx, sig));
    // Bits in the challenge, the response and the hint.
    for (size_t byte : {size_t{0}, size_t{47}, size_t{48}, size_t{1500}, size_t{3247}, size_t{3300}, size_t{3308}}) {
      for (int b : {0, 7}) {
        auto s = sig;
        s[byte] ^= static_cast<uint8_t>(1u << b);
        EXPECT_FALSE(MlDsa65::Verify(pk, msg, ctx, s)) << "signature byte " << byte << " bit " << b;
      }
    }
    for (size_t byte : {size_t{0}, size_t{31}, size_t{32}, size_t{1000}, size_t{1951}}) {
      auto k = pk;
      k[byte] ^= 1;
      EXPECT_FALSE(MlDsa65::Verify(k, msg, ctx, sig)) << "key byte " << byte;
    }
  }
}

TEST_F(MlDsaFixtures, WrongLengthsAndLongContexts) {
  const auto& c = fx_["cases"][0];
  const auto pk = FromHex(c["pk"]);
  const auto sk = FromHex(c["sk"]);
  const auto msg = FromHex(c["msg"]);
  const auto sig = FromHex(c["sig"]);
  const std::vector<uint8_t> ctx;
  EXPECT_FALSE(MlDsa65::Verify(std::span(pk).first(1951), msg, ctx, sig));
  EXPECT_FALSE(MlDsa65::Verify(std::vector<uint8_t>(), msg, ctx, sig));
  EXPECT_FALSE(MlDsa65::Verify(pk, msg, ctx, std::span(sig).first(3308)));
  auto sig_longer = sig;
  sig_longer.push_back(0);
  EXPECT_FALSE(MlDsa65::Verify(pk, msg, ctx, sig_longer));
  EXPECT_FALSE(MlDsa65::SignDeterministic(std::span(sk).first(4031), msg, ctx));
  const std::vector<uint8_t> ctx255(255, 7), ctx256(256, 7);
  auto s255 = MlDsa65::SignDeterministic(sk, msg, ctx255);
  ASSERT_TRUE(s255);
  EXPECT_TRUE(MlDsa65::Verify(pk, msg, ctx255, *s255));
  EXPECT_FALSE(MlDsa65::SignDeterministic(sk, msg, ctx256));
  EXPECT_FALSE(MlDsa65::Verify(pk, msg, ctx256, *s255));
}

// The hint must be in its one canonical form: unordered positions, counts that decrease or
// pass the limit, and stray bytes after the last position are refused.
TEST_F(MlDsaFixtures, NonCanonicalHintsFail) {
  const auto& c = fx_["cases"][1];
  const auto pk = FromHex(c["pk"]);
  const auto msg = FromHex(c["msg"]);
  const auto ctx = FromHex(c["ctx"]);
  const auto sig = FromHex(c["sig"]);
  const size_t hint = 48 + 5 * 640;  // 55 positions, then 6 counts
  const int total = sig[hint + 55 + 5];
  ASSERT_GE(total, 2);
  ASSERT_LT(total, 55);
  auto stray = sig;
  stray[hint + 54] = 1;
  EXPECT_FALSE(MlDsa65::Verify(pk, msg, ctx, stray));
  auto over = sig;
  over[hint + 55 + 5] = 56;
  EXPECT_FALSE(MlDsa65::Verify(pk, msg, ctx, over));
  auto decreasing = sig;
  decreasing[hint + 55 + 0] = static_cast<uint8_t>(sig[hint + 55 + 1] + 1);
  EXPECT_FALSE(MlDsa65::Verify(pk, msg, ctx, decreasing));
  // Two positions of the same polynomial swapped.
  bool swapped_one = false;
  for (int i = 0; i < 6 && !swapped_one; ++i) {
    int start = i == 0 ? 0 : sig[hint + 55 + i - 1];
    int end = sig[hint + 55 + i];
    if (end - start >= 2) {
      auto swapped = sig;
      std::swap(swapped[hint + start], swapped[hint + start + 1]);
      EXPECT_FALSE(MlDsa65::Verify(pk, msg, ctx, swapped));
      swapped_one = true;
    }
  }
  EXPECT_TRUE(swapped_one);
}

TEST(MlDsa, RandomKeysAndHedgedSignatures) {
  auto kp = MlDsa65::KeyGen();
  ASSERT_TRUE(kp);
  const std::vector<uint8_t> msg = {'h', 'e', 'l', 'l', 'o'};
  const std::vector<uint8_t> ctx;
  auto s1 = MlDsa65::Sign(kp->sk, msg, ctx);
  auto s2 = MlDsa65::Sign(kp->sk, msg, ctx);
  ASSERT_TRUE(s1);
  ASSERT_TRUE(s2);
  EXPECT_NE(*s1, *s2);
  EXPECT_TRUE(MlDsa65::Verify(kp->pk, msg, ctx, *s1));
  EXPECT_TRUE(MlDsa65::Verify(kp->pk, msg, ctx, *s2));
  auto other = MlDsa65::KeyGen();
  ASSERT_TRUE(other);
  EXPECT_FALSE(MlDsa65::Verify(other->pk, msg, ctx, *s1));
}

}  // namespace
}  // namespace platform::crypto
