// The SOCKS client against a real SOCKS 5 server (Debian's dante), on loopback: the
// handshake alone (a CONNECT carried to an echo server, a UDP ASSOCIATE whose relay carries
// a datagram to a UDP echo server and back), and the client outbound with and without
// username and password: 64 MiB through CONNECT, datagrams through UDP ASSOCIATE, a wrong
// password refused.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/task.h"
#include "base/testing/testing.h"
#include "tests/fixtures/process.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/proxy/socks/client.h"
#include "vorn-core/proxy/socks/protocol.h"
#include "vorn-core/transport/internet/udp/udp.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace {

using tests::fixtures::FreePort;
using tests::fixtures::HaveProgram;
using tests::fixtures::Process;
using Bytes = std::vector<uint8_t>;

// Serves a single connection and ends at the first failed read or write, the peer's end of stream
// included.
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

// Answers one datagram. The sender it replies to is dante's relay, not the test's own socket, so
// the answer passes through the relay again.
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
  // Declared after `dir`, so it is destroyed first: the process handle goes before the directory
  // with the server's config, log and user files.
  std::unique_ptr<Process> proc;
};

// The user of the username method. Dante checks it against the system's password files:
// the server runs in a mount namespace of its own where copies of them, with this user
// added, stand in for the real ones.
constexpr const char* kUser = "tovsocks";
// WriteUserFiles puts this unquoted into a shell command, so it must stay one plain word.
constexpr const char* kPassword = "secret";

