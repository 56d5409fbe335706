// A core instance configured with the DNS feature over a real dnsmasq: the router's
// IpOnDemand rules and freedom's UseIP strategy both resolve through it. The name exists
// only on that dnsmasq, and the only way out is the CIDR rule the answer selects, so a
// connection that arrives proves both look-ups went through the feature.
#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "clientcore/tovcore/register.h"
#include "tests/fixtures/vless_core.h"
#include "vorn-core/app/dispatcher/config.pb.h"
#include "vorn-core/app/dns/config.pb.h"
#include "vorn-core/app/dns/testing/dnsmasq.h"
#include "vorn-core/app/dns/testing/unbound.h"
#include "vorn-core/app/proxyman/config.pb.h"
#include "vorn-core/app/router/config.pb.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/proxy/blackhole/config.pb.h"
#include "vorn-core/proxy/freedom/config.pb.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

common::serial::TypedMessage Typed(const google::protobuf::Message& m) { return *serial::ToTypedMessage(&m); }

app::dns::NameServer UdpServer(uint16_t port) {
  app::dns::NameServer ns;
  ns.mutable_address()->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  ns.mutable_address()->set_port(port);
  return ns;
}

core::Config CoreConfig(const app::dns::NameServer& server) {
  core::Config c;
  app::dns::Config dns;
  *dns.add_name_server() = server;
  dns.set_query_strategy(app::dns::USE_IP4);
  app::router::Config rules;
  rules.set_domain_strategy(app::router::Config::IpOnDemand);
  auto* r = rules.add_rule();
  r->set_tag("direct");
  auto* g = r->add_geoip();
  auto* cidr = g->add_cidr();
  cidr->set_ip(std::string("\x7f\x00\x00\x00", 4));
  cidr->set_prefix(8);
  *c.add_app() = Typed(dns);
  *c.add_app() = Typed(app::dispatcher::Config());
  *c.add_app() = Typed(app::proxyman::InboundConfig());
  *c.add_app() = Typed(app::proxyman::OutboundConfig());
  *c.add_app() = Typed(rules);
  // The default handler drops everything: only the rule reaches freedom.
  auto* block = c.add_outbound();
  block->set_tag("block");
  *block->mutable_proxy_settings() = Typed(proxy::blackhole::Config());
  proxy::freedom::Config direct;
  direct.set_domain_strategy(transport::internet::USE_IP);
  auto* out = c.add_outbound();
  out->set_tag("direct");
  *out->mutable_proxy_settings() = Typed(direct);
  return c;
}

boost::asio::awaitable<base::Result<std::string>> Exchange(std::shared_ptr<core::Instance> v, uint16_t port) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  net::Destination dest{net::DomainAddress("svc.test"), net::Port(port), net::Network::TCP};
  BASE_CO_ASSIGN_OR_RETURN(auto conn, co_await core::Dial(ctx, v, dest));
  const std::string hello = "ping";
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  BASE_CO_RETURN_IF_ERROR(co_await conn->Write(ctx, out));
  std::vector<uint8_t> buf(4);
  auto got = co_await base::ReadFull(ctx, *conn, buf);
  conn->Close();
  cancel();
  if (!got) co_return base::Fail(got.error());
  co_return std::string(buf.begin(), buf.end());
}

TEST(DnsE2E, RouterAndFreedomResolveThroughTheFeature) {
  if (!app::dns::testing::Dnsmasq::Available()) GTEST_SKIP() << "needs dnsmasq and root";
  app::dns::testing::Dnsmasq server({"--host-record=svc.test,127.0.0.1"});
  tests::fixtures::EchoTarget echo;
  ASSERT_NE(echo.Port(), 0);
  tov::tovcore::RegisterCore();
  auto v = core::New(CoreConfig(UdpServer(server.port())));
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE((*v)->Start());
  // dnsmasq binds its port a moment after it starts: ask until a connection gets through.
  std::string got;
  EXPECT_TRUE(base::testkit::Eventually(
      [&] {
        auto r = base::RunSync(Exchange(*v, echo.Port()), 15000ms);
        if (r && *r) got = **r;
        return got == "ping";
      },
      20000ms));
  EXPECT_EQ(got, "ping");
  (void)(*v)->Close();
}

// The same over DNS over HTTP/2 without TLS, routed: the DoH connection itself goes out
// through the core by the same CIDR rule.
TEST(DnsE2E, RoutedDnsOverHttpsResolvesForTheRouterAndFreedom) {
  if (!app::dns::testing::Unbound::Available()) GTEST_SKIP() << "needs unbound and root";
  app::dns::testing::Unbound server({"", "", {"svc.test. 60 IN A 127.0.0.1"}});
  ASSERT_NE(server.port(), 0) << "unbound did not start";
  tests::fixtures::EchoTarget echo;
  ASSERT_NE(echo.Port(), 0);
  tov::tovcore::RegisterCore();
  app::dns::NameServer ns;
  ns.mutable_address()->mutable_address()->set_domain("h2c://127.0.0.1:" + std::to_string(server.port()) +
                                                      "/dns-query");
  ns.set_timeoutms(10000);
  auto v = core::New(CoreConfig(ns));
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE((*v)->Start());
  auto r = base::RunSync(Exchange(*v, echo.Port()), 15000ms);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().Text();
  EXPECT_EQ(**r, "ping");
  // The pooled HTTP/2 connection keeps its routed link open until the core closes.
  EXPECT_TRUE(base::testkit::Await((*v)->Close()));
}

TEST(DnsE2E, AFakeDnsServerWithoutAnEngineLeavesTheCoreUnbuilt) {
  tov::tovcore::RegisterCore();
  core::Config c = CoreConfig(UdpServer(53));
  app::dns::Config dns;
  dns.add_name_server()->mutable_address()->mutable_address()->set_domain("fakedns");
  *c.mutable_app(0) = Typed(dns);
  auto v = core::New(c);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "core: not all dependencies are resolved.");
}

}  // namespace
}  // namespace vorn
