// Hysteria 2 end to end on loopback: a core in the test process dials through its Hysteria
// outbound to a server core in a child process (Hysteria inbound on the "hysteria" listener,
// freedom outbound), which reaches the targets: a TCP echo, a UDP echo, a real dnsmasq. The
// server's log (its console, at Debug) is read from the child's output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/conn.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "clientcore/tovcore/register.h"
#include "platform/http3/http3.h"
#include "platform/quic/session.h"
#include "platform/tls/verify.h"
#include "tests/fixtures/bulk.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_ca.h"
#include "tests/hysteria/peers.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/proxy/hysteria/protocol.h"
#include "vorn-core/transport/internet/hysteria/listen.h"

namespace vorn {
namespace {

namespace asio = boost::asio;
namespace fx = tests::fixtures;
namespace hy = tests::hysteria;

// The registrations run inside the initializer of a function-local static, so they happen once per
// process however many tests call this. Each test calls it first, before it builds a core, and so
// can run alone or in any order.
void registerOnce() {
  static const bool done = [] {
    core::testing::RegisterTestCreators();
    tov::tovcore::RegisterCore();
    return true;
  }();
  ASSERT_TRUE(done);
}

// TOV_HY2_E2E_BYTES is a plain decimal count of bytes. Without it the size is 256 << 20, which is
// 268435456. std::stoull stops at the first character that is not a digit, so "64M" means 64
// bytes, and it throws on text without a leading number.
size_t transferBytes() {
  if (const char* s = std::getenv("TOV_HY2_E2E_BYTES")) return std::stoull(s);
  return size_t{256} << 20;
}

// A plain substring search within single lines, so a text split over two log lines is not found.
bool contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// `total` bytes through the core to the echo target and back, every byte checked.
asio::awaitable<base::Result<size_t>> echoThroughCore(std::shared_ptr<core::Instance> v, uint16_t port, size_t total) {
  const base::Context ctx;
  const net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  auto conn = co_await core::Dial(ctx, v, dest);
  // A failed dial travels back as the Result's error instead of asserting here, so the calling
  // test decides whether failure is expected.
  if (!conn) co_return base::Fail(conn.error());
  auto got = co_await fx::EchoBulk(*conn, total);
  co_return got;
}

// Datagrams through the core to `ip`:`port`: each sent until an answer comes (up to 20
// tries, 500 ms each), the answers in order.
asio::awaitable<base::Result<std::vector<std::vector<uint8_t>>>> datagramsThroughCore(
    std::shared_ptr<core::Instance> v, std::string ip, uint16_t port, std::vector<std::vector<uint8_t>> out) {
  const base::Context ctx;
  const net::Destination dest{net::ParseAddress(ip), net::Port(port), net::Network::UDP};
  auto conn = co_await core::Dial(ctx, v, dest);
  if (!conn) co_return base::Fail(conn.error());
  std::vector<std::vector<uint8_t>> answers;
  // One buffer serves all reads; each answer is copied out at its own length. It must hold the
  // largest datagram a test expects back, 3000 bytes here.
  std::vector<uint8_t> b(8192);
  // The next payload is sent only once the current one has its answer, so on success there is one
  // entry per payload, in the order of `out`.
  for (const auto& q : out) {
    bool answered = false;
    // A datagram may be lost without an error, so silence leads to another send. The waits add up
    // to about 10 seconds per payload (20 times 500 ms). The target may therefore see the same
    // payload more than once.
    for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
      auto w = co_await (*conn)->Write(ctx, q);
      if (!w) {
        (*conn)->Close();
        co_return base::Fail(w.error());
      }
      // Every try gets its own deadline. It bounds this read alone; the write above runs under the
      // context without one.
      auto timed = base::WithTimeout(ctx, std::chrono::milliseconds(500));
      const base::Context rctx = timed.first;
      auto n = co_await (*conn)->Read(rctx, b);
      timed.second();
      if (n) {
        answers.emplace_back(b.begin(), b.begin() + static_cast<ptrdiff_t>(*n));
        answered = true;
      } else if (!rctx.Err()) {
        (*conn)->Close();
        co_return base::Fail(n.error());
      }
    }
    // One payload without an answer fails the whole call, and the answers gathered before it are
    // dropped.
    if (!answered) {
      (*conn)->Close();
      co_return base::Fail("no answer");
    }
  }
  (*conn)->Close();
  co_return answers;
}

// Builds a DNS query for one name. The id goes first, high byte first: 0x1234 becomes 0x12, 0x34,
// the two bytes the test looks for at the front of the answer. The name must come without a
// trailing dot, which would add an empty label before the closing zero.
std::vector<uint8_t> dnsQuery(uint16_t id, const std::string& name) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8),
                            static_cast<uint8_t>(id),
                            0x01,
                            0x00,
                            0x00,
                            0x01,
                            0x00,
                            0x00,
                            0x00,
                            0x00,
                            0x00,
                            0x00};
  size_t at = 0;
  // Writes each label behind its length: "a.example.test" gives 1 "a", 7 "example", 4 "test". For
  // the last label find returns npos, which min turns into the size 14; `at` then becomes 15 and
  // the loop ends.
  while (at <= name.size()) {
    const size_t dot = std::min(name.find('.', at), name.size());
    q.push_back(static_cast<uint8_t>(dot - at));
    q.insert(q.end(), name.begin() + static_cast<ptrdiff_t>(at), name.begin() + static_cast<ptrdiff_t>(dot));
    at = dot + 1;
  }
  // The zero ends the name; type A and class IN follow, two bytes each. An A answer carries the
  // four address bytes the test compares.
  q.insert(q.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  return q;
}

