// A user interface on the control pipe (the real pipe server over the coordinator's handler,
// on an in-memory stream) drives the whole service against the fake gateway and a fake
// tunnel, all on the test loop: every one of the 19 commands, with the keys of each reply
// checked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clientcore/shared/coord/connect_fakes.h"
#include "clientcore/shared/coord/handler.h"
#include "clientcore/shared/ipc/pipe.h"
#include "clientcore/shared/ipc/test_fixture.h"

namespace tov::coord {
namespace {

using namespace testing;
using nlohmann::json;
using Reply = base::testkit::HttpReply;

// Tests the service's command interface, first by calling coordHandler directly and then by
// sending frames over an in-memory stream to ipc::Server. Events arrive on the same stream as
// replies, so the client side sorts them while it looks for its own reply. The long test is one
// session whose steps build on each other: login brings the token that later requests carry, and
// the routing mode set early appears in the connect. Replies are compared by their exact set of
// keys, so a field that appears or vanishes fails the test; anything but an object has no keys.
std::set<std::string> Keys(const json& j) {
  std::set<std::string> out;
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) out.insert(k);
  }
  return out;
}

boost::asio::awaitable<base::Result<HostTimes>> FirstHops(base::Context, HostSet hosts) {
  HostTimes out;
  // Every host gets the same 12 ms and nothing is dialled, so a speed test can succeed while
  // connected.
  for (const auto& [host, port] : hosts) out[host] = 12;
  co_return out;
}

class PipeTest : public ConnectFixture {
 protected:
  // Serves one client and closes its stream, as the pipe's listener does.
  static boost::asio::awaitable<base::Result<void>> ServeCo(std::shared_ptr<ipc::Server> server, base::Context ctx,
                                                            base::ConnPtr stream) {
    // The parameters are taken by value because the coroutine runs after its caller has moved on.
    // The stream is closed whether Serve ends well or with an error.
    auto r = co_await server->Serve(ctx, stream);
    stream->Close();
    co_return r;
  }
};

// The bare adapter refuses "update_apply"; "login" picks its path by password and code.
TEST_F(PipeTest, AdapterChoices) {
  server_->Set("/v1/auth/login", Reply::Status(200, R"({"token":"t1","new_account":true,"device_full":{"limit":1,
    "will_evict":{"device_id":"d0","last_seen_ms":1},"devices":[]}})"));
  server_->Set("/v1/auth/login/code", Reply::Status(200, R"({"new_account":true})"));
  // The bundle cannot be fetched here, and both ways of signing in must succeed all the same.
  server_->Set("/v1/bootstrap", Reply::Status(503));
  coordHandler h(Make());
  auto r = Co(h.UpdateApply(base::Context()));
  // The first test says that the coroutine finished, the second that its result is a failure.
  ASSERT_TRUE(r && !*r);
  ASSERT_TRUE(ipc::AsError(r->error()));
  EXPECT_EQ(ipc::AsError(r->error())->Code, "unsupported");
  EXPECT_EQ(ipc::AsError(r->error())->Msg, "这个平台不支持应用内更新");

  // A non-empty password wins: code and invite are not sent, and new_account stays false although
  // the server says true. With an empty password the code goes out, the invite is trimmed and put
  // in upper case (" inv " becomes "INV"), and new_account is passed on.
  struct Case {
    ipc::AuthArg arg;
    std::string sent;
    bool new_account;
  } cases[] = {
      {{"a@b.c", "pw", "123", "inv"}, R"({"email":"a@b.c","password":"pw"})", false},
      {{"a@b.c", "", "123", " inv "}, R"({"email":"a@b.c","password":"","code":"123","invite":"INV"})", true},
  };
  for (const auto& tc : cases) {
    auto a = Co(h.Login(base::Context(), tc.arg));
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->new_account, tc.new_account);
    EXPECT_TRUE((*a)->device_full);
    // Parsed values are compared, so the order of the keys in the body does not matter.
    EXPECT_EQ(json::parse(server_->RequestsTo("/v1/auth/login").back().body), json::parse(tc.sent));
  }
  auto lc = Co(h.LoginCode(base::Context(), {"a@b.c"}));
  ASSERT_TRUE(lc && *lc);
  EXPECT_TRUE((*lc)->new_account);
  // The reply to a code request has no device_full, so it stays unset even though the earlier
  // logins had one.
  EXPECT_FALSE((*lc)->device_full);
}

