// The OpenSSL connection against itself over loopback TCP: the Conn conformance suite on
// both ends, and what it reports through SecureConn.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "base/http/tls.h"
#include "base/task.h"
#include "base/testing/conn_conformance.h"
#include "base/testing/testing.h"
#include "tests/fixtures/test_ca.h"

namespace asio = boost::asio;

namespace base::http {
namespace {

using tests::fixtures::IssuedCert;
using tests::fixtures::TestCA;

// Members are initialised in order, so `ca` must stay above `cert`, which it issues. The
// certificate covers the DNS name the tests connect with and the loopback address.
struct Pki {
  TestCA ca;
  IssuedCert cert = ca.Issue({"conn.test", "127.0.0.1"});
};
const Pki& SharedPki() {
  // Built once on first use and never destroyed, so the references handed out stay valid until the
  // process ends.
  static const Pki* pki = new Pki;
  return *pki;
}

// DER of every certificate in PEM text, in order.
std::vector<std::vector<uint8_t>> DerOf(const std::string& pem) {
  std::vector<std::vector<uint8_t>> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    // With a null pointer i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free below.
    const int len = i2d_X509(x, &der);
    out.emplace_back(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
  }
  BIO_free(bio);
  return out;
}

// Both ends of one finished handshake. `keep` carries along whatever the TCP pair needs to stay
// alive.
struct TlsPair {
  TlsConnPtr client;
  TlsConnPtr server;
  std::shared_ptr<void> keep;
};

asio::awaitable<Result<TlsPair>> HandshakePair(std::vector<std::string> client_alpn,
                                               std::vector<std::string> server_alpn) {
  BASE_CO_ASSIGN_OR_RETURN(testkit::ConnPair tcp, co_await testkit::TcpLoopbackPair());
  const Pki& pki = SharedPki();
  TlsServerConfig scfg{pki.cert.cert_pem, pki.cert.key_pem, server_alpn};
  BASE_CO_ASSIGN_OR_RETURN(TlsContextPtr sctx, NewServerContext(scfg));
  const Context bg;
  // The server runs as its own task because each side waits for messages from the other; awaiting
  // it here first would block before the client had started.
  auto server = Spawn(TlsServer(bg, tcp.b, sctx));
  TlsClientConfig ccfg;
  ccfg.server_name = "conn.test";
  ccfg.roots.pem = pki.ca.CertPem();
  ccfg.alpn = client_alpn;
  auto client = co_await TlsClient(bg, tcp.a, ccfg);
  // A failed client would leave the server waiting for bytes; closing its end lets the Wait below
  // return.
  if (!client) tcp.b->Close();
  auto served = co_await server.Wait(bg);
  BASE_CO_ASSIGN_OR_RETURN(TlsConnPtr c, std::move(client));
  // Two layers of result: the outer one says whether the task could be awaited, the inner one
  // whether its handshake succeeded. The client's error was returned first if both failed.
  BASE_CO_ASSIGN_OR_RETURN(Result<TlsConnPtr> s, std::move(served));
  if (!s) co_return Fail(s.error());
  co_return TlsPair{c, *s, tcp.keep};
}

// The conformance suite gets the client end first here; ServerUnderTest swaps the two, so the same
// cases exercise both roles.
asio::awaitable<Result<testkit::ConnPair>> ClientUnderTest() {
  std::vector<std::string> none;
  BASE_CO_ASSIGN_OR_RETURN(TlsPair p, co_await HandshakePair(none, none));
  co_return testkit::ConnPair{p.client, p.server, p.keep};
}

asio::awaitable<Result<testkit::ConnPair>> ServerUnderTest() {
  std::vector<std::string> none;
  BASE_CO_ASSIGN_OR_RETURN(TlsPair p, co_await HandshakePair(none, none));
  co_return testkit::ConnPair{p.server, p.client, p.keep};
}

// Write failures are final because a record that did not leave makes the later ones unreadable to
// the peer, which is what write_failed_ in the connection enforces.
constexpr testkit::ConnCaseOptions kTls{.half_close = true, .write_failure_is_final = true};

TOV_CONN_CONFORMANCE(OpenSsl, testkit::ConnCase{"client", ClientUnderTest, kTls},
                     testkit::ConnCase{"server", ServerUnderTest, kTls});

TEST(SecureConnTest, ReportsProtocolVersionAndCertificates) {
  struct Case {
    std::vector<std::string> client_alpn, server_alpn;
    std::string agreed;
  };
  // The rows cover a first choice both share, a client that offers only the server's second
  // choice, and one side without any protocol, where the handshake must still succeed with an
  // empty result.
  const std::vector<Case> cases = {
      {{"h2", "http/1.1"}, {"h2", "http/1.1"}, "h2"},
      {{"http/1.1"}, {"h2", "http/1.1"}, "http/1.1"},
      {{}, {"h2"}, ""},
      {{"h2"}, {}, ""},
  };
  for (const auto& c : cases) {
    auto p = testkit::RunCo(HandshakePair(c.client_alpn, c.server_alpn));
    // `p` is empty when the coroutine did not finish, and `*p` holds the handshake's own result,
    // so both are tested before `**p`.
    ASSERT_TRUE(p && *p) << (p ? (*p).error().Text() : "did not end");
    const TlsPair& pair = **p;
    const SecureConn& client = *pair.client;
    EXPECT_EQ(client.NegotiatedProtocol(), c.agreed);
    EXPECT_EQ(pair.server->NegotiatedProtocol(), c.agreed);
    EXPECT_EQ(client.Version(), "TLSv1.3");
    // The client sees the chain the server sent, leaf first; the server saw no certificate.
    EXPECT_EQ(client.PeerCertificates(), DerOf(SharedPki().cert.cert_pem));
    EXPECT_TRUE(pair.server->PeerCertificates().empty());
    EXPECT_EQ(pair.server->ServerName(), "conn.test");
  }
}

}  // namespace
}  // namespace base::http