// Runs two transfers through one client core, then uses the server's log to show where they went
// and that they shared a connection.
TEST(HysteriaE2E, BulkTcpIsCheckedEndToEnd) {
  registerOnce();
  hy::Pki pki;
  hy::TcpEcho echo;
  hy::ServerOptions so;
  auto server = hy::ServerCore::Start(pki, so);
  ASSERT_TRUE(server) << server.error().Text();
  auto v = hy::ClientCore(pki, (*server)->Port(), so.password);
  ASSERT_TRUE(v);
  const size_t total = transferBytes();
  // The explicit limit leaves room for a size raised through the environment. The outcome has two
  // layers, checked in order: whether RunCo delivered a result at all, then whether that Result is
  // a success.
  auto got = base::testkit::RunCo(echoThroughCore(v, echo.Port(), total), std::chrono::minutes(10));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  EXPECT_EQ(**got, total);
  // A later request shares the QUIC connection: the server authenticated once.
  auto again = base::testkit::RunCo(echoThroughCore(v, echo.Port(), 1000));
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again) << again->error().Text();
  EXPECT_TRUE(base::testkit::Await(v->Close()));
  // The log comes from another process and may trail the transfer, so the line is polled for
  // rather than expected at once.
  EXPECT_TRUE(base::testkit::Eventually([&] {
    return contains((*server)->Log(), "tunnelling request to tcp:127.0.0.1:" + std::to_string(echo.Port()));
  }));
  int auths = 0;
  // Each matching line adds one, and the congestion line stands for an authentication. A second
  // connection for the later request would make the count 2.
  for (const auto& l : (*server)->Log()) auths += l.find("congestion bbr") != std::string::npos;
  EXPECT_EQ(auths, 1) << (*server)->LogText();
}

