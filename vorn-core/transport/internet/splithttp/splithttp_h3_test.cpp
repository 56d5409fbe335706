// Split-HTTP over HTTP/3: the registered dialer to our listener on loopback, in each mode.
#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/splithttp/client_h3.h"
#include "vorn-core/transport/internet/splithttp/dial.h"
#include "vorn-core/transport/internet/splithttp/splithttp.h"
#include "vorn-core/transport/internet/tls/config.h"

namespace vorn::internet::splithttp {
namespace {

namespace asio = boost::asio;
namespace ptls = platform::tls;
using base::testkit::RunCo;
using namespace std::chrono_literals;
using TlsConfig = ::vorn::transport::internet::tls::Config;

// The background context as a named object (no temporaries inside co_await expressions).
const base::Context& Bg() {
  // The static is built on the first call and lives until the program ends, so a coroutine may
  // hold a reference to it across its suspensions.
  static const base::Context c = base::Context::Background();
  return c;
}

// Sends back every byte with bit 5 flipped, so that an echo cannot pass for the data.
asio::awaitable<void> Shout(base::Context ctx, base::ConnPtr c) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await c->Read(ctx, buf);
    // A read error is the way out of the loop. The error itself is dropped, and the connection is
    // closed below whether reading or writing ended the echo.
    if (!n) break;
    // XOR with 0x20 alters a byte whatever its value: 'h' (0x68) comes back as 'H' (0x48), and
    // 0x05 as 0x25. For letters this swaps the case, which is why the tests that send lower-case
    // text expect upper case.
    for (size_t i = 0; i < *n; ++i) buf[i] = static_cast<uint8_t>(buf[i] ^ 0x20);
    // Only the n bytes just read go out; the rest of the buffer may still hold bytes of an
    // earlier, longer read.
    std::span<const uint8_t> out(buf.data(), *n);
    auto w = co_await c->Write(ctx, out);
    if (!w) break;
  }
  c->Close();
}

// Writes and reads at the same time, as a proxied connection does.
asio::awaitable<void> WriteAll(base::ConnPtr c, std::shared_ptr<const std::string> payload,
                               std::shared_ptr<base::Result<void>> out) {
  // Runs as a task beside its caller, so the payload and the result slot are shared pointers that
  // stay alive for as long as either side needs them.
  size_t off = 0;
  while (off < payload->size()) {
    // Pieces of at most 100000 bytes: a payload of 3000000 takes 30 writes, one of 300000 takes
    // three, and one of 5000 goes out in a single write.
    const size_t n = std::min<size_t>(100000, payload->size() - off);
    std::span<const uint8_t> part(reinterpret_cast<const uint8_t*>(payload->data()) + off, n);
    auto w = co_await c->Write(Bg(), part);
    if (!w) {
      *out = base::Fail(w.error());
      co_return;
    }
    // Write gives no byte count, so a success is taken to cover the whole piece.
    off += n;
  }
  *out = base::Ok();
}

