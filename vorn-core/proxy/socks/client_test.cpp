/*
 * Runs the SOCKS client against servers played by the tests: over loopback sockets for handshake
 * failures and the UDP relay, and on a loop with its own clock for the retry timing. TestDialer
 * takes the place of the handler's dialer and records destinations, while Session supplies two
 * pipes and a context that carries the target. The account type must be registered before a
 * configuration with a user is turned into a server spec. Socket tests run the server in a task
 * group next to the client and close the group at the end of the test body.
 */
#include "vorn-core/proxy/socks/client.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testing/testing.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/proxy/socks/protocol.h"
#include "vorn-core/transport/internet/udp/udp.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::socks {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

net::Destination Dest(const std::string& host, uint16_t port, net::Network n = net::Network::TCP) {
  return net::Destination{net::ParseAddress(host), net::Port(port), n};
}

// Opens real sockets, or refuses on request, and keeps the destinations in the order they were
// asked for.
class TestDialer final : public internet::Dialer {
 public:
  std::optional<net::Address> DestIpAddress() override { return std::nullopt; }
  boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest) override {
    // Recorded before the refusal, so failed attempts are counted as well.
    dialed.push_back(dest);
    if (refuse) co_return base::Fail("connection refused");
    if (dest.Network == net::Network::UDP) {
      auto c = co_await udp::Dial(ctx, dest, nullptr);
      co_return c;
    }
    const std::string addr = dest.NetAddr();
    auto c = co_await base::Dial(ctx, "tcp", addr);
    co_return c;
  }
  void SetOutboundGateway(const base::Context&, session::Outbound&) override {}
  std::vector<net::Destination> dialed;
  bool refuse = false;
};

// One session as the client sees it, with the test at the far ends: the test writes to upW and
// reads from downR, while Link() hands the client upR and downW.
struct Session {
  std::shared_ptr<pipe::Reader> upR;
  std::shared_ptr<pipe::Writer> upW;
  std::shared_ptr<pipe::Reader> downR;
  std::shared_ptr<pipe::Writer> downW;
  std::shared_ptr<session::Outbound> ob = std::make_shared<session::Outbound>();
  base::Context ctx;
  explicit Session(net::Destination target) {
    std::tie(upR, upW) = pipe::New();
    std::tie(downR, downW) = pipe::New();
    ob->Target = target;
    // The context and the test share ob, so what Process writes into it, such as Name, can be
    // checked afterwards.
    ctx = session::ContextWithOutbounds(base::Context(), {ob});
  }
  transport::Link Link() const { return {upR, downW}; }
};

proxy::socks::ClientConfig Config(uint16_t port, std::string user = {}, std::string pass = {}) {
  proxy::socks::ClientConfig c;
  auto* s = c.mutable_server();
  s->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  s->set_port(port);
  // Without a user name the server entry has no user at all, so the client holds no credentials.
  if (!user.empty()) {
    proxy::socks::Account a;
    a.set_username(user);
    a.set_password(pass);
    *s->mutable_user()->mutable_account() = *serial::ToTypedMessage(&a);
  }
  return c;
}

// The account builder and the creator, registered once per process.
void EnsureRegistered() {
  // The static runs RegisterAll on the first call; later calls just check the remembered outcome,
  // so the tests can run in any order.
  static const bool registered = RegisterAll().has_value();
  EXPECT_TRUE(registered);
}

std::shared_ptr<Client> MakeClient(const proxy::socks::ClientConfig& c, base::Clock& clock = base::SystemClock()) {
  EnsureRegistered();
  auto r = NewClient(base::Context(), c, clock);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  // A refused configuration fails the expectation above and then gives null, so the error text is
  // printed before a caller trips over the pointer.
  return r ? *r : nullptr;
}

// Takes its arguments by value, so the coroutine itself keeps the client and the dialer alive when
// it is spawned and awaited later.
boost::asio::awaitable<base::Result<void>> RunProcess(std::shared_ptr<Client> c, base::Context ctx,
                                                      transport::Link link, std::shared_ptr<TestDialer> d) {
  auto r = co_await c->Process(ctx, link, d);
  co_return r;
}

