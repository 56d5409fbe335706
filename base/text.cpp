// The formatter, quoting and UTF-8 helpers of text.h.
#include "base/text.h"

#include <cxxabi.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace base {

// ---------------------------------------------------------------------------------------
// UTF-8

Utf8Rune DecodeUtf8(std::string_view s) {
  // Width 0 marks the end of input. Callers that advance by the width must stop on empty input
  // themselves, since a step of 0 makes no progress.
  if (s.empty()) return {0xFFFD, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  // An invalid sequence gives U+FFFD with width 1, so a caller skips one byte and tries again at
  // the next. A U+FFFD really encoded in the text has width 3, so the width tells the two apart.
  constexpr Utf8Rune kBad{0xFFFD, 1};
  // The bound is tested before the byte is read, so a sequence cut off by the end of the view
  // counts as invalid instead of reading past it.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80 in two
  // bytes. For C3 A9 the result is 3 << 6 | 0x29 = 0xE9 with width 2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kBad;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte has tighter bounds after two leads: E0 needs at least A0, or the value would
    // fit in two bytes, and ED allows at most 9F, which shuts out the surrogates D800 to DFFF.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return kBad;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs at least 90, or the value would fit in three bytes, and F4 allows at most 8F, which
    // caps the result at U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kBad;
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)), 4};
  }
  return kBad;
}

void AppendUtf8(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF are replaced before the length is chosen, so the bytes
  // appended are well-formed UTF-8 for any input.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    Utf8Rune r = DecodeUtf8(s);
    // ASCII was taken by the branch above, so width 1 can only be the decoder's mark for an
    // invalid byte. An encoded U+FFFD has width 3 and passes.
    if (r.width == 1) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    // Each invalid byte counts as one code point, which matches how Utf8Truncate steps through the
    // same text.
    size_t w = static_cast<unsigned char>(s[0]) < 0x80 ? 1 : DecodeUtf8(s).width;
    s.remove_prefix(w);
    ++n;
  }
  return n;
}

// Gives a view into the caller's bytes, cut after at most `n` code points and not inside a valid
// one: with n = 1, a two-byte letter followed by '!' yields both bytes of the letter.
std::string_view Utf8Truncate(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += DecodeUtf8(s.substr(pos)).width;
  return s.substr(0, pos);
}

namespace {

struct RuneRange {
  char32_t lo, hi;
};
// Both ends of a range are inclusive. IsPrintRune does a binary search and then looks at a single
// range, so the entries must ascend by `lo` and must not overlap.
constexpr RuneRange kPrintRanges[] = {
#include "base/unicode_print.inc"
};

bool ValidRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

}  // namespace

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // This finds the first range that starts after `r`; the one before it is the only range that can
  // hold `r`. When there is none before it, `r` lies below the whole table.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Returns a view into the same bytes. Decoding works forwards only, so the front is trimmed
// directly while the back first has to find where the last code point starts.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Utf8Rune r = DecodeUtf8(s);
    if (r.width == 1 && static_cast<unsigned char>(s[0]) >= 0x80) break;  // invalid byte
    if (!IsSpaceRune(r.rune)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Utf8Rune r = DecodeUtf8(s.substr(start));
    if (start + r.width != s.size()) {
      // The tail is not one whole code point: an invalid byte, which is not space.
      break;
    }
    // A lone lead byte at the end, such as 0xC3, decodes with width 1 and so passes the length
    // test above; it is kept here because invalid bytes are not space.
    if ((r.width == 1 && static_cast<unsigned char>(s[start]) >= 0x80) || !IsSpaceRune(r.rune)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z change, whatever the locale. Bytes of multi-byte UTF-8 sequences are outside
    // that range and stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Quoting

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Writes exactly `n` lower-case digits, highest first, with leading zeros; bits above the low 4 *
// n are dropped. The value 0x1f with n = 4 gives 001f.
void AppendHexN(std::string& out, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out += kLowerHex[(v >> (4 * i)) & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // The quote and the backslash are printable themselves, so they must be caught before the
  // printable test would copy them unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrintRune(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrintRune(r)) {
    AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHexN(out, r, 2);
  } else if (!ValidRune(r) || r < 0x10000) {
    out += "\\u";
    AppendHexN(out, ValidRune(r) ? r : 0xFFFD, 4);
  } else {
    out += "\\U";
    AppendHexN(out, r, 8);
  }
}

void AppendQuoted(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out += quote;
  while (!s.empty()) {
    Utf8Rune r = DecodeUtf8(s);
    // An invalid byte is written as its own value, 0xFF as \xff, so the output still shows which
    // byte was there. Going through the rune would turn every such byte into the same U+FFFD.
    if (r.width == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      out += "\\x";
      AppendHexN(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, r.rune, quote, ascii_only);
    }
    s.remove_prefix(r.width);
  }
  out += quote;
}

// Text between backquotes cannot be escaped, so anything that would be lost or misread there is
// refused: invalid UTF-8, U+FEFF, the backquote, DEL and control characters other than tab. A
// newline is refused as well, while an empty string is accepted.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    Utf8Rune r = DecodeUtf8(s);
    if (r.width == 1 && static_cast<unsigned char>(s[0]) >= 0x80) return false;
    if (r.width > 1) {
      if (r.rune == 0xFEFF) return false;
    } else if ((r.rune < ' ' && r.rune != '\t') || r.rune == '`' || r.rune == 0x7F) {
      return false;
    }
    s.remove_prefix(r.width);
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, '"', false);
  return out;
}

