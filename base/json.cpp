// JSON reading and writing for json.h.
#include "base/json.h"

#include "base/base64.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace base {

namespace {

// Writes JSON text piece by piece and reads it back with a pull reader that walks one string by
// offset. The writer keeps a stack of flags, one for each open container, to decide where commas
// go; the reader keeps a similar stack, together with the position and the first error met. A
// reader loop calls BeginObject or BeginArray, then NextKey or NextElement until false, then
// Finish, and checks ok(), since false can mean either the end or a failure. The helpers at the
// end carry base64 bytes, times and nlohmann trees through these two classes.
constexpr size_t kMaxDepth = 512;

// These four are all the whitespace that JSON allows; std::isspace would also let through vertical
// tab and form feed.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TypeText(JsonType t) {
  switch (t) {
    case JsonType::kNull:
      return "null";
    case JsonType::kBool:
      return "bool";
    case JsonType::kNumber:
      return "number";
    case JsonType::kString:
      return "string";
    case JsonType::kArray:
      return "array";
    case JsonType::kObject:
      return "object";
    case JsonType::kInvalid:
      break;
  }
  return "invalid";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writer

void JsonWriter::Separate() {
  // A value right after a key takes no comma, because Key already wrote one ahead of the key. The
  // flag covers a single value, so it is cleared here.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // The top flag stays true until the container's first item. In [1,2] it is true at 1, so no
  // comma is written, and false at 2, so one is. At top level the stack is empty and nothing is
  // added.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::Null() {
  Separate();
  out_ += "null";
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}

void JsonWriter::Int(int64_t v) {
  Separate();
  // The longest int64_t text, -9223372036854775808, has 20 characters, so to_chars cannot run out
  // of room. It writes no terminator, hence the append up to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v, bool f32) {
  // JSON has no NaN or infinity. Null makes its own call to Separate, so this must return before
  // the one below or a second comma could appear.
  if (!std::isfinite(v)) {
    Null();
    return;
  }
  Separate();
  // Shortest form; exponent form only for very small or large magnitudes, with the
  // exponent's leading zero dropped ("1e-7").
  double a = std::fabs(v);
  // The limits are tested in the precision that gets printed. The float 1e-6f widens to slightly
  // less than 1e-6, so a double test would pick exponent form where 0.000001 is wanted. Zero is
  // excluded and prints in fixed form.
  bool exp =
      a != 0 && (f32 ? (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f) : (a < 1e-6 || a >= 1e21));
  // Fixed form is used only from 1e-6 up to 1e21 and for zero, which keeps its digits well within
  // 64 bytes. Widening that range means resizing this buffer.
  char buf[64];
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = f32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), fmt)
               : std::to_chars(buf, buf + sizeof(buf), v, fmt);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t n = s.size();
  // to_chars gives an exponent at least two digits, as in "1e-07". There n is 5, the 0 sits at n -
  // 2, and the output is "1e-" plus "7". "1e-10" and "1e+21" do not match and go out whole.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    out_.append(s.substr(0, n - 2));
    out_ += s[n - 1];
    return;
  }
  out_.append(s);
}

