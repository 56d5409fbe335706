/*
 * Tests the TCP, Unix-socket and UDP workers at two levels. The first tests build a whole instance
 * from config, start it, talk to it through real sockets and then compare the session contexts
 * that the test protocol recorded. The later ones construct a worker directly: the TCP worker is
 * handed a fake connection, while the UDP workers sit in a fixture whose loop and manual clock
 * move only when the test drives them. Sessions run on tasks of their own, so a test first waits
 * for the protocol's record, or drains the loop, and only then takes what was seen. Closing is
 * part of what is checked: instances, protocols and workers must be let go afterwards.
 */
#include "vorn-core/app/proxyman/inbound/worker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/channel.h"
#include "base/testing/testing.h"
#include "vorn-core/app/proxyman/inbound/handler.h"
#include "vorn-core/app/proxyman/inbound/testing/fakes.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"

namespace vorn::proxyman::inbound {
namespace {

namespace asio = boost::asio;
using app::proxyman::ReceiverConfig;
using testing::TestInbound;
using testing::TestInboundConfig;
namespace pbnet = ::vorn::common::net;

// A port free for both TCP and UDP on 127.0.0.1.
uint16_t FreePort() {
  // The system picks a TCP port, and the same number is then tried for UDP. If UDP already has it
  // in use, another round asks for a new one, 50 times at most.
  for (int attempt = 0; attempt < 50; attempt++) {
    const int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the zeroed address is 0, which asks the system to choose. getsockname writes the
    // chosen number back into the same struct, so the UDP bind below tries exactly that port.
    if (::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(t);
      continue;
    }
    const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The TCP socket is still open here, so its port stays taken while UDP is tried.
    const bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(u);
    ::close(t);
    if (ok) return ntohs(a.sin_port);
  }
  // A bound socket never has port 0, so the value can stand for failure.
  return 0;
}

// Gives nullptr when the instance cannot be built and records the error's text as a non-fatal
// failure. Callers therefore assert the result before they use it. The creators are registered
// before core::New, which has to turn the config's messages into parts.
std::shared_ptr<core::Instance> MakeInstance(const std::vector<core::InboundHandlerConfig>& inbounds) {
  testing::RegisterTestParts();
  core::testing::RegisterTestCreators();
  RegisterAll();
  outbound::RegisterAll();
  core::Config config;
  core::testing::AddApp(config, app::proxyman::InboundConfig());
  core::testing::AddApp(config, app::proxyman::OutboundConfig());
  core::testing::AddApp(config, core::testing::Feature("d", "dispatcher"));
  for (const auto& in : inbounds) *config.add_inbound() = in;
  auto v = core::New(config);
  EXPECT_TRUE(v) << (v ? "" : v.error().Text());
  return v ? *v : nullptr;
}

core::InboundHandlerConfig HandlerConfig(const std::string& tag, const ReceiverConfig& r, const TestInboundConfig& p) {
  core::InboundHandlerConfig c;
  c.set_tag(tag);
  *c.mutable_receiver_settings() = *serial::ToTypedMessage(&r);
  *c.mutable_proxy_settings() = *serial::ToTypedMessage(&p);
  return c;
}

// The name is the key under which a test on a whole instance finds its protocol again with
// testing::ByName. NewProto passes an empty one, because its callers hold the object themselves.
TestInboundConfig Proto(std::vector<pbnet::Network> networks, std::string name, std::string mode = "echo") {
  TestInboundConfig c;
  for (auto n : networks) c.add_network(n);
  c.set_mode(std::move(mode));
  c.set_name(std::move(name));
  return c;
}

net::Destination Dest(const std::string& ip, uint16_t port, net::Network n) {
  return net::Destination{net::ParseAddress(ip), net::Port(port), n};
}

// Reports through its out parameters: a failed dial leaves `got` empty, so the caller's comparison
// fails. `local` tells the caller which port the client was given, to be matched with the
// session's source.
asio::awaitable<void> TcpRoundTrip(uint16_t port, std::string* got, base::NetAddr* local) {
  const base::Context ctx;
  auto c = co_await base::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
  if (!c) co_return;
  *local = (*c)->LocalAddr();
  const std::string msg = "hello inbound";
  auto w =
      co_await (*c)->Write(ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  EXPECT_TRUE(w);
  std::vector<uint8_t> b(64);
  // A stream may return the echo in pieces, so reads go on until all 13 bytes are there. An error
  // or a read of zero bytes ends the loop early, which leaves a short text for the caller to
  // notice.
  while (got->size() < msg.size()) {
    auto n = co_await (*c)->Read(ctx, b);
    if (!n || *n == 0) break;
    got->append(reinterpret_cast<const char*>(b.data()), *n);
  }
  (*c)->Close();
}

asio::awaitable<void> UdpRoundTrip(uint16_t port, std::vector<std::string>* got, base::NetAddr* local) {
  const base::Context ctx;
  auto pc = co_await base::DialPacket(ctx, "udp", "127.0.0.1:" + std::to_string(port));
  if (!pc) co_return;
  *local = (*pc)->LocalAddr();
  const base::NetAddr none;
  // The second datagram leaves only after the first was echoed, so the order of `got` is fixed and
  // the flow already exists when "two" arrives. Both texts are three bytes long, which is the
  // length written below.
  for (std::string msg : {"one", "two"}) {
    auto w =
        co_await (*pc)->WriteTo(ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), 3), none);
    EXPECT_TRUE(w);
    std::vector<uint8_t> b(64);
    auto r = co_await (*pc)->ReadFrom(ctx, b);
    if (!r) break;
    got->emplace_back(reinterpret_cast<const char*>(b.data()), r->n);
  }
  (*pc)->Close();
}

// A real TCP connection and a real UDP flow on loopback reach the protocol with the full
// session context.
TEST(InboundWorkerTest, RealTcpAndUdpOnLoopback) {
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  ReceiverConfig r;
  // The field holds the four raw address bytes. The explicit length is needed because the address
  // contains zero bytes: without it the string would end after the first byte, 127.
  r.mutable_listen()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  auto* range = r.mutable_port_list()->add_range();
  // Equal ends make a range of one port. With both networks enabled that gives one TCP worker and
  // one UDP worker on the same number.
  range->set_from(port);
  range->set_to(port);
  r.mutable_sniffing_settings()->set_enabled(true);
  auto v = MakeInstance({HandlerConfig("loop-in", r, Proto({pbnet::TCP, pbnet::UDP}, "loop"))});
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->Start());
  auto proto = testing::ByName("loop");
  ASSERT_TRUE(proto);

