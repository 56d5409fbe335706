/*
 * Tests two layers of inbound handling: handlers made from settings, and the manager that keeps
 * handlers by tag. The handler tests build a core instance, pass settings through NewHandler and
 * inspect the resulting workers and context values; apart from one handler with no workers, they
 * start none, so port numbers such as 1000 are never opened. Most manager tests replace real
 * handlers with a fake that writes its starts and closes to a log, which makes the order of calls
 * the thing compared. The last test joins both layers by letting the core instance create its
 * handlers from its own configuration.
 */
#include "vorn-core/app/proxyman/inbound/handler.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"

#include "vorn-core/app/proxyman/inbound/manager.h"
#include "vorn-core/app/proxyman/inbound/testing/fakes.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/common/net/config.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/transport/internet/config.h"

namespace vorn::proxyman::inbound {
namespace {

using app::proxyman::ReceiverConfig;
using testing::TestInboundConfig;
namespace pbnet = ::vorn::common::net;

// An empty network list gives a protocol that serves no network, which the tests use for handlers
// that must have no worker.
TestInboundConfig Proto(std::vector<pbnet::Network> networks, std::string name = "p", std::string mode = "echo") {
  TestInboundConfig c;
  for (auto n : networks) c.add_network(n);
  c.set_mode(std::move(mode));
  c.set_name(std::move(name));
  return c;
}

// An instance with the manager feature and a dispatcher, for handlers to be made in.
std::shared_ptr<core::Instance> MakeInstance() {
  // The creators are registered before core::New, which needs them to make the features listed in
  // the config. Every test may come through here again, since a repeated RegisterAll does nothing.
  testing::RegisterTestParts();
  core::testing::RegisterTestCreators();
  RegisterAll();
  outbound::RegisterAll();
  core::Config config;
  core::testing::AddApp(config, app::proxyman::InboundConfig());
  core::testing::AddApp(config, app::proxyman::OutboundConfig());
  core::testing::AddApp(config, core::testing::Feature("d", "dispatcher"));
  auto v = core::New(config);
  // EXPECT is used because the fatal ASSERT macros only work in functions returning void. A
  // failure therefore yields null, and callers stop on their own ASSERT_TRUE(v). The error is read
  // only when there is one.
  EXPECT_TRUE(v) << (v ? "" : v.error().Text());
  return v ? *v : nullptr;
}

// The proxy settings are taken as the base message type, so Refusals can pass settings that do not
// belong to an inbound protocol at all.
core::InboundHandlerConfig HandlerConfig(const std::string& tag, const ReceiverConfig& r,
                                         const google::protobuf::Message& proxy) {
  core::InboundHandlerConfig c;
  c.set_tag(tag);
  *c.mutable_receiver_settings() = *serial::ToTypedMessage(&r);
  *c.mutable_proxy_settings() = *serial::ToTypedMessage(&proxy);
  return c;
}

base::Result<std::shared_ptr<AlwaysOnInboundHandler>> Make(const std::shared_ptr<core::Instance>& v,
                                                           const ReceiverConfig& r, const TestInboundConfig& p,
                                                           const std::string& tag = "in") {
  // NewHandler requires the core instance in its context, and toContext puts it there. The cast
  // back to the concrete class gives the tests access to Workers() and Context().
  auto h = NewHandler(core::toContext(v->BaseContext(), v), HandlerConfig(tag, r, p));
  if (!h) return base::Fail(h.error());
  return std::dynamic_pointer_cast<AlwaysOnInboundHandler>(*h);
}

// "tcp:1000" for each worker, in order.
std::vector<std::string> Describe(const AlwaysOnInboundHandler& h) {
  std::vector<std::string> out;
  for (const auto& w : h.Workers()) {
    // A worker of none of the three classes appears as "?", so a wrong kind shows up in the
    // comparison rather than passing unnoticed.
    std::string kind = dynamic_cast<tcpWorker*>(w.get())   ? "tcp"
                       : dynamic_cast<udpWorker*>(w.get()) ? "udp"
                       : dynamic_cast<dsWorker*>(w.get())  ? "unix"
                                                           : "?";
    out.push_back(kind + ":" + w->Port().String());
  }
  return out;
}

// Ranges keep the order given and are not checked, so a reversed pair such as {1002, 1000} reaches
// the handler as it stands.
ReceiverConfig Ports(std::vector<std::pair<uint32_t, uint32_t>> ranges) {
  ReceiverConfig r;
  auto* pl = r.mutable_port_list();
  for (auto [from, to] : ranges) {
    auto* range = pl->add_range();
    range->set_from(from);
    range->set_to(to);
  }
  return r;
}

// Checks which workers the settings produce and in what order. The port is the outer loop and the
// network the inner one: 1000-1002 with TCP and UDP gives tcp:1000, udp:1000, then tcp:1001 and so
// on, six in all. Ranges are served in the order listed, not sorted, so {7,7},{5,6} gives 7, 5, 6.
TEST(InboundHandlerTest, WorkersInCreationOrder) {
  auto v = MakeInstance();
  ASSERT_TRUE(v);
  const auto tcpUdp = {pbnet::TCP, pbnet::UDP};
  struct Case {
    const char* name;
    ReceiverConfig receiver;
    TestInboundConfig proto;
    std::vector<std::string> want;
  };
  ReceiverConfig unixOnly;
  // The socket path travels in the domain field of the listen address. With no port list set, this
  // makes a single Unix worker whose port reads 0, even though the protocol also names TCP.
  unixOnly.mutable_listen()->set_domain("/tmp/in.sock");
  const Case cases[] = {
      {"range over tcp and udp",
       Ports({{1000, 1002}}),
       Proto(tcpUdp),
       {"tcp:1000", "udp:1000", "tcp:1001", "udp:1001", "tcp:1002", "udp:1002"}},
      {"two ranges, udp only", Ports({{7, 7}, {5, 6}}), Proto({pbnet::UDP}), {"udp:7", "udp:5", "udp:6"}},
      {"from above to", Ports({{1002, 1000}}), Proto(tcpUdp), {}},
      {"port list with unix", Ports({{1, 1}}), Proto({pbnet::UNIX}), {}},
      {"unix without a port list", unixOnly, Proto({pbnet::UNIX, pbnet::TCP}), {"unix:0"}},
      {"no network, no port list", ReceiverConfig(), Proto({}), {}},
  };
  // All cases share one instance. Equal tags do not collide because NewHandler only makes a
  // handler; nothing here adds it to the manager.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Make(v, c.receiver, c.proto);
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(Describe(**h), c.want);
  }
  // The TUN-like handler: no worker, and its start and close succeed.
  auto none = Make(v, ReceiverConfig(), Proto({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->Start());
  EXPECT_TRUE((*none)->Close());
  EXPECT_TRUE(base::testkit::Await(v->Close()));
}

// Checks the values handed to a worker and to the handler's context, first with plain settings and
// then with receive_original_destination set.
TEST(InboundHandlerTest, AddressTagAndSocketSettings) {
  auto v = MakeInstance();
  ASSERT_TRUE(v);
  auto plain = Make(v, Ports({{1080, 1080}}), Proto({pbnet::TCP}), "socks-in");
  ASSERT_TRUE(plain);
  // at(0) throws if no worker was made, which fails the test instead of reading past the end of an
  // empty vector.
  auto* w = dynamic_cast<tcpWorker*>((*plain)->Workers().at(0).get());
  ASSERT_TRUE(w);
  // No listen address was configured, so the worker falls back to the unspecified IPv4 address,
  // 0.0.0.0.
  EXPECT_EQ(w->Address(), net::UnspecifiedIPv4);
  EXPECT_EQ(w->Settings().tag, "socks-in");
  // The worker must hand connections to the mux server rather than straight to the core's
  // dispatcher.
  EXPECT_TRUE(std::dynamic_pointer_cast<mux::Server>(w->Settings().dispatcher));
  EXPECT_EQ(session::InboundFromContext((*plain)->Context())->Tag, "socks-in");
  // Passes both when there are no socket settings and when they exist with tproxy left at 0; only
  // a transparent mode that nobody asked for fails.
  EXPECT_FALSE(w->Settings().stream->SocketSettings && w->Settings().stream->SocketSettings->tproxy() != 0);

  // receive_original_destination: Off becomes Redirect, TProxy stays.
  struct Case {
    internet::SocketConfig::TProxyMode given;
    bool hasSocket;
    internet::SocketConfig::TProxyMode want;
  };
  const Case cases[] = {{internet::SocketConfig::Off, false, internet::SocketConfig::Redirect},
                        {internet::SocketConfig::Off, true, internet::SocketConfig::Redirect},
                        {internet::SocketConfig::TProxy, true, internet::SocketConfig::TProxy}};
  for (const auto& c : cases) {
    ReceiverConfig r = Ports({{1080, 1080}});
    r.set_receive_original_destination(true);
    // Without this branch the receiver carries no socket settings, so the handler has to create
    // them to hold the Redirect mode; `given` plays no part in that case. The mark of 7 shows that
    // settings already present are kept when the mode changes.
    if (c.hasSocket) {
      r.mutable_stream_settings()->mutable_socket_settings()->set_tproxy(c.given);
      r.mutable_stream_settings()->mutable_socket_settings()->set_mark(7);
    }
    auto h = Make(v, r, Proto({pbnet::TCP}));
    ASSERT_TRUE(h) << h.error().Text();
    auto* tw = dynamic_cast<tcpWorker*>((*h)->Workers().at(0).get());
    ASSERT_TRUE(tw && tw->Settings().stream->SocketSettings);
    EXPECT_EQ(tw->Settings().stream->SocketSettings->tproxy(), c.want);
    EXPECT_TRUE(tw->Settings().stream->SocketSettings->receive_original_dest_address());
    auto so = session::SockoptFromContext((*h)->Context());
    // A missing sockopt and one with mark 0 count as the same result, so the case without
    // configured socket settings expects 0 either way.
    EXPECT_EQ(so ? so->Mark : 0, c.hasSocket ? 7 : 0);
  }
  EXPECT_TRUE(base::testkit::Await(v->Close()));
}

// Follows the sniffing settings from the receiver config into the session content of the handler's
// context.
TEST(InboundHandlerTest, SniffingSettingsReachTheContent) {
  auto v = MakeInstance();
  ASSERT_TRUE(v);
  ReceiverConfig r = Ports({{1, 1}});
  auto* s = r.mutable_sniffing_settings();
  s->set_enabled(true);
  s->add_destination_override("tls");
  s->add_domains_excluded("example.com");
  s->set_route_only(true);
  auto h = Make(v, r, Proto({pbnet::TCP}));
  ASSERT_TRUE(h);
  auto content = session::ContentFromContext((*h)->Context());
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->SniffingRequest.Enabled);
  EXPECT_EQ(content->SniffingRequest.OverrideDestinationForProtocol, std::vector<std::string>{"tls"});
  EXPECT_EQ(content->SniffingRequest.ExcludeForDomain, std::vector<std::string>{"example.com"});
  EXPECT_TRUE(content->SniffingRequest.RouteOnly);
  // metadata_only was never set, so it must stay false while its neighbour RouteOnly is true; a
  // mix-up of the two flags would show here.
  EXPECT_FALSE(content->SniffingRequest.MetadataOnly);
  EXPECT_TRUE(base::testkit::Await(v->Close()));
}

// The allowed network in the context follows the transport, not the protocol: the protocol serves
// TCP in both handlers, yet the splithttp one reports UDP and the plain one Unknown.
TEST(InboundHandlerTest, SplitHttpAllowsOnlyUdp) {
  auto v = MakeInstance();
  ASSERT_TRUE(v);
  (void)internet::RegisterProtocolConfigCreator("splithttp", [] { return std::make_unique<internet::ProxyConfig>(); });
  ReceiverConfig r = Ports({{1, 1}});
  r.mutable_stream_settings()->set_protocol_name("splithttp");
  auto h = Make(v, r, Proto({pbnet::TCP}));
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(session::AllowedNetworkFromContext((*h)->Context()), net::Network::UDP);
  auto plain = Make(v, Ports({{1, 1}}), Proto({pbnet::TCP}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(session::AllowedNetworkFromContext((*plain)->Context()), net::Network::Unknown);
  EXPECT_TRUE(base::testkit::Await(v->Close()));
}

// Each refusal is provoked by one wrong part in an otherwise usable config, and the text is
// matched so that a failure for some other reason does not count.
TEST(InboundHandlerTest, Refusals) {
  auto v = MakeInstance();
  ASSERT_TRUE(v);
  const base::Context ctx = core::toContext(v->BaseContext(), v);
  // Receiver settings of another type.
  auto wrong = HandlerConfig("x", ReceiverConfig(), Proto({}));
  // A named object is needed because ToTypedMessage takes the address of the message.
  const TestInboundConfig notReceiver = Proto({});
  *wrong.mutable_receiver_settings() = *serial::ToTypedMessage(&notReceiver);
  auto r1 = NewHandler(ctx, wrong);
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error().Text().find("not a ReceiverConfig"), std::string::npos);
  // Protocol settings that make no inbound.
  auto r2 = NewHandler(ctx, HandlerConfig("x", ReceiverConfig(), core::testing::Feature("f", "1")));
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().Text().find("not an inbound proxy."), std::string::npos);
  // Stream settings of a transport nobody registered.
  ReceiverConfig bad = Ports({{1, 1}});
  bad.mutable_stream_settings()->set_protocol_name("nonesuch");
  auto r3 = NewHandler(ctx, HandlerConfig("x", bad, Proto({pbnet::TCP})));
  ASSERT_FALSE(r3);
  EXPECT_NE(r3.error().Text().find("failed to parse stream config"), std::string::npos);
  EXPECT_TRUE(base::testkit::Await(v->Close()));
}

// A handler that records its starts and closes.
class FakeHandler final : public vorn::inbound::Handler {
 public:
  // The flags come in the order start, close, so `false, true` makes a handler that starts well
  // and fails on close.
  FakeHandler(std::string tag, std::vector<std::string>* log, bool failStart = false, bool failClose = false)
      : tag_(std::move(tag)), log_(log), failStart_(failStart), failClose_(failClose) {}
  std::unique_ptr<serial::TypedMessage> ProxySettings() const override { return nullptr; }
  std::unique_ptr<serial::TypedMessage> ReceiverSettings() const override { return nullptr; }
  base::Result<void> Start() override {
    // The call is logged before the failure is returned, so a failed start or close still appears
    // in the log.
    log_->push_back("start:" + tag_);
    if (failStart_) return base::Fail(base::Error::New("start " + tag_));
    return base::Ok();
  }
  base::Result<void> Close() override {
    log_->push_back("close:" + tag_);
    // The brackets mark where one error ends, which lets StartAndCloseOrder check that two close
    // errors were joined in order.
    if (failClose_) return base::Fail(base::Error::New("[close " + tag_ + "]"));
    return base::Ok();
  }
  std::string Tag() const override { return tag_; }

