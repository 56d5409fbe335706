/*
 * Runs whole sessions through Process over loopback sockets or a refusing dialer, and calls the
 * packet and fragment writers, the PROXY header builder and the validation directly. A session
 * test plays the inbound side: it builds a Handler, a TestDialer and a Session, feeds the uplink
 * pipe and reads the downlink pipe while Process runs as its own task. Tests that depend on pauses
 * use a testkit loop whose clock they move with Advance; tests with real sockets run under RunCo
 * with a limit of 20 seconds. The fake resolver is shared by the whole process, so a test that
 * counts lookups compares the count before and after.
 */
#include "vorn-core/proxy/freedom/freedom.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/proxyproto.h"
#include "vorn-core/transport/internet/udp/udp.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::freedom {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The host goes through ParseAddress, so an IP literal becomes an IP address and a name such as
// "echo.test" becomes a domain, which is what makes the handler's strategy and the UDP resolution
// apply.
net::Destination Dest(const std::string& host, uint16_t port, net::Network n = net::Network::TCP) {
  return net::Destination{net::ParseAddress(host), net::Port(port), n};
}

// Dials TCP with the system's sockets and UDP through the "udp" transport; records what it
// was asked for.
class TestDialer final : public internet::Dialer {
 public:
  std::optional<net::Address> DestIpAddress() override { return std::nullopt; }
  boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest) override {
    // Recorded before the refusal below, so a test can read the chosen destination even when the
    // dial fails.
    dialed.push_back(dest);
    if (refuse) co_return base::Fail("connection refused");
    // UDP must come from the core's own transport: NewPacketReader labels replies with addresses
    // when it finds a PacketConnWrapper and falls back to a plain reader otherwise, and the UDP
    // tests check those labels.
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
  // Makes each dial fail after it was recorded, so a test can check the destination without
  // opening a connection.
  bool refuse = false;
};

// A session's pipes: the outbound side's link and the inbound side's ends.
struct Session {
  // Uplink: the test writes to upW and the handler reads from upR. Downlink: the handler writes to
  // downW and the test reads from downR.
  std::shared_ptr<pipe::Reader> upR;
  std::shared_ptr<pipe::Writer> upW;
  std::shared_ptr<pipe::Reader> downR;
  std::shared_ptr<pipe::Writer> downW;
  // The same object sits in the context, so what the handler stores in it can be read here after
  // the session ended.
  std::shared_ptr<session::Outbound> ob = std::make_shared<session::Outbound>();
  base::Context ctx;

  // Puts just the outbound into the context. A test that needs a session source adds an Inbound
  // itself, as the PROXY header test does.
  explicit Session(net::Destination target) {
    std::tie(upR, upW) = pipe::New();
    std::tie(downR, downW) = pipe::New();
    ob->Target = target;
    ctx = session::ContextWithOutbounds(base::Context(), {ob});
  }
  // Hands out the handler's two ends; upW and downR stay with the test.
  transport::Link Link() const { return {upR, downW}; }
};

// Validation runs here because Init accepts any configuration. The handler is held by a shared_ptr
// from the start, since the class derives from enable_shared_from_this.
std::shared_ptr<Handler> MakeHandler(const pb::Config& c, base::Clock& clock = base::SystemClock()) {
  auto h = std::make_shared<Handler>(clock);
  EXPECT_TRUE(Validate(c).has_value());
  (void)h->Init(c, std::make_shared<policy::DefaultManager>());
  return h;
}

// Takes its arguments by value: the coroutine frame then owns the handler, the context, the link
// and the dialer for as long as a spawned session runs.
boost::asio::awaitable<base::Result<void>> RunProcess(std::shared_ptr<Handler> h, base::Context ctx,
                                                      transport::Link link, std::shared_ptr<TestDialer> d) {
  auto r = co_await h->Process(ctx, link, d);
  co_return r;
}

// Built at the first call and never destroyed, so the resolver outlives whatever still refers to
// it at exit. It holds an answer for "echo.test" alone; "nowhere.test" is the name the tests use
// for a failing lookup. Tests that need it call this before they start a session.
std::shared_ptr<core::testing::FakeDns> Dns() {
  static auto* dns = [] {
    auto d = new std::shared_ptr<core::testing::FakeDns>(std::make_shared<core::testing::FakeDns>());
    (*d)->answers["echo.test"] = {net::ParseAddress("127.0.0.1")};
    // Installs the fake for the whole process, so it stays in place for the tests that run later.
    internet::InitSystemDialer(*d, nullptr);
    return d;
  }();
  return *dns;
}

