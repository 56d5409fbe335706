// Text: a printf-style formatter with Go's verbs, and the other text forms the program uses
// (quoted strings, durations, RFC 3339 times, UTF-8 length and truncation, trimming).
//
// Sprintf takes its verbs as Go's fmt package does:
//   %v %s %d %q %x %X %o %b %c %U %t %e %f %g %T %w %%, the flags "+- #0", widths and
//   precisions ("%-28s", "%5d", "%05d", "%.1f", "%*d"), and explicit indexes ("%[2]d").
// Arguments may be integers, bool, floating-point numbers, strings (std::string,
// std::string_view, const char*), base::Error (its text), std::optional (its value, or
// "<nil>" when empty), std::chrono durations (in Go's duration form), types with a
// `String()` member or a free `ToString(const T&)` found by argument-dependent lookup, byte
// ranges (uint8_t or std::byte; %x gives hex, %s the bytes as text, %v "[1 2 3]"), and
// ranges and maps of any of these ("[a b c]", "map[k:v]").
// A mismatched verb or argument never throws: it prints Go's forms ("%!d(string=x)",
// "%!v(MISSING)", "%!(EXTRA int=1)", "%!(NOVERB)", "%!v(BADINDEX)").
//
// Errorf formats the same way and returns an Error; an Error used with %w becomes its cause
// (several %w: each one a cause), so its kind, code and payload stay matchable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

namespace detail {

// One parsed verb with its flags.
struct FmtSpec {
  char32_t verb = 'v';
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;
  bool has_width = false, has_prec = false;
  int width = 0, prec = 0;
};

enum class FmtKind : uint8_t { kNil, kBool, kInt, kUint, kFloat, kString, kBytes, kError, kDuration, kCustom };

// A type-erased argument. It points into the caller's objects, which outlive the call.
struct FmtArg {
  FmtKind kind = FmtKind::kNil;
  bool f32 = false;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    const Error* err;
    const void* obj;
    struct {
      const char* p;
      size_t n;
    } s;
  };
  // kCustom: formats `obj` with a verb.
  void (*custom)(std::string& out, const void* obj, const FmtSpec& spec) = nullptr;
  // Appends the type's name (for %T and the bad-verb forms).
  void (*name)(std::string& out) = nullptr;

  FmtArg() : u(0) {}
};

