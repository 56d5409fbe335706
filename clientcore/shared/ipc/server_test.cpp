#include "clientcore/shared/ipc/server.h"

#include <gtest/gtest.h>

#include <set>

#include "base/text.h"

#include "clientcore/shared/ipc/test_fixture.h"

namespace tov::ipc {
namespace {

using testing::Call;
using testing::Client;
using testing::FakeHandler;
using testing::ServerFixture;

Frame Ok(uint64_t id, std::string arg = "") { return Frame{"resp", id, "", RawJson{std::move(arg)}, true, "", ""}; }
Frame Err(uint64_t id, std::string err, std::string msg) {
  return Frame{"resp", id, "", {}, false, std::move(err), std::move(msg)};
}

// The server's clients come over in-memory streams on the test loop.
using ServerTest = ServerFixture;

TEST_F(ServerTest, CommandTable) {
  Start();
  handler->status.state = "idle";
  struct Row {
    std::string name;
    std::string arg;     // raw JSON of "arg"; empty: absent
    std::string err;     // empty: success expected
    std::string msg;     // the reply's message, or its beginning when it ends in "…"
    std::string method;  // handler method reached; empty: none
    std::string seen;    // the argument the handler got (JSON); empty: not checked
    std::string result;  // the reply's "arg"
    bool refresh = false;
  } rows[] = {
      {"status", "", "", "", "Status", "", R"({"state":"idle","logged_in":false})"},
      {"status", R"("not json")", "", "", "Status", "", R"({"state":"idle","logged_in":false})"},
      {"nodes", "", "", "", "Nodes", "", "[]"},
      {"nodes", R"({"refresh":true})", "", "", "Nodes", "", "[]", true},
      {"nodes", R"({"refresh":false})", "", "", "Nodes", "", "[]", false},
      {"connect", R"({"node_id":"jp1","manual":true})", "", "", "Connect", R"({"node_id":"jp1","manual":true})", ""},
      {"connect", R"({"manual":"yes"})", "bad_arg", "参数解不开：…", "", "", ""},
      {"connect", R"([1])", "bad_arg", "参数解不开：…", "", "", ""},
      {"disconnect", "", "", "", "Disconnect", "", ""},
      {"auto_connect", R"({"on":true})", "", "", "AutoConnect", R"({"on":true})", ""},
      {"routing", R"({"mode":"Smart"})", "bad_arg", "不认识的加速模式 \"Smart\"", "", "", ""},
      {"routing", "", "bad_arg", "不认识的加速模式 \"\"", "", "", ""},
      {"routing", R"({"mode":"global"})", "", "", "Routing", R"({"mode":"global"})", ""},
      {"routing", R"({"mode":"apps","apps":["C:\\a.exe"]})", "", "", "Routing",
       R"({"mode":"apps","apps":["C:\\a.exe"]})", ""},
      {"protect", R"({"op":"get"})", "", "", "Protect", R"({"op":"get"})", Encode(ProtectView{}).text},
      {"login", "", "bad_arg", "邮箱和密码（或验证码）都要有", "", "", ""},
      {"login", "null", "bad_arg", "邮箱和密码（或验证码）都要有", "", "", ""},
      {"login", R"({"email":"a@b.c"})", "bad_arg", "邮箱和密码（或验证码）都要有", "", "", ""},
      {"login", R"({"password":"p"})", "bad_arg", "邮箱和密码（或验证码）都要有", "", "", ""},
      {"login", R"({"email":"a@b.c","code":"123"})", "", "", "Login", R"({"email":"a@b.c","password":"","code":"123"})",
       "{}"},
      {"login", R"({"email":"a@b.c","password":"p"})", "", "", "Login", R"({"email":"a@b.c","password":"p"})", "{}"},
      {"register", R"({"email":"a@b.c","code":"1"})", "bad_arg", "邮箱和密码都要有", "", "", ""},
      {"register", R"({"email":"a@b.c","password":"p","invite":"X"})", "", "", "Register",
       R"({"email":"a@b.c","password":"p","invite":"X"})", ""},
      {"login_code", "{}", "bad_arg", "要有邮箱", "", "", ""},
      {"login_code", R"({"email":"e"})", "", "", "LoginCode", R"({"email":"e"})", "{}"},
      {"register_code", "", "bad_arg", "要有邮箱", "", "", ""},
      {"register_code", R"({"email":"e"})", "", "", "RegisterCode", R"({"email":"e"})", ""},
      {"forgot", "", "bad_arg", "要有邮箱", "", "", ""},
      {"forgot", R"({"email":"e"})", "", "", "Forgot", R"({"email":"e"})", ""},
      {"reset", R"({"email":"e","code":"c"})", "bad_arg", "邮箱、验证码、新密码都要有", "", "", ""},
      {"reset", R"({"email":"e","code":"c","new_password":"n"})", "", "", "Reset",
       R"({"email":"e","code":"c","new_password":"n"})", ""},
      {"logout", "", "", "", "Logout", "", ""},
      {"gateway", R"({"method":"GET","path":"/v1/me?x=1"})", "", "", "Gateway",
       R"({"method":"GET","path":"/v1/me?x=1"})", R"({"ok":1})"},
      {"gateway", R"({"method":"POST","path":"/v1/admin","body":{"a":1}})", "path_denied", "这个接口不从这里走", "", "",
       ""},
      {"speedtest", "", "", "", "Speedtest", "", ""},
      {"support", "", "", "", "Support", "", "{}"},
      {"update", "", "", "", "Update", "", R"({"current":""})"},
      {"update_apply", "", "", "", "UpdateApply", "", ""},
      {"Status", "", "unknown_cmd", "不认识的命令 \"Status\"", "", "", ""},
      {"update-apply", "", "unknown_cmd", "不认识的命令 \"update-apply\"", "", "", ""},
  };
  Client c = Connect();
  uint64_t id = 100;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " " + row.arg);
    const size_t calls = handler->Count();
    c.Request(++id, row.name, row.arg);
    auto reply = c.Next();
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->kind, "resp");
    EXPECT_EQ(reply->id, id);
    if (row.err.empty()) {
      EXPECT_EQ(*reply, Ok(id, row.result)) << reply->err << " " << reply->msg;
    } else {
      EXPECT_FALSE(reply->ok);
      EXPECT_EQ(reply->err, row.err);
      if (row.msg.ends_with("…")) {
        EXPECT_TRUE(reply->msg.starts_with(row.msg.substr(0, row.msg.size() - std::string("…").size()))) << reply->msg;
      } else {
        EXPECT_EQ(reply->msg, row.msg);
      }
      EXPECT_TRUE(reply->arg.empty());
    }
    if (row.method.empty()) {
      EXPECT_EQ(handler->Count(), calls);
    } else {
      ASSERT_EQ(handler->Count(), calls + 1);
      auto last = handler->Last();
      EXPECT_EQ(last->method, row.method);
      if (!row.seen.empty()) {
        EXPECT_EQ(last->arg, row.seen);
      }
      EXPECT_EQ(last->refresh, row.refresh);
    }
  }
  EXPECT_TRUE(log.Contains(R"(管道请求了不在白名单上的网关路径："POST" "/v1/admin")"));
}

