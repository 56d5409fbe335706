/*
 * Tests an outbound handler inside a real core instance, with fake protocols, DNS and multiplexing
 * in place of the network. A test makes handler configurations, lets Build create the instance and
 * manager from them, then either drives a request through Dispatch or calls the handler's Dial or
 * gateway methods directly. Results come back through several channels: how the two pipes end, the
 * error sink, the fake multiplexer's route list, and the last request the fake protocol saw. The
 * sink and the route list keep growing across requests, so tests that send several must clear them
 * or account for earlier entries.
 */
#include "vorn-core/app/proxyman/outbound/handler.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "vorn-core/app/policy/policy.h"
#include "vorn-core/app/proxyman/outbound/manager.h"
#include "vorn-core/app/stats/stats.h"
#include "vorn-core/common/net/cnc/cnc.h"
#include "vorn-core/common/net/config.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::proxyman::outbound {
namespace {

using core::testing::FakeDns;
using core::testing::OutboundByMode;

// Keeps the text of each error reported for a request. A test can thus tell a link that ended
// quietly from one whose failure was also reported, which the pipes alone don't show.
class errorSink final : public session::TrackedRequestErrorFeedback {
 public:
  void SubmitError(const base::Error& err) override { errors.push_back(err.Text()); }
  std::vector<std::string> errors;
};

// Stands for the multiplexing client and only notes that it was chosen. It neither reads nor
// closes the link, so after a multiplexed dispatch both pipes stay as they were.
class fakeMux final : public MuxClientManager {
 public:
  fakeMux(bool enabled, uint32_t concurrency) : enabled_(enabled), concurrency_(concurrency) {}
  bool Enabled() const override { return enabled_; }
  boost::asio::awaitable<base::Result<void>> Dispatch(base::Context, transport::Link) override {
    // The concurrency in the name tells two clients of one handler apart: limits 8 and 4 give
    // "mux8" and "mux4".
    Routes().push_back("mux" + std::to_string(concurrency_));
    co_return base::Ok();
  }
  // The list is shared by all instances because the handler makes its clients through the factory
  // and the tests hold no pointer to them.
  static std::vector<std::string>& Routes() {
    static std::vector<std::string> r;
    return r;
  }

 private:
  bool enabled_;
  uint32_t concurrency_;
};

// Makes a handler configuration whose fake protocol behaves as the mode says. With a null sender
// the sender settings stay unset, which differs from passing a default message.
core::OutboundHandlerConfig Out(const std::string& tag, const std::string& mode,
                                const app::proxyman::SenderConfig* sender = nullptr) {
  core::OutboundHandlerConfig c;
  c.set_tag(tag);
  core::testing::TestOutboundConfig p;
  p.set_mode(mode);
  *c.mutable_proxy_settings() = *serial::ToTypedMessage(&p);
  if (sender) *c.mutable_sender_settings() = *serial::ToTypedMessage(sender);
  return c;
}

net::Destination Dest(const std::string& host, uint16_t port, net::Network n = net::Network::TCP) {
  return net::Destination{net::ParseAddress(host), net::Port(port), n};
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The TCP transport registers its settings under "tcp"; these tests stand in for it.
    static const bool tcp = internet::RegisterProtocolConfigCreator("tcp", [] {
                              return std::make_unique<internet::ProxyConfig>();
                            }).has_value();
    (void)tcp;
    core::testing::RegisterTestCreators();
    RegisterAll();
    // Installed anew for each test, since one test replaces the factory with null and the setting
    // outlives the fixture.
    SetMuxClientFactory([](bool enabled, std::shared_ptr<proxy::Outbound>, std::shared_ptr<internet::Dialer>,
                           MuxStrategy s) { return std::make_shared<fakeMux>(enabled, s.MaxConcurrency); });
    fakeMux::Routes().clear();
  }

