/*
 * Runs the dial path against fakes, so no test opens a socket or sends a DNS query. Path wires a
 * DialPath to a recording system dialer, a scripted DNS client and scripted SRV/TXT records. A
 * test fills the scripts, runs one coroutine to its end with RunCo, then checks the returned
 * connection or error text and what the fakes recorded. The transport registry and the log handler
 * are shared by the whole process, so the dialers are registered once and the counters are
 * compared with values read beforehand. The dialer proxy test builds its own DialPath with an
 * outbound manager and reads datagrams back through the returned connection.
 */
#include "vorn-core/transport/internet/dialer.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "vorn-core/common/buf/buffer.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/transport/internet/testutil.h"

namespace vorn::internet {
namespace {

namespace asio = boost::asio;
using testing::CoreLog;
using testing::StubConn;

net::Destination Tcp(std::string_view host, uint16_t port) {
  return net::Destination{net::ParseAddress(host), net::Port(port), net::Network::TCP};
}
net::Destination Udp(std::string_view host, uint16_t port) {
  return net::Destination{net::ParseAddress(host), net::Port(port), net::Network::UDP};
}

// Records every dial and answers with a StubConn naming the destination.
class RecordingSystemDialer final : public SystemDialer {
 public:
  struct Call {
    net::Address source;
    net::Destination dest;
    // Keeps just whether socket settings were passed, not their content.
    bool with_settings;
  };
  std::optional<net::Address> DestIpAddress() override { return std::nullopt; }
  asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context, net::Address source, net::Destination dest,
                                                    std::shared_ptr<const SocketConfig> s) override {
    // The lock may be held in this coroutine because nothing is awaited before it returns.
    std::lock_guard lk(mu);
    calls.push_back({source, dest, s != nullptr});
    co_return base::ConnPtr(std::make_shared<StubConn>(dest.String()));
  }
  // Returns a copy taken under the lock, so a test can index it without holding mu.
  std::vector<Call> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<Call> calls;
};

// Answers each LookupIP from a script in order and records the families asked.
class ScriptedDns final : public dns::Client {
 public:
  struct Answer {
    std::vector<std::string> ips;
    // Makes the look-up itself fail; an Answer with no ips and fail unset is a successful look-up
    // with an empty result.
    bool fail = false;
  };
  explicit ScriptedDns(std::vector<Answer> script) : script_(std::move(script)) {}
  asio::awaitable<base::Result<dns::LookupResult>> LookupIP(const base::Context&, std::string,
                                                            dns::IPOption o) override {
    std::lock_guard lk(mu);
    // Recorded as (IPv4, IPv6) before the script is consulted, so a look-up beyond the script's
    // end still shows up in asked.
    asked.emplace_back(o.IPv4Enable, o.IPv6Enable);
    // An exhausted script gives an empty success, not an error, so an unexpected extra look-up has
    // to be caught through asked.
    if (next >= script_.size()) co_return dns::LookupResult{};
    const Answer& a = script_[next++];
    if (a.fail) co_return base::Fail("lookup failed: no such host");
    dns::LookupResult r;
    for (const auto& ip : a.ips) r.IPs.push_back(net::ParseAddress(ip));
    co_return r;
  }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  std::mutex mu;
  std::vector<std::pair<bool, bool>> asked;

