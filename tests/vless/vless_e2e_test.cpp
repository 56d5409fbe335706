// VLESS end to end on loopback: a test inbound dials through a core instance whose default
// outbound is VLESS over the "tcp" transport (raw, TLS or REALITY); the VLESS test server
// carries the request to a TLS 1.3 echo target (or a real DNS server for UDP); the inbound
// runs its own TLS client over the core's connection and checks every byte that comes back.
#include <gtest/gtest.h>

#include <thread>

#include "base/conn.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "platform/tls/crypto.h"
#include "platform/tls/verify.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_ca.h"
#include "tests/fixtures/vless_core.h"
#include "tests/fixtures/vless_server.h"
#include "vorn-core/app/dispatcher/default.h"
#include "vorn-core/app/proxyman/inbound/handler.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/core/testing/fakes.h"
#include "vorn-core/proxy/dokodemo/dokodemo.h"
#include "vorn-core/proxy/vless/outbound/outbound.h"
#include "vorn-core/transport/internet/reality/reality.h"
#include "vorn-core/transport/internet/tcp/tcp.h"
#include "vorn-core/transport/internet/tls/conn.h"

namespace vorn {
namespace {

namespace asio = boost::asio;
namespace fx = tests::fixtures;
namespace ttls = transport::internet::tls;

// The one user id of these tests: coreTo and DoorVlessCore give it to the client side and the
// server options carry it too, so both ends agree on the user.
constexpr char kUUID[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Bytes to send each way. The variable must hold a plain decimal number, since std::stoull throws
// on text it can't parse; without it the size is 256 << 20 = 268435456 bytes. The door test caps
// the result further.
size_t transferBytes() {
  if (const char* s = std::getenv("TOV_VLESS_E2E_BYTES")) return std::stoull(s);
  return size_t{256} << 20;
}

void registerOnce() {
  // The static local makes the registration run once per process, however many tests call this;
  // later calls only look at the stored result.
  static const bool done = [] {
    core::testing::RegisterTestCreators();
    proxyman::outbound::RegisterAll();
    vless::outbound::RegisterAll();
    return internet::tcp::RegisterAll().has_value();
  }();
  ASSERT_TRUE(done);
}

// The outer security of the "tcp" transport: none when `security` is null.
std::optional<internet::StreamConfig> streamWith(const google::protobuf::Message* security) {
  // With no value here coreTo leaves the sender settings out, so the outbound keeps its default
  // stream settings.
  if (!security) return std::nullopt;
  internet::StreamConfig s;
  s.set_protocol_name("tcp");
  *s.add_security_settings() = *serial::ToTypedMessage(security);
  // The type name is taken from the same message that was just packed into the settings, so the
  // two can't disagree.
  s.set_security_type(serial::GetMessageType(*security));
  return s;
}

// TLS to the test server, trusting only the test CA.
ttls::Config outerTlsSettings(const fx::TestCA& ca) {
  ttls::Config c;
  c.set_server_name("localhost");
  // With the system roots off, the CA added below is the only root given. The server's certificate
  // must come from that CA and carry the name "localhost", as the ones that Peers issues do.
  c.set_disable_system_root(true);
  auto* cert = c.add_certificate();
  cert->set_certificate(ca.CertPem());
  cert->set_usage(transport::internet::tls::Certificate::AUTHORITY_VERIFY);
  return c;
}

// A REALITY key pair and short id with the settings of both sides.
struct RealityKeys {
  // Both sides must come from one object: each construction draws a new private key, and the
  // client's public key fits only the server settings made beside it. The server name and the
  // two-byte short id also have to be the same on both sides.
  internet::reality::Config server, client;
  RealityKeys() {
    platform::tls::Bytes priv(32);
    platform::tls::SystemRandom(priv);
    const platform::tls::Bytes pub = *platform::tls::X25519PublicKey(priv);
    server.set_dest("127.0.0.1:9");
    server.add_server_names("real.test");
    server.set_private_key(std::string(priv.begin(), priv.end()));
    server.add_short_ids("\x5e\x11");
    client.set_server_name("real.test");
    client.set_public_key(std::string(pub.begin(), pub.end()));
    client.set_short_id("\x5e\x11");
  }
};

// The settings of the inner TLS session, which runs inside the VLESS connection and ends at the
// echo server. It is separate from the outer TLS of outerTlsSettings, though the same test CA
// vouches for both.
ttls::TlsConfigPtr clientTls(const fx::TestCA& ca) {
  ttls::Config c;
  c.set_server_name("localhost");
  auto t = ttls::GetTLSConfig(c);
  t->RootCAs = *platform::tls::TrustStore::FromPem(ca.CertPem());
  return t;
}

std::shared_ptr<core::Instance> coreTo(uint16_t serverPort, const std::string& flow, const std::string& encryption,
                                       const std::optional<internet::StreamConfig>& stream = std::nullopt) {
  proxy::vless::Account a;
  a.set_id(kUUID);
  a.set_flow(flow);
  a.set_encryption(encryption);
  proxy::vless::outbound::Config vc;
  auto* v = vc.mutable_vnext();
  // The address is four raw bytes, not text. The explicit length is needed because the literal
  // holds zero bytes: without it the string would stop after the first byte, 0x7f.
  v->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  v->set_port(serverPort);
  *v->mutable_user()->mutable_account() = *serial::ToTypedMessage(&a);

  core::Config config;
  core::testing::AddApp(config, core::testing::Feature("dispatcher", "dispatcher"));
  app::proxyman::OutboundConfig oc;
  core::testing::AddApp(config, oc);
  auto* out = config.add_outbound();
  out->set_tag("vless");
  *out->mutable_proxy_settings() = *serial::ToTypedMessage(&vc);
  // Sender settings exist only when there is outer security.
  if (stream) {
    app::proxyman::SenderConfig sender;
    *sender.mutable_stream_settings() = *stream;
    *out->mutable_sender_settings() = *serial::ToTypedMessage(&sender);
  }
  auto inst = core::New(config);
  EXPECT_TRUE(inst) << inst.error().Text();
  if (!inst) return nullptr;
  EXPECT_TRUE((*inst)->Start());
  return *inst;
}

// Writes the pattern's bytes from offset `sent` up to `total`.
asio::awaitable<base::Result<void>> writeAll(base::ConnPtr c, size_t total, size_t sent = 0) {
  // Size and seed must match the `chunk` the echo functions hand to readChecked; with another
  // pattern the check would report a difference although the transfer was right.
  const std::string chunk = buf::testing::Pattern(64 * 1024, 3);
  while (sent < total) {
    // The stream repeats the chunk, so an offset maps to its remainder. Starting at sent = 1000,
    // `at` is 1000 and n is at most 65536 - 1000 = 64536; the next write then begins at the
    // chunk's start. The second limit, total - sent, cuts the last write short.
    const size_t at = sent % chunk.size();
    const size_t n = std::min(chunk.size() - at, total - sent);
    const std::span<const uint8_t> part(reinterpret_cast<const uint8_t*>(chunk.data()) + at, n);
    auto w = co_await c->Write(base::Context(), part);
    if (!w) co_return w;
    // A write that succeeds is counted as having taken the whole part.
    sent += n;
  }
  co_return base::Ok();
}

// Reads until `got` reaches `until`, checking every byte against the pattern.
asio::awaitable<base::Result<void>> readChecked(base::ConnPtr c, std::vector<uint8_t>& b, const std::string& chunk,
                                                size_t& got, size_t until) {
  // `got` belongs to the caller and keeps its value between calls, so a second call goes on where
  // the first one stopped. `b` is only scratch space whose size bounds one read.
  const base::Context ctx;
  while (got < until) {
    // A read isn't cut at `until`. Surplus bytes are checked and counted as well, so an echo that
    // returns too much can show up as a `got` above the total in the test's last comparison.
    auto n = co_await c->Read(ctx, b);
    if (!n) co_return base::Fail(n.error());
    for (size_t i = 0; i < *n; ++i) {
      // Position in the whole stream decides the expected byte: with got = 65536 and i = 5 the
      // index is 65541 % 65536 = 5. The cast to char matters where char is signed, since a uint8_t
      // of 128 or more would never equal a negative char.
      if (static_cast<char>(b[i]) != chunk[(got + i) % chunk.size()]) {
        co_return base::Fail(base::Errorf("byte %d differs", static_cast<int>(got + i)));
      }
    }
    got += *n;
  }
  co_return base::Ok();
}

// Through the core to the TLS echo target: `total` bytes out and back, checked.
asio::awaitable<base::Result<size_t>> echoThroughCore(std::shared_ptr<core::Instance> v, uint16_t echoPort,
                                                      ttls::TlsConfigPtr innerTls, size_t total) {
  const base::Context ctx;
  const net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(echoPort), net::Network::TCP};
  // The core's connection carries the VLESS request; the TLS client below treats it as a plain
  // socket and speaks through it to the echo server.
  auto conn = co_await core::Dial(ctx, v, dest);
  if (!conn) co_return base::Fail(conn.error());
  auto inner = ttls::Client(*conn, innerTls);
  auto h = co_await inner->HandshakeContext(ctx);
  if (!h) co_return base::Fail(h.error());
  base::ConnPtr c = inner;
  const std::string chunk = buf::testing::Pattern(64 * 1024, 3);
  std::vector<uint8_t> b(64 * 1024);
  size_t got = 0;
  // A first small message and its echo before the bulk: the first records then travel
  // alone, as an interactive client's do (the door test below sends the bulk at once).
  const size_t first = std::min<size_t>(1000, total);
  auto firstWrite = co_await writeAll(c, first);
  if (!firstWrite) co_return base::Fail(firstWrite.error());
  auto echoed = co_await readChecked(c, b, chunk, got, first);
  if (!echoed) co_return base::Fail(echoed.error());
  // Writing and reading must run side by side. If the whole bulk were written first, unread echo
  // data would fill the buffers along the path and the writes would stall. The writer starts at
  // offset `first`, just as `got` already stands there.
  auto writer = base::Spawn(writeAll(c, total, first));
  auto back = co_await readChecked(c, b, chunk, got, total);
  if (!back) co_return base::Fail(back.error());
  // The writer is joined before Close so that closing can't cut off a write. Two results follow:
  // `w` tells whether the wait worked, `*w` what writeAll itself returned.
  auto w = co_await writer.Wait(ctx);
  c->Close();
  if (!w) co_return base::Fail(w.error());
  if (!*w) co_return base::Fail(w->error());
  co_return got;
}

// The far ends that the tests share: one CA, one certificate issued for both the inner echo server
// and the outer TLS server, and the running echo server. The contexts are raw pointers that this
// struct owns.
struct Peers {
  fx::TestCA ca;
  SSL_CTX* echoCtx = nullptr;
  SSL_CTX* serverCtx = nullptr;
  std::unique_ptr<fx::TlsEchoServer> echo;
  Peers() {
    const auto cert = ca.Issue({"localhost", "127.0.0.1"});
    echoCtx = fx::NewTls13ServerContext(cert.cert_pem, cert.key_pem, "TLS_AES_128_GCM_SHA256");
    serverCtx = fx::NewTls13ServerContext(cert.cert_pem, cert.key_pem);
    auto e = fx::TlsEchoServer::Start(echoCtx);
    EXPECT_TRUE(e);
    echo = std::move(*e);
  }
  ~Peers() {
    // The echo server has to go before the context it was started with. Left to member destruction
    // it would outlive the context, because members are destroyed after this body has run.
    echo.reset();
    SSL_CTX_free(echoCtx);
    SSL_CTX_free(serverCtx);
  }
};

enum class Outer { kNone, kTls, kReality };

// `outer` picks the security under VLESS, `encryption` turns on VLESS's own encryption, and
// `direct` says whether both directions are expected to end up on the raw socket. In the table
// below `direct` is true just for the cases with the vision flow.
struct Case {
  std::string name;
  std::string flow;
  Outer outer;
  bool encryption;
  bool direct;
};

class VlessE2E : public ::testing::TestWithParam<Case> {};

TEST_P(VlessE2E, BulkTransferIsCheckedEndToEnd) {
  registerOnce();
  const Case c = GetParam();
  Peers peers;
  fx::VlessServerOptions so;
  so.uuid = kUUID;
  RealityKeys reality;
  std::optional<internet::StreamConfig> stream;
  const ttls::Config tlsSettings = outerTlsSettings(peers.ca);
  // Each branch sets both sides together: the server's security and the client's stream settings.
  // For kNone neither is set and VLESS runs on the bare connection.
  if (c.outer == Outer::kTls) {
    so.security = fx::TlsSecurity(peers.serverCtx);
    stream = streamWith(&tlsSettings);
  } else if (c.outer == Outer::kReality) {
    auto sc = internet::reality::GetREALITYConfig(reality.server);
    ASSERT_TRUE(sc) << sc.error().Text();
    so.security = fx::RealitySecurity(*sc);
    stream = streamWith(&reality.client);
  }
  std::string encryption;
  if (c.encryption) {
    // The server's key object comes first because the client's encryption setting is its public
    // key text, which coreTo needs when it builds the account.
    so.encryption = std::make_shared<fx::EncryptionServer>();
    encryption = so.encryption->PublicKeyText();
  }
  auto server = fx::VlessServer::Start(so);
  ASSERT_TRUE(server);
  // The capture must be in place before the transfer, as the direct-copy line searched for below
  // is logged while data flows.
  log::testing::LogCapture logs;
  auto v = coreTo((*server)->Port(), c.flow, encryption, stream);
  ASSERT_TRUE(v);
  const size_t total = transferBytes();
  auto got =
      base::testkit::RunCo(echoThroughCore(v, peers.echo->Port(), clientTls(peers.ca), total), std::chrono::minutes(5));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  EXPECT_EQ(**got, total);
  // The request ends on the client's idle timers; then the server sees its connection go.
  EXPECT_TRUE(base::testkit::Eventually([&] { return (*server)->active.load() == 0; }));
  EXPECT_TRUE(base::testkit::Await(v->Close()));
  (*server)->Close();
  // One request means that the whole bulk travelled over a single VLESS connection. Command 1 is
  // TCP in the VLESS header.
  EXPECT_EQ((*server)->requests.load(), 1);
  EXPECT_EQ((*server)->lastCommand.load(), 1);
  if (c.direct) {
    EXPECT_EQ((*server)->visionRequests.load(), 1);
    // The client's writer switched (the server read the raw socket) and the server's writer
    // switched (the client's reader moved to the raw socket and its copy to the direct copy).
    EXPECT_EQ((*server)->uplinkDirect.load(), 1);
    EXPECT_EQ((*server)->downlinkDirect.load(), 1);
    // The server's counters can't show what the client's copy loop did, so its log line is the
    // evidence; one matching line is enough.
    bool clientDirect = false;
    for (const auto& l : logs.Lines())
      clientDirect = clientDirect || l.find("CopyRawConn (maybe) readv") != std::string::npos;
    EXPECT_TRUE(clientDirect);
  } else {
    // Without the vision flow neither direction may leave the outer layer, so a count above zero
    // here would mean a wrong switch.
    EXPECT_EQ((*server)->uplinkDirect.load(), 0);
    EXPECT_EQ((*server)->downlinkDirect.load(), 0);
  }
}

// The last argument turns a case's name into the test's name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Flows, VlessE2E,
                         ::testing::Values(Case{"VisionOverTls", vless::kXRV, Outer::kTls, false, true},
                                           Case{"NoFlowOverTls", "", Outer::kTls, false, false},
                                           Case{"VisionOverReality", vless::kXRV, Outer::kReality, false, true},
                                           Case{"NoFlowOverReality", "", Outer::kReality, false, false},
                                           Case{"EncryptionWithoutFlow", "", Outer::kNone, true, false}),
                         [](const auto& info) { return info.param.name; });

// TLS through the door to the echo target, `total` bytes out and back, checked; the bulk
// starts at once, so the reads on both sides of the flow end anywhere inside records.
asio::awaitable<base::Result<size_t>> echoThroughDoor(uint16_t doorPort, ttls::TlsConfigPtr innerTls, size_t total) {
  const base::Context ctx;
  // An ordinary TCP dial: nothing here names the echo target. The door's own settings send the
  // connection there, so the data passes the core's inbound as well as its outbound.
  auto conn = co_await base::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(doorPort));
  if (!conn) co_return base::Fail(conn.error());
  auto inner = ttls::Client(*conn, innerTls);
  auto h = co_await inner->HandshakeContext(ctx);
  if (!h) co_return base::Fail(h.error());
  base::ConnPtr c = inner;
  const std::string chunk = buf::testing::Pattern(64 * 1024, 3);
  std::vector<uint8_t> b(64 * 1024);
  size_t got = 0;
  // The writer begins at offset 0, its default, and `got` starts at 0 to match.
  auto writer = base::Spawn(writeAll(c, total));
  auto back = co_await readChecked(c, b, chunk, got, total);
  if (!back) co_return base::Fail(back.error());
  auto w = co_await writer.Wait(ctx);
  c->Close();
  if (!w) co_return base::Fail(w.error());
  if (!*w) co_return base::Fail(w->error());
  co_return got;
}