std::string QuoteAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, '"', true);
  return out;
}

// ---------------------------------------------------------------------------------------
// The formatter

namespace detail {

void AppendDemangled(std::string& out, const std::type_info& ti) {
  int status = 0;
  char* name = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  if (status == 0 && name) {
    out += name;
  } else {
    out += ti.name();
  }
  // Given no output buffer, the demangler allocates one with malloc, so it is released with free
  // and not delete. On failure the pointer is null, which free accepts.
  std::free(name);
}

namespace {

void WritePadding(std::string& out, int n, bool zero) {
  // A zero or negative count writes nothing, so callers can pass width minus length without
  // checking which is larger.
  if (n > 0) out.append(static_cast<size_t>(n), zero ? '0' : ' ');
}

// Pads to the width in code points, as Go's fmt.pad.
void Pad(std::string& out, std::string_view body, const FmtSpec& sp) {
  if (!sp.has_width || sp.width == 0) {
    out += body;
    return;
  }
  // Counting code points and not bytes keeps columns aligned: a two-byte letter in width 3 gets
  // two fill characters, not one.
  int width = sp.width - static_cast<int>(Utf8Length(body));
  if (!sp.minus) {
    WritePadding(out, width, sp.zero);
    out += body;
  } else {
    out += body;
    // Fill on the right is always spaces, since zeros after a number would change its value.
    WritePadding(out, width, false);
  }
}

std::string_view TruncateRunes(std::string_view s, const FmtSpec& sp) {
  if (sp.has_prec) return Utf8Truncate(s, static_cast<size_t>(sp.prec));
  return s;
}

void FormatBool(std::string& out, bool v, const FmtSpec& sp) { Pad(out, v ? "true" : "false", sp); }

// Go's fmtInteger.
void FormatInteger(std::string& out, uint64_t u, int base, bool is_signed, char32_t verb, bool upper,
                   const FmtSpec& sp_in) {
  FmtSpec sp = sp_in;
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // The negation is done on the unsigned value, where it wraps. This also covers the smallest
  // int64, whose magnitude 2^63 has no signed form.
  if (negative) u = ~u + 1;
  const char* digits = upper ? kUpperHex : kLowerHex;
  int prec = 0;
  if (sp.has_prec) {
    prec = sp.prec;
    // An explicit precision of 0 prints the value 0 as no digits at all, leaving only the width in
    // spaces.
    if (prec == 0 && u == 0) {
      WritePadding(out, sp.has_width ? sp.width : 0, false);
      return;
    }
  } else if (sp.zero && !sp.minus && sp.has_width) {
    // Zero fill is turned into a minimum digit count so that the zeros land after the sign: -42
    // with %05d gives 5 - 1 = 4 digits, 0042, and then -0042.
    prec = sp.width;
    if (negative || sp.plus || sp.space) --prec;
  }
  // Digits are written from the end backwards. The longest case is 64 binary digits; precision
  // zeros, prefixes and the sign are added to the string later and need no room here.
  char buf[96];
  int i = sizeof(buf);
  switch (base) {
    case 10:
      while (u >= 10) {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
      }
      break;
    case 16:
      while (u >= 16) {
        buf[--i] = digits[u & 0xF];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        buf[--i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
      }
      break;
    case 2:
      while (u >= 2) {
        buf[--i] = static_cast<char>('0' + (u & 1));
        u >>= 1;
      }
      break;
  }
  // The loops leave one digit below the base for this line, so the value 0 still prints as 0.
  buf[--i] = digits[u];
  std::string body(buf + i, sizeof(buf) - static_cast<size_t>(i));
  if (prec > static_cast<int>(body.size())) body.insert(0, static_cast<size_t>(prec) - body.size(), '0');
  if (sp.sharp) {
    switch (base) {
      case 2:
        body.insert(0, "0b");
        break;
      case 8:
        // A leading 0 that is already there, from the precision or from the value 0, serves as the
        // octal prefix and is not doubled.
        if (body[0] != '0') body.insert(0, "0");
        break;
      case 16:
        body.insert(0, upper ? "0X" : "0x");
        break;
    }
  }
  if (verb == 'O') body.insert(0, "0o");
  // The sign is inserted last so that it stands before any base prefix: -255 with %#x gives -0xff.
  if (negative) {
    body.insert(0, "-");
  } else if (sp.plus) {
    body.insert(0, "+");
  } else if (sp.space) {
    body.insert(0, " ");
  }
  // Any zeros that were wanted are already in the body. Leaving the flag on would let Pad put more
  // of them in front of the sign or the prefix.
  sp.zero = false;
  Pad(out, body, sp);
}

void FormatRune(std::string& out, uint64_t u, const FmtSpec& sp) {
  // The range is checked on the 64-bit value; narrowing first would drop the high bits and could
  // turn a huge number into an ordinary character.
  char32_t r = u > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(u);
  std::string body;
  AppendUtf8(body, r);
  Pad(out, body, sp);
}

void AppendQuotedRune(std::string& out, char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = 0xFFFD;
  out += '\'';
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
}

void FormatQuotedRune(std::string& out, uint64_t u, const FmtSpec& sp) {
  char32_t r = u > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(u);
  std::string body;
  AppendQuotedRune(body, r, sp.plus);
  Pad(out, body, sp);
}

void FormatUnicode(std::string& out, uint64_t u, const FmtSpec& sp_in) {
  FmtSpec sp = sp_in;
  std::string hex;
  {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof(buf), u, 16);
    hex.assign(buf, res.ptr);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // At least four digits are shown, and a larger precision raises that: 0x41 prints as U+0041, and
  // with '#' as U+0041 'A'.
  int prec = sp.has_prec && sp.prec > 4 ? sp.prec : 4;
  std::string body = "U+";
  if (static_cast<int>(hex.size()) < prec) body.append(static_cast<size_t>(prec) - hex.size(), '0');
  body += hex;
  if (sp.sharp && u <= 0x10FFFF && IsPrintRune(static_cast<char32_t>(u))) {
    body += " '";
    AppendUtf8(body, static_cast<char32_t>(u));
    body += '\'';
  }
  sp.zero = false;
  Pad(out, body, sp);
}

// `u` carries the bits of a signed argument unchanged and `is_signed` says how to read them. Hence
// %d shows -1 as -1, while %U shows its 64-bit pattern, U+FFFFFFFFFFFFFFFF.
void FormatIntVerb(std::string& out, const FmtArg& a, uint64_t u, bool is_signed, const FmtSpec& sp) {
  switch (sp.verb) {
    case 'v':
    case 'd':
      FormatInteger(out, u, 10, is_signed, sp.verb, false, sp);
      return;
    case 'b':
      FormatInteger(out, u, 2, is_signed, sp.verb, false, sp);
      return;
    case 'o':
    case 'O':
      FormatInteger(out, u, 8, is_signed, sp.verb, false, sp);
      return;
    case 'x':
      FormatInteger(out, u, 16, is_signed, sp.verb, false, sp);
      return;
    case 'X':
      FormatInteger(out, u, 16, is_signed, sp.verb, true, sp);
      return;
    case 'c':
      FormatRune(out, is_signed && static_cast<int64_t>(u) < 0 ? 0xFFFD : u, sp);
      return;
    case 'q':
      FormatQuotedRune(out, is_signed && static_cast<int64_t>(u) < 0 ? 0xFFFD : u, sp);
      return;
    case 'U':
      FormatUnicode(out, u, sp);
      return;
    default:
      FormatBadVerb(out, a, sp);
      return;
  }
}

// Decimal digits of a float: value = 0.d[0]d[1]... * 10^dp; nd == 0 for zero.
struct Digits {
  // Holds the characters '0' to '9' without a terminator; only the first `nd` are set. 123.45 is
  // stored as 12345 with nd = 5 and dp = 3.
  char d[800];
  int nd = 0;
  int dp = 0;
};

// From std::to_chars scientific output "d.ddde±x" of a non-negative finite value.
void ParseScientific(std::string_view s, Digits& out) {
  out.nd = 0;
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // from_chars accepts a minus sign but not a plus sign, so the '+' has to be stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : mant) {
    if (c == '.') continue;
    if (out.nd < static_cast<int>(sizeof(out.d))) out.d[out.nd++] = c;
  }
  while (out.nd > 0 && out.d[out.nd - 1] == '0') --out.nd;
  // Scientific form has one digit before the point and Digits has none, hence the + 1: 1.2345e+02
  // gives dp = 3. Zero has lost all its digits by now and gets dp = 0.
  out.dp = out.nd == 0 ? 0 : exp + 1;
}

void ShortestDigits(double v, bool f32, Digits& out) {
  char buf[64];
  constexpr auto kSci = std::chars_format::scientific;
  // A value that came from a float is narrowed again so that the digits are the shortest for a
  // float. As a double, 0.1f would print as 0.10000000149011612.
  std::to_chars_result r = f32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), kSci)
                               : std::to_chars(buf, buf + sizeof(buf), v, kSci);
  ParseScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), out);
}

