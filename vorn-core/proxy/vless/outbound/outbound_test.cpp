/*
 * Runs the VLESS outbound's Process, Close and New against fake dialers and checks the dial
 * timing, the bytes on the wire and the error texts. A request's target travels in the context and
 * its data in a transport::Link made of two pipes: the outbound reads the application's bytes from
 * the first and writes the server's answer to the second. The dialers decide what the server does:
 * refuse, hand out a ready connection, or hold the dial until the test answers. Timing tests share
 * one manual clock between handler, pipes and dialer, so time moves only when the test advances
 * it. The wire and refusal tests use real socket pairs instead. Accounts are packed as typed
 * messages, so RegisterAll has to run before the tests.
 */
#include "vorn-core/proxy/vless/outbound/outbound.h"

#include <gtest/gtest.h>

#include "base/testing/pipe.h"
#include "base/testing/testing.h"
#include "vorn-core/common/buf/conn_testutil.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/common/net/cnc/cnc.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/proxy/direct_copy.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::vless::outbound {
namespace {

namespace asio = boost::asio;

// One server with one user. The server address is never reached, because the dialers in these
// tests ignore the destination they are given. A testpre above zero turns on that many
// pre-connection tasks.
proxy::vless::outbound::Config configOf(const std::string& flow, uint32_t testpre = 0) {
  proxy::vless::Account a;
  a.set_id("b831381d-6324-4d53-ad4f-8cda48b30811");
  a.set_flow(flow);
  a.set_testpre(testpre);
  proxy::vless::outbound::Config c;
  auto* v = c.mutable_vnext();
  v->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  v->set_port(1);
  *v->mutable_user()->mutable_account() = *serial::ToTypedMessage(&a);
  return c;
}

// Refuses every dial, noting when each came.
class refusingDialer final : public internet::Dialer {
 public:
  // Takes the same clock as the handler, so the noted times can be compared exactly with the
  // handler's pauses.
  explicit refusingDialer(base::Clock& clock) : clock_(clock) {}
  std::optional<net::Address> DestIpAddress() override { return std::nullopt; }
  asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context, net::Destination) override {
    // Noted before the failure is returned, so an entry marks the start of an attempt and the size
    // of the list is the number of attempts.
    times.push_back(clock_.Now());
    co_return base::Fail(base::Error::New("connection refused"));
  }
  void SetOutboundGateway(const base::Context&, session::Outbound&) override {}
  std::vector<base::MonoTime> times;

 private:
  base::Clock& clock_;
};

// Hands out one prepared connection per dial.
class fixedDialer final : public internet::Dialer {
 public:
  explicit fixedDialer(base::ConnPtr c) : c_(std::move(c)) {}
  std::optional<net::Address> DestIpAddress() override { return std::nullopt; }
  // The pointer is copied and not moved out, so a repeated dial would get the very same
  // connection. The tests therefore make a new dialer for each request.
  asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context, net::Destination) override { co_return c_; }
  void SetOutboundGateway(const base::Context&, session::Outbound&) override {}

 private:
  base::ConnPtr c_;
};

// Process has no destination parameter: it learns the target from the outbound record in the
// context. A default-made Destination passed here stands for a request without a target.
base::Context requestContext(net::Destination target) {
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = target;
  return session::ContextWithOutbounds(base::Context(), {ob});
}

// The pause after a failed attempt grows by 200 ms each time, starting from zero: 0, 200, 400,
// 600, 800. The dials thus start at 0, 0, 200, 600 and 1200 ms, and since the last pause is also
// waited out, the request fails at 1200 + 800 = 2000 ms.
TEST(VlessOutbound, UnreachableServerFailsAfterFiveAttemptsOverTwoSeconds) {
  base::testkit::Loop loop;
  auto h = New(base::Context(), configOf(""), loop.clock());
  ASSERT_TRUE(h) << h.error().Text();
  auto dialer = std::make_shared<refusingDialer>(loop.clock());
  auto [upR, upW] = pipe::New();
  auto [downR, downW] = pipe::New();
  const net::Destination target{net::ParseAddress("1.2.3.4"), net::Port(443), net::Network::TCP};
  const base::MonoTime start = loop.clock().Now();
  auto task = loop.Spawn((*h)->Process(requestContext(target), transport::Link{upR, downW}, dialer));
  loop.RunUntilIdle();
  // Small steps that stop as soon as the task is done leave the clock at the moment of failure.
  // One jump of 3 s would leave it at 3000 ms and the final check of 2000 ms could not hold.
  for (int i = 0; i < 30 && !task.Done(); ++i) loop.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(task.Done());
  auto taken = task.Take();
  // Two layers: the outer value says that the task delivered something, the inner one is what
  // Process returned, here a failure.
  ASSERT_TRUE(taken);
  base::Result<void> r = *taken;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("failed to find an available destination"), std::string::npos) << r.error().Text();
  ASSERT_EQ(dialer->times.size(), 5u);
  const std::vector<int> expected = {0, 0, 200, 600, 1200};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(dialer->times[i] - start).count(), expected[i]);
  }
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(loop.clock().Now() - start).count(), 2000);
}

