/*
 * Creates, prints and reads UUIDs. New and the name branch of ParseString both fill 16 bytes and
 * then stamp version and variant bits over them, while the hexadecimal branch takes the bytes as
 * written, whatever version they claim. The length of the text alone chooses between the two
 * branches.
 */
#include "vorn-core/common/uuid/uuid.h"

#include <openssl/evp.h>

#include "base/rand.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::uuid {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error InvalidHexByte(char c) {
  char text[64];
  const auto u = static_cast<unsigned char>(c);
  // Only printable ASCII is shown as a character; control bytes and those from 0x7F up appear as a
  // number alone.
  if (u >= 0x20 && u < 0x7F) {
    std::snprintf(text, sizeof text, "invalid byte: U+%04X '%c'", u, c);
  } else {
    std::snprintf(text, sizeof text, "invalid byte: U+%04X", u);
  }
  return base::Error::New(text);
}

base::Error InvalidUUID(std::string_view text) { return errors::New("invalid UUID: ", text); }

}  // namespace

std::string UUID::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b_.size(); i++) {
    // The dashes go before these bytes, which yields groups of 4, 2, 2, 2 and 6 bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[b_[i] >> 4];
    out += kDigits[b_[i] & 0x0F];
  }
  return out;
}

UUID New() {
  std::array<uint8_t, 16> b;
  base::SecureRandom(b);
  // The high half of byte 6 becomes 4 and the top two bits of byte 8 become 10, so 0xFF turns into
  // 0x4F and 0xBF. The other 122 bits stay random.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return UUID(b);
}

base::Result<UUID> ParseString(std::string_view text) {
  const size_t len = text.size();
  if (len >= 32 && len <= 36) {
    std::array<uint8_t, 16> b{};
    // The groups add up to 16, so `at` ends exactly at the array's size.
    static constexpr size_t kGroupBytes[] = {4, 2, 2, 2, 6};
    std::string_view rest = text;
    size_t at = 0;
    for (size_t group : kGroupBytes) {
      if (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
      // Must come before the digits are indexed, since dashes use up length: 35 bytes with four
      // dashes leave 11 digits for a last group that needs 12.
      if (rest.size() < group * 2) return base::Fail(InvalidUUID(text));
      for (size_t i = 0; i < group; i++) {
        const int hi = HexValue(rest[2 * i]);
        if (hi < 0) return base::Fail(InvalidHexByte(rest[2 * i]));
        const int lo = HexValue(rest[2 * i + 1]);
        if (lo < 0) return base::Fail(InvalidHexByte(rest[2 * i + 1]));
        b[at++] = static_cast<uint8_t>(hi << 4 | lo);
      }
      rest.remove_prefix(group * 2);
    }
    return UUID(b);
  }
  if (len >= 1 && len <= 30) {
    // SHA-1 over the all-zero namespace followed by the name.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    static constexpr unsigned char kNamespace[16] = {};
    // The chain stops at the first failure, so a null context is never used; freeing null below is
    // allowed.
    const bool ok = md && EVP_DigestInit_ex(md, EVP_sha1(), nullptr) == 1 &&
                    EVP_DigestUpdate(md, kNamespace, sizeof kNamespace) == 1 &&
                    EVP_DigestUpdate(md, text.data(), text.size()) == 1 && EVP_DigestFinal_ex(md, digest, &n) == 1;
    EVP_MD_CTX_free(md);
    if (!ok || n < 16) common::Panic("SHA-1 is not available");
    std::array<uint8_t, 16> b;
    // SHA-1 yields 20 bytes, of which the last four are dropped.
    for (size_t i = 0; i < 16; i++) b[i] = digest[i];
    b[6] = (b[6] & 0x0F) | 0x50;
    b[8] = (b[8] & 0x3F) | 0x80;
    return UUID(b);
  }
  return base::Fail(InvalidUUID(text));
}

}  // namespace vorn::uuid