// A TCP inbound hands the flow whatever its reads got: both directions still end padding
// where a whole record ends and go direct, and every byte comes back.
TEST(VlessE2EDoor, BulkThroughTheDoorGoesDirectBothWays) {
  registerOnce();
  // Only this test needs an inbound and the dispatcher, so they are registered here and not in
  // registerOnce. The static again keeps it to once per process.
  static const bool inbound = [] {
    proxyman::inbound::RegisterAll();
    dispatcher::RegisterAll();
    return dokodemo::RegisterAll().has_value();
  }();
  ASSERT_TRUE(inbound);
  Peers peers;
  RealityKeys reality;
  fx::VlessServerOptions so;
  so.uuid = kUUID;
  auto sc = internet::reality::GetREALITYConfig(reality.server);
  ASSERT_TRUE(sc) << sc.error().Text();
  so.security = fx::RealitySecurity(*sc);
  auto server = fx::VlessServer::Start(so);
  ASSERT_TRUE(server);
  // The port is picked before the core exists because the door's settings must contain it, and the
  // test dials the same number later.
  auto doorPort = fx::FreePort("127.0.0.1");
  ASSERT_TRUE(doorPort);
  // streamWith returns no value only for a null message, so the dereference holds here.
  auto made = fx::DoorVlessCore((*server)->Port(), kUUID, vless::kXRV, *streamWith(&reality.client), *doorPort,
                                peers.echo->Port());
  ASSERT_TRUE(made) << made.error().Text();
  auto v = *made;
  // echoThroughDoor dials once and gives up on an error, so the door must be listening first.
  ASSERT_TRUE(fx::WaitForListener("127.0.0.1", *doorPort));
  // At most 32 MiB: the default of 256 MiB is cut to 33554432 bytes, while a smaller size from the
  // environment, such as 1000, is kept.
  const size_t total = std::min<size_t>(transferBytes(), size_t{32} << 20);
  auto got = base::testkit::RunCo(echoThroughDoor(*doorPort, clientTls(peers.ca), total), std::chrono::minutes(5));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  EXPECT_EQ(**got, total);
  EXPECT_TRUE(
      base::testkit::Eventually([&] { return (*server)->active.load() == 0; }, std::chrono::milliseconds(15000)));
  EXPECT_TRUE(base::testkit::Await(v->Close()));
  (*server)->Close();
  // The same evidence as in the cases with the flow above: one vision request, and one switch to
  // the raw socket in each direction.
  EXPECT_EQ((*server)->visionRequests.load(), 1);
  EXPECT_EQ((*server)->uplinkDirect.load(), 1);
  EXPECT_EQ((*server)->downlinkDirect.load(), 1);
}

