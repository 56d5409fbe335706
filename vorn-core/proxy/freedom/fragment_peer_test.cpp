// The TLS-ClientHello fragmenting of the freedom outbound against a real TLS server
// (openssl s_server on loopback): the server sees the hello in several records and still
// completes the handshake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/task.h"
#include "base/testing/testing.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/common/net/cnc/cnc.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/proxy/freedom/freedom.h"
#include "vorn-core/transport/internet/tls/conn.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::freedom {
namespace {

namespace ptls = platform::tls;
namespace vtls = ::vorn::transport::internet::tls;
using namespace std::chrono_literals;

// Connects straight to the destination. It sets no gateway on the outbound, and it dials "tcp"
// whatever network the destination names, which suits this test's TCP target.
class DirectDialer final : public internet::Dialer {
 public:
  std::optional<net::Address> DestIpAddress() override { return std::nullopt; }
  boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest) override {
    const std::string addr = dest.NetAddr();
    auto c = co_await base::Dial(ctx, "tcp", addr);
    co_return c;
  }
  void SetOutboundGateway(const base::Context&, session::Outbound&) override {}
};

// How many handshake records the server received before it had the whole ClientHello.
int HelloRecords(const std::string& log) {
  // In the server's message log a record header is announced on one line and its bytes follow on
  // the next. The loop counts such pairs until the ClientHello message appears, so three handshake
  // headers before it give 3, and records that come later are not counted.
  std::istringstream in(log);
  std::string line;
  int records = 0;
  bool header = false;
  while (std::getline(in, line)) {
    if (line.find("ClientHello") != std::string::npos) return records;
    if (line.find("RecordHeader") != std::string::npos) {
      header = true;
      continue;
    }
    // 16 is the TLS handshake record type and 03 the major version. The flag limits the match to
    // the line right after an announcement, so the same bytes inside a message dump do not count.
    if (header && line.find("16 03") != std::string::npos) ++records;
    header = false;
  }
  // No ClientHello was logged; -1 also fails the caller's lower bound.
  return -1;
}

// The result of Process is dropped because the test judges the session by what the TLS client
// sees. The dialer lives in this frame for as long as Process runs.
boost::asio::awaitable<void> Serve(std::shared_ptr<Handler> h, base::Context ctx, transport::Link link) {
  auto d = std::make_shared<DirectDialer>();
  auto r = co_await h->Process(ctx, link, d);
  (void)r;
}

// Plays the inbound side of a freedom session: a TLS client writes into the up pipe, the handler
// carries that to the server, and replies return through the down pipe. Gives "ok:" and the reply,
// "ok:" and the error of the exchange, or the handshake error alone.
boost::asio::awaitable<std::string> HandshakeThrough(std::shared_ptr<Handler> h, uint16_t port,
                                                     std::vector<uint8_t> ca_der) {
  auto [upR, upW] = pipe::New();
  auto [downR, downW] = pipe::New();
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = net::Destination{net::ParseAddress("127.0.0.1"), net::Port(port), net::Network::TCP};
  const base::Context ctx = session::ContextWithOutbounds(base::Context(), {ob});
  base::TaskGroup group(ctx);
  // Process has to run beside the handshake, since it moves the bytes between the pipes and the
  // server while this coroutine waits for the answer.
  group.Spawn(Serve(h, group.ctx(), transport::Link{upR, downW}));
  // The inbound side of the session, as a connection.
  base::ConnPtr inbound = cnc::NewConnection({cnc::ConnectionInputMulti(upW), cnc::ConnectionOutputMulti(downR)});
  vtls::Config c;
  c.set_server_name("localhost");
  auto settings = vtls::GetTLSConfig(c);
  // The test's own root is the trust anchor, so the handshake also depends on the leaf being
  // issued by it for "localhost".
  settings->RootCAs = *ptls::TrustStore::FromDer(std::vector<ptls::Bytes>{ca_der});
  auto conn = vtls::Client(inbound, settings);
  auto hs = co_await conn->HandshakeContext(ctx);
  std::string out = hs ? "ok" : hs.error().Text();
  if (hs) {
    const std::string ping = "ping\n";
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(ping.data()), ping.size());
    auto w = co_await conn->Write(ctx, bytes);
    uint8_t b[64];
    // A failed write skips the read and passes its error on, so the returned text shows it.
    auto n = w ? co_await conn->Read(ctx, b) : base::Result<size_t>(base::Fail(w.error()));
    out += n ? ":" + std::string(reinterpret_cast<char*>(b), *n) : ":" + n.error().Text();
  }
  conn->Close();
  (void)co_await group.Close(5s);
  co_return out;
}

TEST(FragmentPeer, ClientHelloInSeveralRecords) {
  if (geteuid() != 0) GTEST_SKIP() << "peer tests run as root";
  if (ptls::testkit::FindProgram("openssl").empty()) GTEST_SKIP() << "openssl missing";
  base::testkit::TempDir dir;
  auto ca = ptls::testkit::MakeCertificate({.common_name = "Fragment Root", .is_ca = true}, nullptr);
  ASSERT_TRUE(ca.has_value());
  auto leaf = ptls::testkit::MakeCertificate({.common_name = "localhost", .dns_names = {"localhost"}}, &*ca);
  ASSERT_TRUE(leaf.has_value());
  ASSERT_TRUE(leaf->WriteFiles(dir.path(), "leaf").has_value());
  struct Case {
    const char* name;
    uint64_t interval_ms;
  };
  for (const Case c : {Case{"gathered", 0}, Case{"paced", 3}}) {
    const uint16_t port = ptls::testkit::FreePort();
    // With -rev the server answers a line with its characters reversed, -naccept 1 limits it to
    // one connection, and -msgfile collects the record dump that HelloRecords reads.
    auto server = ptls::testkit::PeerProcess::Start(
        {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", leaf->cert_path.string(),
         "-key", leaf->key_path.string(), "-msg", "-msgfile", (dir / "msg.log").string(), "-rev", "-naccept", "1"},
        dir / "server.log");
    ASSERT_TRUE(server.has_value());
    ASSERT_TRUE((*server)->WaitListening(port)) << (*server)->Log();
    pb::Config config;
    auto* f = config.mutable_fragment();
    f->set_packets_from(0);
    f->set_packets_to(1);
    // Pieces of at most 40 bytes cut a hello longer than 120 bytes into at least four records,
    // which is what the bound of more than 3 below relies on.
    f->set_length_min(20);
    f->set_length_max(40);
    f->set_interval_min(c.interval_ms);
    f->set_interval_max(c.interval_ms);
    auto h = std::make_shared<Handler>();
    // Init stores the config unchecked, so the test validates it first, as the registered creator
    // does.
    ASSERT_TRUE(Validate(config).has_value());
    (void)h->Init(config, nullptr);
    auto got = base::testkit::RunCo(HandshakeThrough(h, port, ca->der), 20s);
    ASSERT_TRUE(got.has_value()) << c.name;
    // "ping" comes back as "gnip", which shows that data after the handshake passes unharmed in
    // both directions.
    EXPECT_EQ(*got, "ok:gnip\n") << c.name << "\n" << (*server)->Log();
    // The server is released before its log is opened, so the dump is read after the peer is done
    // with it.
    server->reset();
    std::ifstream in(dir / "msg.log");
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_GT(HelloRecords(all.str()), 3) << c.name << "\n" << all.str().substr(0, 2000);
  }
}

}  // namespace
}  // namespace vorn::freedom