// Wraps the plain Close call in a coroutine so that it runs on the test loop like the handler's
// other work. The pointer is taken by value and keeps the handler alive until then.
asio::awaitable<base::Result<void>> closeOn(std::shared_ptr<Handler> h) { co_return h->Close(); }

// With pre-connections on, the request waits for one of them and does not dial for itself, so the
// dial counts come from the two background tasks alone.
TEST(VlessOutbound, PreConnectionsBackOffWhileTheServerIsDown) {
  base::testkit::Loop loop;
  auto h = New(base::Context(), configOf("", 2), loop.clock());
  ASSERT_TRUE(h);
  auto dialer = std::make_shared<refusingDialer>(loop.clock());
  auto [upR, upW] = pipe::New();
  auto [downR, downW] = pipe::New();
  const net::Destination target{net::ParseAddress("1.2.3.4"), net::Port(443), net::Network::TCP};
  // Every dial is refused, so no pre-connection ever arrives for the request; cancelling its
  // context is how the test ends it.
  auto [ctx, cancel] = base::WithCancel(requestContext(target));
  auto task = loop.Spawn((*h)->Process(ctx, transport::Link{upR, downW}, dialer));
  loop.RunUntilIdle();
  // Two tasks: each dials at 0, 0, 200, 600, 1200, 2000, 2800 ms ...
  EXPECT_EQ(dialer->times.size(), 4u);
  loop.Advance(std::chrono::seconds(3));
  // Within 3 s each task has dialled seven times, the last at 2800 ms, which makes 2 x 7 = 14. The
  // gap stays at 800 ms from 1200 to 2000 to 2800 ms; the next dial would fall at 3600 ms, after
  // the window.
  EXPECT_EQ(dialer->times.size(), 14u);
  cancel();
  loop.RunUntilIdle();
  EXPECT_TRUE(task.Done());
  // This form of Close ends the pre-connection tasks without waiting for them, so the loop runs
  // once more to let them finish before it is destroyed.
  auto closing = loop.Spawn(closeOn(*h));
  loop.RunUntilIdle();
  EXPECT_TRUE(closing.Done());
}

// Runs one request whose server end is `server`: what the server read up to the first
// `want` bytes.
asio::awaitable<base::Result<std::string>> headerSeen(std::shared_ptr<Handler> h, net::Destination target,
                                                      std::string payload, size_t want, std::string reply) {
  auto pair = co_await buf::testing::TcpPair();
  auto dialer = std::make_shared<fixedDialer>(pair.first);
  auto up = pipe::New();
  auto down = pipe::New();
  auto upR = up.first;
  auto upW = up.second;
  auto downW = down.second;
  // The payload is in the pipe before Process starts, so the outbound finds first data at once and
  // need not wait for it before sending the header.
  if (!payload.empty()) {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, buf::testing::AsBytes(payload));
    (void)co_await upW->WriteMultiBuffer(std::move(mb));
  }
  const base::Context ctx = requestContext(target);
  const transport::Link link{upR, downW};
  // Spawned and not awaited, because the server's half of the exchange is played by this same
  // coroutine below.
  auto process = base::Spawn(h->Process(ctx, link, dialer));
  std::string got(want, '\0');
  std::span<uint8_t> dst(reinterpret_cast<uint8_t*>(got.data()), got.size());
  // Waits for exactly `want` bytes. Whatever the client sends after them stays unread, so a caller
  // can check just the start of a request.
  auto r = co_await base::ReadFull(base::Context(), *pair.second, dst);
  if (!reply.empty()) (void)co_await pair.second->Write(base::Context(), buf::testing::AsBytes(reply));
  // Both sides are ended, the server's connection and the application's uplink, so that neither
  // copying direction has anything left to wait for when the process is awaited.
  pair.second->Close();
  (void)upW->Close();
  auto done = co_await process.Wait(base::Context());
  // A failed read is reported only after the process has ended, so the request does not outlive
  // the pipes and the connection made here.
  if (!r) co_return base::Fail(r.error());
  if (!done || !*done) {
    if (done && !*done) co_return base::Fail(done->error());
  }
  co_return got;
}

