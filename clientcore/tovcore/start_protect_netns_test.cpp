// The core started with the DNS guard: queries to the fake DNS address are answered by the
// hook, forwarded through the core's own routing to a dnsmasq on loopback.
#include <gtest/gtest.h>

#include "base/runtime.h"

#include <fstream>

#include "base/testing/testing.h"
#include "clientcore/tovcore/rules.h"
#include "clientcore/tovcore/start.h"
#include "clientcore/tovcore/testing/dns_peer.h"
#include "clientcore/tovcore/testing/netns_udp.h"
#include "clientcore/tovcore/testing/standins.h"
#include "vorn-core/proxy/tun/handler.h"

namespace tov::tovcore {
namespace {

namespace nst = platform::netstack::testing;
using testing::LastA;
using testing::Query;

std::string Description(const std::string& upstream) {
  return R"({"protocol":"socks","host":"198.51.100.9","port":1080,"params":{"login":"u","pass":"p"},)"
         R"("mtu":1420,"log_level":"error","protect":{"upstream":")" +
         upstream + R"(","fake_dns":"172.19.0.53"}})";
}

TEST(CoreStartTest, GuardAnswersAndARefusedSecondStartKeepsIt) {
  if (auto why = nst::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
  testing::RegisterAll();
  // The core's loop threads start here, in the test's own namespace, as in the tunnel child;
  // only the adapter is made inside the test namespace.
  (void)base::Runtime::Get().NextLoop();
  testing::Dnsmasq dns({"--host-record=long.test,192.0.2.10,3600", "--host-record=zero.test,192.0.2.11,0"});
  ASSERT_TRUE(dns.Ready());
  auto ns = nst::NetnsTun::CreateEmpty();
  ASSERT_TRUE(ns) << ns.error().Text();

  base::Result<void> bad = base::Fail("not run");
  ASSERT_TRUE((*ns)->RunInside([&] { bad = StartTunNamed(Description("dns.example:53")); }));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "tovcore: 上游 DNS \"dns.example:53\" 写错了（要 ip:端口）");
  EXPECT_EQ(vorn::proxy::tun::tovRegistered(), 0u) << "refused before any adapter is touched";

  base::Result<void> started = base::Fail("not run");
  ASSERT_TRUE((*ns)->RunInside([&] { started = StartTunNamed(Description(dns.addr())); }));
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_TRUE(testing::RouteIntoTun(**ns));

  auto a = testing::ExchangeInside(**ns, "172.19.0.53", 53, Query(0x3131, "long.test", 1));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->from, "172.19.0.53:53");
  EXPECT_EQ(a->bytes[0], 0x31);
  EXPECT_EQ(LastA(a->bytes), "192.0.2.10");

  // Refused while running: the running hook stays in place and keeps forwarding to its
  // own upstream.
  base::Result<void> again = base::Fail("not run");
  ASSERT_TRUE((*ns)->RunInside([&] { again = StartTunNamed(Description("127.0.0.1:9")); }));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "tovcore: 核心已在运行");
  auto b = testing::ExchangeInside(**ns, "172.19.0.53", 53, Query(0x3232, "zero.test", 1));
  ASSERT_TRUE(b) << "the hook was emptied by the refused start";
  EXPECT_EQ(LastA(b->bytes), "192.0.2.11");

  // Blocked names are answered in place.
  base::testkit::TempDir dir;
  std::string list = "TTHR";
  for (uint32_t v : {1u, 1u, 0u, 0u, 0u}) list.append(reinterpret_cast<const char*>(&v), 4);
  uint64_t e = fnv1a("ads.example") & ~uint64_t{3};
  list.append(reinterpret_cast<const char*>(&e), 8);
  std::ofstream(dir / "threat.bin", std::ios::binary) << list;
  ASSERT_TRUE(SetThreatList((dir / "threat.bin").string()));
  ThreatOn = true;
  auto c = testing::ExchangeInside(**ns, "172.19.0.53", 53, Query(0x3333, "www.ads.example", 1));
  ASSERT_TRUE(c);
  EXPECT_EQ(LastA(c->bytes), "0.0.0.0");
  ThreatOn = false;
}

}  // namespace
}  // namespace tov::tovcore