TEST(Freedom, TargetNotSpecifiedBeforeAnyDial) {
  base::testkit::Loop loop;
  auto h = MakeHandler(pb::Config(), loop.clock());
  auto d = std::make_shared<TestDialer>();
  // A default destination has no address. The session must fail on that before the dialer is
  // asked, which the empty dial list at the end proves.
  Session s(net::Destination{});
  auto r = loop.Run(RunProcess(h, s.ctx, s.Link(), d));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_NE(r->error().Text().find("target not specified."), std::string::npos) << r->error().Text();
  EXPECT_TRUE(d->dialed.empty());
}

// Contrasts the two kinds of strategy for a name that does not resolve: FORCE_IP gives up without
// a dial after its retries, while USE_IP falls back to handing the domain itself to the dialer.
TEST(Freedom, ForceIpFailsAfterFiveLookupsUseIpDialsTheDomain) {
  (void)Dns();
  base::testkit::Loop loop;
  pb::Config c;
  c.set_domain_strategy(::vorn::transport::internet::FORCE_IP);
  auto h = MakeHandler(c, loop.clock());
  auto d = std::make_shared<TestDialer>();
  Session s(Dest("nowhere.test", 80));
  // Earlier tests may have used the shared resolver, so the count is taken as a difference: five
  // more lookups mean one per attempt.
  const size_t asked = Dns()->asked.size();
  auto t = loop.Spawn(RunProcess(h, s.ctx, s.Link(), d));
  loop.RunUntilIdle();
  loop.Advance(999ms);  // pauses of 0, 100, 200, 300 and 400 ms
  // The pauses add up to 1000 ms. The session must still be open at 999 ms and end with the next
  // millisecond, so a longer, shorter or missing pause fails here.
  EXPECT_FALSE(t.Done());
  loop.Advance(1ms);
  ASSERT_TRUE(t.Done());
  auto taken = t.Take();
  ASSERT_TRUE(taken.has_value());
  auto& r = *taken;
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().Text();
  // A match at position 0 means the text starts with the outermost error; the causes, from the
  // lookup and from the retries, may stand anywhere after it.
  EXPECT_EQ(text.rfind("proxy/freedom: failed to open connection to tcp:nowhere.test:80", 0), 0u) << text;
  EXPECT_NE(text.find("no such host"), std::string::npos) << text;
  EXPECT_NE(text.find("all retry attempts failed"), std::string::npos) << text;
  EXPECT_EQ(Dns()->asked.size() - asked, 5u);
  EXPECT_TRUE(d->dialed.empty());

  c.set_domain_strategy(::vorn::transport::internet::USE_IP);
  auto use = MakeHandler(c, loop.clock());
  // The dialer is reused, but its list was just checked to be empty, so dialed[0] below belongs to
  // the second session.
  d->refuse = true;
  Session s2(Dest("nowhere.test", 80));
  auto t2 = loop.Spawn(RunProcess(use, s2.ctx, s2.Link(), d));
  loop.RunUntilIdle();
  loop.Advance(1s);
  ASSERT_TRUE(t2.Done());
  ASSERT_FALSE(d->dialed.empty());
  EXPECT_EQ(d->dialed[0].NetAddr(), "nowhere.test:80");
  // Read from the shared Outbound after a session whose dials were all refused, so these values
  // must not depend on a connection.
  EXPECT_EQ(s2.ob->Name, "freedom");
  EXPECT_EQ(s2.ob->CanSpliceCopy.Load(), 1);
}

TEST(Freedom, DestinationOverride) {
  base::testkit::Loop loop;
  struct Case {
    std::string address;  // empty: none
    uint32_t port;
    std::string dialed;
  };
  const Case cases[] = {
      {"10.1.2.3", 0, "10.1.2.3:443"},
      {"0.0.0.0", 8443, "example.com:8443"},
      {"::", 0, "example.com:443"},
      {"", 53, "example.com:53"},
  };
  for (const auto& c : cases) {
    pb::Config cfg;
    auto* server = cfg.mutable_destination_override()->mutable_server();
    server->set_port(c.port);
    // With no address the field stays unset in the message, which is a different input from an
    // address of 0.0.0.0.
    if (!c.address.empty()) {
      auto a = net::ParseAddress(c.address);
      if (net::IsDomain(a.Family())) {
        server->mutable_address()->set_domain(c.address);
      } else {
        // The message carries an IP as its raw bytes, not as text.
        auto ip = a.IP();
        server->mutable_address()->set_ip(std::string(ip.begin(), ip.end()));
      }
    }
    auto h = MakeHandler(cfg, loop.clock());
    auto d = std::make_shared<TestDialer>();
    d->refuse = true;
    Session s(Dest("example.com", 443));
    auto t = loop.Spawn(RunProcess(h, s.ctx, s.Link(), d));
    // The first attempt is refused at once; the second of clock time lets the retries run out so
    // that the task can finish.
    loop.RunUntilIdle();
    loop.Advance(1s);
    ASSERT_TRUE(t.Done()) << c.dialed;
    ASSERT_FALSE(d->dialed.empty());
    EXPECT_EQ(d->dialed[0].NetAddr(), c.dialed);
  }
}

