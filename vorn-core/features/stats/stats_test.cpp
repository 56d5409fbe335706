/*
 * Checks that the no-op manager registers nothing, and that GetOrRegisterCounter reuses an
 * existing counter. The second part needs a manager that really stores something, so a small one
 * backed by a map is defined here, along with an atomic counter. It counts the registration calls,
 * which shows whether the helper took the look-up path.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "vorn-core/common/errors/errors.h"
#include "vorn-core/features/stats/stats.h"

namespace vorn::stats {
namespace {

TEST(NoopManager, RecordsNothing) {
  NoopManager m;
  EXPECT_EQ(m.Type(), ManagerType());
  // The list is built before the loop starts, so all three registrations run before the first
  // check.
  for (auto r : {m.RegisterCounter("c").has_value(), m.RegisterOnlineMap("o").has_value(),
                 m.RegisterChannel("ch").has_value()}) {
    EXPECT_FALSE(r);
  }
  auto c = m.RegisterCounter("user>>>love@example.com>>>traffic>>>uplink");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "features/stats: not implemented");
  EXPECT_EQ(errors::GetSeverity(c.error()), log::Severity::Info);
  // The failed registrations above must leave nothing behind for a look-up to find.
  EXPECT_EQ(m.GetCounter("c"), nullptr);
  EXPECT_EQ(m.GetOnlineMap("o"), nullptr);
  EXPECT_EQ(m.GetChannel("ch"), nullptr);
  EXPECT_TRUE(m.GetAllOnlineUsers().empty());
  EXPECT_TRUE(m.UnregisterCounter("c").has_value());
  EXPECT_TRUE(m.UnregisterOnlineMap("o").has_value());
  EXPECT_TRUE(m.UnregisterChannel("ch").has_value());
  EXPECT_TRUE(m.Start().has_value());
  EXPECT_TRUE(m.Close().has_value());

  // With no counter to find, the helper falls through to RegisterCounter and hands its error on
  // unchanged.
  auto got = GetOrRegisterCounter(m, "inbound>>>tun>>>traffic>>>uplink");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "features/stats: not implemented");
  auto om = GetOrRegisterOnlineMap(m, "user>>>love@example.com>>>online");
  ASSERT_FALSE(om.has_value());
  EXPECT_EQ(om.error().Text(), "features/stats: not implemented");
}

class PlainCounter final : public Counter {
 public:
  int64_t Value() const override { return v_.load(); }
  // exchange stores the new value and returns the old one in a single atomic step, as Counter::Set
  // promises.
  int64_t Set(int64_t v) override { return v_.exchange(v); }
  // On an atomic, += yields the value after the addition, which is what Add must return.
  int64_t Add(int64_t d) override { return v_ += d; }

 private:
  std::atomic<int64_t> v_{0};
};

// Counters only; registering a name twice fails.
class CounterManager final : public Manager {
 public:
  std::vector<std::string> GetAllOnlineUsers() override { return {}; }
  std::shared_ptr<Channel> GetChannel(const std::string&) override { return nullptr; }
  std::shared_ptr<Counter> GetCounter(const std::string& name) override {
    auto it = counters.find(name);
    // An unknown name must give nullptr, since that is what makes GetOrRegisterCounter go on to
    // register.
    return it == counters.end() ? nullptr : it->second;
  }
  std::shared_ptr<OnlineMap> GetOnlineMap(const std::string&) override { return nullptr; }
  base::Result<std::shared_ptr<Channel>> RegisterChannel(const std::string&) override { return base::Fail("no"); }
  base::Result<std::shared_ptr<Counter>> RegisterCounter(const std::string& name) override {
    // Counted before the duplicate check, so refused attempts show up too.
    registrations++;
    if (counters.count(name)) return base::Fail("Counter " + name + " already registered.");
    auto c = std::make_shared<PlainCounter>();
    counters[name] = c;
    return c;
  }
  base::Result<std::shared_ptr<OnlineMap>> RegisterOnlineMap(const std::string&) override { return base::Fail("no"); }
  base::Result<void> UnregisterChannel(const std::string&) override { return base::Ok(); }
  base::Result<void> UnregisterCounter(const std::string&) override { return base::Ok(); }
  base::Result<void> UnregisterOnlineMap(const std::string&) override { return base::Ok(); }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }

  // Shares ownership with the callers: a counter handed out outlives its manager if someone still
  // holds it.
  std::map<std::string, std::shared_ptr<Counter>> counters;
  int registrations = 0;
};

// The first call finds nothing and registers "a"; the second finds it and must not register again,
// as that would fail. The 5 added through the first pointer is read through the second, and the
// registration count stays at 1.
TEST(GetOrRegisterCounter, ExistingFirstThenRegistered) {
  CounterManager m;
  auto first = GetOrRegisterCounter(m, "a");
  ASSERT_TRUE(first.has_value());
  (*first)->Add(5);
  auto again = GetOrRegisterCounter(m, "a");
  ASSERT_TRUE(again.has_value());
  // Compares the pointers, so an equal but separate counter would not pass.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ((*again)->Value(), 5);
  EXPECT_EQ(m.registrations, 1);
}

}  // namespace
}  // namespace vorn::stats
