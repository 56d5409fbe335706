#include "platform/crypto/ml_dsa.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/crypto/keccak.h"
#include "platform/crypto/test_fixtures.h"

namespace platform::crypto {
namespace {

using testing::FromHex;
using testing::ToHex;

class MlDsaFixtures : public ::testing::Test {
 protected:
  void SetUp() override { testing::LoadFixture("ml_dsa_65.json", fx_); }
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

// ---- crafted inputs ----

// Signatures for a public key whose t1 is zero. Verification then recomputes w' = A z
// alone, so any response z yields a signature that passes every check except the bound on
// z. The arithmetic is written out here from the standard, apart from the code under test.
class ZeroT1Forger {
 public:
  static constexpr uint32_t kQ = 8380417;
  static constexpr uint32_t kGamma1 = 1 << 19;
  static constexpr uint32_t kGamma2 = (kQ - 1) / 32;
  static constexpr uint32_t kBeta = 49 * 4;

  explicit ZeroT1Forger(std::span<const uint8_t, 32> rho) {
    pk_.assign(rho.begin(), rho.end());
    pk_.resize(MlDsa65::kPublicKeySize, 0);
  }
  const std::vector<uint8_t>& pk() const { return pk_; }

  // A signature of msg with ctx whose z is the constant polynomial `z0` in its first
  // component and zero elsewhere, with an empty hint.
  std::vector<uint8_t> Sign(std::span<const uint8_t> msg, std::span<const uint8_t> ctx, int32_t z0) const {
    // z's first component is the constant z0, so its NTT is z0 at every point and
    // (A z)[r] = z0 * InvNtt(A[r][0]).
    uint8_t w1[6 * 128] = {};
    const uint32_t z0_mod = static_cast<uint32_t>((static_cast<int64_t>(z0) + kQ) % kQ);
    for (int r = 0; r < 6; ++r) {
      std::array<uint32_t, 256> a = SampleNtt(static_cast<uint8_t>(r));
      InvNtt(a);
      for (int j = 0; j < 256; ++j) {
        const uint32_t high = HighBits(static_cast<uint32_t>(uint64_t{a[j]} * z0_mod % kQ));
        w1[r * 128 + j / 2] |= static_cast<uint8_t>(high << (4 * (j % 2)));
      }
    }
    uint8_t tr[64], mu[64];
    Shake(std::initializer_list<std::span<const uint8_t>>{pk_}, tr);
    const uint8_t prefix[2] = {0, static_cast<uint8_t>(ctx.size())};
    Shake({tr, prefix, ctx, msg}, mu);
    std::vector<uint8_t> sig(MlDsa65::kSignatureSize, 0);
    Shake({mu, w1}, std::span(sig.data(), 48));
    // z: each coefficient packed in 20 bits as gamma1 - z.
    size_t bit = 48 * 8;
    for (int i = 0; i < 5 * 256; ++i, bit += 20) {
      const uint32_t v = kGamma1 - static_cast<uint32_t>(i == 0 ? z0 : 0);
      for (int b = 0; b < 20; ++b) sig[(bit + b) / 8] |= static_cast<uint8_t>(((v >> b) & 1) << ((bit + b) % 8));
    }
    return sig;  // the hint (positions and counts) stays all zero
  }

 private:
  static void Shake(std::initializer_list<std::span<const uint8_t>> parts, std::span<uint8_t> out) {
    Shake256 h;
    for (auto p : parts) h.Absorb(p);
    h.Squeeze(out);
  }

  // A[r][0] in the NTT domain: SHAKE128(rho || 0 || r), three bytes per candidate.
  std::array<uint32_t, 256> SampleNtt(uint8_t r) const {
    Shake128 g;
    const uint8_t idx[2] = {0, r};
    g.Absorb(std::span(pk_.data(), 32));
    g.Absorb(idx);
    std::array<uint32_t, 256> a{};
    for (int j = 0; j < 256;) {
      uint8_t b[3];
      g.Squeeze(b);
      const uint32_t v = b[0] | uint32_t{b[1]} << 8 | uint32_t{b[2] & 0x7fu} << 16;
      if (v < kQ) a[j++] = v;
    }
    return a;
  }

  static uint64_t Pow(uint64_t b, uint64_t e) {
    uint64_t r = 1;
    for (b %= kQ; e; e >>= 1, b = b * b % kQ) {
      if (e & 1) r = r * b % kQ;
    }
    return r;
  }

  static void InvNtt(std::array<uint32_t, 256>& w) {
    auto zeta = [](int k) {
      int rev = 0;
      for (int b = 0; b < 8; ++b) rev |= ((k >> b) & 1) << (7 - b);
      return Pow(1753, static_cast<uint64_t>(rev));
    };
    int m = 256;
    for (int len = 1; len < 256; len *= 2) {
      for (int start = 0; start < 256; start += 2 * len) {
        const uint64_t z = kQ - zeta(--m);
        for (int j = start; j < start + len; ++j) {
          const uint64_t t = w[j];
          w[j] = static_cast<uint32_t>((t + w[j + len]) % kQ);
          w[j + len] = static_cast<uint32_t>((t + kQ - w[j + len]) % kQ * z % kQ);
        }
      }
    }
    const uint64_t f = Pow(256, kQ - 2);
    for (auto& c : w) c = static_cast<uint32_t>(c * f % kQ);
  }

