// Split-HTTP over HTTP/3 against an independent HTTP/3 implementation (ngtcp2's example
// client and server with nghttp3, Debian's ngtcp2-client and ngtcp2-server): their client
// through our listener, and the shape of our client's requests as their server logs them.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/testing/testing.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/transport/internet/splithttp/client_h3.h"
#include "vorn-core/transport/internet/splithttp/dial.h"
#include "vorn-core/transport/internet/splithttp/splithttp.h"
#include "vorn-core/transport/internet/tls/config.h"

namespace vorn::internet::splithttp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ptls = platform::tls;
using base::testkit::RunCo;
using namespace std::chrono_literals;
using TlsConfig = ::vorn::transport::internet::tls::Config;

// The background context as a named object (no temporaries inside co_await expressions).
const base::Context& Bg() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // across suspensions.
  static const base::Context c = base::Context::Background();
  return c;
}

// Echoes each chunk with bit 0x20 flipped, so "abc" comes back as "ABC". The change proves that
// the answer passed through this code, and it can be checked byte by byte on binary data too. A
// failed read, end of stream included, or a failed write ends the loop and closes the connection.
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

// Waits until something has bound UDP `port` (from /proc, without sending anything).
bool WaitUdpBound(uint16_t port) {
  // The kernel prints ports as four upper-case hex digits, so port 4433 is looked for as ":1151 ".
  char want[16];
  std::snprintf(want, sizeof want, ":%04X ", port);
  // 250 rounds with 20 ms pauses give the peer about 5 s; the tables are reopened each round to
  // get a fresh snapshot.
  for (int i = 0; i < 250; ++i) {
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
      std::ifstream f(table);
      std::string line;
      while (std::getline(f, line)) {
        // In the IPv6 table the local port's colon is at offset 39, after the slot number and 32
        // address digits, so the limit of 40 just admits it and leaves out the remote port.
        if (line.find(want) != std::string::npos && line.find(want) < 40) return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Temporary directory and certificate shared by both sides of a test. The directory is declared
// first, so it exists before the files are written and is removed last.
struct Env {
  base::testkit::TempDir dir;
  ptls::testkit::Issued leaf;
  Env() {
    // The certificate covers the name our client asks for and the address that their client dials.
    // The first test uses its PEM text in memory, the second passes the written files to their
    // server.
    leaf = *ptls::testkit::MakeCertificate(
        {.common_name = "h3.test", .dns_names = {"h3.test"}, .ip_addresses = {"127.0.0.1"}}, nullptr);
    (void)leaf.WriteFiles(dir.path(), "server");
  }
};

// Builds stream settings for either end: the server side carries the certificate and key, the
// client side a server name, since the tests dial by address.
MemoryStreamConfigPtr Settings(const Env& env, bool server, const std::string& path, const std::string& mode) {
  Config c;
  c.set_path(path);
  c.set_mode(mode);
  auto tls = std::make_shared<TlsConfig>();
  if (server) {
    auto* cert = tls->add_certificate();
    cert->set_certificate(env.leaf.cert_pem);
    cert->set_key(env.leaf.key_pem);
  } else {
    tls->set_server_name("h3.test");
    tls->set_allow_insecure(true);
  }
  // Being the sole protocol offered, "h3" makes ListenXH take its HTTP/3 branch; a second entry
  // would lead to a TCP listener.
  tls->add_next_protocol("h3");
  auto s = std::make_shared<MemoryStreamConfig>();
  s->ProtocolName = "splithttp";
  s->ProtocolSettings = std::make_shared<Config>(c);
  s->SecuritySettings = tls;
  return s;
}

// Their client posts a file as one stream-one request with its padding in the query; our
// listener joins it into a connection whose answer streams back in the response.
TEST(SplitHttpH3Peer, TheirClientStreamsThroughOurListener) {
  const std::string client = ptls::testkit::FindProgram("gtlsclient");
  if (client.empty()) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
  ASSERT_TRUE(RegisterAll());
  Env env;
  std::string data(1 << 20, '\0');
  // The i / 777 term breaks the 256-byte period of i * 31: byte 0 is 0 but byte 1024 is 1. Lost or
  // swapped blocks therefore show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31 + i / 777) & 0xff);
  const fs::path up = env.dir.path() / "up.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // the client opens it.
  std::ofstream(up, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

  const uint16_t port = ptls::testkit::FreePort();
  // Declared before the listener, so it outlives the callback that captures it by reference.
  base::TaskGroup group;
  ConnHandler h = [&group](base::ConnPtr conn) { group.Spawn(Shout(group.ctx(), conn)); };
  auto l = base::RunSync(ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port),
                                  Settings(env, true, "/h3", "stream-one"), h));
  ASSERT_TRUE(l && *l);
  const fs::path down = env.dir.path() / "down";
  fs::create_directories(down);
  // 200 padding characters lie within the 100 to 999 that the other test expects from our own
  // client.
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/h3/?x_padding=" + std::string(200, 'X');
  // The exit flag makes the client process end once its single request is done, which the wait
  // below relies on.
  std::vector<std::string> argv = {
      client, "-q",        "--exit-on-all-streams-close", "-m",        "POST",
      "-d",   up.string(), "--download=" + down.string(), "127.0.0.1", std::to_string(port),
      url};
  auto peer = ptls::testkit::PeerProcess::Start(argv, env.dir.path() / "client.log");
  ASSERT_TRUE(peer) << peer.error().Text();
  int status = -1;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    // Polls without blocking, so a client that hangs costs at most about 60 s and not the whole
    // test run.
    if (waitpid((*peer)->pid(), &status, WNOHANG) == (*peer)->pid()) break;
    std::this_thread::sleep_for(20ms);
  }
  // If the client never exits, status is still -1, which WIFEXITED does not take for a normal
  // exit, so a timeout fails here as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (*peer)->Log();
  std::string got;
  // The client picks the file name, so the test takes what it finds in the directory; one request
  // is expected to leave one file.
  for (const auto& e : fs::directory_iterator(down)) {
    std::ifstream f(e.path(), std::ios::binary);
    got.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // Must stop the test on a mismatch, because the loop below indexes got by the length of data.
  ASSERT_EQ(got.size(), data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (got[i] != static_cast<char>(data[i] ^ 0x20)) {
      ADD_FAILURE() << "byte " << i;
      break;
    }
  }
  EXPECT_TRUE(base::testkit::Await((**l)->Close(std::chrono::seconds(5))));
  (void)group.CloseBlocking(5s);
}

// Collects a stream until its end, which counts as success; another error is returned and the
// bytes read so far are dropped.
asio::awaitable<base::Result<std::string>> ReadAll(StreamReaderPtr r) {
  std::string got;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await r->Read(Bg(), buf);
    if (!n) {
      if (base::IsEndOfStream(n.error())) co_return got;
      co_return base::Fail(n.error());
    }
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

// Takes the data by value so that the coroutine's own copy backs the span while the write is
// suspended.
asio::awaitable<void> Feed(std::shared_ptr<SyncPipe> pipe, std::string data) {
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  auto w = co_await pipe->Write(Bg(), b);
  EXPECT_TRUE(w);
  // Marks the end of the request body; the reading side can't tell otherwise that no more data
  // will come.
  pipe->CloseWrite();
}

// Results of the two requests; post holds the outcome of the packet upload, which the test expects
// to be an error.
struct Shapes {
  std::string body;
  base::Result<void> post = base::Ok();
};

// Sends the stream-one request to its end and then the packet post, one after the other, so that
// their stream numbers in the server's log are predictable.
asio::awaitable<base::Result<Shapes>> Requests(std::shared_ptr<DialerClient> c) {
  Shapes out;
  auto pipe = std::make_shared<SyncPipe>();
  const std::string url = "https://h3.test/";
  const std::string none;
  auto s = co_await c->OpenStream(Bg(), url, none, pipe, false);
  if (!s) co_return base::Fail(s.error());
  base::TaskGroup feed;
  // The body is fed from a task of its own, so that writing the request and reading the response
  // can go on together.
  feed.Spawn(Feed(pipe, std::string(100000, 'u')));
  auto body = co_await ReadAll(s->reader);
  if (!body) co_return base::Fail(body.error());
  out.body = *body;
  // Waits up to 5 s for the feeder before the next request starts; its own check reports a failed
  // write.
  auto g = co_await feed.Close(5s);
  (void)g;
  // The id and sequence "7" should appear as the path "/<id>/7", and "abc" as a content length of
  // 3.
  out.post =
      co_await c->PostPacket(Bg(), "https://h3.test/", "0b6dc4b6-3c1f-4a8e-9d2f-6f3c2b1a0e9d", "7", "abc", nullptr);
  co_return out;
}

// Their server logs every request field it receives: a stream-one request and a packet-up
// post as our client sends them.
TEST(SplitHttpH3Peer, OurRequestsAsTheirServerSeesThem) {
  const std::string server = ptls::testkit::FindProgram("gtlsserver");
  if (server.empty()) GTEST_SKIP() << "gtlsserver (ngtcp2-server) is not installed";
  Env env;
  const fs::path htdocs = env.dir.path() / "htdocs";
  fs::create_directories(htdocs);
  const std::string page = "their page\n";
  std::ofstream(htdocs / "index.html") << page;
  const uint16_t port = ptls::testkit::FreePort();
  std::vector<std::string> argv = {server,
                                   "--no-quic-dump",
                                   "--no-http-dump",
                                   "-d",
                                   htdocs.string(),
                                   "127.0.0.1",
                                   std::to_string(port),
                                   env.leaf.key_path.string(),
                                   env.leaf.cert_path.string()};
  auto peer = ptls::testkit::PeerProcess::Start(argv, env.dir.path() / "server.log");
  ASSERT_TRUE(peer) << peer.error().Text();
  // The process has started but may not listen yet; dialing earlier could lose the client's first
  // packets.
  ASSERT_TRUE(WaitUdpBound(port));

  auto settings = Settings(env, false, "/", "stream-one");
  net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::UDP};
  auto [client, entry] = getHTTPClient(base::Context(), dest, settings);
  // Confirms that offering just "h3" made the dialer choose its HTTP/3 client; the log checks
  // below would mean nothing for another one.
  ASSERT_TRUE(std::dynamic_pointer_cast<H3DialerClient>(client));
  auto r = RunCo(Requests(client), 60000ms);
  ASSERT_TRUE(r);
  // The check before this covers the coroutine's run within 60 s, this one the result that
  // Requests returned.
  ASSERT_TRUE(*r) << r->error().Text();
  EXPECT_EQ((*r)->body, page);
  // Their server serves files from htdocs, where nothing exists under the post's path. The 404 is
  // thus the expected answer and shows that the request arrived and its status came back as an
  // error.
  ASSERT_FALSE((*r)->post);
  EXPECT_NE((*r)->post.error().Text().find("bad status code:404"), std::string::npos) << (*r)->post.error().Text();

  std::this_thread::sleep_for(200ms);  // their log lines are written as they come
  const std::string log = (*peer)->Stdout() + (*peer)->Log();
  // Fields per stream: "http: stream 0x0 [name: value]".
  auto fields = [&](const std::string& stream) {
    std::vector<std::string> out;
    // Captures the text between the brackets, so "http: stream 0x0 [:method: POST]" yields
    // ":method: POST".
    const std::regex re("http: stream " + stream + " \\[([^\\]]*)\\]");
    for (std::sregex_iterator it(log.begin(), log.end(), re), e; it != e; ++it) out.push_back((*it)[1]);
    return out;
  };
  auto has = [](const std::vector<std::string>& f, const std::string& want) {
    return std::find(f.begin(), f.end(), want) != f.end();
  };
  auto matching = [](const std::vector<std::string>& f, const std::string& pattern) {
    // regex_match needs the whole field to fit, hence the trailing ".*" in patterns that check
    // just a name or a beginning.
    const std::regex re(pattern);
    return std::any_of(f.begin(), f.end(), [&](const std::string& x) { return std::regex_match(x, re); });
  };
  const auto one = fields("0x0");
  EXPECT_TRUE(has(one, ":method: POST")) << log;
  EXPECT_TRUE(has(one, ":path: /"));
  EXPECT_TRUE(has(one, ":authority: h3.test"));
  EXPECT_TRUE(has(one, ":scheme: https"));
  EXPECT_TRUE(has(one, "content-type: application/grpc"));
  EXPECT_TRUE(has(one, "sec-fetch-mode: cors"));
  EXPECT_TRUE(matching(one, "referer: https://h3\\.test/\\?x_padding=X{100,999}"));
  EXPECT_TRUE(matching(one, "user-agent: Mozilla/5\\.0 .*Chrome/.*"));
  EXPECT_FALSE(matching(one, "content-length: .*"));  // a streamed body
  // QUIC numbers client-opened bidirectional streams in steps of four, so the second request is on
  // stream 0x4.
  const auto post = fields("0x4");
  EXPECT_TRUE(has(post, ":method: POST")) << log;
  EXPECT_TRUE(has(post, ":path: /0b6dc4b6-3c1f-4a8e-9d2f-6f3c2b1a0e9d/7"));
  EXPECT_TRUE(has(post, "content-length: 3"));
  // Unlike the streamed request, the packet post has a known length and carries no content type.
  EXPECT_FALSE(matching(post, "content-type: .*"));
  EXPECT_TRUE(matching(post, "referer: https://h3\\.test/\\?x_padding=X{100,999}"));
}

}  // namespace
}  // namespace vorn::internet::splithttp
