/*
 * Drives the gateway calls end to end against an in-memory HTTPS peer, and runs the reply parsers
 * directly on literal text. The fixture wires a virtual network, a test certificate authority and
 * a client whose name lookup is answered locally, all on the test loop's clock. A test sets a
 * canned reply for a path, runs a call to completion on the loop, then checks the decoded result
 * and often the request the peer recorded as well. Recorded requests and the client's token last
 * for a whole test, so later steps see what earlier ones left behind.
 */
#include "clientcore/shared/gw/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/http_peer.h"
#include "base/testing/pipe.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "clientcore/shared/gw/cache.h"
#include "tests/fixtures/test_ca.h"

namespace tov::gw {
namespace {

using base::testkit::RunCo;
using nlohmann::json;
using Reply = base::testkit::HttpReply;
using RecordedRequest = base::testkit::HttpRequest;

// Gives the same loopback address whatever the name, so URLs can carry the host name the
// certificate was issued for while the dial lands on the listener from SetUp.
boost::asio::awaitable<base::Result<std::vector<std::string>>> LocalLookup(base::Context, std::string) {
  co_return std::vector<std::string>{"127.0.0.1"};
}

// The gateway is an in-memory peer over TLS on the test loop.
class GwApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate names the host used in the URLs, not the address that is dialled. The client
    // accepts it because co.roots below holds the authority that signed it.
    auto cert = ca_.Issue({"gw.test"});
    // The peer offers only HTTP/1.1 although the client's transport has HTTP/2 switched on, so the
    // TLS handshake settles on 1.1.
    server_ = base::testkit::HttpPeer::New(
        {.clock = &loop_.clock(), .tls = base::http::TlsServerConfig{cert.cert_pem, cert.key_pem, {"http/1.1"}}});
    // This address is LocalLookup's answer plus the port in the domain given to Client::New; a
    // change to one has to be made in the others.
    net_.Listen("127.0.0.1:443", server_->Acceptor());
    ResolverOptions ro;
    // With both server lists empty, ro.system is the lookup source left to the resolver.
    ro.servers = {};
    ro.doh = {};
    ro.clock = &loop_.clock();
    ro.system = [](base::Context ctx, std::string host) { return LocalLookup(std::move(ctx), std::move(host)); };
    ClientOptions co;
    co.clock = &loop_.clock();
    co.dial = net_.Dialer();
    co.roots = base::http::TlsRoots{ca_.CertPem()};
    co.resolver = Resolver::New(ro);
    // The version string comes back in the body of the install ping, which SmallCalls compares
    // literally.
    client_ = Client::New({"gw.test:443"}, "0.4.22", co);
  }

