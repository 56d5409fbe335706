/*
 * Converts bytes to and from hex text, and compares and erases buffers through OpenSSL, keeping no
 * state between calls.
 */
#include "platform/tls/bytes.h"

#include <openssl/crypto.h>

namespace platform::tls {

std::string HexEncode(ByteView in) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  for (uint8_t b : in) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Bytes HexDecode(std::string_view hex) {
  Bytes out;
  // The first digit of a pair waits here, with -1 meaning none, so whitespace may even split a
  // pair: "4 1" gives 0x41.
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      continue;
    } else {
      return {};
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  // A digit left without its partner voids the whole result, which then looks the same as that of
  // empty input.
  if (hi >= 0) return {};
  return out;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, so they never reach CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(std::span<uint8_t> b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

}  // namespace platform::tls
