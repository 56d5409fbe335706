// Durations and RFC 3339 times in text.
#include <chrono>
#include <cstdint>
#include <limits>

#include "base/text.h"

namespace base {

namespace {

// Writes the fraction of v/10^prec (".12") into buf ending at w, without trailing zeros and
// without the point when the fraction is zero; returns the new start and v/10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits come out lowest first, so this stays false through the trailing zeros and turns true at
  // the first nonzero digit. With v = 1500000 and prec = 6, five zeros are skipped, ".5" is
  // written and v is left as 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, so zero needs its own digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Fills buf from its end towards its start: the unit first, then the fraction, then the whole
// part, so the text reads in the right order without being reversed. The longest result,
// "-2562047h47m16.854775808s", fits well within the 40 bytes.
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  size_t w = sizeof(buf);
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negates in unsigned arithmetic, because the smallest int64_t has no positive counterpart; here
  // it becomes 2^63.
  if (neg) u = ~u + 1;
  // Below one second a single unit is used, chosen so that the whole part is at least 1: 1500 ns
  // gives "1.5µs".
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Zero leaves early, or the next branch would make it "0ns".
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The buffer grows downwards, so the second byte of the character is stored first.
      buf[--w] = '\xB5';  // µ in UTF-8: C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u. For 3661.5 s this writes ".5", then 3661 % 60 = 1 second, 61 % 60
    // = 1 minute and 1 hour: "1h1m1.5s".
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      // Minutes are already written by now, even when zero, so 3600 s gives "1h0m0s". Hours are
      // not split into days.
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

namespace {

using namespace std::chrono;

// Stands for a WallTime whose count is zero: Format writes it at offset zero, and ParseRFC3339
// turns it back into that value.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
// The last whole second that WallTime holds (2262-04-11T23:47:15Z), and the first midnight
// (1677-09-22T00:00:00Z): from there on every time formats without overflow.
constexpr int64_t kLatestSeconds = std::numeric_limits<int64_t>::max() / 1000000000LL - 1;
// An earlier midnight, day -106752, would not fit in 64-bit nanoseconds, and Format needs the
// midnight at or before a time.
constexpr int64_t kEarliestSeconds = -106751LL * 86400;

void Append2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Shifts t by the offset and splits the result as if it were UTC, which yields the local calendar
// and clock fields; the offset itself is then written as the suffix.
std::string Format(WallTime t, seconds offset, bool nano) {
  if (t.time_since_epoch().count() == 0 && offset.count() == 0) return std::string(kZeroTime);
  WallTime local = t + offset;
  // floor goes to the earlier midnight for times before 1970 as well, so in_day is not negative:
  // one second before the epoch is day -1 at 23:59:59.
  sys_days day = floor<days>(local);
  nanoseconds in_day = local - day;
  year_month_day ymd(day);
  hh_mm_ss<nanoseconds> hms(in_day);
  std::string out;
  out.reserve(36);
  int y = static_cast<int>(ymd.year());
  if (y < 0) {
    out += '-';
    y = -y;
  }
  std::string ys = std::to_string(y);
  if (ys.size() < 4) out.append(4 - ys.size(), '0');
  out += ys;
  out += '-';
  Append2(out, static_cast<unsigned>(ymd.month()));
  out += '-';
  Append2(out, static_cast<unsigned>(ymd.day()));
  out += 'T';
  Append2(out, static_cast<unsigned>(hms.hours().count()));
  out += ':';
  Append2(out, static_cast<unsigned>(hms.minutes().count()));
  out += ':';
  Append2(out, static_cast<unsigned>(hms.seconds().count()));
  if (nano) {
    int64_t frac = hms.subseconds().count();
    if (frac != 0) {
      char digits[9];
      // Filling all nine places keeps the leading zeros: 50000000 ns becomes "050000000", trimmed
      // to ".05". Since frac is nonzero, at least one digit survives the trimming.
      for (int i = 8; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      int len = 9;
      while (len > 0 && digits[len - 1] == '0') --len;
      out += '.';
      out.append(digits, static_cast<size_t>(len));
    }
  }
  if (offset.count() == 0) {
    out += 'Z';
  } else {
    int64_t off = offset.count();
    out += off < 0 ? '-' : '+';
    // The sign is written first, so the divisions work on a positive value: -19800 gives "-05:30".
    // Seconds beyond a whole minute are not written.
    if (off < 0) off = -off;
    Append2(out, static_cast<unsigned>(off / 3600));
    out += ':';
    Append2(out, static_cast<unsigned>(off / 60 % 60));
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(WallTime t, seconds offset) { return Format(t, offset, false); }
std::string FormatRFC3339Nano(WallTime t, seconds offset) { return Format(t, offset, true); }

// Reads s from left to right through pos, which num and lit move only on a match. The date and
// clock ranges are checked after the whole shape has been accepted, so a malformed text is
// reported as such first.
Result<WallTime> ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) -> Result<WallTime> {
    return Fail(Sprintf("parsing time %q as RFC 3339: %s", s, why));
  };
  size_t pos = 0;
  auto num = [&](size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[pos + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  // b = 0 means there is no second spelling; testing b first keeps a zero byte in the text from
  // matching it.
  auto lit = [&](char a, char b = 0) {
    if (pos < s.size() && (s[pos] == a || (b && s[pos] == b))) {
      ++pos;
      return true;
    }
    return false;
  };
  int y, mo, d, h, mi, sec;
  if (!num(4, y) || !lit('-') || !num(2, mo) || !lit('-') || !num(2, d)) return fail("bad date");
  if (!lit('T', 't')) return fail("missing 'T'");
  if (!num(2, h) || !lit(':') || !num(2, mi) || !lit(':') || !num(2, sec)) return fail("bad time of day");
  int64_t frac = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut, not rounded.
      if (digits < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return fail("bad fraction");
    // Scales a short fraction to nanoseconds: ".5" is 5 after one digit and 500000000 after eight
    // more steps.
    for (; digits < 9; ++digits) frac *= 10;
  }
  int64_t offset = 0;
  if (lit('Z', 'z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    bool neg = s[pos] == '-';
    ++pos;
    int oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om)) return fail("bad zone offset");
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return fail("missing zone");
  }
  if (pos != s.size()) return fail("extra text");
  if (mo < 1 || mo > 12) return fail("month out of range");
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() knows month lengths and leap years: 2024-02-29 passes and 2023-02-29 fails.
  if (d < 1 || !ymd.ok()) return fail("day out of range");
  if (h > 23) return fail("hour out of range");
  if (mi > 59) return fail("minute out of range");
  if (sec > 59) return fail("second out of range");
  // Whole seconds since the epoch, then the check against the nanosecond range.
  int64_t secs = sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + sec - offset;
  // Must come before the range checks, which would move this instant to 1677. The offset is
  // already subtracted, so 0001-01-01T01:00:00+01:00 matches too.
  if (secs == -62135596800LL && frac == 0) return WallTime{};  // Go's zero time
  // Times outside the range of WallTime (about 1677 to 2262), such as a "never" of
  // 9999-12-31, are kept as the nearest time that it holds.
  if (secs > kLatestSeconds) return WallTime(seconds(kLatestSeconds));
  if (secs < kEarliestSeconds) return WallTime(seconds(kEarliestSeconds));
  // The fraction counts forward from the whole second, before 1970 too: secs = -1 with .5 gives
  // -500000000 ns.
  return WallTime(nanoseconds(secs * 1000000000LL + frac));
}

}  // namespace base
