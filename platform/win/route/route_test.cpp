/*
 * Checks address and prefix parsing, the packing of an interface index into a 64-bit value, and
 * the removal of settings kept per interface. The parsing cases compare text with its printed
 * form, and the removal case works on real files in a temporary directory.
 */
#include "platform/win/route/route.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/testing.h"

namespace platform::win {
namespace {

TEST(IpAddrTest, ParseAndForms) {
  struct Case {
    const char* text;
    bool ok;
    bool v6;
    std::string out;
  } cases[] = {
      {"10.0.0.1", true, false, "10.0.0.1"},
      {"::ffff:192.0.2.53", true, true, "::ffff:192.0.2.53"},
      {"2001:db8::1", true, true, "2001:db8::1"},
      {"1.2.3", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    auto a = IpAddr::Parse(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    // Rejected text has no value to look into, so the remaining checks apply to accepted cases.
    if (!a) continue;
    EXPECT_EQ(a->v6, c.v6) << c.text;
    EXPECT_EQ(a->String(), c.out);
  }
  // Parsing keeps the mapped form as IPv6; Unmap is the step that yields plain 192.0.2.53.
  EXPECT_EQ(IpAddr::Parse("::ffff:192.0.2.53")->Unmap(), IpAddr::V4(192, 0, 2, 53));
  EXPECT_TRUE(IpAddr::Parse("::")->IsUnspecified());
  EXPECT_FALSE(IpAddr::Parse("::1")->IsUnspecified());
}

TEST(IpPrefixTest, Parse) {
  EXPECT_EQ(IpPrefix::Parse("128.0.0.0/1")->String(), "128.0.0.0/1");
  EXPECT_EQ(IpPrefix::Parse("8000::/1")->String(), "8000::/1");
  // An IPv4 address has 32 bits, so 33 is out of range.
  EXPECT_FALSE(IpPrefix::Parse("10.0.0.1/33"));
  EXPECT_FALSE(IpPrefix::Parse("10.0.0.1"));
  EXPECT_FALSE(IpPrefix::Parse("10.0.0.1/x"));
  EXPECT_FALSE(IpPrefix::Parse("nope/8"));
}

TEST(LuidTest, IndexRoundTripsAndWirelessSizedValues) {
  uint64_t l = MakeLuid(12, kIfTypeVirtual);
  EXPECT_EQ(LuidIndex(l), 12u);
  // Above 2^53 a double can't hold every integer, so such a value must stay in an integer type.
  EXPECT_GT(l, uint64_t{1} << 53);
}

TEST(ForgetInterfaceSettingsTest, DropsTheKeptDnsServers) {
  base::testkit::TempDir dir;
  std::ofstream(dir / "tov-tun") << "172.19.0.53\n";
  std::ofstream(dir / "phys0") << "10.0.0.53\n";
  ASSERT_TRUE(ForgetInterfaceSettings("tov-tun", dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir / "tov-tun"));
  EXPECT_TRUE(std::filesystem::exists(dir / "phys0"));
  EXPECT_TRUE(ForgetInterfaceSettings("tov-tun", dir.path()));  // nothing kept
  // The empty name and the dot names denote directories, and the last one leads out of the given
  // directory.
  for (const char* bad : {"", ".", "..", "../phys0"}) EXPECT_FALSE(ForgetInterfaceSettings(bad, dir.path())) << bad;
  EXPECT_TRUE(std::filesystem::exists(dir / "phys0"));
}

}  // namespace
}  // namespace platform::win
