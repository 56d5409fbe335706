// A user interface on the control pipe (the real pipe server) watches a coordinator that
// signs in against the fake gateway and lists its servers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clientcore/shared/coord/coord_fixture.h"
#include "clientcore/shared/ipc/pipe.h"
#include "clientcore/shared/ipc/test_fixture.h"

namespace tov::coord {
namespace {

using base::testkit::Eventually;
using namespace testing;
using nlohmann::json;
using tests::fixtures::Reply;

// The few commands this test needs, answered by the coordinator. Sign-in here is the
// test's own: the gateway call, the session, the status step and the first bundle.
class CoordHandler : public ipc::testing::FakeHandler {
 public:
  std::shared_ptr<Coordinator> c;
  std::shared_ptr<gw::Client> gwc;
  std::shared_ptr<Store> store;

  Op<ipc::AuthResult> Login(base::Context ctx, ipc::AuthArg a) override { return LoginCo(this, std::move(ctx), a); }
  Op<ipc::Status> Status(base::Context) override { return StatusCo(c); }
  Op<std::vector<ipc::NodeView>> Nodes(base::Context ctx) override { return NodesCo(c, std::move(ctx)); }
  Op<void> AutoConnect(base::Context, ipc::AutoConnectArg a) override { return AutoCo(c, a.on); }

 private:
  static Op<ipc::AuthResult> LoginCo(CoordHandler* h, base::Context ctx, ipc::AuthArg a) {
    std::string none;
    auto r = co_await gw::LoginEx(h->gwc, ctx, a.email, a.password, none, none, "win-dev");
    if (!r) co_return base::Fail(r.error());
    auto saved = h->store->SaveSession({r->Token, a.email, std::nullopt});
    if (!saved) co_return base::Fail(saved.error());
    h->c->clearEvicted();
    h->c->setNow([](ipc::Status& s) { s.logged_in = true; });
    std::string dev = "win-dev";
    auto b = co_await gw::FetchBootstrap(h->gwc, ctx, dev);
    if (b) h->c->saveBundle(*b);
    co_return ipc::AuthResult{};
  }
  static Op<ipc::Status> StatusCo(std::shared_ptr<Coordinator> c) { co_return c->Status(); }
  static Op<std::vector<ipc::NodeView>> NodesCo(std::shared_ptr<Coordinator> c, base::Context ctx) {
    auto r = co_await c->Nodes(ctx);
    co_return r;
  }
  static Op<void> AutoCo(std::shared_ptr<Coordinator> c, bool on) { co_return c->SetAutoConnect(on); }
};

class PipeTest : public CoordFixture {
 protected:
  static boost::asio::awaitable<base::Result<base::ConnPtr>> DialCo(platform::win::PipeSettings s) {
    const base::Context bg;
    const std::string name;
    auto c = co_await ipc::Dial(bg, name, std::chrono::seconds(2), s);
    co_return c;
  }
};

TEST_F(PipeTest, ClientSeesSignInAndServers) {
  gw::Bootstrap b;
  b.version = 1;
  b.nodes = {MakeNode("n1", "东京 1", "jp", "192.0.2.1", 443), MakeNode("n2", "东京 2", "JP", "192.0.2.2", 443)};
  b.notice = gw::Notice{"x", "今晚维护", "info", ""};
  server_->Set("/v1/auth/login", Reply::Status(200, R"({"token":"t9"})"));
  server_->Set("/v1/bootstrap", Reply::Status(200, base::EncodeJson(b)));

  auto handler = std::make_shared<CoordHandler>();
  auto pipe = std::make_shared<ipc::Server>(handler, [this](const std::string& l) { log_.Add(l); });
  Deps d = MakeDeps();
  std::weak_ptr<ipc::Server> weak = pipe;
  d.OnStatus = [weak](const ipc::Status& s) {
    if (auto p = weak.lock()) p->Broadcast("status", s);
  };
  handler->c = Make(d);
  handler->gwc = gwc_;
  handler->store = store_;

  platform::win::PipeSettings settings;
  settings.run_dir = (tmp_ / "run").string();
  auto lc = base::WithCancel(base::Context());
  auto listen = base::Spawn(ipc::Listen(lc.first, pipe, "", settings));
  auto conn = base::RunSync(DialCo(settings), std::chrono::milliseconds(5000));
  ASSERT_TRUE(conn && *conn);
  ipc::testing::Client ui(std::move(**conn));
  ASSERT_TRUE(Eventually([&] { return pipe->Clients() == 1; }));

  // Reads frames until the reply to `id`, collecting the status events on the way.
  std::vector<json> events;
  auto until_reply = [&](uint64_t id) -> std::optional<ipc::Frame> {
    for (int i = 0; i < 50; ++i) {
      auto f = ui.Next();
      if (!f) return std::nullopt;
      if (f->kind == "event" && f->name == "status") events.push_back(json::parse(f->arg.text));
      if (f->kind == "resp" && f->id == id) return *f;
    }
    return std::nullopt;
  };

  ui.Request(1, "status");
  auto r = until_reply(1);
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(json::parse(r->arg.text), json::parse(R"({"state":"idle","logged_in":false,"svc_version":"0.4.22",
    "device":"Test PC · Windows 11","protect_on":true,"protect_mode":"vpn","mode":"smart"})"));

  ui.Request(2, "login", R"({"email":"u@x.com","password":"pw"})");
  r = until_reply(2);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok) << r->err << " " << r->msg;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["logged_in"], true);
  EXPECT_EQ(events.front()["email"], "u@x.com");
  EXPECT_EQ(gwc_->Token(), "t9");

  ui.Request(3, "nodes");
  r = until_reply(3);
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(json::parse(r->arg.text), json::parse(R"([
    {"id":"n1","label":"东京 1","region":"jp","tier":"free","group":"JP","group_label":"东京","best":true},
    {"id":"n2","label":"东京 2","region":"JP","tier":"free","group":"JP","group_label":"东京"}])"));

  events.clear();
  ui.Request(4, "auto_connect", R"({"on":true})");
  r = until_reply(4);
  ASSERT_TRUE(r && r->ok);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], json::parse(R"({"state":"idle","logged_in":true,"email":"u@x.com","notice":"今晚维护",
    "notice_level":"info","svc_version":"0.4.22","device":"Test PC · Windows 11","auto_connect":true,"protect_on":true,"protect_mode":"vpn","mode":"smart"})"));

  ui.Close();
  lc.second();
  EXPECT_TRUE(listen.BlockingWait(std::chrono::milliseconds(10000)));
}

}  // namespace
}  // namespace tov::coord