// The id from configOf in the form it has on the wire, two hex digits to a byte: "b831381d"
// becomes b8 31 38 1d.
std::string uuidBytes() { return std::string("\xb8\x31\x38\x1d\x63\x24\x4d\x53\xad\x4f\x8c\xda\x48\xb3\x08\x11", 16); }

// Without a flow the header is version, id, addon length, command, then port, address type and
// address. The port comes first and is big-endian: 443 is 01 bb, 53 is 00 35. UDP to port 53 keeps
// the plain UDP command 2, while UDP to port 5000 goes out as command 3.
TEST(VlessOutbound, CommandsOnTheWire) {
  auto h = New(base::Context(), configOf(""));
  ASSERT_TRUE(h);
  struct Case {
    std::string name;
    net::Destination target;
    std::string header;
  };
  // The 18 bytes that all cases share: version 0, the 16 id bytes and an addon length of 0, as the
  // account names no flow.
  const std::string lead = std::string(1, '\0') + uuidBytes() + std::string(1, '\0');
  const std::vector<Case> cases = {
      {"tcp",
       {net::ParseAddress("1.2.3.4"), net::Port(443), net::Network::TCP},
       lead + std::string("\x01\x01\xbb\x01\x01\x02\x03\x04", 8)},
      {"udp to 53 as command 2",
       {net::ParseAddress("127.0.0.1"), net::Port(53), net::Network::UDP},
       lead + std::string("\x02\x00\x35\x01\x7f\x00\x00\x01", 8)},
      {"udp to 5000 as xudp",
       {net::ParseAddress("127.0.0.1"), net::Port(5000), net::Network::UDP},
       lead + std::string("\x03", 1)},
  };
  for (const Case& c : cases) {
    // The length of the expected header sets how much is read: 26 bytes for the first two cases,
    // but 19 for XUDP, where the comparison stops at the command. The reply 00 00 is the server's
    // response header: version 0 and no addons.
    auto got = base::testkit::RunCo(headerSeen(*h, c.target, "x", c.header.size(), std::string("\x00\x00", 2)));
    ASSERT_TRUE(got) << c.name;
    ASSERT_TRUE(*got) << c.name << ": " << got->error().Text();
    EXPECT_EQ(**got, c.header) << c.name;
  }
}

// Fits only requests that Process refuses by itself. It is awaited in place, the uplink is never
// written or closed, and the server end is closed only after Process has returned.
asio::awaitable<base::Result<void>> processOver(std::shared_ptr<Handler> h, net::Destination target) {
  auto pair = co_await buf::testing::TcpPair();
  auto dialer = std::make_shared<fixedDialer>(pair.first);
  auto up = pipe::New();
  auto down = pipe::New();
  auto upR = up.first;
  auto upW = up.second;
  auto downW = down.second;
  const base::Context ctx = requestContext(target);
  const transport::Link link{upR, downW};
  auto r = co_await h->Process(ctx, link, dialer);
  pair.second->Close();
  co_return r;
}