  std::string got;
  base::NetAddr tcpLocal;
  ASSERT_TRUE(base::testkit::RunCo(TcpRoundTrip(port, &got, &tcpLocal)));
  EXPECT_EQ(got, "hello inbound");
  std::vector<std::string> datagrams;
  base::NetAddr udpLocal;
  ASSERT_TRUE(base::testkit::RunCo(UdpRoundTrip(port, &datagrams, &udpLocal)));
  EXPECT_EQ(datagrams, (std::vector<std::string>{"one", "two"}));

  // The workers run on the runtime's loops; the protocol tells when it has seen both.
  ASSERT_TRUE(proto->WaitSeen(2));
  auto seen = proto->TakeSeen();
  ASSERT_EQ(seen.size(), 2u);
  // Puts the TCP record first and the UDP record second, whatever order the two sessions were
  // recorded in. The checks below rely on these positions.
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.network < b.network; });
  const auto& tcp = seen[0];
  EXPECT_EQ(tcp.network, net::Network::TCP);
  ASSERT_TRUE(tcp.inbound);
  EXPECT_EQ(tcp.inbound->Tag, "loop-in");
  // The source must carry the port the client's own socket reported, which shows that the record
  // belongs to this connection.
  EXPECT_EQ(tcp.inbound->Source, Dest("127.0.0.1", tcpLocal.port, net::Network::TCP));
  EXPECT_EQ(tcp.inbound->Local, Dest("127.0.0.1", port, net::Network::TCP));
  EXPECT_EQ(tcp.inbound->Gateway, Dest("127.0.0.1", port, net::Network::TCP));
  EXPECT_TRUE(tcp.connRecorded);
  ASSERT_EQ(tcp.outbounds.size(), 1u);
  // The config does not ask for the original destination, so the session has an outbound entry but
  // no target in it yet.
  EXPECT_FALSE(tcp.outbounds[0]->Target.IsValid());
  ASSERT_TRUE(tcp.content);
  EXPECT_TRUE(tcp.content->SniffingRequest.Enabled);
  EXPECT_NE(tcp.id, 0u);
  EXPECT_TRUE(tcp.dispatcherSet);

  const auto& udp = seen[1];
  EXPECT_EQ(udp.network, net::Network::UDP);
  ASSERT_TRUE(udp.inbound);
  EXPECT_EQ(udp.inbound->Tag, "loop-in");
  EXPECT_EQ(udp.inbound->Source, Dest("127.0.0.1", udpLocal.port, net::Network::UDP));
  EXPECT_EQ(udp.inbound->Local, Dest("127.0.0.1", port, net::Network::UDP));
  EXPECT_EQ(udp.inbound->Gateway, Dest("127.0.0.1", port, net::Network::UDP));
  EXPECT_FALSE(udp.connRecorded);
  // Both datagrams of one source went into one flow.
  EXPECT_EQ(udp.datagrams, (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(udp.content);
  EXPECT_TRUE(udp.content->SniffingRequest.Enabled);
  EXPECT_NE(tcp.id, udp.id);
  // The TCP session ends with its client; closing the worker ends the UDP flow.
  ASSERT_TRUE(proto->WaitEnded(1));
  // Still one, although the UDP client has closed its socket too: UDP has no end of stream, so
  // that flow lives until the worker closes or the sweep finds it idle for more than 120 s.
  EXPECT_EQ(proto->ended, 1);
  EXPECT_TRUE(base::testkit::Await(v->Close()));
  ASSERT_TRUE(proto->WaitEnded(2));
  EXPECT_EQ(proto->closes, 2);  // each worker closes the protocol
  // Weak pointers show whether closing broke every ownership cycle. The instance must die with the
  // last reference dropped here, while the protocol may live a little longer in a flow's task.
  std::weak_ptr<core::Instance> wv = v;
  std::weak_ptr<TestInbound> wp = proto;
  // Taken out before the reset, since the signal cannot be reached through `proto` once that
  // pointer is empty.
  auto gone = proto->gone;
  v.reset();
  proto.reset();
  EXPECT_TRUE(wv.expired());
  // The last flow task lets go of the protocol on its loop.
  EXPECT_TRUE(gone->Wait());
  EXPECT_TRUE(wp.expired());
}

// The path is taken by value, so the coroutine's frame owns the text while it is suspended.
asio::awaitable<void> UnixRoundTrip(std::string path, std::string* got) {
  const base::Context ctx;
  auto c = co_await base::Dial(ctx, "unix", path);
  if (!c) co_return;
  const std::string msg = "via unix";
  auto w =
      co_await (*c)->Write(ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  EXPECT_TRUE(w);
  std::vector<uint8_t> b(64);
  while (got->size() < msg.size()) {
    auto n = co_await (*c)->Read(ctx, b);
    if (!n || *n == 0) break;
    got->append(reinterpret_cast<const char*>(b.data()), *n);
  }
  (*c)->Close();
}

TEST(InboundWorkerTest, RealUnixSocket) {
  base::testkit::TempDir dir;
  const std::string path = (dir / "in.sock").string();
  ReceiverConfig r;
  // A Unix path is given as the listen domain and no port range is set. The session's gateway
  // below accordingly shows the path with port 0.
  r.mutable_listen()->set_domain(path);
  auto v = MakeInstance({HandlerConfig("unix-in", r, Proto({pbnet::UNIX}, "unix"))});
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->Start());
  auto proto = testing::ByName("unix");
  ASSERT_TRUE(proto);
  std::string got;
  ASSERT_TRUE(base::testkit::RunCo(UnixRoundTrip(path, &got)));
  EXPECT_EQ(got, "via unix");
  ASSERT_TRUE(proto->WaitSeen(1));
  auto seen = proto->TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].network, net::Network::UNIX);
  ASSERT_TRUE(seen[0].inbound);
  EXPECT_EQ(seen[0].inbound->Gateway, (net::Destination{net::DomainAddress(path), net::Port(0), net::Network::UNIX}));
  EXPECT_EQ(seen[0].inbound->Tag, "unix-in");
  // Unlike a TCP session, a Unix-socket session starts without an outbound entry.
  EXPECT_TRUE(seen[0].outbounds.empty());
  ASSERT_TRUE(proto->WaitEnded(1));
  EXPECT_TRUE(base::testkit::Await(v->Close()));
}