// Serves one connection and sends nothing back before exactly n bytes have arrived. The caller
// must therefore send at least n bytes, or the echo never starts; a connection that ends early is
// closed without a reply.
boost::asio::awaitable<void> EchoOnce(base::Context ctx, base::ListenerPtr l, size_t n) {
  auto c = co_await l->Accept(ctx);
  if (!c) co_return;
  Bytes b(n);
  auto rf = co_await base::ReadFull(ctx, **c, b);
  if (rf) (void)co_await (*c)->Write(ctx, b);
  (*c)->Close();
}

// Answers from the socket that received the datagram, so the reply's source is the address the
// datagram was sent to. The loop ends when ReadFrom fails. The "re:" prefix tells a reply from the
// datagram itself.
boost::asio::awaitable<void> UdpEcho(base::Context ctx, base::PacketConnPtr pc) {
  uint8_t b[2048];
  for (;;) {
    auto r = co_await pc->ReadFrom(ctx, b);
    if (!r) co_return;
    std::string reply = "re:" + std::string(reinterpret_cast<char*>(b), r->n);
    std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    (void)co_await pc->WriteTo(ctx, out, r->from);
  }
}

// Sends the text as one buffer, which on a UDP session is one datagram. `to` becomes the buffer's
// own destination; without it the datagram goes to the peer the session dialled. Longer data is
// sent in several calls, as TcpRoundTrip does.
boost::asio::awaitable<base::Result<void>> WriteUp(std::shared_ptr<pipe::Writer> w, std::string text,
                                                   std::optional<net::Destination> to = std::nullopt) {
  buf::MultiBuffer mb;
  auto b = buf::New();
  (void)b.WriteString(text);
  b.UDP = to;
  mb.push_back(std::move(b));
  auto r = co_await w->WriteMultiBuffer(std::move(mb));
  co_return r;
}

TEST(Freedom, TcpRoundTrip) {
  // The body is a coroutine, where the ASSERT macros cannot be used because they contain a plain
  // return. It uses EXPECT and returns false when the setup fails.
  auto body = []() -> boost::asio::awaitable<bool> {
    const base::Context ctx;
    base::TaskGroup group(ctx);
    // Port 0 lets the system pick a free port, which is then read back from Addr().
    auto l = base::Listen("tcp", "127.0.0.1:0");
    if (!l) co_return false;
    const size_t size = 1 << 20;
    group.Spawn(EchoOnce(group.ctx(), *l, size));
    auto h = MakeHandler(pb::Config());
    auto d = std::make_shared<TestDialer>();
    Session s(Dest("127.0.0.1", (*l)->Addr().port));
    auto t = base::Spawn(RunProcess(h, s.ctx, s.Link(), d));
    std::string sent;
    // The text repeats after 26 letters, and 8000 leaves a remainder of 18 when divided by 26.
    // Neighbouring chunks therefore start on different letters, and a swapped or lost chunk
    // changes the result.
    for (size_t i = 0; sent.size() < size; ++i) sent.push_back(static_cast<char>('a' + i % 26));
    // 1048576 bytes make 131 chunks of 8000 and a last one of 576, which substr cuts short by
    // itself.
    for (size_t off = 0; off < size; off += 8000) {
      auto w = co_await WriteUp(s.upW, sent.substr(off, 8000));
      if (!w) co_return false;
    }
    (void)s.upW->Close();
    std::string got;
    for (;;) {
      auto r = co_await s.downR->ReadMultiBuffer();
      // The buffers are taken before the error is looked at, since one result can carry both. End
      // of stream is the one error accepted as a normal end.
      for (auto& b : r.mb) got += b.String();
      buf::ReleaseMulti(r.mb);
      if (r.err) {
        EXPECT_TRUE(r.err->Is(base::ErrorKind::kEndOfStream)) << r.err->Text();
        break;
      }
    }
    // Compared as a bool so that a failure prints the received size and not two texts of a
    // megabyte each.
    EXPECT_TRUE(got == sent) << got.size();
    auto r = co_await t.Wait(ctx);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    (void)co_await group.Close(5s);
    co_return true;
  };
  // A run without a result, such as one that hits the time limit, counts as failed too.
  auto ok = base::testkit::RunCo(body(), 20s);
  EXPECT_TRUE(ok.value_or(false));
}

