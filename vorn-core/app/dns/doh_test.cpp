// DNS over HTTPS against a real unbound: over TLS with the browser-like hello and a test
// authority, and HTTP/2 without TLS through the feature.
#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "platform/tls/testkit/pki.h"
#include "vorn-core/app/dns/dns.h"
#include "vorn-core/app/dns/doh.h"
#include "vorn-core/app/dns/testing/unbound.h"
#include "vorn-core/common/log/log.h"

namespace vorn::app::dns {
namespace {

using namespace std::chrono_literals;
namespace tk = platform::tls::testkit;

// The zone data both tests hand to unbound. svc.test has an address in each family, so one lookup
// can return two addresses. other.test has an A record alone, so an AAAA query for it meets a name
// that exists without data. That gives "empty response", where a name missing altogether gives
// "rcode: 3".
const std::vector<std::string> kRecords = {"svc.test. 60 IN A 127.0.0.1", "svc.test. 60 IN AAAA ::1",
                                           "other.test. 60 IN A 127.0.0.2"};

// The test's authority and the certificate it signs. The server gets the leaf's certificate and
// key, while the client gets the authority's certificate as its root.
struct Pki {
  tk::Issued ca, leaf;
};
Pki MakePki() {
  Pki p;
  tk::CertSpec ca;
  ca.common_name = "DoH test authority";
  ca.is_ca = true;
  auto c = tk::MakeCertificate(ca, nullptr);
  EXPECT_TRUE(c) << c.error().Text();
  p.ca = std::move(*c);
  // The name in the leaf has to equal the host in the query URL, "dns.test". The dial function
  // ignores that name and connects to loopback, so the certificate is checked against the URL and
  // not against the address dialed.
  tk::CertSpec leaf;
  leaf.common_name = "dns.test";
  leaf.dns_names = {"dns.test"};
  // Signs with the authority stored in `p` above, so `p.ca` must be filled first.
  auto l = tk::MakeCertificate(leaf, &p.ca);
  EXPECT_TRUE(l) << l.error().Text();
  p.leaf = std::move(*l);
  return p;
}

boost::asio::awaitable<base::Result<base::ConnPtr>> DialLoopback(base::Context ctx, uint16_t port,
                                                                 std::shared_ptr<std::atomic<int>> dials) {
  // Counted before the connection is attempted, so a failed dial counts as well.
  ++*dials;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  co_return co_await base::Dial(ctx, "tcp", address);
}

// Dials 127.0.0.1:port whatever the name, counting the connections.
DoHNameServer::DialFn DialTo(uint16_t port, std::shared_ptr<std::atomic<int>> dials) {
  // The lambda is a plain function that passes its captures by value to a coroutine. They then
  // live in that coroutine's frame, which would not hold if the lambda itself were the coroutine
  // and the closure went away while it was suspended.
  return [port, dials](base::Context ctx, net::Destination) { return DialLoopback(std::move(ctx), port, dials); };
}

// Bounds a query to ten seconds so that a silent server fails the test instead of hanging it. The
// server pointer and the name are taken by value, which keeps both alive across the suspension.
boost::asio::awaitable<base::Result<LookupResult>> Ask(std::shared_ptr<Server> s, std::string name, IPOption o) {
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

// Keeps every log message as text, and the access messages also as records whose fields can be
// compared. Both lists are guarded by `mu`, so a test that reads them directly must take the lock
// as well.
class AccessLogs final : public log::Handler {
 public:
  void Handle(log::MessagePtr m) override {
    std::lock_guard lk(mu);
    if (auto a = std::dynamic_pointer_cast<const log::AccessMessage>(m)) records.push_back(*a);
    lines.push_back(m->String());
  }
  bool Saw(const std::string& text) {
    std::lock_guard lk(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  }
  std::mutex mu;
  std::vector<log::AccessMessage> records;
  std::vector<std::string> lines;
};

TEST(DnsDoHPeer, AsksUnboundOverTlsWithTheBrowserHello) {
  if (!testing::Unbound::Available()) GTEST_SKIP() << "needs unbound and root";
  Pki pki = MakePki();
  testing::Unbound server({pki.leaf.cert_pem, pki.leaf.key_pem, kRecords});
  ASSERT_NE(server.port(), 0) << "unbound did not start";
  const std::string port = std::to_string(server.port());
  auto dials = std::make_shared<std::atomic<int>>(0);
  DoHNameServer::Options o;
  o.dial = DialTo(server.port(), dials);
  o.rootsPem = pki.ca.cert_pem;
  // New takes its options by value, so `o` stays intact and is copied again for the untrusted
  // server below.
  auto s = DoHNameServer::New("https+local://dns.test:" + port + "/dns-query", o);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Name(), "DOHL//dns.test:" + port);
  EXPECT_EQ((*s)->URL(), "https://dns.test:" + port + "/dns-query");
  struct Case {
    const char* name;
    IPOption option;
    std::vector<std::string> want;  // empty: the error below
    const char* error;
  };
  // One name with both families, one with IPv4 alone, one that does not exist and one that lacks
  // the family asked for.
  const Case cases[] = {
      {"svc.test", {true, true, false}, {"127.0.0.1", "[::1]"}, nullptr},
      {"other.test", {true, false, false}, {"127.0.0.2"}, nullptr},
      {"missing.test", {true, true, false}, {}, "rcode: 3"},
      {"other.test", {false, true, false}, {}, "empty response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.option.IPv6Enable ? " v6" : " v4"));
    auto r = base::testkit::RunCo(Ask(*s, c.name, c.option));
    // Three layers are unwrapped here: `r` is the outcome of running the coroutine, `*r` that of
    // the lookup, and `**r` the addresses.
    ASSERT_TRUE(r);
    if (c.want.empty()) {
      ASSERT_FALSE(*r);
      EXPECT_NE(r->error().Text().find(c.error), std::string::npos) << r->error().Text();
      continue;
    }
    ASSERT_TRUE(*r) << r->error().Text();
    EXPECT_EQ(Texts((**r).IPs), c.want);
  }
  // Every query after the first rode on the pooled HTTP/2 connection.
  EXPECT_LE(dials->load(), 2);

  // The same server is refused without the authority that issued its certificate.
  auto logs = std::make_shared<AccessLogs>();
  log::RegisterHandler(logs);
  DoHNameServer::Options untrusted = o;
  // With no roots given the system's are used, and they do not hold the authority created a moment
  // ago.
  untrusted.rootsPem.clear();
  auto u = DoHNameServer::New("https+local://dns.test:" + port + "/dns-query", untrusted);
  ASSERT_TRUE(u);
  auto r = base::testkit::RunCo(Ask(*u, "svc.test", {true, false, false}));
  ASSERT_TRUE(r);
  // The lookup's own error is not examined here; the cause is looked for in the log lines below.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(logs->Saw("failed to retrieve response for svc.test. > "));
  EXPECT_TRUE(logs->Saw("certificate"));
  // The handler is process-wide, so it is removed before the next test runs.
  log::RegisterHandler(nullptr);
}

boost::asio::awaitable<base::Result<LookupResult>> LookUp(std::shared_ptr<DNS> d, std::string name) {
  co_return co_await d->LookupIP(base::Context::Background(), name, {true, false, false});
}

TEST(DnsDoHPeer, H2cThroughTheFeature) {
  if (!testing::Unbound::Available()) GTEST_SKIP() << "needs unbound and root";
  // An empty certificate and key stand where the TLS test passes its pair, and the server is then
  // reached without TLS.
  testing::Unbound server({"", "", kRecords});
  ASSERT_NE(server.port(), 0) << "unbound did not start";
  const std::string port = std::to_string(server.port());
  auto logs = std::make_shared<AccessLogs>();
  log::RegisterHandler(logs);
  Config config;
  auto* ns = config.add_name_server();
  // The upper-case scheme checks that schemes are matched without regard to case. No dial function
  // is given on this path, as the feature builds the server itself from the configuration.
  ns->mutable_address()->mutable_address()->set_domain("H2C+LOCAL://127.0.0.1:" + port + "/dns-query");
  ns->set_timeoutms(10000);
  auto d = DNS::New(base::Context::Background(), config, {});
  ASSERT_TRUE(d) << d.error().Text();
  auto r = base::testkit::RunCo(LookUp(*d, "svc.test"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().Text();
  EXPECT_EQ(Texts((**r).IPs), std::vector<std::string>{"127.0.0.1"});
  {
    // The lock ends with this block. Held any longer, it would block Handle as soon as the lookup
    // further down logs something.
    std::lock_guard lk(logs->mu);
    ASSERT_FALSE(logs->records.empty());
    EXPECT_EQ(logs->records[0].From.String(), "DNS");
    // The recorded URL carries "https" even though the connection is h2c, because the scheme is
    // rewritten when the server is created.
    EXPECT_EQ(logs->records[0].To.String(), "https://127.0.0.1:" + port + "/dns-query");
    EXPECT_EQ(logs->records[0].Status, "accepted");
    EXPECT_EQ(logs->records[0].Detour, "local");
  }
  // A path the server does not serve: its status is the send's failure (the fetch of one
  // family reports the missing record).
  DoHNameServer::Options o;
  // Set by hand because this server is created directly and not through the feature.
  o.h2c = true;
  auto dials = std::make_shared<std::atomic<int>>(0);
  o.dial = DialTo(server.port(), dials);
  auto wrong = DoHNameServer::New("h2c+local://127.0.0.1:" + port + "/elsewhere", o);
  ASSERT_TRUE(wrong);
  auto e = base::testkit::RunCo(Ask(*wrong, "svc.test", {true, false, false}));
  ASSERT_TRUE(e);
  ASSERT_FALSE(*e);
  EXPECT_TRUE(logs->Saw("failed to retrieve response for svc.test. > app/dns: DOH server returned code 404"));
  log::RegisterHandler(nullptr);
}

}  // namespace
}  // namespace vorn::app::dns