TEST_F(PipeTest, AllCommandsThroughThePipe) {
  // An empty session makes the run begin signed out.
  ASSERT_TRUE(store_->SaveSession({}));
  gw::Bootstrap b =
      BundleOf({MakeNode("n1", "东京 1", "jp", "192.0.2.1", 443), MakeNode("n2", "东京 2", "JP", "192.0.2.2", 443)});
  b.notice = gw::Notice{"x", "今晚维护", "info", ""};
  // The running version 0.4.22 has the code 422, so 423 is just enough for the update view to
  // report a newer one.
  b.config["latest_version_code"] = "423";
  b.config["update_url"] = "https://dl.example/TovNet-Setup.exe";
  b.config["support"] = R"({"note":"找我们","channels":[{"label":"邮件","url":"mailto:s@x"}]})";
  server_->Set("/v1/auth/login", Reply::Status(200, R"({"token":"t9"})"));
  server_->Set("/v1/auth/register", Reply::Status(200, R"({"token":"t8"})"));
  server_->Set("/v1/auth/login/code", Reply::Status(200, R"({"new_account":true})"));
  server_->Set("/v1/auth/register/code", Reply::Status(200, "{}"));
  server_->Set("/v1/auth/forgot", Reply::Status(200, "{}"));
  server_->Set("/v1/auth/reset", Reply::Status(200, ""));
  server_->Set("/v1/bootstrap", Reply::Status(200, base::EncodeJson(b)));
  server_->Set("/v1/public/config", Reply::Status(200, R"({"a":1})"));
  server_->Set("/v1/me", Reply::Status(200, R"({"email":"u@x.com"})"));

  const std::string leak_target = "[::1]:4433";  // nothing listens there

  std::shared_ptr<ipc::Server> pipe;
  Deps d = MakeDeps();
  d.Protect = false;
  d.Tunnel = tun_;
  d.Prober = probe_;
  d.Clock = &watch_;
  d.Hop1Via = FirstHops;
  d.LeakDNS = [] { return std::tuple{false, std::string("没在加速"), std::string("先连上加速再查")}; };
  // The callbacks must exist before the coordinator, but the pipe they send to is built from that
  // coordinator. The holder is therefore filled in afterwards, and events before that are dropped.
  // It is weak because the pipe owns the handler, which owns the coordinator, which owns the
  // callbacks; a strong pointer would close the ring and nothing would be freed.
  auto weak = std::make_shared<std::weak_ptr<ipc::Server>>();
  d.OnStatus = [weak](const ipc::Status& s) {
    if (auto p = weak->lock()) p->Broadcast("status", s);
  };
  d.OnEvent = [weak](const std::string& name, const ipc::RawJson& arg) {
    if (auto p = weak->lock()) p->BroadcastRaw(name, arg);
  };
  auto c = Make(d);
  // A connect to this address cannot succeed, which is what the third leak row later shows as
  // "已挡住".
  c->SetLeakTarget(leak_target);
  pipe =
      std::make_shared<ipc::Server>(std::make_shared<coordHandler>(c), [this](const std::string& l) { log_.Add(l); });
  *weak = pipe;

  auto lc = base::WithCancel(base::Context());
  auto [ui_end, server_end] = base::testkit::Pipe({.clock = &clock_});
  auto served = loop_.Spawn(ServeCo(pipe, lc.first, server_end));
  ipc::testing::Client ui(ui_end, &loop_);
  // A broadcast reaches only clients the server already knows, so the first request waits until
  // this one is counted.
  ASSERT_TRUE(Settled([&] { return pipe->Clients() == 1; }));

  std::vector<json> statuses;
  std::vector<json> blocked;
  uint64_t next_id = 0;
  // Sends one request and reads frames until its reply, collecting events on the way.
  auto call = [&](const std::string& name, const std::string& arg = "") -> ipc::Frame {
    // Ids only go up, so a reply belongs to exactly one request even when events come in between.
    const uint64_t id = ++next_id;
    ui.Request(id, name, arg);
    // The limit turns a missing reply into a test failure and not an endless loop; the empty frame
    // returned then fails the caller's checks too.
    for (int i = 0; i < 200; ++i) {
      auto f = ui.Next();
      if (!f) break;
      if (f->kind == "event" && f->name == "status") statuses.push_back(json::parse(f->arg.text));
      if (f->kind == "event" && f->name == "blocked") blocked.push_back(json::parse(f->arg.text));
      if (f->kind == "resp" && f->id == id) return *f;
    }
    ADD_FAILURE() << "no reply to " << name;
    return ipc::Frame{};
  };
  // A successful reply without a result.
  auto done = [&](const ipc::Frame& f) {
    EXPECT_TRUE(f.ok) << f.err << " " << f.msg;
    EXPECT_EQ(f.err, "");
    EXPECT_TRUE(f.arg.empty()) << f.arg.text;
  };
  // A successful reply: ok, no error, and the result's keys.
  auto ok = [&](const ipc::Frame& f, std::set<std::string> keys) {
    EXPECT_TRUE(f.ok) << f.err << " " << f.msg;
    EXPECT_EQ(f.err, "");
    // Without this check, parsing the empty text would throw and hide which command had no result.
    if (f.arg.empty()) {
      ADD_FAILURE() << "no result";
      return json();
    }
    json arg = json::parse(f.arg.text);
    EXPECT_EQ(Keys(arg), keys) << f.arg.text;
    return arg;
  };
  auto refused = [&](const ipc::Frame& f, const std::string& code, const std::string& msg) {
    EXPECT_FALSE(f.ok);
    EXPECT_TRUE(f.arg.empty());
    EXPECT_EQ(f.err, code);
    EXPECT_EQ(f.msg, msg);
  };
  auto wait_status = [&](const std::function<bool(const json&)>& pred) {
    for (int i = 0; i < 200; ++i) {
      // The newest status is tested before reading more, because call may already have collected
      // the awaited one. Only status events are kept here; a "blocked" event read in this loop is
      // dropped.
      if (!statuses.empty() && pred(statuses.back())) return true;
      auto f = ui.Next();
      if (!f) return false;
      if (f->kind == "event" && f->name == "status") statuses.push_back(json::parse(f->arg.text));
    }
    return false;
  };

  // 1. status, signed out.
  json st = ok(call("status"), {"state", "logged_in", "svc_version", "device", "protect_on", "protect_mode", "mode"});
  EXPECT_EQ(st["state"], "idle");
  EXPECT_EQ(st["logged_in"], false);

  // 2. gateway: signed out, only public reads pass; "/v1/plans" is on the list, so the
  // refusal is the sign-in one.
  refused(call("gateway", R"({"method":"GET","path":"/v1/plans"})"), "auth_required", "还没登录");
  // The query does not stop the path from matching the public list.
  json pub = ok(call("gateway", R"({"method":"GET","path":"/v1/public/config?x=1"})"), {"a"});
  EXPECT_EQ(pub["a"], 1);
  // A path that is not on the list is refused as such, and not with the sign-in error, even while
  // signed out.
  refused(call("gateway", R"({"method":"GET","path":"/v1/bootstrap"})"), "path_denied", "这个接口不从这里走");

  // 3. The account commands.
  json nc = ok(call("login_code", R"({"email":"u@x.com"})"), {"new_account"});
  EXPECT_EQ(nc["new_account"], true);
  done(call("register_code", R"({"email":"u@x.com"})"));
  done(call("register", R"({"email":"u@x.com","password":"pw","code":"1","invite":"ab"})"));
  // The client typed "ab"; the service sends the invite in upper case.
  EXPECT_EQ(json::parse(server_->RequestsTo("/v1/auth/register").back().body)["invite"], "AB");
  // An ordinary login answers with an empty object. Its token t9 replaces the t8 of the
  // registration before it.
  ok(call("login", R"({"email":"u@x.com","password":"pw","code":"123"})"), {});
  EXPECT_EQ(gwc_->Token(), "t9");
  // The notice comes from the bundle, so waiting for it makes sure that the bundle is in use
  // before servers are listed.
  ASSERT_TRUE(wait_status([](const json& s) { return s["logged_in"] == true && s.contains("notice"); }));
  EXPECT_EQ(statuses.back()["email"], "u@x.com");
  done(call("forgot", R"({"email":"u@x.com"})"));
  done(call("reset", R"({"email":"u@x.com","code":"1","new_password":"pw2"})"));

  // 4. Servers, preferences, routing.
  ipc::Frame nodes = call("nodes", R"({"refresh":true})");
  EXPECT_TRUE(nodes.ok);
  json rows = json::parse(nodes.arg.text);
  ASSERT_EQ(rows.size(), 2u);
  // The two regions "jp" and "JP" and the labels "东京 1" and "东京 2" form one group, hence the group
  // keys. There is no key yet for a current server or for latencies.
  EXPECT_EQ(Keys(rows[0]), (std::set<std::string>{"id", "label", "region", "tier", "group", "group_label", "best"}));
  done(call("auto_connect", R"({"on":true})"));
  EXPECT_TRUE(store_->Prefs().auto_connect);
  done(call("routing", R"({"mode":"global"})"));
  EXPECT_EQ(store_->Routing().mode, "global");
  // Mode names are compared exactly, so a capital letter is enough for a refusal.
  refused(call("routing", R"({"mode":"Smart"})"), "bad_arg", "不认识的加速模式 \"Smart\"");

  // 5. Protection and the views.
  json pv =
      ok(call("protect", R"({"op":"get"})"), {"on", "mode", "ready", "active", "today", "week", "sites", "allowed"});
  EXPECT_EQ(pv["week"].size(), 7u);
  // The event goes out at once, and the next call collects it on the way to its own reply. This is
  // why blocked is checked only after the leak request.
  c->OnBlocked("bad.example", 2);
  json leak = ok(call("protect", R"({"op":"leak"})"),
                 {"on", "mode", "ready", "active", "today", "week", "sites", "allowed", "leak"});
  ASSERT_EQ(leak["leak"].size(), 3u);
  EXPECT_EQ(leak["leak"][1]["value"], "没在加速");
  EXPECT_EQ(leak["leak"][2]["value"], "已挡住");
  EXPECT_EQ(leak["today"], 1);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0], json::parse(R"({"site":"bad.example","cat":2,"today":1})"));
  refused(call("protect", R"({"op":"nope"})"), "bad_arg", "不认识的操作");
  json sup = ok(call("support"), {"note", "channels"});
  EXPECT_EQ(sup["note"], "找我们");
  json up = ok(call("update"), {"current", "latest", "url", "has"});
  EXPECT_EQ(up["current"], "0.4.22");
  EXPECT_EQ(up["has"], true);
  refused(call("update_apply"), "unsupported", "这个平台不支持应用内更新");

  // 6. Connect, measure, pass through, disconnect.
  done(call("connect", R"({"node_id":"n2","manual":true})"));
  // The reply to connect carries no state, so the connection is followed through the status
  // events.
  ASSERT_TRUE(wait_status([](const json& s) { return s["state"] == "connected"; }));
  EXPECT_EQ(statuses.back()["node_id"], "n2");
  EXPECT_EQ(statuses.back()["mode"], "global");
  // The mode set in step 4 has to reach the tunnel itself and not just the status.
  EXPECT_EQ(tun_->Specs().back().Mode, "global");
  // This works while connected because Hop1Via is set; without it the speed test would be refused
  // in this state.
  done(call("speedtest"));
  json me = ok(call("gateway", R"({"method":"GET","path":"/v1/me"})"), {"email"});
  // The request from the pipe had no token: the service adds the one it got at login.
  EXPECT_EQ(server_->RequestsTo("/v1/me").back().headers.Get("Authorization"), "Bearer t9");
  refused(call("connect", R"({"node_id":"n9"})"), "unknown_node", "没有这条线路");
  done(call("disconnect"));
  ASSERT_TRUE(wait_status([](const json& s) { return s["state"] == "idle"; }));
  EXPECT_FALSE(tun_->IsUp());

  // 7. Sign out.
  done(call("logout"));
  ASSERT_TRUE(wait_status([](const json& s) { return s["logged_in"] == false; }));
  // Compared with the first status there are two more keys, auto_connect and protect_today, left
  // by steps 4 and 5. The email and the notice are gone with the session.
  st = ok(call("status"), {"state", "logged_in", "svc_version", "device", "auto_connect", "protect_on", "protect_mode",
                           "protect_today", "mode"});
  EXPECT_EQ(st["mode"], "global");
  EXPECT_EQ(store_->Session().token, "");
  EXPECT_EQ(tun_->Overlaps(), 0);

  ui.Close();
  // Closing the client's end and cancelling the context both end the serving coroutine. The wait
  // below lets it finish before the objects it uses go out of scope.
  lc.second();
  EXPECT_TRUE(Settled([&] { return served.Done() && pipe->Clients() == 0; }));
}

}  // namespace
}  // namespace tov::coord
