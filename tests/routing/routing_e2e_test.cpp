// Routing through a whole core instance: the default dispatcher asks the router, whose rules
// by inbound tag, by CIDR and by domain send three connections to three different outbound
// handlers; the rest goes to the default handler, and a rule naming a missing handler refuses.
// Rule webhooks report the connections to real HTTP receivers on loopback TCP and on Unix
// sockets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/testing/testing.h"
#include "tests/fixtures/http_server.h"
#include "vorn-core/app/dispatcher/default.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/app/router/router.h"
#include "vorn-core/common/log/testutil.h"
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

// A rule with a balancing tag: the round-robin balancer over the outbounds whose tags begin
// with "lb-" sends connections to each in turn; an override set at run time takes them all.
TEST(RoutingE2E, BalancerPicksTheOutbound) {
  base::testkit::Loop loop;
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
  auto* lb = rc.add_balancing_rule();
  lb->set_tag("lb");
  lb->add_outbound_selector("lb-");
  lb->set_strategy("roundrobin");
  app::router::RoutingRule rule;
  rule.set_balancing_tag("lb");
  rule.add_inbound_tag("balanced-in");
  *rc.add_rule() = rule;
  core::testing::AddApp(config, rc);
  for (auto [tag, mode] : std::vector<std::pair<std::string, std::string>>{
           {"default", "ok"}, {"lb-1", "eof"}, {"lb-2", "closed"}, {"other", "fail"}}) {
    auto* out = config.add_outbound();
    out->set_tag(tag);
    core::testing::TestOutboundConfig p;
    p.set_mode(mode);
    *out->mutable_proxy_settings() = *serial::ToTypedMessage(&p);
  }
  auto v = core::New(config);
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE((*v)->Start());
  auto r = std::dynamic_pointer_cast<router::Router>((*v)->GetFeature(routing::RouterType()));
  ASSERT_NE(r, nullptr);

  auto dest = net::Destination{net::ParseAddress("192.0.2.1"), net::Port(80), net::Network::TCP};
  auto counts = [] {
    std::map<std::string, int> m;
    for (const char* mode : {"ok", "eof", "closed", "fail"}) {
      auto o = core::testing::OutboundByMode(mode);
      m[mode] = o ? o->Last().processed : 0;
    }
    return m;
  };
  auto once = [&] {
    auto before = counts();
    EXPECT_TRUE(base::testkit::RunCo(loop, Touch(*v, dest, "balanced-in")).value_or(false));
    loop.RunUntilIdle();
    auto after = counts();
    std::string which;
    for (auto& [mode, n] : after) {
      if (n != before[mode]) which += mode;
    }
    return which;
  };
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(once());
  EXPECT_EQ(got, (std::vector<std::string>{"eof", "closed", "eof", "closed"}));

  ASSERT_TRUE(r->SetOverrideTarget("lb", "other").has_value());
  EXPECT_EQ(once(), "fail");
  EXPECT_EQ(once(), "fail");
  ASSERT_TRUE(r->SetOverrideTarget("lb", "").has_value());
  EXPECT_EQ(once(), "eof");
  EXPECT_TRUE(base::testkit::Await((*v)->Close()));
}

// Dials through the core as a user of the inbound, from a source address, and reads until
// the outbound ends the connection.
boost::asio::awaitable<bool> TouchAs(std::shared_ptr<core::Instance> v, net::Destination dest, std::string inbound_tag,
                                     std::string email) {
  auto in = std::make_shared<session::Inbound>();
  in->Tag = inbound_tag;
  in->Name = "socks";
  in->Source = net::Destination{net::ParseAddress("127.0.0.9"), net::Port(40000), net::Network::TCP};
  if (!email.empty()) {
    auto u = std::make_shared<protocol::MemoryUser>();
    u->Email = email;
    u->Level = 1;
    in->User = u;
  }
  base::Context ctx = session::ContextWithInbound(base::Context(), in);
  auto conn = co_await core::Dial(ctx, v, dest);
  if (!conn) co_return false;
  std::vector<uint8_t> b(16);
  (void)co_await (*conn)->Read(ctx, b);
  (*conn)->Close();
  co_return true;
}