// A UDP session to a domain: the reply from the dialled IP carries the domain, a reply from
// another address its own; with an override no reply carries an address.
TEST(Freedom, UdpRepliesTaggedWithTheSessionsDestination) {
  (void)Dns();
  auto body = []() -> boost::asio::awaitable<bool> {
    const base::Context ctx;
    base::TaskGroup group(ctx);
    auto a = base::ListenPacket("udp", "127.0.0.1:0");
    auto b = base::ListenPacket("udp", "127.0.0.2:0");
    if (!a || !b) co_return false;
    group.Spawn(UdpEcho(group.ctx(), *a));
    group.Spawn(UdpEcho(group.ctx(), *b));
    const uint16_t pa = (*a)->LocalAddr().port;
    const uint16_t pb = (*b)->LocalAddr().port;
    for (bool overridden : {false, true}) {
      pb::Config c;
      c.set_domain_strategy(::vorn::transport::internet::USE_IP);
      // The override changes the port alone, yet that is enough to turn the reply addresses off.
      if (overridden) c.mutable_destination_override()->mutable_server()->set_port(pa);
      auto h = MakeHandler(c);
      auto d = std::make_shared<TestDialer>();
      // With the override the session names port 9, where no echo listens; a reply can arrive only
      // if the port was replaced by pa.
      Session s(Dest("echo.test", overridden ? 9 : pa, net::Network::UDP));
      auto t = base::Spawn(RunProcess(h, s.ctx, s.Link(), d));
      (void)co_await WriteUp(s.upW, "one");
      std::vector<std::string> got;
      auto r1 = co_await s.downR->ReadMultiBuffer();
      // "-" marks a reply that carries no address.
      for (auto& x : r1.mb) got.push_back((x.UDP ? x.UDP->NetAddr() : std::string("-")) + "=" + x.String());
      buf::ReleaseMulti(r1.mb);
      // Skipped under the override, which would replace the port of this datagram by pa and so
      // miss the second socket.
      if (!overridden) {
        (void)co_await WriteUp(s.upW, "two", Dest("127.0.0.2", pb, net::Network::UDP));
        auto r2 = co_await s.downR->ReadMultiBuffer();
        for (auto& x : r2.mb) got.push_back((x.UDP ? x.UDP->NetAddr() : std::string("-")) + "=" + x.String());
        buf::ReleaseMulti(r2.mb);
        EXPECT_EQ(got, (std::vector<std::string>{"echo.test:" + std::to_string(pa) + "=re:one",
                                                 "127.0.0.2:" + std::to_string(pb) + "=re:two"}));
      } else {
        EXPECT_EQ(got, (std::vector<std::string>{"-=re:one"}));
      }
      EXPECT_FALSE(d->dialed.empty());
      if (!d->dialed.empty()) {
        // The dialer must receive the resolved IP and not the domain, while the replies above
        // still show the domain.
        EXPECT_EQ(d->dialed[0].NetAddr(), "127.0.0.1:" + std::to_string(pa));
      }
      (void)s.upW->Close();
      // A datagram socket has no end of stream, so the test breaks the downlink itself to let the
      // session finish. How the session ends is not part of this test.
      s.downR->Interrupt();
      auto r = co_await t.Wait(ctx);
      (void)r;
    }
    (void)co_await group.Close(5s);
    co_return true;
  };
  auto ok = base::testkit::RunCo(body(), 20s);
  EXPECT_TRUE(ok.value_or(false));
}

