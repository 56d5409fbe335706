/*
 * Exercises the UDP writer, the UDP reader and the client against connections held in memory, with
 * one case over a TCP loopback pair. Datagrams to be read are queued in DatagramConn::in, and
 * written ones collect in DatagramConn::sent, where the tests parse them back with
 * ParseUDPMessage. Client tests build a Request, whose two pipes form the link, and pass it to
 * Process with a dialer that returns a prepared connection. RunCo puts a result of its own around
 * the coroutine's result, so the outer one has to be checked before the inner one is read.
 */
#include "vorn-core/proxy/hysteria/outbound/outbound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/channel.h"
#include "base/task.h"
#include "base/testing/conn_conformance.h"
#include "base/testing/testing.h"
#include "platform/quic/session.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace base::testkit {
// The included conformance header declares a parameterized suite that is not instantiated here.
// Without this line GoogleTest would report that as a failure. The macro has to stand in the
// namespace of the suite.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConnConformance);
}

namespace vorn::hysteria::outbound {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

// A datagram connection that refuses datagrams above `limit` as too large and records
// the others; reads return the queued datagrams.
class DatagramConn final : public base::Conn {
 public:
  explicit DatagramConn(size_t limit = 1200) : limit_(limit) {}
  // An empty queue reads as end of stream, so a reader that skips more datagrams than a test
  // expects gets an error instead of waiting forever. A datagram larger than `buf` fails as a
  // whole and is gone from the queue, since datagrams are not split over two reads.
  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context&, std::span<uint8_t> buf) override {
    if (in.empty()) co_return base::Fail(base::Eof());
    Bytes d = std::move(in.front());
    in.erase(in.begin());
    if (d.size() > buf.size()) co_return base::Fail("short buffer");
    std::copy(d.begin(), d.end(), buf.begin());
    co_return d.size();
  }
  // A refused datagram is not recorded, so `sent` holds just what got through. The error carries
  // the limit as its payload, which is the size fragments have to fit.
  boost::asio::awaitable<base::Result<void>> Write(const base::Context&, std::span<const uint8_t> d) override {
    if (d.size() > limit_) {
      co_return base::Fail(base::Error::New("too large").WithPayload(platform::quic::DatagramTooLarge{limit_}));
    }
    sent.emplace_back(d.begin(), d.end());
    co_return base::Ok();
  }
  void Close() override { closed = true; }
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

  std::vector<Bytes> sent;
  std::vector<Bytes> in;
  bool closed = false;

 private:
  size_t limit_;
};

// Byte i is i * 7 modulo 256, a pattern that repeats every 256 bytes. Fragments of 1181 bytes do
// not line up with that period, so swapped or shifted fragments show up in a comparison. Without
// `to` the buffer has no destination of its own.
buf::Buffer Payload(size_t n, std::optional<net::Destination> to = std::nullopt) {
  buf::Buffer b = buf::NewWithSize(static_cast<int32_t>(n));
  for (size_t i = 0; i < n; ++i) (void)b.WriteByte(static_cast<uint8_t>(i * 7));
  b.UDP = to;
  return b;
}

TEST(UDPWriterTest, FragmentsWhatTheConnectionRefusesAndDropsWhatDoesNotFit) {
  auto conn = std::make_shared<DatagramConn>(1200);
  UDPWriter w(conn, "[::1]:5353");  // a 10-character address
  buf::MultiBuffer mb;
  mb.push_back(Payload(3000));
  mb.push_back(Payload(5000));  // over the 4096-byte buffer: dropped without error
  auto r = base::testkit::RunCo(w.WriteMultiBuffer(std::move(mb)));
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().Text() : "");
  ASSERT_EQ(conn->sent.size(), 3u);
  std::set<uint16_t> ids;
  Bytes joined;
  // The header takes 8 fixed bytes, 1 length byte and the 10 address characters, 19 together. A
  // 1200-byte datagram therefore holds 1181 payload bytes, and 3000 - 2 * 1181 = 638 are left for
  // the last fragment.
  const size_t sizes[] = {1181, 1181, 638};
  for (size_t i = 0; i < 3; ++i) {
    auto m = ParseUDPMessage(conn->sent[i]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->FragID, i);
    EXPECT_EQ(m->FragCount, 3);
    EXPECT_EQ(m->Addr, "[::1]:5353");
    EXPECT_EQ(m->Data.size(), sizes[i]);
    EXPECT_GE(m->PacketID, 1);
    ids.insert(m->PacketID);
    joined.insert(joined.end(), m->Data.begin(), m->Data.end());
  }
  // The receiver gathers fragments by packet ID, so the three must share one; a second ID would
  // make it drop what it has gathered so far.
  EXPECT_EQ(ids.size(), 1u);
  const buf::Buffer want = Payload(3000);
  EXPECT_EQ(joined, Bytes(want.Bytes().begin(), want.Bytes().end()));
}

