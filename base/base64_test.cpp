/*
 * Checks encoding and decoding over plain texts of zero to four bytes, which reach every padding
 * length, then malformed texts.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, RoundTripAndRefusals) {
  struct Case {
    std::string plain, encoded;
  };
  for (const auto& c :
       std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}}) {
    std::vector<uint8_t> bytes(c.plain.begin(), c.plain.end());
    EXPECT_EQ(EncodeBase64(bytes), c.encoded);
    auto back = DecodeBase64(c.encoded);
    ASSERT_TRUE(back.has_value()) << c.encoded;
    EXPECT_EQ(*back, bytes);
  }
  // In order: bad length, padding in second place, padding before the last group, foreign
  // character, data after padding.
  for (std::string bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9*", "Zm=v"})
    EXPECT_FALSE(DecodeBase64(bad).has_value()) << bad;
}

}  // namespace
}  // namespace base
