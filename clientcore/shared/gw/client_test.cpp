/*
 * Drives the gateway client against in-memory HTTPS peers on a manually stepped loop, so routing,
 * failover, headers and timing are checked without a real network. The fixture issues one
 * certificate, starts three peers, and builds clients whose resolver and dialer know only those
 * peers. A test scripts replies with Set, sends a Call through Run, then reads the result, the
 * client's domain order and the requests each peer recorded. Peers outlive a single call, so
 * request counts add up until SetUp runs again. The slicing test swaps the peers for a dialer that
 * logs remaining time and never connects.
 */
#include "clientcore/shared/gw/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "base/testing/http_peer.h"
#include "base/testing/pipe.h"
#include "base/testing/testing.h"
#include "tests/fixtures/test_ca.h"

namespace tov::gw {
namespace {

using base::testkit::HttpPeer;
using base::testkit::RunCo;
using tests::fixtures::IssuedCert;
using tests::fixtures::TestCA;
using Reply = base::testkit::HttpReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A system resolver that knows only the test names.
boost::asio::awaitable<base::Result<std::vector<std::string>>> HostsLookup(
    std::shared_ptr<const std::map<std::string, std::string>> hosts, base::Context, std::string host) {
  // The hosts map and the name are by-value parameters, so they live in the coroutine frame for as
  // long as the lookup runs.
  auto it = hosts->find(host);
  if (it == hosts->end()) co_return base::Fail("lookup " + host + ": no such host");
  co_return std::vector<std::string>{it->second};
}

// Builds a resolver with both server lists emptied, which leaves the system hook to answer from
// the given map. A name outside the map fails as "no such host". The map sits behind a shared
// pointer because the hook stays in the resolver and hands a reference to each lookup.
std::shared_ptr<Resolver> TestResolver(std::map<std::string, std::string> hosts, base::Clock* clock = nullptr) {
  auto h = std::make_shared<const std::map<std::string, std::string>>(std::move(hosts));
  ResolverOptions o;
  o.servers = {};
  o.doh = {};
  o.clock = clock;
  o.system = [h](base::Context ctx, std::string host) { return HostsLookup(h, std::move(ctx), std::move(host)); };
  return Resolver::New(o);
}

// Arguments of one Do call with harmless defaults: an unauthenticated GET without a body. Tests
// override only the fields that matter to them.
struct Call {
  std::string method = "GET";
  std::string path = "/v1/x";
  std::optional<std::string> body;
  bool auth = false;
  std::vector<int> accepted;
  Headers extra;
};

// Keeps the client pointer and the call in its own frame until Do completes, so the caller may
// drop its copies once the task has been started.
boost::asio::awaitable<base::Result<Respond>> DoCo(std::shared_ptr<Client> c, base::Context ctx, Call call) {
  auto r = co_await c->Do(ctx, call.method, call.path, call.body, call.auth, call.accepted, call.extra);
  co_return r;
}

// Three gateway domains, each an in-memory peer over TLS, and a fourth that refuses
// connections, all on the test loop.
class GwClientTest : public ::testing::Test {
 protected:
  // Can be called again inside a test to get fresh peers with empty request logs; the old peers
  // are dropped first and the same ports are listened on anew.
  void SetUp() override {
    // One certificate names all four hosts, so host name verification passes whichever peer a
    // client reaches.
    cert_ = ca_.Issue({"d1.test", "d2.test", "d3.test", "dead.test"});
    servers_.clear();
    for (int i = 1; i <= 3; ++i) {
      // The peer offers only http/1.1 in ALPN, which the sibling test later checks on a recorded
      // request.
      auto peer = HttpPeer::New(
          {.clock = &loop_.clock(), .tls = base::http::TlsServerConfig{cert_.cert_pem, cert_.key_pem, {"http/1.1"}}});
      net_.Listen("127.0.0.1:" + std::to_string(Port(i)), peer->Acceptor());
      servers_.push_back(std::move(peer));
    }
  }

  // Peer numbers start at 1, so the ports are 9001 to 9003.
  static uint16_t Port(int i) { return static_cast<uint16_t>(9000 + i); }
  // Takes the same 1-based number as Port and D; i must be 1 to 3, because the vector index is i -
  // 1 and is not checked.
  HttpPeer& S(int i) { return *servers_[static_cast<size_t>(i - 1)]; }
  std::string D(int i) { return "d" + std::to_string(i) + ".test:" + std::to_string(Port(i)); }
  // The name resolves like the others, but nothing listens on port 9009, so the failure comes from
  // the dial and not from the lookup.
  std::string Dead() { return "dead.test:9009"; }