// Both payloads fit one datagram, so the datagrams sent correspond to the buffers one to one and
// in order. The first buffer has no destination and falls back to the writer's address.
TEST(UDPWriterTest, EachBufferGoesToItsOwnDestinationElseTheDefault) {
  auto conn = std::make_shared<DatagramConn>();
  UDPWriter w(conn, "127.0.0.1:53");
  buf::MultiBuffer mb;
  mb.push_back(Payload(10));
  mb.push_back(Payload(10, net::Destination{net::ParseAddress("127.0.0.2"), net::Port(99), net::Network::UDP}));
  auto r = base::testkit::RunCo(w.WriteMultiBuffer(std::move(mb)));
  ASSERT_TRUE(r && *r);
  ASSERT_EQ(conn->sent.size(), 2u);
  EXPECT_EQ(ParseUDPMessage(conn->sent[0])->Addr, "127.0.0.1:53");
  EXPECT_EQ(ParseUDPMessage(conn->sent[1])->Addr, "127.0.0.2:99");
  EXPECT_EQ(ParseUDPMessage(conn->sent[1])->FragCount, 1);
}

// Serializes into a vector of exactly the message's size. Serialize does not write the first four
// bytes, so the session ID stays zero here.
Bytes Datagram(UDPMessage m) {
  Bytes out(m.Size());
  EXPECT_EQ(m.Serialize(out), static_cast<int>(out.size()));
  return out;
}

// The fragment with index 1 arrives first and opens the assembly, and index 0 completes it. The
// payload must still come out in index order, not in order of arrival.
TEST(UDPReaderTest, ReassemblesReversedFragmentsAndSkipsMalformedDatagrams) {
  auto conn = std::make_shared<DatagramConn>();
  UDPMessage whole;
  whole.PacketID = 77;
  whole.FragCount = 1;
  whole.Addr = "127.0.0.9:5000";
  whole.SetData(Bytes(2000, 0));
  for (size_t i = 0; i < 2000; ++i) const_cast<uint8_t&>(whole.Data[i]) = static_cast<uint8_t>(i);
  auto frags = FragUDPMessage(whole, 1200);
  // The 14-character address makes a 23-byte header, so a fragment carries 1177 bytes and 2000
  // splits into 1177 + 823.
  ASSERT_EQ(frags.size(), 2u);
  conn->in.push_back({1, 2, 3});  // too short for a header
  conn->in.push_back(Datagram(frags[1]));
  conn->in.push_back(Datagram(frags[0]));
  UDPReader r(conn);
  auto got = base::testkit::RunCo(r.ReadMultiBuffer());
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->err) << got->err->Text();
  ASSERT_EQ(got->mb.size(), 1u);
  const auto& b = got->mb[0];
  ASSERT_EQ(b.Len(), 2000);
  EXPECT_EQ(Bytes(b.Bytes().begin(), b.Bytes().end()), Bytes(whole.Data.begin(), whole.Data.end()));
  ASSERT_TRUE(b.UDP);
  EXPECT_EQ(b.UDP->NetAddr(), "127.0.0.9:5000");
  buf::ReleaseMulti(got->mb);
}

