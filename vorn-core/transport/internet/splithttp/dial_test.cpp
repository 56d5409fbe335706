#include "vorn-core/transport/internet/splithttp/dial.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/splithttp/splithttp.h"
#include "vorn-core/transport/internet/tls/config.h"

namespace vorn::internet::splithttp {
namespace {

namespace asio = boost::asio;
namespace ptls = platform::tls;
using base::testkit::Loop;
using base::testkit::RunCo;
using namespace std::chrono_literals;

struct Posts {
  std::vector<std::pair<std::string, size_t>> seen;  // sequence text, payload size
  std::string data;
  std::vector<base::MonoTime> at;
  bool fail = false;
};

asio::awaitable<base::Result<void>> Record(std::shared_ptr<Posts> p, base::Clock* clock, std::string seq,
                                           std::string payload) {
  p->seen.emplace_back(seq, payload.size());
  p->at.push_back(clock->Now());
  p->data += payload;
  if (p->fail) co_return base::Fail("refused");
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> WriteAll(std::shared_ptr<PacketUploader> u, std::string data) {
  std::span<const uint8_t> s(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  auto r = co_await u->Write(base::Context(), s);
  co_return r;
}

TEST(SplitHttpUploader, BigUploadGoesAsNumberedPosts) {
  Loop loop;
  auto posts = std::make_shared<Posts>();
  base::Clock* clock = &loop.clock();
  PacketUploader::PostFn fn = [posts, clock](base::Context, std::string seq, std::string payload) {
    return Record(posts, clock, std::move(seq), std::move(payload));
  };
  auto u = std::make_shared<PacketUploader>(1000000, Range{30, 30}, fn, clock);
  auto run = loop.Spawn(PacketUploader::Run(base::Context(), u));
  std::string data(3000000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  auto w = loop.Spawn(WriteAll(u, data));
  for (int i = 0; i < 400 && !w.Done(); ++i) loop.Advance(30ms);
  ASSERT_TRUE(w.Done());
  u->Close();
  for (int i = 0; i < 20 && !run.Done(); ++i) loop.Advance(30ms);
  ASSERT_TRUE(run.Done());
  ASSERT_GE(posts->seen.size(), 3u);
  for (size_t i = 0; i < posts->seen.size(); ++i) {
    EXPECT_EQ(posts->seen[i].first, std::to_string(i));
    EXPECT_LE(posts->seen[i].second, 1000000u);
    if (i > 0) {
      EXPECT_GE(posts->at[i] - posts->at[i - 1], 30ms);
    }
  }
  EXPECT_EQ(posts->data, data);
}

TEST(SplitHttpUploader, NoWaitWithZeroLowerBoundAndFailedPostStopsWrites) {
  Loop loop;
  auto posts = std::make_shared<Posts>();
  base::Clock* clock = &loop.clock();
  PacketUploader::PostFn fn = [posts, clock](base::Context, std::string seq, std::string payload) {
    return Record(posts, clock, std::move(seq), std::move(payload));
  };
  auto u = std::make_shared<PacketUploader>(10, Range{0, 50}, fn, clock);
  auto run = loop.Spawn(PacketUploader::Run(base::Context(), u));
  auto w = loop.Run(WriteAll(u, "abcdefghijklmnopqrstuvwxyz"));
  ASSERT_TRUE(w && *w);
  loop.RunUntilIdle();
  EXPECT_EQ(posts->data, "abcdefghijklmnopqrstuvwxyz");  // no time passed: no waits
  posts->fail = true;
  auto w2 = loop.Run(WriteAll(u, "x"));
  loop.RunUntilIdle();
  EXPECT_TRUE(run.Done());
  auto w3 = loop.Run(WriteAll(u, "y"));
  ASSERT_TRUE(w3);
  EXPECT_FALSE(*w3);  // the failed post interrupted the pipe
}

asio::awaitable<base::Result<void>> PipeWrite(std::shared_ptr<SyncPipe> p, std::string data) {
  std::span<const uint8_t> s(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  auto r = co_await p->Write(base::Context(), s);
  co_return r;
}

asio::awaitable<base::Result<std::string>> PipeRead(std::shared_ptr<SyncPipe> p, size_t max) {
  std::vector<uint8_t> buf(max);
  auto n = co_await p->Read(base::Context(), buf);
  if (!n) co_return base::Fail(n.error());
  co_return std::string(reinterpret_cast<char*>(buf.data()), *n);
}

// A write returns only once the reader took all of it; the end comes after the last byte;
// once the reader gives up, writes fail with the closed-pipe error.
TEST(SplitHttpSyncPipe, WritesWaitForTheReader) {
  Loop loop;
  auto p = std::make_shared<SyncPipe>();
  auto w = loop.Spawn(PipeWrite(p, "abcdef"));
  loop.RunUntilIdle();
  EXPECT_FALSE(w.Done());
  auto r1 = loop.Run(PipeRead(p, 4));
  ASSERT_TRUE(r1 && *r1);
  EXPECT_EQ(**r1, "abcd");
  loop.RunUntilIdle();
  EXPECT_FALSE(w.Done());  // two bytes are still in the pipe
  auto r2 = loop.Run(PipeRead(p, 4));
  ASSERT_TRUE(r2 && *r2);
  EXPECT_EQ(**r2, "ef");
  loop.RunUntilIdle();
  ASSERT_TRUE(w.Done());
  auto written = w.Take();
  EXPECT_TRUE(written && *written);

  p->CloseWrite();
  auto end = loop.Run(PipeRead(p, 4));
  ASSERT_TRUE(end);
  ASSERT_FALSE(*end);
  EXPECT_TRUE(base::IsEndOfStream(end->error()));

  auto q = std::make_shared<SyncPipe>();
  auto pending = loop.Spawn(PipeWrite(q, "lost"));
  loop.RunUntilIdle();
  (void)q->Close();
  loop.RunUntilIdle();
  ASSERT_TRUE(pending.Done());
  auto failed = pending.Take();
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().Kind(), base::ErrorKind::kClosedPipe);
  auto later = loop.Run(PipeWrite(q, "x"));
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
}

// ---- through the dialer registry, to the server on loopback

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

asio::awaitable<base::Result<std::string>> RoundTrip(net::Destination dest, MemoryStreamConfigPtr settings,
                                                     std::string payload) {
  auto c = co_await internet::Dial(base::Context(), dest, settings);
  if (!c) co_return base::Fail(c.error());
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto w = co_await (*c)->Write(base::Context(), out);
  if (!w) co_return base::Fail(w.error());
  std::string got;
  std::vector<uint8_t> buf(64 * 1024);
  while (got.size() < payload.size()) {
    auto n = co_await (*c)->Read(base::Context(), buf);
    if (!n) co_return base::Fail(n.error());
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  (*c)->Close();
  co_return got;
}

TEST(SplitHttpDial, PacketUpOverHttp11OnLoopback) {
  ASSERT_TRUE(RegisterAll());
  Config c;
  c.set_path("/tunnel");
  auto settings = std::make_shared<MemoryStreamConfig>();
  settings->ProtocolName = "splithttp";
  settings->ProtocolSettings = std::make_shared<Config>(c);
  const uint16_t port = ptls::testkit::FreePort();
  base::TaskGroup group;
  ConnHandler h = [&group](base::ConnPtr conn) { group.Spawn(Shout(group.ctx(), conn)); };
  auto l = base::RunSync(ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), settings, h));
  ASSERT_TRUE(l && *l);
  net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  std::string payload(3000000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 1);
  auto got = RunCo(RoundTrip(dest, settings, payload), 60000ms);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  ASSERT_EQ(got->value().size(), payload.size());
  for (size_t i = 0; i < payload.size(); ++i) {
    if (got->value()[i] != static_cast<char>(payload[i] ^ 0x20)) {
      ADD_FAILURE() << "byte " << i;
      break;
    }
  }

  // Open uses: one per open connection, taken off once however often it is closed.
  auto conn = base::RunSync(internet::Dial(base::Context(), dest, settings));
  ASSERT_TRUE(conn && *conn);
  auto shared = getHTTPClient(base::Context(), dest, settings);
  EXPECT_EQ(shared.entry->OpenUsage.load(), 1);
  (**conn)->Close();
  (**conn)->Close();
  EXPECT_EQ(shared.entry->OpenUsage.load(), 0);
  EXPECT_TRUE(base::testkit::Await((**l)->Close(std::chrono::seconds(5))));
  (void)group.CloseBlocking(5s);
}

// Over TLS with "h2" by ALPN: HTTP version "2", packet-up, the posts through the HTTP/2 client.
TEST(SplitHttpDial, PacketUpOverTlsH2OnLoopback) {
  ASSERT_TRUE(RegisterAll());
  auto leaf = ptls::testkit::MakeCertificate({.common_name = "tls.test", .dns_names = {"tls.test"}}, nullptr);
  ASSERT_TRUE(leaf);
  using TlsConfig = ::vorn::transport::internet::tls::Config;
  auto server_tls = std::make_shared<TlsConfig>();
  auto* cert = server_tls->add_certificate();
  cert->set_certificate(leaf->cert_pem);
  cert->set_key(leaf->key_pem);
  server_tls->add_next_protocol("h2");
  server_tls->add_next_protocol("http/1.1");
  auto client_tls = std::make_shared<TlsConfig>();
  client_tls->set_server_name("tls.test");
  client_tls->set_allow_insecure(true);
  client_tls->add_next_protocol("h2");
  client_tls->add_next_protocol("http/1.1");
  EXPECT_EQ(DecideHTTPVersion(client_tls.get()), "2");

  Config c;
  c.set_path("/tls");
  auto server = std::make_shared<MemoryStreamConfig>();
  server->ProtocolName = "splithttp";
  server->ProtocolSettings = std::make_shared<Config>(c);
  server->SecuritySettings = server_tls;
  auto client = std::make_shared<MemoryStreamConfig>(*server);
  client->SecuritySettings = client_tls;

  const uint16_t port = ptls::testkit::FreePort();
  base::TaskGroup group;
  ConnHandler h = [&group](base::ConnPtr conn) { group.Spawn(Shout(group.ctx(), conn)); };
  auto l = base::RunSync(ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), server, h));
  ASSERT_TRUE(l && *l);
  net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  std::string payload(1500000, 'a');
  auto got = RunCo(RoundTrip(dest, client, payload), 60000ms);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  EXPECT_EQ(got->value(), std::string(payload.size(), 'A'));
  EXPECT_TRUE(base::testkit::Await((**l)->Close(std::chrono::seconds(5))));
  (void)group.CloseBlocking(5s);
}

// The stream modes through the registered dialer to our server: the uplink is one streamed
// request body (chunked over HTTP/1.1, DATA frames over HTTP/2), checked both ways.
struct StreamCase {
  const char* name;
  const char* mode;
  bool tls;  // TLS with "h2" by ALPN (HTTP/2), else plain HTTP/1.1
  size_t bytes;
};

class SplitHttpStreamDial : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SplitHttpStreamDial, BytesBothWays) {
  const StreamCase& tc = GetParam();
  ASSERT_TRUE(RegisterAll());
  Config c;
  c.set_path("/stream");
  c.set_mode(tc.mode);
  auto server = std::make_shared<MemoryStreamConfig>();
  server->ProtocolName = "splithttp";
  server->ProtocolSettings = std::make_shared<Config>(c);
  auto client = std::make_shared<MemoryStreamConfig>(*server);
  if (tc.tls) {
    auto leaf = ptls::testkit::MakeCertificate({.common_name = "tls.test", .dns_names = {"tls.test"}}, nullptr);
    ASSERT_TRUE(leaf);
    using TlsConfig = ::vorn::transport::internet::tls::Config;
    auto server_tls = std::make_shared<TlsConfig>();
    auto* cert = server_tls->add_certificate();
    cert->set_certificate(leaf->cert_pem);
    cert->set_key(leaf->key_pem);
    server_tls->add_next_protocol("h2");
    auto client_tls = std::make_shared<TlsConfig>();
    client_tls->set_server_name("tls.test");
    client_tls->set_allow_insecure(true);
    client_tls->add_next_protocol("h2");
    server->SecuritySettings = server_tls;
    client->SecuritySettings = client_tls;
  }
  const uint16_t port = ptls::testkit::FreePort();
  base::TaskGroup group;
  ConnHandler h = [&group](base::ConnPtr conn) { group.Spawn(Shout(group.ctx(), conn)); };
  auto l = base::RunSync(ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), server, h));
  ASSERT_TRUE(l && *l);
  net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  std::string payload(tc.bytes, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + 5);
  auto got = RunCo(RoundTrip(dest, client, payload), 60000ms);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  ASSERT_EQ(got->value().size(), payload.size());
  for (size_t i = 0; i < payload.size(); ++i) {
    if (got->value()[i] != static_cast<char>(payload[i] ^ 0x20)) {
      ADD_FAILURE() << "byte " << i;
      break;
    }
  }
  EXPECT_TRUE(base::testkit::Await((**l)->Close(std::chrono::seconds(5))));
  (void)group.CloseBlocking(5s);
}