// Gives the command's standard output without trailing line ends. A failed popen gives an empty
// string and the exit status is dropped, so a caller has to judge the output itself.
std::string Run(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char b[512];
  while (size_t n = std::fread(b, 1, sizeof b, f)) out.append(b, n);
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool WriteUserFiles(const Dante& d) {
  const std::string hash = Run(std::string("openssl passwd -6 -salt tovsockstest ") + kPassword);
  // "$6$" marks a SHA-512 crypt hash; a missing or failing openssl leaves something else and stops
  // here.
  if (hash.rfind("$6$", 0) != 0) return false;
  std::ifstream passwd("/etc/passwd");
  std::ifstream shadow("/etc/shadow");
  std::ofstream p(d.dir / "passwd");
  std::ofstream s(d.dir / "shadow");
  // The "x" in the password field sends the lookup to the shadow file, where the next line puts
  // the hash under the same user name.
  p << passwd.rdbuf() << kUser << ":x:65533:65534::/nonexistent:/usr/sbin/nologin\n";
  s << shadow.rdbuf() << kUser << ":" << hash << ":19000:0:99999:7:::\n";
  // Inserting a stream buffer that yields no characters sets the fail bit, so an unreadable or
  // empty source file also gives false. Both outputs are closed on return, before the server is
  // started.
  return p.good() && s.good();
}

// Returns a server that already accepts connections, or null when any step fails. With `username`
// the server demands the username method and runs on the altered password files; otherwise it asks
// for no authentication.
std::unique_ptr<Dante> StartDante(bool username = false) {
  auto d = std::make_unique<Dante>();
  auto port = FreePort("127.0.0.1");
  if (!port) return nullptr;
  d->port = *port;
  std::string conf = (d->dir / "danted.conf").string();
  // The temporary stream is closed at the end of this statement, so the config is complete on disk
  // before danted reads it. The rules admit loopback clients only, and udpreply is listed beside
  // udpassociate so that answers from the UDP echo server may come back.
  std::ofstream(conf) << "logoutput: " << (d->dir / "danted.log").string() << "\n"
                      << "internal: 127.0.0.1 port = " << d->port << "\n"
                      << "external: 127.0.0.1\n"
                      << "socksmethod: " << (username ? "username" : "none") << "\nclientmethod: none\n"
                      << "user.privileged: root\nuser.unprivileged: nobody\n"
                      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                      << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n";
  const std::string pid = (d->dir / "danted.pid").string();
  std::vector<std::string> argv = {"danted", "-f", conf, "-p", pid};
  if (username) {
    if (!WriteUserFiles(*d)) return nullptr;
    // The steps are joined by &&, so danted does not start if a mount fails. exec lets it take
    // over the shell's process, so the process started here is the server itself and not a parent
    // of it.
    const std::string script = "mount --bind " + (d->dir / "passwd").string() + " /etc/passwd && mount --bind " +
                               (d->dir / "shadow").string() + " /etc/shadow && exec danted -f " + conf + " -p " + pid;
    argv = {"unshare", "-m", "sh", "-c", script};
  }
  auto p = Process::Start(argv);
  if (!p) return nullptr;
  d->proc = std::move(*p);
  // Without this wait a test could dial before danted has bound its port.
  if (!tests::fixtures::WaitForListener("127.0.0.1", d->port)) return nullptr;
  return d;
}

TEST(SocksPeer, ConnectAndUdpThroughDante) {
  if (!HaveProgram("danted")) GTEST_SKIP() << "dante-server not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto dante = StartDante();
  ASSERT_NE(dante, nullptr) << "dante did not start";
  // The port is a parameter and not a capture: parameters are copied into the coroutine's frame,
  // while captures would stay in the lambda object.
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
    // The request names the echo server; the connection itself goes to dante, which dials this
    // address on the client's behalf.
    req.Address = vorn::net::ParseAddress("127.0.0.1");
    req.Port = (*l)->Addr().port;
    // Has to finish before any payload is written: until then the bytes on this connection belong
    // to the SOCKS negotiation.
    auto hs = co_await vorn::socks::ClientHandshake(ctx, req, **conn);
    EXPECT_TRUE(hs.has_value()) << (hs ? "" : hs.error().Text());
    Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    (void)co_await (*conn)->Write(ctx, hello);
    // TCP may split the echo, so ReadFull waits until all five bytes are in.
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
    // Two levels are checked: the outer result tells whether the handshake worked, the inner value
    // whether it gave a relay address. UDP needs both.
    EXPECT_TRUE(relay.has_value() && relay->has_value()) << (relay ? "" : relay.error().Text());
    if (!relay || !relay->has_value()) co_return false;
    auto relay_host = (*relay)->Address.String();
    if (relay_host == "0.0.0.0") relay_host = "127.0.0.1";  // an unspecified bound address means the server's
    auto udp = base::ListenPacket("udp", "127.0.0.1:0");
    EXPECT_TRUE(udp.has_value());
    if (!udp) co_return false;
    base::NetAddr relay_addr{"udp", relay_host, (*relay)->Port.Value()};
    // Two addresses are in play: `to` goes into the SOCKS header inside the datagram and names the
    // echo server, while relay_addr is where the datagram is sent.
    vorn::protocol::RequestHeader to;
    to.Address = vorn::net::ParseAddress("127.0.0.1");
    to.Port = (*pc)->LocalAddr().port;
    Bytes payload = {'p', 'i', 'n', 'g'};
    auto packet = vorn::socks::EncodeUDPPacket(to, payload);
    if (!packet) co_return false;
    std::span<const uint8_t> out = packet->Bytes();
    (void)co_await (*udp)->WriteTo(ctx, out, relay_addr);
    // `out` points into the packet, so the packet is released only after the send has finished.
    packet->Release();
    auto reply = vorn::buf::New();
    auto room = reply.Room();
    auto n = co_await (*udp)->ReadFrom(ctx, room);
    EXPECT_TRUE(n.has_value());
    // ReadFrom fills the free space behind `room`; Commit then makes the received bytes part of
    // the buffer's content, which the decoder works on.
    if (n) reply.Commit(static_cast<int32_t>(n->n));
    auto h = vorn::socks::DecodeUDPPacket(reply);
    EXPECT_TRUE(h.has_value());
    if (h) {
      // In a reply the header names the datagram's origin, so the port has to be the echo
      // server's. Decoding has also taken the header off, leaving just "ping" in the buffer.
      EXPECT_EQ(h->Port.Value(), to.Port.Value());
    }
    EXPECT_EQ(reply.String(), "ping");
    reply.Release();
    (*ctl)->Close();
    (void)co_await group.Close(std::chrono::seconds(5));
    co_return true;
  };
  auto ok = base::testkit::RunCo(body(dante->port), std::chrono::seconds(30));
  // A run that fails or exceeds the 30 s holds no value and counts as false.
  EXPECT_TRUE(ok.value_or(false));
}