// A reassembled message larger than a standard buffer is delivered whole; one larger than
// any UDP datagram can carry is dropped, with a log line, and the next one is read.
TEST(UDPReaderTest, ReassembledMessagesAreDeliveredWholeOrDropped) {
  // Returns the expected payload and its serialized fragments. The `i >> 8` term changes the
  // pattern from one 256-byte block to the next, so exchanged blocks would be noticed. With the
  // 23-byte header a fragment carries 4096 - 23 = 4073 bytes: 20000 bytes need 5 fragments, 70000
  // need 18 and 5000 need 2.
  auto fragmented = [](uint16_t id, size_t n) {
    UDPMessage m;
    m.PacketID = id;
    m.Addr = "127.0.0.9:5000";
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    m.SetData(std::move(data));
    std::vector<Bytes> out;
    for (const auto& f : FragUDPMessage(m, static_cast<int>(kUDPBufferSize))) out.push_back(Datagram(f));
    return std::pair{std::vector<uint8_t>(m.Data.begin(), m.Data.end()), out};
  };
  auto [big, bigFrags] = fragmented(11, 20000);
  auto [huge, hugeFrags] = fragmented(12, 70000);
  auto [small, smallFrags] = fragmented(13, 5000);
  ASSERT_FALSE(bigFrags.empty());
  ASSERT_FALSE(hugeFrags.empty());
  auto conn = std::make_shared<DatagramConn>();
  // The fragments are queued message after message because the defragger holds one assembly at a
  // time; interleaved packet IDs would keep resetting it. The distinct IDs 11, 12 and 13 keep the
  // messages apart.
  for (auto* frags : {&bigFrags, &hugeFrags, &smallFrags})
    conn->in.insert(conn->in.end(), frags->begin(), frags->end());
  UDPReader r(conn);
  log::testing::LogCapture logs;
  // Two reads have to cover three messages. 70000 is above kMaxUDPPayload, which is 65527, so the
  // second read passes over that message and returns the 5000-byte one.
  for (const auto* want : {&big, &small}) {
    auto got = base::testkit::RunCo(r.ReadMultiBuffer());
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->err) << got->err->Text();
    ASSERT_EQ(got->mb.size(), 1u);
    EXPECT_EQ(static_cast<size_t>(got->mb[0].Len()), want->size());
    EXPECT_EQ(Bytes(got->mb[0].Bytes().begin(), got->mb[0].Bytes().end()), *want);
    buf::ReleaseMulti(got->mb);
  }
  // An empty queue shows that the oversized message was consumed during the second read, not left
  // for a later one.
  EXPECT_TRUE(conn->in.empty());
  bool logged = false;
  for (const auto& l : logs.Lines()) logged = logged || l.find("70000") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(UDPReaderTest, FirstWholeMessageSkipsMalformedAndUnaddressableOnes) {
  auto conn = std::make_shared<DatagramConn>();
  // Builds an unfragmented message whose address is taken as given, even when it cannot be parsed
  // as a destination.
  auto message = [](std::string addr, size_t n) {
    UDPMessage m;
    m.FragCount = 1;
    m.Addr = std::move(addr);
    m.SetData(Bytes(n, 0x42));
    return m;
  };
  // The datagram starts with 8 + 1 + 12 header bytes and 1 payload byte, 22 in total. After the
  // pop 21 remain, one short of what ParseUDPMessage demands, so it is refused for its message
  // length.
  Bytes noPayload = Datagram(message("127.0.0.1:53", 1));
  noPayload.pop_back();                                  // the address ends the datagram
  conn->in.push_back(noPayload);                         // malformed: skipped
  conn->in.push_back(Datagram(message("nonsense", 5)));  // no port: skipped
  // The header is 21 bytes here, so a fragment holds 1179 payload bytes and 2000 splits into 1179
  // + 821.
  UDPMessage big = message("127.0.0.1:53", 2000);
  big.PacketID = 9;
  auto frags = FragUDPMessage(big, 1200);
  conn->in.push_back(Datagram(frags[0]));  // incomplete until its second fragment
  conn->in.push_back(Datagram(frags[1]));
  std::vector<uint8_t> buf(kUDPBufferSize);
  Defragger df;
  log::testing::LogCapture logs;
  auto r = base::testkit::RunCo(ReadUDPMessage(base::Context(), *conn, buf, df));
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << (*r).error().Text();
  EXPECT_EQ((*r)->first.size(), 2000u);
  EXPECT_EQ((*r)->second.String(), "udp:127.0.0.1:53");
  EXPECT_TRUE(conn->in.empty());
  bool logged = false;
  for (const auto& l : logs.Lines()) logged = logged || l.find("nonsense ParseDestination err ") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Hands out one prepared connection.
class OneConnDialer final : public internet::Dialer {
 public:
  explicit OneConnDialer(base::ConnPtr c) : c_(std::move(c)) {}
  std::optional<net::Address> DestIpAddress() override { return std::nullopt; }
  // Returns the same connection however often it is called. The count lets a test prove that a
  // request was turned down before dialling.
  boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context, net::Destination) override {
    ++dials;
    co_return c_;
  }
  void SetOutboundGateway(const base::Context&, session::Outbound&) override {}
  int dials = 0;

 private:
  base::ConnPtr c_;
};