// The refused path comes from the client: a line feed in it cannot start a forged log line.
TEST_F(ServerTest, RefusedGatewayPathIsQuotedInTheLog) {
  Start();
  Client c = Connect();
  c.Request(1, "gateway", R"({"method":"GET\r","path":"/v1/x\n✅ 已连接"})");
  EXPECT_EQ(c.Next().value_or(Frame{}), Err(1, "path_denied", "这个接口不从这里走"));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{R"(管道请求了不在白名单上的网关路径："GET\r" "/v1/x\n✅ 已连接")"});
}

TEST_F(ServerTest, HandlerOutcomesBecomeReplies) {
  Start();
  // A coded error keeps its code through wrapping; an uncoded one is "internal" with its text.
  handler->On("Connect", {.fail = NewError("auth_required", "先登录").Wrap("连接")});
  handler->On("Disconnect", {.fail = base::Error::New("磁盘满了")});
  // A code without the pipe's error record is not one of the pipe's codes.
  handler->On("Logout", {.fail = base::Error::New("磁盘满了").WithCode("ENOSPC")});
  // A status that fails validation never leaves the service.
  handler->status.state = "connected";
  // A pass-through result that is not JSON still gets a reply for its id.
  handler->gateway = RawJson{"<html>"};
  Client c = Connect();
  c.Request(1, "connect");
  EXPECT_EQ(c.Next().value_or(Frame{}), Err(1, "auth_required", "先登录"));
  c.Request(2, "disconnect");
  EXPECT_EQ(c.Next().value_or(Frame{}), Err(2, "internal", "磁盘满了"));
  c.Request(7, "logout");
  EXPECT_EQ(c.Next().value_or(Frame{}), Err(7, "internal", "磁盘满了"));
  c.Request(3, "status");
  EXPECT_EQ(c.Next().value_or(Frame{}), Err(3, "internal", Status{.state = "connected"}.Validate().error().Text()));
  c.Request(4, "gateway", R"({"method":"GET","path":"/v1/me"})");
  auto g = c.Next();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->id, 4u);
  EXPECT_EQ(g->err, "internal");
  // Frames that are no request are answered, and the connection stays.
  c.SendLine(R"({"kind":"resp","id":5,"name":"status"})"
             "\n");
  EXPECT_EQ(c.Next().value_or(Frame{}), Err(5, "bad_arg", "只接受带命令名的请求帧"));
  c.SendLine(R"({"kind":"req","id":6})"
             "\n");
  EXPECT_EQ(c.Next().value_or(Frame{}), Err(6, "bad_arg", "只接受带命令名的请求帧"));
  handler->On("Logout", {});
  // Without an id the reply has none.
  c.SendLine(R"({"kind":"req","name":"logout"})"
             "\n");
  EXPECT_EQ(c.Next().value_or(Frame{}), Ok(0));
  c.SendLine(R"({"kind":"req","id":0,"name":"logout"})"
             "\r\n");
  EXPECT_EQ(c.Next().value_or(Frame{}), Ok(0));
}