  std::shared_ptr<Client> NewClient(std::vector<std::string> domains) {
    ClientOptions o;
    o.clock = &loop_.clock();
    o.dial = net_.Dialer();
    o.roots = base::http::TlsRoots{ca_.CertPem()};
    o.resolver = TestResolver(
        {{"d1.test", "127.0.0.1"}, {"d2.test", "127.0.0.1"}, {"d3.test", "127.0.0.1"}, {"dead.test", "127.0.0.1"}},
        &loop_.clock());
    return Client::New(std::move(domains), "0.4.22", o);
  }

  // Runs one call to its end on the test loop. A call that never completes becomes an ordinary
  // failed result, so a test reports "did not finish" and need not unwrap a second layer.
  base::Result<Respond> Run(std::shared_ptr<Client> c, Call call = {}, base::Context ctx = {}) {
    auto r = RunCo(loop_, DoCo(c, ctx, std::move(call)));
    if (!r) return base::Fail("did not finish");
    return std::move(*r);
  }

  // Declared first because net_ takes the loop's clock in its initializer. Members are destroyed
  // in reverse order, so the peers and the network go before the loop they use.
  base::testkit::Loop loop_;
  TestCA ca_;
  IssuedCert cert_;
  base::testkit::MemNet net_{&loop_.clock()};
  std::vector<base::testkit::HttpPeerPtr> servers_;
};

// The dead domain fails, the second answers and moves to the front, and the others keep their
// relative order: dead, d2, d3 becomes d2, dead, d3. The loop ends at the first answer, so d3 sees
// no request.
TEST_F(GwClientTest, AnsweringDomainIsPromoted) {
  S(2).Set("/v1/x", Reply::Status(200, "ok2"));
  auto c = NewClient({Dead(), D(2), D(3)});
  auto r = Run(c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Code, 200);
  EXPECT_EQ(r->Body, "ok2");
  EXPECT_EQ(c->Domains(), (std::vector<std::string>{D(2), Dead(), D(3)}));
  EXPECT_EQ(c->PrimaryDomain(), D(2));
  EXPECT_TRUE(S(3).Requests().empty());
}

// Sorts statuses into those that end the call and those that try the next domain. 403 and 404 are
// final, while 503, 302, 600 and an unaccepted 304 move on. Listing 304 in accepted turns the same
// status into a successful answer from the first domain.
TEST_F(GwClientTest, StatusesOfTheFirstDomain) {
  struct Case {
    std::string name;
    Reply first;
    std::vector<int> accepted;
    bool second_tried;
    int want_code;  // the answer's code, or the HTTPError's when the call fails
    bool ok;
  } cases[] = {
      {"403 stops at once", Reply::Status(403, R"({"error":"bad_request"})"), {}, false, 403, false},
      {"404 stops at once", Reply::Status(404, "nope"), {}, false, 404, false},
      {"503 moves on", Reply::Status(503, "busy"), {}, true, 200, true},
      {"302 is not followed", Reply{.status = 302, .headers = {{"Location", "/v1/elsewhere"}}}, {}, true, 200, true},
      {"304 unaccepted moves on", Reply::Status(304), {}, true, 200, true},
      {"304 accepted is an answer", Reply{.status = 304, .headers = {{"ETag", "\"e1\""}}}, {304}, false, 304, true},
      {"an unknown status moves on", Reply::Status(600, "weird"), {}, true, 200, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Fresh peers for each case, since the check on the second peer's request count expects
    // exactly 0 or 1.
    SetUp();
    S(1).Set("/v1/x", tc.first);
    S(2).Set("/v1/x", Reply::Status(200, "second"));
    S(2).Set("/v1/elsewhere", Reply::Status(200, "followed"));
    auto c = NewClient({D(1), D(2)});
    Call call;
    call.accepted = tc.accepted;
    auto r = Run(c, call);
    EXPECT_EQ(S(2).Requests().size(), tc.second_tried ? 1u : 0u);
    EXPECT_TRUE(S(2).RequestsTo("/v1/elsewhere").empty());
    if (tc.ok) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Code, tc.want_code);
      if (tc.want_code == 304) {
        EXPECT_EQ(r->ETag, "\"e1\"");
        EXPECT_EQ(r->Body, "");
      }
      // Promotion follows the domain that answered: d2 when the call moved on, d1 when its own
      // reply was accepted.
      EXPECT_EQ(c->PrimaryDomain(), tc.second_tried ? D(2) : D(1));
    } else {
      ASSERT_FALSE(r);
      const HTTPError* he = AsHTTPError(r.error());
      ASSERT_NE(he, nullptr) << r.error().Text();
      EXPECT_EQ(he->Code, tc.want_code);
      EXPECT_EQ(he->Body, tc.first.body);
      // A final status reaches the caller as a plain HTTPError. The pool-wide wrapper appears only
      // when the domains are used up.
      EXPECT_EQ(AsAllDomainsFailed(r.error()), nullptr);  // returned unwrapped
      EXPECT_EQ(r.error().Text(), "HTTP " + std::to_string(tc.want_code) + ": " + tc.first.body);
    }
  }
}

// Blank entries are trimmed away, so the pool is empty. The call then fails with the same error
// type as an exhausted pool, with Tried at 0 and a fixed last error, so callers handle one failure
// shape.
TEST_F(GwClientTest, EmptyPoolFailsWithoutARequest) {
  auto c = NewClient({" ", "\t", ""});
  EXPECT_TRUE(c->Domains().empty());
  EXPECT_EQ(c->PrimaryDomain(), "");
  auto r = Run(c);
  ASSERT_FALSE(r);
  const AllDomainsFailed* a = AsAllDomainsFailed(r.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Tried, 0);
  EXPECT_EQ(a->Last.Text(), "域名池是空的");
  EXPECT_EQ(r.error().Text(), "试过池子里 0 个域名都连不上（最后一个错误：域名池是空的）");
}

// The refused dial comes first and the 502 last, so the 502 is the error kept inside the wrapper.
TEST_F(GwClientTest, AllDomainsFailedWrapsTheLastError) {
  S(2).Set("/v1/x", Reply::Status(502, "bad gateway"));
  auto c = NewClient({Dead(), D(2)});
  auto r = Run(c);
  ASSERT_FALSE(r);
  const AllDomainsFailed* a = AsAllDomainsFailed(r.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Tried, 2);
  // AsHTTPError also finds the status inside the wrapper, so a non-null result alone does not tell
  // whether the loop stopped early; AsAllDomainsFailed tells the two apart.
  const HTTPError* he = AsHTTPError(r.error());
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->Code, 502);
  EXPECT_EQ(r.error().Text(), "试过池子里 2 个域名都连不上（最后一个错误：HTTP 502: bad gateway）");
  EXPECT_EQ(c->PrimaryDomain(), Dead());  // nothing answered, nothing moved
}

