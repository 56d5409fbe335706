// JSON records: a struct lists its fields once, with their keys in order, and gets compact
// encoding and strict or tolerant decoding.
//
//   struct Endpoint {
//     std::string host;
//     int port = 0;
//     std::map<std::string, std::string> params;
//     static constexpr auto kFields = std::tuple{
//         base::Field("host", &Endpoint::host),
//         base::Field("port", &Endpoint::port),
//         base::Field("params", &Endpoint::params, base::kOmitEmpty)};
//   };
//   std::string text = base::EncodeJson(ep);                        // {"host":"a","port":1}
//   base::Result<Endpoint> ep = base::DecodeJson<Endpoint>(text);  // strict by default
//
// Value types: bool, integers (64-bit values exact), floating point, std::string, enums (as
// their number), std::vector, std::map<std::string, T>, std::optional (null when empty),
// std::vector<uint8_t> (base64, as Go writes []byte), RawJson (the exact text of a value),
// WallTime (RFC 3339 with fraction; the zero time is "0001-01-01T00:00:00Z"),
// std::chrono::nanoseconds (an integer count), nlohmann::json and nlohmann::ordered_json
// (any value), nested records, and any type with a JsonCodec specialisation.
//
// Encoding writes keys in declared order and never fails: invalid UTF-8 in a string becomes
// U+FFFD, a non-finite number becomes null. kOmitEmpty leaves a key out when its value is
// empty: "", 0, false, an empty array or map, an empty optional or RawJson, the zero time.
// A record is never empty; use std::optional for an absent record.
//
// Decoding ignores unknown keys and leaves missing keys at their defaults; null leaves a
// value unchanged (an optional becomes empty). A value of the wrong type is an error naming
// its key in kStrict mode (`json: key "port": want number, got string`); in kTolerant mode
// it reads as empty and every other key is kept. Malformed JSON is an error in both modes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

enum class JsonMode { kStrict, kTolerant };

inline constexpr unsigned kOmitEmpty = 1;

template <class C, class M>
struct JsonField {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr JsonField<C, M> Field(std::string_view key, M C::*member, unsigned flags = 0) {
  return JsonField<C, M>{key, member, flags};
}

// The exact text of one JSON value, carried through unchanged. Empty means absent (written
// as null).
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJson&) const = default;
};

// The same type as clock.h's WallTime.
using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

enum class JsonType : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kInvalid };

// Writes compact JSON.
class JsonWriter {
 public:
  JsonWriter() = default;
  // With `escape_html`, strings also write "<", ">" and "&" as \u003c, \u003e and \u0026, and
  // U+2028 and U+2029 as \u2028 and \u2029, so the text can sit inside HTML or a script.
  explicit JsonWriter(bool escape_html) : escape_html_(escape_html) {}

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v, bool f32 = false);
  // Invalid UTF-8 bytes are written as U+FFFD.
  void String(std::string_view s);
  // A complete JSON value written as it stands; invalid or empty text writes null.
  void Raw(std::string_view json);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;
  bool after_key_ = false;
  bool escape_html_ = false;
};

// Reads JSON text value by value, with the key path for error messages. After an error
// every call does nothing and reports no more values.
class JsonReader {
 public:
  JsonReader(std::string_view text, JsonMode mode);

  JsonMode mode() const { return mode_; }
  bool ok() const { return !failed_; }
  const Error& error() const { return error_; }

  // The type of the next value (kInvalid after an error or at malformed input).
  JsonType Peek();
  // Consumes a null; false (nothing consumed) when the next value is not null.
  bool TakeNull();

  // Each reads a value of its type; a value of another type is a Mismatch and leaves `v`
  // empty. True when `v` was read.
  bool ReadBool(bool& v);
  bool ReadInt(int64_t& v, int64_t lo, int64_t hi);
  bool ReadUint(uint64_t& v, uint64_t hi);
  bool ReadDouble(double& v);
  bool ReadString(std::string& v);
  // The text of a number as it stands.
  bool ReadNumberText(std::string_view& v);
  // The exact text of the next value, whatever its type.
  bool ReadRaw(std::string& v);
  void Skip();

  // True when the next value is an object and its '{' was consumed; then NextKey gives the
  // keys until it returns false (after the closing '}' or an error).
  bool BeginObject();
  bool NextKey(std::string& key);
  bool BeginArray();
  bool NextElement();

