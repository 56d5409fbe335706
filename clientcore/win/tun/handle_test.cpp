#include "clientcore/win/tun/handle.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"

namespace tov::wintun {
namespace {

using platform::win::MakeLuid;
using platform::win::MemoryRouteTable;
using platform::win::RouteRow;

class HandleTest : public ::testing::Test {
 protected:
  uint64_t tun = MakeLuid(9, 53);
  PhysicalRoute phys{MakeLuid(3, 6), 3, *IpAddr::Parse("192.168.1.1"), 25, "eth0", {}};
  MemoryRouteTable t;
  std::vector<std::string> Routes() {
    std::vector<std::string> out;
    for (const auto& r : t.routes)
      out.push_back(r.dest.String() + "@" + std::to_string(r.index) + "/" + r.next_hop.String());
    return out;
  }
};

TEST_F(HandleTest, HijackInstallsHostAndHalfSpaceRoutesAndRestoreOnce) {
  TunHandle h(tun, &t);
  ASSERT_TRUE(h.Hijack(*IpAddr::Parse("203.0.113.7"), phys));
  EXPECT_EQ(Routes(), (std::vector<std::string>{"203.0.113.7/32@3/192.168.1.1", "0.0.0.0/1@9/0.0.0.0",
                                                "128.0.0.0/1@9/0.0.0.0", "::/1@9/::", "8000::/1@9/::"}));
  EXPECT_EQ(t.log[0], "add 203.0.113.7/32 " + std::to_string(phys.LUID) + " 192.168.1.1 1");
  t.log.clear();
  h.Restore(phys);
  EXPECT_TRUE(t.routes.empty());
  EXPECT_EQ(t.log.size(), 5u);
  h.Restore(phys);
  EXPECT_EQ(t.log.size(), 5u);  // the second call deletes nothing
}

// A route that is there already as ours (a crash left it, or the adapter it leads into) is
// taken over: Hijack succeeds and Restore removes it with the rest. A route to the same place
// over another way is not ours and still refuses the start.
TEST_F(HandleTest, ARouteLeftAsOursIsTakenOver) {
  const uint64_t other = MakeLuid(4, 6);
  struct Case {
    const char* name;
    RouteRow left;
    bool ok;
  } cases[] = {
      {"the node's host route", {phys.LUID, 3, *IpPrefix::Parse("203.0.113.7/32"), phys.NextHop, 1}, true},
      {"a half-space into the adapter", {tun, 9, *IpPrefix::Parse("::/1"), IpAddr::Unspecified(true), 0}, true},
      {"the node over another interface", {other, 4, *IpPrefix::Parse("203.0.113.7/32"), phys.NextHop, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This table refuses a second route to a destination, as the kernel does for one of the
    // same metric.
    struct oneRoutePerDest : MemoryRouteTable {
      base::Result<void> AddRoute(const RouteRow& row) override {
        for (const auto& r : routes)
          if (r.dest == row.dest)
            return base::Fail(base::Error::FromCode(std::make_error_code(std::errc::file_exists)));
        return MemoryRouteTable::AddRoute(row);
      }
    } table;
    table.routes = {c.left};
    TunHandle h(tun, &table);
    auto r = h.Hijack(*IpAddr::Parse("203.0.113.7"), phys);
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text().rfind("给节点 203.0.113.7 加绕过路由失败: ", 0), 0u) << r.error().Text();
      EXPECT_EQ(table.routes.size(), 1u);  // the other one stays
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(table.routes.size(), 5u);
    h.Restore(phys);
    EXPECT_TRUE(table.routes.empty());
  }
}

TEST_F(HandleTest, MappedNodeAddressIsIPv4AndIPv6NodeIsRefused) {
  TunHandle h(tun, &t);
  auto r = h.Hijack(*IpAddr::Parse("2001:db8::7"), phys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "节点地址 2001:db8::7 是 IPv6，而我们只有 IPv4 的物理下一跳 —— 再把 ::/1 "
            "指进隧道会把核心自己的连接绕回来（路由环）");
  EXPECT_TRUE(t.log.empty());
  ASSERT_TRUE(h.Hijack(*IpAddr::Parse("::ffff:203.0.113.7"), phys));
  EXPECT_EQ(Routes().front(), "203.0.113.7/32@3/192.168.1.1");
}

TEST_F(HandleTest, AFailingHalfSpaceRemovesEverythingBefore) {
  TunHandle h(tun, &t);
  t.fail_add = *IpPrefix::Parse("::/1");
  auto r = h.Hijack(*IpAddr::Parse("203.0.113.7"), phys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "加路由 ::/1 失败: The object already exists.");
  EXPECT_TRUE(t.routes.empty());
  // Host route and both IPv4 halves were deleted, in installation order.
  std::vector<std::string> dels(t.log.end() - 3, t.log.end());
  EXPECT_TRUE(dels[0].starts_with("del 203.0.113.7/32"));
  EXPECT_TRUE(dels[1].starts_with("del 0.0.0.0/1"));
  EXPECT_TRUE(dels[2].starts_with("del 128.0.0.0/1"));
  // Without a node address only the halves are installed.
  t.fail_add.reset();
  TunHandle h2(tun, &t);
  ASSERT_TRUE(h2.Hijack(std::nullopt, phys));
  EXPECT_EQ(t.routes.size(), 4u);
  ASSERT_TRUE(h2.AddTunRoute(*IpPrefix::Parse("47.29.1.0/32")));
  ASSERT_TRUE(h2.AddTunRoute(*IpPrefix::Parse("47.29.1.0/32")));  // ours already: taken over
  h2.Restore(phys);
  EXPECT_TRUE(t.routes.empty());
}

TEST_F(HandleTest, LUIDByAliasPollsCancelsAndTimesOut) {
  base::testkit::Loop loop;
  const base::Duration limit = std::chrono::seconds(3);
  // Found at once, exact match only.
  t.interfaces = {{MakeLuid(4, 6), 4, "Tov-Tun", 6}, {tun, 9, "tov-tun", 53}};
  auto far = loop.clock().Now() + std::chrono::hours(1);
  auto [ctx, cancel] = base::WithDeadline(base::Context(), far, loop.clock());
  auto found = loop.Run(LUIDByAlias(ctx, "tov-tun", limit, &t));
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, tun);

  // Not there: a cancelled context gives its error before the limit.
  t.interfaces.clear();
  auto [cctx, ccancel] = base::WithCancel(ctx);
  ccancel();
  auto cancelled = loop.Run(LUIDByAlias(cctx, "tov-tun", limit, &t));
  ASSERT_TRUE(cancelled);
  ASSERT_FALSE(*cancelled);
  EXPECT_TRUE(cancelled->error().Is(base::ErrorKind::kCancelled));

  // It appears after a while.
  auto task = loop.Spawn(LUIDByAlias(ctx, "tov-tun", limit, &t));
  loop.Advance(std::chrono::milliseconds(1000));
  EXPECT_FALSE(task.Done());
  {
    std::lock_guard lock(t.mu);
    t.interfaces = {{tun, 9, "tov-tun", 53}};
  }
  loop.Advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(task.Done());
  EXPECT_EQ(**task.Take(), tun);

  // Never: the limit's message.
  t.interfaces.clear();
  auto late = loop.Spawn(LUIDByAlias(ctx, "tov-tun", limit, &t));
  loop.Advance(std::chrono::seconds(4));
  ASSERT_TRUE(late.Done());
  auto r = *late.Take();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "等了 3s 也没找到名叫 \"tov-tun\" 的网卡 —— 核心没能把它建出来？看核心日志");
  cancel();
}

TEST(RemoveOrphanAdapterTest, Paths) {
  struct Case {
    const char* name;
    bool present;
    bool take_ok;
    bool take_removes;
    bool cmd_ok;
    bool cmd_removes;
    bool want_removed;
    std::string want_err;  // prefix
    bool cmd_ran;
    // What was kept for the adapter is dropped here (when it went without that).
    bool forgot = false;
  } cases[] = {
      {"absent", false, true, true, true, true, false, "", false, true},
      {"takeover", true, true, true, true, true, true, "", false},
      {"device", true, false, false, true, true, true, "", true},
      {"stays", true, true, false, true, false, false, "摘完 tov-tun 之后它还在 —— 这次没删掉", true},
      {"bothfail", true, false, false, false, false, false,
       "接管残留适配器 tov-tun 失败（busy），摘设备也失败：pnputil /remove-device SWD\\Wintun\\{", true},
      {"cmdfail", true, true, false, false, false, false, "摘残留设备 tov-tun 失败：pnputil /remove-device", true},
  };
  for (const auto& c : cases) {
    bool present = c.present;
    bool ran = false;
    int forgets = 0;
    AdapterOps ops;
    ops.gone = [&](const std::string&) { return !present; };
    ops.forget = [&](const std::string& name) {
      EXPECT_EQ(name, "tov-tun");
      ++forgets;
    };
    ops.takeOverAndClose = [&](const std::string&, const platform::win::Guid&) -> base::Result<void> {
      if (!c.take_ok) return base::Fail("busy");
      if (c.take_removes) present = false;
      return base::Ok();
    };
    ops.removeDevice = [&](const std::string& id, const std::string&, std::string& out) -> base::Result<void> {
      ran = true;
      EXPECT_EQ(id, "SWD\\Wintun\\" + platform::win::GuidFromName("tov-tun").String());
      out = " failed \n";
      if (!c.cmd_ok) return base::Fail("exit status 1");
      if (c.cmd_removes) present = false;
      return base::Ok();
    };
    auto r = RemoveOrphanAdapter("tov-tun", ops);
    EXPECT_EQ(ran, c.cmd_ran) << c.name;
    EXPECT_EQ(forgets, c.forgot ? 1 : 0) << c.name;
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want_removed) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Text().starts_with(c.want_err)) << c.name << ": " << r.error().Text();
    }
  }
}

// The wait for an adapter to go ends as soon as it cannot go by itself any more: one that no
// process holds stays until it is removed.
TEST(WaitAdapterGoneTest, WaitsOnlyForWhatCanHappen) {
  struct Case {
    const char* name;
    bool held;
    int goneAfter;  // polls until the adapter has gone (-1: never)
    bool want;
    int wantSleeps;
  } cases[] = {
      {"gone already", true, 0, true, 0},
      {"held, then gone", true, 3, true, 3},
      {"nobody holds it", false, -1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int polls = 0, sleeps = 0;
    AdapterOps ops;
    ops.gone = [&](const std::string&) { return c.goneAfter >= 0 && polls++ >= c.goneAfter; };
    ops.inUse = [&](const std::string&) { return c.held; };
    ops.sleep = [&](base::Duration) { ++sleeps; };
    EXPECT_EQ(WaitAdapterGone("tov-tun", std::chrono::milliseconds(200), ops), c.want);
    EXPECT_EQ(sleeps, c.wantSleeps);
  }
}

}  // namespace
}  // namespace tov::wintun
