/*
 * Tests the inbound from two sides: building its user table from a configuration, and serving a
 * TCP request over a loopback connection. For the latter, RequestCase writes the client's bytes
 * first and then runs Process with a dispatcher that itself reads the client's end. That makes the
 * order visible: the answer has to be on the wire before the dispatch, or the dispatcher would
 * wait for it in vain. The same routine also sends a malformed request, which must fail without
 * any dispatch.
 */
#include "vorn-core/proxy/hysteria/inbound/inbound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testing/conn_conformance.h"
#include "base/testing/testing.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/proxy/hysteria/protocol.h"

namespace base::testkit {
// GoogleTest reports a parameterised suite that is defined but never instantiated as a failure;
// this permits it for the included conformance suite, which gets no parameters here.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConnConformance);
}

namespace vorn::hysteria::inbound {
namespace {

using ::testing::HasSubstr;

// Takes pairs of credential and e-mail and keeps their order, which matters when entries clash.
proxy::hysteria::ServerConfig Users(std::vector<std::pair<std::string, std::string>> users) {
  proxy::hysteria::ServerConfig c;
  for (const auto& [auth, email] : users) {
    proxy::hysteria::account::Account a;
    a.set_auth(auth);
    auto* u = c.add_users();
    u->set_email(email);
    *u->mutable_account() = *serial::ToTypedMessage(&a);
  }
  return c;
}

TEST(ServerTest, UsersFromTheConfigurationAndTheirManagement) {
  // NewServer turns each typed account message into an account, which needs the account builder
  // registered first.
  ASSERT_TRUE(account::RegisterAll());
  auto dup = NewServer(base::Context(), Users({{"a", "x@y"}, {"b", "x@y"}}));
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().Text(), HasSubstr("failed to add user"));
  EXPECT_THAT(dup.error().Text(), HasSubstr("User x@y already exists."));

  auto unknown = Users({{"a", ""}});
  // Only the type name is changed, so the failure comes from resolving the account and not from
  // adding the user.
  unknown.mutable_users(0)->mutable_account()->set_type("vorn.no.Such");
  auto bad = NewServer(base::Context(), unknown);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("failed to get hysteria user"));

  // Users without e-mail any number of times; the later one with a credential takes it.
  auto s = NewServer(base::Context(), Users({{"a", ""}, {"a", ""}, {"b", "b@y"}}));
  ASSERT_TRUE(s) << s.error().Text();
  const base::Context ctx;
  // Three users are configured, but the two with credential a share one entry, which leaves a and
  // b.
  EXPECT_EQ((*s)->GetUsersCount(ctx), 2u);
  EXPECT_EQ((*s)->Network(), std::vector<net::Network>{net::Network::TCP});
  EXPECT_EQ((*s)->HysteriaInboundValidator()->Get("b")->Email, "b@y");
  EXPECT_EQ((*s)->GetUser(ctx, "b@y")->Email, "b@y");
  EXPECT_TRUE((*s)->RemoveUser(ctx, "b@y"));
  // Removal by e-mail through the server must also end the lookup by credential in the shared
  // table, since that is what authentication uses.
  EXPECT_EQ((*s)->HysteriaInboundValidator()->Get("b"), nullptr);
  auto gone = (*s)->RemoveUser(ctx, "b@y");
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Text(), HasSubstr("User b@y not found."));
}

// Records the dispatched request and, before anything else, reads what the client got.
class AnswerFirstDispatcher final : public routing::Dispatcher {
 public:
  explicit AnswerFirstDispatcher(base::ConnPtr client) : client_(std::move(client)) {}
  boost::asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context&, net::Destination) override {
    co_return base::Fail("not used");
  }
  boost::asio::awaitable<base::Result<void>> DispatchLink(const base::Context& ctx, net::Destination dest,
                                                          transport::Link) override {
    this->dest = dest;
    // Awaited inside the dispatch on purpose: Process cannot go on until this returns, so the
    // response must have been written already.
    auto r = co_await ReadTCPResponse(ctx, *client_);
    if (r) answer = *r;
    // The context is the one Process passed on, so this also shows that the inbound record travels
    // with it.
    auto in = session::InboundFromContext(ctx);
    if (in) name = in->Name;
    co_return base::Ok();
  }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }

  net::Destination dest;
  std::optional<TCPResponse> answer;
  std::string name;

 private:
  base::ConnPtr client_;
};

// Runs one request through Process, with pair->b as the client's end and pair->a as the server's.
// Failed expectations in here do not stop the coroutine, hence the explicit checks before values
// are used.
boost::asio::awaitable<void> RequestCase(bool wellFormed) {
  auto pair = co_await base::testkit::TcpLoopbackPair();
  EXPECT_TRUE(pair);
  if (!pair) co_return;
  auto server = *NewServer(base::Context(), proxy::hysteria::ServerConfig());
  auto d = std::make_shared<AnswerFirstDispatcher>(pair->b);
  const base::Context ctx;
  if (wellFormed) {
    auto w = co_await WriteTCPRequest(ctx, *pair->b, "example.com:443");
    EXPECT_TRUE(w);
  } else {
    // The first zero is an address length of 0, which the request reader refuses.
    const std::vector<uint8_t> zeroLength = {0x00, 0x00};
    auto w = co_await pair->b->Write(ctx, zeroLength);
    EXPECT_TRUE(w);
  }
  // Created here rather than left to Process, so that its fields can be examined after the call.
  auto in = std::make_shared<session::Inbound>();
  const base::Context pctx = session::ContextWithInbound(ctx, in);
  auto r = co_await server->Process(pctx, net::Network::TCP, pair->a, d);
  if (wellFormed) {
    EXPECT_TRUE(r) << r.error().Text();
    EXPECT_EQ(d->dest.String(), "tcp:example.com:443");
    // Answered with status 0 and no message before the target was contacted.
    EXPECT_TRUE(d->answer && d->answer->ok);
    if (d->answer) {
      EXPECT_EQ(d->answer->message, "");
    }
    EXPECT_EQ(d->name, "hysteria");
    EXPECT_EQ(in->CanSpliceCopy.Load(), 3);
  } else {
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_THAT(r.error().Text(), HasSubstr("failed to create request from: " + pair->a->RemoteAddr().String()));
      EXPECT_THAT(r.error().Text(), HasSubstr("invalid address length"));
    }
    // Still empty because the dispatcher, which alone fills it, was never called.
    EXPECT_FALSE(d->answer);
  }
  pair->b->Close();
  pair->a->Close();
}

TEST(ServerTest, WellFormedRequestIsAnsweredBeforeDispatch) { base::testkit::RunCo(RequestCase(true)); }

TEST(ServerTest, BadRequestIsRejectedInTheAccessLog) {
  // Has to exist before the request runs in order to catch its log lines.
  log::testing::LogCapture logs;
  base::testkit::RunCo(RequestCase(false));
  bool rejected = false;
  for (const auto& l : logs.Lines()) rejected = rejected || l.find("rejected") != std::string::npos;
  EXPECT_TRUE(rejected);
}

}  // namespace
}  // namespace vorn::hysteria::inbound
