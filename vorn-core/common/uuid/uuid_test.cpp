/*
 * Checks parsing in both forms, the version and variant bits, and comparison through pointers. The
 * table pins exact results and error texts at the edges of the accepted lengths, and the later
 * tests check properties that hold for whole groups of inputs or for random ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "vorn-core/common/uuid/uuid.h"

namespace vorn::uuid {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kDashed = "a3482e88-686a-4a58-8126-99c9df64b7bf";

struct ParseCase {
  std::string text;
  std::string want;   // the String() form, or empty for a failure
  std::string error;  // a substring of the failure's text
};

TEST(ParseString, Table) {
  const std::string invalid = "invalid UUID: ";
  // In the row with four leading dashes one is skipped and the next is read as a digit, hence the
  // byte error rather than a length error. The row of thirty decimal digits is the longest name:
  // it is hashed although every character is a hexadecimal digit.
  const ParseCase cases[] = {
      {std::string(kDashed), std::string(kDashed), ""},
      {"a3482e88686a4a58812699c9df64b7bf", std::string(kDashed), ""},
      {"A3482E88-686A-4A58-8126-99C9DF64B7BF", std::string(kDashed), ""},
      // Each dash is optional on its own.
      {"a3482e88686a-4a58-8126-99c9df64b7bf", std::string(kDashed), ""},
      {"a3482e88-686a4a58812699c9df64b7bf", std::string(kDashed), ""},
      // Text after the last group is ignored.
      {"a3482e88686a4a58812699c9df64b7bfxyz", std::string(kDashed), ""},
      // A dash inside a group is no digit.
      {"a3482e8-8686a-4a58-8126-99c9df64b7bf", "", "invalid byte: U+002D '-'"},
      {"g3482e88-686a-4a58-8126-99c9df64b7bf", "", "invalid byte: U+0067 'g'"},
      {"a3482e88-686a-4a58-8126-99c9df64b7bg", "", "invalid byte: U+0067 'g'"},
      // Dashes that use up the room of the digits.
      {"a3482e88-686a-4a58-8126-99c9df64b7b", "", invalid + "a3482e88-686a-4a58-8126-99c9df64b7b"},
      {"----a3482e88686a4a58812699c9df64b7", "", "invalid byte: U+002D '-'"},
      {"a3482e88-686a-4a58-8126-99c9df64b7bf0", "", invalid + "a3482e88-686a-4a58-8126-99c9df64b7bf0"},
      {"a3482e88686a4a58812699c9df64b7b", "", invalid + "a3482e88686a4a58812699c9df64b7b"},
      {"", "", invalid},
      // Short texts are names.
      {"a", "35b65f33-a679-5e76-af3c-273ea349ede4", ""},
      {"example", "feb54431-301b-52bb-a6dd-e1e93e81bb9e", ""},
      {"user@example.com", "4c37d34f-d96f-5502-ade5-e0106ac38f54", ""},
      {"012345678901234567890123456789", "f419e679-3adc-5ca0-8896-f8785ab48bf9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseString(c.text);
    // An empty `want` selects the failure branch. The error is matched as a substring because the
    // full text carries a "common/uuid: " prefix.
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->String(), c.want);
    }
  }
}

TEST(ParseString, NamesAreVersion5) {
  // Includes both ends of the name range, 1 and 30. Length 31, tried below, lies in the gap
  // between names and the hexadecimal form.
  for (size_t len : {1u, 2u, 15u, 29u, 30u}) {
    auto r = ParseString(std::string(len, 'z'));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Bytes()[6] >> 4, 5);
    // The shift leaves the top two bits, binary 10, which is 2 for any byte from 0x80 to 0xBF.
    EXPECT_EQ(r->Bytes()[8] >> 6, 2);
  }
  auto r = ParseString(std::string(31, 'z'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "common/uuid: invalid UUID: " + std::string(31, 'z'));
}

TEST(UUID, NewIsVersion4AndRandom) {
  // Starts as all zeros, so the first round also shows that New does not return the empty UUID.
  UUID prev;
  for (int i = 0; i < 64; i++) {
    const UUID u = New();
    EXPECT_EQ(u.Bytes()[6] >> 4, 4);
    EXPECT_EQ(u.Bytes()[8] >> 6, 2);
    EXPECT_NE(u, prev);
    // The round trip ties String to ParseString: the 36 characters printed must be read back to
    // the same bytes.
    auto back = ParseString(u.String());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, u);
    prev = u;
  }
}

TEST(UUID, Equals) {
  const UUID a = *ParseString(kDashed);
  // The same bytes as `a` in another object and from another spelling, so equality has to come
  // from the content and not from the address.
  const UUID b = *ParseString("a3482e88686a4a58812699c9df64b7bf");
  const UUID c = New();
  EXPECT_TRUE(Equals(nullptr, nullptr));
  EXPECT_FALSE(Equals(&a, nullptr));
  EXPECT_FALSE(Equals(nullptr, &a));
  EXPECT_TRUE(Equals(&a, &b));
  EXPECT_FALSE(Equals(&a, &c));
}

}  // namespace
}  // namespace vorn::uuid
