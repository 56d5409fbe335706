#include "clientcore/win/cmd/tov-service/settings.h"

#include <gtest/gtest.h>

#include "clientcore/shared/gw/client.h"

namespace tov::service {
namespace {

TEST(GatewaySettingsTest, DomainsAndRootsFromTheRegistry) {
  const auto builtin = gw::SplitDomains(gw::kBuiltinDomains);
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::optional<std::string> domains, roots, upstream;
    std::vector<std::string> want_domains;
    std::string want_roots, want_upstream;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, builtin, "", "1.1.1.1"},
      {"blank values", " \t", std::nullopt, " ", builtin, "", "1.1.1.1"},
      {"own values",
       "198.18.0.1:8443, gw.test",
       pem,
       " 198.18.0.53 ",
       {"198.18.0.1:8443", " gw.test"},
       pem,
       "198.18.0.53"},
  };
  for (const auto& c : cases) {
    auto reg = platform::win::NewMemoryRegistry();
    ASSERT_TRUE(reg->CreateKey(kSettingsKey));
    if (c.domains) ASSERT_TRUE(reg->SetString(kSettingsKey, "GatewayDomains", *c.domains));
    if (c.roots) ASSERT_TRUE(reg->SetString(kSettingsKey, "GatewayRoots", *c.roots));
    if (c.upstream) ASSERT_TRUE(reg->SetString(kSettingsKey, "DnsUpstream", *c.upstream));
    auto s = readGatewaySettings(*reg);
    EXPECT_EQ(s.domains, c.want_domains) << c.name;
    EXPECT_EQ(s.roots.pem, c.want_roots) << c.name;
    EXPECT_EQ(s.dnsUpstream, c.want_upstream) << c.name;
    EXPECT_EQ(s.dnsDomestic, "223.5.5.5") << c.name;
  }
}

}  // namespace
}  // namespace tov::service