// Formats one argument with one verb (Go's printArg).
void FormatArg(std::string& out, const FmtArg& arg, const FmtSpec& spec);
// "%!verb(type=value)".
void FormatBadVerb(std::string& out, const FmtArg& arg, const FmtSpec& spec);
// The whole format; `wrapped`, when given, receives the indexes of Error arguments used
// with %w.
std::string FormatAll(std::string_view fmt, std::span<const FmtArg> args, std::vector<size_t>* wrapped);
Error MakeErrorf(std::string_view fmt, std::span<const FmtArg> args);
void AppendDemangled(std::string& out, const std::type_info& ti);
// A Stringer's text with a verb: v s x X q use the text, other verbs give the bad-verb
// form, or for an enumeration `as_int` formats its number.
void FormatStringerText(std::string& out, const std::string& text, void (*name)(std::string&), const FmtArg* as_int,
                        const FmtSpec& spec);

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasToString = requires(const T& v) {
  { ToString(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept IsChronoDuration = requires {
  typename T::rep;
  typename T::period;
}
&&std::is_same_v<T, std::chrono::duration<typename T::rep, typename T::period>>;
template <class T>
concept IsByteRange = std::ranges::contiguous_range<const T> &&
    (std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<const T>>, uint8_t> ||
     std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<const T>>, std::byte>);
template <class T>
concept IsMapLike = std::ranges::input_range<const T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
void TypeName(std::string& out);

template <class T>
FmtArg MakeArg(const T& v);

template <class T>
void FormatStringerArg(std::string& out, const void* obj, const FmtSpec& spec) {
  const T& v = *static_cast<const T*>(obj);
  std::string text;
  if constexpr (HasStringMethod<T>) {
    text = v.String();
  } else {
    text = ToString(v);
  }
  if constexpr (std::is_enum_v<T>) {
    FmtArg n = MakeArg(static_cast<std::underlying_type_t<T>>(v));
    n.name = &TypeName<T>;
    FormatStringerText(out, text, &TypeName<T>, &n, spec);
  } else {
    FormatStringerText(out, text, &TypeName<T>, nullptr, spec);
  }
}

template <class T>
void FormatConvertibleArg(std::string& out, const void* obj, const FmtSpec& spec) {
  std::string text = static_cast<std::string>(*static_cast<const T*>(obj));
  FormatStringerText(out, text, &TypeName<T>, nullptr, spec);
}

template <class T>
void FormatListArg(std::string& out, const void* obj, const FmtSpec& spec) {
  const T& r = *static_cast<const T*>(obj);
  out += '[';
  bool first = true;
  for (const auto& e : r) {
    if (!first) out += ' ';
    first = false;
    FormatArg(out, MakeArg(e), spec);
  }
  out += ']';
}

template <class T>
void FormatMapArg(std::string& out, const void* obj, const FmtSpec& spec) {
  const T& m = *static_cast<const T*>(obj);
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    FormatArg(out, MakeArg(k), spec);
    out += ':';
    FormatArg(out, MakeArg(v), spec);
  }
  out += ']';
}

template <class T>
void TypeName(std::string& out) {
  if constexpr (std::is_same_v<T, bool>) {
    out += "bool";
  } else if constexpr (std::is_same_v<T, int>) {
    out += "int";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::is_signed_v<T> ? "int" : "uint";
    out += std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    out += "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    out += "float64";
  } else if constexpr (IsChronoDuration<T>) {
    out += "time.Duration";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += "string";
  } else if constexpr (IsByteRange<T>) {
    out += "[]uint8";
  } else if constexpr (IsMapLike<T>) {
    out += "map[";
    TypeName<std::remove_cvref_t<typename T::key_type>>(out);
    out += ']';
    TypeName<std::remove_cvref_t<typename T::mapped_type>>(out);
  } else if constexpr (std::ranges::input_range<const T> && !HasStringMethod<T> && !HasToString<T>) {
    out += "[]";
    TypeName<std::remove_cvref_t<std::ranges::range_value_t<const T>>>(out);
  } else {
    AppendDemangled(out, typeid(T));
  }
}

inline FmtArg StringArg(std::string_view s) {
  FmtArg a;
  a.kind = FmtKind::kString;
  a.s.p = s.data();
  a.s.n = s.size();
  a.name = &TypeName<std::string>;
  return a;
}

template <class T>
FmtArg MakeArg(const T& v) {
  FmtArg a;
  if constexpr (std::is_same_v<T, FmtArg>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return a;
  } else if constexpr (std::is_same_v<T, Error>) {
    a.kind = FmtKind::kError;
    a.err = &v;
    a.name = [](std::string& out) { out += "error"; };
    return a;
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) return a;
    return MakeArg(*v);
  } else if constexpr (std::is_same_v<T, bool>) {
    a.kind = FmtKind::kBool;
    a.b = v;
    a.name = &TypeName<T>;
    return a;
  } else if constexpr ((std::is_class_v<T> || std::is_enum_v<T>)&&(HasStringMethod<T> || HasToString<T>)) {
    a.kind = FmtKind::kCustom;
    a.obj = &v;
    a.custom = &FormatStringerArg<T>;
    a.name = &TypeName<T>;
    return a;
  } else if constexpr (std::is_enum_v<T>) {
    a = MakeArg(static_cast<std::underlying_type_t<T>>(v));
    a.name = &TypeName<T>;
    return a;
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      a.kind = FmtKind::kInt;
      a.i = static_cast<int64_t>(v);
    } else {
      a.kind = FmtKind::kUint;
      a.u = static_cast<uint64_t>(v);
    }
    a.name = &TypeName<T>;
    return a;
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = FmtKind::kFloat;
    a.f = static_cast<double>(v);
    a.f32 = std::is_same_v<T, float>;
    a.name = &TypeName<T>;
    return a;
  } else if constexpr (IsChronoDuration<T>) {
    a.kind = FmtKind::kDuration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    a.name = &TypeName<T>;
    return a;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return a;
    }
    return StringArg(std::string_view(v));
  } else if constexpr (IsByteRange<T>) {
    a.kind = FmtKind::kBytes;
    a.s.p = reinterpret_cast<const char*>(std::ranges::data(v));
    a.s.n = std::ranges::size(v);
    a.name = &TypeName<T>;
    return a;
  } else if constexpr (IsMapLike<T>) {
    a.kind = FmtKind::kCustom;
    a.obj = &v;
    a.custom = &FormatMapArg<T>;
    a.name = &TypeName<T>;
    return a;
  } else if constexpr (std::ranges::input_range<const T>) {
    a.kind = FmtKind::kCustom;
    a.obj = &v;
    a.custom = &FormatListArg<T>;
    a.name = &TypeName<T>;
    return a;
  } else if constexpr (std::is_convertible_v<const T&, std::string>) {
    a.kind = FmtKind::kCustom;
    a.obj = &v;
    a.custom = &FormatConvertibleArg<T>;
    a.name = &TypeName<T>;
    return a;
  } else {
    static_assert(kAlwaysFalse<T>, "Sprintf: no text form for this argument type (add String() or ToString)");
    return a;
  }
}

}  // namespace detail

