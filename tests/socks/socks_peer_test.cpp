// The SOCKS client handshake against a real SOCKS 5 server (Debian's dante), on loopback:
// a CONNECT carried to an echo server, and a UDP ASSOCIATE whose relay carries a datagram to
// a UDP echo server and back.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/task.h"
#include "base/testing/testing.h"
#include "tests/fixtures/process.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/proxy/socks/protocol.h"

namespace {

using tests::fixtures::FreePort;
using tests::fixtures::HaveProgram;
using tests::fixtures::Process;
using Bytes = std::vector<uint8_t>;

boost::asio::awaitable<void> TcpEcho(base::Context ctx, base::ListenerPtr l) {
  auto c = co_await l->Accept(ctx);
  if (!c) co_return;
  uint8_t b[4096];
  while (true) {
    auto n = co_await (*c)->Read(ctx, b);
    if (!n) break;
    std::span<const uint8_t> got(b, *n);
    if (!(co_await (*c)->Write(ctx, got))) break;
  }
}

boost::asio::awaitable<void> UdpEcho(base::Context ctx, base::PacketConnPtr pc) {
  uint8_t b[2048];
  auto r = co_await pc->ReadFrom(ctx, b);
  if (!r) co_return;
  std::span<const uint8_t> got(b, r->n);
  (void)co_await pc->WriteTo(ctx, got, r->from);
}

struct Dante {
  base::testkit::TempDir dir;
  uint16_t port = 0;
  std::unique_ptr<Process> proc;
};

std::unique_ptr<Dante> StartDante() {
  auto d = std::make_unique<Dante>();
  auto port = FreePort("127.0.0.1");
  if (!port) return nullptr;
  d->port = *port;
  std::string conf = (d->dir / "danted.conf").string();
  std::ofstream(conf) << "logoutput: " << (d->dir / "danted.log").string() << "\n"
                      << "internal: 127.0.0.1 port = " << d->port << "\n"
                      << "external: 127.0.0.1\n"
                      << "socksmethod: none\nclientmethod: none\n"
                      << "user.privileged: root\nuser.unprivileged: nobody\n"
                      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                      << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n";
  auto p = Process::Start({"danted", "-f", conf, "-p", (d->dir / "danted.pid").string()});
  if (!p) return nullptr;
  d->proc = std::move(*p);
  if (!tests::fixtures::WaitForListener("127.0.0.1", d->port)) return nullptr;
  return d;
}

TEST(SocksPeer, ConnectAndUdpThroughDante) {
  if (!HaveProgram("danted")) GTEST_SKIP() << "dante-server not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto dante = StartDante();
  ASSERT_NE(dante, nullptr) << "dante did not start";
  auto body = [](uint16_t socks_port) -> boost::asio::awaitable<bool> {
    auto ctx = base::Context::Background();
    base::TaskGroup group(ctx);
    auto l = base::Listen("tcp", "127.0.0.1:0");
    auto pc = base::ListenPacket("udp", "127.0.0.1:0");
    if (!l || !pc) co_return false;
    group.Spawn(TcpEcho(group.ctx(), *l));
    group.Spawn(UdpEcho(group.ctx(), *pc));
    std::string socks_addr = "127.0.0.1:" + std::to_string(socks_port);

    // CONNECT to the TCP echo server.
    auto conn = co_await base::Dial(ctx, "tcp", socks_addr);
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return false;
    vorn::protocol::RequestHeader req;
    req.Command = vorn::protocol::RequestCommand::TCP;
    req.Address = vorn::net::ParseAddress("127.0.0.1");
    req.Port = (*l)->Addr().port;
    auto hs = co_await vorn::socks::ClientHandshake(ctx, req, **conn);
    EXPECT_TRUE(hs.has_value()) << (hs ? "" : hs.error().Text());
    Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    (void)co_await (*conn)->Write(ctx, hello);
    Bytes back(5);
    auto rf = co_await base::ReadFull(ctx, **conn, back);
    EXPECT_TRUE(rf.has_value());
    EXPECT_EQ(back, hello);
    (*conn)->Close();

    // UDP ASSOCIATE, then one datagram through the relay.
    auto ctl = co_await base::Dial(ctx, "tcp", socks_addr);
    if (!ctl) co_return false;
    vorn::protocol::RequestHeader ureq;
    ureq.Command = vorn::protocol::RequestCommand::UDP;
    auto relay = co_await vorn::socks::ClientHandshake(ctx, ureq, **ctl);
    EXPECT_TRUE(relay.has_value() && relay->has_value()) << (relay ? "" : relay.error().Text());
    if (!relay || !relay->has_value()) co_return false;
    auto relay_host = (*relay)->Address.String();
    if (relay_host == "0.0.0.0") relay_host = "127.0.0.1";  // an unspecified bound address means the server's
    auto udp = base::ListenPacket("udp", "127.0.0.1:0");
    EXPECT_TRUE(udp.has_value());
    if (!udp) co_return false;
    base::NetAddr relay_addr{"udp", relay_host, (*relay)->Port.Value()};
    vorn::protocol::RequestHeader to;
    to.Address = vorn::net::ParseAddress("127.0.0.1");
    to.Port = (*pc)->LocalAddr().port;
    Bytes payload = {'p', 'i', 'n', 'g'};
    auto packet = vorn::socks::EncodeUDPPacket(to, payload);
    if (!packet) co_return false;
    std::span<const uint8_t> out = packet->Bytes();
    (void)co_await (*udp)->WriteTo(ctx, out, relay_addr);
    packet->Release();
    auto reply = vorn::buf::New();
    auto room = reply.Room();
    auto n = co_await (*udp)->ReadFrom(ctx, room);
    EXPECT_TRUE(n.has_value());
    if (n) reply.Commit(static_cast<int32_t>(n->n));
    auto h = vorn::socks::DecodeUDPPacket(reply);
    EXPECT_TRUE(h.has_value());
    if (h) {
      EXPECT_EQ(h->Port.Value(), to.Port.Value());
    }
    EXPECT_EQ(reply.String(), "ping");
    reply.Release();
    (*ctl)->Close();
    (void)co_await group.Close(std::chrono::seconds(5));
    co_return true;
  };
  auto ok = base::testkit::RunCo(body(dante->port), std::chrono::seconds(30));
  EXPECT_TRUE(ok.value_or(false));
}

}  // namespace
