/*
 * Checks the flag set over all 256 values and then on single bits.
 */
#include <gtest/gtest.h>

#include "vorn-core/common/bitmask/bitmask.h"

namespace vorn::bitmask {
namespace {

TEST(Byte, Operations) {
  for (int v = 0; v < 256; v++) {
    Byte b(static_cast<uint8_t>(v));
    EXPECT_FALSE(b.Has(0));
    Byte t = b;
    t.Toggle(0x5A);
    t.Toggle(0x5A);
    EXPECT_EQ(static_cast<uint8_t>(t), v);
  }
  Byte b;
  b.Set(0x01);
  b.Set(0x04);
  EXPECT_EQ(static_cast<uint8_t>(b), 0x05);
  EXPECT_TRUE(b.Has(0x04));
  // 0x05 and 0x06 share only 0x04, and one common bit is enough for Has.
  EXPECT_TRUE(b.Has(0x06));
  EXPECT_FALSE(b.Has(0x02));
  b.Clear(0x05);
  EXPECT_EQ(static_cast<uint8_t>(b), 0);
}

}  // namespace
}  // namespace vorn::bitmask