void JsonWriter::String(std::string_view s) {
  Separate();
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        default:
          if (c < 0x20 || (escape_html_ && (c == '<' || c == '>' || c == '&'))) {
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xF];
          } else {
            out_ += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A valid sequence starting at 0x80 or above takes at least two bytes, so width 1 here marks a
    // bad byte. It is written as one replacement character and the scan resumes at the next byte.
    Utf8Rune r = DecodeUtf8(s.substr(i));
    if (r.width == 1) {
      out_ += "\\ufffd";
    } else if (escape_html_ && (r.rune == 0x2028 || r.rune == 0x2029)) {
      // These two separators are legal in JSON strings but ended a line in older JavaScript, so
      // they are escaped along with the HTML characters.
      out_ += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out_.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  out_ += '"';
}

// Embeds ready-made JSON after a strict reader has scanned it as exactly one value. Inner spacing
// is kept and escape_html_ is not applied. Empty or malformed text becomes null, so the
// surrounding document stays well formed.
void JsonWriter::Raw(std::string_view json) {
  while (!json.empty() && IsJsonSpace(json.front())) json.remove_prefix(1);
  while (!json.empty() && IsJsonSpace(json.back())) json.remove_suffix(1);
  if (!json.empty()) {
    JsonReader check(json, JsonMode::kStrict);
    check.Skip();
    check.Finish();
    if (check.ok()) {
      // Called only once the check has passed, because the fallback to Null separates for itself.
      Separate();
      out_.append(json);
      return;
    }
  }
  Null();
}

void JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::Key(std::string_view key) {
  String(key);
  out_ += ':';
  // Must be set after String has run: String calls Separate, which would use up the flag and drop
  // the comma before the key.
  after_key_ = true;
}

void JsonWriter::EndObject() {
  out_ += '}';
  // Drops the flag pushed by BeginObject, so the calls must pair up. The outer container's flag
  // was already cleared when BeginObject called Separate.
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
}

// ---------------------------------------------------------------------------------------
// Reader

JsonReader::JsonReader(std::string_view text, JsonMode mode) : text_(text), mode_(mode) {}

// The first error wins; later ones are usually consequences of it and would hide the real cause.
void JsonReader::SetError(std::string text) {
  if (failed_) return;
  failed_ = true;
  error_ = Error::New(std::move(text));
}

// Reports the current pos_, so a caller moves pos_ to the offending character before calling.
void JsonReader::SyntaxError(std::string_view what) { SetError(Sprintf("json: %s at offset %d", what, pos_)); }

// Joins the pushed segments for error messages. An index gets no dot before it, so "items", "[3]",
// "name" gives items[3].name.
std::string JsonReader::Path() const {
  std::string p;
  for (const auto& seg : path_) {
    if (!p.empty() && seg[0] != '[') p += '.';
    p += seg;
  }
  return p;
}

void JsonReader::PushKey(std::string_view key) {
  // An empty key is stored as two quote marks so that it still shows up in the path.
  path_.emplace_back(key.empty() ? std::string("\"\"") : std::string(key));
}
void JsonReader::PushIndex(size_t i) { path_.push_back(Sprintf("[%d]", i)); }
void JsonReader::Pop() {
  if (!path_.empty()) path_.pop_back();
}

void JsonReader::SkipSpace() {
  while (pos_ < text_.size() && IsJsonSpace(text_[pos_])) ++pos_;
}

// Classifies the next value by its first character and consumes only the space before it. 't'
// therefore promises a bool but not a well-spelled one, and the consuming method must check the
// rest. After a failure it returns kInvalid without moving.
JsonType JsonReader::Peek() {
  if (failed_) return JsonType::kInvalid;
  SkipSpace();
  if (pos_ >= text_.size()) {
    SyntaxError("unexpected end of input");
    return JsonType::kInvalid;
  }
  char c = text_[pos_];
  switch (c) {
    case 'n':
      return JsonType::kNull;
    case 't':
    case 'f':
      return JsonType::kBool;
    case '"':
      return JsonType::kString;
    case '[':
      return JsonType::kArray;
    case '{':
      return JsonType::kObject;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return JsonType::kNumber;
      SyntaxError(Sprintf("invalid character %q", std::string(1, c)));
      return JsonType::kInvalid;
  }
}

// Handles a value of the wrong type that has not been consumed yet. Tolerant mode skips it,
// leaving the reader in step for the next member while the caller returns false with no error set.
// Strict mode fails and names the path.
void JsonReader::Mismatch(std::string_view want) {
  if (failed_) return;
  JsonType got = Peek();
  if (got == JsonType::kInvalid) return;
  if (mode_ == JsonMode::kTolerant) {
    Skip();
    return;
  }
  std::string path = Path();
  if (path.empty()) {
    SetError(Sprintf("json: want %s, got %s", want, TypeText(got)));
  } else {
    SetError(Sprintf("json: key %q: want %s, got %s", path, want, TypeText(got)));
  }
}

// Handles a value of the right type but unusable content. The callers have already consumed it, so
// tolerant mode can simply ignore it and carry on.
void JsonReader::BadValue(std::string_view why) {
  if (failed_ || mode_ == JsonMode::kTolerant) return;
  std::string path = Path();
  if (path.empty()) {
    SetError(Sprintf("json: %s", why));
  } else {
    SetError(Sprintf("json: key %q: %s", path, why));
  }
}

// Decodes a string into out, or only validates it when out is null, which is how ScanValue skips
// strings. On success pos_ ends just past the closing quote.
bool JsonReader::ScanString(std::string* out) {
  // At the opening quote.
  ++pos_;
  while (true) {
    if (pos_ >= text_.size()) {
      SyntaxError("unexpected end of input in string");
      return false;
    }
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      SyntaxError("control character in string");
      return false;
    }
    if (c == '\\') {
      if (pos_ + 1 >= text_.size()) {
        SyntaxError("unexpected end of input in string");
        return false;
      }
      char e = text_[pos_ + 1];
      pos_ += 2;
      char simple = 0;
      switch (e) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          // Steps back so the reported offset is that of the character after the backslash.
          pos_ -= 1;
          SyntaxError("invalid escape in string");
          return false;
      }
      if (simple) {
        if (out) *out += simple;
        continue;
      }
      auto hex4 = [&](size_t at, uint32_t& v) {
        if (at + 4 > text_.size()) return false;
        v = 0;
        for (size_t k = 0; k < 4; ++k) {
          int h = HexValue(text_[at + k]);
          if (h < 0) return false;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        return true;
      };
      uint32_t u;
      if (!hex4(pos_, u)) {
        SyntaxError("invalid \\u escape in string");
        return false;
      }
      pos_ += 4;
      char32_t r = u;
      if (u >= 0xD800 && u < 0xDC00) {
        uint32_t lo;
        if (pos_ + 6 <= text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u' && hex4(pos_ + 2, lo) &&
            lo >= 0xDC00 && lo < 0xE000) {
          r = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          pos_ += 6;
        } else {
          r = 0xFFFD;
        }
      } else if (u >= 0xDC00 && u < 0xE000) {
        r = 0xFFFD;
      }
      if (out) AppendUtf8(*out, r);
      continue;
    }
    if (c < 0x80) {
      if (out) *out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    Utf8Rune r = DecodeUtf8(text_.substr(pos_));
    if (out) {
      // Width 1 means malformed UTF-8, which is replaced rather than rejected, in both modes.
      if (r.width == 1) {
        AppendUtf8(*out, 0xFFFD);
      } else {
        out->append(text_.substr(pos_, r.width));
      }
    }
    pos_ += r.width;
  }
}

// Moves pos_ over one number by the JSON grammar without converting it. At least one digit is
// required after the sign, the point and the exponent, so "-", "1." and "1e" all fail.
bool JsonReader::ScanNumber() {
  auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (!digit()) {
    SyntaxError("invalid number");
    return false;
  }
  // A leading zero stands alone. For "01" the scan stops after the 0, and the leftover 1 is
  // rejected by whatever reads next.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digit()) {
      SyntaxError("invalid number");
      return false;
    }
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit()) {
      SyntaxError("invalid number");
      return false;
    }
    while (digit()) ++pos_;
  }
  return true;
}

