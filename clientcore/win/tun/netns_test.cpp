// The network primitives against the kernel, in namespaces of the test's own: real
// interfaces, real routes, a real TUN device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/file.h"
#include "base/testing/testing.h"
#include "clientcore/win/tun/handle.h"
#include "clientcore/win/tun/leftovers.h"
#include "clientcore/win/tun/physical.h"
#include "platform/netstack/testing/netns.h"
#include "platform/win/sockopt/sockopt.h"

namespace tov::wintun {
namespace {

namespace nst = platform::netstack::testing;

// The output of a command (no shell involved in what it runs).
std::string Output(const std::string& cmd) {
  std::string out;
  // Standard output alone is read. A popen that fails and a command that prints nothing both give
  // an empty string.
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Looks the tunnel up by its alias. 0 means that the list could not be read or has no tun0;
// FindPhysicalDefault takes 0 as "exclude nothing", so a caller that depends on the exclusion has
// to check for it.
uint64_t TunLuid(platform::win::RouteTable& table) {
  auto list = table.Interfaces();
  if (!list) return 0;
  for (const auto& i : *list) {
    if (i.alias == "tun0") return i.luid;
  }
  return 0;
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine that cannot make namespaces
    // reports a skip and not a failure.
    if (auto why = nst::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
  }
  // A veth end "name" up in the namespace with `addr`/24.
  void AddLink(const std::string& ns, const std::string& name, const std::string& addr) {
    ASSERT_EQ(nst::RunProgram({"ip", "-n", ns, "link", "add", name, "type", "veth", "peer", "name", name + "p"}), 0);
    ASSERT_EQ(nst::RunProgram({"ip", "-n", ns, "link", "set", name, "up"}), 0);
    ASSERT_EQ(nst::RunProgram({"ip", "-n", ns, "link", "set", name + "p", "up"}), 0);
    ASSERT_EQ(nst::RunProgram({"ip", "-n", ns, "addr", "add", addr + "/24", "dev", name}), 0);
  }
  std::string Routes(const std::string& ns) {
    // The shell that popen starts runs both commands, so one string holds the IPv4 routes followed
    // by the IPv6 ones, and a single comparison covers both tables.
    return Output("ip -n " + ns + " route show; ip -n " + ns + " -6 route show");
  }
};

TEST_F(NetnsTest, EqualMetricsTheEarlierRowWins) {
  // Both orders are tried, so the winner can come from row order alone and not from an interface's
  // name or address.
  for (int order = 0; order < 2; ++order) {
    auto ns = nst::NetnsTun::CreateEmpty();
    ASSERT_TRUE(ns) << ns.error().Text();
    const std::string n = (*ns)->name();
    AddLink(n, "phys0", "10.50.0.2");
    AddLink(n, "phys1", "10.51.0.2");
    // "append" lets a second default route with the same metric in; "add" would be refused because
    // the first one exists.
    std::vector<std::vector<std::string>> adds = {
        {"ip", "-n", n, "route", "append", "default", "via", "10.50.0.1", "dev", "phys0", "metric", "100"},
        {"ip", "-n", n, "route", "append", "default", "via", "10.51.0.1", "dev", "phys1", "metric", "100"}};
    if (order == 1) std::swap(adds[0], adds[1]);
    for (const auto& a : adds) ASSERT_EQ(nst::RunProgram(a), 0);
    ASSERT_TRUE((*ns)->RunInside([&] {
      auto r = FindPhysicalDefault(0, *platform::win::NewNetlinkRouteTable());
      ASSERT_TRUE(r) << r.error().Text();
      std::string first = order == 0 ? "phys0" : "phys1", second = order == 0 ? "phys1" : "phys0";
      EXPECT_EQ(r->AdapterN, first);
      EXPECT_EQ(r->Rivals, std::vector<std::string>{second});
      // The reported metric is the row's plus the interface's. It stays at 100, so the interface
      // adds nothing here.
      EXPECT_EQ(r->Metric, 100u);
      EXPECT_EQ(r->NextHop.String(), order == 0 ? "10.50.0.1" : "10.51.0.1");
      // Excluding the winner's interface leaves the other.
      auto other = FindPhysicalDefault(r->LUID, *platform::win::NewNetlinkRouteTable());
      ASSERT_TRUE(other);
      EXPECT_EQ(other->AdapterN, second);
      EXPECT_TRUE(other->Rivals.empty());
    }));
  }
}

TEST_F(NetnsTest, BindToInterfaceBindsRealSockets) {
  auto ns = nst::NetnsTun::CreateEmpty();
  ASSERT_TRUE(ns) << ns.error().Text();
  AddLink((*ns)->name(), "phys0", "10.50.0.2");
  ASSERT_TRUE((*ns)->RunInside([&] {
    auto idx = platform::win::InterfaceIndexByName("phys0");
    ASSERT_TRUE(idx);
    // The two families use different socket options and byte orders, so each is set on a real
    // socket and the index read back.
    for (int family : {AF_INET, AF_INET6}) {
      int fd = ::socket(family, SOCK_DGRAM, 0);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(BindToInterface(fd, *idx, family == AF_INET6));
      EXPECT_EQ(*platform::win::BoundInterfaceIndex(fd), *idx);
      ::close(fd);
    }
    // The controls bind the families their networks name.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    // The final '6' of "tcp6" selects the IPv6 option, which fits this AF_INET6 socket. The
    // address argument plays no part, and a failed bind would come back as the result.
    ASSERT_TRUE(strictBind(*idx)("tcp6", "[fd00::1]:80", fd));
    EXPECT_EQ(*platform::win::BoundInterfaceIndex(fd), *idx);
    ::close(fd);
  }));
}

TEST_F(NetnsTest, HijackIntoATunDeviceAndRestoreExactly) {
  auto ns = nst::NetnsTun::Create();
  ASSERT_TRUE(ns) << ns.error().Text();
  const std::string n = (*ns)->name();
  AddLink(n, "phys0", "10.50.0.2");
  ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "route", "add", "default", "via", "10.50.0.1", "metric", "10"}), 0);
  // Taken after the physical default route is in place; the end of the test must reproduce this
  // text exactly.
  const std::string before = Routes(n);
  ASSERT_TRUE((*ns)->RunInside([&] {
    auto table = platform::win::NewNetlinkRouteTable();
    uint64_t tun = TunLuid(*table);
    ASSERT_NE(tun, 0u);
    auto phys = FindPhysicalDefault(tun, *table);
    ASSERT_TRUE(phys) << phys.error().Text();
    EXPECT_EQ(phys->AdapterN, "phys0");
    TunHandle h(tun, table.get());
    auto r = h.Hijack(*IpAddr::Parse("10.60.0.9"), *phys);
    ASSERT_TRUE(r) << r.error().Text();
  }));
  // The handle from the block above is destroyed by now, yet its routes are expected to be in
  // place: destruction alone must not restore anything.
  const std::string during = Routes(n);
  for (const char* want : {"10.60.0.9 via 10.50.0.1 dev phys0", "0.0.0.0/1 dev tun0", "128.0.0.0/1 dev tun0",
                           "::/1 dev tun0", "8000::/1 dev tun0"}) {
    EXPECT_NE(during.find(want), std::string::npos) << want << " in\n" << during;
  }
  // Traffic to an outside address now picks the tunnel, the node the physical link.
  EXPECT_NE(Output("ip -n " + n + " route get 192.0.2.1").find("dev tun0"), std::string::npos);
  EXPECT_NE(Output("ip -n " + n + " route get 10.60.0.9").find("dev phys0"), std::string::npos);
  ASSERT_TRUE((*ns)->RunInside([&] {
    auto table = platform::win::NewNetlinkRouteTable();
    uint64_t tun = TunLuid(*table);
    auto phys = FindPhysicalDefault(tun, *table);
    ASSERT_TRUE(phys);
    // Routes there already as ours (a run that could not remove them) are taken over.
    TunHandle h(tun, table.get());
    // This handle knows nothing of the earlier one, so Hijack has to accept the routes from what
    // the table holds.
    auto again = h.Hijack(*IpAddr::Parse("10.60.0.9"), *phys);
    EXPECT_TRUE(again) << again.error().Text();
  }));
  // Equal text means that taking over added no duplicate and changed no route.
  EXPECT_EQ(Routes(n), during);
  // A host route to the node over another gateway with the same metric is not ours: the
  // kernel refuses the second one, and nothing is left behind.
  ASSERT_EQ(nst::RunProgram(
                {"ip", "-n", n, "route", "add", "10.60.0.77/32", "via", "10.50.0.3", "dev", "phys0", "metric", "1"}),
            0);
  // Holds the foreign route and also the tunnel halves from the earlier Hijack; the refused
  // attempt has to leave both alone.
  const std::string theirs = Routes(n);
  ASSERT_TRUE((*ns)->RunInside([&] {
    auto table = platform::win::NewNetlinkRouteTable();
    uint64_t tun = TunLuid(*table);
    auto phys = FindPhysicalDefault(tun, *table);
    ASSERT_TRUE(phys);
    TunHandle h(tun, table.get());
    auto refused = h.Hijack(*IpAddr::Parse("10.60.0.77"), *phys);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text().rfind("给节点 10.60.0.77 加绕过路由失败: ", 0), 0u) << refused.error().Text();
  }));
  EXPECT_EQ(Routes(n), theirs);
  // Removed by hand, or the last comparison with the starting table could not hold.
  ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "route", "del", "10.60.0.77/32", "via", "10.50.0.3", "dev", "phys0"}), 0);
  // The journal restores the physical side, the halves are removed by hand here.
  base::testkit::TempDir dir;
  ASSERT_TRUE((*ns)->RunInside([&] {
    auto table = platform::win::NewNetlinkRouteTable();
    uint64_t tun = TunLuid(*table);
    auto phys = FindPhysicalDefault(tun, *table);
    ASSERT_TRUE(phys);
    Leftovers j(dir / "routes.json", table.get());
    // The handle was given no journal, so the test writes the entry for the node's existing route
    // itself.
    ASSERT_TRUE(j.Record(*phys, *IpPrefix::Parse("10.60.0.9/32")));
    // An entry that does not parse does not stop the others.
    ASSERT_TRUE(j.Record(*phys, IpPrefix{*IpAddr::Parse("10.60.0.10"), 32}));
    auto text = *base::ReadFile(dir / "routes.json");
    text.replace(text.find("10.60.0.10/32"), 13, "10.60.0.10/99");
    ASSERT_TRUE(base::WriteFileAtomic(dir / "routes.json", text));
    std::vector<std::string> logs;
    EXPECT_EQ(j.Sweep([&](const std::string& l) { logs.push_back(l); }), 1);
    EXPECT_EQ(logs.size(), 1u);
    for (const auto& p : HalfSpaces()) {
      ASSERT_TRUE(table->DeleteRoute({tun, 0, p, IpAddr::Unspecified(p.addr.v6), 0}));
    }
  }));
  // The sweep took the node's route and the loop took the halves, which leaves the table as it was
  // before the first Hijack.
  EXPECT_EQ(Routes(n), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "routes.json"));
}