void PrecisionDigits(double v, int sig, Digits& out) {
  // The limit keeps the text inside `buf`: 767 digits, a point and at most five characters of
  // exponent. `sig` counts the digit before the point too, so one less is asked for after it.
  sig = std::clamp(sig, 1, 767);
  char buf[800];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific, sig - 1);
  ParseScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), out);
}

void AppendExp(std::string& out, int exp, char e) {
  out += e;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  // The exponent has at least two digits: 5 is written as e+05 and 123 as e+123.
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// %e from digits with `prec` digits after the point.
void DigitsE(std::string& out, const Digits& d, int prec, char e) {
  // This pads but does not round, so the digits must already be rounded to the length wanted.
  // Digits 15 with dp = 1 and prec = 3 give 1.500e+00.
  out += d.nd > 0 ? d.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(d.nd, prec + 1);
    for (; i < m; ++i) out += d.d[i];
    for (; i <= prec; ++i) out += '0';
  }
  // Zero is stored with dp = 0, and without its own case it would print the exponent -1.
  AppendExp(out, d.nd == 0 ? 0 : d.dp - 1, e);
}

// %f from digits.
void DigitsF(std::string& out, const Digits& d, int prec) {
  if (d.dp > 0) {
    // When the number has fewer digits than places before the point, zeros fill the gap: digits 12
    // with dp = 4 give 1200.
    int m = std::min(d.nd, d.dp);
    out.append(d.d, static_cast<size_t>(m));
    for (; m < d.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // `j` is negative for zeros between the point and the first digit, and past `nd` after the
      // last one. For 0.05 (digit 5, dp = -1) with prec = 2 the indexes are -1 and 0, which gives
      // 0.05.
      int j = d.dp + i - 1;
      out += (j >= 0 && j < d.nd) ? d.d[j] : '0';
    }
  }
}

