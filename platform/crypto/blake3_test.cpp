/*
 * Compares the BLAKE3 code with known results from a JSON fixture in all its modes, both in one
 * call and fed in pieces of awkward sizes. Inputs are generated from their length alone, so the
 * fixture stores lengths and expected hex digits. Further tests cover output of a length set by
 * the fixture, repeated Finalize calls on one hasher, and the messages given when the fixture
 * cannot be loaded.
 */
#include "platform/crypto/blake3.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "platform/crypto/test_fixtures.h"

namespace platform::crypto {
namespace {

using testing::FromHex;
using testing::ToHex;

// 251 is prime, so the pattern never repeats in step with 64-byte blocks or 1024-byte chunks, and
// blocks that were swapped or read twice would show in the digest.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

// Feeds `in` in pieces of the given sizes, cycling through them.
std::string Streamed(Blake3 h, const std::vector<uint8_t>& in, const std::vector<size_t>& pieces, size_t out_len) {
  // The hasher is a copy, so the caller's is untouched. The plan {7, 13} splits 30 bytes into 7,
  // 13, 7 and 3. A plan needs at least one size above zero, or the loop would not end.
  size_t pos = 0;
  for (size_t k = 0; pos < in.size(); ++k) {
    size_t n = std::min(pieces[k % pieces.size()], in.size() - pos);
    h.Update(std::span(in).subspan(pos, n));
    pos += n;
  }
  std::vector<uint8_t> out(out_len);
  h.Finalize(out);
  return ToHex(out);
}

class Blake3Fixtures : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body.
  void SetUp() override { testing::LoadFixture("blake3.json", fx_); }
  nlohmann::json fx_;
};

// Outside ctest the fixtures cannot be found: the test stops there with the reason rather
// than going on with an empty document.
TEST(Fixtures, LoadFailsWithTheReason) {
  // Static because the statement inside EXPECT_FATAL_FAILURE cannot refer to local non-static
  // variables.
  static nlohmann::json out;
  const char* dir = std::getenv("TOV_SOURCE_DIR");
  // Copied because the setenv and unsetenv calls below may invalidate the pointer from getenv.
  const std::string saved = dir ? dir : "";
  setenv("TOV_SOURCE_DIR", "/nonexistent", 1);
  EXPECT_FATAL_FAILURE(testing::LoadFixture("blake3.json", out), "cannot open the fixture \"/nonexistent/");
  unsetenv("TOV_SOURCE_DIR");
  EXPECT_FATAL_FAILURE(testing::LoadFixture("blake3.json", out), "TOV_SOURCE_DIR is not set");
  if (dir) setenv("TOV_SOURCE_DIR", saved.c_str(), 1);
}

TEST_F(Blake3Fixtures, AllModesOneShotAndStreamed) {
  const auto key = FromHex(fx_["key"]);
  // Must stop the test, since the fixed-size span below requires exactly 32 bytes.
  ASSERT_EQ(key.size(), 32u);
  const std::string context = fx_["context"];
  const auto context_bin = FromHex(fx_["context_bin"]);
  const size_t out_len = fx_["out_len"];
  const std::span<const uint8_t, 32> key_span(key.data(), 32);
  // The sizes fall just beside the block and chunk boundaries, where buffering in Update changes
  // course.
  const std::vector<std::vector<size_t>> piece_plans = {{1}, {7, 13}, {63, 65, 1}, {1023, 2}, {1025}, {4097, 31}};
  ASSERT_GE(fx_["cases"].size(), 30u);
  for (const auto& c : fx_["cases"]) {
    const size_t len = c["len"];
    SCOPED_TRACE("input length " + std::to_string(len));
    const auto in = Pattern(len);
    std::vector<uint8_t> out(out_len);

    Blake3Hash(in, out);
    EXPECT_EQ(ToHex(out), c["hash"]);
    Blake3KeyedHash(key_span, in, out);
    EXPECT_EQ(ToHex(out), c["keyed"]);
    Blake3DeriveKey(context, in, out);
    EXPECT_EQ(ToHex(out), c["derive"]);
    std::array<uint8_t, 32> dk;
    Blake3DeriveKey(context_bin, in, dk);
    EXPECT_EQ(ToHex(dk), c["derive_bin"]);
    // The default 32-byte output is a prefix of the longer one.
    EXPECT_EQ(ToHex(Blake3Hash(in)), std::string(c["hash"]).substr(0, 64));

    for (const auto& plan : piece_plans) {
      SCOPED_TRACE("pieces of " + std::to_string(plan[0]));
      EXPECT_EQ(Streamed(Blake3(), in, plan, out_len), c["hash"]);
      EXPECT_EQ(Streamed(Blake3::Keyed(key_span), in, plan, out_len), c["keyed"]);
      EXPECT_EQ(Streamed(Blake3::DeriveKey(context), in, plan, out_len), c["derive"]);
    }
  }
}

TEST_F(Blake3Fixtures, LongOutput) {
  const auto& l = fx_["long_output"];
  std::vector<uint8_t> out(l["out_len"].get<size_t>());
  Blake3Hash(Pattern(l["len"]), out);
  EXPECT_EQ(ToHex(out), l["hash"]);
}

// Finalize leaves the hasher as it was: more input may follow, and Reset starts over.
TEST_F(Blake3Fixtures, FinalizeKeepsState) {
  // Maps input length to the first 32 bytes in hex. A length absent from the fixture gives an
  // empty string, so its comparison fails.
  std::map<size_t, std::string> want;
  for (const auto& c : fx_["cases"]) want[c["len"]] = std::string(c["hash"]).substr(0, 64);
  const auto in = Pattern(2049);
  Blake3 h;
  h.Update(std::span(in).first(1024));
  EXPECT_EQ(ToHex(h.Finalize()), want[1024]);
  EXPECT_EQ(ToHex(h.Finalize()), want[1024]);
  h.Update(std::span(in).subspan(1024, 1024));
  EXPECT_EQ(ToHex(h.Finalize()), want[2048]);
  // This one byte completes the second chunk, which merges with the first, and starts a third.
  h.Update(std::span(in).subspan(2048));
  EXPECT_EQ(ToHex(h.Finalize()), want[2049]);
  h.Reset();
  EXPECT_EQ(ToHex(h.Finalize()), want[0]);
  h.Update(std::span(in).first(1));
  EXPECT_EQ(ToHex(h.Finalize()), want[1]);
}

}  // namespace
}  // namespace platform::crypto