 private:
  std::string tag_;
  // Not owned. The tests declare the log before the manager, so it is destroyed after the handlers
  // that point to it.
  std::vector<std::string>* log_;
  bool failStart_, failClose_;
};

// Covers how the manager stores handlers while it is not running: tags are unique, lookups of
// unknown tags fail, and removal closes the handler.
TEST(InboundManagerTest, TagsListsAndRemoval) {
  std::vector<std::string> log;
  auto m = New();
  const base::Context ctx;
  ASSERT_TRUE(m->AddHandler(ctx, std::make_shared<FakeHandler>("b", &log)));
  ASSERT_TRUE(m->AddHandler(ctx, std::make_shared<FakeHandler>("", &log)));
  ASSERT_TRUE(m->AddHandler(ctx, std::make_shared<FakeHandler>("a", &log)));
  // The second "a" is refused and the first one stays, as the lookup further down confirms.
  auto dup = m->AddHandler(ctx, std::make_shared<FakeHandler>("a", &log));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Text().find("existing tag found: a"), std::string::npos);

  std::vector<std::string> listed;
  for (const auto& h : m->ListHandlers(ctx)) listed.push_back(h->Tag());
  // Added as b, untagged, a, but listed with the untagged handler first and the others sorted by
  // tag.
  EXPECT_EQ(listed, (std::vector<std::string>{"", "a", "b"}));

