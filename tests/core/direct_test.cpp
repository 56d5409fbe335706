// The service's two built-in exits through a whole core instance: "direct" (freedom) carries
// TCP and UDP to loopback echo servers and back, "block" (blackhole) breaks the connection.
#include <gtest/gtest.h>

#include "base/conn.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/proxy/blackhole/blackhole.h"
#include "vorn-core/proxy/freedom/freedom.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/udp/udp.h"

namespace vorn {
namespace {

// The dialer ignores the stream settings and opens a plain TCP connection. The registered settings
// message exists so that the "tcp" transport can be configured, not because anything in it is read
// here.
boost::asio::awaitable<base::Result<base::ConnPtr>> tcpDial(base::Context ctx, net::Destination dest,
                                                            internet::MemoryStreamConfigPtr) {
  const std::string addr = dest.NetAddr();
  auto c = co_await base::Dial(ctx, "tcp", addr);
  co_return c;
}

// The static initializer runs once per process, so both tests can call this first without
// registering the same names again. Its result is kept, and each later call checks the same value.
void RegisterOnce() {
  static const bool registered = [] {
    core::testing::RegisterTestCreators();
    proxyman::outbound::RegisterAll();
    // A stand-in for the TCP transport: its settings message and its dialer.
    return internet::RegisterProtocolConfigCreator("tcp", [] { return std::make_unique<internet::ProxyConfig>(); })
               .has_value() &&
           internet::RegisterTransportDialer("tcp", tcpDial).has_value() && udp::RegisterAll().has_value() &&
           freedom::RegisterAll().has_value() && blackhole::RegisterAll().has_value();
  }();
  // A failure ends this helper only, and the calling test runs on. The recorded failure still
  // marks that test as failed.
  ASSERT_TRUE(registered);
}

// The type of the message passed in decides which protocol the instance runs. It becomes the one
// outbound and therefore the default, so no routing rule is needed to reach it. A failed build is
// recorded and returned as null, which callers must check before use.
std::shared_ptr<core::Instance> Build(const google::protobuf::Message& exit) {
  core::Config config;
  core::testing::AddApp(config, core::testing::Feature("dispatcher", "dispatcher"));
  app::proxyman::OutboundConfig oc;
  core::testing::AddApp(config, oc);
  auto* out = config.add_outbound();
  out->set_tag("exit");
  *out->mutable_proxy_settings() = *serial::ToTypedMessage(&exit);
  auto v = core::New(config);
  EXPECT_TRUE(v) << v.error().Text();
  if (!v) return nullptr;
  EXPECT_TRUE((*v)->Start());
  return *v;
}

// This accepts a single connection and returns when that one ends. A second TCP dial to the same
// listener would connect but get no echo, so a test that needs more connections has to spawn it
// again.
boost::asio::awaitable<void> TcpEcho(base::Context ctx, base::ListenerPtr l) {
  auto c = co_await l->Accept(ctx);
  if (!c) co_return;
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto n = co_await (*c)->Read(ctx, b);
    if (!n) break;
    if (!(co_await (*c)->Write(ctx, std::span<const uint8_t>(b.data(), *n)))) break;
  }
  (*c)->Close();
}

// One socket serves every sender, so each reply goes to the address its datagram came from. A
// failed send is ignored, as one lost datagram should not stop the loop; a failed receive ends it.
// Datagrams are handled up to 2048 bytes.
boost::asio::awaitable<void> UdpEcho(base::Context ctx, base::PacketConnPtr pc) {
  uint8_t b[2048];
  for (;;) {
    auto r = co_await pc->ReadFrom(ctx, b);
    if (!r) co_return;
    (void)co_await pc->WriteTo(ctx, std::span<const uint8_t>(b, r->n), r->from);
  }
}

boost::asio::awaitable<base::Result<std::string>> RoundTrip(std::shared_ptr<core::Instance> v, net::Destination dest,
                                                            std::string payload) {
  const base::Context ctx;
  auto conn = co_await core::Dial(ctx, v, dest);
  if (!conn) co_return base::Fail(conn.error());
  // The span only borrows the payload. The string is a by-value parameter kept in the coroutine
  // frame, so it stays valid while the write is suspended.
  const std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto w = co_await (*conn)->Write(ctx, out);
  if (!w) co_return base::Fail(w.error());
  std::string got;
  std::vector<uint8_t> b(4096);
  // The same loop serves both networks. The 30024-byte TCP payload takes at least eight reads of
  // 4096 bytes, while the 12-byte datagram arrives whole in one. For UDP this works only as long
  // as no datagram is lost, since nothing is sent again.
  while (got.size() < payload.size()) {
    auto n = co_await (*conn)->Read(ctx, b);
    if (!n) co_return base::Fail(n.error());
    got.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  (*conn)->Close();
  co_return got;
}

TEST(DirectAndBlock, FreedomCarriesTcpAndUdp) {
  RegisterOnce();
  base::TaskGroup group;
  auto l = base::Listen("tcp", "127.0.0.1:0");
  auto pc = base::ListenPacket("udp", "127.0.0.1:0");
  // Both sockets are bound before any task starts, so their ports are known and data sent early
  // waits in the system's queue.
  ASSERT_TRUE(l && pc);
  group.Spawn(TcpEcho(group.ctx(), *l));
  group.Spawn(UdpEcho(group.ctx(), *pc));
  auto v = Build(proxy::freedom::Config());
  ASSERT_NE(v, nullptr);

  // The port was chosen by the system at bind time and has to be read back. The TCP and UDP
  // sockets have separate numbers, so each destination asks its own socket.
  const net::Destination tcp{net::ParseAddress("127.0.0.1"), net::Port((*l)->Addr().port), net::Network::TCP};
  const std::string payload = "through the direct exit " + std::string(30000, 'd');
  auto got = base::testkit::RunCo(RoundTrip(v, tcp, payload));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  EXPECT_EQ(**got, payload);

  const net::Destination udp{net::ParseAddress("127.0.0.1"), net::Port((*pc)->LocalAddr().port), net::Network::UDP};
  // The second trip uses the same instance, which shows that one freedom outbound carries either
  // network according to the destination.
  auto datagram = base::testkit::RunCo(RoundTrip(v, udp, "one datagram"));
  ASSERT_TRUE(datagram);
  ASSERT_TRUE(*datagram) << datagram->error().Text();
  EXPECT_EQ(**datagram, "one datagram");

  EXPECT_TRUE(base::testkit::Await(v->Close()));
  // Neither socket is closed by hand here, and UdpEcho loops until a receive fails. The group
  // therefore has to end its tasks through their context, within five seconds.
  EXPECT_TRUE(group.CloseBlocking(std::chrono::seconds(5)));
}

boost::asio::awaitable<base::Result<size_t>> ReadOnce(std::shared_ptr<core::Instance> v) {
  const base::Context ctx;
  const net::Destination dest{net::ParseAddress("192.0.2.1"), net::Port(80), net::Network::TCP};
  // The dial may succeed even though the exit drops the traffic, so the break can show up only at
  // the read. An error from either step is returned the same way.
  auto conn = co_await core::Dial(ctx, v, dest);
  if (!conn) co_return base::Fail(conn.error());
  std::vector<uint8_t> b(512);
  // The outcome is stored, not returned at once, so that the connection is closed on both success
  // and failure.
  auto n = co_await (*conn)->Read(ctx, b);
  (*conn)->Close();
  co_return n;
}

TEST(DirectAndBlock, BlackholeBreaksTheConnection) {
  RegisterOnce();
  auto v = Build(proxy::blackhole::Config());
  ASSERT_NE(v, nullptr);
  auto got = base::testkit::RunCo(ReadOnce(v));
  // The coroutine itself must finish. A connection that hung instead of breaking would not count
  // as blocked.
  ASSERT_TRUE(got);
  // Even a read of zero bytes would fail this check: the connection has to report an error.
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(base::testkit::Await(v->Close()));
}

}  // namespace
}  // namespace vorn