TEST_F(NetnsTest, RestoreTwiceDeletesOnce) {
  auto ns = nst::NetnsTun::Create();
  ASSERT_TRUE(ns) << ns.error().Text();
  const std::string n = (*ns)->name();
  AddLink(n, "phys0", "10.50.0.2");
  ASSERT_EQ(nst::RunProgram({"ip", "-n", n, "route", "add", "default", "via", "10.50.0.1"}), 0);
  const std::string before = Routes(n);
  ASSERT_TRUE((*ns)->RunInside([&] {
    auto table = platform::win::NewNetlinkRouteTable();
    uint64_t tun = TunLuid(*table);
    auto phys = FindPhysicalDefault(tun, *table);
    ASSERT_TRUE(phys);
    TunHandle h(tun, table.get());
    ASSERT_TRUE(h.Hijack(*IpAddr::Parse("10.60.0.9"), *phys));
    h.Restore(*phys);
    // Put one of the routes back by hand: a second Restore must not touch it.
    ASSERT_TRUE(table->AddRoute({tun, 0, *IpPrefix::Parse("0.0.0.0/1"), IpAddr::Unspecified(false), 0}));
    // The route put back equals one that Hijack had added. It survives only if the first Restore
    // made the handle forget what it had added.
    h.Restore(*phys);
    auto rows = table->Routes(false);
    bool kept = false;
    for (const auto& r : *rows) kept |= r.dest.String() == "0.0.0.0/1";
    EXPECT_TRUE(kept);
    // The hand-made route has to go before the table is compared with its starting text.
    ASSERT_TRUE(table->DeleteRoute({tun, 0, *IpPrefix::Parse("0.0.0.0/1"), IpAddr::Unspecified(false), 0}));
  }));
  EXPECT_EQ(Routes(n), before);
}

