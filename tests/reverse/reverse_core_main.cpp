// One side of the reverse-proxy end-to-end test, a core of its own in a process of its own:
//
//   tests_reverse_core portal VLESS_PORT PUBLIC_PORT TARGET_PORT
//     a portal core. A VLESS server on VLESS_PORT hands each TCP request to the core under
//     the inbound tag "vless-in"; a dokodemo inbound "public" on PUBLIC_PORT sends each
//     connection to 127.0.0.1:TARGET_PORT. Both tags route to the portal, which takes bridges
//     only from "vless-in".
//   tests_reverse_core bridge VLESS_PORT
//     a bridge core whose own connections go through a VLESS outbound to 127.0.0.1:VLESS_PORT
//     and whose bridged connections leave directly.
//
// Prints "ready" once the core has started and runs until it is killed.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/conn.h"
#include "clientcore/tovcore/register.h"
#include "tests/fixtures/vless_server.h"
#include "vorn-core/app/dispatcher/config.pb.h"
#include "vorn-core/app/proxyman/config.pb.h"
#include "vorn-core/app/reverse/config.pb.h"
#include "vorn-core/app/router/config.pb.h"
#include "vorn-core/common/net/config.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/proxy/blackhole/config.pb.h"
#include "vorn-core/proxy/dokodemo/config.pb.h"
#include "vorn-core/proxy/freedom/config.pb.h"
#include "vorn-core/proxy/vless/config.pb.h"
#include "vorn-core/proxy/vless/outbound/config.pb.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;

constexpr char kUuid[] = "5783a3e7-e373-51cd-8642-c83782b807c5";
constexpr char kDomain[] = "portal.test";

app::router::RoutingRule rule(const std::string& outbound, const std::vector<std::string>& inbounds,
                              const std::string& domain = "") {
  app::router::RoutingRule r;
  r.set_tag(outbound);
  for (const auto& i : inbounds) r.add_inbound_tag(i);
  if (!domain.empty()) {
    auto* d = r.add_domain();
    d->set_type(app::router::Domain::Full);
    d->set_value(domain);
  }
  return r;
}

void addOutbound(core::Config& config, const std::string& tag, const google::protobuf::Message& proxy) {
  auto* out = config.add_outbound();
  out->set_tag(tag);
  *out->mutable_proxy_settings() = *serial::ToTypedMessage(&proxy);
}

core::Config portalConfig(uint16_t publicPort, uint16_t targetPort) {
  core::Config config;
  core::testing::AddApp(config, app::dispatcher::Config());
  core::testing::AddApp(config, app::proxyman::InboundConfig());
  core::testing::AddApp(config, app::proxyman::OutboundConfig());
  app::router::Config rc;
  *rc.add_rule() = rule("portal", {"vless-in", "public"});
  core::testing::AddApp(config, rc);
  app::reverse::Config reverse;
  auto* p = reverse.add_portal_config();
  p->set_tag("portal");
  p->set_domain(kDomain);
  p->add_inbound_tag("vless-in");
  core::testing::AddApp(config, reverse);

  app::proxyman::ReceiverConfig receiver;
  auto* range = receiver.mutable_port_list()->add_range();
  range->set_from(publicPort);
  range->set_to(publicPort);
  *receiver.mutable_listen() = net::NewIPOrDomain(net::LoopbackIPv4);
  proxy::dokodemo::Config door;
  *door.mutable_address() = net::NewIPOrDomain(net::LoopbackIPv4);
  door.set_port(targetPort);
  door.add_networks(vorn::common::net::TCP);
  auto* in = config.add_inbound();
  in->set_tag("public");
  *in->mutable_receiver_settings() = *serial::ToTypedMessage(&receiver);
  *in->mutable_proxy_settings() = *serial::ToTypedMessage(&door);

  addOutbound(config, "block", proxy::blackhole::Config::default_instance());
  return config;
}

core::Config bridgeConfig(uint16_t vlessPort) {
  core::Config config;
  core::testing::AddApp(config, app::dispatcher::Config());
  core::testing::AddApp(config, app::proxyman::OutboundConfig());
  app::router::Config rc;
  *rc.add_rule() = rule("vless", {"bridge"}, kDomain);
  *rc.add_rule() = rule("direct", {"bridge"});
  core::testing::AddApp(config, rc);
  app::reverse::Config reverse;
  auto* b = reverse.add_bridge_config();
  b->set_tag("bridge");
  b->set_domain(kDomain);
  core::testing::AddApp(config, reverse);

  addOutbound(config, "direct", proxy::freedom::Config::default_instance());
  proxy::vless::Account a;
  a.set_id(kUuid);
  proxy::vless::outbound::Config vc;
  auto* v = vc.mutable_vnext();
  *v->mutable_address() = net::NewIPOrDomain(net::LoopbackIPv4);
  v->set_port(vlessPort);
  *v->mutable_user()->mutable_account() = *serial::ToTypedMessage(&a);
  addOutbound(config, "vless", vc);
  return config;
}

// A VLESS request's stream, handed to the core as a connection of the inbound "vless-in".
asio::awaitable<base::Result<base::ConnPtr>> intoCore(std::shared_ptr<core::Instance> instance, base::Context ctx,
                                                      net::Destination target) {
  auto in = std::make_shared<session::Inbound>();
  in->Tag = "vless-in";
  const base::Context tagged = session::ContextWithInbound(ctx, in);
  auto c = co_await core::Dial(tagged, instance, target);
  co_return c;
}

}  // namespace

int main(int argc, char** argv) {
  // Never outlive the test that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "portal" && argc == 5) || (mode == "bridge" && argc == 3))) {
    std::fprintf(stderr, "usage: %s portal VLESS_PORT PUBLIC_PORT TARGET_PORT | bridge VLESS_PORT\n", argv[0]);
    return 2;
  }
  tov::tovcore::RegisterCore();
  const auto vlessPort = static_cast<uint16_t>(std::stoi(argv[2]));
  auto config = mode == "portal"
                    ? portalConfig(static_cast<uint16_t>(std::stoi(argv[3])), static_cast<uint16_t>(std::stoi(argv[4])))
                    : bridgeConfig(vlessPort);
  auto instance = core::New(config);
  if (!instance) {
    std::fprintf(stderr, "core: %s\n", instance.error().Text().c_str());
    return 1;
  }
  if (auto s = (*instance)->Start(); !s) {
    std::fprintf(stderr, "start: %s\n", s.error().Text().c_str());
    return 1;
  }
  std::unique_ptr<tests::fixtures::VlessServer> server;
  if (mode == "portal") {
    tests::fixtures::VlessServerOptions o;
    o.uuid = kUuid;
    o.listen = "127.0.0.1:" + std::to_string(vlessPort);
    std::shared_ptr<core::Instance> v = *instance;
    o.dialTcp = [v](base::Context ctx, net::Destination target) { return intoCore(v, std::move(ctx), target); };
    auto s = tests::fixtures::VlessServer::Start(std::move(o));
    if (!s) {
      std::fprintf(stderr, "vless server: %s\n", s.error().Text().c_str());
      return 1;
    }
    server = std::move(*s);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
