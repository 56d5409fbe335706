#include "vorn-core/transport/internet/splithttp/dial.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "base/testing/testing.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/common/net/config.h"
#include "vorn-core/common/serial/typed_message.h"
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

// Every post on Record, each waited for until it is written.
PacketUploader::NextFn Recorder(std::shared_ptr<Posts> posts, base::Clock* clock) {
  return [posts, clock] {
    PacketUploader::Next n;
    n.post = [posts, clock](base::Context, std::string seq, std::string payload, std::shared_ptr<base::Event>) {
      return Record(posts, clock, std::move(seq), std::move(payload));
    };
    return n;
  };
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
  auto u = std::make_shared<PacketUploader>(1000000, Range{30, 30}, Recorder(posts, clock), clock);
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
  auto u = std::make_shared<PacketUploader>(10, Range{0, 50}, Recorder(posts, clock), clock);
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

// A post whose request is written at once and whose answer waits for the test.
struct Answers {
  std::vector<std::string> started;
  base::Event answer;
};

asio::awaitable<base::Result<void>> WrittenThenWait(std::shared_ptr<Answers> a, std::string seq,
                                                    std::shared_ptr<base::Event> written) {
  a->started.push_back(seq);
  written->Set();
  auto w = co_await base::WaitFor(base::Context(), a->answer);
  co_return w;
}

// The next post starts once the previous request is written, without waiting for its answer;
// the uploader ends once the answers are in.
TEST(SplitHttpUploader, PostsStartOnceTheRequestIsWritten) {
  Loop loop;
  auto a = std::make_shared<Answers>();
  PacketUploader::NextFn next = [a] {
    PacketUploader::Next n;
    n.post = [a](base::Context, std::string seq, std::string, std::shared_ptr<base::Event> written) {
      return WrittenThenWait(a, std::move(seq), std::move(written));
    };
    return n;
  };
  auto u = std::make_shared<PacketUploader>(10, Range{0, 0}, next, &loop.clock());
  auto run = loop.Spawn(PacketUploader::Run(base::Context(), u));
  auto w = loop.Run(WriteAll(u, std::string(30, 'p')));
  ASSERT_TRUE(w && *w);
  loop.RunUntilIdle();
  EXPECT_EQ(a->started, (std::vector<std::string>{"0", "1", "2"}));
  u->Close();
  loop.RunUntilIdle();
  EXPECT_FALSE(run.Done());  // the answers are still owed
  a->answer.Set();
  loop.RunUntilIdle();
  EXPECT_TRUE(run.Done());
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

asio::awaitable<base::Result<std::string>> PipeChunk(std::shared_ptr<SyncPipe> p) {
  auto c = co_await p->ReadChunk(base::Context());
  co_return c;
}

// Whole writes come out of ReadChunk as they went in, after what Read left of one; each
// write returns once its chunk was taken; the end comes after the last chunk.
TEST(SplitHttpSyncPipe, ChunksAreTheWritesAndFreeTheirWriters) {
  Loop loop;
  auto p = std::make_shared<SyncPipe>();
  auto w1 = loop.Spawn(PipeWrite(p, "abcdef"));
  auto r1 = loop.Run(PipeRead(p, 2));
  ASSERT_TRUE(r1 && *r1);
  EXPECT_EQ(**r1, "ab");
  auto c1 = loop.Run(PipeChunk(p));
  ASSERT_TRUE(c1 && *c1);
  EXPECT_EQ(**c1, "cdef");  // the rest of the write, not the next one
  loop.RunUntilIdle();
  ASSERT_TRUE(w1.Done());
  auto written = w1.Take();
  EXPECT_TRUE(written && *written);

  auto w2 = loop.Spawn(PipeWrite(p, "ghij"));
  auto c2 = loop.Run(PipeChunk(p));
  ASSERT_TRUE(c2 && *c2);
  EXPECT_EQ(**c2, "ghij");
  loop.RunUntilIdle();
  ASSERT_TRUE(w2.Done());

  p->CloseWrite();
  auto end = loop.Run(PipeChunk(p));
  ASSERT_TRUE(end);
  ASSERT_FALSE(*end);
  EXPECT_TRUE(base::IsEndOfStream(end->error()));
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

// Forwards every connection it accepts on loopback to `target`, counting them and keeping
// the first bytes each client sent.
struct Forwarder {
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    int conns = 0;
    std::vector<std::string> heads;
  };
  static asio::awaitable<void> Pump(base::Context ctx, base::ConnPtr from, base::ConnPtr to, std::shared_ptr<State> st,
                                    int index) {
    std::vector<uint8_t> buf(64 * 1024);
    for (bool first = true;; first = false) {
      auto n = co_await from->Read(ctx, buf);
      if (!n) break;
      if (first && index >= 0) {
        std::lock_guard lk(st->mu);
        st->heads[static_cast<size_t>(index)] =
            std::string(reinterpret_cast<char*>(buf.data()), std::min<size_t>(*n, 64));
      }
      std::span<const uint8_t> out(buf.data(), *n);
      auto w = co_await to->Write(ctx, out);
      if (!w) break;
    }
    from->Close();
    to->Close();
  }
  static asio::awaitable<void> Accept(base::Context ctx, base::ListenerPtr l, std::string target,
                                      std::shared_ptr<State> st, base::TaskGroup* group) {
    for (;;) {
      auto c = co_await l->Accept(ctx);
      if (!c) co_return;
      auto up = co_await base::Dial(ctx, "tcp", target);
      if (!up) {
        (*c)->Close();
        continue;
      }
      int index;
      {
        std::lock_guard lk(st->mu);
        index = st->conns++;
        st->heads.emplace_back();
      }
      st->changed.notify_all();
      group->Spawn(Pump(group->ctx(), *c, *up, st, index));
      group->Spawn(Pump(group->ctx(), *up, *c, st, -1));
    }
  }
  explicit Forwarder(uint16_t target) {
    auto made = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(made);
    if (!made) return;
    l = *made;
    port = l->Addr().port;
    group.Spawn(Accept(group.ctx(), l, "127.0.0.1:" + std::to_string(target), st, &group));
  }
  ~Forwarder() {
    if (l) l->Close();
    (void)group.CloseBlocking(5s);
  }
  int Conns() {
    std::lock_guard lk(st->mu);
    return st->conns;
  }
  // Waits until `n` connections came (or `limit` passed); true when exactly `n` did.
  bool WaitConns(int n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lk(st->mu);
    st->changed.wait_for(lk, limit, [&] { return st->conns >= n; });
    return st->conns == n;
  }
  std::vector<std::string> Heads() {
    std::lock_guard lk(st->mu);
    return st->heads;
  }
  base::ListenerPtr l;
  uint16_t port = 0;
  std::shared_ptr<State> st = std::make_shared<State>();
  base::TaskGroup group;
};

// The split-HTTP server of these tests on a loopback port of its own, echoing every joined
// connection with Shout; `last` keeps the newest one. What the handler touches is shared
// with it: a connection the server hands over while the test ends (a downlink that was
// still on its way) finds the server closed and is closed.
struct XhServer {
  struct State {
    std::mutex mu;
    std::condition_variable joined;
    base::ConnPtr last;
    int joins = 0;
    bool closed = false;
    base::TaskGroup group;
  };
  explicit XhServer(Config c) {
    EXPECT_TRUE(RegisterAll());
    settings = std::make_shared<MemoryStreamConfig>();
    settings->ProtocolName = "splithttp";
    settings->ProtocolSettings = std::make_shared<Config>(c);
    port = ptls::testkit::FreePort();
    ConnHandler h = [st = st](base::ConnPtr conn) {
      {
        std::lock_guard lk(st->mu);
        if (st->closed) {
          conn->Close();
          return;
        }
        st->last = conn;
        ++st->joins;
        st->group.Spawn(Shout(st->group.ctx(), conn));
      }
      st->joined.notify_all();
    };
    auto l = base::RunSync(ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), settings, h));
    EXPECT_TRUE(l && *l);
    if (l && *l) listener = **l;
  }
  ~XhServer() {
    {
      std::lock_guard lk(st->mu);
      st->closed = true;
    }
    if (listener) {
      EXPECT_TRUE(base::testkit::Await(listener->Close(5s)));
    }
    (void)st->group.CloseBlocking(5s);
  }
  // The newest joined connection once `n` were joined in all (null when they did not come
  // within `limit`).
  base::ConnPtr WaitJoined(int n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lk(st->mu);
    if (!st->joined.wait_for(lk, limit, [&] { return st->joins >= n; })) return nullptr;
    return st->last;
  }
  MemoryStreamConfigPtr settings;
  uint16_t port = 0;
  ListenerPtr listener;
  std::shared_ptr<State> st = std::make_shared<State>();
};