// Each row fails for a different reason: UDP to port 443 under Vision, Vision over a bare TCP
// connection with no record layer, an ordinary request aimed at the reverse bridge's marker
// domain, and a context without a usable target. The texts are searched for as substrings, since
// errors may carry more around them.
TEST(VlessOutbound, VisionRefusals) {
  struct Case {
    std::string flow;
    net::Destination target;
    std::string error;
  };
  const std::vector<Case> cases = {
      {kXRV, {net::ParseAddress("1.1.1.1"), net::Port(443), net::Network::UDP}, "Vision rejected UDP/443 traffic"},
      {kXRV,
       {net::ParseAddress("1.1.1.1"), net::Port(443), net::Network::TCP},
       "Vision only supports TLS and REALITY directly for now."},
      {"", {net::DomainAddress(kReverseMarkerDomain), net::Port(0), net::Network::TCP}, "nice try baby"},
      {"", {}, "target not specified"},
  };
  for (const Case& c : cases) {
    // The flow belongs to the account, which is fixed at creation, so each case needs its own
    // handler.
    auto h = New(base::Context(), configOf(c.flow));
    ASSERT_TRUE(h);
    auto r = base::testkit::RunCo(processOver(*h, c.target));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r) << c.error;
    EXPECT_NE(r->error().Text().find(c.error), std::string::npos) << r->error().Text();
  }
}

// New stops at the first bad setting, so each configuration is good up to the point it tests: no
// server at all, then a user id that cannot be parsed, then an encryption string that is not
// accepted.
TEST(VlessOutbound, NewRefusesBadSettings) {
  proxy::vless::outbound::Config empty;
  auto a = New(base::Context(), empty);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().Text().find("no vnext found"), std::string::npos);
  auto bad = configOf("");
  proxy::vless::Account acc;
  acc.set_id("not a uuid at all, more than thirty characters");
  *bad.mutable_vnext()->mutable_user()->mutable_account() = *serial::ToTypedMessage(&acc);
  auto b = New(base::Context(), bad);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Text().find("failed to get server spec"), std::string::npos);
  auto enc = configOf("");
  // The valid id is put back first; otherwise New would fail on the server spec again and never
  // get to the encryption setting.
  acc.set_id("b831381d-6324-4d53-ad4f-8cda48b30811");
  acc.set_encryption("AAAA");
  *enc.mutable_vnext()->mutable_user()->mutable_account() = *serial::ToTypedMessage(&acc);
  auto e = New(base::Context(), enc);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Text().find("failed to use encryption"), std::string::npos);
}