// Validates and passes over one whole value, recursing into containers and storing nothing. depth
// is the number of containers already open around it.
bool JsonReader::ScanValue(int depth) {
  JsonType t = Peek();
  switch (t) {
    case JsonType::kInvalid:
      return false;
    case JsonType::kNull:
    case JsonType::kBool: {
      // Peek saw only the first letter, so the full word is matched here; "nul" matches none and
      // fails.
      std::string_view rest = text_.substr(pos_);
      for (std::string_view lit : {"null", "true", "false"}) {
        if (rest.starts_with(lit)) {
          pos_ += lit.size();
          return true;
        }
      }
      SyntaxError("invalid literal");
      return false;
    }
    case JsonType::kNumber:
      return ScanNumber();
    case JsonType::kString:
      return ScanString(nullptr);
    case JsonType::kArray:
    case JsonType::kObject: {
      // Bounds the recursion, and so the stack used. Depths 0 to 511 may open a container, which
      // allows 512 levels.
      if (static_cast<size_t>(depth) >= kMaxDepth) {
        SyntaxError("nesting too deep");
        return false;
      }
      bool object = t == JsonType::kObject;
      char close = object ? '}' : ']';
      ++pos_;
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == close) {
        ++pos_;
        return true;
      }
      while (true) {
        if (object) {
          SkipSpace();
          if (pos_ >= text_.size() || text_[pos_] != '"') {
            SyntaxError("want object key");
            return false;
          }
          if (!ScanString(nullptr)) return false;
          SkipSpace();
          if (pos_ >= text_.size() || text_[pos_] != ':') {
            SyntaxError("want ':' after object key");
            return false;
          }
          ++pos_;
        }
        if (!ScanValue(depth + 1)) return false;
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == ',') {
          // Going round again demands another item, so a trailing comma as in [1,] fails when ']'
          // is found in place of a value.
          ++pos_;
          continue;
        }
        if (pos_ < text_.size() && text_[pos_] == close) {
          ++pos_;
          return true;
        }
        SyntaxError(object ? "want ',' or '}'" : "want ',' or ']'");
        return false;
      }
    }
  }
  return false;
}