net::Destination Loopback(uint16_t port) {
  return net::Destination{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
}

// Download settings: the downlink is one GET to the download address with the session id,
// the uplink goes to the upload address; the connection's addresses are the downlink's, and
// it counts one open use on each of the two clients' entries.
TEST(SplitHttpDial, DownloadSettingsCarryTheDownlinkElsewhere) {
  struct Case {
    const char* mode;
    bool posts;  // packet-up: numbered posts, else one streamed upload
  };
  for (const Case& tc : {Case{"packet-up", true}, Case{"stream-up", false}}) {
    SCOPED_TRACE(tc.mode);
    Config server;
    server.set_path("/up");
    XhServer xh(server);
    Forwarder down(xh.port);
    Config c;
    c.set_path("/up");
    c.set_mode(tc.mode);
    auto* ds = c.mutable_downloadsettings();
    ds->set_protocol_name("splithttp");
    *ds->mutable_address() = net::NewIPOrDomain(net::ParseAddress("127.0.0.1"));
    ds->set_port(down.port);
    Config downConfig;
    downConfig.set_path("/up");
    downConfig.set_host("down.test");
    auto* t = ds->add_transport_settings();
    t->set_protocol_name("splithttp");
    *t->mutable_settings() = *serial::ToTypedMessage(&downConfig);
    auto client = std::make_shared<MemoryStreamConfig>();
    client->ProtocolName = "splithttp";
    client->ProtocolSettings = std::make_shared<Config>(c);

    const std::string payload = std::string(200000, 'd');
    auto got = RunCo(RoundTrip(Loopback(xh.port), client, payload), 60000ms);
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().Text();
    EXPECT_EQ(got->value(), std::string(payload.size(), static_cast<char>('d' ^ 0x20)));
    auto heads = down.Heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("GET /up/")) << heads[0];

    auto conn = base::RunSync(internet::Dial(base::Context(), Loopback(xh.port), client));
    ASSERT_TRUE(conn && *conn);
    ASSERT_TRUE(client->DownloadSettings);
    auto upEntry = getHTTPClient(base::Context(), Loopback(xh.port), client).entry;
    auto downEntry = getHTTPClient(base::Context(), Loopback(down.port), client->DownloadSettings).entry;
    EXPECT_NE(upEntry, downEntry);
    EXPECT_EQ(upEntry->OpenUsage.load(), 1);
    EXPECT_EQ(downEntry->OpenUsage.load(), 1);
    ASSERT_NE(xh.WaitJoined(1), nullptr);
    ASSERT_TRUE(down.WaitConns(2)) << down.Conns();
    const base::NetAddr local = (**conn)->LocalAddr();
    EXPECT_EQ(local.host, "127.0.0.1");
    EXPECT_NE(local.port, 0);
    EXPECT_EQ((**conn)->RemoteAddr().port, down.port);
    (**conn)->Close();
    EXPECT_EQ(upEntry->OpenUsage.load(), 0);
    EXPECT_EQ(downEntry->OpenUsage.load(), 0);
  }
}