TEST(InboundWorkerTest, ListenFailuresNameThePort) {
  const uint16_t port = FreePort();
  ReceiverConfig r;
  r.mutable_listen()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  auto* range = r.mutable_port_list()->add_range();
  range->set_from(port);
  range->set_to(port);
  // Both handlers want the same address and port, so whichever starts second finds it taken.
  auto v =
      MakeInstance({HandlerConfig("a", r, Proto({pbnet::TCP}, "a")), HandlerConfig("b", r, Proto({pbnet::TCP}, "b"))});
  ASSERT_TRUE(v);
  auto s = v->Start();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("failed to listen TCP on " + std::to_string(port)), std::string::npos);
  // Closing must also succeed after a failed start, when one handler may already be listening and
  // the other is not.
  EXPECT_TRUE(base::testkit::Await(v->Close()));
}

// ---------------------------------------------------------------------------------------
// Workers on fakes: a connection with a chosen local address, a hub fed by the test.

class FakeConn final : public base::Conn {
 public:
  FakeConn(base::NetAddr local, base::NetAddr remote) : local_(std::move(local)), remote_(std::move(remote)) {}
  asio::awaitable<base::Result<size_t>> Read(const base::Context&, std::span<uint8_t>) override {
    // A protocol that reads from this connection meets the end of the stream at once, so no
    // session can hang on it.
    co_return base::Fail(base::Error::OfKind(base::ErrorKind::kEndOfStream));
  }
  asio::awaitable<base::Result<void>> Write(const base::Context&, std::span<const uint8_t>) override {
    co_return base::Ok();
  }
  void Close() override { closed = true; }
  base::NetAddr LocalAddr() const override { return local_; }
  base::NetAddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}
  std::atomic<bool> closed{false};

 private:
  base::NetAddr local_, remote_;
};

