/*
 * Checks the generators through pinned values, ranges and differences between draws. The seeded
 * tests repeat exactly from run to run; those on the secure source compare random values long
 * enough that a chance match is negligible.
 */
#include "base/rand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace base {
namespace {

TEST(Rand, SeededSequenceIsFixed) {
  SeededRandom a(42), b(42), c(43);
  std::vector<uint64_t> first;
  for (int i = 0; i < 3; ++i) first.push_back(a.Uint64());
  for (uint64_t v : first) EXPECT_EQ(b.Uint64(), v);
  EXPECT_NE(c.Uint64(), first[0]);
  // The sequence for a seed must never change between builds.
  SeededRandom pinned(42);
  // Constants catch a change that alters every generator alike, which comparing a with b cannot.
  EXPECT_EQ(pinned.Uint64(), 0x15780B2E0C2EC716ULL);
  EXPECT_EQ(pinned.Uint64(), 0x6104D9866D113A7EULL);
}

TEST(Rand, IntnIsInRangeAndSpread) {
  SeededRandom r(7);
  constexpr int kBuckets = 10, kDraws = 100000;
  int counts[kBuckets] = {};
  for (int i = 0; i < kDraws; ++i) {
    int64_t v = r.Intn(kBuckets);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, kBuckets);
    ++counts[v];
  }
  // Expects 10000 per bucket, give or take 1000; the fixed seed makes the counts repeat, so this
  // does not fail by chance.
  for (int c : counts) EXPECT_NEAR(c, kDraws / kBuckets, kDraws / kBuckets / 10);
  EXPECT_EQ(r.Intn(0), 0);
  EXPECT_EQ(r.Intn(1), 0);
  for (int i = 0; i < 1000; ++i) {
    double f = r.Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  std::vector<int> v{1, 2, 3, 4, 5};
  std::shuffle(v.begin(), v.end(), r);
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Rand, SecureAndPerThread) {
  auto a = SecureRandomBytes(32), b = SecureRandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(SecureRandomBytes(0).empty());
  uint64_t here = FastUint64(), there = 0;
  // The new thread seeds a generator of its own; join makes its write to `there` visible before
  // the comparison.
  std::thread t([&] { there = FastUint64(); });
  t.join();
  EXPECT_NE(here, there);
  std::set<uint64_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(SecureUint64());
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace base