  // An instance with the given outbound handlers and the fake DNS client.
  void Build(const std::vector<core::OutboundHandlerConfig>& outs, bool counted = false) {
    core::Config config;
    // Traffic counters need both features: the policy that asks for outbound counting and the
    // stats manager that holds the counters.
    if (counted) {
      app::policy::RegisterAll();
      app::stats::RegisterAll();
      app::policy::Config pc;
      pc.mutable_system()->mutable_stats()->set_outbound_uplink(true);
      pc.mutable_system()->mutable_stats()->set_outbound_downlink(true);
      core::testing::AddApp(config, pc);
      app::stats::Config sc;
      core::testing::AddApp(config, sc);
    }
    app::proxyman::OutboundConfig oc;
    core::testing::AddApp(config, oc);
    for (const auto& o : outs) *config.add_outbound() = o;
    auto v = core::New(config);
    // A failed assertion leaves only Build, not the calling test, so the members below would then
    // keep their earlier values.
    ASSERT_TRUE(v) << v.error().Text();
    instance = *v;
    manager = std::dynamic_pointer_cast<vorn::outbound::Manager>(instance->GetFeature(vorn::outbound::ManagerType()));
    // Comes last because chained dials look up their handlers in the manager found just above.
    internet::InitSystemDialer(dns, core::OutboundsForDialPath(manager));
  }

  // Gives null for an unknown tag as well as for a handler of another class, because the cast
  // passes null through.
  std::shared_ptr<Handler> Get(const std::string& tag) {
    return std::dynamic_pointer_cast<Handler>(manager->GetHandler(tag));
  }

  // With read set to false both fields keep their defaults, which then mean "not looked at" rather
  // than "no error".
  struct Outcome {
    std::optional<base::Error> downlink;  // what the inbound side reads after Dispatch
    bool uplinkInterrupted = false;
  };

  // Runs Dispatch of the handler for one request and reports how the link was ended.
  Outcome Dispatch(const std::string& tag, net::Destination target, std::shared_ptr<session::Content> content = nullptr,
                   net::Destination original = {}, bool read = true) {
    auto record = std::make_shared<session::Outbound>();
    record->Target = target;
    // Without a valid original target the record looks like a request whose destination was not
    // rewritten on the way in.
    record->OriginalTarget = original.IsValid() ? original : target;
    base::Context ctx = session::ContextWithOutbounds(base::Context::Background(), {record});
    ctx = session::ContextWithTrackedRequestErrorFeedback(ctx, sink);
    if (content) ctx = session::ContextWithContent(ctx, content);
    // The handler gets the reading end of the uplink and the writing end of the downlink; the test
    // keeps the opposite ends and plays the inbound side.
    auto [upReader, upWriter] = pipe::New();
    auto [downReader, downWriter] = pipe::New();
    transport::Link link{upReader, downWriter};
    auto h = manager->GetHandler(tag);
    EXPECT_TRUE(base::testkit::RunCo(loop_, h->Dispatch(ctx, link)));
    Outcome out;
    // Read back from the record, not from the argument, because resolution replaces the domain in
    // the record with the chosen address.
    lastTarget = record->Target;
    // The fake multiplexer leaves the link open, so a read from the downlink would wait for data
    // that doesn't come.
    if (!read) return out;
    auto got = base::testkit::RunCo(loop_, downReader->ReadMultiBuffer());
    if (got) out.downlink = got->err;
    buf::MultiBuffer mb;
    // One byte is enough as a probe: writing it fails when the handler has interrupted the uplink.
    const uint8_t one[1] = {1};
    buf::MergeBytes(mb, one);
    auto wrote = base::testkit::RunCo(loop_, upWriter->WriteMultiBuffer(std::move(mb)));
    // The outer result says whether the coroutine finished on the loop, the inner one whether the
    // write worked. Only a finished write that failed counts as an interruption.
    out.uplinkInterrupted = wrote && !*wrote;
    return out;
  }

  // Everything runs on the test loop: the handlers, their protocols and the pipes between.
  base::testkit::Loop loop_;
  std::shared_ptr<FakeDns> dns = std::make_shared<FakeDns>();
  std::shared_ptr<core::Instance> instance;
  std::shared_ptr<vorn::outbound::Manager> manager;
  std::shared_ptr<errorSink> sink = std::make_shared<errorSink>();
  net::Destination lastTarget;
};

// A missing error matches no kind, so callers needn't check the optional first.
bool IsKind(const std::optional<base::Error>& e, base::ErrorKind k) { return e && e->Is(k); }