// Drives the test loop until `done` holds; the receivers are real sockets, so it waits on
// them, with a real-time bound only against a hang.
bool DriveUntil(base::testkit::Loop& loop, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < limit) {
    loop.RunUntilIdle();
    if (done()) return true;
    loop.io().run_one_for(std::chrono::milliseconds(20));
  }
  return done();
}

struct HookCore {
  std::shared_ptr<core::Instance> v;
  std::shared_ptr<router::Router> r;
  // One rule per inbound tag, each to the "eof" outbound, with the webhook's settings.
  explicit HookCore(const std::vector<std::pair<std::string, app::router::WebhookConfig>>& hooks) {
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
    for (const auto& [inbound, hook] : hooks) {
      auto rule = Rule("hooked");
      rule.add_inbound_tag(inbound);
      rule.set_rule_tag(inbound);
      *rule.mutable_webhook() = hook;
      *rc.add_rule() = rule;
    }
    core::testing::AddApp(config, rc);
    for (auto [tag, mode] : std::vector<std::pair<std::string, std::string>>{{"default", "ok"}, {"hooked", "eof"}}) {
      auto* out = config.add_outbound();
      out->set_tag(tag);
      core::testing::TestOutboundConfig p;
      p.set_mode(mode);
      *out->mutable_proxy_settings() = *serial::ToTypedMessage(&p);
    }
    auto built = core::New(config);
    EXPECT_TRUE(built) << built.error().Text();
    if (!built) return;
    v = *built;
    EXPECT_TRUE(v->Start());
    r = std::dynamic_pointer_cast<router::Router>(v->GetFeature(routing::RouterType()));
  }
};

app::router::WebhookConfig Hook(std::string url, uint32_t dedup = 0) {
  app::router::WebhookConfig h;
  h.set_url(std::move(url));
  h.set_deduplication(dedup);
  return h;
}