TEST(HysteriaE2E, DnsQueriesReachARealResolver) {
  // Binding port 53 and running dnsmasq with --user=root need root, so the test is skipped
  // elsewhere instead of failing.
  if (!fx::HaveProgram("dnsmasq") || geteuid() != 0) GTEST_SKIP() << "needs dnsmasq and root";
  registerOnce();
  // A loopback address of its own, together with --bind-interfaces, keeps dnsmasq clear of a
  // resolver already on port 53 of 127.0.0.1.
  const std::string ip = "127.0.84.53";
  auto dns =
      fx::Process::Start({"dnsmasq", "--no-daemon", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                          "--bind-interfaces", "--listen-address=" + ip, "--port=53", "--user=root", "--pid-file",
                          "--address=/a.example.test/10.1.2.3", "--address=/b.example.test/10.1.2.4"});
  ASSERT_TRUE(dns);
  ASSERT_TRUE(fx::WaitForListener(ip, 53));
  hy::Pki pki;
  hy::ServerOptions so;
  auto server = hy::ServerCore::Start(pki, so);
  ASSERT_TRUE(server) << server.error().Text();
  auto v = hy::ClientCore(pki, (*server)->Port(), so.password);
  ASSERT_TRUE(v);
  auto got = base::testkit::RunCo(
      datagramsThroughCore(v, ip, 53, {dnsQuery(0x1234, "a.example.test"), dnsQuery(0x5678, "b.example.test")}));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  ASSERT_EQ((*got)->size(), 2u);
  // Each row is the query's id in two bytes, then the address that dnsmasq was given for that
  // name.
  const std::vector<std::vector<uint8_t>> want = {{0x12, 0x34, 10, 1, 2, 3}, {0x56, 0x78, 10, 1, 2, 4}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& a = (**got)[i];
    // A 12-byte header and a 4-byte address are the least an answer can hold; the check also keeps
    // the iterators below inside the vector.
    ASSERT_GE(a.size(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 2),
              std::vector<uint8_t>(want[i].begin(), want[i].begin() + 2));
    // The address is read from the tail, which works while the A record is the last thing in the
    // reply.
    EXPECT_EQ(std::vector<uint8_t>(a.end() - 4, a.end()), std::vector<uint8_t>(want[i].begin() + 2, want[i].end()));
  }
  EXPECT_TRUE(base::testkit::Await(v->Close()));
}

TEST(HysteriaE2E, LargeDatagramIsFragmentedAndReassembledBothWays) {
  registerOnce();
  // "[::1]:NNNN" is ten characters: 1181 + 1181 + 638 payload bytes under 1200.
  hy::UdpEcho echo("::1", 1000, 9999);
  // The address text takes up room in each fragment, so its length decides the split. "[::1]:" is
  // six characters and a four-digit port makes ten; a five-digit port would shift the sizes given
  // above.
  ASSERT_EQ(("[::1]:" + std::to_string(echo.Port())).size(), 10u);
  hy::Pki pki;
  hy::ServerOptions so;
  auto server = hy::ServerCore::Start(pki, so);
  ASSERT_TRUE(server) << server.error().Text();
  auto v = hy::ClientCore(pki, (*server)->Port(), so.password);
  ASSERT_TRUE(v);
  const std::string pattern = buf::testing::Pattern(3000, 9);
  const std::vector<uint8_t> payload(pattern.begin(), pattern.end());
  auto got = base::testkit::RunCo(datagramsThroughCore(v, "::1", echo.Port(), {payload}));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  ASSERT_EQ((*got)->size(), 1u);
  EXPECT_EQ((**got)[0], payload);
  // The target saw one whole datagram of 3000 bytes.
  EXPECT_GE(echo.Datagrams(), 1);
  // The largest size is compared, not the count, because a retry can send the payload again.
  // Fragments delivered separately would show at most 1181.
  EXPECT_EQ(echo.LargestDatagram(), 3000u);
  EXPECT_TRUE(base::testkit::Await(v->Close()));
}

