// ClientConn against the OpenSSL server of base/http over loopback TCP: the Conn conformance
// suite, what it reports through SecureConn, and the HTTP client running on it.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <atomic>

#include "base/http/http.h"
#include "base/task.h"
#include "base/testing/conn_conformance.h"
#include "base/testing/testing.h"
#include "platform/tls/conn.h"
#include "platform/tls/http_tls.h"
#include "tests/fixtures/http_server.h"
#include "tests/fixtures/test_ca.h"

namespace asio = boost::asio;

namespace platform::tls {
namespace {

using tests::fixtures::IssuedCert;
using tests::fixtures::TestCA;

// The order of the members matters: cert is issued by ca, and members are initialized in the order
// they are declared.
struct Pki {
  TestCA ca;
  IssuedCert cert = ca.Issue({"conn.test", "127.0.0.1"});
};
// Made on the first call and never freed, so references to it hold until the process ends, even
// while other statics are being destroyed.
const Pki& SharedPki() {
  static const Pki* pki = new Pki;
  return *pki;
}

// Turns every certificate of a PEM text into DER, in the order of the text. PEM_read_bio_X509
// returns null once no further certificate is found, which ends the loop; text without one gives
// an empty vector.
std::vector<Bytes> DerOf(const std::string& pem) {
  std::vector<Bytes> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // With a null pointer i2d_X509 allocates the output itself, hence the OPENSSL_free once the
    // bytes are copied.
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    out.emplace_back(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
  }
  BIO_free(bio);
  return out;
}

std::atomic<int> g_engine_handshakes{0};

// The engine through its HTTP adapter, counting the handshakes it starts.
asio::awaitable<base::Result<base::SecureConnPtr>> EngineClient(base::Context ctx, base::ConnPtr inner,
                                                                base::http::TlsClientConfig cfg) {
  // Counted before the handshake runs, so one that fails counts as well; the refused exchange
  // below relies on this.
  g_engine_handshakes++;
  static const base::http::TlsClientFunc engine = HttpTlsFunc();
  auto c = co_await engine(ctx, inner, cfg);
  co_return c;
}

struct Pair {
  std::shared_ptr<ClientConn> client;
  base::http::TlsConnPtr server;
  std::shared_ptr<void> keep;
};

// Runs both ends of one handshake over loopback TCP. Each side waits for the other's messages, so
// the server gets a task of its own while the client runs in this one.
asio::awaitable<base::Result<Pair>> HandshakePair(std::vector<std::string> alpn) {
  BASE_CO_ASSIGN_OR_RETURN(base::testkit::ConnPair tcp, co_await base::testkit::TcpLoopbackPair());
  const Pki& pki = SharedPki();
  base::http::TlsServerConfig scfg{pki.cert.cert_pem, pki.cert.key_pem, {"h2", "http/1.1"}};
  BASE_CO_ASSIGN_OR_RETURN(base::http::TlsContextPtr sctx, base::http::NewServerContext(scfg));
  const base::Context bg;
  auto server = base::Spawn(base::http::TlsServer(bg, tcp.b, sctx));
  base::http::TlsClientConfig ccfg;
  ccfg.server_name = "conn.test";
  ccfg.roots.pem = pki.ca.CertPem();
  ccfg.alpn = alpn;
  auto client = co_await EngineClient(bg, tcp.a, ccfg);
  // Without this the server could go on waiting for a client that has given up, and the Wait below
  // would not return.
  if (!client) tcp.b->Close();
  auto served = co_await server.Wait(bg);
  BASE_CO_ASSIGN_OR_RETURN(base::SecureConnPtr c, std::move(client));
  // Two results are nested here: the outer one says whether the task could be waited for, the
  // inner one whether the server's handshake succeeded.
  BASE_CO_ASSIGN_OR_RETURN(base::Result<base::http::TlsConnPtr> s, std::move(served));
  if (!s) co_return base::Fail(s.error());
  // The cast is not checked at run time: it holds because the connection comes from the engine's
  // adapter.
  co_return Pair{std::static_pointer_cast<ClientConn>(c), *s, tcp.keep};
}

asio::awaitable<base::Result<base::testkit::ConnPair>> ClientConnPair() {
  std::vector<std::string> alpn;
  BASE_CO_ASSIGN_OR_RETURN(Pair p, co_await HandshakePair(alpn));
  co_return base::testkit::ConnPair{p.client, p.server, p.keep};
}

// A failed write is final because ClientConn keeps its first write error for all later writes. Its
// Close sends no close_notify, so the other side may see a truncated stream instead of a clean
// end.
TOV_CONN_CONFORMANCE(Engine,
                     base::testkit::ConnCase{"client_conn",
                                             ClientConnPair,
                                             {.write_failure_is_final = true, .peer_close_may_be_truncation = true}});

TEST(EngineSecureConn, ReportsProtocolVersionAndCertificates) {
  struct Case {
    std::vector<std::string> alpn;
    std::string agreed;
  };
  // The server accepts h2 and http/1.1 throughout, so the client's list decides the outcome:
  // offering both agrees on h2, and an empty list leaves the protocol empty.
  for (const auto& c : std::vector<Case>{{{"h2", "http/1.1"}, "h2"}, {{"http/1.1"}, "http/1.1"}, {{}, ""}}) {
    auto p = base::testkit::RunCo(HandshakePair(c.alpn));
    ASSERT_TRUE(p && *p) << (p ? (*p).error().Text() : "did not end");
    const base::SecureConn& conn = *(*p)->client;
    EXPECT_EQ(conn.NegotiatedProtocol(), c.agreed);
    EXPECT_EQ(conn.Version(), "TLSv1.3");
    EXPECT_EQ(conn.PeerCertificates(), DerOf(SharedPki().cert.cert_pem));
  }
}

asio::awaitable<base::Result<base::http::Fetched>> Fetch(std::shared_ptr<base::http::Client> c, std::string url) {
  const base::Context bg;
  base::http::Request req;
  req.url = url;
  auto r = co_await c->Fetch(bg, req, 1 << 20);
  co_return r;
}

// One HTTPS exchange through the HTTP client with the engine in place of OpenSSL.
TEST(EngineHttps, ExchangeThroughTheHttpClient) {
  tests::fixtures::HttpServerOptions so;
  so.cert = SharedPki().cert;
  auto server = tests::fixtures::HttpServer::Start(so);
  ASSERT_TRUE(server) << server.error().Text();
  (*server)->Set("/hello", tests::fixtures::Reply::Status(200, "hi over the engine"));

  base::http::TransportOptions to;
  to.roots.pem = SharedPki().ca.CertPem();
  to.tls = EngineClient;
  base::http::ClientOptions co;
  co.transport = base::http::Transport::New(to);
  auto client = std::make_shared<base::http::Client>(co);
  // The counter is shared by the whole process and other tests raise it too, so only differences
  // from this value mean anything.
  const int before = g_engine_handshakes.load();
  auto r = base::testkit::RunCo(Fetch(client, (*server)->Url("/hello")));
  ASSERT_TRUE(r && *r) << (r ? (*r).error().Text() : "did not end");
  EXPECT_EQ((*r)->status, 200);
  EXPECT_EQ((*r)->body.data, "hi over the engine");
  ASSERT_EQ((*server)->Requests().size(), 1u);
  EXPECT_EQ((*server)->Requests()[0].alpn, "http/1.1");
  EXPECT_EQ(g_engine_handshakes.load(), before + 1);

  // A certificate the engine cannot verify fails the exchange.
  TestCA other;
  base::http::TransportOptions bad = to;
  bad.roots.pem = other.CertPem();
  base::http::ClientOptions bco;
  bco.transport = base::http::Transport::New(bad);
  auto refused = base::testkit::RunCo(Fetch(std::make_shared<base::http::Client>(bco), (*server)->Url("/hello")));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_value());
  // The refused exchange did start a handshake, making two since before, but its request never
  // reached the server, whose count stays at one.
  EXPECT_EQ(g_engine_handshakes.load(), before + 2);
  EXPECT_EQ((*server)->Requests().size(), 1u);
}

}  // namespace
}  // namespace platform::tls