// Go's %g: shortest when prec < 0.
void FormatG(std::string& out, double v, bool f32, int prec, bool upper) {
  Digits d;
  bool shortest = prec < 0;
  if (shortest) {
    ShortestDigits(v, f32, d);
    prec = d.nd;
  } else {
    if (prec == 0) prec = 1;
    PrecisionDigits(v, prec, d);
  }
  int eprec = prec;
  if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
  // The digit count would be a poor threshold for shortest output, since 100000 has the single
  // digit 1. With 6, 100000 (exponent 5) stays plain and 1000000 (exponent 6) becomes 1e+06.
  if (shortest) eprec = 6;
  int exp = d.dp - 1;
  if (exp < -4 || exp >= eprec) {
    // Trailing zeros were stripped when the digits were parsed. Capping the precision at the
    // digits left keeps DigitsE from adding them again.
    if (prec > d.nd) prec = d.nd;
    DigitsE(out, d, prec - 1, upper ? 'E' : 'e');
    return;
  }
  // From here `prec` counts significant digits, and the part before the point is taken off it.
  // 1234.5 with %.6g has nd = 5 and dp = 4, so one digit follows the point.
  if (prec > d.dp) prec = d.nd;
  DigitsF(out, d, std::max(prec - d.dp, 0));
}

// Go's %x and %b of floats.
void FormatHexFloat(std::string& out, double v, bool f32, int prec, bool upper) {
  uint64_t mant;
  int exp;
  int mantbits;
  if (f32) {
    uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(v));
    mantbits = 23;
    exp = static_cast<int>((bits >> 23) & 0xFF);
    mant = bits & ((1u << 23) - 1);
    // An exponent field of 0 means zero or a subnormal: there is no implicit leading bit, and the
    // scale is that of field 1.
    if (exp == 0) {
      ++exp;
    } else {
      mant |= uint64_t{1} << 23;
    }
    exp += -127;
  } else {
    uint64_t bits = std::bit_cast<uint64_t>(v);
    mantbits = 52;
    exp = static_cast<int>((bits >> 52) & 0x7FF);
    mant = bits & ((uint64_t{1} << 52) - 1);
    if (exp == 0) {
      ++exp;
    } else {
      mant |= uint64_t{1} << 52;
    }
    exp += -1023;
  }
  if (mant == 0) exp = 0;
  // The leading bit moves to bit 60, which leaves 60 fraction bits, or 15 hex digits, below it.
  // The loop that follows shifts subnormals up until their first set bit is there too.
  mant <<= 60 - mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    // `extra` holds the fraction bits that will be dropped, aligned so that exactly half is 1 <<
    // 59. The test below ORs in the lowest kept bit, so a tie rounds up only when that bit is odd.
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // Rounding can carry into bit 61, and the mantissa is then halved. With precision 0, 1.5 is a
    // tie on an odd digit, rounds to 2 and prints as 0x1p+01.
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = upper ? kUpperHex : kLowerHex;
  out += '0';
  out += upper ? 'X' : 'x';
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += upper ? 'P' : 'p';
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  std::string e = std::to_string(exp);
  if (e.size() < 2) out += '0';
  out += e;
}

void FormatBinaryFloat(std::string& out, double v, bool f32) {
  uint64_t mant;
  int exp;
  if (f32) {
    uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(v));
    exp = static_cast<int>((bits >> 23) & 0xFF);
    mant = bits & ((1u << 23) - 1);
    if (exp == 0) {
      ++exp;
    } else {
      mant |= uint64_t{1} << 23;
    }
    // The mantissa is printed as a whole number, so its 23 fraction bits, or 52 for a double
    // below, come off the exponent as well as the bias. The double 1.0 prints as
    // 4503599627370496p-52.
    exp += -127 - 23;
  } else {
    uint64_t bits = std::bit_cast<uint64_t>(v);
    exp = static_cast<int>((bits >> 52) & 0x7FF);
    mant = bits & ((uint64_t{1} << 52) - 1);
    if (exp == 0) {
      ++exp;
    } else {
      mant |= uint64_t{1} << 52;
    }
    exp += -1023 - 52;
  }
  out += std::to_string(mant);
  out += 'p';
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
}