// Under FORCE_IP a datagram to a domain that does not resolve is dropped and the session
// goes on.
TEST(Freedom, UdpDatagramToAnUnresolvableDomainIsDropped) {
  (void)Dns();
  auto body = []() -> boost::asio::awaitable<bool> {
    const base::Context ctx;
    base::TaskGroup group(ctx);
    auto a = base::ListenPacket("udp", "127.0.0.1:0");
    if (!a) co_return false;
    group.Spawn(UdpEcho(group.ctx(), *a));
    const uint16_t pa = (*a)->LocalAddr().port;
    pb::Config c;
    c.set_domain_strategy(::vorn::transport::internet::FORCE_IP);
    auto h = MakeHandler(c);
    auto d = std::make_shared<TestDialer>();
    // The session's own target resolves, so the dial succeeds and the failing name is met later,
    // when PacketWriter handles the first datagram.
    Session s(Dest("echo.test", pa, net::Network::UDP));
    auto t = base::Spawn(RunProcess(h, s.ctx, s.Link(), d));
    (void)co_await WriteUp(s.upW, "lost", Dest("nowhere.test", pa, net::Network::UDP));
    (void)co_await WriteUp(s.upW, "kept", Dest("echo.test", pa, net::Network::UDP));
    auto r = co_await s.downR->ReadMultiBuffer();
    // The unresolvable datagram was written first and names the echo's port. The first reply being
    // "re:kept" shows that it was skipped and that the writer went on with the next.
    EXPECT_EQ(r.mb.size(), 1u);
    if (!r.mb.empty()) {
      EXPECT_EQ(r.mb[0].String(), "re:kept");
    }
    buf::ReleaseMulti(r.mb);
    (void)s.upW->Close();
    s.downR->Interrupt();
    (void)co_await t.Wait(ctx);
    (void)co_await group.Close(5s);
    co_return true;
  };
  auto ok = base::testkit::RunCo(body(), 20s);
  EXPECT_TRUE(ok.value_or(false));
}

boost::asio::awaitable<std::optional<internet::proxyproto::Header>> AcceptHeader(base::ListenerPtr l) {
  const base::Context ctx;
  auto c = co_await l->Accept(ctx);
  if (!c) co_return std::nullopt;
  Bytes got;
  uint8_t b[256];
  for (;;) {
    auto n = co_await (*c)->Read(ctx, b);
    if (!n) co_return std::nullopt;
    got.insert(got.end(), b, b + *n);
    // Parse has three outcomes: an error for bytes that are no header, an empty optional while
    // more bytes are needed, and the header. The bytes are collected across reads because a header
    // may arrive in pieces.
    auto h = internet::proxyproto::Parse(got);
    if (!h) co_return std::nullopt;
    if (*h) {
      (*c)->Close();
      co_return **h;
    }
  }
}

TEST(Freedom, ProxyProtocolHeaderGoesFirst) {
  auto body = []() -> boost::asio::awaitable<bool> {
    const base::Context ctx;
    auto l = base::Listen("tcp", "127.0.0.1:0");
    if (!l) co_return false;
    auto header = base::Spawn(AcceptHeader(*l));
    pb::Config c;
    c.set_proxy_protocol(2);
    auto h = MakeHandler(c);
    auto d = std::make_shared<TestDialer>();
    Session s(Dest("127.0.0.1", (*l)->Addr().port));
    // Without the session's inbound there is no source to name.
    auto refused = co_await RunProcess(h, s.ctx, s.Link(), d);
    EXPECT_FALSE(refused.has_value());
    // The refusal must come before the dial. AcceptHeader takes a single connection, and a dial at
    // this point would use it up.
    EXPECT_TRUE(d->dialed.empty());
    auto in = std::make_shared<session::Inbound>();
    // An address that no local socket has, so finding it in the header proves it came from the
    // session and not from the connection.
    in->Source = Dest("192.0.2.1", 5555);
    s.ctx = session::ContextWithInbound(s.ctx, in);
    auto t = base::Spawn(RunProcess(h, s.ctx, s.Link(), d));
    auto got = co_await header.Wait(ctx);
    // Two layers: whether the task delivered a result, and whether AcceptHeader found a header.
    EXPECT_TRUE(got.has_value() && got->has_value());
    if (got && *got) {
      EXPECT_EQ((*got)->version, 2);
      EXPECT_EQ((*got)->source.host, "192.0.2.1");
      EXPECT_EQ((*got)->source.port, 5555);
      EXPECT_EQ((*got)->destination.port, (*l)->Addr().port);
    }
    (void)s.upW->Close();
    (void)co_await t.Wait(ctx);
    co_return true;
  };
  auto ok = base::testkit::RunCo(body(), 20s);
  EXPECT_TRUE(ok.value_or(false));
}