// The client outbound over dante: dials the server through this dialer (TCP with the
// system's sockets, UDP through the UDP transport).
class TestDialer final : public vorn::internet::Dialer {
 public:
  std::optional<vorn::net::Address> DestIpAddress() override { return std::nullopt; }
  boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, vorn::net::Destination dest) override {
    if (dest.Network == vorn::net::Network::UDP) {
      auto c = co_await vorn::udp::Dial(ctx, dest, nullptr);
      co_return c;
    }
    const std::string addr = dest.NetAddr();
    auto c = co_await base::Dial(ctx, "tcp", addr);
    co_return c;
  }
  void SetOutboundGateway(const base::Context&, vorn::session::Outbound&) override {}
};

std::shared_ptr<vorn::socks::Client> OutboundTo(uint16_t port, const std::string& user, const std::string& password) {
  // A static local is initialised once, so registration runs on the first call only, while every
  // call checks its result.
  static const bool registered = vorn::socks::RegisterAll().has_value();
  EXPECT_TRUE(registered);
  vorn::proxy::socks::ClientConfig c;
  // The explicit length is needed because the address holds zero bytes: built from the literal
  // alone, the string would end after the first byte.
  c.mutable_server()->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  c.mutable_server()->set_port(port);
  if (!user.empty()) {
    vorn::proxy::socks::Account a;
    a.set_username(user);
    a.set_password(password);
    *c.mutable_server()->mutable_user()->mutable_account() = *vorn::serial::ToTypedMessage(&a);
  }
  auto client = vorn::socks::NewClient(base::Context(), c);
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().Text());
  return client ? *client : nullptr;
}

// The two pipes between the test and the outbound. Uplink: the test writes to upW and the outbound
// reads from upR. Downlink: the outbound writes to downW and the test reads from downR.
struct Session {
  std::shared_ptr<vorn::pipe::Reader> upR;
  std::shared_ptr<vorn::pipe::Writer> upW;
  std::shared_ptr<vorn::pipe::Reader> downR;
  std::shared_ptr<vorn::pipe::Writer> downW;
  // The context holds this same object, so the test can see what the outbound sets on it.
  std::shared_ptr<vorn::session::Outbound> ob = std::make_shared<vorn::session::Outbound>();
  base::Context ctx;
  explicit Session(vorn::net::Destination target) {
    // 512 KiB is 1/128 of the 64 MiB transfer, so neither pipe can hold it whole: writer, outbound
    // and reader have to run at the same time.
    const std::vector<vorn::pipe::Option> limit = {vorn::pipe::WithSizeLimit(512 * 1024)};
    std::tie(upR, upW) = vorn::pipe::New(limit);
    std::tie(downR, downW) = vorn::pipe::New(limit);
    ob->Target = target;
    ctx = vorn::session::ContextWithOutbounds(base::Context(), {ob});
  }
  // Hands over the outbound's ends only; upW and downR stay with the test.
  vorn::transport::Link Link() const { return {upR, downW}; }
};

// The expected byte at offset i. The product alone repeats every 256 bytes, so the shifted part
// changes it every 8192: offsets 0, 1 and 2 give 0, 131 and 6, and offset 8192 gives 1 instead of
// 0. A lost or swapped 8 KiB block therefore shows. The whole pattern repeats after 2 MiB.
uint8_t PatternByte(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 13)); }

// Sends whole buffers only, so exactly `total` bytes go out when `total` is a multiple of the
// buffer size. It leaves the pipe open; the caller closes it.
boost::asio::awaitable<void> WritePattern(std::shared_ptr<vorn::pipe::Writer> w, size_t total) {
  for (size_t off = 0; off < total;) {
    auto b = vorn::buf::New();
    auto room = b.Extend(vorn::buf::Size);
    for (size_t i = 0; i < room.size(); ++i) room[i] = PatternByte(off + i);
    off += room.size();
    vorn::buf::MultiBuffer mb;
    mb.push_back(std::move(b));
    if (!(co_await w->WriteMultiBuffer(std::move(mb)))) co_return;
  }
}

