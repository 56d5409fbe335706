/*
 * Tests the decoding of stream settings, the creator registry and the small predicates with
 * GoogleTest. The decoding tests build a StreamConfig, pass it through ToMemoryStreamConfig and
 * compare the result by message descriptor, field value or pointer. They share one process-wide
 * registry, so each test that needs it calls RegisterOnce first. The strategy, host and TFO tests
 * are tables of inputs and expected results and need no registration.
 */
#include "vorn-core/transport/internet/config.h"

#include <gtest/gtest.h>

#include "vorn-core/common/net/config.h"
#include "vorn-core/common/serial/typed_message.h"

namespace vorn::internet {
namespace {

// Stand-ins for the transports' and security layers' own messages: "tcp" settings are a
// ProxyConfig, "splithttp" settings a QuicParams; the two security types are UdpHop
// ("TLS") and HappyEyeballsConfig ("REALITY").
void RegisterOnce() {
  // The static initialiser runs once per process, so tests can call this in any order or alone. A
  // second run would be refused as a duplicate and fail the expectations. "websocket" stays
  // unregistered, which the unknown-name check below relies on.
  static bool done = [] {
    EXPECT_TRUE(RegisterProtocolConfigCreator("tcp", [] { return std::make_unique<ProxyConfig>(); }));
    EXPECT_TRUE(RegisterProtocolConfigCreator("splithttp", [] { return std::make_unique<QuicParams>(); }));
    return true;
  }();
  (void)done;
}

serial::TypedMessage Typed(const google::protobuf::Message& m) { return *serial::ToTypedMessage(&m); }

// Security types are selected by full message name, so the names are read from the descriptors and
// follow the schema if it changes.
const std::string kTls = pb::UdpHop::descriptor()->full_name();
const std::string kReality = HappyEyeballsConfig::descriptor()->full_name();

TEST(StreamSettings, AbsentConfigIsPlainTcp) {
  RegisterOnce();
  auto m = ToMemoryStreamConfig(nullptr);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ((*m)->ProtocolName, "tcp");
  ASSERT_NE((*m)->ProtocolSettings, nullptr);
  // The descriptor shows that the settings came from the creator registered for "tcp". The fields
  // checked after it stay unset because decoding returns early for a null configuration.
  EXPECT_EQ((*m)->ProtocolSettings->GetDescriptor(), ProxyConfig::descriptor());
  EXPECT_TRUE((*m)->SecurityType.empty());
  EXPECT_EQ((*m)->SecuritySettings, nullptr);
  EXPECT_EQ((*m)->SocketSettings, nullptr);
  EXPECT_EQ((*m)->TcpmaskManager, nullptr);
  EXPECT_EQ((*m)->UdpmaskManager, nullptr);
  EXPECT_FALSE((*m)->Destination.has_value());
}

TEST(StreamSettings, TransportEntryByEffectiveName) {
  RegisterOnce();
  auto s = std::make_shared<StreamConfig>();
  s->set_protocol_name("splithttp");
  QuicParams mine;
  mine.set_congestion("mine");
  ProxyConfig tcp;
  tcp.set_tag("tcp-entry");
  // The "tcp" entry is placed first, so taking the first entry instead of matching by name would
  // fail this test.
  auto* t1 = s->add_transport_settings();
  t1->set_protocol_name("tcp");
  *t1->mutable_settings() = Typed(tcp);
  auto* t2 = s->add_transport_settings();
  t2->set_protocol_name("splithttp");
  *t2->mutable_settings() = Typed(mine);
  auto m = ToMemoryStreamConfig(s);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  auto* q = dynamic_cast<QuicParams*>((*m)->ProtocolSettings.get());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->congestion(), "mine");

  // Drops the "splithttp" entry while the "tcp" one remains. The result must still be a
  // QuicParams, now an empty one from the creator, which the blank congestion value shows.
  s->mutable_transport_settings()->RemoveLast();
  m = ToMemoryStreamConfig(s);
  ASSERT_TRUE(m.has_value());
  q = dynamic_cast<QuicParams*>((*m)->ProtocolSettings.get());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->congestion(), "");

