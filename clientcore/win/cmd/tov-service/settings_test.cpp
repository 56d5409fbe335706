#include "clientcore/win/cmd/tov-service/settings.h"

#include <gtest/gtest.h>

#include "clientcore/shared/gw/client.h"

namespace tov::service {
namespace {

TEST(GatewaySettingsTest, DomainsAndRootsFromTheRegistry) {
  const auto builtin = gw::SplitDomains(gw::kBuiltinDomains);
  struct Case {
    const char* name;
    std::optional<std::string> domains, roots;
    std::vector<std::string> want_domains;
    std::string want_roots;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, builtin, ""},
      {"blank list", " \t", std::nullopt, builtin, ""},
      {"own list",
       "10.77.0.2:8443, gw.test",
       "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n",
       {"10.77.0.2:8443", " gw.test"},
       "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& c : cases) {
    auto reg = platform::win::NewMemoryRegistry();
    ASSERT_TRUE(reg->CreateKey(kSettingsKey));
    if (c.domains) ASSERT_TRUE(reg->SetString(kSettingsKey, "GatewayDomains", *c.domains));
    if (c.roots) ASSERT_TRUE(reg->SetString(kSettingsKey, "GatewayRoots", *c.roots));
    auto s = readGatewaySettings(*reg);
    EXPECT_EQ(s.domains, c.want_domains) << c.name;
    EXPECT_EQ(s.roots.pem, c.want_roots) << c.name;
  }
}

}  // namespace
}  // namespace tov::service