 private:
  std::vector<Answer> script_;
  size_t next = 0;
};

// Gives the same records for every name. The fields have no lock: tests set them before a dial and
// read them after RunCo has returned.
class ScriptedRecords final : public RecordResolver {
 public:
  asio::awaitable<base::Result<std::vector<SRV>>> LookupSRV(base::Context, std::string service, std::string proto,
                                                            std::string name) override {
    // Joins the three parts of the query with slashes so that a test can compare how the host was
    // split.
    srv_asked.push_back(service + "/" + proto + "/" + name);
    co_return srv;
  }
  asio::awaitable<base::Result<std::vector<std::string>>> LookupTXT(base::Context, std::string) override {
    co_return txt;
  }
  std::vector<SRV> srv;
  std::vector<std::string> txt;
  std::vector<std::string> srv_asked;
};

// Members are destroyed in reverse order, so path goes before the system dialer it points to. Keep
// path last: its initialiser uses the three members above it.
struct Path {
  explicit Path(std::vector<ScriptedDns::Answer> answers = {})
      : dns(std::make_shared<ScriptedDns>(std::move(answers))),
        records(std::make_shared<ScriptedRecords>()),
        path(DialPath::Options{&system, dns, nullptr, records, nullptr}) {}
  RecordingSystemDialer system;
  std::shared_ptr<ScriptedDns> dns;
  std::shared_ptr<ScriptedRecords> records;
  DialPath path;

  // The result has two layers: the optional from RunCo and the Result of the dial. Tests check the
  // outer one first, since r && !*r means that the dial ended with an error.
  std::optional<base::Result<base::ConnPtr>> DialSystem(base::Context ctx, net::Destination d,
                                                        std::shared_ptr<const SocketConfig> s) {
    return base::testkit::RunCo(path.DialSystem(ctx, d, s));
  }
};

// Returns a non-const config so that a test can add further settings before dialing.
std::shared_ptr<SocketConfig> Strategy(DomainStrategy s) {
  auto c = std::make_shared<SocketConfig>();
  c->set_domain_strategy(s);
  return c;
}

// Builds a context whose outbound list has one entry, which makes that entry the current outbound.
// Name and original target matter just to the freedom test.
base::Context WithOutbound(net::Address gateway, std::string name = {}, net::Destination original = {}) {
  auto ob = std::make_shared<session::Outbound>();
  ob->Gateway = gateway;
  ob->Name = std::move(name);
  ob->OriginalTarget = original;
  return session::ContextWithOutbounds(base::Context(), {ob});
}

// Transport dialers registered once for this test program.
std::atomic<int> websocket_dials{0}, udp_dials{0};
// A taken name is refused, so a second registration would fail. The static initialiser runs once,
// which lets each test that needs the dialers call this, in whatever order the tests run.
void RegisterDialersOnce() {
  static bool done = [] {
    EXPECT_TRUE(RegisterProtocolConfigCreator("tcp", [] { return std::make_unique<ProxyConfig>(); }));
    // The counters are namespace-scope variables, so the captured pointer stays valid for as long
    // as the registry keeps the dialer.
    auto stub = [](std::atomic<int>* n) {
      return [n](base::Context, net::Destination d,
                 MemoryStreamConfigPtr) -> asio::awaitable<base::Result<base::ConnPtr>> {
        (*n)++;
        co_return base::ConnPtr(std::make_shared<StubConn>(d.String()));
      };
    };
    EXPECT_TRUE(RegisterTransportDialer("websocket", stub(&websocket_dials)));
    EXPECT_TRUE(RegisterTransportDialer("udp", stub(&udp_dials)));
    // Shares the websocket counter, so a dial through "tcp" raises websocket_dials as well.
    EXPECT_TRUE(RegisterTransportDialer("tcp", stub(&websocket_dials)));
    return true;
  }();
  (void)done;
}

std::optional<base::Result<base::ConnPtr>> RunDial(net::Destination d, std::string protocol) {
  MemoryStreamConfigPtr s;
  // An empty protocol leaves the settings pointer null, which is how a test asks for absent
  // settings.
  if (!protocol.empty()) {
    s = std::make_shared<MemoryStreamConfig>();
    s->ProtocolName = std::move(protocol);
  }
  return base::testkit::RunCo(Dial(base::Context(), d, s));
}

TEST(Dial, PicksTheTransportByName) {
  RegisterDialersOnce();
  // Other tests raise the same counters, so the checks below compare with these starting values
  // rather than with zero.
  const int ws = websocket_dials, udp = udp_dials;
  auto r = RunDial(Tcp("example.com", 443), "websocket");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(websocket_dials, ws + 1);

  r = RunDial(Tcp("example.com", 443), "grpc");
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().Text(), "transport/internet: grpc dialer not registered");

