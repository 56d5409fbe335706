#include "clientcore/shared/gw/dns.h"

#include <gtest/gtest.h>

namespace tov::gw::dns {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(DnsCodecTest, QueryBytes) {
  auto q = BuildQuery(0x1234, "Gw.Test.", kTypeAAAA);
  ASSERT_TRUE(q);
  const Bytes want = {0x12, 0x34, 0x01, 0x00, 0,   1,   0,   0,   0, 0, 0,  0,  //
                      2,    'g',  'w',  4,    't', 'e', 's', 't', 0, 0, 28, 0, 1};
  EXPECT_EQ(*q, want);
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "a..b", std::string(64, 'x') + ".test", std::string(254, 'a')}) {
    EXPECT_FALSE(BuildQuery(1, bad, kTypeA)) << bad;
  }
}

TEST(DnsCodecTest, ResponseWithCompressionAndCname) {
  // gw.test CNAME edge.test; edge.test A 127.0.0.5; edge.test A 127.0.0.6
  const Bytes m = {
      0xab, 0xcd, 0x81, 0x80, 0,   1,   0,   3,   0, 0,  0, 0,     // header
      2,    'g',  'w',  4,    't', 'e', 's', 't', 0, 0,  1, 0, 1,  // question at 12
      0xC0, 12,   0,    5,    0,   1,   0,   0,   0, 60, 0, 7, 4,   'e', 'd', 'g',
      'e',  0xC0, 15,                                                             // CNAME -> edge + "test"
      0xC0, 37,   0,    1,    0,   1,   0,   0,   0, 60, 0, 4, 127, 0,   0,   5,  // A, name -> edge.test
      0xC0, 37,   0,    1,    0,   1,   0,   0,   0, 60, 0, 4, 127, 0,   0,   6,
  };
  auto a = ParseResponse(m, 0xabcd, "gw.test", kTypeA);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->rcode, 0);
  EXPECT_FALSE(a->truncated);
  EXPECT_EQ(a->addrs, (std::vector<std::string>{"127.0.0.5", "127.0.0.6"}));

  EXPECT_FALSE(ParseResponse(m, 0xabce, "gw.test", kTypeA));     // another id
  EXPECT_FALSE(ParseResponse(m, 0xabcd, "gw2.test", kTypeA));    // another name
  EXPECT_FALSE(ParseResponse(m, 0xabcd, "gw.test", kTypeAAAA));  // another type
  Bytes cut(m.begin(), m.end() - 3);
  EXPECT_FALSE(ParseResponse(cut, 0xabcd, "gw.test", kTypeA));
  Bytes loop = m;
  loop[37] = 0xC0;  // the CNAME target now points at itself
  loop[38] = 37;
  EXPECT_FALSE(ParseResponse(loop, 0xabcd, "gw.test", kTypeA));
}

TEST(DnsCodecTest, NxdomainAndTruncation) {
  const Bytes m = {0, 7, 0x83, 0x83, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'x', 0, 0, 1, 0, 1};
  auto a = ParseResponse(m, 7, "x", kTypeA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rcode, 3);
  EXPECT_TRUE(a->truncated);
  EXPECT_TRUE(a->addrs.empty());
}

}  // namespace
}  // namespace tov::gw::dns