TEST_F(ServerTest, HandlerThatThrows) {
  Start();
  handler->On("Speedtest", {.raise = true});
  Client c = Connect();
  c.Request(1, "speedtest");
  EXPECT_EQ(c.Next().value_or(Frame{}), Err(1, "internal", "内部错误"));
  EXPECT_TRUE(log.Contains("处理 speedtest 时 panic：boom"));
  c.Request(2, "logout");
  EXPECT_EQ(c.Next().value_or(Frame{}), Ok(2));
}

TEST_F(ServerTest, SixteenRequestsInFlightAndCompletionOrder) {
  Start();
  std::vector<std::shared_ptr<base::Event>> gates;
  for (int i = 0; i <= 20; ++i) gates.push_back(std::make_shared<base::Event>());
  // "connect" with node_id "N" waits for gate N (none for N > 20).
  handler->OnEach([gates](const Call& call) {
    FakeHandler::Script s;
    auto a = base::DecodeJson<ConnectArg>(call.arg);
    if (a && !a->node_id.empty()) {
      size_t n = std::stoul(a->node_id);
      if (n < gates.size()) s.gate = gates[n];
    }
    return s;
  });
  Client c = Connect();
  auto connect = [&](uint64_t n) { c.Request(n, "connect", R"({"node_id":")" + std::to_string(n) + R"("})"); };
  for (uint64_t n = 1; n <= 16; ++n) connect(n);
  loop.RunUntilIdle();
  ASSERT_EQ(handler->Count(), 16u);
  // The 17th is refused at once, without reaching the handler.
  connect(17);
  EXPECT_EQ(c.Next().value_or(Frame{}), Err(17, "internal", "同时在处理的请求太多"));
  EXPECT_EQ(handler->Count(), 16u);
  // Replies come as their requests finish.
  gates[5]->Set();
  EXPECT_EQ(c.Next().value_or(Frame{}), Ok(5));
  gates[2]->Set();
  EXPECT_EQ(c.Next().value_or(Frame{}), Ok(2));
  // A freed slot takes a new request.
  connect(30);
  EXPECT_EQ(c.Next().value_or(Frame{}), Ok(30));
  EXPECT_EQ(handler->Count(), 17u);
  for (auto& g : gates) g->Set();
  std::set<uint64_t> rest;
  for (int i = 0; i < 14; ++i) {
    auto f = c.Next();
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->ok);
    rest.insert(f->id);
  }
  EXPECT_EQ(rest, (std::set<uint64_t>{1, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
}

TEST_F(ServerTest, ThirtyThirdClientIsRefused) {
  Start();
  std::vector<Client> clients;
  for (int i = 0; i < 32; ++i) clients.push_back(ConnectRegistered());
  EXPECT_EQ(server->Clients(), 32u);
  Client extra = Connect();
  EXPECT_TRUE(extra.Ends());
  EXPECT_TRUE(log.Contains("管道连接数已达上限 32，拒绝一条新连接"));
  EXPECT_EQ(server->Clients(), 32u);
  // Room again once one leaves.
  clients.front().Close();
  loop.RunUntilIdle();
  ASSERT_EQ(server->Clients(), 31u);
  Client again = ConnectRegistered();
  again.Request(1, "logout");
  EXPECT_EQ(again.Next().value_or(Frame{}), Ok(1));
}

TEST_F(ServerTest, FrameLimits) {
  Start();
  const std::string head = R"({"kind":"req","id":1,"name":"logout","pad":")";
  const std::string tail = "\"}\n";
  {
    Client c = Connect();
    c.SendLine(head + std::string(kMaxFrameBytes - head.size() - tail.size(), 'x') + tail);
    EXPECT_EQ(c.Next().value_or(Frame{}), Ok(1));
    c.SendLine(head + std::string(kMaxFrameBytes - head.size() - tail.size() + 1, 'x') + tail, false);
    EXPECT_TRUE(c.Ends());
    EXPECT_TRUE(log.Contains("管道收到超过 1048576 字节的帧，断开这条连接"));
  }
  {
    Client c = Connect();
    c.SendLine("\n");
    EXPECT_TRUE(c.Ends());
    EXPECT_TRUE(log.Contains("管道帧读不动了：ipc: 空帧"));
  }
  {
    Client c = Connect();
    c.SendLine("{\"kind\":\"req\",\"id\":1,\"name\":\"logout\"}\r\n{\"kind\":\n");
    EXPECT_EQ(c.Next().value_or(Frame{}), Ok(1));
    EXPECT_TRUE(c.Ends());
    EXPECT_TRUE(log.Contains("管道帧读不动了：json"));
  }
  // A client that simply goes leaves no line.
  const size_t lines = log.Lines().size();
  {
    Client c = ConnectRegistered();
    c.Close();
  }
  loop.RunUntilIdle();
  ASSERT_EQ(server->Clients(), 0u);
  EXPECT_EQ(log.Lines().size(), lines);
}

TEST_F(ServerTest, ClientLeavingWhileRequestsRun) {
  Start();
  auto gate = std::make_shared<base::Event>();
  handler->On("Speedtest", {.gate = gate});
  Client c = ConnectRegistered();
  c.Request(1, "speedtest");
  loop.RunUntilIdle();
  ASSERT_EQ(handler->Count(), 1u);
  c.Close();
  // Still registered (it gets events) until its request has finished.
  loop.RunUntilIdle();
  EXPECT_EQ(server->Clients(), 1u);
  gate->Set();
  loop.RunUntilIdle();
  EXPECT_EQ(server->Clients(), 0u);
}

TEST_F(ServerTest, BroadcastReachesEveryClient) {
  Start();
  Client quiet = ConnectRegistered();  // never sends a request
  Client busy = ConnectRegistered();
  busy.Request(1, "logout");
  EXPECT_EQ(busy.Next().value_or(Frame{}), Ok(1));

  server->Broadcast("status", Status{.state = "connected"});  // invalid: nobody gets it
  EXPECT_TRUE(log.Contains("不推这条状态事件：internal: ipc: connected 却没有验过的出口读数"));
  server->Broadcast("status", Status{.state = "connected", .exit_region = "JP", .since = 9});
  server->Broadcast("blocked", BlockedEvent{"ads.example", 1, 4});
  server->Broadcast("ping");
  for (Client* c : {&quiet, &busy}) {
    EXPECT_EQ(
        c->Next().value_or(Frame{}),
        (Frame{"event", 0, "status", RawJson{R"({"state":"connected","logged_in":false,"exit_region":"JP","since":9})"},
               false, "", ""}));
    EXPECT_EQ(c->Next().value_or(Frame{}),
              (Frame{"event", 0, "blocked", RawJson{R"({"site":"ads.example","cat":1,"today":4})"}, false, "", ""}));
    EXPECT_EQ(c->Next().value_or(Frame{}), (Frame{"event", 0, "ping", {}, false, "", ""}));
  }
}

// A status carrying a bundle's oversized texts and lists (a 3 MiB server name, 20,000
// applications) still reaches the clients, as an event and as the reply to "status", with
// the texts cut and the list capped.
TEST_F(ServerTest, OversizedStatusStillReachesTheClients) {
  Start();
  Client c = ConnectRegistered();
  Status big{.state = "connected", .node_id = "n1", .node_label = std::string(3 << 20, 'n'), .exit_region = "JP"};
  for (int i = 0; i < 20000; ++i) big.apps.push_back(base::Sprintf(R"(C:\app%d.exe)", i));
  handler->status = big;
  server->Broadcast("status", big);
  c.Request(7, "status");
  for (const char* what : {"event", "resp"}) {
    SCOPED_TRACE(what);
    auto f = c.Next();
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    EXPECT_EQ(f->kind, what);
    if (f->kind == "resp") {
      EXPECT_TRUE(f->ok) << f->err << " " << f->msg;
    }
    Status got;
    ASSERT_TRUE(Decode(f->arg, got));
    EXPECT_EQ(got.state, "connected");
    EXPECT_EQ(got.node_id, "n1");
    EXPECT_EQ(base::Utf8Length(got.node_label), kFitTextRunes);
    EXPECT_EQ(got.node_label, std::string(kFitTextRunes - 1, 'n') + "…");
    ASSERT_EQ(got.apps.size(), kFitStatusApps);
    EXPECT_EQ(got.apps.front(), big.apps.front());
  }
  EXPECT_FALSE(log.Contains("序列化失败"));
}

// Whatever the texts hold, a fitted status makes one frame: every text and application at its
// longest, of characters that each need a six-byte escape or are invalid UTF-8.
TEST(FitStatusTest, AnyStatusFitsOneFrame) {
  for (const std::string& unit : {std::string("\x01"), std::string("\xff"), std::string("\xf0\x9f\x98\x80")}) {
    // Far more than a text may keep, in any of these units.
    std::string text;
    while (text.size() < 8192) text += unit;
    Status s{.state = "connected", .exit_ip = text};
    for (std::string* t :
         {&s.email, &s.notice, &s.notice_level, &s.svc_version, &s.device, &s.protect_mode, &s.node_id, &s.node_label,
          &s.last_fail, &s.protocol, &s.exit_region, &s.exit_label, &s.mode, &s.err, &s.msg, &s.paused}) {
      *t = text;
    }
    s.evicted = Evicted{text, 1, text};
    s.apps.assign(1000, text);
    auto arg = marshalStatus(s);
    ASSERT_TRUE(arg.has_value()) << arg.error().Text();
    auto line = EncodeFrame(Frame{"event", 0, "status", *arg, false, "", ""});
    EXPECT_TRUE(line.has_value()) << line.error().Text() << " " << arg->text.size();
  }
}

// 20,000 servers, one of them with a 3 MiB name: the reply to "nodes" holds the first rows
// that fit one frame, the name cut, and the service says how many it left out.
TEST_F(ServerTest, OversizedServerListIsCutToOneFrame) {
  Start();
  for (int i = 0; i < 20000; ++i) {
    handler->nodes.push_back(NodeView{.id = base::Sprintf("node-%d", i),
                                      .label = i == 1 ? std::string(3 << 20, 'x') : base::Sprintf("线路 %d", i),
                                      .region = "jp"});
  }
  Client c = ConnectRegistered();
  c.Request(3, "nodes");
  auto f = c.Next();
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  ASSERT_TRUE(f->ok) << f->err << " " << f->msg;
  std::vector<NodeView> rows;
  ASSERT_TRUE(Decode(f->arg, rows));
  ASSERT_GT(rows.size(), 1000u);
  ASSERT_LT(rows.size(), 20000u);
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].id, base::Sprintf("node-%d", i));
  EXPECT_EQ(rows[1].label, std::string(kFitTextRunes - 1, 'x') + "…");
  EXPECT_TRUE(log.Contains(base::Sprintf("只列出前 %d 条（共 %d 条）", rows.size(), 20000)));
}