  // The next value has the wrong type: an error in strict mode, skipped in tolerant mode.
  void Mismatch(std::string_view want);
  // A value that cannot be used (out of range, a bad time): an error in strict mode,
  // skipped (already consumed) in tolerant mode.
  void BadValue(std::string_view why);
  // Fails on a malformed input whatever the mode.
  void SyntaxError(std::string_view what);

  void PushKey(std::string_view key);
  void PushIndex(size_t i);
  void Pop();

  // Checks that only white space follows.
  void Finish();

 private:
  void SkipSpace();
  bool ScanValue(int depth);
  bool ScanString(std::string* out);
  bool ScanNumber();
  std::string Path() const;
  void SetError(std::string text);
  // Shared by objects and arrays: enter a container of `type`; step to its next member,
  // false at `close` or on an error.
  bool BeginContainer(JsonType type, const char* name);
  bool NextMember(char close);

  std::string_view text_;
  size_t pos_ = 0;
  JsonMode mode_;
  bool failed_ = false;
  Error error_;
  std::vector<std::string> path_;
  std::vector<bool> first_;  // per open container: no element read yet
};

// Custom value types specialise this with
//   static void Encode(JsonWriter&, const T&);
//   static void Decode(JsonReader&, T&);
//   static bool IsEmpty(const T&);  (optional)
template <class T>
struct JsonCodec;

namespace detail {

template <class T>
concept HasJsonFields = requires {
  T::kFields;
};
template <class T>
concept HasJsonCodec = requires(JsonWriter& w, JsonReader& r, const T& c, T& m) {
  JsonCodec<T>::Encode(w, c);
  JsonCodec<T>::Decode(r, m);
};
template <class T>
struct IsJsonVector : std::false_type {};
template <class T, class A>
struct IsJsonVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsJsonMap : std::false_type {};
template <class T, class C, class A>
struct IsJsonMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsJsonOptional : std::false_type {};
template <class T>
struct IsJsonOptional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool kJsonAlwaysFalse = false;

void EncodeBytes(JsonWriter& w, const std::vector<uint8_t>& v);
void DecodeBytes(JsonReader& r, std::vector<uint8_t>& v);
void EncodeTime(JsonWriter& w, WallTime t);
void DecodeTime(JsonReader& r, WallTime& t);
void EncodeTree(JsonWriter& w, const nlohmann::json& j);
void EncodeTree(JsonWriter& w, const nlohmann::ordered_json& j);
void DecodeTree(JsonReader& r, nlohmann::json& j);
void DecodeTree(JsonReader& r, nlohmann::ordered_json& j);
bool TreeIsEmpty(const nlohmann::json& j);
bool TreeIsEmpty(const nlohmann::ordered_json& j);
std::string EncodeTreeText(const nlohmann::json& j);
std::string EncodeTreeText(const nlohmann::ordered_json& j);
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);
// Ends a decode: checks the rest of the input, gives the error.
Result<void> FinishDecode(JsonReader& r);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (HasJsonCodec<T>) {
    if constexpr (requires { JsonCodec<T>::IsEmpty(v); }) {
      return JsonCodec<T>::IsEmpty(v);
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsJsonVector<T>::value || IsJsonMap<T>::value ||
                       std::is_same_v<T, RawJson>) {
    return v.empty();
  } else if constexpr (IsJsonOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, WallTime>) {
    return v.time_since_epoch().count() == 0;
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    return TreeIsEmpty(v);
  } else {
    return false;
  }
}

template <class T>
void EncodeValue(JsonWriter& w, const T& v);
template <class T>
void DecodeValue(JsonReader& r, T& v);

template <class T, class C, class M>
void EncodeField(JsonWriter& w, const T& obj, const JsonField<C, M>& f) {
  const M& m = obj.*(f.member);
  if ((f.flags & kOmitEmpty) && IsEmptyValue(m)) return;
  w.Key(f.key);
  EncodeValue(w, m);
}

template <class T, class C, class M>
bool DecodeFieldIf(JsonReader& r, T& obj, const JsonField<C, M>& f, std::string_view key) {
  if (key != f.key) return false;
  r.PushKey(f.key);
  DecodeValue(r, obj.*(f.member));
  r.Pop();
  return true;
}