// Dials, lets WriteAll send in the background and reads here until as many bytes have come back as
// were sent. Reading must not wait for the writer to finish: the server echoes while it reads, so
// with nobody taking the echo a large payload could fill the flow-control windows and stall both
// directions. The result is the raw echo, which the callers compare.
asio::awaitable<base::Result<std::string>> RoundTrip(net::Destination dest, MemoryStreamConfigPtr settings,
                                                     std::shared_ptr<const std::string> payload) {
  auto c = co_await internet::Dial(Bg(), dest, settings);
  if (!c) co_return base::Fail(c.error());
  // The slot starts out as a failure, so a writer that has not finished when the result is
  // examined counts as "not yet" and not as a success.
  auto wrote = std::make_shared<base::Result<void>>(base::Fail("not yet"));
  base::TaskGroup writer;
  writer.Spawn(WriteAll(*c, payload, wrote));
  std::string got;
  std::vector<uint8_t> buf(64 * 1024);
  // The last read may bring more than was missing. Nothing is cut off, so surplus bytes show up
  // when the callers compare the size or the whole value.
  while (got.size() < payload->size()) {
    auto n = co_await (*c)->Read(Bg(), buf);
    if (!n) co_return base::Fail(n.error());
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  // Gives the writer up to five seconds to end. What Close returns is ignored because the outcome
  // of the writes is taken from the shared slot.
  auto g = co_await writer.Close(5s);
  (void)g;
  if (!*wrote) co_return base::Fail(wrote->error());
  (*c)->Close();
  co_return got;
}

// The stream settings for the two ends of one test. They are separate objects, so a test can give
// QUIC parameters to one end alone.
struct Pair {
  MemoryStreamConfigPtr server, client;
};

// Builds both ends with "h3" as the sole next protocol, which is what makes DecideHTTPVersion
// answer "3". A non-empty placement also moves the upload data out of the request bodies.
Pair H3Settings(const std::string& mode, const std::string& placement = "") {
  // Made on the first call and then used by each later one, so the tests of one process share a
  // single certificate and key.
  static const auto leaf =
      *ptls::testkit::MakeCertificate({.common_name = "h3.test", .dns_names = {"h3.test"}}, nullptr);
  Config c;
  c.set_path("/h3");
  c.set_mode(mode);
  if (!placement.empty()) {
    // Payload in request headers or cookies: small posts, many of them.
    c.set_uplinkdataplacement(placement);
    c.set_uplinkdatakey("X-Data");
    // Equal ends turn the range into the fixed value 20000, so a payload of 300000 bytes needs at
    // least 15 posts.
    c.mutable_scmaxeachpostbytes()->set_from(20000);
    c.mutable_scmaxeachpostbytes()->set_to(20000);
    // A pause of at most one millisecond keeps the waits between that many posts from dominating
    // the running time.
    c.mutable_scminpostsintervalms()->set_from(0);
    c.mutable_scminpostsintervalms()->set_to(1);
  }
  auto server_tls = std::make_shared<TlsConfig>();
  auto* cert = server_tls->add_certificate();
  cert->set_certificate(leaf.cert_pem);
  cert->set_key(leaf.key_pem);
  server_tls->add_next_protocol("h3");
  auto client_tls = std::make_shared<TlsConfig>();
  client_tls->set_server_name("h3.test");
  // The certificate is made on the spot and this client pins nothing, so it has to be told to
  // accept it. The certificate test further down uses a pin instead.
  client_tls->set_allow_insecure(true);
  client_tls->add_next_protocol("h3");
  Pair p;
  auto server = std::make_shared<MemoryStreamConfig>();
  server->ProtocolName = "splithttp";
  server->ProtocolSettings = std::make_shared<Config>(c);
  server->SecuritySettings = server_tls;
  // The copy shares the server's ProtocolSettings object. A test that wants another Config on the
  // client must put in a new object, as the reuse test does; changing the shared one in place
  // would change the server too.
  auto client = std::make_shared<MemoryStreamConfig>(*server);
  client->SecuritySettings = client_tls;
  p.server = server;
  p.client = client;
  return p;
}

// One row of the mode test: what is configured, what ResolveMode must make of it, and how much
// data to send each way.
struct ModeCase {
  const char* name;
  const char* mode;  // as configured; "" resolves to packet-up under TLS
  const char* resolved;
  // When empty, H3Settings leaves the placement and the post limits at their defaults.
  const char* placement = "";
  size_t bytes = 3000000;
};

class SplitHttpH3 : public ::testing::TestWithParam<ModeCase> {};

// Two connections one after the other through the registered dialer: every byte checked
// both ways, and both connections' requests ride on one QUIC connection.
TEST_P(SplitHttpH3, BytesBothWaysOverOneQuicConnection) {
  const ModeCase& tc = GetParam();
  ASSERT_TRUE(RegisterAll());
  Pair s = H3Settings(tc.mode, tc.placement);
  // The cast gives a Config because H3Settings stores one there; both ends point to the same
  // object.
  const auto* cfg = dynamic_cast<const Config*>(s.client->ProtocolSettings.get());
  EXPECT_EQ(DecideHTTPVersion(s.client->SecuritySettings.get()), "3");
  EXPECT_EQ(ResolveMode(cfg->mode(), s.client->SecuritySettings.get(), false), tc.resolved);

  const uint16_t port = ptls::testkit::FreePort();
  base::TaskGroup group;
  // Shared with the handler, which notes the peer address of each joined connection for the checks
  // at the end.
  auto remotes = std::make_shared<std::vector<base::NetAddr>>();
  // The handler only starts the echo and returns. It refers to the group on this stack frame, so
  // the listener is closed at the end before the group is.
  ConnHandler h = [&group, remotes](base::ConnPtr conn) {
    remotes->push_back(conn->RemoteAddr());
    group.Spawn(Shout(group.ctx(), conn));
  };
  auto l = base::RunSync(ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), s.server, h));
  ASSERT_TRUE(l && *l) << (l && !*l ? l->error().Text() : "");
  EXPECT_EQ((**l)->Addr().network, "udp");
  EXPECT_EQ((**l)->Addr().port, port);

  // The destination says TCP, the kind of stream the caller wants, although the bytes travel over
  // UDP.
  net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  // The second round dials the same destination with the same settings pointer after the first
  // connection was closed, so it has to find the first round's client in the reuse table.
  for (int round = 0; round < 2; ++round) {
    auto payload = std::make_shared<std::string>(tc.bytes, '\0');
    // Byte i is i * 13 + 5 + round modulo 256: 5, 18, 31 in round 0 and 6, 19, 32 in round 1. As
    // 13 is odd, each run of 256 bytes holds all 256 values, and the shift by round keeps one
    // round's echo from passing for the other's.
    for (size_t i = 0; i < payload->size(); ++i) (*payload)[i] = static_cast<char>(i * 13 + 5 + round);
    auto got = RunCo(RoundTrip(dest, s.client, payload), 90000ms);
    // The outer value tells whether RunCo delivered a result, the inner one whether the round trip
    // succeeded. The outer has to be checked first, since the next line dereferences it. The other
    // tests follow the same pattern.
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().Text();
    ASSERT_EQ(got->value().size(), payload->size());
    // Stops at the first wrong byte, so a shifted echo gives one message and not millions.
    for (size_t i = 0; i < payload->size(); ++i) {
      if (got->value()[i] != static_cast<char>((*payload)[i] ^ 0x20)) {
        ADD_FAILURE() << "round " << round << " byte " << i;
        break;
      }
    }
  }
  // The reuse table keys HTTP/3 clients by the destination as UDP.
  net::Destination udp = dest;
  udp.Network = net::Network::UDP;
  // This has to yield the very client the two rounds used, because the dial count below is read
  // from it.
  auto shared = getHTTPClient(base::Context(), udp, s.client);
  auto h3 = std::dynamic_pointer_cast<H3DialerClient>(shared.client);
  ASSERT_TRUE(h3);
  // One dial covers both rounds, including the many posts of the packet-up rows.
  EXPECT_EQ(h3->Dials(), 1);
  EXPECT_FALSE(h3->IsClosed());
  // Both connections have given back their use of the entry by now, and the lookup above does not
  // count as a use.
  EXPECT_EQ(shared.entry->OpenUsage.load(), 0);
  // The joined connections carry the client's UDP address.
  ASSERT_EQ(remotes->size(), 2u);
  for (const auto& r : *remotes) {
    EXPECT_EQ(r.network, "udp");
    EXPECT_EQ(r.host, "127.0.0.1");
    EXPECT_NE(r.port, 0);
  }
  EXPECT_TRUE(base::testkit::Await((**l)->Close(std::chrono::seconds(5))));
  (void)group.CloseBlocking(5s);
}

