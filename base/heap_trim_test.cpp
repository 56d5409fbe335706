#include "base/heap_trim.h"

#include <gtest/gtest.h>

namespace base {
namespace {

constexpr uint64_t MiB = 1 << 20;

TEST(HeapTrim, TrimsOnlyWhatGrewPastTheSlack) {
  struct Case {
    const char* name;
    HeapReading start, now;
    bool want;
  } cases[] = {
      {"as at start", {100 * MiB, 20 * MiB}, {100 * MiB, 20 * MiB}, false},
      {"heap in use grew with the resident set", {100 * MiB, 20 * MiB}, {300 * MiB, 215 * MiB}, false},
      {"kept within the slack", {100 * MiB, 20 * MiB}, {110 * MiB, 20 * MiB}, false},
      {"kept past the slack after a load", {100 * MiB, 20 * MiB}, {209 * MiB, 30 * MiB}, true},
      {"more counted in use than resident", {100 * MiB, 20 * MiB}, {50 * MiB, 80 * MiB}, false},
      {"nothing but heap at start", {10 * MiB, 20 * MiB}, {40 * MiB, 20 * MiB}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeapWorthTrimming(c.start, c.now, 16 * MiB), c.want) << c.name;
  }
}

}  // namespace
}  // namespace base