TEST(SocksClientOutbound, ConfigurationRefusals) {
  EnsureRegistered();
  auto none = NewClient(base::Context(), proxy::socks::ClientConfig());
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().Text().find("no target server found"), std::string::npos);
  auto c = Config(1080, "u", "p");
  // Swaps the type name for that of a message that is no account and leaves the encoded bytes as
  // they are; the refusal must carry the server spec text.
  c.mutable_server()->mutable_user()->mutable_account()->set_type("vorn.proxy.socks.ServerConfig");
  auto wrong = NewClient(base::Context(), c);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().Text().find("failed to get server spec"), std::string::npos) << wrong.error().Text();
  // 256 characters is one more than the limit, so the name is refused when the client is created.
  auto long_name = NewClient(base::Context(), Config(1080, std::string(256, 'u'), "p"));
  ASSERT_FALSE(long_name.has_value());
  EXPECT_NE(long_name.error().Text().find("longer than 255 bytes"), std::string::npos);
}

TEST(SocksClientOutbound, TargetNotSpecifiedAndRefusedServer) {
  base::testkit::Loop loop;
  auto client = MakeClient(Config(1080), loop.clock());
  auto d = std::make_shared<TestDialer>();
  // A default destination is not valid, so Process returns before its first dial and the dialer's
  // list stays empty.
  Session none(net::Destination{});
  auto r = loop.Run(RunProcess(client, none.ctx, none.Link(), d));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_NE(r->error().Text().find("target not specified."), std::string::npos);
  EXPECT_TRUE(d->dialed.empty());

  d->refuse = true;
  Session s(Dest("example.com", 443));
  auto t = loop.Spawn(RunProcess(client, s.ctx, s.Link(), d));
  loop.RunUntilIdle();
  // The retries use the loop's clock, so no real time passes. The task is unfinished after 999 ms
  // and done one millisecond later: five refused dials take exactly one second.
  loop.Advance(999ms);
  EXPECT_FALSE(t.Done());
  loop.Advance(1ms);
  ASSERT_TRUE(t.Done());
  auto taken = t.Take();
  ASSERT_TRUE(taken.has_value());
  ASSERT_FALSE(taken->has_value());
  EXPECT_NE(taken->error().Text().find("failed to find an available destination"), std::string::npos);
  EXPECT_EQ(d->dialed.size(), 5u);
  // The dials go to the configured server; example.com is the target and would be named in the
  // handshake.
  EXPECT_EQ(d->dialed[0].NetAddr(), "127.0.0.1:1080");
  EXPECT_EQ(s.ob->Name, "socks");
  // Process sets 2 before it dials, and the change to 1 belongs to the response copy, which is not
  // reached here.
  EXPECT_EQ(s.ob->CanSpliceCopy.Load(), 2);
}

// A scripted server: reads `want` bytes, answers, for each step; then holds the connection.
boost::asio::awaitable<void> Script(base::Context ctx, base::ListenerPtr l,
                                    std::vector<std::pair<size_t, Bytes>> steps) {
  auto c = co_await l->Accept(ctx);
  if (!c) co_return;
  for (const auto& [want, answer] : steps) {
    Bytes got(want);
    // Reads exactly the wanted count before answering, so the answer cannot overtake the client's
    // message.
    if (!(co_await base::ReadFull(ctx, **c, got))) co_return;
    if (!(co_await (*c)->Write(ctx, answer))) co_return;
  }
  uint8_t b[64];
  // Holds the connection open until the client closes it or the context ends. Closing at once
  // would give the silent server case an end of stream in place of its timeout.
  while (co_await (*c)->Read(ctx, b)) {
  }
}

// A policy whose handshake deadline is short.
class ShortHandshake final : public policy::Manager {
 public:
  // Shortens the handshake to 200 ms and keeps the default for the rest, so the silent server case
  // ends quickly.
  policy::Session ForLevel(uint32_t) const override {
    auto s = policy::SessionDefault();
    s.Timeouts.Handshake = 200ms;
    return s;
  }
  policy::System ForSystem() const override { return {}; }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
};

