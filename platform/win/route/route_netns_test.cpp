// The netlink backend against the kernel, in a namespace of the test's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/file.h"
#include "base/testing/testing.h"
#include "platform/netstack/testing/netns.h"
#include "platform/win/route/route.h"

namespace platform::win {
namespace {

namespace nst = platform::netstack::testing;

// Links, addresses and routes are made with the ip command and read back through the backend, so
// its results are checked against state it did not create.
TEST(NetlinkRouteTableTest, ListsAddsAndDeletesRoutes) {
  if (auto why = nst::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
  auto ns = nst::NetnsTun::CreateEmpty();
  ASSERT_TRUE(ns) << ns.error().Text();
  const std::string n = (*ns)->name();
  ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "link", "add", "phys0", "type", "veth", "peer", "name", "phys0p"}), 0);
  ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "link", "set", "phys0", "up"}), 0);
  ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "addr", "add", "10.50.0.2/24", "dev", "phys0"}), 0);
  ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "route", "add", "default", "via", "10.50.0.1", "metric", "7"}), 0);
  // The backend works on the calling thread's network namespace, so every call on it has to happen
  // in here. A failed ASSERT leaves just this lambda.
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
    // Neither resolv.conf nor dns/phys0 exists yet: that gives an empty list, not an error.
    EXPECT_TRUE(t->DnsServers(phys.luid)->empty());
    // The system's resolvers, unless the interface has servers of its own.
    ASSERT_TRUE(base::WriteFileAtomic(dir / "resolv.conf", "# x\nnameserver 192.0.2.53\nsearch a\nnameserver ::1\n"));
    // The backend was built before this file was written, so the file is read per call. Of its
    // four lines only the two nameserver ones count, IPv4 and IPv6 alike.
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

    // The index stays 0 because the LUID alone selects the interface.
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

TEST(NetlinkRouteTableTest, ConfiguresAnAdapter) {
  if (auto why = nst::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
  auto ns = nst::NetnsTun::CreateEmpty();
  ASSERT_TRUE(ns) << ns.error().Text();
  const std::string n = (*ns)->name();
  ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "tuntap", "add", "dev", "adp0", "mode", "tun"}), 0);
  // Addresses left from before; the adapter is down.
  ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "addr", "add", "10.70.0.9/24", "dev", "adp0"}), 0);
  ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "addr", "add", "fd00:70::9/64", "dev", "adp0"}), 0);
  // Starts as a failure, so the check after the lambda also fails if the lambda stops before
  // AddRoute.
  base::Result<void> done = base::Fail("not run");
  ASSERT_TRUE((*ns)->RunInside([&] {
    base::testkit::TempDir dir;
    auto t = NewNetlinkRouteTable(dir / "dns", "");
    uint64_t luid = 0;
    auto links = t->Interfaces();
    ASSERT_TRUE(links);
    for (const auto& l : *links) {
      if (l.alias == "adp0") luid = l.luid;
    }
    ASSERT_NE(luid, 0u);
    // This has to come before AddAddress, since it removes addresses of both families and would
    // take the new IPv6 one too. It also brings the adapter up for the route below.
    ASSERT_TRUE(t->SetAddress(luid, *IpPrefix::Parse("172.19.0.2/30")));
    ASSERT_TRUE(t->AddAddress(luid, *IpPrefix::Parse("fd74:6f76::2/126")));
    ASSERT_TRUE(t->SetInterfaceSettings(luid, false, 1420, 0));
    // IPv6 goes second: Linux resets the IPv6 MTU when the link's MTU changes, so 1400 would be
    // lost to a later 1420.
    ASSERT_TRUE(t->SetInterfaceSettings(luid, true, 1400, 0));
    ASSERT_TRUE(t->SetDnsServers(luid, {*IpAddr::Parse("172.19.0.53")}));
    auto dns = t->DnsServers(luid);
    ASSERT_TRUE(dns);
    ASSERT_EQ(dns->size(), 1u);
    EXPECT_EQ((*dns)[0].String(), "172.19.0.53");
    // A route needs the adapter running.
    done = t->AddRoute(RouteRow{luid, 0, *IpPrefix::Parse("0.0.0.0/1"), IpAddr::Unspecified(false), 0});
    // The index starts at bit 24, so this raises it by one and keeps the type: index 2 would
    // become 3, which no interface here has.
    EXPECT_FALSE(t->SetInterfaceSettings(luid + (uint64_t{1} << 24), false, 1420, 0));
  }));
  EXPECT_TRUE(done) << done.error().Text();
  auto out = [&](const std::string& cmd) {
    std::string text;
    FILE* p = ::popen(("ip -n " + n + " " + cmd).c_str(), "r");
    char buf[512];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, got);
    ::pclose(p);
    return text;
  };
  const std::string addrs = out("addr show dev adp0");
  EXPECT_NE(addrs.find("inet 172.19.0.2/30"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("inet6 fd74:6f76::2/126"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("10.70.0.9"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("fd00:70::9"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("mtu 1420"), std::string::npos) << addrs;
  // The comma keeps LOWER_UP from matching.
  EXPECT_NE(out("link show dev adp0").find(",UP"), std::string::npos);
  // /proc/sys/net shows the reader's namespace, hence the second run inside. An unreadable file
  // leaves 0 and fails the check.
  ASSERT_TRUE((*ns)->RunInside([&] {
    std::ifstream f("/proc/sys/net/ipv6/conf/adp0/mtu");
    int v = 0;
    f >> v;
    EXPECT_EQ(v, 1400);
  }));
}

}  // namespace
}  // namespace platform::win
