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

// Sends back every byte with bit 5 flipped, so that an echo cannot pass for the data.
asio::awaitable<void> Shout(base::Context ctx, base::ConnPtr c) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await c->Read(ctx, buf);
    if (!n) break;
    for (size_t i = 0; i < *n; ++i) buf[i] = static_cast<uint8_t>(buf[i] ^ 0x20);
    std::span<const uint8_t> out(buf.data(), *n);
    auto w = co_await c->Write(ctx, out);
    if (!w) break;
  }
  c->Close();
}

// Writes and reads at the same time, as a proxied connection does.
asio::awaitable<void> WriteAll(base::ConnPtr c, std::shared_ptr<const std::string> payload,
                               std::shared_ptr<base::Result<void>> out) {
  size_t off = 0;
  while (off < payload->size()) {
    const size_t n = std::min<size_t>(100000, payload->size() - off);
    std::span<const uint8_t> part(reinterpret_cast<const uint8_t*>(payload->data()) + off, n);
    auto w = co_await c->Write(base::Context(), part);
    if (!w) {
      *out = base::Fail(w.error());
      co_return;
    }
    off += n;
  }
  *out = base::Ok();
}

asio::awaitable<base::Result<std::string>> RoundTrip(net::Destination dest, MemoryStreamConfigPtr settings,
                                                     std::shared_ptr<const std::string> payload) {
  auto c = co_await internet::Dial(base::Context(), dest, settings);
  if (!c) co_return base::Fail(c.error());
  auto wrote = std::make_shared<base::Result<void>>(base::Fail("not yet"));
  base::TaskGroup writer;
  writer.Spawn(WriteAll(*c, payload, wrote));
  std::string got;
  std::vector<uint8_t> buf(64 * 1024);
  while (got.size() < payload->size()) {
    auto n = co_await (*c)->Read(base::Context(), buf);
    if (!n) co_return base::Fail(n.error());
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  auto g = co_await writer.Close(5s);
  (void)g;
  if (!*wrote) co_return base::Fail(wrote->error());
  (*c)->Close();
  co_return got;
}

struct Pair {
  MemoryStreamConfigPtr server, client;
};

Pair H3Settings(const std::string& mode) {
  static const auto leaf =
      *ptls::testkit::MakeCertificate({.common_name = "h3.test", .dns_names = {"h3.test"}}, nullptr);
  Config c;
  c.set_path("/h3");
  c.set_mode(mode);
  auto server_tls = std::make_shared<TlsConfig>();
  auto* cert = server_tls->add_certificate();
  cert->set_certificate(leaf.cert_pem);
  cert->set_key(leaf.key_pem);
  server_tls->add_next_protocol("h3");
  auto client_tls = std::make_shared<TlsConfig>();
  client_tls->set_server_name("h3.test");
  client_tls->set_allow_insecure(true);
  client_tls->add_next_protocol("h3");
  Pair p;
  auto server = std::make_shared<MemoryStreamConfig>();
  server->ProtocolName = "splithttp";
  server->ProtocolSettings = std::make_shared<Config>(c);
  server->SecuritySettings = server_tls;
  auto client = std::make_shared<MemoryStreamConfig>(*server);
  client->SecuritySettings = client_tls;
  p.server = server;
  p.client = client;
  return p;
}

struct ModeCase {
  const char* name;
  const char* mode;  // as configured; "" resolves to packet-up under TLS
  const char* resolved;
};

class SplitHttpH3 : public ::testing::TestWithParam<ModeCase> {};

// Two connections one after the other through the registered dialer: every byte checked
// both ways, and both connections' requests ride on one QUIC connection.
TEST_P(SplitHttpH3, BytesBothWaysOverOneQuicConnection) {
  const ModeCase& tc = GetParam();
  ASSERT_TRUE(RegisterAll());
  Pair s = H3Settings(tc.mode);
  const auto* cfg = dynamic_cast<const Config*>(s.client->ProtocolSettings.get());
  EXPECT_EQ(DecideHTTPVersion(s.client->SecuritySettings.get()), "3");
  EXPECT_EQ(ResolveMode(cfg->mode(), s.client->SecuritySettings.get(), false), tc.resolved);

  const uint16_t port = ptls::testkit::FreePort();
  base::TaskGroup group;
  ConnHandler h = [&group](base::ConnPtr conn) { group.Spawn(Shout(group.ctx(), conn)); };
  auto l = base::RunSync(ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), s.server, h));
  ASSERT_TRUE(l && *l) << (l && !*l ? l->error().Text() : "");
  EXPECT_EQ((**l)->Addr().network, "udp");
  EXPECT_EQ((**l)->Addr().port, port);

  net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  for (int round = 0; round < 2; ++round) {
    auto payload = std::make_shared<std::string>(3000000, '\0');
    for (size_t i = 0; i < payload->size(); ++i) (*payload)[i] = static_cast<char>(i * 13 + 5 + round);
    auto got = RunCo(RoundTrip(dest, s.client, payload), 90000ms);
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().Text();
    ASSERT_EQ(got->value().size(), payload->size());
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
  auto shared = getHTTPClient(base::Context(), udp, s.client);
  auto h3 = std::dynamic_pointer_cast<H3DialerClient>(shared.client);
  ASSERT_TRUE(h3);
  EXPECT_EQ(h3->Dials(), 1);
  EXPECT_FALSE(h3->IsClosed());
  EXPECT_EQ(shared.entry->OpenUsage.load(), 0);
  (void)(**l)->Close();
  (void)group.CloseBlocking(5s);
}

INSTANTIATE_TEST_SUITE_P(Modes, SplitHttpH3,
                         ::testing::Values(ModeCase{"StreamOne", "stream-one", "stream-one"},
                                           ModeCase{"StreamUp", "stream-up", "stream-up"},
                                           ModeCase{"PacketUp", "packet-up", "packet-up"},
                                           ModeCase{"AutoIsPacketUp", "", "packet-up"}),
                         [](const auto& info) { return std::string(info.param.name); });

asio::awaitable<base::Result<size_t>> ReadOnce(base::ConnPtr conn) {
  std::vector<uint8_t> buf(16);
  auto n = co_await conn->Read(base::Context(), buf);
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
  const uint16_t port = ptls::testkit::FreePort();
  net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  net::Destination udp = dest;
  udp.Network = net::Network::UDP;
  auto before = getHTTPClient(base::Context(), udp, s.client);
  auto c = base::RunSync(internet::Dial(base::Context(), dest, s.client));
  ASSERT_TRUE(c);
  ASSERT_TRUE(*c) << c->error().Text();
  auto read = RunCo(ReadOnce(**c), 60000ms);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_TRUE(before.client->IsClosed());
  auto after = getHTTPClient(base::Context(), udp, s.client);
  EXPECT_NE(after.client, before.client);
  (**c)->Close();
}

}  // namespace
}  // namespace vorn::internet::splithttp