// A DNS query for example.test A.
std::vector<uint8_t> dnsQuery() {
  // The first two bytes are the query's id, which the test expects back at the start of the
  // answer.
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  for (const char* label : {"example", "test"}) {
    // A DNS name is a row of labels, each led by its length: 7 and "example", then 4 and "test",
    // which makes 13 bytes.
    q.push_back(static_cast<uint8_t>(std::strlen(label)));
    q.insert(q.end(), label, label + std::strlen(label));
  }
  // The first zero ends the name; the record type and the class follow as two-byte numbers. The
  // query is then 12 + 13 + 5 = 30 bytes long.
  q.insert(q.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  return q;
}

asio::awaitable<base::Result<std::vector<uint8_t>>> dnsThroughCore(std::shared_ptr<core::Instance> v, std::string ip) {
  const base::Context ctx;
  const net::Destination dest{net::ParseAddress(ip), net::Port(53), net::Network::UDP};
  auto conn = co_await core::Dial(ctx, v, dest);
  if (!conn) co_return base::Fail(conn.error());
  const auto q = dnsQuery();
  std::vector<uint8_t> b(2048);
  // UDP may lose a datagram, so the same query is sent again after each read that fails: up to 20
  // tries of 500 ms, about 10 seconds. A failed write ends the attempts at once. A late answer to
  // an earlier try serves as well, since the queries are identical.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto w = co_await (*conn)->Write(ctx, q);
    if (!w) co_return base::Fail(w.error());
    // The limit covers this one read. The outer `ctx` has none and stays usable for the next
    // write; the second member of the pair is called after the read to release the timer.
    auto timed = base::WithTimeout(ctx, std::chrono::milliseconds(500));
    const base::Context rctx = timed.first;
    auto n = co_await (*conn)->Read(rctx, b);
    timed.second();
    if (n) {
      // Cutting the buffer to the datagram's length matters to the test, which takes the address
      // from the last four bytes; otherwise it would read unused buffer space.
      b.resize(*n);
      (*conn)->Close();
      co_return b;
    }
  }
  (*conn)->Close();
  co_return base::Fail("no answer");
}