void FormatFloat(std::string& out, const FmtArg& a, const FmtSpec& sp_in) {
  FmtSpec sp = sp_in;
  char32_t verb = sp.verb;
  int prec;
  switch (verb) {
    case 'v':
      verb = 'g';
      prec = -1;
      break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      prec = -1;
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
      prec = 6;
      break;
    default:
      FormatBadVerb(out, a, sp);
      return;
  }
  if (sp.has_prec) prec = sp.prec;
  double v = a.f;
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
  // prints as -0.
  bool neg = std::signbit(v);
  double av = std::fabs(v);
  std::string num;  // sign first, then the unsigned number
  // A sign is always stored first, even when none will be shown. The code below can then test or
  // replace num[0] and strip it at the end.
  num += neg ? '-' : '+';
  if (std::isinf(v) || std::isnan(v)) {
    num += std::isnan(v) ? "NaN" : "Inf";
    if (std::isnan(v)) num[0] = '+';
    if (sp.space && num[0] == '+' && !sp.plus) num[0] = ' ';
    std::string_view body = num;
    // NaN shows a sign or a space only when a flag asks for one, whereas positive infinity keeps
    // its plus: %v gives NaN but +Inf.
    if (std::isnan(v) && !sp.space && !sp.plus) body.remove_prefix(1);
    sp.zero = false;
    Pad(out, body, sp);
    return;
  }
  switch (verb) {
    case 'g':
    case 'G':
      FormatG(num, av, a.f32, prec, verb == 'G');
      break;
    case 'x':
    case 'X':
      FormatHexFloat(num, av, a.f32, prec, verb == 'X');
      break;
    case 'b':
      FormatBinaryFloat(num, av, a.f32);
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F': {
      // The 400 extra characters cover the up to 309 digits a double can have before the point, so
      // with the precision clamped to the same limit the conversion has enough room.
      std::string buf(static_cast<size_t>(std::clamp(prec, 0, 100000)) + 400, '\0');
      auto fmt = (verb == 'f' || verb == 'F') ? std::chars_format::fixed : std::chars_format::scientific;
      std::to_chars_result r =
          a.f32 ? std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<float>(av), fmt,
                                std::clamp(prec, 0, 100000))
                : std::to_chars(buf.data(), buf.data() + buf.size(), av, fmt, std::clamp(prec, 0, 100000));
      std::string_view s(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
      if (verb == 'E') {
        std::string up(s);
        for (char& c : up) {
          if (c == 'e') c = 'E';
        }
        num += up;
      } else {
        num += s;
      }
      break;
    }
  }
  if (sp.space && num[0] == '+' && !sp.plus) num[0] = ' ';
  if (sp.plus || num[0] != '+') {
    // Zeros have to go between the sign and the digits, which Pad cannot do: 3.14159 with %+08.2f
    // is +3.14 first and then +0003.14.
    if (sp.zero && !sp.minus && sp.has_width && sp.width > static_cast<int>(num.size())) {
      out += num[0];
      WritePadding(out, sp.width - static_cast<int>(num.size()), true);
      out.append(num, 1);
      return;
    }
    Pad(out, num, sp);
    return;
  }
  Pad(out, std::string_view(num).substr(1), sp);
}

// Go's fmtSbx.
void FormatHexBytes(std::string& out, std::string_view s, bool upper, const FmtSpec& sp) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  int length = static_cast<int>(s.size());
  // Precision counts bytes of input here, not code points as it does for %s.
  if (sp.has_prec && sp.prec < length) length = sp.prec;
  // The full width is worked out before writing because left padding comes first. Two bytes with
  // both ' ' and '#' take 2 * 2 = 4, doubled for the prefixes to 8, plus one separator: 9, as in
  // 0x61 0x62.
  int width = 2 * length;
  if (width > 0) {
    if (sp.space) {
      if (sp.sharp) width *= 2;
      width += length - 1;
    } else if (sp.sharp) {
      width += 2;
    }
  } else {
    // Empty input writes no 0x prefix even with '#', only the padding.
    if (sp.has_width) WritePadding(out, sp.width, sp.zero);
    return;
  }
  if (sp.has_width && sp.width > width && !sp.minus) WritePadding(out, sp.width - width, sp.zero);
  char x = upper ? 'X' : 'x';
  if (sp.sharp) {
    out += '0';
    out += x;
  }
  for (int i = 0; i < length; ++i) {
    if (sp.space && i > 0) {
      out += ' ';
      if (sp.sharp) {
        out += '0';
        out += x;
      }
    }
    unsigned char c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  if (sp.has_width && sp.width > width && sp.minus) WritePadding(out, sp.width - width, false);
}

void FormatQuotedString(std::string& out, std::string_view s, const FmtSpec& sp) {
  // Cutting before quoting makes the precision count source code points, not escape characters,
  // and the closing quote is still written.
  s = TruncateRunes(s, sp);
  std::string body;
  if (sp.sharp && CanBackquote(s)) {
    body = "`";
    body += s;
    body += '`';
  } else if (sp.plus) {
    AppendQuoted(body, s, '"', true);
  } else {
    AppendQuoted(body, s, '"', false);
  }
  Pad(out, body, sp);
}

