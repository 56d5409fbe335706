/*
 * Checks the registry readers against in-memory registries, and checks that a direct dial fails
 * with a telling error when there is no usable physical interface.
 */
#include "clientcore/win/cmd/tov-service/identity.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "clientcore/win/cmd/tov-service/service.h"

namespace tov::service {
namespace {

constexpr const char* kNT = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";

TEST(IdentityTest, MachineID) {
  auto reg = platform::win::NewMemoryRegistry();
  auto missing = machineID(*reg);
  ASSERT_FALSE(missing);
  // The key does not exist yet, and callers must still be able to recognise the registry's own
  // not-found error.
  EXPECT_TRUE(platform::win::IsNotFound(missing.error()));
  ASSERT_TRUE(reg->CreateKey(R"(SOFTWARE\Microsoft\Cryptography)"));
  ASSERT_TRUE(reg->SetString(R"(SOFTWARE\Microsoft\Cryptography)", "MachineGuid", "  \t"));
  EXPECT_EQ(machineID(*reg).error().Text(), "MachineGuid 是空的");
  ASSERT_TRUE(reg->SetString(R"(SOFTWARE\Microsoft\Cryptography)", "MachineGuid", " 8f1e-77 "));
  EXPECT_EQ(*machineID(*reg), "win-8f1e-77");
}

TEST(IdentityTest, WindowsVersion) {
  // " 22000 " is trimmed and sits exactly on the Windows 11 threshold. "abc" is no number, so it
  // counts as Windows 10 but is still shown in the brackets, and the blank display name is
  // dropped.
  struct Case {
    std::optional<std::string> build, display;
    std::string want;
  } cases[] = {
      {"22631", "23H2", "Windows 11 23H2（22631）"},    {"19045", "22H2", "Windows 10 22H2（19045）"},
      {" 22000 ", std::nullopt, "Windows 11（22000）"}, {"abc", " ", "Windows 10（abc）"},
      {std::nullopt, std::nullopt, "Windows 10"},
  };
  for (const auto& c : cases) {
    auto reg = platform::win::NewMemoryRegistry();
    // A missing key gives an empty text, while an existing key without values gives "Windows 10",
    // as the last row shows.
    EXPECT_EQ(windowsVersion(*reg), "");
    ASSERT_TRUE(reg->CreateKey(kNT));
    if (c.build) {
      ASSERT_TRUE(reg->SetString(kNT, "CurrentBuild", *c.build));
    }
    if (c.display) {
      ASSERT_TRUE(reg->SetString(kNT, "DisplayVersion", *c.display));
    }
    EXPECT_EQ(windowsVersion(*reg), c.want);
  }
  auto reg = platform::win::NewMemoryRegistry();
  EXPECT_EQ(machineModel(*reg), "");
}

TEST(DirectDialTest, NoPhysicalNetwork) {
  platform::win::MemoryRouteTable routes;
  // The tunnel gets the table's address, so the route assigned further down is seen by this same
  // object.
  auto t = std::make_shared<hostTunnel>(nullptr, nullptr, &routes);
  auto r = base::testkit::RunCo(directDial(t, base::Context(), "tcp", "127.0.0.1:9"));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Text(), "找不到物理网卡: 找不到物理默认路由 —— 这台机器现在没有网？");
  // A default route without an interface index: binding to 0 would bind nothing.
  routes.routes = {{0, 0, *platform::win::IpPrefix::Parse("0.0.0.0/0"), *platform::win::IpAddr::Parse("10.0.0.1"), 1}};
  auto zero = base::testkit::RunCo(directDial(t, base::Context(), "tcp", "127.0.0.1:9"));
  ASSERT_TRUE(zero);
  ASSERT_FALSE(*zero);
  EXPECT_EQ(zero->error().Text(), "物理网卡索引是 0 —— 那等于不绑定，不拨");
}

}  // namespace
}  // namespace tov::service