// Sends one HTTP/3 request over its own QUIC session without a client core, so a test controls the
// exact method, path and headers.
asio::awaitable<base::Result<platform::http3::Response>> askServer(uint16_t port, std::string ca,
                                                                   platform::http3::Request req) {
  const base::Context ctx;
  auto pc = base::ListenPacket("udp", "127.0.0.1:0");
  if (!pc) co_return base::Fail(pc.error());
  platform::tls::ClientConfig ct;
  ct.server_name = "localhost";
  auto roots = platform::tls::TrustStore::FromPem(ca);
  if (!roots) co_return base::Fail(roots.error());
  ct.verify.roots = *roots;
  std::vector<std::string> alpn = {"h3"};
  const base::NetAddr to{"udp", "127.0.0.1", port};
  auto s = co_await platform::quic::Dial(ctx, *pc, to, ct, alpn);
  if (!s) co_return base::Fail(s.error());
  auto r = co_await platform::http3::Client::RoundTripOn(ctx, *s, req);
  // The response is already in `r`, so the outcome of closing, which gets two seconds, does not
  // change what the caller receives.
  auto c = co_await (*s)->Close(std::chrono::seconds(2));
  (void)c;
  co_return r;
}

// First looks at the server as a bare HTTP/3 client would, then lets a real client core fail with
// a wrong password and checks the logs of both sides.
TEST(HysteriaE2E, WrongPasswordMeetsTheMasqueradeAndClosesWith0x101) {
  registerOnce();
  hy::Pki pki;
  hy::TcpEcho echo;
  hy::ServerOptions so;
  auto server = hy::ServerCore::Start(pki, so);
  ASSERT_TRUE(server) << server.error().Text();

  // The authentication request with a wrong credential, and any other request, get the
  // masquerade's 404.
  platform::http3::Request auth;
  auth.method = "POST";
  auth.authority = "hysteria";
  auth.path = "/auth";
  auth.headers = {{"Hysteria-Auth", "wrong"}, {"Hysteria-CC-RX", "0"}};
  platform::http3::Request page;
  page.authority = "localhost";
  for (const auto& req : {auth, page}) {
    auto r = base::testkit::RunCo(askServer((*server)->Port(), pki.ca.CertPem(), req));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().Text();
    EXPECT_EQ((*r)->status, 404) << req.path;
  }

  // The capture starts before the client core exists, so it covers everything that core logs.
  log::testing::LogCapture logs;
  auto v = hy::ClientCore(pki, (*server)->Port(), "not-the-password");
  ASSERT_TRUE(v);
  auto got = base::testkit::RunCo(echoThroughCore(v, echo.Port(), 1000));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(base::testkit::Eventually([&] { return contains(logs.Lines(), "auth failed"); }));
  EXPECT_TRUE(contains(logs.Lines(), "failed to find an available destination"));
  EXPECT_TRUE(base::testkit::Await(v->Close()));
  // The server sees the close as remote, which shows that the client ended the connection after
  // the refusal.
  EXPECT_TRUE(base::testkit::Eventually([&] { return contains((*server)->Log(), "application error 0x101 (remote)"); }))
      << (*server)->LogText();
  // Checked after the close has appeared in the log, so a request tunnelled before it would
  // already be visible.
  EXPECT_FALSE(contains((*server)->Log(), "tunnelling request to"));
}

// A server whose listener carries no UDP: the transport's own listener in this process
// with the single credential, serving proxy streams as an echo.
asio::awaitable<void> serveEcho(base::Context ctx, base::ConnPtr c) {
  // The address has to be read to get past the request, but it is not dialled: this coroutine is
  // itself the echo, whatever target the client asked for.
  auto addr = co_await hysteria::ReadTCPRequest(ctx, *c);
  if (!addr) co_return;
  auto w = co_await hysteria::WriteTCPResponse(ctx, *c, true, "");
  if (!w) co_return;
  std::vector<uint8_t> b(16384);
  // Returns exactly the bytes of each read until a read or write fails, which includes the client
  // ending the stream.
  for (;;) {
    auto n = co_await c->Read(ctx, b);
    if (!n) break;
    auto back = co_await c->Write(ctx, std::span<const uint8_t>(b.data(), *n));
    if (!back) break;
  }
  c->Close();
}