// The string verbs; false when the verb is not one of them.
bool FormatStringVerb(std::string& out, std::string_view s, const FmtSpec& sp) {
  switch (sp.verb) {
    case 'v':
      if (sp.sharp_v) {
        FormatQuotedString(out, s, sp);
        return true;
      }
      [[fallthrough]];
    case 's':
      Pad(out, TruncateRunes(s, sp), sp);
      return true;
    case 'x':
      FormatHexBytes(out, s, false, sp);
      return true;
    case 'X':
      FormatHexBytes(out, s, true, sp);
      return true;
    case 'q':
      FormatQuotedString(out, s, sp);
      return true;
    default:
      return false;
  }
}

FmtArg UintArg(uint64_t v, void (*name)(std::string&)) {
  FmtArg a;
  a.kind = FmtKind::kUint;
  a.u = v;
  a.name = name;
  return a;
}

void FormatBytes(std::string& out, const FmtArg& a, const FmtSpec& sp) {
  std::string_view s(a.s.p, a.s.n);
  switch (sp.verb) {
    case 's':
      Pad(out, TruncateRunes(s, sp), sp);
      return;
    case 'x':
      FormatHexBytes(out, s, false, sp);
      return;
    case 'X':
      FormatHexBytes(out, s, true, sp);
      return;
    case 'q':
      FormatQuotedString(out, s, sp);
      return;
    default:
      break;
  }
  out += '[';
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += ' ';
    // The element carries a type name so that a verb integers do not support is reported with it
    // for each byte.
    FmtArg e = UintArg(static_cast<unsigned char>(s[i]), &TypeName<uint8_t>);
    if (sp.verb == 'v' || sp.verb == 'd') {
      // The whole spec applies to each element, so the width does too: bytes 1 and 2 with %3d
      // print as [  1   2].
      FormatInteger(out, e.u, 10, false, sp.verb, false, sp);
    } else {
      FormatArg(out, e, sp);
    }
  }
  out += ']';
}

}  // namespace

void FormatBadVerb(std::string& out, const FmtArg& arg, const FmtSpec& sp) {
  out += "%!";
  AppendUtf8(out, sp.verb);
  out += '(';
  if (arg.kind == FmtKind::kNil) {
    out += "<nil>";
  } else {
    if (arg.name) arg.name(out);
    out += '=';
    // The flags are kept and only the verb changes. The kinds formatted in this namespace all
    // accept 'v', so for them the nested call does not come back here.
    FmtSpec v = sp;
    v.verb = 'v';
    FormatArg(out, arg, v);
  }
  out += ')';
}

void FormatStringerText(std::string& out, const std::string& text, void (*name)(std::string&), const FmtArg* as_int,
                        const FmtSpec& sp) {
  FmtArg s = StringArg(text);
  s.name = name;
  switch (sp.verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q':
      FormatStringVerb(out, text, sp);
      return;
    default:
      // A type with both a text and a number shows the number for verbs that text does not
      // support, such as %d. Without a number the verb is reported as bad under the type's own
      // name, not as a plain string.
      if (as_int) {
        FormatArg(out, *as_int, sp);
      } else {
        FormatBadVerb(out, s, sp);
      }
  }
}

void FormatArg(std::string& out, const FmtArg& a, const FmtSpec& sp) {
  // Handled before the kinds because it needs only the type name, not the value; an argument
  // without a name prints as <nil>.
  if (sp.verb == 'T') {
    std::string n;
    if (a.name) {
      a.name(n);
    } else {
      n = "<nil>";
    }
    Pad(out, n, sp);
    return;
  }
  switch (a.kind) {
    case FmtKind::kNil:
      if (sp.verb == 'v') {
        Pad(out, "<nil>", sp);
      } else {
        FormatBadVerb(out, a, sp);
      }
      return;
    case FmtKind::kBool:
      if (sp.verb == 'v' || sp.verb == 't') {
        FormatBool(out, a.b, sp);
      } else {
        FormatBadVerb(out, a, sp);
      }
      return;
    case FmtKind::kInt:
      FormatIntVerb(out, a, static_cast<uint64_t>(a.i), true, sp);
      return;
    case FmtKind::kUint:
      FormatIntVerb(out, a, a.u, false, sp);
      return;
    case FmtKind::kFloat:
      FormatFloat(out, a, sp);
      return;
    case FmtKind::kString:
      if (!FormatStringVerb(out, std::string_view(a.s.p, a.s.n), sp)) FormatBadVerb(out, a, sp);
      return;
    case FmtKind::kBytes:
      FormatBytes(out, a, sp);
      return;
    case FmtKind::kError: {
      FmtSpec v = sp;
      if (v.verb == 'w') v.verb = 'v';
      if (!FormatStringVerb(out, a.err->Text(), v)) FormatBadVerb(out, a, sp);
      return;
    }
    case FmtKind::kDuration:
      // Text verbs show the readable duration and the others work on the count of nanoseconds: 1.5
      // s with %d prints 1500000000.
      switch (sp.verb) {
        case 'v':
        case 's':
        case 'x':
        case 'X':
        case 'q':
          FormatStringVerb(out, FormatDuration(std::chrono::nanoseconds(a.i)), sp);
          return;
        default:
          FormatIntVerb(out, a, static_cast<uint64_t>(a.i), true, sp);
          return;
      }
    case FmtKind::kCustom:
      a.custom(out, a.obj, sp);
      return;
  }
}