// The last argument turns the row name into the test's suffix, so it must be unique and made of
// letters, digits or underscores. The header and cookie rows send 300000 bytes, a tenth of the
// default, because each of their posts is limited to 20000.
INSTANTIATE_TEST_SUITE_P(Modes, SplitHttpH3,
                         ::testing::Values(ModeCase{"StreamOne", "stream-one", "stream-one"},
                                           ModeCase{"StreamUp", "stream-up", "stream-up"},
                                           ModeCase{"PacketUp", "packet-up", "packet-up"},
                                           ModeCase{"AutoIsPacketUp", "", "packet-up"},
                                           ModeCase{"PacketUpInHeaders", "packet-up", "packet-up", "header", 300000},
                                           ModeCase{"PacketUpInCookies", "packet-up", "packet-up", "cookie", 300000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sends the message in one write and then waits for an echo of the same length. Writing before
// reading is enough for these few bytes; RoundTrip does both at once for large payloads. The
// message is taken by value so that the coroutine owns the bytes the span points to.
asio::awaitable<base::Result<std::string>> Exchange(base::ConnPtr c, std::string msg) {
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  auto w = co_await c->Write(Bg(), out);
  if (!w) co_return base::Fail(w.error());
  std::string got;
  std::vector<uint8_t> buf(1024);
  while (got.size() < msg.size()) {
    auto n = co_await c->Read(Bg(), buf);
    if (!n) co_return base::Fail(n.error());
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  co_return got;
}

// Talks, stays silent and talks again on one connection. The first exchange proves that the
// connection worked, so a failure of the second can be put down to the pause. Only the second echo
// is returned.
asio::awaitable<base::Result<std::string>> QuietThenTalk(net::Destination dest, MemoryStreamConfigPtr settings) {
  auto c = co_await internet::Dial(Bg(), dest, settings);
  if (!c) co_return base::Fail(c.error());
  auto first = co_await Exchange(*c, "before");
  if (!first) co_return first;
  // Twice the server's idle limit of 2 s, so without keep-alives the connection would be gone
  // before the second exchange.
  const base::Duration quiet = 4s;
  auto slept = co_await base::Sleep(Bg(), quiet);
  (void)slept;
  auto second = co_await Exchange(*c, "after");
  (*c)->Close();
  co_return second;
}

// The server closes QUIC connections idle for 2 s; the client's keep-alive of 1 s holds a
// connection that carries nothing for 4 s open (real time: the kernel's sockets).
TEST(SplitHttpH3KeepAlive, AQuietConnectionOutlivesTheIdleTimeout) {
  ASSERT_TRUE(RegisterAll());
  Pair s = H3Settings("stream-one");
  QuicParams server_q;
  // QUIC applies the smaller of the two ends' idle time-outs, so the server's 2 s bounds the
  // connection even though the client asks for no such limit.
  server_q.set_max_idle_timeout(2);
  s.server->QuicParams = std::make_shared<QuicParams>(server_q);
  QuicParams client_q;
  // One second is half the idle limit: packets at about 1, 2 and 3 s each restart the timer well
  // before it runs out.
  client_q.set_keep_alive_period(1);
  s.client->QuicParams = std::make_shared<QuicParams>(client_q);
  const uint16_t port = ptls::testkit::FreePort();
  base::TaskGroup group;
  ConnHandler h = [&group](base::ConnPtr conn) { group.Spawn(Shout(group.ctx(), conn)); };
  auto l = base::RunSync(ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), s.server, h));
  ASSERT_TRUE(l && *l);
  net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  auto got = RunCo(QuietThenTalk(dest, s.client), 60000ms);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  EXPECT_EQ(got->value(), "AFTER");
  EXPECT_TRUE(base::testkit::Await((**l)->Close(std::chrono::seconds(5))));
  (void)group.CloseBlocking(5s);
}

// Interleaves two connections: talk on the first, dial and talk on the second, then talk on the
// first again. The caller must allow one use per client, or both dials would share a client and
// nothing would be dropped.
asio::awaitable<base::Result<std::string>> OutlivesItsClient(net::Destination dest, MemoryStreamConfigPtr settings) {
  auto first = co_await internet::Dial(Bg(), dest, settings);
  if (!first) co_return base::Fail(first.error());
  auto a = co_await Exchange(*first, "one");
  if (!a) co_return a;
  // The entry may be chosen once: this dial drops it from the reuse table and makes another.
  auto second = co_await internet::Dial(Bg(), dest, settings);
  if (!second) co_return base::Fail(second.error());
  auto b = co_await Exchange(*second, "two");
  if (!b) co_return b;
  // The point of the test: the first connection speaks after its client has left the table. The
  // result is examined only after both connections are closed, so a failure here still closes
  // them.
  auto c = co_await Exchange(*first, "three");
  (*first)->Close();
  (*second)->Close();
  if (!c) co_return c;
  co_return *a + *b + *c;
}

// A connection whose client the reuse manager dropped goes on over that client's QUIC
// connection.
TEST(SplitHttpH3Reuse, AConnectionOutlivesItsDroppedClient) {
  ASSERT_TRUE(RegisterAll());
  Pair s = H3Settings("stream-one");
  // A copy is changed and put in the client's settings, because the original object is shared with
  // the server.
  auto cc = *dynamic_cast<const Config*>(s.client->ProtocolSettings.get());
  // Equal ends fix the limit at one use, so the second dial cannot pick the first client again.
  cc.mutable_xmux()->mutable_cmaxreusetimes()->set_from(1);
  cc.mutable_xmux()->mutable_cmaxreusetimes()->set_to(1);
  s.client->ProtocolSettings = std::make_shared<Config>(cc);
  const uint16_t port = ptls::testkit::FreePort();
  base::TaskGroup group;
  ConnHandler h = [&group](base::ConnPtr conn) { group.Spawn(Shout(group.ctx(), conn)); };
  auto l = base::RunSync(ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), s.server, h));
  ASSERT_TRUE(l && *l);
  net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  auto got = RunCo(OutlivesItsClient(dest, s.client), 60000ms);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  EXPECT_EQ(got->value(), "ONETWOTHREE");
  EXPECT_TRUE(base::testkit::Await((**l)->Close(std::chrono::seconds(5))));
  (void)group.CloseBlocking(5s);
}