template <class T>
void EncodeValue(JsonWriter& w, const T& v) {
  if constexpr (HasJsonCodec<T>) {
    JsonCodec<T>::Encode(w, v);
  } else if constexpr (HasJsonFields<T>) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (EncodeField(w, v, f), ...); }, T::kFields);
    w.EndObject();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_enum_v<T>) {
    EncodeValue(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v), std::is_same_v<T, float>);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    w.Raw(v.text);
  } else if constexpr (std::is_same_v<T, WallTime>) {
    EncodeTime(w, v);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    w.Int(v.count());
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    EncodeTree(w, v);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    EncodeBytes(w, v);
  } else if constexpr (IsJsonVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) EncodeValue(w, e);
    w.EndArray();
  } else if constexpr (IsJsonMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      EncodeValue(w, e);
    }
    w.EndObject();
  } else if constexpr (IsJsonOptional<T>::value) {
    if (v.has_value()) {
      EncodeValue(w, *v);
    } else {
      w.Null();
    }
  } else {
    static_assert(kJsonAlwaysFalse<T>, "no JSON form for this type: add kFields or a JsonCodec");
  }
}

template <class I>
void DecodeInteger(JsonReader& r, I& v) {
  if constexpr (std::is_signed_v<I>) {
    int64_t x = 0;
    r.ReadInt(x, std::numeric_limits<I>::min(), std::numeric_limits<I>::max());
    v = static_cast<I>(x);
  } else {
    uint64_t x = 0;
    r.ReadUint(x, std::numeric_limits<I>::max());
    v = static_cast<I>(x);
  }
}

template <class T>
void DecodeValue(JsonReader& r, T& v) {
  if (r.TakeNull()) {
    if constexpr (IsJsonOptional<T>::value) v.reset();
    return;
  }
  if constexpr (HasJsonCodec<T>) {
    JsonCodec<T>::Decode(r, v);
  } else if constexpr (HasJsonFields<T>) {
    if (!r.BeginObject()) {
      v = T{};
      return;
    }
    std::string key;
    while (r.NextKey(key)) {
      bool found = std::apply([&](const auto&... f) { return (DecodeFieldIf(r, v, f, key) || ...); }, T::kFields);
      if (!found) r.Skip();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    r.ReadBool(v);
  } else if constexpr (std::is_integral_v<T>) {
    DecodeInteger(r, v);
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> n{};
    DecodeInteger(r, n);
    v = static_cast<T>(n);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    r.ReadDouble(d);
    v = static_cast<T>(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    r.ReadString(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    r.ReadRaw(v.text);
  } else if constexpr (std::is_same_v<T, WallTime>) {
    DecodeTime(r, v);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    int64_t n = 0;
    r.ReadInt(n, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    v = std::chrono::nanoseconds(n);
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    DecodeTree(r, v);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    DecodeBytes(r, v);
  } else if constexpr (IsJsonVector<T>::value) {
    v.clear();
    if (!r.BeginArray()) return;
    while (r.NextElement()) {
      r.PushIndex(v.size());
      v.emplace_back();
      DecodeValue(r, v.back());
      r.Pop();
    }
  } else if constexpr (IsJsonMap<T>::value) {
    v.clear();
    if (!r.BeginObject()) return;
    std::string key;
    while (r.NextKey(key)) {
      r.PushKey(key);
      DecodeValue(r, v[key]);
      r.Pop();
    }
  } else if constexpr (IsJsonOptional<T>::value) {
    v.emplace();
    DecodeValue(r, *v);
  } else {
    static_assert(kJsonAlwaysFalse<T>, "no JSON form for this type: add kFields or a JsonCodec");
  }
}

}  // namespace detail

// Compact JSON text of a value.
template <class T>
std::string EncodeJson(const T& v) {
  JsonWriter w;
  detail::EncodeValue(w, v);
  return w.Take();
}

// Reads a value from JSON text.
template <class T>
Result<T> DecodeJson(std::string_view text, JsonMode mode = JsonMode::kStrict) {
  JsonReader r(text, mode);
  T v{};
  detail::DecodeValue(r, v);
  BASE_RETURN_IF_ERROR(detail::FinishDecode(r));
  return v;
}

// The value as a JSON tree (keys in declared order). Include <nlohmann/json.hpp> to use it.
template <class T, class J = nlohmann::ordered_json>
J ToJson(const T& v) {
  return J(*detail::ParseOrdered(EncodeJson(v)));
}

// Reads a value from a JSON tree.
template <class T>
Result<T> FromJson(const nlohmann::ordered_json& j, JsonMode mode = JsonMode::kStrict) {
  return DecodeJson<T>(detail::EncodeTreeText(j), mode);
}
template <class T>
Result<T> FromJson(const nlohmann::json& j, JsonMode mode = JsonMode::kStrict) {
  return DecodeJson<T>(detail::EncodeTreeText(j), mode);
}

}  // namespace base