proxy::hysteria::ClientConfig Config() {
  proxy::hysteria::ClientConfig c;
  c.set_version(2);
  c.mutable_server()->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  c.mutable_server()->set_port(443);
  return c;
}

// One proxied request seen from the caller. The client gets `upR` and `downW` through Link, while
// the test keeps `upW` and `downR` to act as the application. `ob` stays reachable so that a test
// can read what Process stored in it.
struct Request {
  std::shared_ptr<pipe::Reader> upR;
  std::shared_ptr<pipe::Writer> upW;
  std::shared_ptr<pipe::Reader> downR;
  std::shared_ptr<pipe::Writer> downW;
  std::shared_ptr<session::Outbound> ob = std::make_shared<session::Outbound>();
  base::Context ctx;
  explicit Request(net::Destination target) {
    std::tie(upR, upW) = pipe::New();
    std::tie(downR, downW) = pipe::New();
    ob->Target = target;
    ctx = session::ContextWithOutbounds(base::Context(), {ob});
  }
  transport::Link Link() const { return {upR, downW}; }
};

// Takes its arguments by value, so the coroutine frame keeps the client and the dialer alive for
// as long as Process runs, even when the task is spawned and outlives the expression that started
// it.
boost::asio::awaitable<base::Result<void>> RunProcess(std::shared_ptr<Client> c, base::Context ctx,
                                                      transport::Link link, std::shared_ptr<internet::Dialer> d) {
  auto r = co_await c->Process(ctx, link, d);
  co_return r;
}

TEST(ClientTest, ConfigurationAndRequestRefusals) {
  auto none = NewClient(base::Context(), proxy::hysteria::ClientConfig());
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), HasSubstr("no target server found"));
  auto client = NewClient(base::Context(), Config());
  ASSERT_TRUE(client);

  // No target network: nothing is dialled.
  auto conn = std::make_shared<DatagramConn>();
  auto d = std::make_shared<OneConnDialer>(conn);
  Request noTarget{net::Destination{}};
  auto r = base::testkit::RunCo(RunProcess(*client, noTarget.ctx, noTarget.Link(), d));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_THAT(r->error().Text(), HasSubstr("target not specified"));
  EXPECT_EQ(d->dials, 0);

  // UDP over a connection that is no UDP session: refused and closed.
  Request udp{net::Destination{net::ParseAddress("127.0.0.1"), net::Port(53), net::Network::UDP}};
  // The dialer still holds the plain DatagramConn, so the dial succeeds and the refusal comes from
  // the check of the connection's kind. Process must then close the connection itself, which the
  // test sees in `closed`.
  auto u = base::testkit::RunCo(RunProcess(*client, udp.ctx, udp.Link(), d));
  ASSERT_TRUE(u);
  ASSERT_FALSE(*u);
  EXPECT_THAT(u->error().Text(), HasSubstr("udp requires hysteria udp transport"));
  EXPECT_TRUE(conn->closed);
  EXPECT_EQ(udp.ob->Name, "hysteria");
  EXPECT_EQ(udp.ob->CanSpliceCopy.Load(), 3);
}

// A proxy stream whose server has accepted the request and then stays silent.
class SilentStream final : public base::Conn {
 public:
  SilentStream() {
    const Bytes ok = {0x00, 0x00, 0x00};  // accepted, no message, no padding
    in_ = ok;
  }
  // Hands out the prepared answer one byte per call, which also makes the client collect the
  // response from short reads. After that it waits on a channel nobody sends to, so a read ends
  // just through cancellation of its context or through Close.
  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override {
    if (!in_.empty()) {
      buf[0] = in_.front();
      in_.erase(in_.begin());
      co_return size_t{1};
    }
    auto r = co_await never_.Receive(ctx);
    if (!r) co_return base::Fail(r.error());
    co_return size_t{0};
  }
  boost::asio::awaitable<base::Result<void>> Write(const base::Context&, std::span<const uint8_t>) override {
    co_return base::Ok();
  }
  void Close() override { never_.Close(); }
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(std::optional<base::MonoTime>) override {}
  void SetWriteDeadline(std::optional<base::MonoTime>) override {}