// With hop ports the client's QUIC connection runs over the hopping socket (both ports lead
// to our one listener here, so no hop can lose it).
TEST(SplitHttpH3Hop, PortHoppingSocketCarriesTheConnection) {
  ASSERT_TRUE(RegisterAll());
  Pair s = H3Settings("stream-one");
  const uint16_t port = ptls::testkit::FreePort();
  QuicParams q;
  // The same port is entered twice, so the list has two entries to hop between and both reach the
  // listener.
  q.mutable_udp_hop()->add_ports(port);
  q.mutable_udp_hop()->add_ports(port);
  q.mutable_udp_hop()->set_interval_min(5);
  q.mutable_udp_hop()->set_interval_max(6);
  s.client->QuicParams = std::make_shared<QuicParams>(q);
  base::TaskGroup group;
  ConnHandler h = [&group](base::ConnPtr conn) { group.Spawn(Shout(group.ctx(), conn)); };
  auto l = base::RunSync(ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), s.server, h));
  ASSERT_TRUE(l && *l);
  // The configured port is what the hop list says, whatever the destination's port.
  net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(1), net::Network::TCP};
  auto payload = std::make_shared<std::string>(300000, 'h');
  // The destination names port 1, where this test has no listener, so a full echo shows that the
  // port came from the hop list.
  auto got = RunCo(RoundTrip(dest, s.client, payload), 60000ms);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  EXPECT_EQ(got->value(), std::string(payload->size(), 'H'));
  EXPECT_TRUE(base::testkit::Await((**l)->Close(std::chrono::seconds(5))));
  (void)group.CloseBlocking(5s);
}