TEST_F(GwClientTest, RefusedConnectionMovesOn) {
  S(1).Set("/v1/x", Reply::Status(200, "one"));
  auto c = NewClient({Dead(), D(1)});
  auto r = Run(c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "one");
}

// A 401 reports an eviction only if the call was authenticated, a token was set and the error
// field is "unauthorized" or "device_evicted". The first yields reason "expired"; the second
// passes on the details from the body. The last case shows that the error field decides, and not a
// text match anywhere in the body.
TEST_F(GwClientTest, UnauthorizedWithATokenFiresTheEvictionCallback) {
  struct Case {
    std::string name;
    std::string body;
    bool auth;
    std::string token;
    std::optional<Evicted> want;
  } cases[] = {
      {"expired", R"({"error":"unauthorized"})", true, "tok", Evicted{.reason = "expired"}},
      {"evicted by another device",
       R"({"error":"device_evicted","evicted":{"by":"Lenovo 笔记本","at_ms":1700000000123,"reason":"limit"}})", true,
       "tok", Evicted{"Lenovo 笔记本", 1700000000123, "limit"}},
      {"no token", R"({"error":"unauthorized"})", true, "", std::nullopt},
      {"sign-in call", R"({"error":"unauthorized"})", false, "tok", std::nullopt},
      {"other error", R"({"error":"bad_code"})", true, "tok", std::nullopt},
      {"evicted word only in the reason", R"({"error":"unauthorized","reason":"device_evicted?"})", true, "tok",
       Evicted{.reason = "expired"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    S(1).Set("/v1/x", Reply::Status(401, tc.body));
    auto c = NewClient({D(1), D(2)});
    c->SetToken(tc.token);
    // Shared with the callback stored in the client, so the vector stays valid for as long as
    // either side holds it.
    auto seen = std::make_shared<std::vector<Evicted>>();
    c->SetOnEvicted([seen](const Evicted& e) { seen->push_back(e); });
    Call call;
    call.auth = tc.auth;
    auto r = Run(c, call);
    ASSERT_FALSE(r);
    const HTTPError* he = AsHTTPError(r.error());
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->Code, 401);
    // The callback ran on the requesting task, before the call returned.
    if (tc.want) {
      ASSERT_EQ(seen->size(), 1u);
      EXPECT_EQ(seen->front(), *tc.want);
    } else {
      EXPECT_TRUE(seen->empty());
    }
    // A 401 ends the loop at the first domain, whether or not the callback fired. The second peer
    // is never used in any case here, so its log stays empty across iterations.
    EXPECT_TRUE(S(2).Requests().empty());
  }
}

// Compares the exact set of header names, so an unexpected extra header fails as surely as a
// missing one. Authorization needs both the auth flag and a token, the model header needs a
// non-empty model, and extra headers with empty values are left out.
TEST_F(GwClientTest, HeaderSetOfEachCallKind) {
  struct Case {
    std::string name;
    bool auth;
    std::string token;
    std::string model;
    Headers extra;
    std::string method;
    std::set<std::string> want;
  } cases[] = {
      {"sign-in with device id",
       false,
       "tok",
       "",
       {{"X-Device-Id", "win-123"}},
       "POST",
       {"Content-Type", "X-App-Version", "X-Platform", "X-Device-Id"}},
      {"bootstrap with token and model",
       true,
       "tok",
       "Lenovo ThinkPad X1",
       {{"X-Device-Id", "win-123"}},
       "GET",
       {"Content-Type", "X-App-Version", "X-Platform", "X-Device-Model", "X-Device-Id", "Authorization"}},
      {"authenticated without token", true, "", "", {}, "GET", {"Content-Type", "X-App-Version", "X-Platform"}},
      {"list download, empty tag and device id left out",
       true,
       "tok",
       "",
       {{"If-None-Match", ""}, {"X-Device-Id", ""}},
       "GET",
       {"Content-Type", "X-App-Version", "X-Platform", "Authorization"}},
      {"list download with tag",
       true,
       "tok",
       "",
       {{"If-None-Match", "\"abc\""}},
       "GET",
       {"Content-Type", "X-App-Version", "X-Platform", "Authorization", "If-None-Match"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    S(1).Set("/v1/x", Reply::Status(200, "{}"));
    auto c = NewClient({D(1)});
    c->SetToken(tc.token);
    c->SetModel(tc.model);
    // The peer is shared by all cases and its log grows, so the count is taken beforehand and
    // exactly one more request is expected.
    const size_t before = S(1).Requests().size();
    Call call;
    call.method = tc.method;
    call.auth = tc.auth;
    call.extra = tc.extra;
    if (tc.method == "POST") call.body = R"({"email":"a@b.c","password":"p"})";
    auto r = Run(c, call);
    ASSERT_TRUE(r) << r.error().Text();
    auto reqs = S(1).Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& got = reqs.back();
    std::set<std::string> names;
    for (const auto& [n, v] : got.headers.List()) {
      // Host and Content-Length are left out of the comparison: they belong to HTTP framing, and
      // the length varies with the body.
      if (n != "Host" && n != "Content-Length") names.insert(n);
    }
    EXPECT_EQ(names, tc.want);
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(got.headers.Get("X-App-Version"), "0.4.22");
    EXPECT_EQ(got.headers.Get("X-Platform"), "windows");
    if (tc.want.count("Authorization")) {
      EXPECT_EQ(got.headers.Get("Authorization"), "Bearer " + tc.token);
    }
    if (tc.want.count("X-Device-Model")) {
      EXPECT_EQ(got.headers.Get("X-Device-Model"), tc.model);
    }
    if (tc.method == "POST") {
      EXPECT_EQ(got.body, R"({"email":"a@b.c","password":"p"})");
    }
  }
}

struct LoginBody {
  std::string email;
  std::string code;
  static constexpr auto kFields =
      std::tuple{base::Field("email", &LoginBody::email), base::Field("code", &LoginBody::code, base::kOmitEmpty)};
};

// The record is a by-value parameter because DoJson takes it by reference; the frame keeps it
// alive during the call.
boost::asio::awaitable<base::Result<Respond>> DoJsonCo(std::shared_ptr<Client> c, LoginBody body) {
  base::Context ctx;
  std::string method = "POST";
  std::string path = "/v1/auth/login";
  auto r = co_await c->DoJson(ctx, method, path, body, false);
  co_return r;
}

// The 503 from d1 forces a second attempt, and d2 must receive the same bytes. A body used up by
// the first attempt would show here as a mismatch.
TEST_F(GwClientTest, RecordBodyIsEncodedOnceAndSentOnEveryAttempt) {
  S(1).Set("/v1/auth/login", Reply::Status(503));
  S(2).Set("/v1/auth/login", Reply::Status(200, R"({"token":"t"})"));
  auto c = NewClient({D(1), D(2)});
  auto r = RunCo(loop_, DoJsonCo(c, LoginBody{"a@b.c", ""}));
  ASSERT_TRUE(r && *r) << (r ? r->error().Text() : "");
  EXPECT_EQ((*r)->Body, R"({"token":"t"})");
  ASSERT_EQ(S(1).Requests().size(), 1u);
  ASSERT_EQ(S(2).Requests().size(), 1u);
  EXPECT_EQ(S(1).Requests()[0].body, R"({"email":"a@b.c"})");
  EXPECT_EQ(S(2).Requests()[0].body, S(1).Requests()[0].body);
  EXPECT_EQ(S(2).Requests()[0].method, "POST");
}

// Five mebibytes are sent and 4 * 1024 * 1024 = 4194304 bytes come back. An oversized body is
// shortened and still counts as a success, so callers get no error for the lost tail.
TEST_F(GwClientTest, BodyIsCutAtFourMebibytes) {
  S(1).Set("/v1/x", Reply::Status(200, std::string(5 * 1024 * 1024, 'j')));
  auto c = NewClient({D(1)});
  auto r = Run(c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body.size(), 4194304u);
}

TEST_F(GwClientTest, BodyThatBreaksOffMovesOn) {
  Reply cut = Reply::Status(200, std::string(100, 'k'));
  // The reply is 100 bytes long but the peer stops after 10, so the client sees a good status
  // followed by a broken body.
  cut.cut_body_at = 10;
  S(1).Set("/v1/x", cut);
  S(2).Set("/v1/x", Reply::Status(200, "whole"));
  // With a single domain the read error surfaces, including the number of bytes received. The
  // two-domain pool below shows that the same break leads to another attempt, even though a 200
  // had already arrived.
  auto c = NewClient({D(1)});
  auto r = Run(c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("响应读到一半断了（已收到 10 字节）："), std::string::npos) << r.error().Text();

  c = NewClient({D(1), D(2)});
  r = Run(c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "whole");
}

// Follows one connection through reuse and removal: two calls share it, DropIdleConns closes it,
// and the third call opens a second one.
TEST_F(GwClientTest, KeepAliveAndDroppingIdleConnections) {
  S(1).Set("/v1/x", Reply::Status(200, "k"));
  auto c = NewClient({D(1)});
  auto lines = std::make_shared<base::testkit::LogCapture>();
  c->SetTrace([lines](const std::string& l) { lines->Add(l); });
  ASSERT_TRUE(Run(c));
  EXPECT_TRUE(lines->Contains("拿到连接 复用=false"));
  // Checked before the second call because the capture accumulates lines; afterwards both forms
  // are present.
  EXPECT_FALSE(lines->Contains("拿到连接 复用=true"));
  ASSERT_TRUE(Run(c));
  EXPECT_TRUE(lines->Contains("拿到连接 复用=true"));
  EXPECT_EQ(S(1).Accepted(), 1u);
  EXPECT_EQ(c->IdleConnDrops(), 0u);
  c->DropIdleConns();
  EXPECT_EQ(c->IdleConnDrops(), 1u);
  // The peer notices the close only when the loop runs, so its open count is read after the loop
  // is idle.
  loop_.RunUntilIdle();
  EXPECT_EQ(S(1).Open(), 0u);
  ASSERT_TRUE(Run(c));
  EXPECT_EQ(S(1).Accepted(), 2u);
}

// Pins the full sequence of trace lines for a new connection: resolve, dial, TLS, connection
// ready, request written, first byte. The query string "?x=1" is sent but does not appear in the
// label.
TEST_F(GwClientTest, TraceLinesFollowTheAttempt) {
  S(1).Set("/v1/bootstrap", Reply::Status(200, "{}"));
  auto c = NewClient({D(1)});
  auto lines = std::make_shared<base::testkit::LogCapture>();
  c->SetTrace([lines](const std::string& l) { lines->Add(l); });
  Call call;
  call.path = "/v1/bootstrap?x=1";
  ASSERT_TRUE(Run(c, call));
  // Each moment once, in the order it happens; the milliseconds are left out.
  const std::string label = D(1) + "/v1/bootstrap";
  const std::string addr = "127.0.0.1:" + std::to_string(Port(1));
  const std::vector<std::string> want = {
      "[gw] GET " + label + " · +Nms 要连接",
      "[gw] " + label + " · +Nms 开始解析",
      "[gw] " + label + " · +Nms 解析完 1 个地址 err=<nil>",
      "[gw] " + label + " · +Nms 拨 " + addr,
      "[gw] " + label + " · +Nms 拨完 " + addr + " err=<nil>",
      "[gw] " + label + " · +Nms TLS 完 err=<nil>",
      "[gw] " + label + " · +Nms 拿到连接 复用=false 闲了=0s",
      "[gw] " + label + " · +Nms 请求写完 err=<nil>",
      "[gw] " + label + " · +Nms 收到首字节",
  };
  std::vector<std::string> got;
  // Replaces each elapsed time, for instance "+12ms" with "+Nms", so that only wording and order
  // are compared.
  for (const auto& l : lines->Lines()) got.push_back(std::regex_replace(l, std::regex(R"(\+[0-9]+ms)"), "+Nms"));
  EXPECT_EQ(got, want);
}

TEST_F(GwClientTest, DomainsAndUrls) {
  auto c = NewClient({" a.test ", "", "b.test"});
  EXPECT_EQ(c->Domains(), (std::vector<std::string>{"a.test", "b.test"}));
  // A list that is blank after trimming is refused and the old pool stays, so a bad update cannot
  // leave the client without domains.
  EXPECT_FALSE(c->SetDomains({" ", ""}));
  EXPECT_EQ(c->Domains(), (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_TRUE(c->SetDomains({"c.test", " d.test"}));
  EXPECT_EQ(c->Domains(), (std::vector<std::string>{"c.test", "d.test"}));

  // A bare domain gets the https scheme and an explicit https prefix is kept with its port. An
  // http prefix is rewritten to https unless SetAllowInsecure(true) was called, and the setting
  // takes effect on the next URL built.
  EXPECT_EQ(c->URLFor("gw.test", "/v1/x"), "https://gw.test/v1/x");
  EXPECT_EQ(c->URLFor("https://gw.test:8443", "/v1/x"), "https://gw.test:8443/v1/x");
  EXPECT_EQ(c->URLFor("http://gw.test", "/v1/x"), "https://gw.test/v1/x");
  c->SetAllowInsecure(true);
  EXPECT_EQ(c->URLFor("http://gw.test", "/v1/x"), "http://gw.test/v1/x");

  EXPECT_EQ(SplitDomains(kBuiltinDomains).size(), 3u);
  auto builtin = Client::New(SplitDomains(kBuiltinDomains), "0.4.22");
  EXPECT_EQ(builtin->Domains().size(), 3u);
  EXPECT_EQ(builtin->Platform(), "windows");
}

// The peer speaks only TLS, so an answer proves that the prefix was upgraded on a real request.
// The server name sent in the handshake is the host alone, without scheme or port.
TEST_F(GwClientTest, HttpPrefixIsRequestedOverHttps) {
  S(1).Set("/v1/x", Reply::Status(200, "tls"));
  auto c = NewClient({"http://" + D(1)});
  auto r = Run(c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "tls");
  EXPECT_EQ(S(1).Requests().back().sni, "d1.test");
}

// Deadline slicing, on the manual clock: each attempt's dial records how much time its
// context leaves, then fails at once or waits for that context to end.
struct DialLog {
  std::mutex mu;
  std::vector<std::pair<std::string, base::Duration>> seen;
  std::set<std::string> fail_fast;
  base::Clock* clock = nullptr;
  size_t Count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

boost::asio::awaitable<base::Result<base::ConnPtr>> RecordingDial(std::shared_ptr<DialLog> log, base::Context ctx,
                                                                  std::string, std::string address) {
  // Time left is measured at the moment of the dial; a context without a deadline is logged as the
  // maximum duration.
  base::Duration left = ctx.Deadline() ? *ctx.Deadline() - log->clock->Now() : base::Duration::max();
  bool fast;
  {
    std::lock_guard lk(log->mu);
    log->seen.emplace_back(address, left);
    fast = log->fail_fast.count(address) > 0;
  }
  if (fast) co_return base::Fail("dial tcp " + address + ": connection refused");
  // Parks the attempt until its context ends, then returns that context's error. No branch yields
  // a connection, so each attempt fails and the loop has to visit the whole pool.
  base::Error e = co_await ctx.Wait();
  co_return base::Fail(e);
}

// Each attempt gets the remaining time divided by the domains still untried. With 9 s and three
// slow domains that is 9/3, 6/2 and 3/1, so 3 s each. If the first refuses at once, 9 s remain for
// two: 9/2 = 4.5 s, then 4.5/1. Calls in the tunnel and Via siblings get the full remaining 9 s.
TEST_F(GwClientTest, DeadlineSlicing) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::string name;
    bool via;
    bool in_tunnel;
    std::set<int> fail_fast;  // domain numbers that fail at once
    std::vector<base::Duration> want;
  } cases[] = {
      {"three slow domains", false, false, {}, {seconds(3), seconds(3), seconds(3)}},
      {"first refuses at once", false, false, {1}, {seconds(3), milliseconds(4500), milliseconds(4500)}},
      {"in-tunnel call is never sliced", false, true, {1, 2}, {seconds(9), seconds(9), seconds(9)}},
      {"a Via sibling is never sliced", true, false, {1, 2}, {seconds(9), seconds(9), seconds(9)}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::ManualClock& clock = loop_.clock();
    auto log = std::make_shared<DialLog>();
    log->clock = &clock;
    base::DialFunc dial = [log](base::Context ctx, std::string network, std::string address) {
      return RecordingDial(log, std::move(ctx), std::move(network), std::move(address));
    };
    ClientOptions o;
    o.clock = &clock;
    o.dial = dial;
    o.resolver =
        TestResolver({{"s1.test", "127.0.0.11"}, {"s2.test", "127.0.0.12"}, {"s3.test", "127.0.0.13"}}, &clock);
    auto c = Client::New({"s1.test", "s2.test", "s3.test"}, "0.4.22", o);
    auto addr = [&](int i) {
      return tc.via ? "s" + std::to_string(i) + ".test:443" : "127.0.0." + std::to_string(10 + i) + ":443";
    };
    for (int i : tc.fail_fast) log->fail_fast.insert(addr(i));
    if (tc.via) c = c->Via(dial);
    // Nine seconds is below the default 20 s bound on an exchange, so the logged times come from
    // the call's deadline and the slicing alone.
    base::Context ctx = base::WithTimeout(base::Context{}, seconds(9), clock).first;
    if (tc.in_tunnel) ctx = WithInTunnel(ctx);
    auto task = loop_.Spawn(DoCo(c, ctx, Call{}));
    for (size_t k = 0; k < 3; ++k) {
      loop_.RunUntilIdle();
      // At least k + 1, not exactly: refused dials take no clock time, so one run of the loop can
      // pass several domains. With 1 and 2 refusing, all three dials are logged in the first
      // round.
      ASSERT_GE(log->Count(), k + 1);
      base::Duration left;
      {
        // The lock ends with this block, before the loop moves on and the next dial needs the
        // mutex.
        std::lock_guard lk(log->mu);
        EXPECT_EQ(log->seen[k].first, addr(static_cast<int>(k) + 1));
        left = log->seen[k].second;
      }
      EXPECT_EQ(left, tc.want[k]) << k;
      // Moving the clock by exactly the expected slice ends the waiting attempt's context and
      // starts the next one. A refused attempt has no wait to end, and advancing there would eat
      // into the time of the later ones.
      if (!tc.fail_fast.count(static_cast<int>(k) + 1)) loop_.Advance(tc.want[k]);
    }
    loop_.RunUntilIdle();
    ASSERT_TRUE(task.Done());
    auto r = task.Take();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    const AllDomainsFailed* a = AsAllDomainsFailed(r->error());
    ASSERT_NE(a, nullptr) << r->error().Text();
    EXPECT_EQ(a->Tried, 3);
    auto resolver = c->resolver();
    c.reset();
    // The options hold a reference to the resolver too, so they are cleared along with the client
    // before the count. One remaining owner, the local pointer, means no finished task still holds
    // it.
    o = ClientOptions{};
    loop_.RunUntilIdle();
    EXPECT_EQ(resolver.use_count(), 1);  // the racers let go of it
  }
}

// Siblings use the root's token in both directions, but copy the domain list and settings when
// they are made. Changing one pool afterwards leaves the others as they were.
TEST_F(GwClientTest, SiblingsShareTheTokenAndSnapshotThePool) {
  S(1).Set("/v1/x", Reply::Status(200, "via"));
  S(2).Set("/v1/x", Reply::Status(200, "direct"));
  auto root = NewClient({D(1), D(2)});
  // Set before the siblings are made, because they copy the model at that point; the header check
  // below relies on it.
  root->SetModel("M");
  auto dials = std::make_shared<std::atomic<int>>(0);
  // Reaches d1 only, by name: a Via sibling does no name resolution of its own.
  base::DialFunc via_dial = [dials, dial = net_.Dialer()](base::Context ctx, std::string network, std::string address) {
    dials->fetch_add(1);
    (void)address;
    // Ignores the requested address and goes to d1's port, so an answer of "via" shows that this
    // dialer carried the call.
    return dial(std::move(ctx), std::move(network), "127.0.0.1:" + std::to_string(Port(1)));
  };
  auto via = root->Via(via_dial);
  auto direct = root->Direct(net_.Dialer());

  via->SetToken("shared");
  EXPECT_EQ(root->Token(), "shared");
  EXPECT_EQ(direct->Token(), "shared");
  // The siblings already exist, so the root's new list does not reach them; via still holds both
  // domains.
  root->SetDomains({D(2)});
  EXPECT_EQ(via->Domains(), (std::vector<std::string>{D(1), D(2)}));

  Call call;
  call.auth = true;
  for (int i = 0; i < 2; ++i) {
    auto r = Run(via, call);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Body, "via");
  }
  // Two calls make two dials and two accepted connections, since a sibling closes its connection
  // after each exchange.
  EXPECT_EQ(dials->load(), 2);
  EXPECT_EQ(S(1).Accepted(), 2u);  // no keep-alive on siblings
  auto reqs = S(1).Requests();
  EXPECT_EQ(reqs.back().headers.Get("Authorization"), "Bearer shared");
  EXPECT_EQ(reqs.back().headers.Get("X-Device-Model"), "M");
  EXPECT_EQ(reqs.back().headers.Get("Connection"), "close");
  EXPECT_EQ(reqs.back().alpn, "http/1.1");

  // The direct sibling's own copy still starts with d1, so it is narrowed to d2 to get the
  // "direct" reply.
  direct->SetDomains({D(2)});
  auto r = Run(direct, call);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "direct");
  EXPECT_EQ(root->Domains(), (std::vector<std::string>{D(2)}));
}

TEST(GwClientDeathTest, SiblingsNeedADialFunction) {
  // The threadsafe style runs the test binary again for the child process, which avoids forking a
  // process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto c = Client::New({"a.test"}, "0.4.22");
  // nullptr becomes an empty dial function. Via and Direct stop the program at once with a message
  // naming the method, so the mistake shows where the sibling is made and not at its first
  // request.
  EXPECT_DEATH(c->Via(nullptr), "gw.Client.Via: dial 不能是 nil");
  EXPECT_DEATH(c->Direct(nullptr), "gw.Client.Direct: dial 不能是 nil");
}

}  // namespace
}  // namespace tov::gw