// Formats like Go's fmt.Sprintf.
template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::FormatAll(fmt, {}, nullptr);
  } else {
    const detail::FmtArg a[] = {detail::MakeArg(args)...};
    return detail::FormatAll(fmt, a, nullptr);
  }
}

// Formats like Go's fmt.Errorf: the text as Sprintf gives it, with each Error used with %w
// kept as a cause.
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::MakeErrorf(fmt, {});
  } else {
    const detail::FmtArg a[] = {detail::MakeArg(args)...};
    return detail::MakeErrorf(fmt, a);
  }
}

// Go's strconv.Quote: a double-quoted literal that keeps printable Unicode and escapes the
// rest (\n, \x01, \u00a0, invalid bytes as \xff).
std::string Quote(std::string_view s);
// The same with every non-ASCII character escaped.
std::string QuoteAscii(std::string_view s);

// Go's time.Duration.String(): "0s", "15ns", "800µs", "35.2ms", "1.5s", "1m2.5s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// UTF-8. An invalid byte counts as one code point of its own, as U+FFFD.
struct Utf8Rune {
  char32_t rune;  // U+FFFD for an invalid byte
  size_t width;   // bytes consumed: 1..4, 1 for an invalid byte, 0 at the end
};
// Decodes the code point at the front of `s`.
Utf8Rune DecodeUtf8(std::string_view s);
void AppendUtf8(std::string& out, char32_t r);
bool IsValidUtf8(std::string_view s);
// Number of code points.
size_t Utf8Length(std::string_view s);
// The first `n` code points of `s`; never cuts inside a code point.
std::string_view Utf8Truncate(std::string_view s, size_t n);
// True for the printable code points (letters, marks, numbers, punctuation, symbols and the
// ASCII space), as strconv.IsPrint.
bool IsPrintRune(char32_t r);
// Unicode White_Space, as unicode.IsSpace.
bool IsSpaceRune(char32_t r);
// Removes leading and trailing Unicode white space, as strings.TrimSpace.
std::string_view TrimSpace(std::string_view s);

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// RFC 3339 times. The zero WallTime (the epoch's count of 0) stands for "no time" and is
// written, and read back, as Go's zero time "0001-01-01T00:00:00Z".
// The same type as clock.h's WallTime.
using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
// "2006-01-02T15:04:05Z" (seconds, fraction dropped); `offset` shifts to a local zone
// ("+08:00").
std::string FormatRFC3339(WallTime t, std::chrono::seconds offset = std::chrono::seconds(0));
// The same with the fraction, trailing zeros removed ("2006-01-02T15:04:05.5Z").
std::string FormatRFC3339Nano(WallTime t, std::chrono::seconds offset = std::chrono::seconds(0));
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". A time past 2262-04-11T23:47:15Z
// reads as that time, one before 1677-09-22T00:00:00Z as that one (except Go's zero time).
Result<WallTime> ParseRFC3339(std::string_view s);

}  // namespace base