// A record layer stand-in over an in-memory connection: gives Vision its pending-input
// views (empty).
class memRecordConn final : public base::Conn, public proxy::RecordConn {
 public:
  // Implementing RecordConn is what gets this connection past the Vision check that refuses a bare
  // TCP connection. Reads, writes, deadlines and closing go straight through to the wrapped
  // connection, with no encryption.
  explicit memRecordConn(base::ConnPtr under) : under_(std::move(under)) {}
  asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> b) override {
    return under_->Read(ctx, b);
  }
  asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> d) override {
    return under_->Write(ctx, d);
  }
  void Close() override { under_->Close(); }
  base::NetAddr LocalAddr() const override { return under_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return under_->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { under_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { under_->SetWriteDeadline(t); }
  // A borrowed pointer, valid only while this wrapper lives; Underlying gives a shared one to the
  // same connection.
  base::Conn* Inner() override { return under_.get(); }
  base::ConnPtr Underlying() const override { return under_; }
  // Both views are empty because this layer passes bytes straight through and never holds back
  // input that it has read but not delivered.
  std::shared_ptr<proxy::PendingInput> Pending() override {
    struct none final : proxy::PendingInput {
      std::vector<uint8_t> TakeInput() override { return {}; }
      std::vector<uint8_t> TakeRawInput() override { return {}; }
    };
    return std::make_shared<none>();
  }

 private:
  base::ConnPtr under_;
};

// The application stays silent, so the outbound waits 500 ms for first data and then sends the
// header anyway. Under Vision an empty padding block follows it, so that the header does not
// travel alone with its telling length.
TEST(VlessOutbound, LateFirstDataUnderVisionSendsTheHeaderWithAPaddingBlock) {
  base::testkit::Loop loop;
  auto h = New(base::Context(), configOf(kXRV), loop.clock());
  ASSERT_TRUE(h);
  // The server side of the connection: what the client writes lands in `toServer`.
  auto toServer = pipe::New({pipe::WithClock(loop.clock())});
  auto fromServer = pipe::New({pipe::WithClock(loop.clock())});
  auto mem =
      cnc::NewConnection({cnc::ConnectionInputMulti(toServer.second), cnc::ConnectionOutputMulti(fromServer.first)});
  auto dialer = std::make_shared<fixedDialer>(std::make_shared<memRecordConn>(mem));
  auto up = pipe::New({pipe::WithClock(loop.clock())});
  auto down = pipe::New({pipe::WithClock(loop.clock())});
  const net::Destination target{net::ParseAddress("1.2.3.4"), net::Port(443), net::Network::TCP};
  auto [ctx, cancel] = base::WithCancel(requestContext(target));
  auto task = loop.Spawn((*h)->Process(ctx, transport::Link{up.first, down.second}, dialer));
  loop.RunUntilIdle();
  // Guards the lower side of the wait: the connection is already made here, yet nothing may have
  // been written.
  EXPECT_EQ(std::static_pointer_cast<pipe::Writer>(toServer.second)->Len(), 0);  // nothing before 500 ms
  loop.Advance(std::chrono::milliseconds(500));
  auto got = loop.Run(toServer.first->ReadMultiBuffer());
  ASSERT_TRUE(got);
  // Copied into a string before the buffers are released, since all later checks read from it.
  const std::string wire = got->mb.String();
  buf::ReleaseMulti(got->mb);
  // version, id, 18 addon bytes, command, port, type, address: 44 bytes; then one block.
  ASSERT_GE(wire.size(), 44u + 21);
  // Offset 17 follows version and id. 0x12 is the addon length, 18; 0x0a is the protobuf tag of
  // field 1 as a length-delimited value, and 0x10 its length, the 16 characters of the flow name.
  // That gives 2 + 16 = 18.
  EXPECT_EQ(wire.substr(17, 3), std::string("\x12\x0a\x10", 3));
  EXPECT_EQ(wire.substr(44, 16), uuidBytes());
  // The block has 16 id bytes at 44, a command byte at 60, then two big-endian lengths, 21 bytes
  // in all. The casts to uint8_t matter where char is signed: a byte of 0x80 or more would turn
  // negative and spoil the sum. For example, 03 e8 in the padding field gives 3 x 256 + 232 =
  // 1000.
  const int content = static_cast<uint8_t>(wire[61]) << 8 | static_cast<uint8_t>(wire[62]);
  const int padding = static_cast<uint8_t>(wire[63]) << 8 | static_cast<uint8_t>(wire[64]);
  EXPECT_EQ(wire[60], 0);
  EXPECT_EQ(content, 0);
  EXPECT_GE(padding, 900);
  EXPECT_LT(padding, 1400);
  // The exact size shows that nothing follows the block. With a padding of 1000 bytes the whole
  // write is 44 + 21 + 1000 = 1065 bytes.
  EXPECT_EQ(wire.size(), 44u + 21 + static_cast<size_t>(padding));
  // The request, its connection and the application's side are all ended, and 2 s pass for timers
  // still pending, so that the task is done before the loop goes away.
  cancel();
  mem->Close();
  (void)up.second->Close();
  loop.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(task.Done());
}

// Dials as a transport does over a server that accepted TCP: the client's first flight
// goes out, then the dial waits for the server's answer under its context. The server end
// answers only when the test writes to it.
class silentServerDialer final : public internet::Dialer {
 public:
  explicit silentServerDialer(base::Clock& clock) : clock_(clock) {}
  std::optional<net::Address> DestIpAddress() override { return std::nullopt; }
  asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination) override {
    base::testkit::PipeOptions o;
    o.clock = &clock_;
    auto [client, server] = base::testkit::Pipe(o);
    // Kept before the first wait, so the test can reach the server end while the dial is still
    // pending.
    servers.push_back(server);
    const std::string hello = "hello";
    auto w = co_await client->Write(ctx, buf::testing::AsBytes(hello));
    if (!w) co_return base::Fail(w.error());
    uint8_t answer = 0;
    // The dial hangs here until the test writes one byte or the context ends. That byte is
    // consumed, so it never mixes with the VLESS response read later from the same connection.
    auto r = co_await base::ReadFull(ctx, *client, std::span<uint8_t>(&answer, 1));
    if (!r) {
      // Closing the client end on failure is what lets the server see its connection end.
      client->Close();
      co_return base::Fail(r.error());
    }
    co_return client;
  }
  void SetOutboundGateway(const base::Context&, session::Outbound&) override {}
  std::vector<base::ConnPtr> servers;

 private:
  base::Clock& clock_;
};