// Download settings that cannot be used fail the dial before any request goes out.
TEST(SplitHttpDial, UnusableDownloadSettingsFailTheDial) {
  ASSERT_TRUE(RegisterAll());
  Config c;
  c.mutable_downloadsettings()->set_protocol_name("splithttp");  // no address
  auto settings = std::make_shared<MemoryStreamConfig>();
  settings->ProtocolName = "splithttp";
  settings->ProtocolSettings = std::make_shared<Config>(c);
  const uint16_t port = ptls::testkit::FreePort();  // nothing listens: no request may go out
  auto r = base::RunSync(internet::Dial(base::Context(), Loopback(port), settings));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().Text().find("XHTTP downloadSettings need an address and a port"), std::string::npos)
      << r->error().Text();
}

// The connection's local address is that of the HTTP connection of its downlink: what the
// server sees as the client's address.
TEST(SplitHttpDial, LocalAddressIsTheDownlinksConnection) {
  Config server;
  server.set_path("/l");
  XhServer xh(server);
  auto client = std::make_shared<MemoryStreamConfig>(*xh.settings);
  auto conn = base::RunSync(internet::Dial(base::Context(), Loopback(xh.port), client));
  ASSERT_TRUE(conn && *conn);
  auto joined = xh.WaitJoined(1);
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ((**conn)->LocalAddr(), joined->RemoteAddr());
  EXPECT_NE((**conn)->LocalAddr().port, 0);
  (**conn)->Close();
}