namespace {

bool TooLarge(int x) { return x > 1000000 || x < -1000000; }

// Reads digits in [start, end); Go's parsenum.
bool ParseNum(std::string_view s, size_t start, size_t end, int& num, size_t& newi) {
  num = 0;
  bool isnum = false;
  if (start >= end) {
    newi = end;
    return false;
  }
  for (newi = start; newi < end && s[newi] >= '0' && s[newi] <= '9'; ++newi) {
    // The check comes before the multiplication, so `num` stays far from overflowing an int.
    // Moving `newi` to the end abandons the rest of the format: %99999999d prints %!(NOVERB).
    if (TooLarge(num)) {
      num = 0;
      newi = end;
      return false;
    }
    num = num * 10 + (s[newi] - '0');
    isnum = true;
  }
  return isnum;
}

// Go's intFromArg: an integer argument used as width or precision.
bool IntFromArg(std::span<const FmtArg> args, size_t& arg_num, int& num) {
  num = 0;
  bool is_int = false;
  if (arg_num < args.size()) {
    const FmtArg& a = args[arg_num];
    if (a.kind == FmtKind::kInt || a.kind == FmtKind::kDuration) {
      // The range is tested on the 64-bit value, since narrowing first could turn a huge number
      // into a plausible width.
      if (a.i >= INT32_MIN && a.i <= INT32_MAX) {
        num = static_cast<int>(a.i);
        is_int = true;
      }
    } else if (a.kind == FmtKind::kUint) {
      if (a.u <= INT32_MAX) {
        num = static_cast<int>(a.u);
        is_int = true;
      }
    }
    // The argument is used up even when it is not a usable integer, so the verb after a bad '*'
    // still takes the next argument.
    ++arg_num;
    if (TooLarge(num)) {
      num = 0;
      is_int = false;
    }
  }
  return is_int;
}

struct Printer {
  std::string_view fmt;
  std::span<const FmtArg> args;
  // Receives the index of each error argument printed with %w, in format order and with repeats;
  // null when the caller does not need them.
  std::vector<size_t>* wrapped;
  std::string out;
  // Stays set for the rest of the run once a '[' index is seen. Unused arguments are then no
  // longer reported, because with explicit indexes the last position does not tell which were
  // used.
  bool reordered = false;
  bool good_arg_num = true;

  // Go's argNumber: an explicit "[n]" index at i.
  bool ArgNumber(size_t& arg_num, size_t& i) {
    if (i >= fmt.size() || fmt[i] != '[') return false;
    reordered = true;
    std::string_view f = fmt.substr(i);
    int index = 0;
    // Without a closing bracket only the '[' is skipped; with one, the whole bracket is skipped
    // even when its content is not a number.
    size_t wid = 1;
    bool ok = false;
    if (f.size() >= 3) {
      for (size_t j = 1; j < f.size(); ++j) {
        if (f[j] == ']') {
          int width;
          size_t newi;
          bool isnum = ParseNum(f, 1, j, width, newi);
          if (!isnum || newi != j) {
            wid = j + 1;
          } else {
            // Indexes in the format start at 1, so %[2]d selects args[1]. An index of 0 becomes -1
            // and fails the range test below.
            index = width - 1;
            wid = j + 1;
            ok = true;
          }
          break;
        }
      }
    }
    if (ok && index >= 0 && static_cast<size_t>(index) < args.size()) {
      arg_num = static_cast<size_t>(index);
      i += wid;
      return true;
    }
    // `arg_num` is left as it was, and Run prints %!d(BADINDEX) in place of the value. A
    // well-formed index that is out of range still returns true, so no second index is looked for.
    good_arg_num = false;
    i += wid;
    return ok;
  }

  void PrintArg(size_t arg_num, FmtSpec sp) {
    const FmtArg& a = args[arg_num];
    if (sp.verb == 'w') {
      if (a.kind == FmtKind::kError) {
        if (wrapped) wrapped->push_back(arg_num);
        sp.verb = 'v';
      } else {
        FormatBadVerb(out, a, sp);
        return;
      }
    }
    FormatArg(out, a, sp);
  }