// Succeeds only with exactly `n` bytes; a connection that ends sooner gives an error, and one that
// stays open but silent keeps it waiting.
asio::awaitable<base::Result<std::string>> readSome(base::ConnPtr c, size_t n) {
  std::string got(n, '\0');
  auto r = co_await base::ReadFull(base::Context(), *c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), n));
  if (!r) co_return base::Fail(r.error());
  co_return got;
}

// Takes the data by value, so the bytes stay alive in the coroutine while the write is suspended.
asio::awaitable<base::Result<void>> writeTo(base::ConnPtr c, std::string data) {
  auto r = co_await c->Write(base::Context(), buf::testing::AsBytes(data));
  co_return r;
}

// The dial itself has no limit while the application is there; once its side ends, the server has
// 1 s left. For an end at 5 s the request must still be running at 5.999 s and have failed at 6 s.
TEST(VlessOutbound, ApplicationEndBoundsAServerThatNeverAnswers) {
  // The default policy gives 1 s once the application's side has ended.
  const auto grace = std::chrono::seconds(1);
  enum class End { close, reset };
  struct Case {
    std::string name;
    End end;
    base::Duration endsAt;  // after the dial started
    bool wrapped;           // the link's reader as the dispatcher hands it on
  };
  const std::vector<Case> cases = {
      {"closed at once", End::close, base::Duration{}, false},
      {"reset at once", End::reset, base::Duration{}, false},
      {"closed after 5 s", End::close, std::chrono::seconds(5), false},
      {"closed at once, wrapped", End::close, base::Duration{}, true},
      {"reset after 5 s, wrapped", End::reset, std::chrono::seconds(5), true},
  };
  for (const Case& c : cases) {
    base::testkit::Loop loop;
    auto h = New(base::Context(), configOf(""), loop.clock());
    ASSERT_TRUE(h);
    auto dialer = std::make_shared<silentServerDialer>(loop.clock());
    auto up = pipe::New({pipe::WithClock(loop.clock())});
    auto down = pipe::New({pipe::WithClock(loop.clock())});
    std::shared_ptr<buf::Reader> app = up.first;
    // The wrapper hides the pipe's own reader, and the end of the application has to be noticed
    // through it just the same.
    if (c.wrapped) app = std::make_shared<buf::TimeoutWrapperReader>(app, nullptr, loop.clock());
    const net::Destination target{net::ParseAddress("1.2.3.4"), net::Port(443), net::Network::TCP};
    auto task = loop.Spawn((*h)->Process(requestContext(target), transport::Link{app, down.second}, dialer));
    loop.RunUntilIdle();
    ASSERT_EQ(dialer->servers.size(), 1u) << c.name;
    loop.Advance(c.endsAt);
    if (c.end == End::close) {
      ASSERT_TRUE(up.second->Close());
    } else {
      up.second->Interrupt();
    }
    // Lets the outbound notice the end before the clock moves, so that the grace time starts
    // exactly at this instant.
    loop.RunUntilIdle();
    loop.Advance(grace - std::chrono::milliseconds(1));
    EXPECT_FALSE(task.Done()) << c.name;
    loop.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(task.Done()) << c.name;
    auto taken = task.Take();
    ASSERT_TRUE(taken) << c.name;
    ASSERT_FALSE(*taken) << c.name;
    EXPECT_NE(taken->error().Text().find("the application ended before the server connection was made"),
              std::string::npos)
        << c.name << ": " << taken->error().Text();
    // The server sees its connection end.
    auto seen = loop.Run(readSome(dialer->servers[0], 6));
    // The client's hello has 5 bytes and 6 were asked for, so the read can finish only because the
    // connection was closed. Were it still open, the read would stay pending and the outer value
    // would be empty.
    ASSERT_TRUE(seen) << c.name;
    EXPECT_FALSE(*seen) << c.name;
    // With no pre-connection tasks there is nothing to wait for, so this Close finishes without
    // the clock being advanced.
    auto closing = loop.Spawn((*h)->Close(std::chrono::seconds(1)));
    loop.RunUntilIdle();
    EXPECT_TRUE(closing.Done()) << c.name;
  }
}