// Echoes one connection until a read or write fails, then closes it, so that the end also travels
// back through the proxy.
boost::asio::awaitable<void> EchoAll(base::Context ctx, base::ListenerPtr l) {
  auto c = co_await l->Accept(ctx);
  if (!c) co_return;
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto n = co_await (*c)->Read(ctx, b);
    if (!n) break;
    if (!(co_await (*c)->Write(ctx, std::span<const uint8_t>(b.data(), *n)))) break;
  }
  (*c)->Close();
}

// Has no end of its own: it answers until a read fails, which closing the task group brings about.
// Each answer goes to that datagram's sender.
boost::asio::awaitable<void> UdpEchoAll(base::Context ctx, base::PacketConnPtr pc) {
  uint8_t b[2048];
  for (;;) {
    auto r = co_await pc->ReadFrom(ctx, b);
    if (!r) co_return;
    (void)co_await pc->WriteTo(ctx, std::span<const uint8_t>(b, r->n), r->from);
  }
}

// Runs as a task of its own, so client, context and link are taken by value and live in the
// coroutine's frame; the dialer is created here for the same reason.
boost::asio::awaitable<base::Result<void>> RunOutbound(std::shared_ptr<vorn::socks::Client> c, base::Context ctx,
                                                       vorn::transport::Link link) {
  auto d = std::make_shared<TestDialer>();
  auto r = co_await c->Process(ctx, link, d);
  co_return r;
}

// 64 MiB through CONNECT to an echo server, every byte checked; then datagrams through UDP
// ASSOCIATE to a UDP echo server.
boost::asio::awaitable<bool> ThroughOutbound(uint16_t socks_port, std::string user, std::string password) {
  const base::Context ctx;
  base::TaskGroup group(ctx);
  auto l = base::Listen("tcp", "127.0.0.1:0");
  auto pc = base::ListenPacket("udp", "127.0.0.1:0");
  if (!l || !pc) co_return false;
  group.Spawn(EchoAll(group.ctx(), *l));
  group.Spawn(UdpEchoAll(group.ctx(), *pc));
  auto client = OutboundTo(socks_port, user, password);
  if (!client) co_return false;

  const size_t total = size_t{64} << 20;
  Session tcp(vorn::net::Destination{vorn::net::ParseAddress("127.0.0.1"), vorn::net::Port((*l)->Addr().port),
                                     vorn::net::Network::TCP});
  // Spawned outside the group so that its result can be waited for and checked below.
  auto process = base::Spawn(RunOutbound(client, tcp.ctx, tcp.Link()));
  // Runs beside the read loop: written in line, it would stop once the pipes and sockets were
  // full, with nobody reading the echo.
  group.Spawn(WritePattern(tcp.upW, total));
  size_t got = 0;
  bool same = true;
  // Buffers come back in other sizes than they were written, so `got` runs on across them and
  // serves both as the byte count and as the offset for PatternByte.
  while (got < total) {
    auto r = co_await tcp.downR->ReadMultiBuffer();
    for (auto& b : r.mb) {
      for (uint8_t x : b.Bytes()) same = same && x == PatternByte(got++);
    }
    vorn::buf::ReleaseMulti(r.mb);
    // Checked after the buffers have been used, so data that arrives together with an error still
    // counts.
    if (r.err) break;
  }
  EXPECT_EQ(got, total);
  EXPECT_TRUE(same);
  // The session ends once the uplink has ended and the downlink stayed idle.
  (void)tcp.upW->Close();
  auto ended = co_await process.Wait(ctx);
  EXPECT_TRUE(ended.has_value());
  tcp.downR->Interrupt();
  EXPECT_EQ(tcp.ob->CanSpliceCopy.Load(), 1);

  // The same client serves a second session, this time with a UDP target, which makes it use UDP
  // ASSOCIATE.
  Session udp(vorn::net::Destination{vorn::net::ParseAddress("127.0.0.1"), vorn::net::Port((*pc)->LocalAddr().port),
                                     vorn::net::Network::UDP});
  auto uprocess = base::Spawn(RunOutbound(client, udp.ctx, udp.Link()));
  std::vector<std::string> replies;
  // Each datagram waits for its reply before the next is sent. UDP promises no order, so this is
  // what lets the replies be compared as an ordered list.
  for (int i = 0; i < 3; ++i) {
    const std::string text = "datagram-" + std::to_string(i);
    vorn::buf::MultiBuffer mb;
    auto b = vorn::buf::New();
    (void)b.WriteString(text);
    mb.push_back(std::move(b));
    (void)co_await udp.upW->WriteMultiBuffer(std::move(mb));
    auto r = co_await udp.downR->ReadMultiBuffer();
    for (auto& x : r.mb) {
      // Each reply buffer carries its source address, which has to be the echo server's and not
      // the relay's.
      EXPECT_TRUE(x.UDP.has_value());
      if (x.UDP) {
        EXPECT_EQ(x.UDP->Port.Value(), (*pc)->LocalAddr().port);
      }
      replies.push_back(x.String());
    }
    vorn::buf::ReleaseMulti(r.mb);
    if (r.err) break;
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"datagram-0", "datagram-1", "datagram-2"}));
  (void)udp.upW->Close();
  auto uended = co_await uprocess.Wait(ctx);
  EXPECT_TRUE(uended.has_value());
  udp.downR->Interrupt();
  (void)co_await group.Close(std::chrono::seconds(5));
  co_return true;
}