std::shared_ptr<TestInbound> NewProto(const std::string& mode, std::vector<pbnet::Network> networks) {
  return std::make_shared<TestInbound>(Proto(std::move(networks), "", mode));
}

// The dispatcher, the sniffing config and both counters stay null, so a worker under test has to
// run without them. Timed tests pass a manual clock in place of the system's.
WorkerSettings Settings(std::shared_ptr<TestInbound> p, int tproxy, base::Clock* clock = &base::SystemClock()) {
  WorkerSettings s;
  s.proxy = std::move(p);
  auto mss = internet::ToMemoryStreamConfig(nullptr);
  s.stream = *mss;
  auto so = std::make_shared<internet::SocketConfig>();
  so->set_tproxy(static_cast<internet::SocketConfig::TProxyMode>(tproxy));
  s.stream->SocketSettings = so;
  s.tag = "t";
  s.clock = clock;
  return s;
}

TEST(InboundWorkerTest, OriginalDestinationAndLoopBack) {
  testing::RegisterTestParts();
  const std::string own = "127.0.0.1";  // one of this machine's addresses
  // `loops` expects the worker to refuse the connection, `target` expects its local address as the
  // outbound target. With both false the connection is served without a target.
  struct Case {
    const char* name;
    const char* listen;
    int tproxy;
    std::string local;  // the accepted connection's local address
    uint16_t localPort;
    bool loops;
    bool target;
  };
  const Case cases[] = {
      {"wildcard, own address, own port", "0.0.0.0", 1, own, 1080, true, false},
      {"wildcard, own address, other port", "0.0.0.0", 1, own, 1081, false, true},
      {"wildcard, foreign address, own port", "0.0.0.0", 1, "192.0.2.9", 1080, false, true},
      {"fixed listener, same text", "127.0.0.1", 1, "127.0.0.1", 1080, true, false},
      {"fixed listener, other address", "127.0.0.1", 1, "127.0.0.2", 1080, false, true},
      // Redirect on a socket that no NAT rewrote: no original destination, no check.
      {"redirect", "0.0.0.0", 2, own, 1080, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop, the log capture and the protocol are new for each case, so a log line from one
    // case cannot satisfy the check of the next.
    base::testkit::Loop loop;
    log::testing::LogCapture logs;
    auto p = NewProto("ok", {pbnet::TCP});
    // The last argument turns on the lookup of the original destination. The worker is never
    // started, as the connection goes straight to its callback.
    auto w = std::make_shared<tcpWorker>(Settings(p, c.tproxy), net::ParseAddress(c.listen), net::Port(1080), true);
    auto conn = std::make_shared<FakeConn>(base::NetAddr{"tcp", c.local, c.localPort},
                                           base::NetAddr{"tcp", "192.0.2.50", 40000});
    ASSERT_TRUE(base::testkit::RunCo(loop, w->callback(conn)));
    // The connection has to be closed on both paths, refused or served.
    EXPECT_TRUE(conn->closed);
    auto seen = p->TakeSeen();
    if (c.loops) {
      // An empty record alone could have other causes, so the log line is checked as well.
      EXPECT_TRUE(seen.empty());
      bool logged = false;
      for (const auto& l : logs.Lines()) logged = logged || l.find("loopback connection detected") != std::string::npos;
      EXPECT_TRUE(logged);
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].outbounds.size(), 1u);
    if (c.target) {
      EXPECT_EQ(seen[0].outbounds[0]->Target, Dest(c.local, c.localPort, net::Network::TCP));
    } else {
      EXPECT_FALSE(seen[0].outbounds[0]->Target.IsValid());
    }
  }
}

