// The netlink backend against the kernel, in a namespace of the test's own.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing/testing.h"
#include "platform/netstack/testing/netns.h"
#include "platform/win/route/route.h"

namespace platform::win {
namespace {

namespace nst = platform::netstack::testing;

TEST(NetlinkRouteTableTest, ListsAddsAndDeletesRoutes) {
  if (auto why = nst::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
  auto ns = nst::NetnsTun::CreateEmpty();
  ASSERT_TRUE(ns) << ns.error().Text();
  const std::string n = (*ns)->name();
  ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "link", "add", "phys0", "type", "veth", "peer", "name", "phys0p"}), 0);
  ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "link", "set", "phys0", "up"}), 0);
  ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "addr", "add", "10.50.0.2/24", "dev", "phys0"}), 0);
  ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "route", "add", "default", "via", "10.50.0.1", "metric", "7"}), 0);
  ASSERT_TRUE((*ns)->RunInside([&] {
    base::testkit::TempDir dir;
    auto t = NewNetlinkRouteTable(dir / "dns", dir / "resolv.conf");
    auto links = t->Interfaces();
    ASSERT_TRUE(links) << links.error().Text();
    InterfaceRow phys;
    for (const auto& l : *links) {
      if (l.alias == "phys0") phys = l;
    }
    ASSERT_EQ(phys.alias, "phys0");
    EXPECT_EQ(phys.type, kIfTypeEthernet);
    EXPECT_EQ(t->Interface(phys.luid)->alias, "phys0");
    EXPECT_EQ(*t->Ipv4InterfaceMetric(phys.luid), 0u);
    EXPECT_TRUE(t->DnsServers(phys.luid)->empty());
    // The system's resolvers, unless the interface has servers of its own.
    ASSERT_TRUE(base::WriteFileAtomic(dir / "resolv.conf", "# x\nnameserver 192.0.2.53\nsearch a\nnameserver ::1\n"));
    auto sys = t->DnsServers(phys.luid);
    ASSERT_TRUE(sys);
    ASSERT_EQ(sys->size(), 2u);
    EXPECT_EQ((*sys)[0].String(), "192.0.2.53");
    std::filesystem::create_directories(dir / "dns");
    ASSERT_TRUE(base::WriteFileAtomic(dir / "dns" / "phys0", "198.51.100.1\n"));
    EXPECT_EQ(t->DnsServers(phys.luid)->front().String(), "198.51.100.1");

    auto rows = t->Routes(false);
    ASSERT_TRUE(rows) << rows.error().Text();
    bool found = false;
    for (const auto& r : *rows) {
      if (r.dest.len == 0) {
        found = true;
        EXPECT_EQ(r.luid, phys.luid);
        EXPECT_EQ(r.next_hop.String(), "10.50.0.1");
        EXPECT_EQ(r.metric, 7u);
      }
    }
    EXPECT_TRUE(found);

    RouteRow host{phys.luid, 0, *IpPrefix::Parse("10.60.0.9/32"), *IpAddr::Parse("10.50.0.1"), 1};
    ASSERT_TRUE(t->AddRoute(host));
    auto dup = t->AddRoute(host);
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().Is(std::errc::file_exists));
    ASSERT_TRUE(t->DeleteRoute(host));
    auto gone = t->DeleteRoute(host);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(std::errc::no_such_process));
  }));
}

}  // namespace
}  // namespace platform::win
