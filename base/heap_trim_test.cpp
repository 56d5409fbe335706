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

// A trim that could not give everything back raises the base, so the next period does not
// walk the same heap again; what is freed after it is trimmed once it passes the slack; a
// trim that gave everything back returns the base to the start.
TEST(HeapTrim, TheBaseFollowsWhatTheLastTrimKept) {
  TrimPolicy p({100 * MiB, 20 * MiB}, 4 * MiB);
  EXPECT_FALSE(p.Worth({103 * MiB, 20 * MiB}));
  ASSERT_TRUE(p.Worth({209 * MiB, 30 * MiB}));
  p.Trimmed({150 * MiB, 30 * MiB});  // 40 MiB kept beyond the start's 80 could not go
  EXPECT_FALSE(p.Worth({150 * MiB, 30 * MiB}));
  EXPECT_FALSE(p.Worth({153 * MiB, 30 * MiB}));
  ASSERT_TRUE(p.Worth({150 * MiB, 20 * MiB})) << "10 MiB more freed since";
  p.Trimmed({101 * MiB, 20 * MiB});
  EXPECT_FALSE(p.Worth({103 * MiB, 20 * MiB}));
  EXPECT_TRUE(p.Worth({106 * MiB, 20 * MiB})) << "the base is near the start again";
}

}  // namespace
}  // namespace base
