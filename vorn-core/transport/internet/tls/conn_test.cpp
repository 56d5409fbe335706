// The transport's TLS connections against openssl s_server on loopback.
#include "vorn-core/transport/internet/tls/conn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/task.h"
#include "base/testing/testing.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"
#include "platform/tls/testkit/scripted_server.h"

namespace asio = boost::asio;

namespace vorn::transport::internet::tls {
namespace {

namespace ptls = platform::tls;
using base::testkit::RunCo;
using namespace std::chrono_literals;

// Gives each test a private root, a leaf for "localhost" signed by it and an openssl s_server on
// loopback. A test calls StartServer first, since Raw dials the port stored there. Members are
// destroyed in reverse order, so server_ goes before dir_, which holds its key files and log.
class TlsConnTest : public ::testing::Test {
 public:
  // Without root rights or the openssl program the tests are skipped, not failed. The root is made
  // before the leaf, which it signs, and the leaf is written to files because s_server takes
  // paths.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "peer tests run as root";
    if (ptls::testkit::FindProgram("openssl").empty()) GTEST_SKIP() << "openssl missing";
    auto ca = ptls::testkit::MakeCertificate({.common_name = "Conn Root", .is_ca = true}, nullptr);
    ASSERT_TRUE(ca.has_value());
    ca_ = std::move(*ca);
    auto leaf = ptls::testkit::MakeCertificate(
        {.common_name = "localhost", .dns_names = {"localhost"}, .key = ptls::testkit::KeyKind::kRsa2048}, &ca_);
    ASSERT_TRUE(leaf.has_value());
    leaf_ = std::move(*leaf);
    ASSERT_TRUE(leaf_.WriteFiles(dir_.path(), "leaf").has_value());
  }

