/*
 * Converts between bytes and padded base64, three bytes to four characters through a 24-bit group
 * held in n. Encoding handles a one- or two-byte tail apart from the loop; decoding checks each
 * group of four before it emits bytes and returns nothing at the first bad one.
 */
#include "base/base64.h"

namespace base {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> v) {
  std::string s;
  s.reserve((v.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < v.size(); i += 3) {
    uint32_t n = uint32_t{v[i]} << 16 | uint32_t{v[i + 1]} << 8 | v[i + 2];
    s += kB64[n >> 18];
    s += kB64[(n >> 12) & 63];
    s += kB64[(n >> 6) & 63];
    s += kB64[n & 63];
  }
  // One byte left: "f" is 0x66, so n is 0x660000, whose top two sextets are 25 and 32, giving
  // "Zg==".
  if (i + 1 == v.size()) {
    uint32_t n = uint32_t{v[i]} << 16;
    s += kB64[n >> 18];
    s += kB64[(n >> 12) & 63];
    s += "==";
  } else if (i + 2 == v.size()) {
    uint32_t n = uint32_t{v[i]} << 16 | uint32_t{v[i + 1]} << 8;
    s += kB64[n >> 18];
    s += kB64[(n >> 12) & 63];
    s += kB64[(n >> 6) & 63];
    s += '=';
  }
  return s;
}

std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int a = B64Value(text[i]);
    int b = B64Value(text[i + 1]);
    // -2 marks padding and is given only in the last group; an earlier '=' gets -1 from B64Value
    // and is refused.
    int c = text[i + 2] == '=' && last ? -2 : B64Value(text[i + 2]);
    int d = text[i + 3] == '=' && last ? -2 : B64Value(text[i + 3]);
    // The last condition refuses data after padding, as in "Zm=v".
    if (a < 0 || b < 0 || c == -1 || d == -1 || (c == -2 && d != -2)) return std::nullopt;
    uint32_t n = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12;
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (c >= 0) {
      n |= static_cast<uint32_t>(c) << 6;
      out.push_back(static_cast<uint8_t>(n >> 8));
      if (d >= 0) {
        n |= static_cast<uint32_t>(d);
        out.push_back(static_cast<uint8_t>(n));
      }
    }
  }
  return out;
}

}  // namespace base
