// The server's connection of an authenticated client under the Conn conformance suite, with
// our client as its peer on loopback TCP; and the client's connection with the server's as
// its peer.
#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testing/conn_conformance.h"
#include "platform/tls/crypto.h"
#include "vorn-core/transport/internet/reality/reality.h"

namespace asio = boost::asio;

namespace vorn::internet::reality {
namespace {

namespace ptls = platform::tls;

struct Keys {
  std::string priv, pub;
};
const Keys& SharedKeys() {
  // Allocated once and never freed, so the pair stays valid until exit. The server's private key
  // and the client's public key must come from the same pair, or the client would not
  // authenticate.
  static const Keys* k = [] {
    ptls::Bytes priv(32);
    ptls::SystemRandom(priv);
    const ptls::Bytes pub = *ptls::X25519PublicKey(priv);
    return new Keys{std::string(priv.begin(), priv.end()), std::string(pub.begin(), pub.end())};
  }();
  return *k;
}

std::shared_ptr<const ServerConfig> SharedServerConfig() {
  static const auto* c = [] {
    Config s;
    s.set_dest("127.0.0.1:9");
    s.add_server_names("conn.test");
    s.set_private_key(SharedKeys().priv);
    s.add_short_ids("");
    return new std::shared_ptr<const ServerConfig>(*GetREALITYConfig(s));
  }();
  return *c;
}

// Gives the server's connection as a and the client's as b, and fails unless both handshakes
// succeed.
asio::awaitable<base::Result<base::testkit::ConnPair>> ServerConnPair() {
  BASE_CO_ASSIGN_OR_RETURN(base::testkit::ConnPair tcp, co_await base::testkit::TcpLoopbackPair());
  const base::Context bg;
  // Runs as a task of its own because each handshake waits for messages from the other side.
  auto server = base::Spawn(platform::reality::Server(bg, tcp.b, SharedServerConfig()));
  Config c;
  c.set_server_name("conn.test");
  c.set_public_key(SharedKeys().pub);
  // Not dialled: UClient works over tcp.a and would use dest only if the config had no server
  // name.
  const net::Destination dest{net::ParseAddress("127.0.0.1"), net::Port(1), net::Network::TCP};
  auto client = co_await UClient(tcp.a, c, bg, dest);
  // Without a client the server could go on waiting for bytes; closing its socket lets the Wait
  // below finish.
  if (!client) tcp.b->Close();
  auto served = co_await server.Wait(bg);
  BASE_CO_ASSIGN_OR_RETURN(std::shared_ptr<UConn> u, std::move(client));
  BASE_CO_ASSIGN_OR_RETURN(base::Result<std::shared_ptr<platform::reality::Conn>> s, std::move(served));
  if (!s) co_return base::Fail(s.error());
  co_return base::testkit::ConnPair{*s, u, tcp.keep};
}

asio::awaitable<base::Result<base::testkit::ConnPair>> ClientConnPair() {
  auto p = co_await ServerConnPair();
  if (!p) co_return p;
  // Puts the client's connection at a, where ServerConnPair has the server's.
  std::swap(p->a, p->b);
  co_return p;
}

TOV_CONN_CONFORMANCE(Reality,
                     base::testkit::ConnCase{"reality_server_conn",
                                             ServerConnPair,
                                             {.write_failure_is_final = true, .peer_close_may_be_truncation = true}},
                     base::testkit::ConnCase{"reality_client_conn",
                                             ClientConnPair,
                                             {.write_failure_is_final = true, .peer_close_may_be_truncation = true}});

}  // namespace
}  // namespace vorn::internet::reality