// Starts from the number of containers already open, so levels entered through BeginObject or
// BeginArray count towards the same limit. A failure shows only in ok().
void JsonReader::Skip() { ScanValue(static_cast<int>(first_.size())); }

// Consumes a null if one is next. Any other type is left in place without an error, so a caller
// can try this first and then read the real type.
bool JsonReader::TakeNull() {
  if (Peek() != JsonType::kNull) return false;
  if (!text_.substr(pos_).starts_with("null")) {
    SyntaxError("invalid literal");
    return false;
  }
  pos_ += 4;
  return true;
}

// Clears v first, so it is false after a failure or a skipped mismatch. The return value tells
// that apart from a real false.
bool JsonReader::ReadBool(bool& v) {
  v = false;
  if (Peek() != JsonType::kBool) {
    Mismatch("bool");
    return false;
  }
  std::string_view rest = text_.substr(pos_);
  if (rest.starts_with("true")) {
    pos_ += 4;
    v = true;
    return true;
  }
  if (rest.starts_with("false")) {
    pos_ += 5;
    return true;
  }
  SyntaxError("invalid literal");
  return false;
}

// Hands back the number's own characters as a view into the input, so it lasts only as long as
// that text. Callers choose the conversion.
bool JsonReader::ReadNumberText(std::string_view& v) {
  if (Peek() != JsonType::kNumber) {
    Mismatch("number");
    return false;
  }
  size_t start = pos_;
  if (!ScanNumber()) return false;
  v = text_.substr(start, pos_ - start);
  return true;
}

bool JsonReader::ReadInt(int64_t& v, int64_t lo, int64_t hi) {
  v = 0;
  std::string_view t;
  if (!ReadNumberText(t)) return false;
  // Any fraction or exponent is refused, even where the value is whole, as in 1.0 or 1e3.
  if (t.find_first_of(".eE") != std::string_view::npos) {
    BadValue(Sprintf("want integer, got number %s", t));
    return false;
  }
  int64_t x = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), x);
  // from_chars reports overflow of int64_t itself; lo and hi, both inclusive, narrow the range
  // further. With -128 and 127, 200 is rejected.
  if (r.ec != std::errc() || x < lo || x > hi) {
    BadValue(Sprintf("number %s out of range", t));
    return false;
  }
  v = x;
  return true;
}

bool JsonReader::ReadUint(uint64_t& v, uint64_t hi) {
  v = 0;
  std::string_view t;
  if (!ReadNumberText(t)) return false;
  if (t.find_first_of(".eE") != std::string_view::npos) {
    BadValue(Sprintf("want integer, got number %s", t));
    return false;
  }
  uint64_t x = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), x);
  // from_chars takes no minus sign for an unsigned type, so "-0" is mapped to zero by hand. Other
  // negatives, such as "-5", are reported as out of range.
  if (t == "-0") {
    r = {t.data() + t.size(), std::errc()};
    x = 0;
  }
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || x > hi) {
    BadValue(Sprintf("number %s out of range", t));
    return false;
  }
  v = x;
  return true;
}

bool JsonReader::ReadDouble(double& v) {
  v = 0;
  std::string_view t;
  if (!ReadNumberText(t)) return false;
  double x = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), x);
  if (r.ec != std::errc()) {
    BadValue(Sprintf("number %s out of range", t));
    return false;
  }
  v = x;
  return true;
}

// A syntax error partway through leaves the part decoded so far in v, so check the result before
// using it.
bool JsonReader::ReadString(std::string& v) {
  v.clear();
  if (Peek() != JsonType::kString) {
    Mismatch("string");
    return false;
  }
  return ScanString(&v);
}

bool JsonReader::ReadRaw(std::string& v) {
  v.clear();
  // Leading space is skipped before the start is noted, so the copy begins at the value itself.
  // Spacing inside the value is kept.
  SkipSpace();
  size_t start = pos_;
  if (!ScanValue(static_cast<int>(first_.size()))) return false;
  v.assign(text_.substr(start, pos_ - start));
  return true;
}