INSTANTIATE_TEST_SUITE_P(Modes, SplitHttpStreamDial,
                         ::testing::Values(StreamCase{"StreamOneH2", "stream-one", true, 3000000},
                                           StreamCase{"StreamUpH2", "stream-up", true, 3000000},
                                           StreamCase{"StreamOneH1", "stream-one", false, 1000000},
                                           StreamCase{"StreamUpH1", "stream-up", false, 1000000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Separate download settings are refused at dial time, before any request is sent, under
// every security (REALITY would pick stream-up for them, TLS and none packet-up).
TEST(SplitHttpDial, DownloadSettingsAreRefused) {
  ASSERT_TRUE(RegisterAll());
  Config c;
  c.mutable_downloadsettings()->set_protocol_name("splithttp");
  auto settings = std::make_shared<MemoryStreamConfig>();
  settings->ProtocolName = "splithttp";
  settings->ProtocolSettings = std::make_shared<Config>(c);
  const uint16_t port = ptls::testkit::FreePort();  // nothing listens: no request may go out
  net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  auto r = base::RunSync(internet::Dial(base::Context(), dest, settings));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().Text().find("XHTTP downloadSettings are not supported yet"), std::string::npos)
      << r->error().Text();
}

}  // namespace
}  // namespace vorn::internet::splithttp
