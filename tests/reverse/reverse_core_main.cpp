// One side of the reverse-proxy end-to-end test, a core of its own in a process of its own:
//
//   tests_reverse_core portal VLESS_PORT PUBLIC_PORT TARGET_PORT
//     a portal core. A VLESS stand-in on VLESS_PORT (command 1 only, no flow) dispatches each
//     request into the core under the inbound tag "vless-in"; a plain listener on
//     PUBLIC_PORT dispatches each connection to 127.0.0.1:TARGET_PORT under "public". Both
//     tags route to the portal.
//   tests_reverse_core bridge VLESS_PORT
//     a bridge core whose own connections go through a VLESS outbound to 127.0.0.1:VLESS_PORT
//     and whose bridged connections leave directly.
//
// Prints "ready" once the core has started and runs until it is killed.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/task.h"
#include "vorn-core/app/dispatcher/config.pb.h"
#include "vorn-core/app/dispatcher/default.h"
#include "vorn-core/app/policy/policy.h"
#include "vorn-core/app/proxyman/config.pb.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/app/reverse/config.pb.h"
#include "vorn-core/app/reverse/reverse.h"
#include "vorn-core/app/router/config.pb.h"
#include "vorn-core/app/router/router.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/mux/client.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/common/xudp/xudp.h"
#include "vorn-core/core/format.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/proxy/blackhole/blackhole.h"
#include "vorn-core/proxy/blackhole/config.pb.h"
#include "vorn-core/proxy/freedom/config.pb.h"
#include "vorn-core/proxy/freedom/freedom.h"
#include "vorn-core/proxy/vless/account.h"
#include "vorn-core/proxy/vless/config.pb.h"
#include "vorn-core/proxy/vless/outbound/config.pb.h"
#include "vorn-core/proxy/vless/outbound/outbound.h"
#include "vorn-core/transport/internet/tcp/tcp.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;

constexpr char kUuid[] = "5783a3e7-e373-51cd-8642-c83782b807c5";
constexpr char kDomain[] = "portal.test";

void addApp(core::Config& config, const google::protobuf::Message& m) {
  *config.add_app() = *serial::ToTypedMessage(&m);
}

app::router::RoutingRule rule(const std::string& outbound, std::vector<std::string> inbounds, std::string domain = "") {
  app::router::RoutingRule r;
  r.set_tag(outbound);
  for (auto& i : inbounds) r.add_inbound_tag(i);
  if (!domain.empty()) {
    auto* d = r.add_domain();
    d->set_type(app::router::Domain::Full);
    d->set_value(domain);
  }
  return r;
}

core::Config portalConfig() {
  core::Config config;
  addApp(config, app::dispatcher::Config());
  addApp(config, app::proxyman::OutboundConfig());
  app::router::Config rc;
  *rc.add_rule() = rule("portal", {"vless-in", "public"});
  addApp(config, rc);
  app::reverse::Config reverse;
  auto* p = reverse.add_portal_config();
  p->set_tag("portal");
  p->set_domain(kDomain);
  p->add_inbound_tag("vless-in");
  addApp(config, reverse);
  auto* out = config.add_outbound();
  out->set_tag("block");
  *out->mutable_proxy_settings() = *serial::ToTypedMessage(&proxy::blackhole::Config::default_instance());
  return config;
}

core::Config bridgeConfig(uint16_t vlessPort) {
  core::Config config;
  addApp(config, app::dispatcher::Config());
  addApp(config, app::proxyman::OutboundConfig());
  app::router::Config rc;
  *rc.add_rule() = rule("vless", {"bridge"}, kDomain);
  *rc.add_rule() = rule("direct", {"bridge"});
  addApp(config, rc);
  app::reverse::Config reverse;
  auto* b = reverse.add_bridge_config();
  b->set_tag("bridge");
  b->set_domain(kDomain);
  addApp(config, reverse);
  auto* direct = config.add_outbound();
  direct->set_tag("direct");
  *direct->mutable_proxy_settings() = *serial::ToTypedMessage(&proxy::freedom::Config::default_instance());
  proxy::vless::Account a;
  a.set_id(kUuid);
  proxy::vless::outbound::Config vc;
  auto* v = vc.mutable_vnext();
  v->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  v->set_port(vlessPort);
  *v->mutable_user()->mutable_account() = *serial::ToTypedMessage(&a);
  auto* vless = config.add_outbound();
  vless->set_tag("vless");
  *vless->mutable_proxy_settings() = *serial::ToTypedMessage(&vc);
  return config;
}

asio::awaitable<bool> readFull(base::ConnPtr c, std::span<uint8_t> b) {
  auto r = co_await base::ReadFull(base::Context(), *c, b);
  co_return r.has_value();
}

