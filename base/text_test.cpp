/*
 * Checks the formatter and its companions by comparing their results with the exact text Go would
 * print, mostly through tables of got and want pairs. Argument conversion happens in templates at
 * the call, so the rows pass many argument types as well as many verbs: a type can go wrong in
 * MakeArg even when its verb works elsewhere. Later tests cover what text alone can't show, namely
 * that causes stay matchable after Errorf, that UTF-8 is cut between code points, and that times
 * survive a round trip through RFC 3339. The tests share no state and can run in any order.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "base/clock.h"  // its WallTime is the same type

namespace base {
namespace {

using namespace std::chrono_literals;

// An enumeration with a text form. FormatStringerArg also hands over its underlying number, which
// is why kRed prints "red" with %v but 1 with %d.
enum class Color { kNone, kRed };
// Must stay in the same namespace as Color: the templates in base::detail find it only by
// argument-dependent lookup. Without it MakeArg would take the plain enumeration branch and print
// numbers.
std::string ToString(Color c) { return c == Color::kRed ? "red" : "none"; }

// A class with a String() member that itself calls Sprintf, so formatting a Point nests one format
// call inside another. Not being an enumeration, it has no number to fall back on, and %d gives
// the bad-verb form.
struct Point {
  int x, y;
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

struct Case {
  std::string got;
  std::string want;
};

// A mismatch doesn't stop the loop, so one run reports each failing row. The index counts from 0:
// "case 3" is the fourth row of the table.
void Check(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// The sign takes up part of the width, so -42 with %05d is "-0042", five columns in total. A
// precision sets the least number of digits, and precision 0 with the value 0 prints nothing. A
// char has no branch of its own in MakeArg and goes in as an integer, hence 'A' with %v is 65.
TEST(Sprintf, IntegersAndBools) {
  Check({
      {Sprintf("%v %d", 42, -7), "42 -7"},
      {Sprintf("[%5d] [%-5d] [%05d] [%+d] [% d]", 42, 42, -42, 3, 3), "[   42] [42   ] [-0042] [+3] [ 3]"},
      {Sprintf("%x %X %#x %x %o %#o %b", 255, 255, 255, -255, 8, 8, 5), "ff FF 0xff -ff 10 010 101"},
      {Sprintf("%.3d|%6.3d|%.0d|", 7, -7, 0), "007|  -007||"},
      {Sprintf("%c%c %q %U %#U", 0x4E2D, 'A', 97, 0x1F600, 0x4E2D), "中A 'a' U+1F600 U+4E2D '中'"},
      {Sprintf("%v %d", 'A', uint8_t{200}), "65 200"},
      {Sprintf("%v %v", std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min()),
       "18446744073709551615 -9223372036854775808"},
      {Sprintf("%t %v [%6t]", true, false, true), "true false [  true]"},
  });
}

// With %x a precision limits the input bytes, not the hex digits: %.1x of "hi" takes just the 'h'
// and prints "68".
TEST(Sprintf, Strings) {
  Check({
      {Sprintf("%s|%v|%6s|%-6s|", "ab", std::string("cd"), "ef", std::string_view("gh")), "ab|cd|    ef|gh    |"},
      // Widths and precisions count code points.
      {Sprintf("[%-6s] [%4s] [%.2s]", "中文", "中", "中文字"), "[中文    ] [   中] [中文]"},
      {Sprintf("%-28s ok=%-5v err=%-12s msg=%s", "status", true, "", "hi"),
       "status                       ok=true  err=             msg=hi"},
      {Sprintf("%x % x %#X %.1x", "hi", "hi", "hi", "hi"), "6869 68 69 0X6869 68"},
      {Sprintf("100%% %c", '!'), "100% !"},
  });
}

// %#q prefers backquotes but falls back to the double-quoted form when the text itself holds a
// backquote. U+3000 is escaped because the ASCII space is the only space that counts as printable.
TEST(Sprintf, QuoteLikeStrconv) {
  Check({
      {Sprintf("%q", "a\"b\n中"), "\"a\\\"b\\n中\""},
      {Sprintf("%q", "\a\b\f\r\t\v\\"), "\"\\a\\b\\f\\r\\t\\v\\\\\""},
      // Controls, DEL, a non-breaking space (not printable), an emoji (printable), an
      // invalid byte, a format character and a tag character.
      {Sprintf("%q", "\x01\x7f\u00a0\U0001F600\xff\u200b\U000E0001"),
       "\"\\x01\\x7f\\u00a0\U0001F600\\xff\\u200b\\U000e0001\""},
      {Sprintf("%+q %#q %#q", "中", "a`b", "ab"), "\"\\u4e2d\" \"a`b\" `ab`"},
      {Quote("é\u3000"), "\"é\\u3000\""},
      {QuoteAscii("é"), "\"\\u00e9\""},
  });
}

// A float argument keeps its f32 mark although it is stored as a double, so 0.1f prints "0.1" and
// not the longer digits of the widened value. Infinity ignores the zero flag and is padded with
// spaces. %b shows mantissa and power of two: 4503599627370496 is 2^52, so with p-52 it is 1.0.
TEST(Sprintf, FloatsRoundAsGo) {
  const double inf = std::numeric_limits<double>::infinity();
  Check({
      // The exact binary value is rounded, ties to even: 2.25 is exact, 2.35 is slightly
      // above 2.35, 1.005 slightly below.
      {Sprintf("%.1f %.1f %.1f %.2f", 2.25, 2.35, 0.05, 1.005), "2.2 2.4 0.1 1.00"},
      {Sprintf("%.0f %.0f %.0f", 0.5, 1.5, 2.5), "0 2 2"},
      {Sprintf("%f|%8.3f|%08.3f|%+.1f|%-7.2f|", 3.0, -3.14159, -3.14159, 1.0, 2.5),
       "3.000000|  -3.142|-003.142|+1.0|2.50   |"},
      {Sprintf("%v %v %v %v %v", 1.5, 1e21, 100000.0, 1e6, 0.0001), "1.5 1e+21 100000 1e+06 0.0001"},
      {Sprintf("%v %v %v %v", 0.00001, 0.1 + 0.2, 0.1f, -0.0), "1e-05 0.30000000000000004 0.1 -0"},
      {Sprintf("%g %.3g %.3g %.3g %G", 123456789.0, 1234.0, 0.0001234, 100.0, 1e-10),
       "1.23456789e+08 1.23e+03 0.000123 100 1E-10"},
      {Sprintf("%e %.2E", 1234.5678, 0.000123), "1.234568e+03 1.23E-04"},
      {Sprintf("%v %v %5.1f %05v", inf, std::nan(""), -inf, inf), "+Inf NaN  -Inf  +Inf"},
      {Sprintf("%x %.1x %b", 1.5, 1.0, 1.0), "0x1.8p+00 0x1.0p+00 4503599627370496p-52"},
      {Sprintf("%6.2f%%", 99.5), " 99.50%"},
  });
}

TEST(Sprintf, ErrorsOptionalsDurationsAndStringers) {
  // Sprintf accepts %w too, but passes no list for the wrapped indexes, so here the verb only
  // prints the text.
  Error err = Error::New("boom");
  Check({
      {Sprintf("%v|%s|%q|%w|%10v|", err, err, err, err, err), "boom|boom|\"boom\"|boom|      boom|"},
      {Sprintf("%d", err), "%!d(error=boom)"},
      {Sprintf("%v %d %s", std::optional<int>(), std::optional<int>(3), std::optional<std::string>("x")), "<nil> 3 x"},
      {Sprintf("%d %v", std::optional<int>(), nullptr), "%!d(<nil>) <nil>"},
      {Sprintf("%v %s %d %q", 1500ms, 35200us, 2s, 1s), "1.5s 35.2ms 2000000000 \"1s\""},
      {Sprintf("%v %s %d %v", Color::kRed, Color::kNone, Color::kRed, Point{1, 2}), "red none 1 (1,2)"},
      {Sprintf("%-7v|", Point{1, 2}), "(1,2)  |"},
  });
  // A Stringer with a number verb names its type.
  std::string bad = Sprintf("%d", Point{1, 2});
  // Only the two ends are compared, because the type name between them comes from typeid and its
  // spelling of the unnamed namespace depends on the compiler.
  EXPECT_TRUE(bad.starts_with("%!d(")) << bad;
  EXPECT_TRUE(bad.ends_with("Point=(1,2))")) << bad;
}

// A list or map hands the same verb and flags to its elements, so a mismatch is reported inside
// the brackets, once per element. The map row lists b first but expects a first, since std::map
// iterates in key order.
TEST(Sprintf, RangesBytesAndMaps) {
  std::vector<uint8_t> bytes{0xab, 0x01, 0xff};
  std::string_view hi = "hi";
  std::vector<uint8_t> hi_bytes(hi.begin(), hi.end());
  Check({
      {Sprintf("%v %q %d", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b"},
               std::vector<int>{1, 2}),
       "[a b] [\"a\" \"b\"] [1 2]"},
      {Sprintf("%v %x %X % x %s", bytes, bytes, std::span<const uint8_t>(bytes), bytes, hi_bytes),
       "[171 1 255] ab01ff AB01FF ab 01 ff hi"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v", std::vector<std::chrono::milliseconds>{1500ms, 2ms}), "[1.5s 2ms]"},
      {Sprintf("%d", std::vector<std::string>{"x"}), "[%!d(string=x)]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
  });
}

// An explicit index also turns off the complaint about leftover arguments: "%[2]d %[1]d" finishes
// on argument 1 without an EXTRA note. A star takes its width from the argument before the value,
// so "%*d" with "w" and 1 reports BADWIDTH and still prints the 1.
TEST(Sprintf, GoFormsForMismatches) {
  Check({
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%z", 3.5), "%!z(float64=3.5)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%v"), "%!v(MISSING)"},
      {Sprintf("%d", 1, "a"), "1%!(EXTRA string=a)"},
      {Sprintf("x", 2, "y"), "x%!(EXTRA int=2, string=y)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},
      {Sprintf("%w", "str"), "%!w(string=str)"},
      {Sprintf("%[3]d", 1, 2), "%!d(BADINDEX)"},
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%*d|%-*d|%.*f", 5, 42, 3, 7, 2, 3.14159), "   42|7  |3.14"},
      {Sprintf("%*d", "w", 1), "%!(BADWIDTH)1"},
      {Sprintf("%T %T %T %T %T %T", 1, "x", 1.0, std::vector<std::string>{}, 1s, nullptr),
       "int string float64 []string time.Duration <nil>"},
  });
}

TEST(Errorf, WrapsErrorsUsedWithW) {
  struct Payload {
    int status;
  };
  Error inner = Timeout().WithCode("slow").WithPayload(Payload{503});
  Error e = Errorf("连接失败（第 %d 次）：%w", 2, inner);
  EXPECT_EQ(e.Text(), "连接失败（第 2 次）：i/o timeout");
  EXPECT_TRUE(e.Is(ErrorKind::kTimeout));
  EXPECT_EQ(e.Code(), "slow");
  // This has to be an ASSERT, as the next line dereferences the pointer.
  ASSERT_NE(e.As<Payload>(), nullptr);
  EXPECT_EQ(e.As<Payload>()->status, 503);

  // Both errors are temporaries that are gone after this statement, while the FmtArg array merely
  // points at them. The checks below therefore rely on the result holding its causes itself.
  Error two = Errorf("%w; %w", Eof(), Error::FromErrno(ECONNRESET));
  EXPECT_TRUE(two.Is(ErrorKind::kEndOfStream));
  EXPECT_TRUE(two.Is(std::errc::connection_reset));
  EXPECT_EQ(two.Causes().size(), 2u);

  // %v only prints; a non-error with %w is Go's bad-verb form and wraps nothing.
  Error printed = Errorf("read: %v", Eof());
  EXPECT_EQ(printed.Text(), "read: EOF");
  EXPECT_FALSE(printed.Is(ErrorKind::kEndOfStream));
  Error bad = Errorf("x %w", 5);
  EXPECT_EQ(bad.Text(), "x %!w(int=5)");
  EXPECT_EQ(bad.Cause(), nullptr);
  // MakeArg unwraps an optional, and an empty one becomes a nil argument rather than an Error, so
  // %w has nothing to wrap and prints the bad-verb form.
  std::optional<Error> none;
  EXPECT_EQ(Errorf("%w", none).Text(), "%!w(<nil>)");
}

// The last two rows are the ends of int64_t. The minimum has no positive counterpart in that type,
// so its magnitude can't be had by plain negation; its text ends in 808s where the maximum ends in
// 807s.
TEST(FormatDuration, GoForms) {
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {15ns, "15ns"},
      {1100ns, "1.1µs"},
      {800us, "800µs"},
      {35200us, "35.2ms"},
      {1500ms, "1.5s"},
      {62500ms, "1m2.5s"},
      {2h, "2h0m0s"},
      {1h + 1min + 1s + 1ns, "1h1m1.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Counts are in code points, not bytes: "中文a" is 7 bytes but has length 3. A limit beyond the end
// returns the whole text.
TEST(Utf8, LengthAndTruncateByCodePoint) {
  EXPECT_EQ(Utf8Length("中文a"), 3u);
  EXPECT_EQ(Utf8Length("\xff\xfe"), 2u);
  EXPECT_EQ(Utf8Length("\xed\xa0\x80"), 3u);  // an encoded surrogate is three bad bytes
  EXPECT_EQ(Utf8Truncate("中文字", 2), "中文");
  EXPECT_EQ(Utf8Truncate("ab", 5), "ab");
  EXPECT_EQ(Utf8Truncate("\U0001F600x", 1), "\U0001F600");
  EXPECT_EQ(Utf8Truncate("a\xe4\xb8", 2), "a\xe4");  // a cut sequence: each byte is one
  EXPECT_EQ(Utf8Truncate("abc", 0), "");
  EXPECT_TRUE(IsValidUtf8("中文\U0001F600"));
  EXPECT_FALSE(IsValidUtf8("\xc0\x80"));          // overlong
  EXPECT_FALSE(IsValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

// Trimming at the end has to recognise whole multi-byte characters backwards, here U+0085, U+2003
// and U+00A0 in a row. Invalid bytes are kept, as U+FFFD is not white space.
TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("\u3000 a b\t\n\u00a0\u2003\u0085"), "a b");
  EXPECT_EQ(TrimSpace(" \u200b "), "\u200b");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(TrimSpace(" \xe3\x80"), "\xe3\x80");  // a cut U+3000 is not white space
  EXPECT_EQ(TrimSpace("\u2003\u2003"), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(AsciiLower("AbC中"), "abc中");
  EXPECT_EQ(AsciiUpper("aBc"), "ABC");
  EXPECT_TRUE(EqualFoldAscii("Content-Type", "content-type"));
}

TEST(RFC3339, FormatsAndParses) {
  const WallTime t{1700000000s};
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339(t + 999ms), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 500ms), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 123456789ns), "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20Z");
  // 22:13:20 plus 8 hours passes midnight, so the date moves on to the 15th. The offset changes
  // the clock reading and the suffix, not the instant.
  EXPECT_EQ(FormatRFC3339(t, 8h), "2023-11-15T06:13:20+08:00");
  EXPECT_EQ(FormatRFC3339(t, -(5h + 30min)), "2023-11-14T16:43:20-05:30");
  // Times before the epoch must be split by rounding down: -1ns is second -1 with a fraction of
  // 999999999, not second 0 with a negative fraction.
  EXPECT_EQ(FormatRFC3339Nano(WallTime{-1ns}), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(FormatRFC3339(WallTime{}), "0001-01-01T00:00:00Z");

  // Lower-case t and z are accepted, and fraction digits after the ninth are dropped. Year 1 in
  // UTC gives the zero WallTime, while other times too early to hold give the lower limit.
  struct {
    const char* text;
    WallTime want;
  } ok[] = {
      {"2023-11-14T22:13:20Z", t},
      {"2023-11-15T06:13:20.5+08:00", t + 500ms},
      {"2023-11-14t22:13:20.1234567891z", t + 123456789ns},
      {"2023-11-14T16:43:20-05:30", t},
      {"2024-02-29T00:00:00Z", WallTime{1709164800s}},
      {"1969-12-31T23:59:59.999999999Z", WallTime{-1ns}},
      {"0001-01-01T00:00:00Z", WallTime{}},
      // Outside what WallTime holds: the nearest time it does hold.
      {"9999-12-31T23:59:59Z", WallTime{9223372035s}},
      {"2262-04-11T23:47:16Z", WallTime{9223372035s}},
      {"2262-04-11T23:47:15.5Z", WallTime{9223372035s + 500ms}},
      {"1000-01-01T00:00:00Z", WallTime{-9223286400s}},
      {"0000-01-01T00:00:00+01:00", WallTime{-9223286400s}},
  };
  for (const auto& c : ok) {
    auto r = ParseRFC3339(c.text);
    // Ends the test at the first text that fails to parse, since the lines below dereference r.
    // The error is read only on failure, when there is one.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.text;
    // Writing the value and reading it back must give the same nanosecond, also for the limits and
    // for the zero time.
    EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(*r)), *r) << c.text;
  }
  for (const char* bad :
       {"2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2023-11-14T22:13:20", "2023-11-14 22:13:20Z",
        "2023-11-14T22:13:20.Z", "2023-11-14T24:00:00Z", "2023-11-14T22:13:20+25:00", "2023-11-14T22:13:20Zx", ""}) {
    auto r = ParseRFC3339(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    // EXPECT_FALSE doesn't stop the loop, so without this guard a text that parsed by mistake
    // would have its absent error read.
    if (!r) {
      EXPECT_NE(r.error().Text().find("parsing time"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace base
