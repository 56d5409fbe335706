/*
 * Checks name resolution by strategy, the strategy table, the decoding of stream settings, and the
 * errors of Dial and of dialer registration. A scripted DNS client goes in through
 * InitSystemDialer and records which families LookupForIP asks for, so the tests compare the order
 * of queries as well as the outcome. The DNS client and the registered dialers outlast a single
 * call: the look-up test installs its own client and removes it at the end, and the registration
 * test needs a name that is still free.
 */
#include "vorn-core/transport/internet/internet.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "vorn-core/common/serial/typed_message.h"

namespace vorn::internet {
namespace {

// Answers from a fixed map, filtered by the families the query enables, and logs each query as
// "4", "6" or "46".
class scriptedDns final : public dns::Client {
 public:
  boost::asio::awaitable<base::Result<dns::LookupResult>> LookupIP(const base::Context&, std::string domain,
                                                                   dns::IPOption option) override {
    asked.push_back((option.IPv4Enable ? "4" : "") + std::string(option.IPv6Enable ? "6" : ""));
    dns::LookupResult r;
    // A domain missing from the map gets an empty entry through operator[], so it ends in the
    // empty-answer error below.
    for (const auto& a : answers[domain]) {
      if ((net::IsIPv4(a.Family()) && option.IPv4Enable) || (net::IsIPv6(a.Family()) && option.IPv6Enable)) {
        r.IPs.push_back(a);
      }
    }
    if (r.IPs.empty()) co_return base::Fail(dns::ErrEmptyAnswer());
    co_return r;
  }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  std::map<std::string, std::vector<net::Address>> answers;
  std::vector<std::string> asked;
};

TEST(Internet, LookupFollowsThePreferredFamilyThenTheFallback) {
  auto dns = std::make_shared<scriptedDns>();
  dns->answers["v6only.test"] = {net::ParseAddress("2001:db8::1")};
  dns->answers["both.test"] = {net::ParseAddress("192.0.2.1"), net::ParseAddress("2001:db8::1")};
  // The client is held weakly, so the local pointer must stay alive through the look-ups.
  InitSystemDialer(dns, nullptr);
  struct Case {
    std::string domain;
    DomainStrategy strategy;
    std::vector<std::string> asked;
    size_t found;  // 0: fails
  };
  // v6only.test under USE_IP46 asks "4", finds nothing, then finds one address with "6"; under
  // USE_IP4 there is no fallback, so the empty first answer is the failure. both.test under
  // FORCE_IP64 stops after "6" has answered.
  const Case cases[] = {
      {"both.test", USE_IP, {"46"}, 2},         {"v6only.test", USE_IP4, {"4"}, 0},
      {"v6only.test", USE_IP46, {"4", "6"}, 1}, {"both.test", FORCE_IP64, {"6"}, 1},
      {"none.test", USE_IP64, {"6", "4"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + " " + std::to_string(c.strategy));
    dns->asked.clear();
    auto got = base::testkit::RunCo(LookupForIP(base::Context(), c.domain, c.strategy));
    ASSERT_TRUE(got);
    EXPECT_EQ(dns->asked, c.asked);
    if (c.found == 0) {
      EXPECT_FALSE(*got);
    } else {
      ASSERT_TRUE(*got) << got->error().Text();
      EXPECT_EQ((*got)->size(), c.found);
    }
  }
  // With an address given there is no second look-up.
  dns->asked.clear();
  // The same domain and strategy asked "4" and then "6" in the table above.
  auto withAddr =
      base::testkit::RunCo(LookupForIP(base::Context(), "v6only.test", USE_IP46, net::ParseAddress("192.0.2.9")));
  EXPECT_EQ(dns->asked, std::vector<std::string>{"4"});

  InitSystemDialer(nullptr, nullptr);
  auto none = base::testkit::RunCo(LookupForIP(base::Context(), "both.test", USE_IP));
  ASSERT_TRUE(none);
  ASSERT_FALSE(*none);
  EXPECT_NE(none->error().Text().find("DNS client not initialized"), std::string::npos);
}

TEST(Internet, StrategyRows) {
  EXPECT_FALSE(HasStrategy(AS_IS));
  EXPECT_TRUE(HasStrategy(USE_IP64));
  EXPECT_FALSE(ForceIP(USE_IP));
  EXPECT_TRUE(ForceIP(FORCE_IP4));
  EXPECT_EQ(GetDynamicStrategy(USE_IP, net::AddressFamily::IPv4), USE_IP46);
  EXPECT_EQ(GetDynamicStrategy(FORCE_IP, net::AddressFamily::IPv6), FORCE_IP64);
  EXPECT_EQ(GetDynamicStrategy(USE_IP4, net::AddressFamily::IPv6), USE_IP4);
  EXPECT_EQ(GetDynamicStrategy(USE_IP, net::AddressFamily::Domain), USE_IP);
}

TEST(Internet, StreamSettingsAndDialErrors) {
  auto plain = ToMemoryStreamConfig(nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->ProtocolName, "tcp");
  EXPECT_FALSE((*plain)->SecuritySettings);
  EXPECT_FALSE((*plain)->SocketSettings);

  StreamConfig sc;
  sc.set_protocol_name("splithttp");
  sc.mutable_socket_settings()->set_dialer_proxy("other");
  // The full protobuf name of the message added to the security settings below.
  sc.set_security_type("vorn.transport.internet.ProxyConfig");
  ProxyConfig pc;
  pc.set_tag("in-settings");
  *sc.add_security_settings() = *serial::ToTypedMessage(&pc);
  auto m = ToMemoryStreamConfig(&sc);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->ProtocolName, "splithttp");
  EXPECT_EQ((*m)->SocketSettings->dialer_proxy(), "other");
  ASSERT_TRUE((*m)->SecuritySettings);
  // The reference cast throws if the decoded message has another type.
  EXPECT_EQ(dynamic_cast<const ProxyConfig&>(*(*m)->SecuritySettings).tag(), "in-settings");

  // An unknown type name fails even though no settings are attached.
  StreamConfig unknown;
  unknown.set_security_type("vorn.no.such.Config");
  EXPECT_FALSE(ToMemoryStreamConfig(&unknown));

  struct Case {
    net::Network network;
    std::string want;
  };
  // Null settings select "tcp". The first two rows hold as long as the test program has registered
  // no dialer under "tcp" or "udp".
  for (const auto& c :
       {Case{net::Network::TCP, "tcp dialer not registered"}, Case{net::Network::UDP, "UDP dialer not registered"},
        Case{net::Network::UNIX, "unknown network "}}) {
    const net::Destination d{net::ParseAddress("127.0.0.1"), net::Port(1), c.network};
    auto got = base::testkit::RunCo(Dial(base::Context(), d, nullptr));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_NE(got->error().Text().find(c.want), std::string::npos) << got->error().Text();
  }
  // Registered but never dialled; just the name check matters here.
  auto dialer = [](base::Context, net::Destination,
                   std::shared_ptr<const MemoryStreamConfig>) -> boost::asio::awaitable<base::Result<base::ConnPtr>> {
    co_return base::Fail("unused");
  };
  ASSERT_TRUE(RegisterTransportDialer("test-only", dialer));
  auto again = RegisterTransportDialer("test-only", dialer);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("test-only dialer already registered"), std::string::npos);
}

}  // namespace
}  // namespace vorn::internet
