#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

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

struct Hook {
  tls::ClientConfig tls;
  uint16_t port;
  std::vector<std::string> dialled;
};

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
  Request missing = req;
  missing.path = "/nothing-here";
  auto m = co_await client.RoundTrip(ctx, missing);
  EXPECT_TRUE(m) << m.error().Text();
  if (m) {
    EXPECT_EQ(m->status, 404);
  }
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
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  const fs::path htdocs = env.dir.path() / "htdocs";
  fs::create_directories(htdocs);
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

}  // namespace
}  // namespace platform::http3