// Opens a container of the given type. On false nothing was pushed, so the caller must not go on
// to NextKey or NextElement; in tolerant mode a mismatched value has already been skipped.
bool JsonReader::BeginContainer(JsonType type, const char* name) {
  if (Peek() != type) {
    Mismatch(name);
    return false;
  }
  if (first_.size() >= kMaxDepth) {
    SyntaxError("nesting too deep");
    return false;
  }
  ++pos_;
  first_.push_back(true);
  return true;
}

// Shared step of NextKey and NextElement. At the closing bracket it consumes it and pops the
// container, so the reader needs no separate end call. It also returns false after an error, which
// makes nested loops unwind.
bool JsonReader::NextMember(char close) {
  if (failed_) return false;
  SkipSpace();
  if (pos_ >= text_.size()) {
    SyntaxError("unexpected end of input");
    return false;
  }
  if (text_[pos_] == close) {
    ++pos_;
    first_.pop_back();
    return false;
  }
  // The flag is true before the first item, where no comma is due. In [,1] the comma is left in
  // place and the following read rejects it.
  if (!first_.back()) {
    if (text_[pos_] != ',') {
      SyntaxError(std::string("want ',' or '") + close + "'");
      return false;
    }
    ++pos_;
  }
  return true;
}

bool JsonReader::BeginObject() { return BeginContainer(JsonType::kObject, "object"); }

bool JsonReader::NextKey(std::string& key) {
  key.clear();
  if (!NextMember('}')) return false;
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    SyntaxError("want object key");
    return false;
  }
  if (!ScanString(&key)) return false;
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != ':') {
    SyntaxError("want ':' after object key");
    return false;
  }
  ++pos_;
  // Cleared only after the key and colon are read, so the next call demands a comma or the closing
  // brace.
  first_.back() = false;
  return true;
}

bool JsonReader::BeginArray() { return BeginContainer(JsonType::kArray, "array"); }

bool JsonReader::NextElement() {
  if (!NextMember(']')) return false;
  first_.back() = false;
  return true;
}

// Rejects anything but space after the value, so "1 2" fails although its first value was read.
void JsonReader::Finish() {
  if (failed_) return;
  SkipSpace();
  if (pos_ != text_.size()) SyntaxError("invalid character after top-level value");
}

// ---------------------------------------------------------------------------------------
// Value helpers