// An adapter a crashed run left behind is taken over and removed; none left means nothing done.
TEST_F(NetnsTest, RemoveOrphanAdapter) {
  auto ns = nst::NetnsTun::CreateEmpty();
  ASSERT_TRUE(ns) << ns.error().Text();
  ASSERT_TRUE((*ns)->RunInside([&] {
    auto none = RemoveOrphanAdapter("tov-tun");
    ASSERT_TRUE(none);
    // Success holding false: finding no adapter is an ordinary outcome, not an error.
    EXPECT_FALSE(*none);
    // What a crashed run leaves: a persistent device with nobody attached.
    int fd = ::open("/dev/net/tun", O_RDWR);
    ASSERT_GE(fd, 0);
    ifreq ifr{};
    // ifr is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
    std::strncpy(ifr.ifr_name, "tov-tun", IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);
    // Without the persist flag the kernel would drop the device at the close below, and there
    // would be no orphan to remove.
    ASSERT_EQ(::ioctl(fd, TUNSETPERSIST, 1), 0);
    ::close(fd);
    ASSERT_TRUE(platform::win::Adapter::Exists("tov-tun"));
    auto removed = RemoveOrphanAdapter("tov-tun");
    ASSERT_TRUE(removed) << removed.error().Text();
    EXPECT_TRUE(*removed);
    // Gives the name up to two seconds to disappear before the final existence check.
    EXPECT_TRUE(WaitAdapterGone("tov-tun", std::chrono::seconds(2)));
    EXPECT_FALSE(platform::win::Adapter::Exists("tov-tun"));
  }));
}

}  // namespace
}  // namespace tov::wintun
