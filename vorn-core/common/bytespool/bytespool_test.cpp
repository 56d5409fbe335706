#include "vorn-core/common/bytespool/bytespool.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace vorn::bytespool {
namespace {

TEST(BytesPool, ClassOfSize) {
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 2048},     {1, 2048},      {2048, 2048},   {2049, 8192},    {8192, 8192},
      {8193, 32768}, {32767, 32768}, {32768, 32768}, {32769, 131072}, {131072, 131072},
  };
  for (auto [size, cls] : cases) {
    SCOPED_TRACE(size);
    ASSERT_NE(GetPool(size), nullptr);
    EXPECT_EQ(GetPool(size)->Size(), cls);
  }
  EXPECT_EQ(GetPool(131073), nullptr);
}

TEST(BytesPool, AllocGivesFullClassSize) {
  auto a = Alloc(100);
  EXPECT_EQ(a.size(), 2048u);
  auto b = Alloc(32767);
  EXPECT_EQ(b.size(), 32768u);
  const auto before = GetStats().fresh_oversize;
  auto c = Alloc(131073);
  EXPECT_EQ(c.size(), 131073u);
  EXPECT_EQ(GetStats().fresh_oversize, before + 1);
  Free(a);
  Free(b);
  Free(c);
}

TEST(BytesPool, ArraysAreReused) {
  const auto before = GetStats();
  auto a = GetPool(8192)->Get();
  uint8_t* p = a.data();
  GetPool(8192)->Put(a);
  auto b = GetPool(8192)->Get();
  EXPECT_EQ(b.data(), p);  // the same thread takes back what it gave
  EXPECT_LE(GetStats().fresh[1], before.fresh[1] + 1);
  Free(b);
}

TEST(BytesPool, FreeJoinsTheLargestClassThatFits) {
  // A 20000-byte array joins the 8192-byte class and comes back at its own length.
  auto big = Alloc(20000);
  ASSERT_EQ(big.size(), 32768u);
  Free(big.first(20000));
  auto again = Alloc(8000);
  EXPECT_EQ(again.data(), big.data());
  EXPECT_EQ(again.size(), 20000u);
  Free(again);

  // An array over the largest class joins it when freed.
  auto huge = Alloc(200000);
  Free(huge);
  auto from_top = Alloc(131072);
  EXPECT_EQ(from_top.data(), huge.data());
  EXPECT_EQ(from_top.size(), 200000u);
  Free(from_top);
}

TEST(BytesPool, SmallArraysAreDropped) {
  const auto before = Outstanding();
  auto* small = static_cast<uint8_t*>(::operator new(1000));
  Free({small, 1000});  // back to the heap; never pooled, never counted
  EXPECT_EQ(Outstanding(), before);
  auto a = Alloc(100);
  EXPECT_NE(a.data(), small);
  Free(a);
}

TEST(BytesPool, OutstandingCountsEveryArray) {
  const auto before = Outstanding();
  std::vector<std::span<uint8_t>> held;
  for (int32_t size : {10, 3000, 9000, 40000, 200000}) held.push_back(Alloc(size));
  held.push_back(GetPool(8192)->Get());
  EXPECT_EQ(Outstanding(), before + 6);
  Discard(held.back());
  held.pop_back();
  EXPECT_EQ(Outstanding(), before + 5);
  for (auto a : held) Free(a);
  EXPECT_EQ(Outstanding(), before);
}

// Arrays taken on one thread and given back on another, across many threads that come and
// go, are all accounted for.
TEST(BytesPool, CrossThreadTraffic) {
  const auto before = Outstanding();
  std::mutex mu;
  std::deque<std::span<uint8_t>> shared;
  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 5000; i++) {
      if (rng() % 2) {
        auto a = Alloc(static_cast<int32_t>(rng() % 140000));
        a[0] = 1;
        a[a.size() - 1] = 2;
        std::lock_guard lk(mu);
        shared.push_back(a);
      } else {
        std::span<uint8_t> a;
        {
          std::lock_guard lk(mu);
          if (shared.empty()) continue;
          a = shared.front();
          shared.pop_front();
        }
        Free(a);
      }
    }
  };
  for (int round = 0; round < 3; round++) {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; t++) threads.emplace_back(worker, round * 10 + t);
    for (auto& t : threads) t.join();
  }
  for (auto a : shared) Free(a);
  EXPECT_EQ(Outstanding(), before);
}

TEST(BytesPool, ReleaseSharedEmptiesTheSharedLists) {
  (void)ReleaseShared();
  const auto before = Outstanding();
  // A thread's cache goes to the shared lists when the thread ends.
  std::thread([] {
    std::vector<std::span<uint8_t>> held;
    for (int i = 0; i < 100; i++) held.push_back(GetPool(8192)->Get());
    for (auto a : held) GetPool(8192)->Put(a);
  }).join();
  EXPECT_GE(ReleaseShared(), 64u * 8192);  // at least the cache's bound went to the lists
  EXPECT_EQ(ReleaseShared(), 0u);
  // A thread of its own finds nothing pooled: its array is fresh, and the pool still works.
  std::thread([] {
    const uint64_t fresh = GetStats().fresh[1];
    auto a = GetPool(8192)->Get();
    EXPECT_EQ(GetStats().fresh[1], fresh + 1);
    a[0] = 1;
    GetPool(8192)->Put(a);
    EXPECT_EQ(GetPool(8192)->Get().data(), a.data());
    GetPool(8192)->Put(a);
  }).join();
  EXPECT_EQ(Outstanding(), before);
}

TEST(BytesPool, ReleaseThreadCacheEmptiesOnlyTheCallersCache) {
  std::thread([] {
    (void)ReleaseShared();
    const auto before = Outstanding();
    std::vector<std::span<uint8_t>> held;
    for (int i = 0; i < 10; i++) held.push_back(GetPool(2048)->Get());
    for (auto a : held) GetPool(2048)->Put(a);
    const uint64_t released = GetStats().released_to_heap;
    EXPECT_EQ(ReleaseThreadCache(), 10u * 2048);
    EXPECT_EQ(GetStats().released_to_heap, released + 10);
    EXPECT_EQ(ReleaseThreadCache(), 0u);
    // The next array is fresh, and the cache keeps what it is given again.
    const uint64_t fresh = GetStats().fresh[0];
    auto a = GetPool(2048)->Get();
    EXPECT_EQ(GetStats().fresh[0], fresh + 1);
    GetPool(2048)->Put(a);
    EXPECT_EQ(GetPool(2048)->Get().data(), a.data());
    GetPool(2048)->Put(a);
    EXPECT_EQ(Outstanding(), before);
  }).join();
}

#if defined(__SANITIZE_ADDRESS__)
TEST(BytesPoolDeathTest, PooledArraysArePoisoned) {
  EXPECT_DEATH(
      {
        auto a = GetPool(8192)->Get();
        GetPool(8192)->Put(a);
        volatile uint8_t* p = a.data();
        p[10] = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace vorn::bytespool
