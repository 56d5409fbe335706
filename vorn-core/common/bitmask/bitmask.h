// An 8-bit set of flags.
#pragma once

#include <cstdint>

namespace vorn::bitmask {

class Byte {
 public:
  constexpr Byte() = default;
  constexpr Byte(uint8_t v) : v_(v) {}
  constexpr operator uint8_t() const { return v_; }

  // True when this set and `b` share at least one bit.
  constexpr bool Has(Byte b) const { return (v_ & b.v_) != 0; }
  constexpr void Set(Byte b) { v_ |= b.v_; }
  constexpr void Clear(Byte b) { v_ &= static_cast<uint8_t>(~b.v_); }
  constexpr void Toggle(Byte b) { v_ ^= b.v_; }

 private:
  uint8_t v_ = 0;
};

}  // namespace vorn::bitmask