// Events reach an HTTP receiver on loopback TCP, one on a Unix socket file and one on an
// abstract socket, with the body, path and headers the rule's webhook gives; a user's
// repeated connections within the window are reported once.
TEST(RoutingE2E, WebhooksReportConnections) {
  base::testkit::Loop loop;
  base::testkit::TempDir dir;
  auto tcp = tests::fixtures::HttpServer::Start({});
  ASSERT_TRUE(tcp) << tcp.error().Text();
  const std::string sock_path = (dir / "hook.sock").string();
  auto file = tests::fixtures::HttpServer::Start({.unix_socket = sock_path});
  ASSERT_TRUE(file) << file.error().Text();
  const std::string abstract = "@tov-route-hook-" + std::to_string(::getpid());
  auto abs = tests::fixtures::HttpServer::Start({.unix_socket = abstract});
  ASSERT_TRUE(abs) << abs.error().Text();
  for (auto* s : {tcp->get(), file->get(), abs->get()}) s->Set("", tests::fixtures::Reply::Status(204));

  auto tcp_hook = Hook((*tcp)->Url("/tcp-hook"), 60);
  (*tcp_hook.mutable_headers())["x-hook-token"] = "t0";
  HookCore c({{"tcp-in", tcp_hook},
              {"file-in", Hook(sock_path + ":/file-hook?q=1")},
              {"abs-in", Hook(abstract + ":/abs-hook")}});
  ASSERT_TRUE(c.v && c.r);

  auto dest = [](std::string host, uint16_t port) {
    return net::Destination{net::ParseAddress(host), net::Port(port), net::Network::TCP};
  };
  struct Session {
    std::string inbound, email;
    net::Destination dest;
  } sessions[] = {
      {"tcp-in", "alice@x", dest("2001:db8::5", 443)},
      {"tcp-in", "alice@x", dest("192.0.2.1", 80)},  // within alice's window
      {"tcp-in", "bob@x", dest("www.example.com", 443)},
      {"tcp-in", "", dest("192.0.2.2", 80)},
      {"file-in", "carol@x", dest("192.0.2.3", 22)},
      {"abs-in", "", dest("192.0.2.4", 53)},
  };
  for (const auto& s : sessions) {
    ASSERT_TRUE(base::testkit::RunCo(loop, TouchAs(c.v, s.dest, s.inbound, s.email)).value_or(false)) << s.inbound;
  }
  ASSERT_TRUE(DriveUntil(loop, [&] {
    return (*tcp)->Requests().size() == 3 && (*file)->Requests().size() == 1 && (*abs)->Requests().size() == 1;
  }));

  auto body = [](const tests::fixtures::RecordedRequest& r) { return nlohmann::json::parse(r.body); };
  std::vector<std::string> seen;
  for (const auto& r : (*tcp)->Requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/tcp-hook");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.Get("X-Hook-Token"), "t0");
    auto j = body(r);
    seen.push_back(j["email"].is_null() ? std::string("null") : j["email"].get<std::string>());
    seen.back() += " " + j["destination"].get<std::string>();
    EXPECT_EQ(j["inboundTag"], "tcp-in");
    EXPECT_EQ(j["inboundName"], "socks");
    EXPECT_EQ(j["outboundTag"], "hooked");
    EXPECT_EQ(j["source"], "127.0.0.9:40000");
    EXPECT_EQ(j["network"], "tcp");
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"alice@x [2001:db8::5]:443", "bob@x www.example.com:443", "null 192.0.2.2:80"}));
  auto f = (*file)->Requests().at(0);
  EXPECT_EQ(f.target, "/file-hook?q=1");
  EXPECT_EQ(f.headers.Get("Host"), "localhost");
  EXPECT_EQ(body(f)["email"], "carol@x");
  EXPECT_EQ(body(f)["level"], 1);
  EXPECT_EQ(body(f)["destination"], "192.0.2.3:22");
  auto a = (*abs)->Requests().at(0);
  EXPECT_EQ(a.target, "/abs-hook");
  EXPECT_EQ(body(a)["destination"], "192.0.2.4:53");
  EXPECT_EQ(body(a)["originalTarget"], "tcp:192.0.2.4:53");

  // Once its rule is removed, a webhook reports nothing more.
  ASSERT_TRUE(c.r->RemoveRule("abs-in").has_value());
  ASSERT_TRUE(base::testkit::RunCo(loop, TouchAs(c.v, dest("192.0.2.4", 53), "abs-in", "")).value_or(false));
  ASSERT_TRUE(base::testkit::RunCo(loop, TouchAs(c.v, dest("192.0.2.3", 22), "file-in", "")).value_or(false));
  ASSERT_TRUE(DriveUntil(loop, [&] { return (*file)->Requests().size() == 2; }));
  EXPECT_EQ((*abs)->Requests().size(), 1u);
  EXPECT_TRUE(base::testkit::Await((*c.v).Close(std::chrono::seconds(10))));
}

// Against a receiver that never answers, the posts in flight stop at their bound and the
// events past it are dropped; the core's close ends once the receiver lets them go.
TEST(RoutingE2E, WebhookInFlightBoundAgainstASilentReceiver) {
  log::testing::LogCapture logs;
  base::testkit::Loop loop;
  auto silent = tests::fixtures::HttpServer::Start({});
  ASSERT_TRUE(silent) << silent.error().Text();
  tests::fixtures::Reply hang;
  hang.hang = true;
  (*silent)->Set("", hang);
  HookCore c({{"in", Hook((*silent)->Url("/"))}});
  ASSERT_TRUE(c.v && c.r);
  const auto dest = net::Destination{net::ParseAddress("192.0.2.1"), net::Port(80), net::Network::TCP};
  constexpr int kSessions = 70;  // the bound is 64
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_TRUE(base::testkit::RunCo(loop, TouchAs(c.v, dest, "in", "")).value_or(false));
  }
  size_t dropped = 0;
  for (const auto& l : logs.Lines()) dropped += l.find("webhook: too many posts in flight") != std::string::npos;
  EXPECT_EQ(dropped, size_t{kSessions - 64});
  ASSERT_TRUE(DriveUntil(loop, [&] { return (*silent)->Requests().size() == 64; }));
  EXPECT_EQ((*silent)->Open(), 64u);
  (*silent)->Stop();
  EXPECT_TRUE(base::testkit::Await((*c.v).Close(std::chrono::seconds(10))));
}

}  // namespace
}  // namespace vorn