// The QUIC settings the client and the server take from the QUIC parameters.
TEST(SplitHttpH3Settings, QuicParameters) {
  namespace quic = platform::quic;
  // Rows that expect a library default refer to it here, so the table follows the library. Plain
  // numbers stand for values that QuicOptionsFor sets itself or that a row passes in.
  const auto defaults = quic::ConnectionOptions::DefaultParams();
  // A row changes a fresh QuicParams through set, names the side and the xmux keep-alive, and
  // lists the connection options that must result.
  struct Row {
    const char* name;
    std::function<void(QuicParams&)> set;
    bool client;
    // It matters when the parameters give no keep-alive period: on the client 0 yields 10 s, while
    // 30 and -1 both yield none. In the "given values" row the period of 3 s wins over the 30.
    int64_t xmuxKeepAlive;
    uint64_t idle_ms, streams, conn_window, stream_window;
    quic::Duration keep_alive;
    // Zero is the result when no maximum window was given.
    uint64_t max_conn_window = 0, max_stream_window = 0;
  };
  const Row rows[] = {
      {"client defaults", [](QuicParams&) {}, true, 0, 300000, 0, defaults.initial_max_data,
       defaults.initial_max_stream_data_bidi_local, 10 * quic::kSecond},
      {"server defaults", [](QuicParams&) {}, false, 0, defaults.max_idle_timeout_ms, defaults.initial_max_streams_bidi,
       defaults.initial_max_data, defaults.initial_max_stream_data_bidi_local, 0},
      {"xmux keep-alive set", [](QuicParams&) {}, true, 30, 300000, 0, defaults.initial_max_data,
       defaults.initial_max_stream_data_bidi_local, 0},
      {"xmux keep-alive off", [](QuicParams&) {}, true, -1, 300000, 0, defaults.initial_max_data,
       defaults.initial_max_stream_data_bidi_local, 0},
      {"given values",
       [](QuicParams& q) {
         // Given in seconds and expected in milliseconds, so 7 becomes 7000. The window sizes pass
         // through as bytes: 1 << 20 is 1048576 and 1 << 16 is 65536.
         q.set_max_idle_timeout(7);
         q.set_keep_alive_period(3);
         q.set_max_incoming_streams(5);
         q.set_init_conn_receive_window(1 << 20);
         q.set_init_stream_receive_window(1 << 16);
         q.set_max_conn_receive_window(4 << 20);
         q.set_max_stream_receive_window(1 << 20);
       },
       true, 30, 7000, 5, 1 << 20, 1 << 16, 3 * quic::kSecond, 4 << 20, 1 << 20},
      {"given values on the server",
       [](QuicParams& q) {
         // No initial windows are given here, so those stay at the library's defaults while the
         // two maximum windows are still taken over.
         q.set_max_idle_timeout(7);
         q.set_max_incoming_streams(5);
         q.set_max_conn_receive_window(4 << 20);
         q.set_max_stream_receive_window(1 << 20);
       },
       false, 0, 7000, 5, defaults.initial_max_data, defaults.initial_max_stream_data_bidi_local, 0, 4 << 20, 1 << 20},
  };
  for (const Row& r : rows) {
    // A new object for each row, so that no row inherits what an earlier one set.
    QuicParams q;
    r.set(q);
    const auto o = QuicOptionsFor(&q, r.client, r.xmuxKeepAlive);
    EXPECT_EQ(o.connection.params.max_idle_timeout_ms, r.idle_ms) << r.name;
    EXPECT_EQ(o.connection.params.initial_max_streams_bidi, r.streams) << r.name;
    EXPECT_EQ(o.connection.params.initial_max_data, r.conn_window) << r.name;
    // The expected default is written through the bidi_local field but compared with bidi_remote,
    // so the default rows rely on the library giving both the same value.
    EXPECT_EQ(o.connection.params.initial_max_stream_data_bidi_remote, r.stream_window) << r.name;
    EXPECT_EQ(o.connection.keep_alive, r.keep_alive) << r.name;
    EXPECT_EQ(o.connection.conn_receive_window, r.max_conn_window) << r.name;
    EXPECT_EQ(o.connection.stream_receive_window, r.max_stream_window) << r.name;
  }
  // Absent parameters count as all zero.
  EXPECT_EQ(QuicOptionsFor(nullptr, true).connection.keep_alive, 10 * quic::kSecond);
}