 private:
  Bytes in_;
  base::Channel<int> never_{1};
};

// Runs the same relay twice. Without the timeout-only mark, cancelling the caller ends Process;
// with it, the relay goes on until the idle timer fires.
TEST(ClientTest, TimeoutOnlyRelayOutlivesTheCallerButNotTheIdleTimer) {
  for (bool timeoutOnly : {false, true}) {
    base::testkit::Loop loop;
    // The client gets the loop's clock, so Advance moves its idle timer and the test does not wait
    // for real minutes.
    auto client = *NewClient(base::Context(), Config(), loop.clock());
    auto d = std::make_shared<OneConnDialer>(std::make_shared<SilentStream>());
    Request req{net::Destination{net::ParseAddress("127.0.0.1"), net::Port(80), net::Network::TCP}};
    auto [caller, cancel] = base::WithCancel(session::ContextWithTimeoutOnly(req.ctx, timeoutOnly));
    auto t = loop.Spawn(RunProcess(client, caller, req.Link(), d));
    // Lets the request and its response pass first, so that the cancellation below hits a running
    // relay rather than the handshake.
    loop.RunUntilIdle();
    ASSERT_FALSE(t.Done());
    cancel();
    loop.RunUntilIdle();
    EXPECT_EQ(t.Done(), !timeoutOnly) << timeoutOnly;
    if (timeoutOnly) {
      // The idle timer (300 s at level 0) expires between one and two periods of silence.
      loop.Advance(std::chrono::seconds(299));
      EXPECT_FALSE(t.Done());
      // 299 + 302 = 601 seconds have now passed, more than two periods of 300, so the timer must
      // have expired wherever its check fell.
      loop.Advance(std::chrono::seconds(302));
      EXPECT_TRUE(t.Done());
    }
    (void)common::Close(req.upW);
    (void)common::Close(req.downW);
    // Gives coroutines still waiting on the pipes a chance to finish before the loop is destroyed.
    loop.RunUntilIdle();
  }
}

// The server's side of one proxy stream: reads the request, answers with `ok`/`message`.
boost::asio::awaitable<base::Result<std::string>> Answer(base::ConnPtr c, bool ok, std::string message) {
  const base::Context ctx;
  auto addr = co_await ReadTCPRequest(ctx, *c);
  if (!addr) co_return base::Fail(addr.error());
  auto w = co_await WriteTCPResponse(ctx, *c, ok, message);
  if (!w) co_return base::Fail(w.error());
  co_return *addr;
}

// The checks here are EXPECT with explicit conditions because the ASSERT macros contain a plain
// `return`, which a coroutine does not allow.
boost::asio::awaitable<void> RefusedCase() {
  auto pair = co_await base::testkit::TcpLoopbackPair();
  EXPECT_TRUE(pair);
  if (!pair) co_return;
  auto client = *NewClient(base::Context(), Config());
  auto d = std::make_shared<OneConnDialer>(pair->a);
  Request req{net::Destination{net::ParseAddress("example.com"), net::Port(443), net::Network::TCP}};
  // The server side has to be running before Process is awaited, since Process waits for the
  // answer and would otherwise not return.
  auto server = base::Spawn(Answer(pair->b, false, "blocked"));
  auto r = co_await client->Process(req.ctx, req.Link(), d);
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_THAT(r.error().Text(), HasSubstr("blocked"));
  }
  // The server read the address before it answered, so this also proves that the request carried
  // the domain name unresolved and with its port.
  auto addr = co_await server.Wait(base::Context());
  EXPECT_TRUE(addr && *addr);
  if (addr && *addr) {
    EXPECT_EQ(**addr, "example.com:443");
  }
  // The download failed: the link's writer was not closed, so a write still goes in.
  buf::MultiBuffer mb;
  mb.push_back(Payload(4));
  auto w = co_await req.downW->WriteMultiBuffer(std::move(mb));
  EXPECT_TRUE(w);
  // The upload still waits for the link; ending the link ends it.
  (void)common::Close(req.upW);
  (void)common::Close(req.downW);
  pair->b->Close();
  // Leaves the upload time to notice the closed link before the loop ends.
  co_await base::Sleep(base::Context(), std::chrono::milliseconds(50));
}

TEST(ClientTest, RefusedRequestFailsWithTheServersMessage) { base::testkit::RunCo(RefusedCase()); }

}  // namespace
}  // namespace vorn::hysteria::outbound