// A UDP worker on a real hub on loopback (or the wildcard address), on the test loop and its
// clock; datagrams are handed to its callback directly.
struct UdpFixture {
  UdpFixture(std::string mode, net::Address address)
      : proto(NewProto(mode, {pbnet::UDP})),
        worker(std::make_shared<udpWorker>(Settings(proto, 0, &clock), address, net::Port(0), true)) {
    EXPECT_TRUE(base::testkit::RunCo(loop, worker->Start()));
  }
  ~UdpFixture() {
    EXPECT_TRUE(base::testkit::Await(worker->Close(std::chrono::seconds(5))));
    // The flows' tasks (each holds the worker) end after Close.
    loop.RunUntilIdle();
    // Flow tasks hold the worker through shared pointers. A count of 1 shows that none of them
    // outlived the close, and as this is the destructor, every test using the fixture checks it.
    EXPECT_EQ(worker.use_count(), 1);
  }
  // True means that the callback ran to its end, not that the datagram was queued: one that is
  // dropped because the flow's pipe is full also gives true. The original destination is left
  // empty.
  bool Send(const std::string& payload, const net::Destination& src) {
    buf::Buffer b = buf::New();
    b.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    return base::testkit::RunCo(loop, worker->callback(std::move(b), src, net::Destination{}));
  }
  // The fixture asks for port 0, so the real number has to come from the bound hub.
  net::Port HubPort() const { return net::Port(worker->HubForTest()->Addr().port); }
  // The order of these members matters. The clock refers into the loop and the worker's settings
  // point to that clock, so the loop is built first and destroyed last.
  base::testkit::Loop loop;
  base::ManualClock& clock = loop.clock();
  std::shared_ptr<TestInbound> proto;
  std::shared_ptr<udpWorker> worker;
};