// A spent upload client gives way: with at most two requests per client, the posts of one
// connection move on to fresh clients (each with a connection of its own) instead of
// running past the limit on the first.
TEST(SplitHttpDial, SpentUploadClientsAreReplaced) {
  Config server;
  server.set_path("/r");
  XhServer xh(server);
  Forwarder up(xh.port);
  Config c;
  c.set_path("/r");
  c.mutable_xmux()->mutable_hmaxrequesttimes()->set_from(2);
  c.mutable_xmux()->mutable_hmaxrequesttimes()->set_to(2);
  c.mutable_scmaxeachpostbytes()->set_from(100000);
  c.mutable_scmaxeachpostbytes()->set_to(100000);
  auto client = std::make_shared<MemoryStreamConfig>();
  client->ProtocolName = "splithttp";
  client->ProtocolSettings = std::make_shared<Config>(c);
  // Six posts of at most 100000 bytes.
  const std::string payload(600000, 'r');
  auto got = RunCo(RoundTrip(Loopback(up.port), client, payload), 60000ms);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  EXPECT_EQ(got->value().size(), payload.size());
  // The download, then at least one connection per client the posts went through.
  EXPECT_GE(up.Conns(), 4);
}

// A post that the server refuses fails with the status line's text.
TEST(SplitHttpClient, RefusedPostOverHttp2GivesTheStatusText) {
  auto leaf = ptls::testkit::MakeCertificate({.common_name = "tls.test", .dns_names = {"tls.test"}}, nullptr);
  ASSERT_TRUE(leaf);
  using TlsConfig = ::vorn::transport::internet::tls::Config;
  auto server_tls = std::make_shared<TlsConfig>();
  auto* cert = server_tls->add_certificate();
  cert->set_certificate(leaf->cert_pem);
  cert->set_key(leaf->key_pem);
  server_tls->add_next_protocol("h2");
  Config sc;
  sc.set_path("/only");
  auto server = std::make_shared<MemoryStreamConfig>();
  server->ProtocolName = "splithttp";
  server->ProtocolSettings = std::make_shared<Config>(sc);
  server->SecuritySettings = server_tls;
  ASSERT_TRUE(RegisterAll());
  const uint16_t port = ptls::testkit::FreePort();
  base::TaskGroup group;
  ConnHandler h = [&group](base::ConnPtr conn) { group.Spawn(Shout(group.ctx(), conn)); };
  auto l = base::RunSync(ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), server, h));
  ASSERT_TRUE(l && *l);
  auto client_tls = std::make_shared<TlsConfig>();
  client_tls->set_server_name("tls.test");
  client_tls->set_allow_insecure(true);
  client_tls->add_next_protocol("h2");
  auto settings = std::make_shared<MemoryStreamConfig>(*server);
  settings->SecuritySettings = client_tls;
  auto [c, entry] = getHTTPClient(base::Context(), Loopback(port), settings);
  auto posted = base::RunSync(c->PostPacket(base::Context(), "https://tls.test/elsewhere/",
                                            "0b6dc4b6-3c1f-4a8e-9d2f-6f3c2b1a0e9d", "0", "x", nullptr));
  ASSERT_TRUE(posted);
  ASSERT_FALSE(*posted);
  EXPECT_EQ(posted->error().Text(), "transport/internet/splithttp: bad status code:404 Not Found");
  EXPECT_TRUE(base::testkit::Await((**l)->Close(5s)));
  (void)group.CloseBlocking(5s);
}

}  // namespace
}  // namespace vorn::internet::splithttp
