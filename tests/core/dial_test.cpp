// One process, the whole road of an in-process connection: a test inbound dials through
// the core instance's dispatcher, the default outbound handler runs a freedom-like
// protocol that dials through the handler and the transport layer to a loopback echo
// server, and the bytes come back.
#include <gtest/gtest.h>

#include "base/conn.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/tcp/tcp.h"

namespace vorn {
namespace {

// Each chunk is written back before the next is read, so at most 4096 bytes are held at a time.
// The end of the stream arrives as a failed read and leaves the loop. The connection is taken by
// value, which keeps it alive while the coroutine is suspended.
boost::asio::awaitable<void> echo(base::Context ctx, base::ConnPtr conn) {
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto n = co_await conn->Read(ctx, b);
    if (!n) break;
    auto w = co_await conn->Write(ctx, std::span<const uint8_t>(b.data(), *n));
    if (!w) break;
  }
  conn->Close();
}

// Every accepted connection gets its own echo task, so a slow one does not hold up the next
// accept. The group is borrowed through a raw pointer and must outlive this coroutine. The loop
// ends when Accept fails, as it does once the listener is closed.
boost::asio::awaitable<void> serve(base::Context ctx, base::ListenerPtr l, base::TaskGroup* group) {
  for (;;) {
    auto c = co_await l->Accept(ctx);
    if (!c) co_return;
    group->Spawn(echo(group->ctx(), *c));
  }
}

// What the inbound side does: dial, write, read the echo back, close.
boost::asio::awaitable<base::Result<std::string>> roundTrip(std::shared_ptr<core::Instance> v, net::Destination dest,
                                                            std::string payload) {
  // This context carries no deadline, so a lost byte would leave the read loop waiting and not
  // produce an error here.
  const base::Context ctx;
  auto conn = co_await core::Dial(ctx, v, dest);
  if (!conn) co_return base::Fail(conn.error());
  const std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto w = co_await (*conn)->Write(ctx, out);
  if (!w) co_return base::Fail(w.error());
  std::string got;
  std::vector<uint8_t> b(4096);
  // The echo comes back in pieces, so the loop counts bytes, not reads. The test's 20024-byte
  // payload needs at least five reads of 4096 bytes. An empty payload would skip the loop and
  // return an empty string.
  while (got.size() < payload.size()) {
    auto n = co_await (*conn)->Read(ctx, b);
    if (!n) co_return base::Fail(n.error());
    got.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  (*conn)->Close();
  co_return got;
}

TEST(CoreDial, BytesComeBackThroughTheDefaultOutbound) {
  core::testing::RegisterTestCreators();
  proxyman::outbound::RegisterAll();
  ASSERT_TRUE(internet::tcp::RegisterAll());

  // Port 0 lets the system pick a free port, which is read back from the listener further down.
  auto listener = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener);
  base::TaskGroup group;
  group.Spawn(serve(group.ctx(), *listener, &group));

  core::Config config;
  core::testing::AddApp(config, core::testing::Feature("dispatcher", "dispatcher"));
  app::proxyman::OutboundConfig oc;
  core::testing::AddApp(config, oc);
  // The order matters: "direct" is added first and so becomes the default handler, while "spare"
  // is there to show that a second outbound stays unused.
  for (const char* tag : {"direct", "spare"}) {
    auto* out = config.add_outbound();
    out->set_tag(tag);
    core::testing::TestOutboundConfig p;
    // The modes become "relay-direct" and "relay-spare", the keys by which the test finds each
    // fake outbound again after the run.
    p.set_mode(std::string("relay-") + tag);
    *out->mutable_proxy_settings() = *serial::ToTypedMessage(&p);
  }
  auto v = core::New(config);
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE((*v)->Start());

  const base::NetAddr addr = (*listener)->Addr();
  auto dest = net::DestinationFromAddr(addr);
  // The network is set explicitly so that the core treats the destination as TCP whatever the
  // address conversion filled in.
  dest.Network = net::Network::TCP;
  const std::string payload = "hello through the core, " + std::string(20000, 'x');
  auto got = base::testkit::RunCo(roundTrip(*v, dest, payload));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  EXPECT_EQ(**got, payload);
  // One connection was dialled, so the default handler must have processed exactly one and the
  // other none. Matching bytes alone would not show which outbound carried them.
  EXPECT_EQ(core::testing::OutboundByMode("relay-direct")->Last().processed, 1);
  EXPECT_EQ(core::testing::OutboundByMode("relay-spare")->Last().processed, 0);

  // The relay keeps its connection as soon as the dial returns, before it copies a byte.
  EXPECT_NE(core::testing::OutboundByMode("relay-direct")->Last().dialed, nullptr);
  // The core is closed before the listener and the group, so its side of the connection is gone by
  // the time the echo tasks are asked to finish.
  EXPECT_TRUE(base::testkit::Await((*v)->Close()));
  (*listener)->Close();
  // This waits for serve and the echo tasks to end. It must come before the group and listener go
  // out of scope, because serve still holds a pointer to the group.
  EXPECT_TRUE(group.CloseBlocking(std::chrono::seconds(5)));
}

// Reads of a UDP connection return one datagram each; what does not fit is lost.
boost::asio::awaitable<base::Result<std::vector<std::string>>> readTwo(std::shared_ptr<core::Instance> v) {
  const base::Context ctx;
  // The address lies in a range reserved for documentation, so no real host answers. Nothing is
  // written either: the datagrams have to come from the outbound itself.
  const net::Destination dest{net::ParseAddress("192.0.2.53"), net::Port(53), net::Network::UDP};
  auto conn = co_await core::Dial(ctx, v, dest);
  if (!conn) co_return base::Fail(conn.error());
  std::vector<std::string> got;
  // The buffer is ten bytes on purpose, so that the first datagram does not fit.
  std::vector<uint8_t> b(10);
  // Two reads stand for two datagrams. There is no loop to fill the buffer, since joining reads
  // would hide the boundaries being tested.
  for (int i = 0; i < 2; ++i) {
    auto n = co_await (*conn)->Read(ctx, b);
    if (!n) co_return base::Fail(n.error());
    got.emplace_back(reinterpret_cast<const char*>(b.data()), *n);
  }
  (*conn)->Close();
  co_return got;
}

TEST(CoreDial, UdpReadsTakeOneDatagramEach) {
  core::testing::RegisterTestCreators();
  proxyman::outbound::RegisterAll();
  core::Config config;
  core::testing::AddApp(config, core::testing::Feature("dispatcher", "dispatcher"));
  app::proxyman::OutboundConfig oc;
  core::testing::AddApp(config, oc);
  auto* out = config.add_outbound();
  core::testing::TestOutboundConfig p;
  p.set_mode("datagrams");
  *out->mutable_proxy_settings() = *serial::ToTypedMessage(&p);
  auto v = core::New(config);
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_TRUE((*v)->Start());
  auto got = base::testkit::RunCo(readTwo(*v));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  // The first read is cut to ten bytes, and the second starts at the next datagram. Had the
  // connection behaved like a stream, the second read would have returned the rest of the first
  // datagram in front of "bbb".
  EXPECT_EQ(**got, (std::vector<std::string>{std::string(10, 'a'), "bbb"}));
  EXPECT_TRUE(base::testkit::Await((*v)->Close()));
}

}  // namespace
}  // namespace vorn