// Makes one read and hands back its outcome. The bytes are thrown away, as the caller only asks
// whether the read failed.
asio::awaitable<base::Result<size_t>> ReadOnce(base::ConnPtr conn) {
  std::vector<uint8_t> buf(16);
  auto n = co_await conn->Read(Bg(), buf);
  co_return n;
}

// Nobody listens on the UDP port: the dial reports no error (the failure surfaces as a read
// error, as over HTTP/1.1 and HTTP/2), and the client is marked unfit for reuse.
TEST(SplitHttpH3Failures, NoServerFailsTheReadAndMarksTheClientClosed) {
  ASSERT_TRUE(RegisterAll());
  Pair s = H3Settings("stream-one");
  QuicParams qp;
  qp.set_max_idle_timeout(2);  // seconds: the handshake gives up after the idle time-out
  s.client->QuicParams = std::make_shared<QuicParams>(qp);
  // A free port is picked and no listener is started on it.
  const uint16_t port = ptls::testkit::FreePort();
  net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  net::Destination udp = dest;
  udp.Network = net::Network::UDP;
  // Fetched before the dial, so that the dial uses this same client. Holding the pointer also
  // keeps the object alive, so the comparison at the end cannot be misled by a new client at a
  // reused address.
  auto before = getHTTPClient(base::Context(), udp, s.client);
  auto c = base::RunSync(internet::Dial(base::Context(), dest, s.client));
  ASSERT_TRUE(c);
  ASSERT_TRUE(*c) << c->error().Text();
  auto read = RunCo(ReadOnce(**c), 60000ms);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_TRUE(before.client->IsClosed());
  // A closed client must not be handed out again, so the same lookup now has to return a different
  // one.
  auto after = getHTTPClient(base::Context(), udp, s.client);
  EXPECT_NE(after.client, before.client);
  (**c)->Close();
}