// Success, end of file and cancellation all look like a normal end to the inbound side. A closed
// pipe interrupts the downlink without a report, and only a real failure both interrupts it and
// reaches the sink.
TEST_F(HandlerTest, ProtocolEndDecidesHowTheLinkEnds) {
  struct Case {
    std::string mode;
    base::ErrorKind downlink;
    bool reported;
  };
  const Case cases[] = {
      {"ok", base::ErrorKind::kEndOfStream, false},        {"eof", base::ErrorKind::kEndOfStream, false},
      {"cancelled", base::ErrorKind::kEndOfStream, false}, {"closed", base::ErrorKind::kClosedPipe, false},
      {"fail", base::ErrorKind::kClosedPipe, true},
  };
  std::vector<core::OutboundHandlerConfig> outs;
  // The mode also serves as the tag, so one instance covers all the cases.
  for (const auto& c : cases) outs.push_back(Out(c.mode, c.mode));
  Build(outs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    sink->errors.clear();
    const Outcome o = Dispatch(c.mode, Dest("192.0.2.1", 80));
    EXPECT_TRUE(IsKind(o.downlink, c.downlink)) << (o.downlink ? o.downlink->Text() : "no error");
    // The uplink is interrupted even after success, so an inbound writer isn't left feeding a
    // request that has ended.
    EXPECT_TRUE(o.uplinkInterrupted);
    // Asserted rather than expected, because the first element is read next.
    ASSERT_EQ(sink->errors.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_NE(sink->errors[0].find("failed to process outbound traffic"), std::string::npos);
    }
  }
}

// The steps build on each other: the fake DNS starts without answers, so the failing lookups come
// first, and later steps add names and clear the list of questions.
TEST_F(HandlerTest, TargetStrategy) {
  auto sender = [](internet::DomainStrategy s) {
    app::proxyman::SenderConfig c;
    c.set_target_strategy(s);
    return c;
  };
  const auto useIP = sender(transport::internet::USE_IP);
  const auto forceIP4 = sender(transport::internet::FORCE_IP4);
  // The two handlers use different modes because the fake protocol's records are looked up by
  // mode; sharing one would mix their counts.
  Build({Out("use", "ok", &useIP), Out("force", "eof", &forceIP4)});

  // USE_IP with a failing lookup dispatches the domain unchanged.
  Dispatch("use", Dest("nowhere.test", 443));
  EXPECT_EQ(OutboundByMode("ok")->Last().processed, 1);
  EXPECT_EQ(OutboundByMode("ok")->Last().target.Address.Domain(), "nowhere.test");

  // FORCE_IP4 with a failing lookup ends the link before the protocol runs.
  const Outcome o = Dispatch("force", Dest("nowhere.test", 443));
  EXPECT_EQ(OutboundByMode("eof")->Last().processed, 0);
  EXPECT_TRUE(IsKind(o.downlink, base::ErrorKind::kClosedPipe));
  EXPECT_TRUE(o.uplinkInterrupted);
  // The sink wasn't cleared after the first dispatch, so a size of one also shows that the failed
  // USE_IP lookup was not reported.
  ASSERT_EQ(sink->errors.size(), 1u);
  EXPECT_NE(sink->errors[0].find("failed to resolve ip for target nowhere.test"), std::string::npos);

  // One answer is always taken.
  dns->answers["one.test"] = {net::ParseAddress("198.51.100.9")};
  Dispatch("use", Dest("one.test", 443));
  EXPECT_EQ(lastTarget.Address.String(), "198.51.100.9");

  // A content record that skips resolution prevents the lookup.
  dns->asked.clear();
  auto content = std::make_shared<session::Content>();
  content->SkipDNSResolve = true;
  Dispatch("use", Dest("one.test", 443), content);
  EXPECT_TRUE(dns->asked.empty());
  EXPECT_EQ(lastTarget.Address.Domain(), "one.test");

  // UDP whose original target is IPv6: USE_IP asks for IPv6 first (USE_IP64).
  dns->asked.clear();
  dns->answers["six.test"] = {net::ParseAddress("2001:db8::5")};
  Dispatch("use", Dest("six.test", 53, net::Network::UDP), nullptr, Dest("2001:db8::1", 53, net::Network::UDP));
  ASSERT_FALSE(dns->asked.empty());
  // The first question asks for IPv6 alone. A lookup for both families at once would fail one of
  // these two checks.
  EXPECT_TRUE(dns->asked[0].IPv6Enable);
  EXPECT_FALSE(dns->asked[0].IPv4Enable);
  EXPECT_EQ(lastTarget.Address, net::ParseAddress("2001:db8::5"));
}