TEST(VlessE2EUdp, DnsQueryGoesAsCommandTwoToARealResolver) {
  // The destination must be port 53, because UDP to another port arrives as a different command,
  // as UdpToAnotherPortGoesAsXudp shows. Listening on so low a port is what needs root.
  if (!fx::HaveProgram("dnsmasq") || geteuid() != 0) GTEST_SKIP() << "needs dnsmasq and root";
  registerOnce();
  // With --bind-interfaces dnsmasq listens on this loopback address alone, so it doesn't collide
  // with a resolver bound to port 53 of 127.0.0.1.
  const std::string ip = "127.0.83.53";
  // dnsmasq answers from its own --address rule and asks no upstream server, so the expected
  // address is fixed and no network is needed.
  auto dns = fx::Process::Start({"dnsmasq", "--no-daemon", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                 "--bind-interfaces", "--listen-address=" + ip, "--port=53", "--user=root",
                                 "--pid-file", "--address=/example.test/10.1.2.3"});
  ASSERT_TRUE(dns);
  ASSERT_TRUE(fx::WaitForListener(ip, 53));
  fx::VlessServerOptions so;
  so.uuid = kUUID;
  auto server = fx::VlessServer::Start(so);
  ASSERT_TRUE(server);
  auto v = coreTo((*server)->Port(), "", "");
  ASSERT_TRUE(v);
  auto got = base::testkit::RunCo(dnsThroughCore(v, ip));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  const std::vector<uint8_t>& answer = **got;
  // This guards the accesses below: indexes 0 and 1, and the step back of four bytes from the end.
  ASSERT_GE(answer.size(), 16u);
  EXPECT_EQ(answer[0], 0x12);
  EXPECT_EQ(answer[1], 0x34);
  // The address is the data of the A record, and it closes the message when no further record
  // follows.
  const std::vector<uint8_t> addr(answer.end() - 4, answer.end());
  EXPECT_EQ(addr, (std::vector<uint8_t>{10, 1, 2, 3}));
  EXPECT_TRUE(base::testkit::Await(v->Close()));
  (*server)->Close();
  // Command 2 is UDP in the VLESS header. The packet count is a lower bound because a slow first
  // answer leads to repeated queries.
  EXPECT_EQ((*server)->lastCommand.load(), 2);
  EXPECT_GE((*server)->udpPackets.load(), 1);
}