TEST(InboundUdpWorkerTest, IdleSweepAt120And121Seconds) {
  UdpFixture f("hold", net::LoopbackIPv4);
  const auto a = Dest("192.0.2.1", 1000, net::Network::UDP);
  const auto b = Dest("192.0.2.2", 1000, net::Network::UDP);
  ASSERT_TRUE(f.Send("x", a));
  // The sweep started with the first flow and runs every 60 s.
  ASSERT_EQ(f.clock.Pending(), 1u);
  f.loop.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(f.Send("y", b));  // b is 60 s younger than a
  f.loop.Advance(std::chrono::seconds(60));
  // The sweep at 120 s: a's last activity lies exactly 120 s back, it stays.
  EXPECT_EQ(f.worker->ActiveFlows(), 2u);
  f.loop.Advance(std::chrono::seconds(1));
  // The next periodic sweep is due only at 180 s, so the test sweeps by hand at 121 s to find the
  // exact limit.
  ASSERT_TRUE(f.worker->clean());
  EXPECT_EQ(f.worker->ActiveFlows(), 1u);  // a at 121 s is gone, b stays
  f.loop.RunUntilIdle();
  ASSERT_EQ(f.proto->SeenCount(), 2u);
  f.loop.Advance(std::chrono::seconds(59));
  // The sweep at 180 s: b is 120 s old and stays; at 181 s a direct sweep removes it.
  EXPECT_EQ(f.worker->ActiveFlows(), 1u);
  f.loop.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(f.worker->clean());
  EXPECT_EQ(f.worker->ActiveFlows(), 0u);
  // With no flow left the next sweep stops the task: no timer is pending after it.
  f.loop.Advance(std::chrono::seconds(60));
  // The step went from 181 s to 241 s, so it contains the periodic sweep at 240 s, which found the
  // map empty.
  EXPECT_EQ(f.clock.Pending(), 0u);
  // On an empty map the sweep returns an error, and this is how the periodic task learns that it
  // should stop.
  auto stopped = f.worker->clean();
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().Text().find("no more connections. stopping..."), std::string::npos);
  // A new flow starts it again.
  ASSERT_TRUE(f.Send("z", a));
  // Exactly one timer: the sweep was started again, and not twice.
  EXPECT_EQ(f.clock.Pending(), 1u);
  EXPECT_EQ(f.worker->ActiveFlows(), 1u);
  // The source is the same as the first flow's, yet it counts as a third session, because the
  // swept flow is not brought back.
  EXPECT_EQ(f.proto->SeenCount(), 3u);
}

asio::awaitable<void> DrainFlow(std::shared_ptr<udpConn> c, int32_t* bytes, int* datagrams) {
  // Everything the pipe holds comes in one read.
  buf::ReadResult r = co_await c->ReadMultiBuffer();
  *bytes = r.mb.Len();
  *datagrams = static_cast<int>(r.mb.size());
  // The length and the count are read first, since the buffers are given back here.
  buf::ReleaseMulti(r.mb);
}

TEST(InboundUdpWorkerTest, SlowFlowHoldsAtMost16KiB) {
  // In this mode the protocol leaves the pipe unread, so datagrams pile up until the test drains
  // the flow itself.
  UdpFixture f("hold", net::LoopbackIPv4);
  const auto a = Dest("192.0.2.1", 1000, net::Network::UDP);
  const std::string datagram(1024, 'd');
  // Offers 40,960 bytes against a limit of 16,384. All sends must still complete: a full pipe
  // drops the datagram instead of making the callback wait, so one slow flow cannot hold up the
  // others.
  for (int i = 0; i < 40; i++) ASSERT_TRUE(f.Send(datagram, a));
  // The lookup makes a flow when the key has none, hence the check below: a wrong key would give a
  // new, empty flow to drain. The empty destination matches the one Send passes.
  auto [conn, existed] = f.worker->getConnection(udpWorker::connID{a, {}});
  ASSERT_TRUE(existed);
  int32_t bytes = 0;
  int datagrams = 0;
  ASSERT_TRUE(base::testkit::RunCo(f.loop, DrainFlow(conn, &bytes, &datagrams)));
  // 16 datagrams fill the limit; the one that finds exactly 16,384 bytes queued still fits,
  // every later one is dropped.
  EXPECT_EQ(datagrams, 17);
  EXPECT_EQ(bytes, 17 * 1024);
  // After the queue drained the flow takes datagrams again.
  ASSERT_TRUE(f.Send("again", a));
  ASSERT_TRUE(base::testkit::RunCo(f.loop, DrainFlow(conn, &bytes, &datagrams)));
  // Just the five bytes of "again": the 23 datagrams dropped earlier do not turn up later.
  EXPECT_EQ(bytes, 5);
}