  // Each verb is read in a fixed order: flags, index, width, precision, index, verb letter. Errors
  // are written into the output and the scan goes on where it can, so a bad format does not fail
  // the call.
  void Run() {
    size_t arg_num = 0;
    const size_t end = fmt.size();
    size_t i = 0;
    while (i < end) {
      good_arg_num = true;
      size_t lasti = i;
      while (i < end && fmt[i] != '%') ++i;
      if (i > lasti) out.append(fmt.substr(lasti, i - lasti));
      if (i >= end) break;
      ++i;  // the '%'
      FmtSpec sp;
      bool flags_done = false;
      for (; i < end && !flags_done; ++i) {
        switch (fmt[i]) {
          case '#':
            sp.sharp = true;
            break;
          case '0':
            // '-' wins over '0' in either order, because zero fill makes sense only on the left.
            sp.zero = !sp.minus;
            break;
          case '+':
            sp.plus = true;
            break;
          case '-':
            sp.minus = true;
            sp.zero = false;
            break;
          case ' ':
            sp.space = true;
            break;
          default:
            flags_done = true;
            // The loop increments `i` once more before it sees `flags_done`, so this step back
            // leaves `i` on the first character that is not a flag.
            --i;
            break;
        }
      }
      bool after_index = ArgNumber(arg_num, i);
      // Width.
      if (i < end && fmt[i] == '*') {
        ++i;
        sp.has_width = IntFromArg(args, arg_num, sp.width);
        if (!sp.has_width) out += "%!(BADWIDTH)";
        // A negative width from an argument asks for left alignment: -5 acts like the flag '-'
        // with width 5.
        if (sp.width < 0) {
          sp.width = -sp.width;
          sp.minus = true;
          sp.zero = false;
        }
        after_index = false;
      } else {
        size_t newi;
        sp.has_width = ParseNum(fmt, i, end, sp.width, newi);
        i = newi;
        // An index must stand right before a '*' or the verb, so a literal width after one, as in
        // %[1]5d, makes the index bad.
        if (after_index && sp.has_width) good_arg_num = false;
      }
      // Precision.
      if (i + 1 < end && fmt[i] == '.') {
        ++i;
        if (after_index) good_arg_num = false;
        after_index = ArgNumber(arg_num, i);
        if (i < end && fmt[i] == '*') {
          ++i;
          sp.has_prec = IntFromArg(args, arg_num, sp.prec);
          if (sp.prec < 0) {
            sp.prec = 0;
            sp.has_prec = false;
          }
          if (!sp.has_prec) out += "%!(BADPREC)";
          after_index = false;
        } else {
          size_t newi;
          sp.has_prec = ParseNum(fmt, i, end, sp.prec, newi);
          i = newi;
          if (!sp.has_prec) {
            // A point without digits means precision 0, so %.f prints no decimals.
            sp.prec = 0;
            sp.has_prec = true;
          }
        }
      }
      // After a '*' has used up its index, or when there was none yet, the value may still have
      // its own, as in %[2]*[1]d.
      if (!after_index) after_index = ArgNumber(arg_num, i);
      if (i >= end) {
        out += "%!(NOVERB)";
        break;
      }
      Utf8Rune r = DecodeUtf8(fmt.substr(i));
      sp.verb = r.rune;
      i += r.width;
      // %% is tested first, so it needs no argument and does not move on to the next one.
      if (sp.verb == '%') {
        out += '%';
      } else if (!good_arg_num) {
        out += "%!";
        AppendUtf8(out, sp.verb);
        out += "(BADINDEX)";
      } else if (arg_num >= args.size()) {
        out += "%!";
        AppendUtf8(out, sp.verb);
        out += "(MISSING)";
      } else {
        // For %v and %w, '+' and '#' ask for a fuller form of the whole value. Moving them to
        // separate flags keeps the number formatters from adding a plus sign or a base prefix.
        if (sp.verb == 'v' || sp.verb == 'w') {
          sp.sharp_v = sp.sharp;
          sp.sharp = false;
          sp.plus_v = sp.plus;
          sp.plus = false;
        }
        PrintArg(arg_num, sp);
        ++arg_num;
      }
    }
    if (!reordered && arg_num < args.size()) {
      out += "%!(EXTRA ";
      for (size_t k = arg_num; k < args.size(); ++k) {
        if (k > arg_num) out += ", ";
        if (args[k].kind == FmtKind::kNil) {
          out += "<nil>";
        } else {
          if (args[k].name) args[k].name(out);
          out += '=';
          FormatArg(out, args[k], FmtSpec{});
        }
      }
      out += ')';
    }
  }
};

}  // namespace

std::string FormatAll(std::string_view fmt, std::span<const FmtArg> args, std::vector<size_t>* wrapped) {
  Printer p{fmt, args, wrapped, {}};
  p.out.reserve(fmt.size() + 16 * args.size());
  p.Run();
  // A member is not moved implicitly on return, so without the move the string would be copied.
  return std::move(p.out);
}

Error MakeErrorf(std::string_view fmt, std::span<const FmtArg> args) {
  std::vector<size_t> wrapped;
  std::string text = FormatAll(fmt, args, &wrapped);
  if (wrapped.empty()) return Error::New(std::move(text));
  if (wrapped.size() == 1) return args[wrapped[0]].err->WrapWithText(std::move(text));
  // The same argument can be recorded twice, as with %w and then %[1]w. Sorting and removing
  // repeats leaves each cause once, in argument order, and if only one remains it is wrapped
  // directly instead of joined.
  std::sort(wrapped.begin(), wrapped.end());
  wrapped.erase(std::unique(wrapped.begin(), wrapped.end()), wrapped.end());
  if (wrapped.size() == 1) return args[wrapped[0]].err->WrapWithText(std::move(text));
  std::vector<Error> causes;
  for (size_t k : wrapped) causes.push_back(*args[k].err);
  return Error::Join(std::move(causes), std::move(text));
}

}  // namespace detail
}  // namespace base