  // Turns an asynchronous call into a plain value. Two layers are involved: RunCo's outcome says
  // whether the coroutine delivered a value, and that value is usually the call's own Result,
  // which the test still has to check.
  template <class T>
  T Run(boost::asio::awaitable<T> aw) {
    auto r = RunCo(loop_, std::move(aw));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // Looks at the latest request to the path and parses it, so key order and spacing don't matter
  // in comparisons. With no request it yields a null JSON value, which equals none of the objects
  // the tests expect.
  json SentBody(const std::string& path) {
    auto reqs = server_->RequestsTo(path);
    if (reqs.empty()) return {};
    return json::parse(reqs.back().body);
  }
  std::string SentHeader(const std::string& path, const std::string& name) {
    auto reqs = server_->RequestsTo(path);
    if (reqs.empty()) return "<none>";
    return reqs.back().headers.Get(name);
  }

  // Stays ahead of net_, which is built with a pointer to its clock. Destruction runs in reverse
  // order, so the loop also outlives the peer and the client.
  base::testkit::Loop loop_;
  tests::fixtures::TestCA ca_;
  base::testkit::MemNet net_{&loop_.clock()};
  base::testkit::HttpPeerPtr server_;
  std::shared_ptr<Client> client_;
};

// The invite goes out when a code is given. With a password and an empty code, the second half
// shows that neither "code" nor "invite" is sent, even though "INV" was passed in.
TEST_F(GwApiTest, LoginExSendsInviteOnlyForCodeSignIn) {
  // Device d8 has no label or last_seen_ms, and d9 has no platform or app_version, so the decoder
  // must accept partial device entries.
  server_->Set("/v1/auth/login",
               Reply::Status(200, R"({"token":"t1","new_account":true,"device_full":{"limit":2,)"
                                  R"("will_evict":{"device_id":"d9","label":"old pc","last_seen_ms":5,"stale":true},)"
                                  R"("devices":[{"device_id":"d8","platform":"windows","app_version":"0.1"}]}})"));
  auto r = Run(LoginEx(client_, {}, "a@b.c", "", "123456", "INV", "dev1"));
  ASSERT_TRUE(r) << r.error().Text();
  // The empty password is still sent as a key, while the device id is absent from the body and
  // travels as a header.
  EXPECT_EQ(SentBody("/v1/auth/login"),
            json::parse(R"({"email":"a@b.c","password":"","code":"123456","invite":"INV"})"));
  EXPECT_EQ(SentHeader("/v1/auth/login", "X-Device-Id"), "dev1");
  EXPECT_EQ(r->Token, "t1");
  EXPECT_TRUE(r->NewAccount);
  ASSERT_TRUE(r->DeviceFull);
  EXPECT_EQ(r->DeviceFull->limit, 2);
  EXPECT_EQ(r->DeviceFull->will_evict.device_id, "d9");
  EXPECT_EQ(r->DeviceFull->will_evict.label, "old pc");
  EXPECT_EQ(r->DeviceFull->will_evict.last_seen_ms, 5);
  EXPECT_TRUE(r->DeviceFull->will_evict.stale);
  ASSERT_EQ(r->DeviceFull->devices.size(), 1u);
  EXPECT_EQ(r->DeviceFull->devices[0].platform, "windows");
  EXPECT_EQ(r->DeviceFull->devices[0].app_version, "0.1");
  // A successful sign-in also stores the token in the client, which is how later authenticated
  // calls get it.
  EXPECT_EQ(client_->Token(), "t1");

  auto r2 = Run(LoginEx(client_, {}, "a@b.c", "pw", "", "INV", ""));
  ASSERT_TRUE(r2) << r2.error().Text();
  // Comparing the whole object is what proves the two keys are absent; looking up expected keys
  // one by one would not notice an extra one.
  EXPECT_EQ(SentBody("/v1/auth/login"), json::parse(R"({"email":"a@b.c","password":"pw"})"));
  EXPECT_EQ(SentHeader("/v1/auth/login", "X-Device-Id"), "");
}

// Status 200 alone does not make a sign-in. An empty token (login) and an absent one (register)
// both give an error, and the token stored earlier must survive it.
TEST_F(GwApiTest, MissingTokenKeepsStoredToken) {
  client_->SetToken("old");
  server_->Set("/v1/auth/login", Reply::Status(200, R"({"token":"","new_account":true})"));
  server_->Set("/v1/auth/register", Reply::Status(200, R"({"new_account":false})"));
  auto r = Run(LoginEx(client_, {}, "a@b.c", "pw", "", "", "d"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "服务端没有返回令牌");
  auto r2 = Run(Register(client_, {}, "a@b.c", "pw", "c", "inv", "d"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "服务端没有返回令牌");
  // The request itself was complete, so the failure above comes from reading the reply.
  EXPECT_EQ(SentBody("/v1/auth/register"),
            json::parse(R"({"email":"a@b.c","password":"pw","code":"c","invite":"inv"})"));
  EXPECT_EQ(client_->Token(), "old");
}

TEST_F(GwApiTest, BootstrapParsesEveryKey) {
  client_->SetToken("tok");
  // The five numbers from verify_budget_ms to auto_rounds are 1 to 5, so two fields mixed up in
  // decoding would be told apart. The half second in issued_at checks that fractions survive the
  // round trip.
  std::string body = R"({"version":7,"issued_at":"2026-01-02T03:04:05.5Z","expires_at":"2026-01-03T00:00:00Z",
    "account":{"dedicated_exit":{"country_label":"日本","country":"JP","ip":"1.2.3.4","strict":true,"down":true,"rtt_ms":12}},
    "nodes":[{"id":"n1","display_name":"Tokyo","region":"jp","tier":"free","hop2_ms":3,
      "endpoints":[{"protocol":"p1","host":"h","port":443,"params":{"k":"v"}}]}],
    "protocol":{"recommended":"p1","obfuscated":"p2","enabled":["p1"],"order":["p2","p1"],"dial_timeout_ms":{"p1":900},
      "verify_budget_ms":1,"probe_timeout_ms":2,"verify_every_ms":3,"manual_rounds":4,"auto_rounds":5},
    "discovery":{"api_domains":["a.test"],"download_domains":["dl.test"],"refresh_after":"2026-01-02T00:00:00Z"},
    "sticky":{"node_id":"n1","until":"2026-01-02T00:00:00Z"},
    "config":{"protect_default":"off"},
    "notice":{"id":"x","text":"hi","level":"info","url":"https://u.test"}})";
  server_->Set("/v1/bootstrap", Reply::Status(200, body));
  auto r = Run(FetchBootstrap(client_, {}, "dev1"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(SentHeader("/v1/bootstrap", "X-Device-Id"), "dev1");
  EXPECT_EQ(SentHeader("/v1/bootstrap", "Authorization"), "Bearer tok");
  // Encoding the decoded record gives back every key and value.
  EXPECT_EQ(json::parse(base::EncodeJson(*r)), json::parse(R"({"version":7,"issued_at":"2026-01-02T03:04:05.5Z",
    "expires_at":"2026-01-03T00:00:00Z",
    "account":{"dedicated_exit":{"country_label":"日本","country":"JP","ip":"1.2.3.4","strict":true,"down":true,"rtt_ms":12}},
    "nodes":[{"id":"n1","display_name":"Tokyo","region":"jp","tier":"free",
      "endpoints":[{"protocol":"p1","host":"h","port":443,"params":{"k":"v"}}],"hop2_ms":3}],
    "protocol":{"recommended":"p1","obfuscated":"p2","enabled":["p1"],"order":["p2","p1"],"dial_timeout_ms":{"p1":900},
      "verify_budget_ms":1,"probe_timeout_ms":2,"verify_every_ms":3,"manual_rounds":4,"auto_rounds":5},
    "discovery":{"api_domains":["a.test"],"download_domains":["dl.test"],"refresh_after":"2026-01-02T00:00:00Z"},
    "sticky":{"node_id":"n1","until":"2026-01-02T00:00:00Z"},
    "config":{"protect_default":"off"},
    "notice":{"id":"x","text":"hi","level":"info","url":"https://u.test"}})"));
  EXPECT_EQ(r->nodes.at(0).endpoints.at(0).params.at("k"), "v");

  // A missing expiry decodes to the zero time, not an error, and Stale counts such a record as
  // expired.
  server_->Set("/v1/bootstrap", Reply::Status(200, R"({"version":1})"));
  auto r2 = Run(FetchBootstrap(client_, {}, ""));
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(r2->expires_at, base::WallTime{});

  // Text where a number belongs fails the whole call instead of leaving the version at its
  // default.
  server_->Set("/v1/bootstrap", Reply::Status(200, R"({"version":"x"})"));
  EXPECT_FALSE(Run(FetchBootstrap(client_, {}, "")));
}

// A "never expires" date lies past what the time type holds: the record still decodes, and
// it stays fresh.
TEST_F(GwApiTest, BootstrapWithAFarFutureExpiry) {
  // The two dates sit at opposite extremes, year 1 and year 9999, and neither may make decoding
  // fail.
  server_->Set(
      "/v1/bootstrap",
      Reply::Status(200, R"({"version":3,"issued_at":"0001-01-01T00:00:00Z","expires_at":"9999-12-31T23:59:59Z"})"));
  auto r = Run(FetchBootstrap(client_, {}, "dev1"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->version, 3);
  // The expiry must land more than 200 years of 365 days past the zero time. The clock below
  // stands at 100 such years, so an expiry that wrapped round to an early date would fail here
  // before the freshness check.
  EXPECT_GT(r->expires_at, base::WallTime{} + std::chrono::hours(24 * 365 * 200));
  base::ManualClock clock(base::WallTime{} + std::chrono::hours(24 * 365 * 100));
  EXPECT_FALSE(Stale(&*r, clock));
}

TEST_F(GwApiTest, SmallCalls) {
  server_->Set("/v1/exit-ip",
               Reply::Status(200, R"({"ip":"9.9.9.9","region":"jp","region_label":"日本","dedicated":true})"));
  auto e = Run(ExitIP(client_, {}));
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->ip, "9.9.9.9");
  EXPECT_EQ(e->region, "jp");
  EXPECT_EQ(e->region_label, "日本");
  EXPECT_TRUE(e->dedicated);

  // One success reply has no body and the other holds an empty object; both calls must take them
  // as success.
  server_->Set("/v1/telemetry", Reply::Status(204));
  server_->Set("/v1/install/ping", Reply::Status(200, "{}"));
  // The values follow the field order. The fourth, 0, has no key in the expected body, so that
  // field is left out when zero, whereas was_cached is written even when false.
  TelemetryReport t{"n1", "p1", "ok", 0, 2, false, 1700000000};
  ASSERT_TRUE(Run(ReportTelemetry(client_, {}, t)));
  EXPECT_EQ(SentBody("/v1/telemetry"), json::parse(R"({"node_id":"n1","protocol":"p1","outcome":"ok","attempt":2,)"
                                                   R"("was_cached":false,"client_time":1700000000})"));

  // Without a device id the call fails locally, and the empty request list proves that nothing was
  // sent.
  auto none = Run(PingInstall(client_, {}, "", "open"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "没有设备 ID，不报");
  EXPECT_TRUE(server_->RequestsTo("/v1/install/ping").empty());
  // The version in the body is the one SetUp gave the client; the call takes only the device id
  // and the event.
  ASSERT_TRUE(Run(PingInstall(client_, {}, "dev1", "uninstall")));
  EXPECT_EQ(SentBody("/v1/install/ping"), json::parse(R"({"device_id":"dev1","platform":"windows",)"
                                                      R"("app_version":"0.4.22","event":"uninstall"})"));

  server_->Set("/v1/x", Reply::Status(200, "raw reply"));
  // The body is parsed and written again in compact form before sending, while the reply is handed
  // back as raw text.
  auto raw = Run(Raw(client_, {}, "POST", "/v1/x", "{ \"a\" : [1, 2] }", "dev1"));
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(*raw, "raw reply");
  EXPECT_EQ(server_->RequestsTo("/v1/x").back().body, R"({"a":[1,2]})");
  // Invalid JSON is refused before any request is made, which is why the count below stays at 1.
  EXPECT_FALSE(Run(Raw(client_, {}, "POST", "/v1/x", "{nope", "")));
  EXPECT_EQ(server_->RequestsTo("/v1/x").size(), 1u);
}

TEST_F(GwApiTest, ConditionalDownloads) {
  client_->SetToken("tok");
  // Only the tag "v1" gets a 304, and that reply carries no ETag. Other requests, including those
  // without a tag, get the full body with "v2".
  server_->Route("/v1/rules/threat", [](const RecordedRequest& req) {
    if (req.headers.Get("If-None-Match") == "\"v1\"") return Reply{.status = 304};
    return Reply{.status = 200, .headers = {{"ETag", "\"v2\""}}, .body = "rules"};
  });
  // Since the 304 has no ETag of its own, the result repeats the tag that was sent. The caller can
  // store it the same way in both cases.
  auto nm = Run(ThreatRules(client_, {}, "\"v1\""));
  ASSERT_TRUE(nm) << nm.error().Text();
  EXPECT_TRUE(nm->NotModified);
  EXPECT_EQ(nm->ETag, "\"v1\"");
  EXPECT_TRUE(nm->Body.empty());

  auto fresh = Run(ThreatRules(client_, {}, "\"old\""));
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_FALSE(fresh->NotModified);
  EXPECT_EQ(std::string(fresh->Body.begin(), fresh->Body.end()), "rules");
  EXPECT_EQ(fresh->ETag, "\"v2\"");

  // A blank tag counts as no tag: the header is left off, so the request becomes an unconditional
  // download.
  ASSERT_TRUE(Run(ThreatRules(client_, {}, "  ")));
  EXPECT_FALSE(server_->RequestsTo("/v1/rules/threat").back().headers.Has("If-None-Match"));

  // A reply without an ETag is still a success; the tag is simply empty.
  server_->Set("/v1/rules/cn-domains", Reply::Status(200, "d"));
  auto d = Run(CNDomains(client_, {}, ""));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->ETag, "");

  // The W/ prefix marks a weak tag and belongs to the value, so it must pass unchanged into the
  // request and back to the caller.
  server_->Set("/v1/routes/cn", Reply{.status = 304});
  auto cn = Run(CNRoutes(client_, {}, "W/\"r\""));
  ASSERT_TRUE(cn) << cn.error().Text();
  EXPECT_TRUE(cn->NotModified);
  EXPECT_EQ(cn->ETag, "W/\"r\"");
  EXPECT_EQ(SentHeader("/v1/routes/cn", "If-None-Match"), "W/\"r\"");
}

TEST(GwParsers, CNRoutes) {
  EXPECT_EQ(ParseCNRoutes("# list\n1.0.1.0/24\n\n  2001:db8::/32 \r\n1.2.3.4\n1.0.1.0/24\n1.0.0.0/33\nx/8"),
            (std::vector<std::string>{"1.0.1.0/24", "2001:db8::/32", "1.0.1.0/24"}));
}

TEST(GwParsers, SupportAndSplitExit) {
  // The first channel has a label but an empty url and is dropped. The second is kept with its
  // fields trimmed.
  auto [note, chans] =
      ParseSupport(R"({"note":" hi ","channels":[{"label":"a","url":""},{"label":" b ","url":" u ","hint":" h "}]})");
  EXPECT_EQ(note, "hi");
  ASSERT_EQ(chans.size(), 1u);
  EXPECT_EQ(chans[0].label, "b");
  EXPECT_EQ(chans[0].url, "u");
  EXPECT_EQ(chans[0].hint, "h");
  // Broken JSON gives an empty note instead of an error.
  EXPECT_TRUE(ParseSupport("nope").first.empty());

  // Port 0, a protocol of only spaces, broken JSON and empty text each give no result.
  EXPECT_FALSE(ParseSplitExit(R"({"protocol":"p","host":"h","port":0})"));
  EXPECT_FALSE(ParseSplitExit(R"({"protocol":" ","host":"h","port":1})"));
  EXPECT_FALSE(ParseSplitExit("{"));
  EXPECT_FALSE(ParseSplitExit(""));

  // The config value is itself JSON text inside a string. The main endpoint comes first and the
  // two alternatives follow in order, so there are 3 endpoints and index 2 is the second
  // alternative.
  Bootstrap b;
  b.config["split_exit"] = R"({"protocol":"p","host":"h","port":1,"params":{"k":"v"},
      "alts":[{"protocol":"q","host":"h2","port":2},{"protocol":"r","host":"h3","port":3}]})";
  auto n = DedicatedNode(&b);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->id, "__dedicated__");
  EXPECT_EQ(n->display_name, "专属出口");
  EXPECT_EQ(n->tier, "dedicated");
  ASSERT_EQ(n->endpoints.size(), 3u);
  EXPECT_EQ(n->endpoints[0].protocol, "p");
  EXPECT_EQ(n->endpoints[0].params.at("k"), "v");
  EXPECT_EQ(n->endpoints[2].host, "h3");