TEST(SocksClientOutbound, HandshakeFailures) {
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, Bytes>> steps;
    bool short_deadline;
    std::string inner;
  };
  // A greeting that offers one method has 3 bytes: version, count and method. The answer 05 00
  // picks no authentication, which a client holding credentials rejects. The silent server has no
  // steps, so the deadline has to end the wait.
  const Case cases[] = {
      {"no auth chosen while credentials are held", {{3, {0x05, 0x00}}}, false, "auth method not supported."},
      {"silent server", {}, true, "i/o timeout"},
  };
  for (const auto& c : cases) {
    // The lambda captures nothing and gets the case as a pointer: captures live in the lambda
    // object and not in the coroutine, while the table outlives the run.
    auto body = [](const Case* c) -> boost::asio::awaitable<std::string> {
      const base::Context ctx;
      base::TaskGroup group(ctx);
      auto l = base::Listen("tcp", "127.0.0.1:0");
      if (!l) co_return "no listener";
      group.Spawn(Script(group.ctx(), *l, c->steps));
      EnsureRegistered();
      auto cfg = Config((*l)->Addr().port, "alice", "secret");
      auto spec = protocol::NewServerSpecFromPB(cfg.server());
      if (!spec) co_return spec.error().Text();
      // Built directly, without NewClient, so that the case can choose the policy; a null one
      // selects the default timeouts.
      auto client = std::make_shared<Client>(
          *spec, c->short_deadline ? std::shared_ptr<policy::Manager>(std::make_shared<ShortHandshake>()) : nullptr);
      auto d = std::make_shared<TestDialer>();
      Session s(Dest("example.com", 443));
      auto r = co_await client->Process(s.ctx, s.Link(), d);
      (void)co_await group.Close(5s);
      co_return r ? std::string("ok") : r.error().Text();
    };
    auto got = base::testkit::RunCo(body(&c), 10s);
    ASSERT_TRUE(got.has_value()) << c.name;
    // Both the outer message and the inner cause must be present, so a failure for some other
    // reason does not pass.
    EXPECT_NE(got->find("failed to establish connection to server"), std::string::npos) << c.name << ": " << *got;
    EXPECT_NE(got->find(c.inner), std::string::npos) << c.name << ": " << *got;
  }
}

// UDP ASSOCIATE against our own server session whose relay address is 0.0.0.0: the client
// sends to the server's host at the relay port; every datagram names the session's target.
boost::asio::awaitable<void> AssociateServer(base::Context ctx, base::ListenerPtr l, uint16_t relay_port) {
  auto c = co_await l->Accept(ctx);
  if (!c) co_return;
  proxy::socks::ServerConfig config;
  config.set_udp_enabled(true);
  config.mutable_address()->set_ip(std::string(4, '\0'));
  ServerSession s;
  s.config = &config;
  // The server session just announces this port; the socket behind it belongs to the test, which
  // reads the datagrams itself.
  s.reply_port = net::Port(relay_port);
  s.local_address = net::ParseAddress("127.0.0.1");
  auto h = co_await s.Handshake(ctx, **c);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Text());
  if (h) {
    EXPECT_EQ(h->Address.String(), "0.0.0.0");  // the fixed address of the request
    EXPECT_EQ(h->Port.Value(), 0);
  }
  uint8_t b[64];
  // Keeps the control connection open, since a SOCKS 5 UDP association ends with the TCP
  // connection it was asked for on.
  while (co_await (*c)->Read(ctx, b)) {
  }
}

boost::asio::awaitable<base::Result<void>> WriteUp(std::shared_ptr<pipe::Writer> w, std::string text,
                                                   std::optional<net::Destination> to = std::nullopt) {
  buf::MultiBuffer mb;
  auto b = buf::New();
  (void)b.WriteString(text);
  // Left empty, the packet goes to the session's target; set, it overrides the target for this one
  // packet.
  b.UDP = to;
  mb.push_back(std::move(b));
  auto r = co_await w->WriteMultiBuffer(std::move(mb));
  co_return r;
}