TEST_F(ServerTest, ClientThatNeverReadsDelaysNobodyAndIsDropped) {
  ServerOptions opts;
  opts.queue_bytes = 256 << 10;
  Start(opts);
  Client stuck = ConnectRegistered();  // never reads
  Client reader = ConnectRegistered();
  const std::string site(32 << 10, 's');
  for (int i = 1; i <= 64; ++i) {
    server->Broadcast("blocked", BlockedEvent{site, 0, i});
    auto f = reader.Next();
    ASSERT_TRUE(f.has_value()) << "event " << i << ": " << f.error().Text();
    auto ev = base::DecodeJson<BlockedEvent>(f->arg.text);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->today, i);
  }
  loop.RunUntilIdle();
  EXPECT_TRUE(log.Contains("待发队列满了"));
  EXPECT_EQ(server->Clients(), 1u);
  // The dropped client reads what had been written, whole frames, then the end.
  int got = 0;
  for (;;) {
    auto f = stuck.Next();
    if (!f) {
      EXPECT_TRUE(base::IsEof(f.error())) << f.error().Text();
      break;
    }
    auto ev = base::DecodeJson<BlockedEvent>(f->arg.text);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->today, ++got);
  }
  EXPECT_GT(got, 0);
  EXPECT_LT(got, 64);
  // The reader is still served.
  reader.Request(1, "logout");
  EXPECT_EQ(reader.Next().value_or(Frame{}), Ok(1));
}

TEST_F(ServerTest, RepliesToAClientThatDoesNotReadDoNotHoldItsSlots) {
  Start();
  handler->gateway = RawJson{"\"" + std::string(32 << 10, 'g') + "\""};
  Client c = ConnectRegistered();
  // 40 requests with 32 KiB replies, more than the socket holds: each request task only
  // queues its reply, so its slot is free again at once.
  for (uint64_t n = 1; n <= 40; ++n) {
    c.Request(n, "gateway", R"({"method":"GET","path":"/v1/me"})");
    loop.RunUntilIdle();
    ASSERT_EQ(handler->Count(), n) << "request " << n;
  }
  std::set<uint64_t> ids;
  for (uint64_t n = 1; n <= 40; ++n) {
    auto f = c.Next();
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->ok);
    EXPECT_EQ(f->arg, handler->gateway);
    ids.insert(f->id);
  }
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_FALSE(log.Contains("待发队列满了"));
}

}  // namespace
}  // namespace tov::ipc