  // Label and address are trimmed and joined with a dot when both are present, and one alone
  // stands by itself. When both are blank, the fixed name is used.
  struct Case {
    std::string label, ip, country;
    int64_t rtt;
    std::string want_name;
  } cases[] = {
      {" 日本 ", " 1.2.3.4 ", " JP ", 20, "日本 · 1.2.3.4"},
      {"日本", "", "", 0, "日本"},
      {"", "1.2.3.4", "", -1, "1.2.3.4"},
      {" ", "", "", 0, "专属出口"},
  };
  for (const auto& tc : cases) {
    // The view takes the country before the address, the reverse of Case. Both are strings, so a
    // swap would compile unnoticed.
    b.account.dedicated_exit = DedicatedExitView{tc.label, tc.country, tc.ip, false, false, tc.rtt};
    auto d = DedicatedNode(&b);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->display_name, tc.want_name);
    EXPECT_EQ(d->region, std::string(base::TrimSpace(tc.country)));
    // Zero and negative round-trip times both end up as 0.
    EXPECT_EQ(d->hop2_ms, tc.rtt > 0 ? tc.rtt : 0);
  }
  EXPECT_FALSE(DedicatedNode(nullptr));
  // The account still holds the dedicated exit from the last case, so this shows that the node
  // depends on the config entry and not on the account data.
  b.config.clear();
  EXPECT_FALSE(DedicatedNode(&b));
}

}  // namespace
}  // namespace tov::gw