TEST(SocksClientOutbound, UdpAssociateThroughAnUnspecifiedRelayAddress) {
  auto body = []() -> boost::asio::awaitable<bool> {
    const base::Context ctx;
    base::TaskGroup group(ctx);
    auto l = base::Listen("tcp", "127.0.0.1:0");
    auto relay = base::ListenPacket("udp", "127.0.0.1:0");
    if (!l || !relay) co_return false;
    group.Spawn(AssociateServer(group.ctx(), *l, (*relay)->LocalAddr().port));
    auto client = MakeClient(Config((*l)->Addr().port));
    auto d = std::make_shared<TestDialer>();
    Session s(Dest("192.0.2.7", 53, net::Network::UDP));
    // Spawned and not awaited, because the test has to play the relay while Process is running.
    auto t = base::Spawn(RunProcess(client, s.ctx, s.Link(), d));
    (void)co_await WriteUp(s.upW, "query");
    (void)co_await WriteUp(s.upW, "other", Dest("198.51.100.1", 5353, net::Network::UDP));
    std::vector<std::string> heads;
    base::NetAddr from;
    for (int i = 0; i < 2; ++i) {
      auto b = buf::New();
      auto room = b.Room();
      auto r = co_await (*relay)->ReadFrom(ctx, room);
      if (!r) co_return false;
      // This is the address of the client's UDP socket, which the answers below must be sent to.
      from = r->from;
      b.Commit(static_cast<int32_t>(r->n));
      auto h = DecodeUDPPacket(b);
      EXPECT_TRUE(h.has_value());
      if (h) heads.push_back(h->Destination().NetAddr() + "=" + b.String());
    }
    EXPECT_EQ(heads, (std::vector<std::string>{"192.0.2.7:53=query", "198.51.100.1:5353=other"}));
    EXPECT_EQ(d->dialed.back().NetAddr(), "127.0.0.1:" + std::to_string((*relay)->LocalAddr().port));
    // An answer comes back with the source named in its header.
    protocol::RequestHeader src;
    src.Address = net::ParseAddress("192.0.2.7");
    src.Port = 53;
    const Bytes answer = {'a', 'n', 's'};
    // Built with the same header as a request, but here the address names the source, which the
    // client must put on the buffer it delivers.
    auto packet = EncodeUDPPacket(src, answer);
    if (!packet) co_return false;
    (void)co_await (*relay)->WriteTo(ctx, packet->Bytes(), from);
    packet->Release();
    auto got = co_await s.downR->ReadMultiBuffer();
    EXPECT_FALSE(got.err.has_value());
    EXPECT_EQ(got.mb.size(), 1u);
    if (got.mb.size() == 1) {
      EXPECT_EQ(got.mb[0].String(), "ans");
      EXPECT_TRUE(got.mb[0].UDP && got.mb[0].UDP->NetAddr() == "192.0.2.7:53");
    }
    buf::ReleaseMulti(got.mb);
    // A fragmented datagram ends the session.
    const Bytes fragmented = {0, 0, 1, 1, 192, 0, 2, 7, 0, 53, 'x'};
    (void)co_await (*relay)->WriteTo(ctx, fragmented, from);
    // The uplink pipe is still open at this point, so it is the failed response copy alone that
    // ends Process.
    auto r = co_await t.Wait(ctx);
    s.upR->Interrupt();  // as the outbound handler ends the session's uplink
    EXPECT_TRUE(r.has_value() && !r->has_value());
    if (r && !r->has_value()) {
      EXPECT_NE(r->error().Text().find("discarding fragmented payload."), std::string::npos) << r->error().Text();
    }
    (void)co_await group.Close(5s);
    co_return true;
  };
  auto ok = base::testkit::RunCo(body(), 15s);
  // A run that gives no result within the limit counts as false and fails too.
  EXPECT_TRUE(ok.value_or(false));
}

}  // namespace
}  // namespace vorn::socks