// Tries only the inner handshake, whose first message is also the first data through the flow. A
// handshake that succeeds returns 0, a success value, which makes the test's EXPECT_FALSE fail.
asio::awaitable<base::Result<size_t>> failsAfterFirstData(std::shared_ptr<core::Instance> v, uint16_t echoPort,
                                                          ttls::TlsConfigPtr innerTls) {
  const base::Context ctx;
  const net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(echoPort), net::Network::TCP};
  auto conn = co_await core::Dial(ctx, v, dest);
  if (!conn) co_return base::Fail(conn.error());
  auto inner = ttls::Client(*conn, innerTls);
  auto h = co_await inner->HandshakeContext(ctx);
  // Closed before the result is looked at, so the connection is given up on failure too and the
  // server's active count can fall to zero.
  inner->Close();
  if (!h) co_return base::Fail(h.error());
  co_return size_t{0};
}

TEST(VlessE2EVision, OuterTls12IsRefusedAfterTheFirstData) {
  registerOnce();
  Peers peers;
  // The certificate comes from the CA the client trusts and carries the name it asks for, so the
  // outer handshake passes and the refusal comes from the TLS version.
  const auto cert = peers.ca.Issue({"localhost"});
  SSL_CTX* tls12 = fx::NewTls12ServerContext(cert.cert_pem, cert.key_pem);
  fx::VlessServerOptions so;
  so.uuid = kUUID;
  so.security = fx::TlsSecurity(tls12);
  auto server = fx::VlessServer::Start(so);
  ASSERT_TRUE(server);
  log::testing::LogCapture logs;
  const ttls::Config tlsSettings = outerTlsSettings(peers.ca);
  auto v = coreTo((*server)->Port(), vless::kXRV, "", streamWith(&tlsSettings));
  ASSERT_TRUE(v);
  auto got = base::testkit::RunCo(failsAfterFirstData(v, peers.echo->Port(), clientTls(peers.ca)));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);  // the inner handshake never completes
  // The log is polled because the line may be written a little after the inner handshake has
  // failed. 771 is 0x0303 (3 * 256 + 3), the number TLS 1.2 has on the wire.
  EXPECT_TRUE(base::testkit::Eventually([&] {
    for (const auto& l : logs.Lines()) {
      if (l.find("failed to use vorn-flow-vision, found outer tls version 771") != std::string::npos) return true;
    }
    return false;
  }));
  // The header and the first data had left: the server sees the request (it may still be
  // reading it when the client gives up).
  EXPECT_TRUE(base::testkit::Eventually([&] { return (*server)->visionRequests.load() == 1; }));
  EXPECT_TRUE(base::testkit::Eventually([&] { return (*server)->active.load() == 0; }));
  EXPECT_TRUE(base::testkit::Await(v->Close()));
  (*server)->Close();
  // Peers frees only its own two contexts, so this one is freed here, after the server that uses
  // it has been closed.
  SSL_CTX_free(tls12);
}

