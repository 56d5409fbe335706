// Routing through a whole core instance: the default dispatcher asks the router, whose rules
// by inbound tag, by CIDR and by domain send three connections to three different outbound
// handlers; the rest goes to the default handler, and a rule naming a missing handler refuses.
#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "vorn-core/app/dispatcher/default.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/app/router/router.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"

namespace vorn {
namespace {

app::router::RoutingRule Rule(std::string tag) {
  app::router::RoutingRule r;
  r.set_tag(std::move(tag));
  return r;
}

// Dials through the core and reads until the outbound ends the connection.
boost::asio::awaitable<bool> Touch(std::shared_ptr<core::Instance> v, net::Destination dest, std::string inbound_tag) {
  base::Context ctx;
  if (!inbound_tag.empty()) {
    auto in = std::make_shared<session::Inbound>();
    in->Tag = inbound_tag;
    ctx = session::ContextWithInbound(ctx, in);
  }
  auto conn = co_await core::Dial(ctx, v, dest);
  if (!conn) co_return false;
  std::vector<uint8_t> b(16);
  auto n = co_await (*conn)->Read(ctx, b);  // ends when the outbound has finished
  (void)n;
  (*conn)->Close();
  co_return true;
}

// Dials with sniffing asked for, writes an HTTP request and reads until the outbound ends.
boost::asio::awaitable<bool> SniffedRequest(std::shared_ptr<core::Instance> v, net::Destination dest, bool route_only) {
  base::Context ctx;
  auto content = std::make_shared<session::Content>();
  content->SniffingRequest.Enabled = true;
  content->SniffingRequest.RouteOnly = route_only;
  content->SniffingRequest.OverrideDestinationForProtocol = {"http"};
  ctx = session::ContextWithContent(ctx, content);
  auto conn = co_await core::Dial(ctx, v, dest);
  if (!conn) co_return false;
  std::string req = "GET / HTTP/1.1\r\nHost: sniffed.routed.example\r\n\r\n";
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(req.data()), req.size());
  if (!(co_await (*conn)->Write(ctx, out))) co_return false;
  std::vector<uint8_t> b(16);
  (void)co_await (*conn)->Read(ctx, b);
  (*conn)->Close();
  co_return content->Protocol == "http1";
}

TEST(RoutingE2E, RulesPickTheOutbound) {
  base::testkit::Loop loop;  // the instance and every connection through it run on the test loop
  core::testing::RegisterTestCreators();
  proxyman::outbound::RegisterAll();
  dispatcher::RegisterAll();
  router::RegisterAll();

  core::Config config;
  app::dispatcher::Config dc;
  core::testing::AddApp(config, dc);
  app::proxyman::OutboundConfig oc;
  core::testing::AddApp(config, oc);
  app::router::Config rc;
  auto by_tag = Rule("out-tag");
  by_tag.add_inbound_tag("tun-in");
  *rc.add_rule() = by_tag;
  auto by_cidr = Rule("out-cidr");
  auto* cidr = by_cidr.add_geoip()->add_cidr();
  cidr->set_ip(std::string("\x7f\x00\x00\x02", 4));
  cidr->set_prefix(32);
  *rc.add_rule() = by_cidr;
  auto by_domain = Rule("out-domain");
  auto* d = by_domain.add_domain();
  d->set_type(app::router::Domain::RootDomain);
  d->set_value("routed.example");
  *rc.add_rule() = by_domain;
  auto missing = Rule("no-such-handler");
  missing.add_inbound_tag("refused-in");
  *rc.add_rule() = missing;
  core::testing::AddApp(config, rc);
  // Handlers: the first is the default.
  for (auto [tag, mode] : std::vector<std::pair<std::string, std::string>>{
           {"default", "ok"}, {"out-tag", "eof"}, {"out-cidr", "closed"}, {"out-domain", "fail"}}) {
    auto* out = config.add_outbound();
    out->set_tag(tag);
    core::testing::TestOutboundConfig p;
    p.set_mode(mode);
    *out->mutable_proxy_settings() = *serial::ToTypedMessage(&p);
  }
  auto v = core::New(config);
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE((*v)->Start());

  auto tcp = [](std::string host, uint16_t port) {
    return net::Destination{net::ParseAddress(host), net::Port(port), net::Network::TCP};
  };
  struct Case {
    net::Destination dest;
    std::string inbound;
    std::string mode;  // the outbound that must see it
  };
  const Case cases[] = {
      {tcp("192.0.2.1", 80), "tun-in", "eof"},
      {tcp("127.0.0.2", 80), "", "closed"},
      {tcp("www.routed.example", 443), "", "fail"},
      {tcp("192.0.2.9", 80), "", "ok"},
  };
  for (const auto& c : cases) {
    int before = core::testing::OutboundByMode(c.mode) ? core::testing::OutboundByMode(c.mode)->Last().processed : 0;
    ASSERT_TRUE(base::testkit::RunCo(loop, Touch(*v, c.dest, c.inbound)).value_or(false));
    loop.RunUntilIdle();
    ASSERT_EQ(core::testing::OutboundByMode(c.mode)->Last().processed, before + 1) << c.dest.String();
    EXPECT_EQ(core::testing::OutboundByMode(c.mode)->Last().target.String(), c.dest.String());
  }
  // A sniffed Host routes by domain; only with RouteOnly does the outbound keep the address.
  for (bool route_only : {true, false}) {
    int before = core::testing::OutboundByMode("fail")->Last().processed;
    auto dest = tcp("192.0.2.5", 80);
    ASSERT_TRUE(base::testkit::RunCo(loop, SniffedRequest(*v, dest, route_only)).value_or(false)) << route_only;
    loop.RunUntilIdle();
    ASSERT_EQ(core::testing::OutboundByMode("fail")->Last().processed, before + 1);
    EXPECT_EQ(core::testing::OutboundByMode("fail")->Last().target.String(),
              route_only ? dest.String() : tcp("sniffed.routed.example", 80).String());
  }
  // A rule whose handler does not exist refuses the connection; the default sees nothing.
  int default_before = core::testing::OutboundByMode("ok")->Last().processed;
  ASSERT_TRUE(base::testkit::RunCo(loop, Touch(*v, tcp("192.0.2.7", 80), "refused-in")).value_or(false));
  EXPECT_EQ(core::testing::OutboundByMode("ok")->Last().processed, default_before);
  EXPECT_TRUE(base::testkit::Await((*v)->Close()));
}

}  // namespace
}  // namespace vorn
