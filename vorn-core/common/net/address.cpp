/*
 * Turns text or raw bytes into address values and back, and compares and hashes them. ParseAddress
 * tries the strict IPv4 and IPv6 parsers in turn and falls back to a domain name, so it has no
 * failure result. Each accessor switches on the index of the variant: 0 is empty, 1 IPv4, 2 IPv6
 * and 3 a domain. IPv6 bytes enter through the Address constructor, which turns IPv4-mapped ones
 * into IPv4, so the later code needs no special case for them.
 */
#include "vorn-core/common/net/address.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "vorn-core/common/net/fault.h"

namespace vorn::net {

// Input longer than 16 bytes is cut to its first 16; shorter input leaves the rest of the array
// zero.
IPBytes::IPBytes(std::span<const uint8_t> b) : size_(std::min(b.size(), bytes_.size())) {
  std::copy_n(b.begin(), size_, bytes_.begin());
}

// Fault ends the program, so the cases that call it need no break. The returned reference points
// into the shared name and must not outlive the last address that holds it.
const std::string& Address::Domain() const {
  switch (rep_.index()) {
    case 1:
      Fault("Calling Domain() on an IPv4Address.");
    case 2:
      Fault("Calling Domain() on an IPv6Address.");
    case 3:
      return *std::get<Name>(rep_);
    default:
      Fault("Calling Domain() on an empty address.");
  }
}

AddressFamily Address::Family() const {
  switch (rep_.index()) {
    case 1:
      return AddressFamily::IPv4;
    case 2:
      return AddressFamily::IPv6;
    case 3:
      return AddressFamily::Domain;
    default:
      Fault("Calling Family() on an empty address.");
  }
}

IPBytes Address::IP() const {
  switch (rep_.index()) {
    case 1:
      return IPBytes(std::get<V4>(rep_));
    case 2:
      return IPBytes(std::get<V6>(rep_));
    case 3:
      Fault("Calling IP() on a DomainAddress.");
    default:
      Fault("Calling IP() on an empty address.");
  }
}

std::string Address::String() const {
  switch (rep_.index()) {
    case 1: {
      const auto& v = std::get<V4>(rep_);
      char out[16];
      int n = std::snprintf(out, sizeof out, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
      return std::string(out, static_cast<size_t>(n));
    }
    case 2: {
      std::string out(1, '[');
      out += FormatIPv6(std::get<V6>(rep_));
      out += ']';
      return out;
    }
    case 3:
      return *std::get<Name>(rep_);
    default:
      return "";
  }
}

// Different kinds are never equal. Names are compared by their text, not by pointer, and upper and
// lower case count as different.
bool Address::operator==(const Address& o) const {
  if (rep_.index() != o.rep_.index()) return false;
  switch (rep_.index()) {
    case 1:
      return std::get<V4>(rep_) == std::get<V4>(o.rep_);
    case 2:
      return std::get<V6>(rep_) == std::get<V6>(o.rep_);
    case 3:
      return *std::get<Name>(rep_) == *std::get<Name>(o.rep_);
    default:
      return true;
  }
}

// Must agree with operator==: a name is hashed by its text, so two separately made addresses of
// the same domain get the same hash.
size_t Address::Hash() const {
  auto bytes = [](std::span<const uint8_t> b) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  switch (rep_.index()) {
    case 1:
      return bytes(std::get<V4>(rep_)) ^ 0x4;
    case 2:
      return bytes(std::get<V6>(rep_)) ^ 0x6;
    case 3:
      return std::hash<std::string>{}(*std::get<Name>(rep_));
    default:
      return 0;
  }
}

Address IPAddress(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) {
    Address::V4 v;
    std::copy_n(bytes.begin(), 4, v.begin());
    return Address(v);
  }
  if (bytes.size() == 16) {
    Address::V6 v;
    std::copy_n(bytes.begin(), 16, v.begin());
    return Address(v);
  }
  LogInvalidIP(bytes);
  return Address();
}

Address DomainAddress(std::string name) {
  Address a;
  // Copies of the address share this one string, which is safe to share because it is const.
  a.rep_ = std::make_shared<const std::string>(std::move(name));
  return a;
}

namespace {

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decodes the UTF-8 sequence at the front of `s`; returns the code point and its length, or
// (-1, 1) for an invalid byte.
std::pair<int32_t, size_t> DecodeFront(std::string_view s) {
  auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || len > s.size()) return {-1, 1};
  // Keeps the payload bits of the lead byte. For E3 80 80 the length is 3 and the mask 0x0F,
  // giving 3; two more steps of 6 bits make it 0x3000.
  int32_t cp = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; i++) {
    auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

bool IsSpace(int32_t cp) {
  switch (cp) {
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
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Trims Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = DecodeFront(s);
    if (!IsSpace(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Steps back over at most three continuation bytes to find where the last character starts,
    // since a sequence has at most four bytes.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) start--;
    auto [cp, len] = DecodeFront(s.substr(start));
    if (start + len != s.size()) {
      // The last bytes are no complete sequence: take the final byte alone.
      cp = -1;
      start = s.size() - 1;
    }
    if (!IsSpace(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Takes exactly four parts and the whole text. On failure `out` may already hold the first parts,
// so callers use it only after true.
bool ParseIPv4Literal(std::string_view s, Address::V4& out) {
  size_t pos = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      pos++;
    }
    size_t begin = pos;
    unsigned v = 0;
    // Stops after three digits, so `v` stays at most 999; a fourth digit then fails the check for
    // a dot or for the end of the text.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - begin < 3) {
      v = v * 10 + static_cast<unsigned>(s[pos] - '0');
      pos++;
    }
    size_t digits = pos - begin;
    if (digits == 0 || v > 255) return false;
    // "0" is accepted, "01" is not.
    if (digits > 1 && s[begin] == '0') return false;
    out[part] = static_cast<uint8_t>(v);
  }
  return pos == s.size();
}

// Writes the groups from the left as they come, remembers where "::" stood, and moves the groups
// after it to the right end once their number is known. `out` is written only on success.
bool ParseIPv6Literal(std::string_view s, Address::V6& out) {
  Address::V6 ip{};
  int groups = 0;     // 16-bit groups written so far
  int ellipsis = -1;  // group index where "::" stands
  size_t pos = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    pos = 2;
  } else if (s.empty()) {
    return false;
  }
  while (pos < s.size()) {
    if (groups == 8) return false;
    size_t begin = pos;
    unsigned v = 0;
    while (pos < s.size() && HexValue(s[pos]) >= 0) {
      if (pos - begin == 4) return false;
      v = v * 16 + static_cast<unsigned>(HexValue(s[pos]));
      pos++;
    }
    if (pos < s.size() && s[pos] == '.') {
      // A dotted quad ends the text and fills the last 32 bits.
      if (groups > 6) return false;
      Address::V4 v4;
      // Parses again from the start of the group, because the digits before the dot were read as
      // hexadecimal. The quad must use up the rest of the text.
      if (!ParseIPv4Literal(s.substr(begin), v4)) return false;
      std::copy(v4.begin(), v4.end(), ip.begin() + groups * 2);
      groups += 2;
      pos = s.size();
      break;
    }
    if (pos == begin) return false;
    ip[groups * 2] = static_cast<uint8_t>(v >> 8);
    ip[groups * 2 + 1] = static_cast<uint8_t>(v);
    groups++;
    if (pos == s.size()) break;
    if (s[pos] != ':') return false;
    pos++;
    if (pos == s.size()) return false;  // a single trailing colon
    if (s[pos] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = groups;
      pos++;
    }
  }
  if (ellipsis < 0) {
    if (groups != 8) return false;
  } else {
    // "::" stands for at least one zero group.
    if (groups >= 8) return false;
    // For "1::2", groups is 2 and ellipsis 1, so tail is 1 and shift 6: group 1 moves to group 7,
    // and groups 1 to 6 are then zeroed. Moving from the last group down keeps overlapping groups
    // from being overwritten before they are copied.
    int tail = groups - ellipsis;
    int shift = 8 - groups;
    for (int i = tail - 1; i >= 0; i--) {
      ip[(ellipsis + shift + i) * 2] = ip[(ellipsis + i) * 2];
      ip[(ellipsis + shift + i) * 2 + 1] = ip[(ellipsis + i) * 2 + 1];
    }
    for (int i = 0; i < shift; i++) {
      ip[(ellipsis + i) * 2] = 0;
      ip[(ellipsis + i) * 2 + 1] = 0;
    }
  }
  out = ip;
  return true;
}

std::string FormatIPv6(const Address::V6& ip) {
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(ip[i * 2] << 8 | ip[i * 2 + 1]);
  // The longest run of two or more zero groups; the first one on a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  // Eight groups of four digits and seven colons make 39 characters.
  out.reserve(39);
  char tmp[5];
  for (int i = 0; i < 8; i++) {
    // For 2001:db8:0:0:1:0:0:1 the first zero pair wins, giving 2001:db8::1:0:0:1. The loop's own
    // increment adds the last step past the run, and the next group sees the trailing colon and
    // adds none.
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    int n = std::snprintf(tmp, sizeof tmp, "%x", g[i]);
    out.append(tmp, static_cast<size_t>(n));
  }
  return out;
}

Address ParseAddress(std::string_view text) {
  if (!text.empty() && text.front() == '[' && text.back() == ']') {
    text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string_view();
  }
  if (!text.empty() && (!IsAlnum(text.front()) || !IsAlnum(text.back()))) text = TrimSpace(text);
  Address::V4 v4;
  if (ParseIPv4Literal(text, v4)) return Address(v4);
  Address::V6 v6;
  if (ParseIPv6Literal(text, v6)) return Address(v6);
  return DomainAddress(std::string(text));
}

}  // namespace vorn::net