  // No "splithttp" dialer is registered, so success here shows that a UDP destination goes to the
  // "udp" dialer whatever transport the settings name.
  r = RunDial(Udp("example.com", 53), "splithttp");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(udp_dials, udp + 1);

  r = RunDial(net::Destination{net::ParseAddress("/tmp/x"), 0, net::Network::UNIX}, "");
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().Text(), "transport/internet: unknown network UNIX");

  // The empty function is never called, because the name is already taken and the registration is
  // refused.
  auto dup = RegisterTransportDialer("tcp", {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "transport/internet: tcp dialer already registered");
}

TEST(Dial, AbsentSettingsUseTheTcpTransport) {
  RegisterDialersOnce();
  const int before = websocket_dials;  // "tcp" is the same stub here
  auto r = RunDial(Tcp("1.2.3.4", 80), "");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(websocket_dials, before + 1);
}

TEST(DialSystem, GatewayOfTheCurrentOutboundIsTheSource) {
  Path p;
  const auto gw = net::ParseAddress("10.1.2.3");
  auto r = p.DialSystem(WithOutbound(gw), Tcp("example.com", 80), nullptr);
  ASSERT_TRUE(r && *r);
  auto calls = p.system.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].source, gw);
  EXPECT_FALSE(calls[0].with_settings);
  // Without socket settings the domain reaches the system dialer unresolved, so the DNS client is
  // not asked.
  EXPECT_TRUE(p.dns->asked.empty());
}

TEST(LookupForIP, FamiliesAskedAndFallback) {
  struct Case {
    const char* name;
    DomainStrategy s;
    std::string local;
    std::vector<ScriptedDns::Answer> script;
    // Expected look-ups in order, each as (IPv4, IPv6).
    std::vector<std::pair<bool, bool>> asked;
    bool ok;
    std::string error;
  };
  // With USE_IP46 and no source, the first look-up asks (true, false); if it is empty or fails, a
  // second asks (false, true). A source address removes the fallback and also narrows the
  // families: USE_IP4 rules out IPv6 and an IPv6 source rules out IPv4, so the one look-up asks
  // (false, false) and ends as "empty response".
  const Case cases[] = {
      {"USE_IP46 falls back to IPv6",
       pb::USE_IP46,
       "",
       {{{}}, {{"2001:db8::1"}}},
       {{true, false}, {false, true}},
       true,
       ""},
      {"USE_IP46 after a failure",
       pb::USE_IP46,
       "",
       {{{}, true}, {{"2001:db8::1"}}},
       {{true, false}, {false, true}},
       true,
       ""},
      {"fallback's failure replaces the first",
       pb::USE_IP46,
       "",
       {{{}}, {{}, true}},
       {{true, false}, {false, true}},
       false,
       "lookup failed: no such host"},
      {"USE_IP4 with an IPv6 source asks for neither",
       pb::USE_IP4,
       "2001:db8::9",
       {{{}}},
       {{false, false}},
       false,
       "empty response"},
      {"USE_IP asks both", pb::USE_IP, "", {{{"1.2.3.4"}}}, {{true, true}}, true, ""},
      {"a source means no fallback", pb::USE_IP46, "1.1.1.1", {{{}}}, {{true, false}}, false, "empty response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Path p(c.script);
    auto r = base::testkit::RunCo(p.path.LookupForIP(base::Context(), "example.com", c.s,
                                                     c.local.empty() ? net::Address() : net::ParseAddress(c.local)));
    ASSERT_TRUE(r);
    // Compares the whole list, so a missing fallback, an extra look-up or a wrong order fails the
    // case even when the final result matches.
    EXPECT_EQ(p.dns->asked, c.asked);
    ASSERT_EQ(r->has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(r->error().Text().find(c.error), std::string::npos) << r->error().Text();
    }
  }
  // Default options hold no DNS client, and the look-up must report that as an error.
  DialPath bare(DialPath::Options{});
  auto r = base::testkit::RunCo(bare.LookupForIP(base::Context(), "example.com", pb::USE_IP, {}));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().Text(), "transport/internet: DNS client not initialized");
}