  auto missing = m->GetHandler(ctx, "zz");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("handler not found: zz"), std::string::npos);
  ASSERT_TRUE(m->GetHandler(ctx, "a"));

  // An empty tag is refused just like an unknown one, although an untagged handler is present: it
  // cannot be removed by its empty tag.
  for (const char* tag : {"", "zz"}) {
    auto r = m->RemoveHandler(ctx, tag);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), common::ErrUndecided().Text());
  }
  // Adding, refusing a duplicate and failing to remove have neither started nor closed a handler
  // up to this point.
  EXPECT_TRUE(log.empty());
  ASSERT_TRUE(m->RemoveHandler(ctx, "a"));
  EXPECT_EQ(log, std::vector<std::string>{"close:a"});
  EXPECT_FALSE(m->GetHandler(ctx, "a"));
}

// Checks the order of starts and closes and what a failure does to the rest: a failed start ends
// the run, a failed close does not.
TEST(InboundManagerTest, StartAndCloseOrder) {
  std::vector<std::string> log;
  auto m = New();
  const base::Context ctx;
  ASSERT_TRUE(m->AddHandler(ctx, std::make_shared<FakeHandler>("", &log, false, true)));
  ASSERT_TRUE(m->AddHandler(ctx, std::make_shared<FakeHandler>("t", &log, false, true)));
  EXPECT_TRUE(log.empty());  // not running: nothing starts
  ASSERT_TRUE(m->Start());
  // The tagged handler starts first although the untagged one was added first, the reverse of the
  // order in which ListHandlers puts them.
  EXPECT_EQ(log, (std::vector<std::string>{"start:t", "start:"}));
  log.clear();
  // While running a new handler starts at once; a failed start is returned and it stays.
  auto r = m->AddHandler(ctx, std::make_shared<FakeHandler>("late", &log, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "start late");
  EXPECT_TRUE(m->GetHandler(ctx, "late"));
  log.clear();
  auto c = m->Close();
  ASSERT_FALSE(c);
  // "late" is closed too, despite its failed start, and comes before "t" although it was added
  // later. The failing close of "t" does not keep the untagged handler from being closed.
  EXPECT_EQ(log, (std::vector<std::string>{"close:late", "close:t", "close:"}));
  EXPECT_NE(c.error().Text().find("failed to close all handlers"), std::string::npos);
  // Only "t" and the untagged handler fail to close, so exactly their two errors are joined, in
  // closing order.
  EXPECT_NE(c.error().Text().find("[close t][close ]"), std::string::npos);
  // A first failing start stops the rest.
  std::vector<std::string> log2;
  auto m2 = New();
  ASSERT_TRUE(m2->AddHandler(ctx, std::make_shared<FakeHandler>("a", &log2, true)));
  ASSERT_TRUE(m2->AddHandler(ctx, std::make_shared<FakeHandler>("", &log2)));
  EXPECT_FALSE(m2->Start());
  // The untagged handler comes after "a" and is therefore never started.
  EXPECT_EQ(log2, std::vector<std::string>{"start:a"});
}

// The config is built here rather than by MakeInstance because the inbounds must be in it before
// core::New runs. Neither handler has a port list or a network, so starting the instance opens no
// inbound listener.
TEST(InboundManagerTest, CoreInstanceAddsConfiguredInbounds) {
  testing::RegisterTestParts();
  core::testing::RegisterTestCreators();
  RegisterAll();
  outbound::RegisterAll();
  core::Config config;
  core::testing::AddApp(config, app::proxyman::InboundConfig());
  core::testing::AddApp(config, app::proxyman::OutboundConfig());
  core::testing::AddApp(config, core::testing::Feature("d", "dispatcher"));
  *config.add_inbound() = HandlerConfig("tun-in", ReceiverConfig(), Proto({}));
  *config.add_inbound() = HandlerConfig("", ReceiverConfig(), Proto({}));
  auto v = core::New(config);
  ASSERT_TRUE(v) << v.error().Text();
  auto m = std::dynamic_pointer_cast<vorn::inbound::Manager>((*v)->GetFeature(vorn::inbound::ManagerType()));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ListHandlers(base::Context()).size(), 2u);
  auto h = m->GetHandler(base::Context(), "tun-in");
  ASSERT_TRUE(h);
  auto ps = (*h)->ProxySettings();
  ASSERT_TRUE(ps);
  // The settings come back as a typed message whose type is the full name of the message
  // originally configured.
  EXPECT_EQ(ps->type(), TestInboundConfig::descriptor()->full_name());
  EXPECT_EQ((*h)->ReceiverSettings()->type(), ReceiverConfig::descriptor()->full_name());
  ASSERT_TRUE((*v)->Start());
  EXPECT_TRUE(base::testkit::Await((*v)->Close()));
}

}  // namespace
}  // namespace vorn::proxyman::inbound