// The parameter tells whether the server asks for username and password.
class SocksOutboundPeer : public ::testing::TestWithParam<bool> {};

TEST_P(SocksOutboundPeer, ConnectAndUdpAssociateThroughDante) {
  if (!HaveProgram("danted")) GTEST_SKIP() << "dante-server not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const bool username = GetParam();
  // Needed for the password case alone, where the server runs in its own mount namespace.
  if (username && !HaveProgram("unshare")) GTEST_SKIP() << "unshare missing";
  auto dante = StartDante(username);
  ASSERT_NE(dante, nullptr) << "dante did not start";
  auto ok = base::testkit::RunCo(ThroughOutbound(dante->port, username ? kUser : "", username ? kPassword : ""),
                                 std::chrono::seconds(120));
  EXPECT_TRUE(ok.value_or(false));
}

// The generator names the cases NoAuth for false and Password for true, in place of bare indexes.
INSTANTIATE_TEST_SUITE_P(Auth, SocksOutboundPeer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Password" : "NoAuth"; });

// A plain test under the same suite name doesn't clash with the parameterised ones, as those run
// under the "Auth/" prefix.
TEST(SocksOutboundPeer, WrongPasswordIsRefused) {
  if (!HaveProgram("danted") || !HaveProgram("unshare")) GTEST_SKIP() << "dante-server or unshare missing";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto dante = StartDante(true);
  ASSERT_NE(dante, nullptr) << "dante did not start";
  auto body = [](uint16_t port) -> boost::asio::awaitable<std::string> {
    auto client = OutboundTo(port, kUser, "not-the-password");
    if (!client) co_return "no client";
    // Nothing needs to listen on this port: the account is refused before a CONNECT is sent. For
    // the same reason the pipes are neither fed nor read.
    Session s(
        vorn::net::Destination{vorn::net::ParseAddress("127.0.0.1"), vorn::net::Port(9), vorn::net::Network::TCP});
    auto r = co_await RunOutbound(client, s.ctx, s.Link());
    co_return r ? std::string("ok") : r.error().Text();
  };
  auto got = base::testkit::RunCo(body(dante->port), std::chrono::seconds(30));
  ASSERT_TRUE(got.has_value());
  // Both the outer message and its cause are checked, so another failure, such as a server that
  // can't be reached, doesn't pass for a refused password.
  EXPECT_NE(got->find("failed to establish connection to server"), std::string::npos) << *got;
  EXPECT_NE(got->find("server rejects account: "), std::string::npos) << *got;
}

}  // namespace
