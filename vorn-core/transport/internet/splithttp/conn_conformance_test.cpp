// Split-HTTP's connections under the Conn conformance suite, in each mode over HTTP/1.1 and
// over TLS with HTTP/2: the server's joined connection with the dialled one as its peer, and
// the dialled connection with the joined one as its peer.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/channel.h"
#include "base/testing/conn_conformance.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/internet/splithttp/splithttp.h"
#include "vorn-core/transport/internet/tls/config.h"

namespace asio = boost::asio;

namespace vorn::internet::splithttp {
namespace {

namespace ptls = platform::tls;
using TlsConfig = ::vorn::transport::internet::tls::Config;

// One listener per mode and HTTP version, kept for the whole run: a listener is not closed
// on a loop thread, and the pairs' factories run on one.
struct Shared {
  ListenerPtr listener;
  std::shared_ptr<base::Channel<base::ConnPtr>> joined = std::make_shared<base::Channel<base::ConnPtr>>(16);
  MemoryStreamConfigPtr client;
  net::Destination dest;
};

asio::awaitable<base::Result<Shared*>> SharedServer(std::string mode, bool h2) {
  static std::mutex mu;
  static auto* servers = new std::map<std::string, Shared*>();
  const std::string key = mode + (h2 ? "/2" : "/1.1");
  {
    std::lock_guard lk(mu);
    if (auto it = servers->find(key); it != servers->end()) co_return it->second;
  }
  BASE_CO_RETURN_IF_ERROR(RegisterAll());
  Config c;
  c.set_path("/conformance");
  c.set_mode(mode);
  auto server = std::make_shared<MemoryStreamConfig>();
  server->ProtocolName = "splithttp";
  server->ProtocolSettings = std::make_shared<Config>(c);
  auto client = std::make_shared<MemoryStreamConfig>(*server);
  if (h2) {
    auto leaf = ptls::testkit::MakeCertificate({.common_name = "tls.test", .dns_names = {"tls.test"}}, nullptr);
    if (!leaf) co_return base::Fail(leaf.error());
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
  auto s = new Shared();
  s->client = client;
  auto joined = s->joined;
  ConnHandler h = [joined](base::ConnPtr conn) {
    if (!joined->TrySend(conn)) conn->Close();
  };
  const uint16_t port = ptls::testkit::FreePort();
  auto l = co_await ListenXH(base::Context(), net::ParseAddress("127.0.0.1"), net::Port(port), server, h);
  if (!l) {
    delete s;
    co_return base::Fail(l.error());
  }
  s->listener = *l;
  s->dest = net::Destination{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  std::lock_guard lk(mu);
  (*servers)[key] = s;
  co_return s;
}

// A dialled connection and the joined connection it made on the server.
asio::awaitable<base::Result<base::testkit::ConnPair>> Pair(std::string mode, bool h2, bool serverUnderTest) {
  BASE_CO_ASSIGN_OR_RETURN(Shared * s, co_await SharedServer(mode, h2));
  const base::Context bg;
  BASE_CO_ASSIGN_OR_RETURN(base::ConnPtr dialled, co_await internet::Dial(bg, s->dest, s->client));
  auto timed = base::WithTimeout(bg, std::chrono::seconds(5));
  const base::Context wait = timed.first;
  auto joined = co_await s->joined->Receive(wait);
  timed.second();
  if (!joined) {
    dialled->Close();
    co_return base::Fail(joined.error());
  }
  if (serverUnderTest) co_return base::testkit::ConnPair{*joined, dialled, nullptr};
  co_return base::testkit::ConnPair{dialled, *joined, nullptr};
}

base::testkit::ConnCase Case(std::string name, std::string mode, bool h2, bool server) {
  base::testkit::ConnCaseOptions o;
  o.deadlines = false;  // the joined and the dialled connection accept any deadline and ignore it
  // The dialled connection's Close drops its requests without ending their bodies.
  o.peer_close_may_be_truncation = true;
  // Enough to fill the HTTP/2 windows, the upload queue's posts and the socket buffers.
  o.fill_bytes = size_t{96} << 20;
  return base::testkit::ConnCase{std::move(name), [mode, h2, server]() { return Pair(mode, h2, server); }, o};
}

TOV_CONN_CONFORMANCE(
    SplitHttp, Case("joined_stream_one_h1", "stream-one", false, true),
    Case("joined_stream_up_h1", "stream-up", false, true), Case("joined_packet_up_h1", "packet-up", false, true),
    Case("joined_stream_one_h2", "stream-one", true, true), Case("joined_stream_up_h2", "stream-up", true, true),
    Case("joined_packet_up_h2", "packet-up", true, true), Case("dialled_stream_one_h1", "stream-one", false, false),
    Case("dialled_stream_up_h1", "stream-up", false, false), Case("dialled_packet_up_h1", "packet-up", false, false),
    Case("dialled_stream_one_h2", "stream-one", true, false), Case("dialled_stream_up_h2", "stream-up", true, false),
    Case("dialled_packet_up_h2", "packet-up", true, false));

}  // namespace
}  // namespace vorn::internet::splithttp