// Sends each datagram back to the address it came from. The loop ends when a read or a write
// fails, which is how closing the socket at the end of the test stops it.
asio::awaitable<void> udpEcho(base::Context ctx, base::PacketConnPtr pc) {
  std::vector<uint8_t> b(2048);
  for (;;) {
    auto n = co_await pc->ReadFrom(ctx, b);
    if (!n) co_return;
    const std::span<const uint8_t> d(b.data(), n->n);
    auto w = co_await pc->WriteTo(ctx, d, n->from);
    if (!w) co_return;
  }
}

asio::awaitable<base::Result<std::string>> udpThroughCore(std::shared_ptr<core::Instance> v, uint16_t port) {
  const base::Context ctx;
  const net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::UDP};
  auto conn = co_await core::Dial(ctx, v, dest);
  if (!conn) co_return base::Fail(conn.error());
  const std::string ping = "datagram through xudp";
  const std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(ping.data()), ping.size());
  std::vector<uint8_t> b(2048);
  // The same retry as in dnsThroughCore. Every attempt sends the same text, so the echo of an
  // earlier one is an equally good answer.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto w = co_await (*conn)->Write(ctx, p);
    if (!w) co_return base::Fail(w.error());
    auto timed = base::WithTimeout(ctx, std::chrono::milliseconds(500));
    const base::Context rctx = timed.first;
    auto n = co_await (*conn)->Read(rctx, b);
    timed.second();
    if (n) {
      (*conn)->Close();
      // Only the bytes received are returned; the whole 2048-byte buffer would never equal the
      // text that was sent.
      co_return std::string(b.begin(), b.begin() + static_cast<ptrdiff_t>(*n));
    }
  }
  (*conn)->Close();
  co_return base::Fail("no answer");
}

