/*
 * Runs the coordinator's account, routing and gateway calls against a scripted HTTP server and
 * fake tunnels, and checks three things: the coded error or result, the request the server
 * received, and the state left in store, cache, client and status. Tests set a reply for a path,
 * run a coroutine to its end with Co, then look at the traces. Many are tables in which one reply
 * maps to one code and message. Co's result has two layers, the outer one for the run and the
 * inner one for the call, hence checks such as `r && !*r`.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "clientcore/shared/coord/connect_fakes.h"
#include "clientcore/shared/ipc/frame.h"

namespace tov::coord {
namespace {

using namespace testing;
using nlohmann::json;
using Reply = base::testkit::HttpReply;

// A bundle with a single server; the version lets a test tell a fetched bundle from one cached
// earlier.
gw::Bootstrap OneServer(int64_t version = 1) {
  gw::Bootstrap b;
  b.version = version;
  b.nodes = {MakeNode("n1", "东京 1", "jp", "192.0.2.1", 443)};
  return b;
}

// The code and message of a coded pipe error.
std::pair<std::string, std::string> Coded(const base::Error& e) {
  const ipc::Error* rec = ipc::AsError(e);
  if (rec == nullptr) return {"<none>", e.Text()};
  return {rec->Code, rec->Msg};
}

class AccountTest : public CoordFixture {
 protected:
  // Looks at the latest request to the path, so it must be called before another one goes there.
  // With no request it returns a null JSON value, which equals none of the expected objects.
  json LastBody(const std::string& path) {
    auto reqs = server_->RequestsTo(path);
    if (reqs.empty()) return json();
    return json::parse(reqs.back().body);
  }
};

TEST_F(AccountTest, SignInClearsTheBundleOnlyForAnotherEmail) {
  struct Case {
    std::string stored;
    std::string email;
    bool cleared;
  } cases[] = {
      {"Ann@Example.com", "ann@example.COM", false},
      {"ann@example.com", "ann@example.com", false},
      {"ann@example.com", "bob@example.com", true},
      {"", "bob@example.com", false},  // signed out: the bundle is nobody's yet
  };
  server_->Set("/v1/auth/login", Reply::Status(200, R"({"token":"t2"})"));
  server_->Set("/v1/bootstrap", Reply::Status(503));  // no fresh bundle replaces the cached one
  for (const auto& tc : cases) {
    if (tc.stored.empty()) {
      // An empty session stands for signed out and also wipes what the previous row saved.
      ASSERT_TRUE(store_->SaveSession({}));
    } else {
      SignedIn("t1", tc.stored);
    }
    auto c = Make();
    // Cached anew for each row, because the sign-in of an earlier row may have cleared it.
    CacheBundle(OneServer());
    auto r = Co(c->LoginFull(base::Context(), tc.email, "pw"));
    ASSERT_TRUE(r && *r) << tc.email << ": " << (r && !*r ? r->error().Text() : "");
    EXPECT_FALSE((*r)->new_account);
    // The bootstrap request fails with 503, so a bundle found here can only be the one cached
    // above.
    EXPECT_EQ(cache_->Load().has_value(), !tc.cleared) << tc.stored << " → " << tc.email;
    auto sess = store_->Session();
    EXPECT_EQ(sess.token, "t2");
    // The spelling of the latest sign-in is stored, even when it differs from the old one in
    // letter case alone.
    EXPECT_EQ(sess.email, tc.email);
    EXPECT_EQ(gwc_->Token(), "t2");
    EXPECT_TRUE(c->Status().logged_in);
    EXPECT_EQ(c->Status().email, tc.email);
  }
  // The failed fetch is logged and, as the rows above show, does not fail the sign-in.
  EXPECT_TRUE(log_.Contains("登录成功但整包没拉到"));
}

// The sign-in sends what it should and takes the first bundle; a full account fetches none.
TEST_F(AccountTest, CodeAndPasswordSignIn) {
  // This reply also serves the password sign-in further down, where its new_account must be
  // ignored.
  server_->Set("/v1/auth/login", Reply::Status(200, R"({"token":"t3","new_account":true})"));
  auto b = OneServer(4);
  server_->Set("/v1/bootstrap", Reply::Status(200, base::EncodeJson(b)));
  auto c = Make();

  // All three inputs have spaces around them and the invitation is in lower case, so the body
  // below proves the normalising.
  auto r = Co(c->LoginWithCodeInviteFull(base::Context(), " new@x.com ", " 123456 ", " ab12cd "));
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->new_account);
  EXPECT_FALSE((*r)->device_full);
  // The empty password is sent as a key of its own, not left out.
  EXPECT_EQ(LastBody("/v1/auth/login"),
            json::parse(R"({"email":"new@x.com","password":"","code":"123456","invite":"AB12CD"})"));
  EXPECT_EQ(server_->RequestsTo("/v1/auth/login").back().headers.Get("X-Device-Id"), "win-dev");
  // The trimmed address is stored, not the one passed in.
  EXPECT_EQ(store_->Session().email, "new@x.com");
  ASSERT_TRUE(cache_->Load());
  // Version 4 comes from the scripted bootstrap reply, so the bundle was fetched and saved during
  // the sign-in.
  EXPECT_EQ(cache_->Load()->version, 4);

  // A password sign-in sends neither code nor invitation and never reports a new account.
  r = Co(c->LoginFull(base::Context(), "new@x.com", "secret"));
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->new_account);
  EXPECT_EQ(LastBody("/v1/auth/login"), json::parse(R"({"email":"new@x.com","password":"secret"})"));

  // Registration: the code trimmed, the invitation trimmed and in upper case, the e-mail as
  // given.
  server_->Set("/v1/auth/register", Reply::Status(200, R"({"token":"t4"})"));
  // The trailing space after the e-mail is deliberate: the body below must still hold it, while "
  // 42 " becomes "42" and " xy " becomes "XY".
  ASSERT_TRUE(*Co(c->Register(base::Context(), "Reg@x.com ", "pw2", " 42 ", " xy ")));
  EXPECT_EQ(LastBody("/v1/auth/register"),
            json::parse(R"({"email":"Reg@x.com ","password":"pw2","code":"42","invite":"XY"})"));
  EXPECT_EQ(gwc_->Token(), "t4");

  // The account is full: the details come back, and no bundle is fetched.
  const size_t fetched = server_->RequestsTo("/v1/bootstrap").size();
  // The token arrives together with the details, so the sign-in succeeds although the account is
  // full.
  server_->Set("/v1/auth/login", Reply::Status(200, R"({"token":"t5","device_full":{"limit":2,
    "will_evict":{"device_id":"d1","last_seen_ms":5},"devices":[{"device_id":"d1","last_seen_ms":5}]}})"));
  r = Co(c->LoginFull(base::Context(), "new@x.com", "secret"));
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE((*r)->device_full);
  EXPECT_EQ((*r)->device_full->limit, 2);
  EXPECT_EQ((*r)->device_full->will_evict.device_id, "d1");
  // Compared with the count taken before this sign-in, since the earlier ones already fetched
  // bundles.
  EXPECT_EQ(server_->RequestsTo("/v1/bootstrap").size(), fetched);
  EXPECT_TRUE(log_.Contains("登录成功，账号已经满了 —— 等界面问完「让哪台退出」再拉整包"));
}

// Each row is a reply to a password sign-in and the error it must become. The gateway's own reason
// is trimmed and preferred, then the table's text for the code, then the bare status; 401 and 403
// skip all that.
TEST_F(AccountTest, SignInFailures) {
  struct Case {
    const char* name;
    Reply reply;
    std::string code, msg;
  } cases[] = {
      {"401", Reply::Status(401, R"({"error":"unauthorized"})"), "auth_required", "邮箱或密码不对"},
      {"403", Reply::Status(403), "auth_required", "邮箱或密码不对"},
      {"own reason", Reply::Status(400, R"({"error":"weak_password","reason":" 太短了 "})"), "gateway_error", "太短了"},
      {"table", Reply::Status(409, R"({"error":"email_taken"})"), "gateway_error",
       "这个邮箱已经注册过了，直接登录就行"},
      {"bare status", Reply::Status(418, "teapot"), "gateway_error", "没能完成（418）—— 过一会儿再试一次"},
      {"unreachable",
       [] {
         // The connection is reset instead of answered, so the error carries no HTTP status and
         // the network message is expected.
         Reply r;
         r.reset = true;
         return r;
       }(),
       "gateway_error", "连不上服务器 —— 检查一下网络"},
  };
  // One coordinator serves all rows, so the check after the loop covers every failure at once.
  auto c = Make();
  for (const auto& tc : cases) {
    server_->Set("/v1/auth/login", tc.reply);
    auto r = Co(c->LoginFull(base::Context(), "a@b.c", "pw"));
    ASSERT_TRUE(r && !*r) << tc.name;
    EXPECT_EQ(Coded(r->error()), std::pair(tc.code, tc.msg)) << tc.name;
  }
  // No failed attempt may mark the user as signed in.
  EXPECT_FALSE(c->Status().logged_in);

  // A code sign-in refused for its invitation.
  server_->Set("/v1/auth/login", Reply::Status(400, R"({"error":"bad_invite","reason":""})"));
  // With an empty reason the message comes from the table, and the code is "bad_invite" rather
  // than "gateway_error".
  auto r = Co(c->LoginWithCodeInviteFull(base::Context(), "a@b.c", "1", "zz"));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(Coded(r->error()), std::pair(std::string("bad_invite"), std::string("这个邀请码不对，检查一下或者先空着")));
  // A reason sent by the gateway replaces the table's text but leaves the code alone.
  server_->Set("/v1/auth/login", Reply::Status(400, R"({"error":"bad_invite","reason":"邀请码过期了"})"));
  r = Co(c->LoginWithCodeInviteFull(base::Context(), "a@b.c", "1", "zz"));
  EXPECT_EQ(Coded(r->error()), std::pair(std::string("bad_invite"), std::string("邀请码过期了")));
}

// Covers the requests that mail a code and the reset: what is sent, and how each one words its
// failures. They differ by design, so the same 429 has one text for a login code and another for a
// reset.
TEST_F(AccountTest, CodeRequestsAndReset) {
  auto c = Make();
  // The e-mail trimmed, no device id.
  server_->Set("/v1/auth/login/code", Reply::Status(200, R"({"new_account":true})"));
  auto nc = Co(c->LoginCode(base::Context(), " a@b.c "));
  ASSERT_TRUE(nc && *nc);
  EXPECT_TRUE(**nc);
  EXPECT_EQ(LastBody("/v1/auth/login/code"), json::parse(R"({"email":"a@b.c"})"));
  // An absent header reads as an empty string here.
  EXPECT_EQ(server_->RequestsTo("/v1/auth/login/code").back().headers.Get("X-Device-Id"), "");
  server_->Set("/v1/auth/login/code", Reply::Status(200, "not json"));
  // A success whose body cannot be decoded still counts as one, with the flag false.
  nc = Co(c->LoginCode(base::Context(), "a@b.c"));
  ASSERT_TRUE(nc && *nc);
  EXPECT_FALSE(**nc);

  // Some rows give a status without a body and others a 400 with a code, to show that either is
  // enough. The last row falls through to the general sign-in mapping.
  struct Case {
    Reply reply;
    std::string code, msg;
  } code_cases[] = {
      {Reply::Status(404), "email_not_found", "这个邮箱还没注册"},
      {Reply::Status(400, R"({"error":"email_not_found"})"), "email_not_found", "这个邮箱还没注册"},
      {Reply::Status(429), "gateway_error", "发得太频繁了，过一会儿再试"},
      {Reply::Status(502), "gateway_error", "邮件暂时发不出去，先用密码登录"},
      {Reply::Status(400, R"({"error":"mail_failed"})"), "gateway_error", "邮件暂时发不出去，先用密码登录"},
      {Reply::Status(400, R"({"error":"bad_email"})"), "gateway_error", "邮箱格式不对"},
      {Reply::Status(401), "auth_required", "邮箱或密码不对"},
  };
  for (const auto& tc : code_cases) {
    server_->Set("/v1/auth/login/code", tc.reply);
    auto r = Co(c->LoginCode(base::Context(), "a@b.c"));
    ASSERT_TRUE(r && !*r) << tc.msg;
    EXPECT_EQ(Coded(r->error()), std::pair(tc.code, tc.msg)) << tc.reply.status;
  }

  server_->Set("/v1/auth/register/code", Reply::Status(200, "{}"));
  ASSERT_TRUE(*Co(c->RegisterCode(base::Context(), " r@b.c")));
  EXPECT_EQ(LastBody("/v1/auth/register/code"), json::parse(R"({"email":"r@b.c"})"));
  server_->Set("/v1/auth/register/code", Reply::Status(403));
  auto rc = Co(c->RegisterCode(base::Context(), "r@b.c"));
  // Registration codes use the general sign-in mapping, so a 403 is "auth_required".
  EXPECT_EQ(Coded(rc->error()).first, "auth_required");

  server_->Set("/v1/auth/forgot", Reply::Status(500, "x"));
  auto fg = Co(c->Forgot(base::Context(), " f@b.c "));
  ASSERT_TRUE(fg && !*fg);
  // Just the code is compared; the message is the error's raw text.
  EXPECT_EQ(Coded(fg->error()).first, "gateway_error");
  EXPECT_EQ(LastBody("/v1/auth/forgot"), json::parse(R"({"email":"f@b.c"})"));

  server_->Set("/v1/auth/reset", Reply::Status(200, "{}"));
  // E-mail and code are trimmed, while the new password keeps its spaces.
  ASSERT_TRUE(*Co(c->ResetPassword(base::Context(), " f@b.c", " 9 ", " new pw ")));
  EXPECT_EQ(LastBody("/v1/auth/reset"), json::parse(R"({"email":"f@b.c","code":"9","new_password":" new pw "})"));
  Case reset_cases[] = {
      // The reason table's text wins over the generic one for the status, and over the
      // gateway's own reason.
      {Reply::Status(400, R"({"error":"weak_password","reason":"别的话"})"), "gateway_error", "密码至少 8 位"},
      {Reply::Status(400, R"({"error":"nonsense"})"), "gateway_error", "验证码不对或已过期，重新获取一个"},
      {Reply::Status(429), "gateway_error", "试得太频繁了，等一会儿再试"},
  };
  for (const auto& tc : reset_cases) {
    server_->Set("/v1/auth/reset", tc.reply);
    // A fixed, valid-looking input: the outcome depends on the scripted reply alone.
    auto r = Co(c->ResetPassword(base::Context(), "f@b.c", "9", "pw"));
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(Coded(r->error()), std::pair(tc.code, tc.msg)) << tc.reply.body;
  }
}

// Fills each place that holds account data first, then checks that sign-out has emptied them all.
TEST_F(AccountTest, LogoutForgetsEverything) {
  SignedIn("tok", "a@b.c");
  auto c = Make();
  CacheBundle(OneServer());
  // Records a failure so that the empty last_fail at the end proves a clearing; the assertion
  // below makes sure it was there.
  c->noteFail("线路", "reality", "起不来", base::Error::New("x"));
  ASSERT_FALSE(c->Status().last_fail.empty());
  ASSERT_TRUE(*Co(c->Logout()));
  EXPECT_EQ(store_->Session(), coord::Session{});
  EXPECT_EQ(gwc_->Token(), "");
  EXPECT_FALSE(cache_->Load());
  auto s = c->Status();
  EXPECT_EQ(s.state, "idle");
  EXPECT_FALSE(s.logged_in);
  EXPECT_EQ(s.last_fail, "");
  // Sign-out disconnects first, so the tunnel must have been taken down; more than one call is
  // allowed.
  EXPECT_GE(tunnel_->downs.load(), 1);
}

// In "apps" mode entries are trimmed, empties dropped and duplicates removed without regard to
// case, the first spelling winning. Own paths come first, so "C:\\TOV\\SVC.EXE" disappears in
// favour of "C:\\Tov\\svc.exe". In "smart" mode the list comes back untouched and the own paths
// are not added.
TEST(NormalizeAppsTest, Cases) {
  struct Case {
    std::string mode;
    std::vector<std::string> apps, own, want;
  } cases[] = {
      {"apps", {" C:\\A\\x.exe ", "c:\\a\\X.EXE", ""}, {}, {"C:\\A\\x.exe"}},
      {"apps",
       {"d:\\game.exe", "C:\\TOV\\SVC.EXE"},
       {"C:\\Tov\\svc.exe", "C:\\Tov\\tovnet.exe"},
       {"C:\\Tov\\svc.exe", "C:\\Tov\\tovnet.exe", "d:\\game.exe"}},
      {"smart", {" a ", "A", ""}, {"own"}, {" a ", "A", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeApps(c.mode, c.apps, c.own), c.want) << c.mode;
}

class RoutingTest : public ConnectFixture {};

TEST_F(RoutingTest, SetRouting) {
  // Two servers, so that a reconnect to "n2" cannot be mistaken for a fallback to the first one.
  CacheBundle(BundleOf({TwoLegNode("n1", {"reality"}), TwoLegNode("n2", {"reality"})}));
  auto c = Quiet();
  // The capital letter alone makes the mode unknown, since modes are matched exactly.
  auto r = Co(c->SetRouting("Global", {}));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(Coded(r->error()), std::pair(std::string("bad_arg"), std::string("不认识的加速模式 \"Global\"")));
  // The refused mode was not stored; "smart" is what the store reports before any mode is saved.
  EXPECT_EQ(store_->Routing().mode, "smart");

  // While idle it only stores.
  ASSERT_TRUE(*Co(c->SetRouting("apps", {" d:\\g.exe ", "D:\\G.EXE"})));
  // The two spellings collapse into one entry, and the service's own program is placed before it.
  EXPECT_EQ(store_->Routing(), (coord::Routing{"apps", {R"(C:\Program Files\TovNet\tov-service.exe)", R"(d:\g.exe)"}}));
  // No tunnel was brought up, so storing a mode while idle does not connect.
  EXPECT_EQ(tun_->Ups(), 0u);
  EXPECT_EQ(c->Status().mode, "apps");

  // While recovering it reconnects to the same server, manually, with the new mode.
  c->setNow([](ipc::Status& s) {
    s.state = "recovering";
    s.node_id = "n2";
  });
  // The recovering state was set by hand above, so no tunnel is up yet and the first one counted
  // below comes from this call.
  ASSERT_TRUE(*Co(c->SetRouting("global", {})));
  // The tunnel comes up in the connect task, so the test waits for it before reading the specs.
  ASSERT_TRUE(Settled([&] { return tun_->Ups() == 1; }));
  EXPECT_EQ(tun_->Specs()[0].NodeID, "n2");
  EXPECT_EQ(tun_->Specs()[0].Mode, "global");
  // The server of the reconnect is also the stored preference now.
  EXPECT_EQ(store_->Prefs().node_id, "n2");
  // Ends the connection before the fixture is torn down.
  ASSERT_TRUE(Co(c->Disconnect()));
}

class GatewayPassTest : public CoordFixture {};

TEST_F(GatewayPassTest, SignedOutAndReplies) {
  server_->Set("/v1/public/config", Reply::Status(200, R"({"a":1})"));
  // An empty body with status 200, used further down for the "{}" reply.
  server_->Set("/v1/me", Reply::Status(200, ""));
  auto c = Make();
  struct Case {
    std::string method, path;
    // The table pairs one allowed call with three near misses: wrong method, private path, and a
    // path that merely starts like a public one.
    std::string want;  // the reply, or "err:<code>"
  } signed_out[] = {
      {"GET", "/v1/public/config?lang=zh", R"({"a":1})"},
      {"POST", "/v1/public/config", "err:auth_required"},
      {"GET", "/v1/me", "err:auth_required"},
      {"GET", "/v1/public/configx", "err:auth_required"},
  };
  for (const auto& tc : signed_out) {
    auto r = Co(c->Gateway(base::Context(), tc.method, tc.path, {}));
    ASSERT_TRUE(r) << tc.path;
    if (tc.want.starts_with("err:")) {
      // A refusal is an error of the call itself; the coroutine still runs to its end.
      ASSERT_FALSE(*r) << tc.method << " " << tc.path;
      EXPECT_EQ(Coded(r->error()), std::pair(tc.want.substr(4), std::string("还没登录")));
    } else {
      ASSERT_TRUE(*r) << r->error().Text();
      EXPECT_EQ((*r)->text, tc.want);
    }
  }
  // The refused call was stopped locally and never reached the server.
  EXPECT_EQ(server_->RequestsTo("/v1/me").size(), 0u);

  SignedIn();
  // The session in the store and the token on the client are separate; the header checked below
  // comes from the client.
  gwc_->SetToken("tok");
  auto r = Co(c->Gateway(base::Context(), "GET", "/v1/me", {}));
  ASSERT_TRUE(r && *r);
  // The empty reply reaches the caller as an empty JSON object.
  EXPECT_EQ((*r)->text, "{}");
  auto req = server_->RequestsTo("/v1/me").back();
  EXPECT_EQ(req.headers.Get("X-Device-Id"), "win-dev");
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer tok");

  server_->Set("/v1/support/messages", Reply::Status(200, R"({"id":7})"));
  r = Co(c->Gateway(base::Context(), "POST", "/v1/support/messages", ipc::RawJson{R"({"text": "hi"})"}));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->text, R"({"id":7})");
  // The space after the colon is gone, so JSON bodies are compared here in the compact form in
  // which they arrive.
  EXPECT_EQ(server_->RequestsTo("/v1/support/messages").back().body, R"({"text":"hi"})");
}

// The body decides between the 401 rows: with an eviction record or the code "unauthorized" the
// error is "device_evicted", while a bare 401 is "auth_required" like a 403. Other statuses use
// the table's text or, without a body, the generic one with its number.
TEST_F(GatewayPassTest, Failures) {
  struct Case {
    Reply reply;
    std::string code, msg;
  } cases[] = {
      {Reply::Status(401, R"({"error":"device_evicted","evicted":{"by":"别的电脑"}})"), "device_evicted",
       "这台电脑已退出登录"},
      {Reply::Status(401, R"({"error":"unauthorized"})"), "device_evicted", "登录已失效"},
      {Reply::Status(401), "auth_required", "登录状态过期了"},
      {Reply::Status(403), "auth_required", "登录状态过期了"},
      {Reply::Status(404, R"({"error":"not_found"})"), "gateway_error", "没找到这个东西"},
      {Reply::Status(409), "gateway_error", "没能完成（409）—— 过一会儿再试一次"},
  };
  for (const auto& tc : cases) {
    // Each row signs in again and builds its own coordinator, so what an eviction leaves behind
    // cannot colour the next row.
    SignedIn();
    auto c = Make();
    server_->Set("/v1/devices", tc.reply);
    auto r = Co(c->Gateway(base::Context(), "GET", "/v1/devices", {}));
    ASSERT_TRUE(r && !*r) << tc.msg;
    EXPECT_EQ(Coded(r->error()), std::pair(tc.code, tc.msg)) << tc.reply.body;
    // Closed within the row, before the next coordinator is made on the same fixture.
    ASSERT_TRUE(Co(c->Close()));
  }
}

}  // namespace
}  // namespace tov::coord
