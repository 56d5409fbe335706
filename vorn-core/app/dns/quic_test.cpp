// DNS over QUIC against a small responder on our own QUIC server: one length-prefixed
// message per stream, every query on one shared connection until that connection ends.
#include <gtest/gtest.h>

#include <atomic>

#include "base/testing/testing.h"
#include "platform/quic/session.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/app/dns/quic.h"
#include "vorn-core/common/protocol/dns/message.h"

namespace vorn::app::dns {
namespace {

using namespace std::chrono_literals;
namespace tk = platform::tls::testkit;
namespace quic = platform::quic;

// The authority and the server certificate it signs. The responder presents `leaf`, and a client
// can verify it only when it holds `ca` among its roots.
struct Pki {
  tk::Issued ca, leaf;
};
// Built on the first call and kept for the whole run, so both tests use the same authority. The
// authority is made first because the leaf is signed with it.
const Pki& TestPki() {
  static const Pki* p = [] {
    auto* out = new Pki;
    tk::CertSpec ca;
    ca.common_name = "DoQ test authority";
    ca.is_ca = true;
    out->ca = std::move(*tk::MakeCertificate(ca, nullptr));
    tk::CertSpec leaf;
    leaf.common_name = "127.0.0.1";
    // The tests' URLs name the host by this IP, so the certificate carries it as an IP address and
    // not just as the common name.
    leaf.ip_addresses = {"127.0.0.1"};
    out->leaf = std::move(*tk::MakeCertificate(leaf, &out->ca));
    return out;
  }();
  return *p;
}

// Answers svc.test and again.test with 127.0.0.1 and ::1, every other name with NXDOMAIN.
std::vector<uint8_t> Answer(const protocol::dns::Message& q) {
  protocol::dns::Message a;
  a.header = q.header;
  a.header.Response = true;
  a.Questions = q.Questions;
  for (const auto& question : q.Questions) {
    // Names in a parsed message are absolute, so they are compared with the trailing dot, although
    // a test asks for "svc.test" without one.
    if (question.Name != "svc.test." && question.Name != "again.test.") {
      a.header.RCode = 3;
      continue;
    }
    protocol::dns::Resource r{question.Name, question.Type, protocol::dns::kClassINET, 60, {}};
    if (question.Type == protocol::dns::kTypeA) r.Data = {127, 0, 0, 1};
    if (question.Type == protocol::dns::kTypeAAAA) r.Data = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // A known name asked for another type leaves Data empty: the answer then holds no record, but
    // the name is not reported as missing.
    if (!r.Data.empty()) a.Answers.push_back(r);
  }
  return *protocol::dns::Pack(a);
}

// The tasks in `group` hold a plain pointer to the Responder, so Stop has to end them before it
// goes out of scope. acceptLoop spawns one serveSession per connection, which spawns one
// serveStream per stream; the two counters show the tests how many of each their queries cost.
struct Responder {
  quic::ListenerPtr listener;
  std::unique_ptr<base::TaskGroup> group;
  std::atomic<int> sessions{0}, streams{0};
  std::mutex mu;
  std::vector<quic::SessionPtr> open;
  std::string alpn;

