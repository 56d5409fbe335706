/*
 * Samples each predefined padding range many times and checks its bounds, its spread and its
 * characters.
 */
#include "vorn-core/transport/internet/hysteria/padding/padding.h"

#include <gtest/gtest.h>

#include <set>

namespace vorn::hysteria::padding {
namespace {

TEST(PaddingTest, LengthsStayInTheirRangeAndCharactersInTheAlphabet) {
  struct Case {
    const char* name;
    Padding p;
    size_t lo, hi;  // inclusive
  };
  const Case cases[] = {
      {"auth request", AuthRequest, 256, 2047},
      {"auth response", AuthResponse, 256, 2047},
      {"tcp request", TcpRequest, 64, 511},
      {"tcp response", TcpResponse, 128, 1023},
  };
  for (const auto& c : cases) {
    // Both start at the opposite extreme, so the first sample replaces them.
    size_t min = SIZE_MAX, max = 0;
    std::set<char> seen;
    // With this many draws, missing an outer tenth of a range by chance is practically impossible.
    for (int i = 0; i < 3000; ++i) {
      const std::string s = c.p.String();
      min = std::min(min, s.size());
      max = std::max(max, s.size());
      for (char ch : s) {
        ASSERT_NE(kAlphabet.find(ch), std::string_view::npos) << c.name;
        seen.insert(ch);
      }
    }
    EXPECT_GE(min, c.lo) << c.name;
    EXPECT_LE(max, c.hi) << c.name;
    // The draws spread over the range and over the whole alphabet.
    EXPECT_LT(min, c.lo + (c.hi - c.lo) / 10) << c.name;
    // For the auth ranges a tenth is 179, so the shortest must be under 435 and the longest over
    // 1868.
    EXPECT_GT(max, c.hi - (c.hi - c.lo) / 10) << c.name;
    EXPECT_EQ(seen.size(), kAlphabet.size()) << c.name;
  }
}

}  // namespace
}  // namespace vorn::hysteria::padding