  // No entry and no creator has this name, so both lookups miss and decoding fails as a whole.
  s->set_protocol_name("websocket");
  m = ToMemoryStreamConfig(s);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "transport/internet: unknown transport protocol: websocket");
}

TEST(StreamSettings, SecurityChoice) {
  RegisterOnce();
  pb::UdpHop tls;
  // One field is set in each message so that a supplied message can be told from a default one,
  // whose serialised size is 0.
  tls.add_ports(443);
  HappyEyeballsConfig reality;
  reality.set_interleave(7);
  struct Case {
    const char* name;
    std::string type;
    std::vector<serial::TypedMessage> settings;
    bool ok;
    const google::protobuf::Descriptor* want;
    bool want_empty;
  };
  // "TLS among two" lists the other message first, so only a match by type name passes. The second
  // case has a type but no entry and must yield an empty message of that type.
  const Case cases[] = {
      {"type with its message", kReality, {Typed(reality)}, true, HappyEyeballsConfig::descriptor(), false},
      {"type without a message gets an empty one", kReality, {}, true, HappyEyeballsConfig::descriptor(), true},
      {"TLS among two", kTls, {Typed(reality), Typed(tls)}, true, pb::UdpHop::descriptor(), false},
      {"settings without a type fail", "", {Typed(tls)}, false, nullptr, false},
      {"unknown type fails", "vorn.no.Such", {}, false, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<StreamConfig>();
    s->set_security_type(c.type);
    for (const auto& t : c.settings) *s->add_security_settings() = t;
    auto m = ToMemoryStreamConfig(s);
    ASSERT_EQ(m.has_value(), c.ok);
    // A refused configuration has no decoded result to inspect, so the remaining columns of such a
    // case are not used.
    if (!c.ok) continue;
    EXPECT_EQ((*m)->SecurityType, c.type);
    ASSERT_NE((*m)->SecuritySettings, nullptr);
    EXPECT_EQ((*m)->SecuritySettings->GetDescriptor(), c.want);
    EXPECT_EQ((*m)->SecuritySettings->ByteSizeLong() == 0, c.want_empty);
  }
}

TEST(StreamSettings, FixedDestinationOnlyWithAddress) {
  RegisterOnce();
  auto s = std::make_shared<StreamConfig>();
  // A port alone gives no destination; only once the address is added below does 8443 show up in
  // it.
  s->set_port(8443);
  auto m = ToMemoryStreamConfig(s);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE((*m)->Destination.has_value());
  *s->mutable_address() = net::NewIPOrDomain(net::ParseAddress("example.com"));
  s->mutable_socket_settings()->set_mark(3);
  m = ToMemoryStreamConfig(s);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE((*m)->Destination.has_value());
  EXPECT_EQ((*m)->Destination->String(), "tcp:example.com:8443");
  // Equal addresses prove that the decoded settings point into s and are not a copy.
  EXPECT_EQ((*m)->SocketSettings.get(), &s->socket_settings());
}

// A ProxyConfig is a valid message but gives no TCP mask. The test checks only that decoding is
// refused, not at which step.
TEST(StreamSettings, MaskMessageWithoutAMaskIsRefused) {
  RegisterOnce();
  auto s = std::make_shared<StreamConfig>();
  *s->add_tcpmasks() = Typed(ProxyConfig());
  EXPECT_FALSE(ToMemoryStreamConfig(s));
}

// Depends on RegisterOnce having taken "tcp", so this registration is the second one for the name.
TEST(Registry, TakenNames) {
  RegisterOnce();
  auto r = RegisterProtocolConfigCreator("tcp", [] { return std::make_unique<ProxyConfig>(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "transport/internet: protocol tcp is already registered");
}

TEST(SocketSettings, ParseTFOValue) {
  // Covers the three branches: unset gives -1, a negative value gives 0, and positive values pass
  // through unchanged.
  for (auto [tfo, want] : std::vector<std::pair<int, int>>{{0, -1}, {-5, 0}, {256, 256}, {1, 1}}) {
    SocketConfig c;
    c.set_tfo(tfo);
    EXPECT_EQ(ParseTFOValue(c), want) << tfo;
  }
}

TEST(DomainStrategyTable, Predicates) {
  struct Row {
    DomainStrategy s;
    bool has, force, p4, p6, fb, fb4, fb6;
  };
  // The boolean columns follow the order of the fields in Row. USE_IP46 prefers only IPv4 and
  // falls back only to IPv6, while USE_IP prefers both and has no fallback. The value 42 lies
  // outside the table and must give the same answers as AS_IS.
  const Row rows[] = {
      {pb::AS_IS, false, false, true, true, false, false, false},
      {pb::USE_IP, true, false, true, true, false, false, false},
      {pb::USE_IP4, true, false, true, false, false, false, false},
      {pb::USE_IP6, true, false, false, true, false, false, false},
      {pb::USE_IP46, true, false, true, false, true, false, true},
      {pb::USE_IP64, true, false, false, true, true, true, false},
      {pb::FORCE_IP, true, true, true, true, false, false, false},
      {pb::FORCE_IP4, true, true, true, false, false, false, false},
      {pb::FORCE_IP6, true, true, false, true, false, false, false},
      {pb::FORCE_IP46, true, true, true, false, true, false, true},
      {pb::FORCE_IP64, true, true, false, true, true, true, false},
      {static_cast<DomainStrategy>(42), false, false, true, true, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.s));
    EXPECT_EQ(HasStrategy(r.s), r.has);
    EXPECT_EQ(ForceIP(r.s), r.force);
    EXPECT_EQ(PreferIP4(r.s), r.p4);
    EXPECT_EQ(PreferIP6(r.s), r.p6);
    EXPECT_EQ(HasFallback(r.s), r.fb);
    EXPECT_EQ(FallbackIP4(r.s), r.fb4);
    EXPECT_EQ(FallbackIP6(r.s), r.fb6);
  }
  // The first two calls gain a family order. The last two stay as they were, because a domain has
  // no IP family and USE_IP4 already names one.
  EXPECT_EQ(GetDynamicStrategy(pb::USE_IP, net::AddressFamily::IPv4), pb::USE_IP46);
  EXPECT_EQ(GetDynamicStrategy(pb::FORCE_IP, net::AddressFamily::IPv6), pb::FORCE_IP64);
  EXPECT_EQ(GetDynamicStrategy(pb::USE_IP, net::AddressFamily::Domain), pb::USE_IP);
  EXPECT_EQ(GetDynamicStrategy(pb::USE_IP4, net::AddressFamily::IPv6), pb::USE_IP4);
}

TEST(HttpHost, Validity) {
  struct Case {
    const char* request;
    const char* config;
    bool ok;
  };
  // Case and port are ignored, but a trailing dot is not stripped, so "example.com." differs. A
  // bracketed IPv6 host matches only when a port follows it.
  const Case cases[] = {
      {"Example.COM:8080", "example.com", true},
      {"example.com", "example.com", true},
      {"example.com.", "example.com", false},
      {"[::1]", "::1", false},
      {"[::1]:80", "::1", true},
      {"other.com:80", "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidHTTPHost(c.request, c.config), c.ok) << c.request;
}

TEST(TProxy, Modes) {
  EXPECT_FALSE(IsEnabled(pb::SocketConfig_TProxyMode_Off));
  EXPECT_TRUE(IsEnabled(pb::SocketConfig_TProxyMode_Redirect));
  EXPECT_EQ(TProxyModeName().at(1), "TProxy");
  EXPECT_EQ(TProxyModeValue().at("Redirect"), 2);
  ProxyConfig p;
  // A null proxy and one with an unset tag both count as having no tag.
  EXPECT_FALSE(HasTag(nullptr));
  EXPECT_FALSE(HasTag(&p));
  p.set_tag("x");
  EXPECT_TRUE(HasTag(&p));
}

}  // namespace
}  // namespace vorn::internet
