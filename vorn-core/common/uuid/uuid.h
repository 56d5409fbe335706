// UUIDs: 16 bytes, written as 32 lower-case hexadecimal digits in groups of 8, 4, 4, 4 and
// 12 joined by "-".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::uuid {

class UUID {
 public:
  constexpr UUID() = default;
  constexpr explicit UUID(const std::array<uint8_t, 16>& b) : b_(b) {}

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string String() const;
  std::span<const uint8_t, 16> Bytes() const { return b_; }
  const std::array<uint8_t, 16>& Array() const { return b_; }

  bool operator==(const UUID&) const = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// Two absent UUIDs are equal, an absent and a present one are not; otherwise the bytes
// decide.
inline bool Equals(const UUID* a, const UUID* b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

// A random (version 4) UUID from the secure random source.
UUID New();

// Reads a UUID from text:
// - 32 to 36 bytes: the hexadecimal form, each group optionally preceded by one "-", digits
//   in either case; anything after the last group is ignored;
// - 1 to 30 bytes: the name-based (version 5, SHA-1) UUID of the text in the all-zero
//   namespace, so any short text serves as a user id;
// - other lengths fail with "invalid UUID: " and the text.
base::Result<UUID> ParseString(std::string_view text);

}  // namespace vorn::uuid