asio::awaitable<base::Result<internet::ListenerPtr>> listenWithoutUdp(const hy::Pki& pki, base::TaskGroup* group) {
  auto stream = std::make_shared<internet::StreamConfig>(hy::ServerStream(pki, "pw", nullptr));
  auto settings = internet::ToMemoryStreamConfig(stream);
  if (!settings) co_return base::Fail(settings.error());
  // The handler keeps a bare pointer, so the group must outlive the listener. Each connection
  // becomes a task under the group's context, which lets the test wait for them all at the end.
  internet::ConnHandler add = [group](base::ConnPtr c) { group->Spawn(serveEcho(group->ctx(), std::move(c))); };
  auto l = co_await hysteria::Listen(base::Context::Background(), net::ParseAddress("127.0.0.1"), net::Port(0),
                                     *settings, add);
  co_return l;
}

TEST(HysteriaE2E, ServerWithoutUdpCarriesTcpAndRefusesUdp) {
  registerOnce();
  hy::Pki pki;
  base::TaskGroup group;
  auto l = base::testkit::RunCo(listenWithoutUdp(pki, &group));
  ASSERT_TRUE(l);
  ASSERT_TRUE(*l) << l->error().Text();
  log::testing::LogCapture logs;
  auto v = hy::ClientCore(pki, (**l)->Addr().port, "pw");
  ASSERT_TRUE(v);
  // Nothing needs to listen on port 9, since serveEcho answers in place of the target.
  auto tcp = base::testkit::RunCo(echoThroughCore(v, 9, 100000));
  ASSERT_TRUE(tcp);
  ASSERT_TRUE(*tcp) << tcp->error().Text();
  EXPECT_EQ(**tcp, 100000u);
  const std::vector<uint8_t> q = {1, 2, 3};
  auto udp = base::testkit::RunCo(datagramsThroughCore(v, "127.0.0.1", 53, {q}));
  ASSERT_TRUE(udp);
  EXPECT_FALSE(*udp);
  // Missing answers alone would also make the UDP call fail; this line ties the failure to the
  // server's lack of UDP.
  EXPECT_TRUE(base::testkit::Eventually([&] { return contains(logs.Lines(), "server does not support udp"); }));
  EXPECT_TRUE(base::testkit::Await(v->Close()));
  // The listener closes before the group, so no new connection is spawned into a group that is
  // shutting down.
  EXPECT_TRUE((**l)->Close());
  EXPECT_TRUE(group.CloseBlocking(std::chrono::seconds(5)));
}

TEST(HysteriaE2E, BrutalIsChosenFromTheOtherSidesRx) {
  registerOnce();
  hy::Pki pki;
  hy::TcpEcho echo;
  hy::ServerOptions so;
  // The server receives at 500000 and may send at 3000000; the client sends at up to
  // 1000000 and asks for 2000000.
  so.quic.set_brutal_down(500000);
  so.quic.set_brutal_up(3000000);
  auto server = hy::ServerCore::Start(pki, so);
  ASSERT_TRUE(server) << server.error().Text();
  transport::internet::QuicParams cq;
  // All four rates differ, so the number in each log line tells which limit won.
  cq.set_brutal_up(1000000);
  cq.set_brutal_down(2000000);
  log::testing::LogCapture logs;
  auto v = hy::ClientCore(pki, (*server)->Port(), so.password, &cq);
  ASSERT_TRUE(v);
  auto got = base::testkit::RunCo(echoThroughCore(v, echo.Port(), 1 << 20));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  // Each side at the smaller of its own rate and what the other side receives.
  EXPECT_TRUE(contains(logs.Lines(), "congestion brutal bytes per second 500000"));
  EXPECT_TRUE(base::testkit::Await(v->Close()));
  EXPECT_TRUE(base::testkit::Eventually([&] {
    // The server sends at min(3000000, 2000000) = 2000000, held back by what the client asked for.
    return contains((*server)->Log(), "congestion brutal bytes per second 2000000");
  })) << (*server)->LogText();
}

}  // namespace
}  // namespace vorn