namespace detail {

namespace {

// One body serves both nlohmann types. Members come out in the tree's own order: sorted by key for
// json, insertion order for ordered_json.
template <class J>
void EncodeTreeT(JsonWriter& w, const J& j) {
  switch (j.type()) {
    // Discarded and binary values have no JSON form, so they are written as null.
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      w.Null();
      return;
    case nlohmann::json::value_t::boolean:
      w.Bool(j.template get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      w.Int(j.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(j.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      w.Double(j.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      w.String(j.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : j) EncodeTreeT(w, e);
      w.EndArray();
      return;
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (auto it = j.begin(); it != j.end(); ++it) {
        w.Key(it.key());
        EncodeTreeT(w, it.value());
      }
      w.EndObject();
      return;
  }
}

// Builds a tree from the next value, recursing through the reader, which enforces the depth limit.
// It returns nothing, so callers check the reader. No path segments are pushed, so an error names
// at most the field the caller was in.
template <class J>
void DecodeTreeT(JsonReader& r, J& j) {
  switch (r.Peek()) {
    case JsonType::kInvalid:
      return;
    case JsonType::kNull:
      r.TakeNull();
      j = nullptr;
      return;
    case JsonType::kBool: {
      bool b;
      r.ReadBool(b);
      j = b;
      return;
    }
    case JsonType::kNumber: {
      std::string_view t;
      if (!r.ReadNumberText(t)) return;
      const char* end = t.data() + t.size();
      // Whole numbers try int64_t, then uint64_t, then double. 9223372036854775808 is one too
      // large for the first and is kept exactly by the second; 18446744073709551616 exceeds both
      // and becomes a rounded double.
      if (t.find_first_of(".eE") == std::string_view::npos) {
        int64_t i;
        if (auto res = std::from_chars(t.data(), end, i); res.ec == std::errc() && res.ptr == end) {
          j = i;
          return;
        }
        uint64_t u;
        if (auto res = std::from_chars(t.data(), end, u); res.ec == std::errc() && res.ptr == end) {
          j = u;
          return;
        }
      }
      double d = 0;
      auto res = std::from_chars(t.data(), end, d);
      if (res.ec != std::errc()) {
        // Strict mode records an error, as for 1e999. Tolerant mode records none, and the value
        // becomes null.
        r.BadValue(Sprintf("number %s out of range", t));
        j = nullptr;
        return;
      }
      j = d;
      return;
    }
    case JsonType::kString: {
      std::string s;
      r.ReadString(s);
      j = std::move(s);
      return;
    }
    case JsonType::kArray: {
      j = J::array();
      if (!r.BeginArray()) return;
      while (r.NextElement()) {
        J e;
        DecodeTreeT(r, e);
        j.push_back(std::move(e));
      }
      return;
    }
    case JsonType::kObject: {
      j = J::object();
      if (!r.BeginObject()) return;
      std::string key;
      while (r.NextKey(key)) {
        J e;
        DecodeTreeT(r, e);
        // A repeated key overwrites the earlier value, so the last one wins.
        j[key] = std::move(e);
      }
      return;
    }
  }
}

// Counts null, [] and {} as empty, but not "", 0 or false.
template <class J>
bool TreeIsEmptyT(const J& j) {
  return j.is_null() || ((j.is_array() || j.is_object()) && j.empty());
}

}  // namespace

void EncodeBytes(JsonWriter& w, const std::vector<uint8_t>& v) { w.String(EncodeBase64(v)); }

// Leaves v empty on any failure. In tolerant mode bad base64 sets no error, so it looks the same
// as an empty value.
void DecodeBytes(JsonReader& r, std::vector<uint8_t>& v) {
  v.clear();
  std::string s;
  if (!r.ReadString(s)) return;
  std::string clean;
  // Line breaks are dropped first so that wrapped base64 decodes: "aGVs\nbG8=" gives the bytes of
  // "hello".
  for (char c : s) {
    if (c != '\r' && c != '\n') clean += c;
  }
  auto decoded = DecodeBase64(clean);
  if (!decoded) {
    r.BadValue("invalid base64 text");
    return;
  }
  v = std::move(*decoded);
}

void EncodeTime(JsonWriter& w, WallTime t) { w.String(FormatRFC3339Nano(t)); }

// t is reset first, so unreadable text leaves a default WallTime, with an error recorded only in
// strict mode.
void DecodeTime(JsonReader& r, WallTime& t) {
  t = WallTime{};
  std::string s;
  if (!r.ReadString(s)) return;
  auto parsed = ParseRFC3339(s);
  if (!parsed) {
    r.BadValue(parsed.error().Text());
    return;
  }
  t = *parsed;
}

void EncodeTree(JsonWriter& w, const nlohmann::json& j) { EncodeTreeT(w, j); }
void EncodeTree(JsonWriter& w, const nlohmann::ordered_json& j) { EncodeTreeT(w, j); }
void DecodeTree(JsonReader& r, nlohmann::json& j) { DecodeTreeT(r, j); }
void DecodeTree(JsonReader& r, nlohmann::ordered_json& j) { DecodeTreeT(r, j); }
bool TreeIsEmpty(const nlohmann::json& j) { return TreeIsEmptyT(j); }
bool TreeIsEmpty(const nlohmann::ordered_json& j) { return TreeIsEmptyT(j); }

std::string EncodeTreeText(const nlohmann::json& j) {
  JsonWriter w;
  EncodeTreeT(w, j);
  return w.Take();
}

std::string EncodeTreeText(const nlohmann::ordered_json& j) {
  JsonWriter w;
  EncodeTreeT(w, j);
  return w.Take();
}

Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) {
  JsonReader r(text, JsonMode::kStrict);
  nlohmann::ordered_json j;
  DecodeTreeT(r, j);
  // The only place where a decoding failure surfaces, because DecodeTreeT returns nothing. It also
  // rejects text after the value.
  BASE_RETURN_IF_ERROR(FinishDecode(r));
  return j;
}

Result<void> FinishDecode(JsonReader& r) {
  // Does nothing if the reader has already failed, so the error returned is the original one.
  r.Finish();
  if (!r.ok()) return Fail(r.error());
  return Ok();
}

}  // namespace detail
}  // namespace base