// The target of a VLESS request of command 1 without addons; none for anything else.
asio::awaitable<std::optional<net::Destination>> readRequest(base::ConnPtr c) {
  std::vector<uint8_t> head(22);  // version, id, addons length, command, port, address type
  const bool got = co_await readFull(c, head);
  if (!got || head[0] != 0 || head[17] != 0 || head[18] != 1) co_return std::nullopt;
  const uint16_t port = static_cast<uint16_t>(head[19] << 8 | head[20]);
  net::Address addr;
  if (head[21] == 1) {
    std::vector<uint8_t> ip(4);
    const bool ok = co_await readFull(c, ip);
    if (!ok) co_return std::nullopt;
    addr = net::ParseAddress(std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
                             std::to_string(ip[3]));
  } else if (head[21] == 2) {
    std::vector<uint8_t> len(1);
    const bool ok = co_await readFull(c, len);
    if (!ok) co_return std::nullopt;
    std::vector<uint8_t> name(len[0]);
    const bool named = co_await readFull(c, name);
    if (!named) co_return std::nullopt;
    addr = net::DomainAddress(std::string(name.begin(), name.end()));
  } else {
    co_return std::nullopt;
  }
  co_return net::Destination{addr, net::Port(port), net::Network::TCP};
}

// Copies `from` into `to` until either ends, then closes both.
asio::awaitable<void> pump(base::ConnPtr from, base::ConnPtr to) {
  std::vector<uint8_t> b(64 * 1024);
  for (;;) {
    auto n = co_await from->Read(base::Context(), b);
    if (!n || *n == 0) break;
    auto w = co_await to->Write(base::Context(), std::span<const uint8_t>(b.data(), *n));
    if (!w) break;
  }
  from->Close();
  to->Close();
}

asio::awaitable<void> splice(base::ConnPtr a, base::ConnPtr b) {
  auto up = base::Spawn(pump(a, b));
  co_await pump(b, a);
  auto done = co_await up.Wait(base::Context());
  (void)done;
}

base::Context tagged(const std::string& tag, const base::ConnPtr& c) {
  auto in = std::make_shared<session::Inbound>();
  in->Tag = tag;
  in->Source = net::DestinationFromAddr(c->RemoteAddr());
  return session::ContextWithInbound(base::Context(), in);
}

// A VLESS request (command 1, no flow): its stream goes into the core.
asio::awaitable<void> serveVless(std::shared_ptr<core::Instance> v, base::ConnPtr c) {
  auto target = co_await readRequest(c);
  if (!target) {
    c->Close();
    co_return;
  }
  const base::Context ctx = tagged("vless-in", c);
  auto inner = co_await core::Dial(ctx, v, *target);
  if (!inner) {
    c->Close();
    co_return;
  }
  const uint8_t ok[2] = {0, 0};
  auto w = co_await c->Write(base::Context(), std::span<const uint8_t>(ok, 2));
  if (!w) {
    c->Close();
    (*inner)->Close();
    co_return;
  }
  co_await splice(c, *inner);
}

asio::awaitable<void> servePublic(std::shared_ptr<core::Instance> v, base::ConnPtr c, uint16_t target) {
  const base::Context ctx = tagged("public", c);
  const net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(target), net::Network::TCP};
  auto inner = co_await core::Dial(ctx, v, dest);
  if (!inner) {
    c->Close();
    co_return;
  }
  co_await splice(c, *inner);
}

asio::awaitable<void> acceptLoop(base::ListenerPtr l, std::shared_ptr<core::Instance> v, bool vless, uint16_t target) {
  for (;;) {
    auto c = co_await l->Accept(base::Context());
    if (!c) co_return;
    if (vless) {
      (void)base::Spawn(serveVless(v, *c));
    } else {
      (void)base::Spawn(servePublic(v, *c, target));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "portal" && argc == 5) || (mode == "bridge" && argc == 3))) {
    std::fprintf(stderr, "usage: %s portal VLESS_PORT PUBLIC_PORT TARGET_PORT | bridge VLESS_PORT\n", argv[0]);
    return 2;
  }
  core::RegisterAll();
  app::policy::RegisterAll();
  dispatcher::RegisterAll();
  router::RegisterAll();
  proxyman::outbound::RegisterAll();
  reverse::RegisterAll();
  common::Must(internet::tcp::RegisterAll());
  common::Must(freedom::RegisterAll());
  common::Must(blackhole::RegisterAll());
  vless::RegisterAll();
  vless::outbound::RegisterAll();
  mux::RegisterClientFactory();
  xudp::Init(base::SystemClock());

  const uint16_t vlessPort = static_cast<uint16_t>(std::stoi(argv[2]));
  auto instance = core::New(mode == "portal" ? portalConfig() : bridgeConfig(vlessPort));
  if (!instance) {
    std::fprintf(stderr, "core: %s\n", instance.error().Text().c_str());
    return 1;
  }
  if (auto s = (*instance)->Start(); !s) {
    std::fprintf(stderr, "start: %s\n", s.error().Text().c_str());
    return 1;
  }
  base::TaskGroup tasks;
  if (mode == "portal") {
    auto vl = base::Listen("tcp", "127.0.0.1:" + std::string(argv[2]));
    auto pl = base::Listen("tcp", "127.0.0.1:" + std::string(argv[3]));
    if (!vl || !pl) {
      std::fprintf(stderr, "listen: %s\n", (!vl ? vl.error() : pl.error()).Text().c_str());
      return 1;
    }
    const uint16_t target = static_cast<uint16_t>(std::stoi(argv[4]));
    tasks.Spawn(acceptLoop(*vl, *instance, true, 0));
    tasks.Spawn(acceptLoop(*pl, *instance, false, target));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
