/*
 * Checks the sponge hashes against OpenSSL as an independent reference, over many input lengths
 * and call sizes. Ours and OpenSslDigest each turn the same bytes into a digest, and the tests
 * compare the two. The remaining tests cover call order: absorbing after a squeeze must stop the
 * process, unless Reset comes between.
 */
#include "platform/crypto/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <type_traits>
#include <vector>

namespace platform::crypto {
namespace {

// OpenSSL's digest of `in` with `out_len` bytes of output.
std::vector<uint8_t> OpenSslDigest(const char* name, const std::vector<uint8_t>& in, size_t out_len) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<uint8_t> out(out_len);
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  // An extendable-output function takes the wanted length here, while a fixed digest writes its
  // own size, so out_len must equal that size.
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned n = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &n), 1);
    EXPECT_EQ(n, out_len);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return out;
}

template <class Sponge>
std::vector<uint8_t> Ours(const std::vector<uint8_t>& in, size_t out_len, size_t piece) {
  Sponge s;
  // The last piece is cut to what remains: 71 bytes in pieces of 64 give 64, then 7. Empty input
  // skips Absorb, so Squeeze must also work on a fresh sponge.
  for (size_t i = 0; i < in.size(); i += piece) s.Absorb(std::span(in).subspan(i, std::min(piece, in.size() - i)));
  std::vector<uint8_t> out(out_len);
  // Squeeze in uneven pieces too.
  for (size_t i = 0; i < out_len; i += piece) s.Squeeze(std::span(out).subspan(i, std::min(piece, out_len - i)));
  return out;
}

TEST(Keccak, MatchesOpenSsl) {
  // Lengths straddle the block sizes 72, 136 and 168, where padding fills the last byte or spills
  // into another block.
  for (size_t len : {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 500, 1000, 3000}) {
    std::vector<uint8_t> in(len);
    for (size_t i = 0; i < len; ++i) in[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t piece : {1, 5, 64, 1000}) {
      SCOPED_TRACE(testing::Message() << "len " << len << " piece " << piece);
      EXPECT_EQ(Ours<Sha3_256>(in, 32, piece), OpenSslDigest("SHA3-256", in, 32));
      EXPECT_EQ(Ours<Sha3_512>(in, 64, piece), OpenSslDigest("SHA3-512", in, 64));
      // 700 bytes span more than four 168-byte blocks, so squeezing must permute again between
      // blocks.
      EXPECT_EQ(Ours<Shake128>(in, 700, piece), OpenSslDigest("SHAKE128", in, 700));
      EXPECT_EQ(Ours<Shake256>(in, 700, piece), OpenSslDigest("SHAKE256", in, 700));
    }
  }
}

// Only the named functions make sponges: a free choice of rate could be 0 (no progress),
// past the state (out of bounds) or not a whole number of lanes (a wrong digest).
static_assert(!std::is_constructible_v<KeccakSponge, size_t, uint8_t>);

TEST(KeccakDeathTest, AbsorbAfterSqueezeStops) {
  const std::vector<uint8_t> in = {1, 2, 3};
  EXPECT_DEATH(
      {
        Shake128 s;
        s.Absorb(in);
        uint8_t out[8];
        s.Squeeze(out);
        s.Absorb(in);
      },
      "keccak: absorb after squeeze");
}

TEST(Keccak, ResetAllowsNewInput) {
  const std::vector<uint8_t> in = {1, 2, 3};
  Shake256 s;
  s.Absorb(std::vector<uint8_t>{9});
  uint8_t out[16];
  s.Squeeze(out);
  // Without Reset the next Absorb would stop the process; the comparison also proves that nothing
  // of the 9 remains.
  s.Reset();
  s.Absorb(in);
  std::vector<uint8_t> again(16);
  s.Squeeze(again);
  EXPECT_EQ(again, OpenSslDigest("SHAKE256", in, 16));
}

}  // namespace
}  // namespace platform::crypto
