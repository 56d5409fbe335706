/*
 * Checks how the default route is picked from a route table and how sockets are tied to an
 * interface, without touching the machine's own routes or sockets. Routes and interfaces come from
 * a MemoryRouteTable filled by each test, and socket options go to a lambda that records them. The
 * tests run from the bare choice among candidates, through the lookup that builds those candidates
 * from table rows, to the option bytes and the order of calls made by the two kinds of socket
 * control.
 */
#include "clientcore/win/tun/physical.h"

#include <gtest/gtest.h>

namespace tov::wintun {
namespace {

using platform::win::InterfaceRow;
using platform::win::MakeLuid;
using platform::win::MemoryRouteTable;
using platform::win::RouteRow;

// Candidate names follow their position, so the expected winner and rivals can be worked out from
// the index alone. For metrics {10, 5, 5} the winner is if1, and the rivals are if0 and if2, still
// in table order although if2 has the better metric.
TEST(PickDefaultTest, SmallestMetricThenEarlierRow) {
  struct Case {
    std::vector<uint32_t> metrics;
    int winner;  // -1: none
  } cases[] = {
      {{}, -1}, {{10}, 0}, {{10, 10}, 0}, {{10, 5, 5}, 1}, {{30, 20, 25}, 1},
  };
  for (const auto& c : cases) {
    std::vector<defaultCandidate> cands;
    for (size_t i = 0; i < c.metrics.size(); ++i) {
      cands.push_back(
          {i + 1, uint32_t(i + 1), IpAddr::V4(10, 0, 0, uint8_t(i)), c.metrics[i], "if" + std::to_string(i)});
    }
    auto r = pickDefault(cands);
    if (c.winner < 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->AdapterN, "if" + std::to_string(c.winner));
    std::vector<std::string> rivals;
    for (size_t i = 0; i < c.metrics.size(); ++i) {
      if (int(i) != c.winner) rivals.push_back("if" + std::to_string(i));
    }
    EXPECT_EQ(r->Rivals, rivals);
  }
}

// The LUIDs are built from the same index and type numbers that the interface rows carry, so rows
// and LUIDs must be changed together. They are member initializers and therefore ready when SetUp
// uses them.
class FindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.interfaces = {{a, 3, "eth0", 6}, {b, 4, "wlan0", 71}, {tun, 9, "tov-tun", 53}};
    t.metrics = {{a, 25}, {tun, 0}};  // wlan0's IPv4 settings cannot be read
  }
  uint64_t a = MakeLuid(3, 6), b = MakeLuid(4, 71), tun = MakeLuid(9, 53);
  MemoryRouteTable t;
};

TEST_F(FindTest, InterfaceMetricCountsAndUnreadableSettingsUseTheRouteMetric) {
  t.routes = {
      {a, 3, *IpPrefix::Parse("0.0.0.0/0"), *IpAddr::Parse("192.168.1.1"), 10},  // 35
      {b, 4, *IpPrefix::Parse("0.0.0.0/0"), *IpAddr::Parse("192.168.2.1"), 30},  // 30
      {a, 3, *IpPrefix::Parse("10.0.0.0/8"), *IpAddr::Parse("192.168.1.1"), 1},  // not default
      {tun, 9, *IpPrefix::Parse("0.0.0.0/0"), *IpAddr::Parse("0.0.0.0"), 0},     // the tunnel's own
  };
  auto r = FindPhysicalDefault(tun, t);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->AdapterN, "wlan0");
  EXPECT_EQ(r->Metric, 30u);
  EXPECT_EQ(r->LUID, b);
  EXPECT_EQ(r->Rivals, std::vector<std::string>{"eth0"});
  EXPECT_EQ(r->String(), "wlan0 (index=4 luid=" + std::to_string(b) + ") → 网关 192.168.2.1, metric 30");
  // Without exclusion the tunnel's default route (metric 0) wins.
  EXPECT_EQ(FindPhysicalDefault(0, t)->AdapterN, "tov-tun");
}

TEST_F(FindTest, Failures) {
  // The only default route belongs to the tunnel, so excluding the tunnel leaves no candidate.
  t.routes = {{tun, 9, *IpPrefix::Parse("0.0.0.0/0"), *IpAddr::Parse("0.0.0.0"), 0}};
  auto none = FindPhysicalDefault(tun, t);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "找不到物理默认路由 —— 这台机器现在没有网？");
  t.routes_error = base::Error::New("boom");
  auto bad = FindPhysicalDefault(0, t);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "读路由表失败: boom");
  // An interface that cannot be read is named "?".
  t.routes_error.reset();
  // LUID 77 has neither an interface row nor a metric entry, yet its route must still be found.
  t.routes = {{MakeLuid(77, 6), 77, *IpPrefix::Parse("0.0.0.0/0"), *IpAddr::Parse("10.1.1.1"), 5}};
  EXPECT_EQ(FindPhysicalDefault(0, t)->AdapterN, "?");
}

TEST(BindToInterfaceTest, ByteOrdersAndControls) {
  EXPECT_EQ(UnicastIfBytes(12, false), (std::array<uint8_t, 4>{0, 0, 0, 12}));
  EXPECT_EQ(UnicastIfBytes(12, true), (std::array<uint8_t, 4>{12, 0, 0, 0}));

  struct Call {
    int level, opt;
    std::array<uint8_t, 4> v;
  };
  std::vector<Call> calls;
  bool fail = false;
  SetsockoptFunc set = [&](int, int level, int opt, std::span<const uint8_t> v) -> base::Result<void> {
    Call c{level, opt, {}};
    std::copy(v.begin(), v.end(), c.v.begin());
    // Recorded before the failure is returned, so refused attempts count as calls too.
    calls.push_back(c);
    if (fail) return base::Fail("refused");
    return base::Ok();
  };
  ASSERT_TRUE(BindToInterface(5, 12, false, set));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].level, 0);
  EXPECT_EQ(calls[0].opt, 31);
  EXPECT_EQ(calls[0].v, (std::array<uint8_t, 4>{0, 0, 0, 12}));

  struct Case {
    bool strict;
    const char* network;
    std::vector<int> levels;  // in call order
  } cases[] = {
      {false, "tcp", {0, 41}}, {false, "tcp4", {0}}, {false, "udp6", {0, 41}},
      {true, "tcp", {0}},      {true, "tcp4", {0}},  {true, "udp6", {41}},
  };
  for (const auto& c : cases) {
    calls.clear();
    // Every call is refused from here on. The lenient control must still go on from level 0 to
    // level 41 and report success, while the strict one makes a single call and passes the failure
    // on.
    fail = true;
    auto control = c.strict ? strictBind(7, set) : DialerControl(7, set);
    auto r = control(c.network, "1.2.3.4:443", 3);
    EXPECT_EQ(r.has_value(), !c.strict) << c.network;  // only the strict one returns failures
    std::vector<int> levels;
    for (const auto& call : calls) levels.push_back(call.level);
    EXPECT_EQ(levels, c.levels) << c.network << " strict=" << c.strict;
  }
}

}  // namespace
}  // namespace tov::wintun