// Records every write; writes can be made to fail.
class RecordingConn final : public base::Conn {
 public:
  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context&, std::span<uint8_t>) override {
    co_return base::Fail(base::Eof());
  }
  boost::asio::awaitable<base::Result<void>> Write(const base::Context&, std::span<const uint8_t> data) override {
    // A failing write leaves no entry, so `writes` holds just what got through.
    if (fail) co_return base::Fail("write failed");
    writes.emplace_back(data.begin(), data.end());
    co_return base::Ok();
  }
  void Close() override {}
  base::NetAddr LocalAddr() const override { return {"udp", "127.0.0.1", 1}; }
  base::NetAddr RemoteAddr() const override { return remote; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

  std::vector<Bytes> writes;
  bool fail = false;
  // Open to the tests, which set it to choose the address family of the peer.
  base::NetAddr remote{"udp", "127.0.0.1", 2};
};

// Builds a TLS record: type, version, body length with the high byte first, then a body that
// counts up. Record(100) is 105 bytes long with the length bytes 0 and 100. Type 22 is a handshake
// record, 23 application data.
Bytes Record(size_t body, uint8_t type = 22) {
  Bytes r = {type, 0x03, 0x01, static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body)};
  for (size_t i = 0; i < body; ++i) r.push_back(static_cast<uint8_t>(i));
  return r;
}

// The records of a byte run: each record's body length.
std::vector<size_t> RecordLengths(const Bytes& b) {
  std::vector<size_t> out;
  // Steps from header to header by the stated length and stops when fewer than 5 bytes are left.
  // It doesn't check that a last body is complete, so it suits whole records.
  for (size_t at = 0; at + 5 <= b.size();) {
    const size_t n = (size_t{b[at + 3]} << 8) | b[at + 4];
    out.push_back(n);
    at += 5 + n;
  }
  return out;
}

// Takes the bytes by value because WriteBytes works on a span and may pause between pieces; the
// frame keeps them alive until it returns.
boost::asio::awaitable<FragmentWriter::Written> WriteFragments(std::shared_ptr<FragmentWriter> w, Bytes b) {
  auto r = co_await w->WriteBytes(b);
  co_return r;
}

// Both ends of each range are equal, so lengths, pauses and the piece limit are no longer random.
// Packets 0 to 1 choose the hello mode, other ranges the plain splitting, and a split of 0 sets no
// limit on the pieces.
pb::Fragment Fragment(uint64_t from, uint64_t to, uint64_t len, uint64_t interval, uint64_t split = 0) {
  pb::Fragment f;
  f.set_packets_from(from);
  f.set_packets_to(to);
  f.set_length_min(len);
  f.set_length_max(len);
  f.set_interval_min(interval);
  f.set_interval_max(interval);
  f.set_max_split_min(split);
  f.set_max_split_max(split);
  return f;
}

TEST(FragmentWriter, TlsHelloMode) {
  base::testkit::Loop loop;
  struct Case {
    const char* name;
    pb::Fragment fragment;
    std::vector<Bytes> input;
    // Per write of the connection: the record lengths (hello mode) or the byte count.
    std::vector<std::vector<size_t>> records;
  };
  Bytes tail = Record(100);
  Bytes cut = Record(100);
  // The header still announces 100 bytes but 99 follow, so the record is incomplete by one.
  cut.pop_back();
  tail.insert(tail.end(), {'x', 'y'});
  // An empty inner list stands for raw bytes that are not read as records. With pieces of 10 and a
  // limit of 3, the third piece takes all that is left: 10, 10, 80. A 100-byte body followed by
  // two more bytes gives the records 60 and 40 in one write and the two bytes in a second.
  const Case cases[] = {
      {"gathered in one write", Fragment(0, 1, 30, 0), {Record(100)}, {{30, 30, 30, 10}}},
      {"piece limit", Fragment(0, 1, 10, 0, 3), {Record(100)}, {{10, 10, 80}}},
      {"bytes after the record", Fragment(0, 1, 60, 0), {tail}, {{60, 40}, {}}},
      {"not a handshake record", Fragment(0, 1, 10, 0), {Record(100, 23)}, {{100}}},
      {"incomplete record", Fragment(0, 1, 10, 0), {cut}, {{}}},
      {"only the first write", Fragment(0, 1, 10, 0), {Record(20), Record(20)}, {{10, 10}, {20}}},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<RecordingConn>();
    // A new writer per case, because it counts its writes and the hello mode acts on the first one
    // alone.
    auto w = std::make_shared<FragmentWriter>(c.fragment, conn, base::Context(), loop.clock());
    size_t total = 0;
    for (const auto& in : c.input) {
      auto r = loop.Run(WriteFragments(w, in));
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_FALSE(r->err) << c.name;
      // The count is in the caller's bytes. The added record headers must not show up in it.
      EXPECT_EQ(r->n, in.size()) << c.name;
      total += in.size();
    }
    ASSERT_EQ(conn->writes.size(), c.records.size()) << c.name;
    size_t written = 0;
    for (size_t i = 0; i < c.records.size(); ++i) {
      written += conn->writes[i].size();
      if (c.records[i].empty()) continue;  // raw bytes
      EXPECT_EQ(RecordLengths(conn->writes[i]), c.records[i]) << c.name << " write " << i;
      // Split records keep the type of the input, so this holds for the untouched application data
      // record too.
      EXPECT_EQ(conn->writes[i][0], c.input[0][0]) << c.name;
      EXPECT_EQ(conn->writes[i][2], 0x01) << c.name;  // the record's version is kept
    }
    if (std::string(c.name) == "bytes after the record") {
      EXPECT_EQ(conn->writes[1], (Bytes{'x', 'y'}));
    }
    if (std::string(c.name) == "incomplete record") {
      // Nothing was split, so no header was added and the connection saw as many bytes as were
      // passed in.
      EXPECT_EQ(written, total);
    }
  }
}