TEST(DialSystem, DomainStrategies) {
  struct Case {
    const char* name;
    DomainStrategy s;
    std::vector<ScriptedDns::Answer> script;
    bool ok;
    std::string dialed;  // the host of the system dial
  };
  // USE_ and FORCE_ differ when the look-up fails: USE_IP goes on with the domain, while FORCE_IP
  // returns the look-up's error and makes no system dial.
  const Case cases[] = {
      {"USE_IP replaces the domain", pb::USE_IP, {{{"192.0.2.7"}}}, true, "tcp:192.0.2.7:80"},
      {"USE_IP dials the domain when the look-up fails", pb::USE_IP, {{{}, true}}, true, "tcp:example.com:80"},
      {"FORCE_IP fails with the look-up", pb::FORCE_IP, {{{}, true}}, false, ""},
      {"AS_IS leaves the domain", pb::AS_IS, {}, true, "tcp:example.com:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreLog* raw = nullptr;
    auto log = std::make_shared<CoreLog>();
    raw = log.get();
    log::RegisterHandler(log);
    Path p(c.script);
    auto r = p.DialSystem(base::Context(), Tcp("example.com", 80), Strategy(c.s));
    // Removed before the assertions, since a failing ASSERT leaves the test at once and would keep
    // this handler installed for later tests.
    log::RegisterHandler(nullptr);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r->error().Text(), "lookup failed: no such host");
      EXPECT_TRUE(p.system.Calls().empty());
      EXPECT_TRUE(raw->Has("failed to resolve ip"));
      continue;
    }
    auto calls = p.system.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].dest.String(), c.dialed);
  }
}

TEST(DialSystem, FreedomUdpNarrowsByTheOriginalTarget) {
  Path p({{{"2001:db8::5"}}});
  // The original target is an IPv6 address, which should turn the plain USE_IP below, otherwise a
  // request for both families, into an IPv6-first one.
  auto ctx = WithOutbound({}, "freedom", Udp("2001:db8::1", 53));
  auto r = p.DialSystem(ctx, Udp("example.com", 53), Strategy(pb::USE_IP));
  ASSERT_TRUE(r && *r);
  // USE_IP64: IPv6 first (and the fallback would ask for IPv4).
  ASSERT_FALSE(p.dns->asked.empty());
  EXPECT_EQ(p.dns->asked[0], (std::pair<bool, bool>{false, true}));
}

TEST(DialSystem, HappyEyeballsNeedsTwoAddressesAndADelay) {
  // One address: that address is dialed directly, no race.
  Path one({{{"192.0.2.1"}}});
  auto s = Strategy(pb::USE_IP);
  // A delay and two concurrent tries are both set, so the single address is what keeps the race
  // from starting.
  s->mutable_happy_eyeballs()->set_try_delayms(300);
  s->mutable_happy_eyeballs()->set_max_concurrent_try(2);
  auto r = one.DialSystem(base::Context(), Tcp("example.com", 80), s);
  ASSERT_TRUE(r && *r);
  ASSERT_EQ(one.system.Calls().size(), 1u);
  EXPECT_EQ(one.system.Calls()[0].dest.String(), "tcp:192.0.2.1:80");
  // Two addresses with no delay: one of them, picked at random.
  Path two({{{"192.0.2.1", "192.0.2.2"}}});
  // Changes the config used by the first dial, which has already finished. The zero delay now
  // rules out the race although there are two addresses.
  s->mutable_happy_eyeballs()->set_try_delayms(0);
  r = two.DialSystem(base::Context(), Tcp("example.com", 80), s);
  ASSERT_TRUE(r && *r);
  // Exactly one dial shows that an address was chosen rather than raced. Either address is
  // accepted because the choice is random.
  ASSERT_EQ(two.system.Calls().size(), 1u);
  const auto d = two.system.Calls()[0].dest.String();
  EXPECT_TRUE(d == "tcp:192.0.2.1:80" || d == "tcp:192.0.2.2:80") << d;
}