TEST(VlessE2EUdp, UdpToAnotherPortGoesAsXudp) {
  registerOnce();
  // Port 0 lets the system choose a free port, which LocalAddr reports for the dial below. The
  // socket is bound before the core dials, so the first datagram has somewhere to go.
  auto pc = base::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc);
  base::TaskGroup echo;
  echo.Spawn(udpEcho(echo.ctx(), *pc));
  fx::VlessServerOptions so;
  so.uuid = kUUID;
  auto server = fx::VlessServer::Start(so);
  ASSERT_TRUE(server);
  auto v = coreTo((*server)->Port(), "", "");
  ASSERT_TRUE(v);
  auto got = base::testkit::RunCo(udpThroughCore(v, (*pc)->LocalAddr().port));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  EXPECT_EQ(**got, "datagram through xudp");
  EXPECT_TRUE(base::testkit::Await(v->Close()));
  (*server)->Close();
  // Command 3 is the VLESS mux command, which carries the XUDP frames. This test and the DNS one
  // both dial UDP through a core built the same way; the destination port is what differs.
  EXPECT_EQ((*server)->lastCommand.load(), 3);
  EXPECT_GE((*server)->udpPackets.load(), 1);
  (*pc)->Close();
  // The socket is closed first so that a pending ReadFrom fails and udpEcho can return within the
  // two seconds allowed.
  EXPECT_TRUE(echo.CloseBlocking(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace vorn