TEST(FragmentWriter, IntervalsAndPlainSplitting) {
  base::testkit::Loop loop;
  // With an interval each record is written at once, then the pause.
  auto conn = std::make_shared<RecordingConn>();
  auto w = std::make_shared<FragmentWriter>(Fragment(0, 1, 50, 10), conn, base::Context(), loop.clock());
  auto t = loop.Spawn(WriteFragments(w, Record(100)));
  loop.RunUntilIdle();
  EXPECT_EQ(conn->writes.size(), 1u);
  loop.Advance(10ms);
  EXPECT_EQ(conn->writes.size(), 2u);
  // The second record is already out; this is the pause that also follows the last piece, without
  // which the task would have been done earlier.
  loop.Advance(10ms);
  ASSERT_TRUE(t.Done());
  EXPECT_EQ(RecordLengths(conn->writes[0]), (std::vector<size_t>{50}));

  // Writes 2 and 3 are cut into pieces of 3; the others pass.
  auto plain = std::make_shared<RecordingConn>();
  auto p = std::make_shared<FragmentWriter>(Fragment(2, 3, 3, 0), plain, base::Context(), loop.clock());
  // One writer takes all four writes, so its count runs from 1 to 4. Both ends of the range 2 to 3
  // belong to it, and 8 bytes in pieces of 3 give 3, 3 and 2.
  for (int i = 0; i < 4; ++i) {
    auto r = loop.Run(WriteFragments(p, Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->n, 8u);
  }
  std::vector<size_t> sizes;
  for (const auto& x : plain->writes) sizes.push_back(x.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{8, 3, 3, 2, 3, 3, 2, 8}));

  // A failed piece reports what was written before it.
  auto failing = std::make_shared<RecordingConn>();
  failing->fail = true;
  // A range of 1 to 1 covers the first write in the plain mode; the hello mode needs a range that
  // starts at 0.
  auto f = std::make_shared<FragmentWriter>(Fragment(1, 1, 3, 0), failing, base::Context(), loop.clock());
  auto r = loop.Run(WriteFragments(f, Bytes(8, 'z')));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->err.has_value());
  EXPECT_EQ(r->n, 0u);
}

boost::asio::awaitable<base::Result<void>> WriteNoise(std::shared_ptr<NoisePacketWriter> w, std::string text) {
  buf::MultiBuffer mb;
  auto b = buf::New();
  (void)b.WriteString(text);
  mb.push_back(std::move(b));
  auto r = co_await w->WriteMultiBuffer(std::move(mb));
  co_return r;
}