// The HTTP/3 listener chooses its certificate by the client's server name, as the TLS
// listeners do: two names on one port, and under reject_unknown_sni an unknown name is
// refused in the handshake (unrecognized_name).
asio::awaitable<void> NamesCase(base::NetAddr at, std::string name, std::shared_ptr<ptls::Bytes> seen,
                                std::shared_ptr<base::Result<void>> out) {
  // Port 0 lets the system choose a free local port, so the cases cannot collide.
  auto pc = base::ListenPacket("udp", "127.0.0.1:0");
  if (!pc) {
    *out = base::Fail(pc.error());
    co_return;
  }
  ptls::ClientConfig cc;
  cc.server_name = name;
  cc.verify.skip_builtin = true;
  // Takes the place of the built-in check: it notes the first certificate of the chain, which in
  // TLS is the server's own, and accepts it. If the handshake is refused before a certificate
  // arrives, seen stays empty.
  cc.verify.verify = [seen](const ptls::PeerInfo& info) -> base::Result<void> {
    if (!info.chain.empty()) *seen = info.chain[0];
    return base::Ok();
  };
  std::vector<std::string> alpn = {"h3"};
  // Makes a bare QUIC handshake without any HTTP request, which is enough to see which certificate
  // the listener picks.
  auto c = co_await platform::quic::Dial(Bg(), *pc, at, cc, alpn);
  if (!c) {
    *out = base::Fail(c.error());
    co_return;
  }
  (void)co_await (*c)->Close(2s);
  *out = base::Ok();
}

