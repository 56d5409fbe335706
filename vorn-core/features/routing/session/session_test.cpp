/*
 * Checks how the routing view reads the Inbound, Outbound and Content records. Most tests fill a
 * single record and leave the others null, which also shows that the getters need only their own
 * record. The last test goes through a request context instead, to check which records are picked
 * and that they are shared, not copied.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vorn-core/common/session/session.h"
#include "vorn-core/features/routing/session/session.h"

namespace vorn::routing::session {
namespace {

namespace s = ::vorn::session;

// Takes IP and domain text alike; passing Network::Unknown is how the tests build an endpoint that
// counts as unset although it has a host and port.
net::Destination Dest(net::Network n, const std::string& host, uint16_t port) {
  return net::Destination{net::ParseAddress(host), net::Port(port), n};
}
net::Destination Tcp(const std::string& host, uint16_t port) { return Dest(net::Network::TCP, host, port); }

// Turns addresses into text so that whole lists can be compared; IPv6 comes out in brackets, as in
// "[::1]".
std::vector<std::string> Texts(const std::vector<net::Address>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

// A bare context holds no records, so each getter must give its empty value without touching a
// null pointer.
TEST(RoutingContext, EmptyWithoutRecords) {
  auto c = AsRoutingContext(base::Context());
  EXPECT_EQ(c->Inbound, nullptr);
  EXPECT_EQ(c->Outbound, nullptr);
  EXPECT_EQ(c->Content, nullptr);
  EXPECT_EQ(c->GetAttributes(), nullptr);
  EXPECT_EQ(c->GetInboundTag(), "");
  EXPECT_TRUE(c->GetLocalIPs().empty());
  EXPECT_EQ(c->GetLocalPort(), 0);
  EXPECT_EQ(c->GetNetwork(), net::Network::Unknown);
  EXPECT_EQ(c->GetProtocol(), "");
  EXPECT_FALSE(c->GetSkipDNSResolve());
  EXPECT_TRUE(c->GetSourceIPs().empty());
  EXPECT_EQ(c->GetSourcePort(), 0);
  EXPECT_EQ(c->GetTargetDomain(), "");
  EXPECT_TRUE(c->GetTargetIPs().empty());
  EXPECT_EQ(c->GetTargetPort(), 0);
  EXPECT_EQ(c->GetUser(), "");
  EXPECT_EQ(c->GetVlessRoute(), 0);
}

TEST(RoutingContext, InboundGetters) {
  struct Case {
    const char* name;
    net::Destination source, local;
    std::vector<std::string> source_ips, local_ips;
    uint16_t source_port, local_port;
  };
  // The port is independent of the address kind: client.example:1234 gives no source IP but still
  // port 1234. An unset endpoint loses both, even when it carries an IP.
  const Case cases[] = {
      {"ip endpoints", Tcp("10.0.0.1", 1234), Dest(net::Network::UDP, "::1", 53), {"10.0.0.1"}, {"[::1]"}, 1234, 53},
      {"domain source", Tcp("client.example", 1234), Tcp("10.0.0.2", 443), {}, {"10.0.0.2"}, 1234, 443},
      // An endpoint without network is not set: no address, no port.
      {"unset endpoints", Dest(net::Network::Unknown, "10.0.0.1", 1234), net::Destination{}, {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = std::make_shared<s::Inbound>();
    in->Source = c.source;
    in->Local = c.local;
    auto view = std::make_shared<Context>(in, nullptr, nullptr);
    EXPECT_EQ(Texts(view->GetSourceIPs()), c.source_ips);
    EXPECT_EQ(Texts(view->GetLocalIPs()), c.local_ips);
    EXPECT_EQ(view->GetSourcePort(), c.source_port);
    EXPECT_EQ(view->GetLocalPort(), c.local_port);
  }
}

TEST(RoutingContext, InboundFields) {
  auto in = std::make_shared<s::Inbound>();
  in->Tag = "tun-in";
  in->VlessRoute = 7;
  // The view shares the record, so the user assigned further down is seen without building a new
  // view.
  Context view(in, nullptr, nullptr);
  EXPECT_EQ(view.GetInboundTag(), "tun-in");
  EXPECT_EQ(view.GetVlessRoute(), 7);
  EXPECT_EQ(view.GetUser(), "");  // no user
  // GetUser passes through two pointers, Inbound and its User; the check above covers a record
  // whose User is null.
  auto user = std::make_shared<protocol::MemoryUser>();
  user->Email = "love@example.com";
  in->User = user;
  EXPECT_EQ(view.GetUser(), "love@example.com");
}

TEST(RoutingContext, TargetGetters) {
  struct Case {
    const char* name;
    net::Destination target, route_target;
    std::string domain;
    std::vector<std::string> ips;
    uint16_t port;
    net::Network network;
  };
  const net::Destination none{};
  const Case cases[] = {
      {"sniffed domain over an IP target",
       Tcp("192.0.2.1", 443),
       Tcp("example.com", 443),
       "example.com",
       {"192.0.2.1"},
       443,
       net::Network::TCP},
      {"IP route target over a domain target",
       Tcp("example.com", 443),
       Tcp("192.0.2.1", 443),
       "example.com",
       {},
       443,
       net::Network::TCP},
      {"domain target alone",
       Dest(net::Network::UDP, "example.org", 53),
       none,
       "example.org",
       {},
       53,
       net::Network::UDP},
      {"IP target alone", Tcp("[2001:db8::2]", 80), none, "", {"[2001:db8::2]"}, 80, net::Network::TCP},
      // A route target counts only when it is set.
      {"unset route target",
       Tcp("192.0.2.1", 443),
       Dest(net::Network::Unknown, "example.com", 443),
       "",
       {"192.0.2.1"},
       443,
       net::Network::TCP},
      // Without a valid target nothing counts, not even a route target.
      {"unset target",
       Dest(net::Network::Unknown, "example.com", 443),
       Tcp("example.net", 443),
       "",
       {},
       0,
       net::Network::Unknown},
      {"never set", none, none, "", {}, 0, net::Network::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<s::Outbound>();
    out->Target = c.target;
    out->RouteTarget = c.route_target;
    // Inbound and Content stay null, so the target getters are shown to depend on the Outbound
    // record alone.
    Context view(nullptr, out, nullptr);
    EXPECT_EQ(view.GetTargetDomain(), c.domain);
    EXPECT_EQ(Texts(view.GetTargetIPs()), c.ips);
    EXPECT_EQ(view.GetTargetPort(), c.port);
    EXPECT_EQ(view.GetNetwork(), c.network);
  }
}

TEST(RoutingContext, ContentGetters) {
  auto content = std::make_shared<s::Content>();
  content->Protocol = "tls";
  content->SkipDNSResolve = true;
  Context view(nullptr, nullptr, content);
  EXPECT_EQ(view.GetProtocol(), "tls");
  EXPECT_TRUE(view.GetSkipDNSResolve());
  // No attribute has been set yet, and that is reported as nullptr, not as an empty map.
  EXPECT_EQ(view.GetAttributes(), nullptr);
  content->SetAttribute(":method", "GET");
  // The map is the record's own, not a copy.
  const auto* attrs = view.GetAttributes();
  ASSERT_NE(attrs, nullptr);
  // Comparing addresses proves the identity of the map; equal contents would also pass for a copy.
  EXPECT_EQ(attrs, &*content->Attributes);
  EXPECT_EQ(attrs->at(":method"), "GET");
}

TEST(RoutingContext, AsRoutingContextUsesTheCurrentHop) {
  auto in = std::make_shared<s::Inbound>();
  // Two hops with different targets make a wrong pick visible: only the last one may decide the
  // domain.
  auto first = std::make_shared<s::Outbound>();
  first->Target = Tcp("first.example", 1);
  auto last = std::make_shared<s::Outbound>();
  last->Target = Tcp("last.example", 2);
  auto content = std::make_shared<s::Content>();
  base::Context ctx = s::ContextWithInbound(base::Context(), in);
  // Each call returns a new context holding one more record, so the result must be carried on to
  // the next step.
  ctx = s::ContextWithOutbounds(ctx, {first, last});
  ctx = s::ContextWithContent(ctx, content);
  auto view = AsRoutingContext(ctx);
  EXPECT_EQ(view->Inbound, in);
  EXPECT_EQ(view->Outbound, last);
  EXPECT_EQ(view->Content, content);
  EXPECT_EQ(view->GetTargetDomain(), "last.example");
  // The records are shared: a change made later is seen.
  last->Target = Tcp("changed.example", 3);
  // The getter reads the record again on each call; a domain stored when the view was made would
  // still say last.example.
  EXPECT_EQ(view->GetTargetDomain(), "changed.example");

  // A list that is present but empty must act like a missing one.
  auto empty_list = AsRoutingContext(s::ContextWithOutbounds(base::Context(), {}));
  EXPECT_EQ(empty_list->Outbound, nullptr);
  EXPECT_EQ(empty_list->GetNetwork(), net::Network::Unknown);
}

}  // namespace
}  // namespace vorn::routing::session
