/*
 * Checks the node description written for a tunnel request and the prefix parser that its domestic
 * resolver rule depends on. SmartSpec supplies a request that meets every condition for a domestic
 * resolver, and the tests change one or two fields of it to see what drops out. The prefix tests
 * call ParsePrefix and Contains directly, covering refused texts and lengths at and beyond the
 * width of each address family.
 */
#include "clientcore/shared/corecfg/corecfg.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tov::corecfg {
namespace {

coord::Spec SmartSpec() {
  coord::Spec s;
  s.NodeID = "n1";
  s.Endpoint.protocol = "vless-reality";
  s.Endpoint.host = "203.0.113.7";
  s.Endpoint.port = 443;
  s.Endpoint.params = {{"uuid", "u"}};
  s.Mode = "smart";
  s.CNRoutes = {"1.0.0.0/8", " 223.0.0.0/8 "};
  s.Protect = true;
  s.CNDomains = "/data/cn-domains.bin";
  return s;
}

TEST(FromTest, SmartModeWithProtectionWritesTheDomesticResolverAndKeyOrder) {
  NodeConfig nc = From(0, SmartSpec());
  // Compares text, not parsed JSON, so the order of keys counts. The MTU of 0 has become 1420,
  // flags that are false are left out, and the route keeps its spaces because only the copy being
  // parsed is trimmed.
  EXPECT_EQ(base::EncodeJson(nc),
            R"({"protocol":"vless-reality","host":"203.0.113.7","port":443,"params":{"uuid":"u"},"mtu":1420,)"
            R"("log_level":"warning","cn_routes":["1.0.0.0/8"," 223.0.0.0/8 "],)"
            R"("protect":{"upstream":"1.1.1.1:53","fake_dns":"172.19.0.53","domestic":"223.5.5.5:53",)"
            R"("cn_domains":"/data/cn-domains.bin"}})");
}

TEST(FromTest, WhatIsWrittenReadsBackUnchanged) {
  for (const char* mode : {"smart", "global", "apps"}) {
    coord::Spec s = SmartSpec();
    s.Mode = mode;
    // Given in every mode, though From copies the list only for "apps".
    s.Apps = {"a.exe"};
    NodeConfig nc = From(1420, s);
    auto back = base::DecodeJson<NodeConfig>(base::EncodeJson(nc));
    ASSERT_TRUE(back) << back.error().Text();
    // Fields left out of the text must decode to their defaults, or the two would differ.
    EXPECT_EQ(*back, nc) << mode;
  }
  // Absent and null parameters read as none; unknown keys are ignored.
  auto nc = base::DecodeJson<NodeConfig>(R"({"protocol":"socks","params":null,"extra":[1,{"x":2}]})");
  ASSERT_TRUE(nc) << nc.error().Text();
  EXPECT_TRUE(nc->params.empty());
  EXPECT_FALSE(nc->protect);
}

TEST(FromTest, ModesAndMtu) {
  // The MTU limit lies at 1: a value of 1 is kept, while -3 becomes 1420.
  struct Case {
    std::string mode;
    int mtu;
    int64_t wantMtu;
    bool routeAll;
    bool apps;
  } cases[] = {
      {"global", 1500, 1500, true, false},
      {"apps", -3, 1420, false, true},
      {"smart", 1, 1, false, false},
      {"Global", 1420, 1420, false, false},  // compared exactly
  };
  for (const auto& c : cases) {
    coord::Spec s = SmartSpec();
    s.Mode = c.mode;
    s.Apps = {"chrome.exe"};
    NodeConfig nc = From(c.mtu, s);
    EXPECT_EQ(nc.mtu, c.wantMtu) << c.mode;
    EXPECT_EQ(nc.route_all, c.routeAll) << c.mode;
    EXPECT_EQ(!nc.apps.empty(), c.apps) << c.mode;
    EXPECT_EQ(nc.cn_routes, s.CNRoutes) << "routes in every mode";
    // Must stop the test here, since the next checks read through nc.protect.
    ASSERT_TRUE(nc.protect);
    bool smart = c.mode != "global" && c.mode != "apps";
    EXPECT_EQ(nc.protect->domestic.empty(), !smart) << c.mode;
    EXPECT_FALSE(nc.split);
    EXPECT_FALSE(nc.protect_only);
  }
}

TEST(FromTest, DomesticOnlyWhenARouteHoldsTheResolver) {
  // The second case shows that an unreadable entry and an IPv6 route do not end the search. The
  // last two each lack one of the two lists, which is enough to give no resolver.
  struct Case {
    std::vector<std::string> routes;
    std::string domains;
    std::string want;
  } cases[] = {
      {{"223.5.0.0/16"}, "/p", "223.5.5.5:53"},
      {{"bad", "2001:db8::/32", "223.5.5.0/24"}, "/p", "223.5.5.5:53"},
      {{"1.0.0.0/8", "2001:db8::/32"}, "/p", ""},
      {{"223.5.5.5/32"}, "", ""},
      {{}, "/p", ""},
  };
  for (const auto& c : cases) {
    coord::Spec s = SmartSpec();
    s.CNRoutes = c.routes;
    s.CNDomains = c.domains;
    EXPECT_EQ(domesticFor(s), c.want);
  }
  coord::Spec off = SmartSpec();
  off.Protect = false;
  EXPECT_FALSE(From(1420, off).protect);
}

TEST(PrefixTest, ParseAndContain) {
  auto p = ParsePrefix("1.2.3.4/8");
  ASSERT_TRUE(p);
  // Parsing keeps the address as written; Masked clears the bits beyond the length, here the last
  // three bytes.
  EXPECT_EQ(p->Masked().ip, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_TRUE(p->Contains({1, 9, 9, 9}));
  EXPECT_FALSE(p->Contains({2, 0, 0, 0}));
  // Refused for, in order: no length, more than 32 bits, a leading zero in the length, one in the
  // address, a leading space, more than 128 bits, and no address.
  for (const char* bad : {"1.2.3.4", "1.2.3.4/33", "1.2.3.4/08", "01.2.3.4/8", " 1.2.3.4/8", "::/129", "x/1"})
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  auto v6 = ParsePrefix("::ffff:1.2.3.4/104");
  ASSERT_TRUE(v6);
  // An IPv4-mapped address stays IPv6, which is why a length of 104 is accepted.
  EXPECT_FALSE(v6->v4());
}

// A length is decimal digits within the family's width; a sign is no part of it.
TEST(PrefixTest, LengthOutOfRangeIsRefused) {
  // "-0" would be in range as a number, so it is the sign itself that is refused; "999" has only
  // digits but exceeds 32.
  for (const char* bad : {"1.2.3.4/-1", "1.2.3.4/-0", "1.2.3.4/-32", "1.2.3.4/+8", "1.2.3.4/ 8", "::/-1", "::/-128",
                          "::/+1", "1.2.3.4/999"})
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  for (const char* good : {"0.0.0.0/0", "1.2.3.4/32", "::/0", "::1/128"}) EXPECT_TRUE(ParsePrefix(good)) << good;
  // A prefix made by hand with a length its address cannot hold matches nothing and reads
  // nothing beyond the address.
  for (int bits : {-1, -8, 33, 40, 1000}) {
    Prefix p{{10, 0, 0, 0}, bits};
    EXPECT_FALSE(p.Contains({10, 0, 0, 0})) << bits;
    EXPECT_FALSE(p.Contains({192, 168, 0, 1})) << bits;
  }
}

}  // namespace
}  // namespace tov::corecfg