// The counterpart of the bounded case: the uplink is silent but open, so even ten minutes without
// an answer do not fail the request, and only cancelling its context ends it.
TEST(VlessOutbound, ApplicationStillThereKeepsWaitingForTheServer) {
  base::testkit::Loop loop;
  auto h = New(base::Context(), configOf(""), loop.clock());
  ASSERT_TRUE(h);
  auto dialer = std::make_shared<silentServerDialer>(loop.clock());
  auto up = pipe::New({pipe::WithClock(loop.clock())});
  auto down = pipe::New({pipe::WithClock(loop.clock())});
  const net::Destination target{net::ParseAddress("1.2.3.4"), net::Port(443), net::Network::TCP};
  auto [ctx, cancel] = base::WithCancel(requestContext(target));
  auto task = loop.Spawn((*h)->Process(ctx, transport::Link{up.first, down.second}, dialer));
  loop.RunUntilIdle();
  loop.Advance(std::chrono::minutes(10));
  EXPECT_FALSE(task.Done());
  cancel();
  loop.RunUntilIdle();
  EXPECT_TRUE(task.Done());
  auto closing = loop.Spawn((*h)->Close(std::chrono::seconds(1)));
  loop.RunUntilIdle();
  EXPECT_TRUE(closing.Done());
}

TEST(VlessOutbound, ApplicationThatClosedAfterItsRequestStillGetsTheAnswer) {
  // The application writes its request and closes its side; the server answers its
  // handshake within the grace time: the request and its answer go through.
  base::testkit::Loop loop;
  auto h = New(base::Context(), configOf(""), loop.clock());
  ASSERT_TRUE(h);
  auto dialer = std::make_shared<silentServerDialer>(loop.clock());
  auto up = pipe::New({pipe::WithClock(loop.clock())});
  auto down = pipe::New({pipe::WithClock(loop.clock())});
  buf::MultiBuffer request;
  buf::MergeBytes(request, buf::testing::AsBytes(std::string("GET")));
  ASSERT_TRUE(loop.Run(up.second->WriteMultiBuffer(std::move(request))));
  ASSERT_TRUE(up.second->Close());
  const net::Destination target{net::ParseAddress("1.2.3.4"), net::Port(80), net::Network::TCP};
  auto task = loop.Spawn((*h)->Process(requestContext(target), transport::Link{up.first, down.second}, dialer));
  loop.RunUntilIdle();
  ASSERT_EQ(dialer->servers.size(), 1u);
  const base::ConnPtr server = dialer->servers[0];
  // 900 ms of the 1 s grace have passed, so the answer below comes just in time.
  loop.Advance(std::chrono::milliseconds(900));
  auto hello = loop.Run(readSome(server, 5));
  ASSERT_TRUE(hello && *hello);
  // This single byte completes the pending dial; only then does the outbound send its header.
  ASSERT_TRUE(loop.Run(writeTo(server, "!")));
  // version, id, no addons, command, port, address type, IPv4 address; then the request.
  const std::string lead = std::string(1, '\0') + uuidBytes() + std::string(1, '\0');
  // Port 80 is 00 50 and the address type for IPv4 is 01. With the 18 leading bytes the header has
  // 26, so 29 are read together with "GET".
  const std::string header = lead + std::string("\x01\x00\x50\x01\x01\x02\x03\x04", 8);
  auto sent = loop.Run(readSome(server, header.size() + 3));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(*sent) << sent->error().Text();
  EXPECT_EQ(**sent, header + "GET");
  // The first two bytes are the response header, which the outbound strips: the application must
  // receive "200" alone.
  ASSERT_TRUE(loop.Run(writeTo(server, std::string("\x00\x00", 2) + "200")));
  auto answer = loop.Run(down.first->ReadMultiBuffer());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->mb.String(), "200");
  buf::ReleaseMulti(answer->mb);
  server->Close();
  loop.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(task.Done());
  auto closing = loop.Spawn((*h)->Close(std::chrono::seconds(1)));
  loop.RunUntilIdle();
  EXPECT_TRUE(closing.Done());
}

}  // namespace
}  // namespace vorn::vless::outbound

// An own main is needed for the registration, which makes the typed account messages readable to
// New before the first test runs.
int main(int argc, char** argv) {
  vorn::vless::outbound::RegisterAll();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