TEST(NoisePacketWriter, OnlyBeforeTheFirstWrite) {
  base::testkit::Loop loop;
  auto noise = [](std::string packet, uint64_t len, std::string apply, uint64_t delay = 0) {
    pb::Noise n;
    n.set_packet(packet);
    n.set_length_min(len);
    n.set_length_max(len);
    n.set_apply_to(apply);
    n.set_delay_min(delay);
    n.set_delay_max(delay);
    return n;
  };
  // Five fixed bytes for either family with a pause of 5 ms, seven random bytes for IPv4, and two
  // fixed bytes for IPv6. An empty packet is what asks for random bytes.
  const std::vector<pb::Noise> noises = {noise("fixed", 0, "ip", 5), noise("", 7, "ipv4"), noise("v6", 0, "ipv6")};
  struct Case {
    const char* name;
    std::string remote;
    uint16_t override_port;
    std::vector<size_t> sizes;  // datagram sizes in order: noises, then the payloads
  };
  // "payload" is 7 bytes long, so the last two entries are the two payloads. An IPv4 peer gets 5
  // and 7 first, an IPv6 peer 5 and 2, and an override to port 53 gets no noise.
  const Case cases[] = {
      {"ipv4 remote", "127.0.0.1", 0, {5, 7, 7, 7}},
      {"ipv6 remote", "::1", 0, {5, 2, 7, 7}},
      {"port 53", "127.0.0.1", 53, {7, 7}},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<RecordingConn>();
    conn->remote = base::NetAddr{"udp", c.remote, 9};
    // The inner writer ends in the same connection, so noises and payloads land in one list in the
    // order they were sent.
    auto inner = std::make_shared<buf::SequentialWriter>(base::ConnPtr(conn), base::Context());
    auto w = std::make_shared<NoisePacketWriter>(inner, conn, noises, Dest("0.0.0.0", c.override_port),
                                                 net::ParseAddress(c.remote), base::Context(), loop.clock());
    auto t = loop.Spawn(WriteNoise(w, "payload"));
    loop.RunUntilIdle();
    loop.Advance(5ms);  // the pause after the first noise
    ASSERT_TRUE(t.Done()) << c.name;
    (void)loop.Run(WriteNoise(w, "payload"));
    // The list now holds two payload writes; noise before the second one would appear as extra
    // entries.
    std::vector<size_t> sizes;
    for (const auto& x : conn->writes) sizes.push_back(x.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

TEST(Freedom, SpliceSetting) {
  EXPECT_TRUE(SpliceAllowed("auto"));
  EXPECT_TRUE(SpliceAllowed("enable"));
  EXPECT_TRUE(SpliceAllowed("NOT_DEFINED_AT_ALL"));
  EXPECT_FALSE(SpliceAllowed(""));
  EXPECT_FALSE(SpliceAllowed("disable"));
  // The comparison is exact, letter case included.
  EXPECT_FALSE(SpliceAllowed("Auto"));
}

TEST(Freedom, ProxyHeadersParseBack) {
  const base::NetAddr src{"tcp", "192.0.2.1", 5555};
  const base::NetAddr dst{"tcp", "198.51.100.7", 443};
  for (int v : {1, 2}) {
    auto h = ProxyHeader(v, src, dst);
    auto p = internet::proxyproto::Parse(h);
    ASSERT_TRUE(p.has_value() && p->has_value()) << v;
    EXPECT_EQ((*p)->version, v);
    // The parsed length covers the whole output, so no stray byte would reach the target ahead of
    // the payload.
    EXPECT_EQ((*p)->length, h.size());
    EXPECT_EQ((*p)->source.host, "192.0.2.1");
    EXPECT_EQ((*p)->source.port, 5555);
    EXPECT_EQ((*p)->destination.host, "198.51.100.7");
    EXPECT_EQ((*p)->destination.port, 443);
  }
  auto v6 = internet::proxyproto::Parse(ProxyHeader(2, {"tcp", "2001:db8::1", 1}, {"tcp", "2001:db8::2", 2}));
  ASSERT_TRUE(v6.has_value() && v6->has_value());
  EXPECT_EQ((*v6)->source.host, "2001:db8::1");
  // An IPv6 source with an IPv4 destination cannot be named in one header, so version 1 says
  // UNKNOWN, which the parser reports as local.
  auto mixed = internet::proxyproto::Parse(ProxyHeader(1, {"tcp", "2001:db8::1", 1}, dst));
  ASSERT_TRUE(mixed.has_value() && mixed->has_value());
  EXPECT_TRUE((*mixed)->local);
}

TEST(Freedom, ValidateRefusals) {
  pb::Config c;
  EXPECT_TRUE(Validate(c).has_value());
  pb::Config no_server;
  // Calling the mutable accessor is enough to make the override present while its server stays
  // unset.
  no_server.mutable_destination_override();
  EXPECT_FALSE(Validate(no_server).has_value());
  pb::Config noise;
  noise.add_noises()->set_apply_to("ipv5");
  EXPECT_FALSE(Validate(noise).has_value());
  pb::Config zero;
  // Creates a fragment whose length range is 0 to 0. Pieces of no length would never move
  // WriteBytes forward when no piece limit is set.
  zero.mutable_fragment();
  EXPECT_FALSE(Validate(zero).has_value());
}

}  // namespace
}  // namespace vorn::freedom
