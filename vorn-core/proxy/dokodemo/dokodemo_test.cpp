/*
 * Drives the door through Init and Process over a test pipe and checks which destination reaches
 * the dispatcher, or which error comes back when none does. Each table row gets its own config,
 * door, context and recording dispatcher, and only the event loop is shared between rows. Besides
 * the config, two inputs decide a row's result: the local address, set through the pipe's options,
 * and the found destination, passed as an outbound in the context. A second test checks that Init
 * refuses a config without networks.
 */
#include "vorn-core/proxy/dokodemo/dokodemo.h"

#include <gtest/gtest.h>

#include "base/testing/pipe.h"
#include "base/testing/testing.h"
#include "vorn-core/common/net/config.h"
#include "vorn-core/common/session/session.h"

namespace vorn::dokodemo {
namespace {

namespace pbnet = ::vorn::common::net;

// Records the destination of every link and ends it at once.
class recordingDispatcher final : public routing::Dispatcher {
 public:
  // A door that called Dispatch would get this error and leave `seen` empty, so a row that wants a
  // destination would fail.
  boost::asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context&, net::Destination) override {
    co_return base::Fail("not used");
  }
  boost::asio::awaitable<base::Result<void>> DispatchLink(const base::Context&, net::Destination dest,
                                                          transport::Link) override {
    seen.push_back(dest);
    co_return base::Ok();
  }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  std::vector<net::Destination> seen;
};

net::Destination Tcp(const std::string& host, uint16_t port) {
  return net::Destination{net::ParseAddress(host), net::Port(port), net::Network::TCP};
}

TEST(Dokodemo, DestinationOfEachConnection) {
  base::testkit::Loop loop;
  struct Case {
    std::string name;
    std::string address;
    uint32_t port = 0;
    std::map<std::string, std::string> portMap;
    bool followRedirect = false;
    base::NetAddr local;
    std::optional<net::Destination> found;  // what the inbound handler found
    std::optional<net::Destination> want;   // none: the connection fails
    std::string err;
  };
  const base::NetAddr v4{"tcp", "192.168.1.2", 8080};
  const net::Destination udpFound{net::ParseAddress("198.51.100.9"), net::Port(53), net::Network::UDP};
  const Case cases[] = {
      {"local port to loopback", "", 0, {}, false, v4, {}, Tcp("127.0.0.1", 8080)},
      {"IPv6 local to ::1", "", 0, {}, false, {"tcp", "fe80::2", 8080}, {}, Tcp("::1", 8080)},
      {"fixed", "192.0.2.7", 443, {}, false, v4, {}, Tcp("192.0.2.7", 443)},
      {"map host and port", "", 0, {{"8080", "10.0.0.1:80"}}, false, v4, {}, Tcp("10.0.0.1", 80)},
      {"map port only", "", 0, {{"8080", ":80"}}, false, v4, {}, Tcp("127.0.0.1", 80)},
      {"map without colon", "", 0, {{"8080", "10.0.0.1"}}, false, v4, {}, Tcp("127.0.0.1", 8080)},
      {"map of another port", "", 0, {{"9090", "10.0.0.1:80"}}, false, v4, {}, Tcp("127.0.0.1", 8080)},
      {"map to IPv6", "", 0, {{"8080", "[::1]:81"}}, false, v4, {}, Tcp("::1", 81)},
      {"map port no number", "", 0, {{"8080", "10.0.0.1:http"}}, false, v4, {}, {}, "invalid port in port map"},
      {"map port too big", "", 0, {{"8080", ":65536"}}, false, v4, {}, {}, "invalid port in port map"},
      {"unix local without port",
       "",
       0,
       {},
       false,
       {"unix", "/run/door.sock", 0},
       {},
       {},
       "unable to get destination port"},
      {"redirect found", "192.0.2.7", 443, {}, true, v4, udpFound, udpFound},
      {"redirect not found", "", 0, {}, true, v4, {}, {}, "unable to get destination"},
  };
  for (const auto& c : cases) {
    proxy::dokodemo::Config config;
    if (!c.address.empty()) *config.mutable_address() = net::NewIPOrDomain(net::ParseAddress(c.address));
    config.set_port(c.port);
    for (const auto& [k, v] : c.portMap) (*config.mutable_port_map())[k] = v;
    config.set_follow_redirect(c.followRedirect);
    config.add_networks(pbnet::TCP);
    DokodemoDoor door;
    ASSERT_TRUE(door.Init(config, std::make_shared<policy::DefaultManager>(), nullptr));
    base::testkit::PipeOptions po;
    po.a = c.local;
    auto [conn, peer] = base::testkit::Pipe(po);
    base::Context ctx = session::ContextWithInbound(base::Context(), std::make_shared<session::Inbound>());
    // A row without a found destination leaves the context with no outbounds, the state in which
    // follow-redirect has to fail.
    if (c.found) {
      auto ob = std::make_shared<session::Outbound>();
      ob->Target = *c.found;
      ctx = session::ContextWithOutbounds(ctx, {ob});
    }
    auto d = std::make_shared<recordingDispatcher>();
    auto r = base::testkit::RunCo(loop, door.Process(ctx, net::Network::TCP, conn, d));
    // The outer result belongs to running the coroutine, the inner one is what Process returned,
    // so they are checked separately.
    ASSERT_TRUE(r) << c.name;
    if (!c.want) {
      ASSERT_FALSE(*r) << c.name;
      EXPECT_NE(r->error().Text().find(c.err), std::string::npos) << c.name << ": " << r->error().Text();
      EXPECT_TRUE(d->seen.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(*r) << c.name << ": " << r->error().Text();
    ASSERT_EQ(d->seen.size(), 1u) << c.name;
    EXPECT_EQ(d->seen[0], *c.want) << c.name << ": " << d->seen[0].String();
    // Process received a copy of the context, yet its change shows here because both copies lead
    // to the same Inbound object.
    auto in = session::InboundFromContext(ctx);
    EXPECT_EQ(in->Name, "dokodemo-door");
  }
}

TEST(Dokodemo, NoNetworkIsRefused) {
  DokodemoDoor door;
  auto r = door.Init(proxy::dokodemo::Config(), nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("no network specified"), std::string::npos);
}

}  // namespace
}  // namespace vorn::dokodemo
