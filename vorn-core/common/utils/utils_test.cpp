#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vorn-core/common/net/address.h"
#include "vorn-core/common/utils/padding.h"
#include "vorn-core/common/utils/typed_sync_map.h"

namespace vorn::utils {
namespace {

TEST(TypedSyncMap, SingleOperations) {
  TypedSyncMap<std::string, std::shared_ptr<int>> m;
  auto [missing, found] = m.Load("a");
  EXPECT_FALSE(found);
  EXPECT_EQ(missing, nullptr);

  auto one = std::make_shared<int>(1);
  auto two = std::make_shared<int>(2);
  auto [v1, loaded1] = m.LoadOrStore("a", one);
  EXPECT_FALSE(loaded1);
  EXPECT_EQ(v1, one);
  auto [v2, loaded2] = m.LoadOrStore("a", two);
  EXPECT_TRUE(loaded2);
  EXPECT_EQ(v2, one);

  // Handles compare by object, not by the value they point to.
  EXPECT_FALSE(m.CompareAndSwap("a", std::make_shared<int>(1), two));
  EXPECT_EQ(m.Load("a").first, one);
  EXPECT_TRUE(m.CompareAndSwap("a", one, two));
  EXPECT_EQ(m.Load("a").first, two);
  EXPECT_FALSE(m.CompareAndSwap("missing", nullptr, two));
  EXPECT_FALSE(m.Load("missing").second);

  EXPECT_FALSE(m.CompareAndDelete("a", one));
  EXPECT_TRUE(m.CompareAndDelete("a", two));
  EXPECT_FALSE(m.Load("a").second);

  auto [prev0, had0] = m.Swap("b", one);
  EXPECT_FALSE(had0);
  EXPECT_EQ(prev0, nullptr);
  auto [prev1, had1] = m.Swap("b", two);
  EXPECT_TRUE(had1);
  EXPECT_EQ(prev1, one);

  auto [gone, had] = m.LoadAndDelete("b");
  EXPECT_TRUE(had);
  EXPECT_EQ(gone, two);
  EXPECT_FALSE(m.LoadAndDelete("b").second);

  m.Store("x", one);
  m.Store("y", two);
  m.Delete("x");
  EXPECT_FALSE(m.Load("x").second);
  m.Clear();
  EXPECT_FALSE(m.Load("y").second);
}

TEST(TypedSyncMap, AddressValuesCompareByContent) {
  TypedSyncMap<std::string, net::Address> m;
  EXPECT_TRUE(m.Load("example.com").first.Empty());
  m.Store("example.com", net::ParseAddress("192.0.2.1"));
  EXPECT_FALSE(m.CompareAndSwap("example.com", net::ParseAddress("192.0.2.2"), net::ParseAddress("::1")));
  EXPECT_TRUE(m.CompareAndSwap("example.com", net::ParseAddress("192.0.2.1"), net::ParseAddress("::1")));
  EXPECT_EQ(m.Load("example.com").first.String(), "[::1]");
  // The same text as a domain is another family.
  m.Store("d", net::DomainAddress("192.0.2.1"));
  EXPECT_FALSE(m.CompareAndDelete("d", net::ParseAddress("192.0.2.1")));
  EXPECT_TRUE(m.CompareAndDelete("d", net::DomainAddress("192.0.2.1")));
}

TEST(TypedSyncMap, RangeStopsAndMayChangeTheMap) {
  TypedSyncMap<int, int> m;
  for (int i = 0; i < 10; i++) m.Store(i, i * i);
  int seen = 0;
  m.Range([&](const int& k, const int& v) {
    EXPECT_EQ(v, k * k);
    m.Delete(k);  // the visitor may use the map
    return ++seen < 4;
  });
  EXPECT_EQ(seen, 4);
  int left = 0;
  m.Range([&](const int&, const int&) {
    left++;
    return true;
  });
  EXPECT_EQ(left, 6);
}

TEST(TypedSyncMap, ConcurrentSingleOperationsAreAtomic) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  TypedSyncMap<int, int> m;
  m.Store(0, 0);
  std::atomic<int> stored_first{0};
  std::atomic<int> deleted{0};
  std::vector<std::vector<int>> swapped(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        // Counter under compare-and-swap: no increment may be lost.
        for (;;) {
          const int cur = m.Load(0).first;
          if (m.CompareAndSwap(0, cur, cur + 1)) break;
        }
        // Exactly one thread stores each key first.
        if (!m.LoadOrStore(1000 + i, t).second) stored_first++;
        // Exactly one thread takes each key out.
        if (m.LoadAndDelete(1000 + i).second) deleted++;
        // Swap hands every value on exactly once.
        auto [prev, had] = m.Swap(1, t * kRounds + i);
        if (had) swapped[t].push_back(prev);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.Load(0).first, kThreads * kRounds);
  // A key may be stored again after it was taken out, so a thread can be first more than
  // once; every take-out pairs with one first store.
  EXPECT_GE(stored_first.load(), kRounds);
  EXPECT_EQ(stored_first.load() - deleted.load(), 0);
  std::multiset<int> values;
  for (const auto& v : swapped) values.insert(v.begin(), v.end());
  values.insert(m.Load(1).first);
  ASSERT_EQ(values.size(), static_cast<size_t>(kThreads * kRounds));
  int expect = 0;
  for (int v : values) EXPECT_EQ(v, expect++);
}

TEST(H2Base62Pad, LengthsAndAlphabet) {
  const std::pair<int64_t, size_t> cases[] = {{0, 0}, {1, 1}, {100, 124}, {101, 126}, {1000, 1249}, {-5, 0}};
  for (const auto& [n, len] : cases) EXPECT_EQ(H2Base62Pad(n).size(), len) << n;
  const std::string pad = H2Base62Pad(4000);
  std::set<char> chars(pad.begin(), pad.end());
  EXPECT_TRUE(std::all_of(pad.begin(), pad.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  // 4997 draws from 62 characters leave none out in practice.
  EXPECT_EQ(chars.size(), 62u);
  EXPECT_NE(H2Base62Pad(100), H2Base62Pad(100));
}

}  // namespace
}  // namespace vorn::utils