TEST(InboundUdpWorkerTest, WildcardLocalFollowsTheSourceFamily) {
  UdpFixture f("hold", net::UnspecifiedIPv4);
  const auto v4 = Dest("192.0.2.1", 1000, net::Network::UDP);
  const auto v6 = Dest("2001:db8::1", 1000, net::Network::UDP);
  ASSERT_TRUE(f.Send("v4", v4));
  ASSERT_TRUE(f.Send("v6", v6));
  // The callback returns once the datagram is handed over, and the protocol runs on the flow's own
  // task. Draining the loop lets both sessions record themselves first.
  f.loop.RunUntilIdle();
  auto seen = f.proto->TakeSeen();
  ASSERT_EQ(seen.size(), 2u);
  std::map<std::string, net::Destination> local;
  // Keyed by source, so the checks do not depend on which session was recorded first.
  for (const auto& s : seen) local[s.inbound->Source.String()] = s.inbound->Local;
  EXPECT_EQ(local[v4.String()], (net::Destination{net::UnspecifiedIPv4, f.HubPort(), net::Network::UDP}));
  // The listener is the IPv4 wildcard, but a session from an IPv6 source must see the IPv6 one, so
  // that source and local address are of one family.
  EXPECT_EQ(local[v6.String()], (net::Destination{net::UnspecifiedIPv6, f.HubPort(), net::Network::UDP}));
}

// Two real clients on loopback: each datagram comes in through the hub as its own flow and
// each echo goes back to the client that sent it.
asio::awaitable<void> TwoClients(uint16_t port, std::vector<std::string>* got) {
  const base::Context ctx;
  const base::NetAddr to{"udp", "127.0.0.1", port};
  std::vector<base::PacketConnPtr> clients;
  for (int i = 0; i < 2; i++) {
    auto pc = base::ListenPacket("udp", "127.0.0.1:0");
    if (!pc) co_return;
    clients.push_back(*pc);
  }
  // Both clients send before either reads, so two flows are open together and a reply sent to the
  // wrong source would show.
  for (size_t i = 0; i < clients.size(); i++) {
    const std::string msg = "client " + std::to_string(i);
    auto w = co_await clients[i]->WriteTo(
        ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), to);
    EXPECT_TRUE(w);
  }
  // Reading in client order fixes the order of `got`, whichever echo arrives first.
  for (auto& c : clients) {
    std::vector<uint8_t> b(64);
    auto r = co_await c->ReadFrom(ctx, b);
    if (!r) break;
    got->emplace_back(reinterpret_cast<const char*>(b.data()), r->n);
    c->Close();
  }
}

TEST(InboundUdpWorkerTest, RepliesGoToTheirOwnSource) {
  UdpFixture f("echo", net::LoopbackIPv4);
  std::vector<std::string> got;
  // Real datagrams: the wait is for their echoes (bounded real time, on the test loop).
  ASSERT_TRUE(base::testkit::RunCo(TwoClients(f.HubPort().Value(), &got)));
  EXPECT_EQ(got, (std::vector<std::string>{"client 0", "client 1"}));
  EXPECT_EQ(f.proto->SeenCount(), 2u);
}

TEST(InboundUdpWorkerTest, ClosedFlowMakesANewOne) {
  UdpFixture f("fail", net::LoopbackIPv4);
  const auto a = Dest("192.0.2.1", 1000, net::Network::UDP);
  ASSERT_TRUE(f.Send("1", a));
  // The protocol fails at once: its flow ends and leaves the map.
  f.loop.RunUntilIdle();
  // The first flow must be out of the map before the next datagram, or that datagram could be
  // queued on a flow that has already ended.
  ASSERT_EQ(f.worker->ActiveFlows(), 0u);
  ASSERT_TRUE(f.Send("2", a));
  f.loop.RunUntilIdle();
  ASSERT_EQ(f.proto->SeenCount(), 2u);
  auto seen = f.proto->TakeSeen();
  // Different ids show that the second flow got a session context of its own.
  EXPECT_NE(seen[0].id, seen[1].id);
  // A listener on a fixed address reports that address as it is, with the port the hub was given.
  EXPECT_EQ(seen[1].inbound->Local, (net::Destination{net::LoopbackIPv4, f.HubPort(), net::Network::UDP}));
}

}  // namespace
}  // namespace vorn::proxyman::inbound
