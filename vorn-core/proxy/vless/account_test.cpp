/*
 * Checks how the account builder turns a protobuf account into a usable one: which ids it accepts,
 * what equality looks at, what survives the trip back to protobuf, and when the padding seed falls
 * back to the defaults. A small helper builds the messages, which then go through AsAccount.
 */
#include "vorn-core/proxy/vless/account.h"

#include <gtest/gtest.h>

namespace vorn::vless {
namespace {

proxy::vless::Account accountOf(const std::string& id, const std::string& flow = "") {
  proxy::vless::Account a;
  a.set_id(id);
  a.set_flow(flow);
  return a;
}

TEST(VlessAccount, ParsesIdsAndRefusesBadOnes) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The last entry is one character short of the 32 hex digits of a UUID, and it is refused as a
  // name too.
  const std::vector<Case> cases = {
      {"b831381d-6324-4d53-ad4f-8cda48b30811", true},
      {"b831381d63244d53ad4f8cda48b30811", true},
      {"shortname1", true},  // a name-based id
      {"", false},
      {std::string(31, 'a'), false},
  };
  for (const Case& c : cases) {
    auto a = AsAccount(accountOf(c.id));
    EXPECT_EQ(a.has_value(), c.ok) << c.id;
    if (!a) {
      EXPECT_NE(a.error().Text().find("failed to parse ID"), std::string::npos) << a.error().Text();
    }
  }
  auto named = AsAccount(accountOf("shortname1"));
  ASSERT_TRUE(named);
  EXPECT_EQ(((*named)->ID.Bytes()[6] & 0xF0), 0x50);  // version 5
}

TEST(VlessAccount, EqualsByUuidAndRoundTrips) {
  auto a = AsAccount(accountOf("b831381d-6324-4d53-ad4f-8cda48b30811", kXRV));
  // Upper case, no dashes and another flow: only the UUID decides equality.
  auto b = AsAccount(accountOf("B831381D63244D53AD4F8CDA48B30811", ""));
  auto c = AsAccount(accountOf("b831381d-6324-4d53-ad4f-8cda48b30812"));
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE((*a)->Equals(**b));
  EXPECT_FALSE((*a)->Equals(**c));
  auto proto = (*a)->ToProto();
  const auto& m = static_cast<const proxy::vless::Account&>(*proto);
  EXPECT_EQ(m.id(), "b831381d-6324-4d53-ad4f-8cda48b30811");
  EXPECT_EQ(m.flow(), kXRV);
  auto back = AsAccount(m);
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->Equals(**a));
}

TEST(VlessAccount, SeedNeedsFourEntries) {
  auto a = accountOf("x");
  for (uint32_t v : {1u, 2u, 3u}) a.add_testseed(v);
  EXPECT_EQ((*AsAccount(a))->Seed(), kDefaultTestseed);
  // Three entries gave the defaults; with five, the first four are taken and the 5 is ignored.
  a.add_testseed(4);
  a.add_testseed(5);
  EXPECT_EQ((*AsAccount(a))->Seed(), (std::array<uint32_t, 4>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace vorn::vless
