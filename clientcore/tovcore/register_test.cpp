#include "clientcore/tovcore/register.h"

#include <gtest/gtest.h>

#include "vorn-core/app/dispatcher/config.pb.h"
#include "vorn-core/app/dns/config.pb.h"
#include "vorn-core/app/log/config.pb.h"
#include "vorn-core/app/proxyman/config.pb.h"
#include "vorn-core/app/reverse/config.pb.h"
#include "vorn-core/app/router/config.pb.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/core/config.pb.h"
#include "vorn-core/proxy/blackhole/config.pb.h"
#include "vorn-core/proxy/freedom/config.pb.h"
#include "vorn-core/proxy/socks/config.pb.h"
#include "vorn-core/proxy/tun/config.pb.h"
#include "vorn-core/proxy/vless/outbound/config.pb.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/dialer.h"

namespace tov::tovcore {
namespace {

// Every kind the configuration of a node names has its creator after the central
// registration, and calling it again is harmless.
TEST(RegisterCoreTest, EveryKindANodeNamesHasACreator) {
  RegisterCore();
  RegisterCore();
  const google::protobuf::Descriptor* kinds[] = {
      vorn::app::log::Config::descriptor(),           vorn::app::dispatcher::Config::descriptor(),
      vorn::app::router::Config::descriptor(),        vorn::app::proxyman::OutboundConfig::descriptor(),
      vorn::proxy::freedom::Config::descriptor(),     vorn::proxy::blackhole::Config::descriptor(),
      vorn::proxy::socks::ClientConfig::descriptor(), vorn::proxy::vless::outbound::Config::descriptor(),
      vorn::proxy::tun::Config::descriptor(),         vorn::app::proxyman::InboundConfig::descriptor(),
      vorn::core::InboundHandlerConfig::descriptor(), vorn::app::dns::Config::descriptor(),
      vorn::app::reverse::Config::descriptor(),
  };
  for (const auto* d : kinds) {
    SCOPED_TRACE(d->full_name());
    // A second creator is refused: the type is taken.
    auto again = vorn::common::RegisterConfig(
        d,
        [](const base::Context&, const google::protobuf::Message&)
            -> base::Result<std::shared_ptr<vorn::common::Object>> { return base::Fail("not used"); });
    EXPECT_FALSE(again);
  }
  // The stream settings of the TCP transport (REALITY rides on it).
  EXPECT_TRUE(vorn::internet::CreateTransportConfig("tcp"));
  EXPECT_TRUE(vorn::internet::CreateTransportConfig("splithttp"));
  EXPECT_TRUE(vorn::internet::CreateTransportConfig("hysteria"));
}

// A transport whose name another part took first is a defect of the build: the program
// stops at start with the refusal instead of running without that transport's dialer.
TEST(RegisterCoreDeathTest, ARefusedRegistrationStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        (void)vorn::internet::RegisterTransportDialer(
            "splithttp",
            [](base::Context, vorn::net::Destination, vorn::internet::MemoryStreamConfigPtr)
                -> boost::asio::awaitable<base::Result<base::ConnPtr>> { co_return base::Fail("not used"); });
        RegisterCore();
      },
      "splithttp dialer already registered");
}

}  // namespace
}  // namespace tov::tovcore
