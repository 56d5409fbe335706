// WebSocket connections under the Conn conformance suite, over TCP and over TLS on loopback:
// the dialled connection with the accepted one as its peer, and the other way round.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/channel.h"
#include "base/testing/conn_conformance.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/tls/config.h"
#include "vorn-core/transport/internet/websocket/websocket.h"

namespace asio = boost::asio;

namespace vorn::internet::websocket {
namespace {

namespace ptls = platform::tls;
using TlsConfig = ::vorn::transport::internet::tls::Config;

// One listener per security, kept for the whole run.
struct Shared {
  ListenerPtr listener;
  std::shared_ptr<base::Channel<base::ConnPtr>> accepted = std::make_shared<base::Channel<base::ConnPtr>>(16);
  MemoryStreamConfigPtr client;
  net::Destination dest;
};

// The first call for each value of tls builds the server; later calls find it in the map. The lock
// covers only the lookup and the insertion, because the listen in between is awaited. A failure
// stores nothing, so the next call tries again.
asio::awaitable<base::Result<Shared*>> SharedServer(bool tls) {
  static std::mutex mu;
  static auto* servers = new std::map<bool, Shared*>();
  {
    std::lock_guard lk(mu);
    if (auto it = servers->find(tls); it != servers->end()) co_return it->second;
  }
  BASE_CO_RETURN_IF_ERROR(RegisterAll());
  Config c;
  c.set_path("/conformance");
  auto server = std::make_shared<MemoryStreamConfig>();
  server->ProtocolName = "websocket";
  server->ProtocolSettings = std::make_shared<Config>(c);
  // Copying the server's settings gives both sides the same protocol and path; just the security
  // settings below differ.
  auto client = std::make_shared<MemoryStreamConfig>(*server);
  if (tls) {
    auto leaf = ptls::testkit::MakeCertificate({.common_name = "ws.test", .dns_names = {"ws.test"}}, nullptr);
    if (!leaf) co_return base::Fail(leaf.error());
    auto server_tls = std::make_shared<TlsConfig>();
    auto* cert = server_tls->add_certificate();
    cert->set_certificate(leaf->cert_pem);
    cert->set_key(leaf->key_pem);
    auto client_tls = std::make_shared<TlsConfig>();
    client_tls->set_server_name("ws.test");
    client_tls->set_allow_insecure(true);
    server->SecuritySettings = server_tls;
    client->SecuritySettings = client_tls;
  }
  auto s = new Shared();
  s->client = client;
  auto accepted = s->accepted;
  // The handler owns a share of the channel rather than a pointer to the Shared object, which is
  // deleted when listening fails. A connection the channel does not take is closed, since nobody
  // else would hold it.
  ConnHandler h = [accepted](base::ConnPtr conn) {
    if (!accepted->TrySend(conn)) conn->Close();
  };
  const uint16_t port = ptls::testkit::FreePort();
  auto l = co_await ListenWS(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), server, h);
  if (!l) {
    delete s;
    co_return base::Fail(l.error());
  }
  s->listener = *l;
  s->dest = net::Destination{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  std::lock_guard lk(mu);
  (*servers)[tls] = s;
  co_return s;
}

// The configuration sets only a path, so the dial performs the handshake at once. The server hands
// its side over separately, hence the bounded wait. Nothing in the channel tells connections
// apart: the next one out is taken as the peer, so pairs have to be made one after another.
asio::awaitable<base::Result<base::testkit::ConnPair>> Pair(bool tls, bool serverUnderTest) {
  BASE_CO_ASSIGN_OR_RETURN(Shared * s, co_await SharedServer(tls));
  const base::Context bg;
  BASE_CO_ASSIGN_OR_RETURN(base::ConnPtr dialled, co_await internet::Dial(bg, s->dest, s->client));
  auto timed = base::WithTimeout(bg, std::chrono::seconds(5));
  const base::Context wait = timed.first;
  auto accepted = co_await s->accepted->Receive(wait);
  timed.second();
  if (!accepted) {
    dialled->Close();
    co_return base::Fail(accepted.error());
  }
  // The first connection of the pair is the one under test, so swapping the two turns the same
  // setup into the server's case.
  if (serverUnderTest) co_return base::testkit::ConnPair{*accepted, dialled, nullptr};
  co_return base::testkit::ConnPair{dialled, *accepted, nullptr};
}

base::testkit::ConnCase Case(std::string name, bool tls, bool server) {
  base::testkit::ConnCaseOptions o;
  // A frame cut short by a deadline or a cancel cannot be resumed.
  o.write_failure_is_final = true;
  // TLS underneath reports a peer gone without its closing alert as truncation.
  o.peer_close_may_be_truncation = tls;
  // The pair is made when the lambda runs, after Case has returned, so it captures both flags by
  // value.
  return base::testkit::ConnCase{std::move(name), [tls, server]() { return Pair(tls, server); }, o};
}

TOV_CONN_CONFORMANCE(WebSocket, Case("dialled_tcp", false, false), Case("accepted_tcp", false, true),
                     Case("dialled_tls", true, false), Case("accepted_tls", true, true));

}  // namespace
}  // namespace vorn::internet::websocket