  // An ASSERT here ends only this helper and not the test that called it. Waiting for the port to
  // listen keeps the first dial from being refused.
  void StartServer(std::vector<std::string> args) {
    port_ = ptls::testkit::FreePort();
    std::vector<std::string> argv = {"openssl",
                                     "s_server",
                                     "-quiet",
                                     "-accept",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "-cert",
                                     leaf_.cert_path.string(),
                                     "-key",
                                     leaf_.key_path.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = ptls::testkit::PeerProcess::Start(argv, dir_ / "server.log");
    ASSERT_TRUE(p.has_value());
    server_ = std::move(*p);
    ASSERT_TRUE(server_->WaitListening(port_)) << server_->Log();
  }

  TlsConfigPtr Settings(std::vector<std::string> alpn = {}) {
    Config c;
    c.set_server_name("localhost");
    for (auto& a : alpn) c.add_next_protocol(a);
    auto t = GetTLSConfig(c);
    // Replaces the roots with the test's own, so its leaf verifies without being known to the
    // machine.
    t->RootCAs = *ptls::TrustStore::FromDer(std::vector<Bytes>{ca_.der});
    return t;
  }

  asio::awaitable<base::ConnPtr> Raw() {
    auto c = co_await base::Dial(base::Context(), "tcp", "127.0.0.1:" + std::to_string(port_));
    // EXPECT and not ASSERT: the latter leaves with a plain return, which a coroutine does not
    // allow. Callers get null and stop.
    EXPECT_TRUE(c.has_value());
    if (!c) co_return nullptr;
    co_return *c;
  }

  base::testkit::TempDir dir_;
  ptls::testkit::Issued ca_, leaf_;
  uint16_t port_ = 0;
  std::unique_ptr<ptls::testkit::PeerProcess> server_;
};

// The ALPN offer of a sent ClientHello.
std::vector<std::string> OfferedAlpn(ptls::ByteView hello) {
  auto h = ptls::testkit::ParseClientHello(hello);
  std::vector<std::string> out;
  if (!h) return out;
  const Bytes* a = h->Extension(ptls::ext::kAlpn);
  if (!a) return out;
  // The extension is a two-byte list length, then names with one length byte each. For 00 0c 02
  // "h2" 08 "http/1.1" the loop reads 2 bytes for the entry at index 2, moves to 5, reads 8 and
  // ends at 14, the size.
  for (size_t i = 2; i < a->size();) {
    const size_t n = (*a)[i];
    out.emplace_back(a->begin() + static_cast<std::ptrdiff_t>(i + 1),
                     a->begin() + static_cast<std::ptrdiff_t>(i + 1 + n));
    i += 1 + n;
  }
  return out;
}

TEST_F(TlsConnTest, PlainClientTakesItsOfferFromTheSettings) {
  StartServer({"-alpn", "http/1.1"});
  auto ok = RunCo([](TlsConnTest* t) -> asio::awaitable<void> {
    auto raw = co_await t->Raw();
    if (!raw) co_return;
    auto conn = Client(raw, t->Settings({"http/1.1"}));
    const base::Context ctx = base::Context::Background();
    // The name is empty after a failed handshake, so the next check also shows that this one
    // succeeded.
    auto name = co_await conn->HandshakeContextServerName(ctx);
    EXPECT_EQ(name, "localhost");
    EXPECT_EQ(conn->NegotiatedProtocol(), "http/1.1");
    EXPECT_TRUE(conn->VerifyHostname("localhost").has_value());
    EXPECT_FALSE(conn->VerifyHostname("other.test").has_value());
    Interface* as_interface = conn.get();
    EXPECT_NE(as_interface, nullptr);
    auto c = co_await conn->Close(ctx);
    (void)c;
  }(this));
  EXPECT_TRUE(ok);
}

TEST_F(TlsConnTest, FingerprintedClientAndWebsocketHandshake) {
  StartServer({"-alpn", "http/1.1"});
  struct Case {
    Fingerprint fp;
    bool websocket;
    std::vector<std::string> want_alpn;
  };
  const Case cases[] = {
      // The settings' ALPN does not pass without an ECH list: the offer is Chrome's.
      {{"Chrome", "auto"}, false, {"h2", "http/1.1"}},
      {{"Chrome", "auto"}, true, {"http/1.1"}},
      // A fingerprint without ALPN gets one extension with http/1.1.
      {{"RandomizedNoALPN", "0", 1}, true, {"http/1.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fp.client);
    auto ok = RunCo([](TlsConnTest* t, Case c) -> asio::awaitable<void> {
      auto raw = co_await t->Raw();
      if (!raw) co_return;
      // "h3" is in none of the expected offers, so it would show up if the settings' ALPN got into
      // the hello.
      auto conn = UClient(raw, t->Settings({"h3"}), c.fp);
      EXPECT_TRUE(conn.has_value());
      if (!conn) co_return;
      const base::Context ctx = base::Context::Background();
      std::shared_ptr<UConn> u = *conn;
      u->client().KeepHandshakeState();  // the hello is read after the handshake
      base::Result<void> r = base::Ok();
      if (c.websocket) {
        r = co_await u->WebsocketHandshakeContext(ctx);
      } else {
        r = co_await u->HandshakeContext(ctx);
      }
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(OfferedAlpn((*conn)->client().engine().RawClientHello()), c.want_alpn);
      // The server knows only http/1.1, so each offer ends there, also the one that begins with
      // h2.
      EXPECT_EQ((*conn)->NegotiatedProtocol(), "http/1.1");
      (*conn)->Close();
    }(this, c));
    EXPECT_TRUE(ok);
  }
}

// The peer stops reading: a close that waits for its alert to leave is cut off at 250 ms.
TEST_F(TlsConnTest, CloseAgainstAPeerThatNeverReads) {
  StartServer({});
  auto ok = RunCo([](TlsConnTest* t) -> asio::awaitable<void> {
    auto raw = co_await t->Raw();
    if (!raw) co_return;
    auto conn = Client(raw, t->Settings());
    const base::Context ctx = base::Context::Background();
    auto h = co_await conn->HandshakeContext(ctx);
    EXPECT_TRUE(h.has_value());
    if (!h) co_return;
    // A stopped process reads nothing, but the kernel's buffers still take data until they are
    // full.
    kill(t->server_->pid(), SIGSTOP);
    // A writer blocks once the kernel's buffers are full.
    auto writer = base::Spawn([](std::shared_ptr<Conn> c) -> asio::awaitable<base::Result<void>> {
      // The writes add up to 256 MiB, far beyond what socket buffers usually hold. The connection
      // is a parameter because a capture would live in the lambda object, a temporary that is gone
      // while the coroutine still runs.
      const std::vector<uint8_t> chunk(1 << 20, 'x');
      for (int i = 0; i < 256; ++i) {
        auto w = co_await c->Write(base::Context::Background(), chunk);
        if (!w) co_return w;
      }
      co_return base::Ok();
    }(conn));
    co_await base::Sleep(ctx, 300ms);
    const auto start = std::chrono::steady_clock::now();
    auto closed = co_await conn->Close(ctx);
    (void)closed;
    const auto took = std::chrono::steady_clock::now() - start;
    // Wide margins around the 250 ms bound: 2 s allows for a slow machine, while 200 ms still
    // shows that the close had to wait.
    EXPECT_LT(took, 2s);
    EXPECT_GE(took, 200ms);  // the writer held the connection until the bound
    auto w = co_await writer.Wait(ctx);
    // The outer result is that of waiting, the inner one the writer's own, which has to fail
    // because the connection was closed under it.
    EXPECT_TRUE(w.has_value() && !w->has_value());
    // A stopped process does not act on most signals until it is continued.
    kill(t->server_->pid(), SIGCONT);
  }(this));
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace vorn::transport::internet::tls
