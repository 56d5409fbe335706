/*
 * Checks both settings readers against an in-memory registry, one table of cases per reader. Each
 * case starts with a fresh registry that holds the settings key, writes the values the case names,
 * reads the settings back and compares them. An unset optional means the value is absent, which is
 * kept apart from a value that is present but blank.
 */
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
    // The leading space in " gw.test" is expected: the gateway reader splits the list without
    // trimming its entries, unlike the update reader.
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
    if (c.domains) {
      ASSERT_TRUE(reg->SetString(kSettingsKey, "GatewayDomains", *c.domains));
    }
    if (c.roots) {
      ASSERT_TRUE(reg->SetString(kSettingsKey, "GatewayRoots", *c.roots));
    }
    if (c.upstream) {
      ASSERT_TRUE(reg->SetString(kSettingsKey, "DnsUpstream", *c.upstream));
    }
    auto s = readGatewaySettings(*reg);
    EXPECT_EQ(s.domains, c.want_domains) << c.name;
    EXPECT_EQ(s.roots.pem, c.want_roots) << c.name;
    EXPECT_EQ(s.dnsUpstream, c.want_upstream) << c.name;
    // No case writes DnsDomestic, so this pins the default for all of them.
    EXPECT_EQ(s.dnsDomestic, "223.5.5.5") << c.name;
  }
}

TEST(UpdateSettingsTest, KeyAndHostsFromTheRegistry) {
  const std::vector<std::string> builtinHosts = {updater::kBuiltinDownloadHosts[0], updater::kBuiltinDownloadHosts[1]};
  // 44 characters are 11 groups of 4, or 33 bytes, less one for each "=". One pad gives the 32
  // bytes a key needs; the "31 bytes" case has two pads, so it has the right length in characters
  // and still must be refused.
  const std::string own = std::string(43, 'A') + "=";  // 32 bytes
  struct Case {
    const char* name;
    std::optional<std::string> key, hosts;
    std::string want_key;
    std::vector<std::string> want_hosts;
    bool bad = false;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, updater::kBuiltinPublicKey, builtinHosts},
      {"blank values", " \n", " , ,", updater::kBuiltinPublicKey, builtinHosts},
      {"own values", " " + own + "\r\n", " dl.e2e , ,cdn.e2e", own, {"dl.e2e", "cdn.e2e"}},
      {"not base64", "not a key", "dl.e2e", "not a key", {"dl.e2e"}, true},
      {"31 bytes", std::string(42, 'A') + "==", std::nullopt, std::string(42, 'A') + "==", builtinHosts, true},
  };
  for (const auto& c : cases) {
    auto reg = platform::win::NewMemoryRegistry();
    ASSERT_TRUE(reg->CreateKey(kSettingsKey));
    if (c.key) {
      ASSERT_TRUE(reg->SetString(kSettingsKey, "UpdatePublicKey", *c.key));
    }
    if (c.hosts) {
      ASSERT_TRUE(reg->SetString(kSettingsKey, "UpdateHosts", *c.hosts));
    }
    auto s = readUpdateSettings(*reg);
    // A key that fails to decode is expected back as written, not replaced by the built-in one.
    EXPECT_EQ(s.keys.public_key, c.want_key) << c.name;
    EXPECT_EQ(s.keys.download_hosts, c.want_hosts) << c.name;
    if (c.bad) {
      // Matches the value's name and not the whole message, so its wording can change.
      EXPECT_NE(s.badKey.find("UpdatePublicKey"), std::string::npos) << c.name << ": " << s.badKey;
    } else {
      EXPECT_EQ(s.badKey, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace tov::service