  static boost::asio::awaitable<void> serveStream(base::Context ctx, base::ConnPtr s, Responder* r) {
    ++r->streams;
    std::vector<uint8_t> len(2);
    if (!co_await base::ReadFull(ctx, *s, len)) co_return;
    // The high byte comes first: 0x01 0x2C gives 1 * 256 + 44 = 300 bytes.
    std::vector<uint8_t> body(static_cast<size_t>(len[0]) << 8 | len[1]);
    if (!co_await base::ReadFull(ctx, *s, body)) co_return;
    auto q = protocol::dns::Parse(body);
    if (!q) co_return;
    auto a = Answer(*q);
    std::vector<uint8_t> out = {static_cast<uint8_t>(a.size() >> 8), static_cast<uint8_t>(a.size())};
    out.insert(out.end(), a.begin(), a.end());
    (void)co_await s->Write(ctx, out);
    (void)s->CloseWrite();
  }
  static boost::asio::awaitable<void> serveSession(base::Context ctx, quic::SessionPtr s, Responder* r) {
    while (true) {
      auto st = co_await s->AcceptStream(ctx);
      if (!st) co_return;
      r->group->Spawn(serveStream(r->group->ctx(), *st, r));
    }
  }
  static boost::asio::awaitable<void> acceptLoop(base::Context ctx, Responder* r) {
    while (true) {
      auto s = co_await r->listener->Accept(ctx);
      if (!s) co_return;
      ++r->sessions;
      {
        std::lock_guard lk(r->mu);
        // Kept so that DropConnections can end the connection later from another thread or task,
        // hence the lock.
        r->open.push_back(*s);
        r->alpn = (*s)->Alpn();
      }
      r->group->Spawn(serveSession(r->group->ctx(), *s, r));
    }
  }
  base::Result<void> Start() {
    auto pc = base::ListenPacket("udp", "127.0.0.1:0");
    if (!pc) return base::Fail(pc.error());
    quic::EndpointOptions eo;
    eo.tls.certificate_chain = {TestPki().leaf.der};
    eo.tls.private_key_pem = TestPki().leaf.key_pem;
    eo.tls.alpn = {"doq"};
    auto l = quic::Listener::New(*pc, eo);
    if (!l) return base::Fail(l.error());
    listener = *l;
    group = std::make_unique<base::TaskGroup>();
    listener->Start(group->ctx());
    group->Spawn(acceptLoop(group->ctx(), this));
    return base::Ok();
  }
  // Ends every connection from the server's side.
  void DropConnections() {
    std::lock_guard lk(mu);
    for (auto& s : open) s->CloseWithError(0, "");
    open.clear();
  }
  // Closing the connections first makes the pending AcceptStream calls fail, so the session loops
  // can return while the group waits for its tasks. The listener goes last, when no task uses it.
  void Stop() {
    DropConnections();
    EXPECT_TRUE(group->CloseBlocking(5s));
    EXPECT_TRUE(base::RunSync(listener->Close(2s), 5000ms));
  }
};

boost::asio::awaitable<base::Result<LookupResult>> Ask(std::shared_ptr<QUICNameServer> s, std::string name,
                                                       IPOption o) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto r = co_await s->QueryIP(ctx, name, o);
  cancel();
  co_return r;
}

std::vector<std::string> Texts(const std::vector<net::Address>& ips) {
  std::vector<std::string> out;
  for (const auto& a : ips) out.push_back(a.String());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DnsQuic, QueriesShareOneConnectionUntilItEnds) {
  Responder responder;
  ASSERT_TRUE(responder.Start());
  const std::string url = "quic+local://127.0.0.1:" + std::to_string(responder.listener->Addr().port);
  QUICNameServer::Options o;
  o.rootsPem = TestPki().ca.cert_pem;
  auto s = QUICNameServer::New(url, o);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Name(), url);
  struct Case {
    const char* name;
    IPOption option;
    std::vector<std::string> want;  // empty: a failure with code 3
  };
  // The order matters, since the second case needs the answers the first one left in the cache.
  // The first opens two streams (A and AAAA), the second none, the third two for a new name: four
  // streams on one connection.
  const Case cases[] = {
      {"svc.test", {true, true, false}, {"127.0.0.1", "[::1]"}},
      {"svc.test", {false, true, false}, {"[::1]"}},  // from the cache
      {"missing.test", {true, true, false}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base::testkit::RunCo(Ask(*s, c.name, c.option));
    // Two results are nested here: `r` tells whether the coroutine ran to its end, `*r` whether
    // the lookup succeeded. A missing name must pass the first check and fail the second.
    ASSERT_TRUE(r);
    if (c.want.empty()) {
      ASSERT_FALSE(*r);
      EXPECT_NE(r->error().Text().find("rcode: 3"), std::string::npos) << r->error().Text();
      continue;
    }
    ASSERT_TRUE(*r) << r->error().Text();
    EXPECT_EQ(Texts((**r).IPs), c.want);
  }
  EXPECT_EQ(responder.sessions.load(), 1);
  EXPECT_EQ(responder.streams.load(), 4);  // one per query and family, none for the cache hit
  EXPECT_EQ(responder.alpn, "doq");
  // Once the server ends the connection, the next query opens a new one.
  responder.DropConnections();
  // This name was not asked before, so the cache cannot answer it and the query has to use a
  // connection.
  auto after = base::testkit::RunCo(Ask(*s, "again.test.", {true, false, false}));
  ASSERT_TRUE(after);
  // The dropped connection may still look open to the first query after the close; the
  // query after that finds it ended.
  if (!*after) after = base::testkit::RunCo(Ask(*s, "again.test.", {true, false, false}));
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(responder.sessions.load(), 2);
  responder.Stop();
}

TEST(DnsQuic, AServerOutsideTheTrustedRootsIsRefused) {
  Responder responder;
  ASSERT_TRUE(responder.Start());
  // With no roots in the options the system's are used, and the test authority is not among them,
  // so the handshake has to fail.
  auto s = QUICNameServer::New("quic+local://127.0.0.1:" + std::to_string(responder.listener->Addr().port),
                               QUICNameServer::Options{});
  ASSERT_TRUE(s);
  auto r = base::testkit::RunCo(Ask(*s, "svc.test", {true, false, false}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The refusal comes before any query is sent: the responder has not seen a single stream.
  EXPECT_EQ(responder.streams.load(), 0);
  responder.Stop();
}

}  // namespace
}  // namespace vorn::app::dns