TEST(SplitHttpH3Certificates, EachNameGetsItsOwnCertificate) {
  ASSERT_TRUE(RegisterAll());
  const auto a = *ptls::testkit::MakeCertificate({.common_name = "a.test", .dns_names = {"a.test"}}, nullptr);
  // The DNS name is a wildcard, so x.b.test can only be matched through it and not by an exact
  // name.
  const auto b = *ptls::testkit::MakeCertificate({.common_name = "b.test", .dns_names = {"*.b.test"}}, nullptr);
  Pair s = H3Settings("stream-one");
  auto server_tls = std::make_shared<TlsConfig>();
  for (const auto* x : {&a, &b}) {
    auto* e = server_tls->add_certificate();
    e->set_certificate(x->cert_pem);
    e->set_key(x->key_pem);
    e->set_one_time_loading(true);
  }
  server_tls->set_reject_unknown_sni(true);
  server_tls->add_next_protocol("h3");
  // A copy with only the security settings replaced; the pair itself stays as it was for the later
  // steps.
  auto server = std::make_shared<MemoryStreamConfig>(*s.server);
  server->SecuritySettings = server_tls;

  const uint16_t port = ptls::testkit::FreePort();
  base::TaskGroup group;
  ConnHandler h = [&group](base::ConnPtr conn) { group.Spawn(Shout(group.ctx(), conn)); };
  auto l = base::RunSync(ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), server, h));
  ASSERT_TRUE(l && *l) << (l && !*l ? l->error().Text() : "");

  // A server name and the certificate it must bring.
  struct Case {
    std::string name;
    const ptls::testkit::Issued* want;  // null: refused
  };
  const Case cases[] = {{"a.test", &a}, {"x.b.test", &b}, {"other.test", nullptr}, {"", nullptr}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto seen = std::make_shared<ptls::Bytes>();
    auto out = std::make_shared<base::Result<void>>(base::Fail("not run"));
    ASSERT_TRUE(RunCo(NamesCase((**l)->Addr(), k.name, seen, out), 30000ms));
    if (k.want) {
      EXPECT_TRUE(*out) << out->error().Text();
      // Comparing the encoded certificates shows which of the two was sent; a successful handshake
      // alone would not.
      EXPECT_EQ(*seen, k.want->der);
    } else {
      ASSERT_FALSE(*out);
      // The crypto error of unrecognized_name (0x100 + 112).
      EXPECT_NE(out->error().Text().find("(code 368)"), std::string::npos) << out->error().Text();
      // The refusal has to come before any certificate is shown.
      EXPECT_TRUE(seen->empty());
    }
  }

  // Through the registered dialer: a client that pins b's certificate and names b gets
  // through, so the requests ride on b's handshake.
  auto client_tls = std::make_shared<TlsConfig>();
  client_tls->set_server_name("x.b.test");
  client_tls->add_next_protocol("h3");
  // The hash is taken over the same DER bytes that the handshake presents. This client does not
  // set allow_insecure, so the pin is what lets the certificate through, and a's certificate would
  // not match it.
  const auto pin = ::vorn::transport::internet::tls::GenerateCertHash(b.der);
  client_tls->add_pinned_peer_cert_sha256(std::string(pin.begin(), pin.end()));
  auto client = std::make_shared<MemoryStreamConfig>(*s.client);
  client->SecuritySettings = client_tls;
  net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  auto payload = std::make_shared<std::string>(5000, 'x');
  auto got = RunCo(RoundTrip(dest, client, payload), 60000ms);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  EXPECT_EQ(got->value(), std::string(5000, 'X'));

  EXPECT_TRUE(base::testkit::Await((**l)->Close(std::chrono::seconds(5))));
  (void)group.CloseBlocking(5s);

  // Settings for HTTP/3 without a certificate: no listener.
  auto bare_tls = std::make_shared<TlsConfig>();
  bare_tls->add_next_protocol("h3");
  auto bare = std::make_shared<MemoryStreamConfig>(*s.server);
  bare->SecuritySettings = bare_tls;
  // The outer result holds and the inner one fails: ListenXH itself reports the lack of a
  // certificate, so the mistake appears at start-up and not at the first handshake.
  auto none = base::RunSync(
      ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(ptls::testkit::FreePort()), bare, h));
  ASSERT_TRUE(none);
  ASSERT_FALSE(*none);
  EXPECT_NE(none->error().Text().find("no certificate in the TLS settings"), std::string::npos) << none->error().Text();
}

}  // namespace
}  // namespace vorn::internet::splithttp
