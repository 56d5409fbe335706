// The core started from a node description, in a namespace of the test's own whose default
// route goes into the adapter. Parts built elsewhere (inbound manager, proxy outbounds) are
// stood in for by clientcore/tovcore/testing.
#include <gtest/gtest.h>

#include "base/runtime.h"

#include <thread>

#include "clientcore/tovcore/start.h"
#include "clientcore/tovcore/testing/netns_udp.h"
#include "clientcore/tovcore/testing/standins.h"
#include "vorn-core/proxy/tun/handler.h"

namespace tov::tovcore {
namespace {

namespace nst = platform::netstack::testing;

TEST(CoreStartTest, SecondStartAfterAFailedOneAndPort53WithoutTheHook) {
  if (auto why = nst::WhyCannotRun(); !why.empty()) GTEST_SKIP() << why;
  testing::RegisterAll();
  // The core's loop threads start here, in the test's own namespace, as in the tunnel child;
  // only the adapter is made inside the test namespace.
  (void)base::Runtime::Get().NextLoop();
  auto ns = nst::NetnsTun::CreateEmpty();
  ASSERT_TRUE(ns) << ns.error().Text();
  const std::string desc = R"({"protocol":"socks","host":"198.51.100.9","port":1080,"params":{"login":"u","pass":"p"},)"
                           R"("mtu":1420,"log_level":"error","cn_routes":["203.0.113.0/24"]})";

  // A description that does not build touches nothing.
  base::Result<void> bad = base::Fail("not run");
  ASSERT_TRUE((*ns)->RunInside([&] { bad = StartTunNamed(R"({"protocol":"socks","host":"h","port":1})"); }));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "tovcore: socks 出站缺账号或密码");
  EXPECT_EQ(vorn::proxy::tun::tovRegistered(), 0u);

  // The instance is made (the adapter opened) and then fails to start.
  testing::FailNextStarts(1);
  base::Result<void> first = base::Fail("not run");
  ASSERT_TRUE((*ns)->RunInside([&] { first = StartTunNamed(desc); }));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "test: start refused");
  EXPECT_EQ(vorn::proxy::tun::tovRegistered(), 0u) << "the adapter was released";
  EXPECT_FALSE(runningInstance());

  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  base::Result<void> second = base::Fail("not run");
  ASSERT_TRUE((*ns)->RunInside([&] { second = StartTunNamed(desc); }));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(vorn::proxy::tun::tovRegistered(), 1u);
  ASSERT_TRUE(runningInstance());
  ASSERT_TRUE(testing::RouteIntoTun(**ns));

  // No hook: a datagram to port 53 is an ordinary UDP session, routed to the server's
  // outbound (which answers it itself).
  std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  auto answer = testing::ExchangeInside(**ns, "198.51.100.53", 53, hello);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::string(answer->bytes.begin(), answer->bytes.end()), "proxy:hello");
  EXPECT_EQ(answer->from, "198.51.100.53:53");

  base::Result<void> third = base::Fail("not run");
  ASSERT_TRUE((*ns)->RunInside([&] { third = StartTunNamed(desc); }));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Text(), "tovcore: 核心已在运行");
}

}  // namespace
}  // namespace tov::tovcore
