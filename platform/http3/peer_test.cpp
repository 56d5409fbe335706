/*
 * Runs the buffered HTTP/3 client and server against the ngtcp2 example programs over loopback,
 * once in each direction. Each test issues its own certificates into a temporary directory, has
 * one side serve a patterned blob of a few MiB, and compares what arrived byte for byte. Where our
 * client fetches, it reaches the peer process through a dial hook that records the addresses it
 * was given; where our server answers, its listener is up before the peer starts. A test whose
 * program cannot be found is skipped.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/wait.h>

#include "base/task.h"

#include "base/testing/testing.h"
#include "platform/http3/http3.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"

namespace platform::http3 {
namespace {

namespace fs = std::filesystem;

struct PeerEnv {
  base::testkit::TempDir dir;
  tls::testkit::Issued ca, leaf;
  PeerEnv() {
    tls::testkit::CertSpec cs;
    cs.is_ca = true;
    ca = *tls::testkit::MakeCertificate(cs, nullptr);
    tls::testkit::CertSpec ls;
    ls.dns_names = {"localhost"};
    ls.ip_addresses = {"127.0.0.1"};
    leaf = *tls::testkit::MakeCertificate(ls, &ca);
    (void)leaf.WriteFiles(dir.path(), "server");
  }
  tls::ClientConfig ClientTls() const {
    tls::ClientConfig c;
    c.server_name = "localhost";
    std::vector<tls::Bytes> roots = {ca.der};
    c.verify.roots = *tls::TrustStore::FromDer(roots);
    return c;
  }
};

// Shared by the test and the dial coroutines; `dialled` keeps the addresses in the order the round
// trips asked for them.
struct Hook {
  tls::ClientConfig tls;
  uint16_t port;
  std::vector<std::string> dialled;
};

// The address is only recorded: the dial goes to the loopback port in `h`. Parameters are taken by
// value so that they live in the coroutine's frame across its suspensions.
boost::asio::awaitable<base::Result<quic::SessionPtr>> DialVia(base::Context ctx, std::shared_ptr<Hook> h,
                                                               std::string address) {
  h->dialled.push_back(address);
  auto pc = base::ListenPacket("udp", "127.0.0.1:0");
  if (!pc) co_return base::Fail(pc.error());
  base::NetAddr to{"udp", "127.0.0.1", h->port};
  std::vector<std::string> alpn = {"h3"};
  auto s = co_await quic::Dial(ctx, *pc, to, h->tls, alpn);
  co_return s;
}

boost::asio::awaitable<void> GetCase(std::shared_ptr<Hook> h, std::string want) {
  ClientOptions o;
  // A plain lambda that returns DialVia's coroutine, not a coroutine itself, so nothing that runs
  // later reads the captures out of the closure.
  o.dial = [h](base::Context ctx, std::string address) { return DialVia(std::move(ctx), h, std::move(address)); };
  Client client(o);
  base::Context ctx = base::Context::Background();
  Request req;
  req.authority = "127.0.0.1:" + std::to_string(h->port);
  req.path = "/blob";
  auto r = co_await client.RoundTrip(ctx, req);
  EXPECT_TRUE(r) << r.error().Text();
  if (r) {
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), want.size());
    EXPECT_TRUE(r->body == want);
  }
  // A missing file is still a successful round trip: the 404 comes back as a status, not as an
  // error.
  Request missing = req;
  missing.path = "/nothing-here";
  auto m = co_await client.RoundTrip(ctx, missing);
  EXPECT_TRUE(m) << m.error().Text();
  if (m) {
    EXPECT_EQ(m->status, 404);
  }
  // Two round trips make two dials, as the client opens a new connection for each request.
  EXPECT_EQ(h->dialled.size(), 2u);
  if (!h->dialled.empty()) {
    EXPECT_EQ(h->dialled[0], req.authority);
  }
}

TEST(Http3Peer, OurClientFetchesFromTheirServer) {
  const std::string server = tls::testkit::FindProgram("gtlsserver");
  if (server.empty()) GTEST_SKIP() << "gtlsserver (ngtcp2-server) is not installed";
  PeerEnv env;
  std::string content(3 << 20, '\0');
  // Since 131 * 4096 is a multiple of 256, the first term alone would make all 4096-byte blocks
  // equal. Adding i / 4096 shifts each one: byte 0 is 0, byte 4096 is 1. A lost or swapped
  // neighbouring block therefore shows up in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  const fs::path htdocs = env.dir.path() / "htdocs";
  fs::create_directories(htdocs);
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the server is started.
  std::ofstream(htdocs / "blob", std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  const uint16_t port = tls::testkit::FreePort();
  std::vector<std::string> argv = {server,
                                   "-q",
                                   "-d",
                                   htdocs.string(),
                                   "127.0.0.1",
                                   std::to_string(port),
                                   env.leaf.key_path.string(),
                                   env.leaf.cert_path.string()};
  auto peer = tls::testkit::PeerProcess::Start(argv, env.dir.path() / "server.log");
  ASSERT_TRUE(peer) << peer.error().Text();
  // The server binds its UDP port before it logs anything; give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto h = std::make_shared<Hook>();
  h->tls = env.ClientTls();
  h->port = port;
  base::testkit::RunCo(GetCase(h, content), std::chrono::milliseconds(60000));
}

boost::asio::awaitable<Response> ServeBlob(std::shared_ptr<std::string> blob, ServerRequest req) {
  Response r;
  if (req.method == "GET" && req.path == "/blob") {
    r.status = 200;
    r.body = *blob;
  } else {
    r.status = 404;
  }
  co_return r;
}

// Accepts a single connection and serves it to its end, which is enough for the one run of the
// peer client.
boost::asio::awaitable<void> ServeOne(base::Context ctx, quic::ListenerPtr l, std::shared_ptr<std::string> blob) {
  auto s = co_await l->Accept(ctx);
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) co_return;
  ServerOptions o;
  o.handler = [blob](base::Context, ServerRequest req) { return ServeBlob(blob, std::move(req)); };
  auto r = co_await ServeConn(ctx, *s, o);
  (void)r;  // ends when the client closes
}

TEST(Http3Peer, TheirClientFetchesFromOurServer) {
  const std::string client = tls::testkit::FindProgram("gtlsclient");
  if (client.empty()) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
  PeerEnv env;
  // At 2 MiB the blob exceeds the default `max_body` of ServerOptions, which is no obstacle: that
  // limit is for request bodies.
  auto blob = std::make_shared<std::string>(2 << 20, '\0');
  for (size_t i = 0; i < blob->size(); ++i) (*blob)[i] = static_cast<char>((i * 7 + i / 999) & 0xff);
  auto pc = base::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc) << pc.error().Text();
  quic::EndpointOptions eo;
  eo.tls.certificate_chain = {env.leaf.der};
  eo.tls.private_key_pem = env.leaf.key_pem;
  eo.tls.alpn = {"h3"};
  auto l = quic::Listener::New(*pc, eo);
  ASSERT_TRUE(l) << l.error().Text();
  base::Context ctx = base::Context::Background();
  (*l)->Start(ctx);
  // The socket was bound to port 0, so the port to give the peer has to be read back from the
  // listener.
  const uint16_t port = (*l)->Addr().port;
  base::TaskGroup group(ctx);
  group.Spawn(ServeOne(group.ctx(), *l, blob));
  const fs::path down = env.dir.path() / "down";
  fs::create_directories(down);
  std::vector<std::string> argv = {client,
                                   "-q",
                                   "--exit-on-all-streams-close",
                                   "--download=" + down.string(),
                                   "127.0.0.1",
                                   std::to_string(port),
                                   "https://127.0.0.1:" + std::to_string(port) + "/blob"};
  auto peer = tls::testkit::PeerProcess::Start(argv, env.dir.path() / "client.log");
  ASSERT_TRUE(peer) << peer.error().Text();
  // If the deadline passes first, this stays -1, for which WIFEXITED is false on Linux, so a
  // timeout fails the check below.
  int status = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    // WNOHANG returns 0 while the child still runs, which lets the loop watch the deadline instead
    // of blocking.
    if (waitpid((*peer)->pid(), &status, WNOHANG) == (*peer)->pid()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (*peer)->Log();
  std::ifstream f(down / "blob", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), blob->size());
  EXPECT_TRUE(got == *blob);
  EXPECT_TRUE(group.CloseBlocking(std::chrono::seconds(3)));
  auto lc = base::RunSync((*l)->Close(std::chrono::seconds(2)));
  EXPECT_TRUE(lc);
}

}  // namespace
}  // namespace platform::http3