// A concurrency of 0 becomes 8 and -1 turns multiplexing off for TCP. For UDP, an xudp of 0
// follows the main client, -1 goes direct and 4 uses a client of its own. The udp443 word applies
// only to UDP on port 443: with {8, 4, "reject"} the UDP request is refused, while TCP to the same
// port still takes mux8.
TEST_F(HandlerTest, MultiplexingRoutes) {
  struct Case {
    int concurrency;
    int xudp;
    std::string udp443;
    net::Destination dest;
    std::string want;  // "mux<n>", "direct" or "reject"
  };
  const auto tcp80 = Dest("192.0.2.1", 80);
  const auto tcp443 = Dest("192.0.2.1", 443);
  const auto udp53 = Dest("192.0.2.1", 53, net::Network::UDP);
  const auto udp443 = Dest("192.0.2.1", 443, net::Network::UDP);
  const Case cases[] = {
      {0, 0, "", tcp80, "mux8"},        {0, 0, "", udp53, "mux8"},        {-1, 0, "", tcp80, "direct"},
      {-1, 0, "", udp53, "direct"},     {-1, 4, "", udp53, "mux4"},       {-1, 4, "", tcp80, "direct"},
      {8, -1, "", udp53, "direct"},     {8, -1, "", tcp80, "mux8"},       {8, 4, "reject", udp443, "reject"},
      {8, 4, "reject", tcp443, "mux8"}, {8, 4, "skip", udp443, "direct"}, {8, 4, "", udp443, "mux4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.concurrency) + "/" + std::to_string(c.xudp) + "/" + c.udp443 + " " + c.dest.String());
    app::proxyman::SenderConfig s;
    auto* m = s.mutable_multiplex_settings();
    m->set_enabled(true);
    m->set_concurrency(c.concurrency);
    m->set_xudpconcurrency(c.xudp);
    m->set_xudpproxyudp443(c.udp443);
    // The settings are given when the handler is made, so each case needs a new instance.
    Build({Out("m", "ok", &s)});
    fakeMux::Routes().clear();
    sink->errors.clear();
    // The pipes are read only for direct and rejected cases, since the fake multiplexer would
    // leave the read waiting.
    const Outcome o = Dispatch("m", c.dest, nullptr, {}, c.want != "mux4" && c.want != "mux8");
    std::string got = "direct";
    if (!fakeMux::Routes().empty()) got = fakeMux::Routes()[0];
    // Checked last so that an error wins over a recorded route.
    if (!sink->errors.empty()) got = "reject";
    EXPECT_EQ(got, c.want);
    // The protocol must run only on the direct route; a multiplexed or rejected request must not
    // reach it as well.
    EXPECT_EQ(OutboundByMode("ok")->Last().processed, got == "direct" ? 1 : 0);
    if (c.want == "reject") {
      EXPECT_NE(sink->errors[0].find("failed to process mux outbound traffic"), std::string::npos);
      EXPECT_NE(sink->errors[0].find("XUDP rejected UDP/443 traffic"), std::string::npos);
      EXPECT_TRUE(IsKind(o.downlink, base::ErrorKind::kClosedPipe));
    }
  }
}

// The settings a handler reports are those in effect, not those configured, so the default shows
// up when they are parsed back.
TEST_F(HandlerTest, ConcurrencyZeroIsWrittenBackAsEight) {
  app::proxyman::SenderConfig s;
  s.mutable_multiplex_settings()->set_enabled(true);
  Build({Out("m", "ok", &s), Out("plain", "eof")});
  auto tm = Get("m")->SenderSettings();
  app::proxyman::SenderConfig back;
  ASSERT_TRUE(back.ParseFromString(tm->value()));
  EXPECT_EQ(back.multiplex_settings().concurrency(), 8);
  auto empty = Get("plain")->SenderSettings();
  EXPECT_EQ(empty->type(), "vorn.app.proxyman.SenderConfig");
  // A handler made without sender settings still reports a typed message, with an empty body, so
  // callers get a type name instead of null.
  EXPECT_TRUE(empty->value().empty());
  EXPECT_EQ(Get("plain")->ProxySettings()->type(), "vorn.core.testing.TestOutboundConfig");
  EXPECT_TRUE(!Get("plain")->DestIpAddress().has_value());
}

// The missing factory has to show up when the instance is made, not at the first request. Build
// can't be used here because it asserts success.
TEST_F(HandlerTest, EnabledMuxWithoutAFactoryCannotBeMade) {
  SetMuxClientFactory(nullptr);
  app::proxyman::SenderConfig s;
  s.mutable_multiplex_settings()->set_enabled(true);
  core::Config config;
  app::proxyman::OutboundConfig oc;
  core::testing::AddApp(config, oc);
  *config.add_outbound() = Out("m", "ok", &s);
  EXPECT_FALSE(core::New(config));
}

TEST_F(HandlerTest, ChainingThroughAnotherHandler) {
  app::proxyman::SenderConfig toNowhere;
  toNowhere.mutable_proxy_settings()->set_tag("nope");
  app::proxyman::SenderConfig toB;
  toB.mutable_proxy_settings()->set_tag("b");
  Build({Out("a", "dial", &toNowhere), Out("b", "eof"), Out("c", "relay-unused", &toB)});

  Dispatch("a", Dest("192.0.2.1", 80));
  auto seen = OutboundByMode("dial")->Last();
  // The failed lookup of tag "nope" appears as the error of the protocol's own dial, so the chain
  // is resolved at dial time and Build succeeds without that handler.
  ASSERT_TRUE(seen.dialError);
  EXPECT_NE(seen.dialError->Text().find("failed to get outbound handler with tag: nope"), std::string::npos);

  // A chained dial hands a new outbound record to "b" and leaves the caller's connection unset.
  auto record = std::make_shared<session::Outbound>();
  record->Target = Dest("192.0.2.1", 80);
  const base::Context ctx = session::ContextWithOutbounds(base::Context::Background(), {record});
  // Dial is called directly, so the protocol of "c" takes no part and its mode doesn't matter.
  auto conn = base::testkit::RunCo(loop_, Get("c")->Dial(ctx, Dest("203.0.113.5", 8443)));
  ASSERT_TRUE(conn && *conn);
  loop_.RunUntilIdle();  // "b" serves the chained connection on a task of its own
  EXPECT_EQ(OutboundByMode("eof")->Last().processed, 1);
  auto b = OutboundByMode("eof")->Last();
  ASSERT_EQ(b.outbounds.size(), 2u);
  EXPECT_EQ(b.outbounds[1]->Tag, "b");
  EXPECT_EQ(b.outbounds[1]->Target, Dest("203.0.113.5", 8443));
  EXPECT_EQ(record->Conn, nullptr);
  (**conn)->Close();
}

// Dialing through "b" gives a connection without a real socket, so the bytes written can be
// compared exactly with the counter.
TEST_F(HandlerTest, TaggedHandlersCountTheirTrafficWhenThePolicyAsks) {
  app::proxyman::SenderConfig toB;
  toB.mutable_proxy_settings()->set_tag("b");
  Build({Out("b", "hold"), Out("c", "relay-unused", &toB), Out("", "ok")}, true);
  auto sm = std::dynamic_pointer_cast<vorn::stats::Manager>(instance->GetFeature(vorn::stats::ManagerType()));
  ASSERT_TRUE(sm);
  auto up = sm->GetCounter("outbound>>>c>>>traffic>>>uplink");
  ASSERT_TRUE(up);
  EXPECT_TRUE(sm->GetCounter("outbound>>>c>>>traffic>>>downlink"));
  // Counter names are built from the tag; an empty tag would leave nothing between the separators,
  // and no such counter may exist.
  EXPECT_FALSE(sm->GetCounter("outbound>>>>>>traffic>>>uplink"));

  const base::Context ctx =
      session::ContextWithOutbounds(base::Context::Background(), {std::make_shared<session::Outbound>()});
  auto conn = base::testkit::RunCo(loop_, Get("c")->Dial(ctx, Dest("203.0.113.5", 80)));
  ASSERT_TRUE(conn && *conn);
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  base::ConnPtr c = **conn;
  auto wrote = base::testkit::RunCo(loop_, c->Write(ctx, bytes));
  ASSERT_TRUE(wrote && *wrote);
  // The five bytes written count as uplink of "c", the handler that was dialed.
  EXPECT_EQ(up->Value(), 5);
  c->Close();
}

// The via setting is either an address or one of the words "origin" and "srcip", which take the
// inbound's local or source address.
TEST_F(HandlerTest, SendThroughAddress) {
  auto mk = [](const std::string& via, const std::string& cidr = "") {
    app::proxyman::SenderConfig s;
    *s.mutable_via() = net::NewIPOrDomain(net::ParseAddress(via));
    s.set_via_cidr(cidr);
    return s;
  };
  const auto ip = mk("192.0.2.7");
  const auto cidr32 = mk("192.0.2.7", "32");
  const auto cidr24 = mk("192.0.2.7", "24");
  const auto origin = mk("origin");
  const auto srcip = mk("srcip");
  Build({Out("ip", "ok", &ip), Out("c32", "ok", &cidr32), Out("c24", "ok", &cidr24), Out("origin", "ok", &origin),
         Out("srcip", "ok", &srcip), Out("none", "ok")});

  auto inbound = std::make_shared<session::Inbound>();
  inbound->Local = Dest("10.0.0.1", 1080);
  inbound->Source = Dest("10.0.0.2", 50000);
  auto domainLocal = std::make_shared<session::Inbound>();
  // A domain can't serve as a sending address, so this inbound must leave the gateway unset.
  domainLocal->Local = Dest("local.test", 1080);
  const base::Context none;
  const base::Context withIn = session::ContextWithInbound(none, inbound);
  const base::Context withDomain = session::ContextWithInbound(none, domainLocal);

  struct Case {
    std::string tag;
    base::Context ctx;
    std::string preset;
    std::string want;  // "" for unset
  };
  const Case cases[] = {
      {"ip", none, "", "192.0.2.7"},
      {"c32", none, "", "192.0.2.7"},
      {"origin", withIn, "", "10.0.0.1"},
      {"srcip", withIn, "", "10.0.0.2"},
      {"origin", none, "", ""},
      {"origin", withDomain, "", ""},
      {"ip", none, "198.51.100.1", "198.51.100.1"},
      {"none", none, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag + " " + c.want);
    session::Outbound record;
    if (!c.preset.empty()) record.Gateway = net::ParseAddress(c.preset);
    Get(c.tag)->SetOutboundGateway(c.ctx, record);
    EXPECT_EQ(record.Gateway.Empty() ? "" : record.Gateway.String(), c.want);
  }
  // The address under a /24 is random, so it has no place in the table. Repeated draws check that
  // the first three octets stay fixed.
  for (int i = 0; i < 64; ++i) {
    session::Outbound record;
    Get("c24")->SetOutboundGateway(none, record);
    ASSERT_TRUE(record.Gateway.String().starts_with("192.0.2.")) << record.Gateway.String();
  }
}

TEST(ParseRandomIP, StaysInsideThePrefixAndRefusesBadOnes) {
  for (int i = 0; i < 200; ++i) {
    // A /120 leaves the last 8 bits free, so each result lies between 2001:db8::0 and
    // 2001:db8::ff. The text form puts IPv6 in brackets.
    auto a = ParseRandomIP(net::ParseAddress("2001:db8::1"), "120");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->String().starts_with("[2001:db8::")) << a->String();
    // A /30 leaves 2 bits free. The last octet 7 is binary 111; with its low two bits cleared it
    // is 4, so results run from 4 to 7.
    auto b = ParseRandomIP(net::ParseAddress("192.0.2.7"), "30");
    ASSERT_TRUE(b);
    const uint8_t last = b->IP()[3];
    ASSERT_GE(last, 4);
    ASSERT_LE(last, 7);
  }
  // With prefix 0 every bit is random, yet the result must remain an IPv4 address.
  EXPECT_EQ(ParseRandomIP(net::ParseAddress("192.0.2.7"), "0")->Family(), net::AddressFamily::IPv4);
  // IPv4 has 32 bits, so 33 is too long; text that isn't a number, an empty string and a negative
  // number are refused too.
  for (const char* bad : {"33", "x", "", "-1"}) EXPECT_FALSE(ParseRandomIP(net::ParseAddress("192.0.2.7"), bad)) << bad;
  EXPECT_FALSE(ParseRandomIP(net::ParseAddress("example.com"), "24"));
}

}  // namespace
}  // namespace vorn::proxyman::outbound