TEST(DialSystem, AddressPortStrategies) {
  struct Case {
    const char* name;
    AddressPortStrategy s;
    std::string host;
    std::vector<SRV> srv;
    std::vector<std::string> txt;
    std::string dialed;
  };
  // Each dial starts at port 80. For "_vorn._tcp.example.com" and an SRV record with port 9,
  // SrvPortOnly keeps the host and dials port 9, while SrvPortAndAddress also takes the record's
  // host. A strategy that can't be applied is dropped and the original destination is dialed. In
  // the TXT case the first record has no port and the second has one that isn't a number, so the
  // third is used and the fourth is ignored.
  const Case cases[] = {
      {"SRV port on an IP", pb::SrvPortOnly, "192.0.2.1", {{"other.example.", 9, 0, 0}}, {}, "tcp:192.0.2.1:80"},
      {"SRV port",
       pb::SrvPortOnly,
       "_vorn._tcp.example.com",
       {{"other.example.", 9, 0, 0}},
       {},
       "tcp:_vorn._tcp.example.com:9"},
      {"SRV both",
       pb::SrvPortAndAddress,
       "_vorn._tcp.example.com",
       {{"198.51.100.4", 9, 0, 0}},
       {},
       "tcp:198.51.100.4:9"},
      {"SRV on four labels is dropped", pb::SrvPortOnly, "a.b.c.d", {{"x.", 9, 0, 0}}, {}, "tcp:a.b.c.d:80"},
      {"SRV without records is dropped", pb::SrvPortOnly, "_a._b.c", {}, {}, "tcp:_a._b.c:80"},
      {"SRV with an empty label is dropped", pb::SrvPortOnly, "_._tcp.c", {{"x.", 9, 0, 0}}, {}, "tcp:_._tcp.c:80"},
      {"TXT skips records without a port",
       pb::TxtPortAndAddress,
       "example.com",
       {},
       {"no port here", "198.51.100.9:bad", "[2001:db8::3]:8443", "198.51.100.1:1"},
       "tcp:[2001:db8::3]:8443"},
      {"TXT without any port", pb::TxtPortOnly, "example.com", {}, {"nothing"}, "tcp:example.com:80"},
      {"TXT address only", pb::TxtAddressOnly, "example.com", {}, {"198.51.100.1:1"}, "tcp:198.51.100.1:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Path p;
    // The path already shares this resolver object, so records set after construction are still
    // seen by the dial.
    p.records->srv = c.srv;
    p.records->txt = c.txt;
    auto s = std::make_shared<SocketConfig>();
    s->set_address_port_strategy(c.s);
    auto r = p.DialSystem(base::Context(), Tcp(c.host, 80), s);
    ASSERT_TRUE(r && *r);
    ASSERT_EQ(p.system.Calls().size(), 1u);
    EXPECT_EQ(p.system.Calls()[0].dest.String(), c.dialed);
  }
  Path p;
  p.records->srv = {{"x.", 1, 0, 0}};
  auto s = std::make_shared<SocketConfig>();
  s->set_address_port_strategy(pb::SrvPortOnly);
  (void)p.DialSystem(base::Context(), Tcp("_imap._tcp.example.org", 80), s);
  // The host is split at its first two dots and the leading underscores are removed:
  // "_imap._tcp.example.org" becomes service imap, protocol tcp and name example.org.
  EXPECT_EQ(p.records->srv_asked, std::vector<std::string>{"imap/tcp/example.org"});
}

// An outbound that sends three datagrams down its link and then ends.
class ThreeDatagrams final : public OutboundHandler {
 public:
  asio::awaitable<void> Dispatch(base::Context, transport::Link link) override {
    buf::MultiBuffer mb;
    for (std::string_view d : {"one", "two!", "three"}) {
      // Each datagram gets its own buffer, because the buffer boundaries are what the reader must
      // see as datagram boundaries.
      buf::Buffer b = buf::New();
      (void)b.Write(std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
      mb.push_back(std::move(b));
    }
    (void)co_await link.Writer->WriteMultiBuffer(std::move(mb));
    dispatched = true;
  }
  std::atomic<bool> dispatched{false};
};

class OneHandler final : public OutboundManager {
 public:
  explicit OneHandler(std::shared_ptr<OutboundHandler> h) : h_(std::move(h)) {}
  // Knows the tag "relay" alone; another tag gives null, which the test uses for the missing
  // handler.
  std::shared_ptr<OutboundHandler> GetHandler(const std::string& tag) override { return tag == "relay" ? h_ : nullptr; }

 private:
  std::shared_ptr<OutboundHandler> h_;
};

// Takes the connection by value to keep it alive across the reads. The caller's vector must
// outlive the coroutine, which holds because RunCo finishes it first.
asio::awaitable<void> ReadDatagrams(base::ConnPtr c, std::vector<std::string>* got) {
  const base::Context ctx;
  for (int i = 0; i < 3; i++) {
    // With 64 bytes there is room for all three datagrams together, so merged ones would appear as
    // "onetwo!three" in a single read instead of being hidden by a short buffer.
    std::vector<uint8_t> b(64);
    auto r = co_await c->Read(ctx, b);
    // A failed read ends the loop early and leaves got short, so the caller's comparison fails
    // instead of the test hanging on further reads.
    if (!r) break;
    got->emplace_back(b.begin(), b.begin() + static_cast<long>(*r));
  }
  c->Close();
}

TEST(DialSystem, DialerProxyCarriesTheConnectionOverPipes) {
  auto handler = std::make_shared<ThreeDatagrams>();
  // Declared before path, which keeps a plain pointer to it.
  RecordingSystemDialer system;
  DialPath path(DialPath::Options{&system, nullptr, std::make_shared<OneHandler>(handler), nullptr, nullptr});
  auto s = std::make_shared<SocketConfig>();
  s->set_dialer_proxy("relay");
  auto r = base::testkit::RunCo(path.DialSystem(base::Context(), Udp("192.0.2.1", 53), s));
  ASSERT_TRUE(r && *r);
  // The proxy replaces the system dialer, so no system dial may be recorded.
  EXPECT_TRUE(system.Calls().empty());
  std::vector<std::string> got;
  base::testkit::RunCo(ReadDatagrams(**r, &got));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two!", "three"}));
  // process_tasks is false, so the dispatch belongs to this path's own task group and Close can
  // end it while the handler and the system dialer still exist.
  EXPECT_TRUE(base::testkit::RunCo(path.Close(std::chrono::seconds(5))));

  s->set_dialer_proxy("missing");
  r = base::testkit::RunCo(path.DialSystem(base::Context(), Udp("192.0.2.1", 53), s));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().Text(), "transport/internet: there is no outbound handler for dialerProxy");
  // The tag is still "missing", but this path has no manager at all, which has its own error text.
  DialPath bare(DialPath::Options{&system, nullptr, nullptr, nullptr, nullptr});
  r = base::testkit::RunCo(bare.DialSystem(base::Context(), Udp("192.0.2.1", 53), s));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().Text(), "transport/internet: there is no outbound manager for dialerProxy");
}

}  // namespace
}  // namespace vorn::internet