  static uint32_t HighBits(uint32_t r) {
    int64_t r0 = r % (2 * kGamma2);
    if (r0 > kGamma2) r0 -= 2 * kGamma2;
    if (static_cast<int64_t>(r) - r0 == kQ - 1) return 0;
    return static_cast<uint32_t>((static_cast<int64_t>(r) - r0) / (2 * kGamma2));
  }

  std::vector<uint8_t> pk_;
};

bool HintIsCanonical(std::span<const uint8_t> sig) {
  const uint8_t* h = sig.data() + 48 + 5 * 640;
  int index = 0;
  for (int i = 0; i < 6; ++i) {
    const int end = h[55 + i];
    if (end < index || end > 55) return false;
    for (int first = index; index < end; ++index) {
      if (index > first && h[index - 1] >= h[index]) return false;
    }
  }
  for (int i = index; i < 55; ++i) {
    if (h[i] != 0) return false;
  }
  return true;
}

// Inputs built to reach one bound each: the bound on z in verification, the hint count
// when decoding, the hint limit when signing and the context length in verification.
// Without any one of those checks a row fails, or the sanitizer build reports a read or
// write past the signature.
TEST(MlDsa, CraftedInputsAtTheBounds) {
  std::array<uint8_t, 32> xi{};
  xi[0] = 0x5a;
  const auto kp = MlDsa65::KeyGen(xi);
  const std::vector<uint8_t> pk(kp.pk.begin(), kp.pk.end());
  const std::vector<uint8_t> msg = {'b', 'o', 'u', 'n', 'd'};
  const std::vector<uint8_t> no_ctx;
  const std::vector<uint8_t> ctx256(256, 0x63);

  const ZeroT1Forger forger(std::span<const uint8_t, 32>(kp.pk.data(), 32));
  constexpr int32_t kZBound = static_cast<int32_t>(ZeroT1Forger::kGamma1 - ZeroT1Forger::kBeta);

  // A hint whose first count is 62: its positions increase, so decoding it unchecked runs
  // on past the end of the signature.
  std::vector<uint8_t> hint62(MlDsa65::kSignatureSize, 0);
  uint8_t* h = hint62.data() + 48 + 5 * 640;
  for (int i = 0; i < 55; ++i) h[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) h[55 + i] = static_cast<uint8_t>(62 + i);

  // ctx256 || msg signed with an empty context hashes like msg with a 256-byte context
  // would once its length byte wraps to 0.
  std::vector<uint8_t> ctx_then_msg = ctx256;
  ctx_then_msg.insert(ctx_then_msg.end(), msg.begin(), msg.end());
  auto wrapped = MlDsa65::SignDeterministic(kp.sk, ctx_then_msg, no_ctx);
  ASSERT_TRUE(wrapped);
  const std::vector<uint8_t> wrapped_sig(wrapped->begin(), wrapped->end());

  // A private key whose t0 has the largest coefficients (2^12 packs as zeros): nearly every
  // attempt has more than 55 hints, which must be retried rather than written out.
  std::vector<uint8_t> sk_max_t0(kp.sk.begin(), kp.sk.end());
  std::fill(sk_max_t0.begin() + 1536, sk_max_t0.end(), 0);
  auto max_t0 = MlDsa65::SignDeterministic(sk_max_t0, msg, no_ctx);
  ASSERT_TRUE(max_t0);
  const std::vector<uint8_t> max_t0_sig(max_t0->begin(), max_t0->end());
  EXPECT_TRUE(HintIsCanonical(max_t0_sig));

  struct Case {
    const char* name;
    std::vector<uint8_t> pk, msg, ctx, sig;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"z just inside the bound", forger.pk(), msg, no_ctx, forger.Sign(msg, no_ctx, kZBound - 1), true},
      {"z at the bound", forger.pk(), msg, no_ctx, forger.Sign(msg, no_ctx, kZBound), false},
      {"z at minus the bound", forger.pk(), msg, no_ctx, forger.Sign(msg, no_ctx, -kZBound), false},
      {"hint count of 62", pk, msg, no_ctx, hint62, false},
      {"ctx256 || msg under an empty context", pk, ctx_then_msg, no_ctx, wrapped_sig, true},
      {"msg under a 256-byte context", pk, msg, ctx256, wrapped_sig, false},
      {"signature under a key with maximal t0", pk, msg, no_ctx, max_t0_sig, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MlDsa65::Verify(c.pk, c.msg, c.ctx, c.sig), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace platform::crypto
