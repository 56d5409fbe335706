/*
 * Checks the DNS codec on bytes alone, without a network. Some messages are written out by hand,
 * so that offsets and flags are exact; the alias cases are built from Rec lists by Response and
 * PutName. Those helpers encode names on their own and do not use BuildQuery, so an encoding
 * mistake there cannot hide itself in the parser's tests.
 */
#include "clientcore/shared/gw/dns.h"

#include <gtest/gtest.h>

namespace tov::gw::dns {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(DnsCodecTest, QueryBytes) {
  // The capitals and the final dot must be gone from the encoded name; type 28 is AAAA.
  auto q = BuildQuery(0x1234, "Gw.Test.", kTypeAAAA);
  ASSERT_TRUE(q);
  const Bytes want = {0x12, 0x34, 0x01, 0x00, 0,   1,   0,   0,   0, 0, 0,  0,  //
                      2,    'g',  'w',  4,    't', 'e', 's', 't', 0, 0, 28, 0, 1};
  EXPECT_EQ(*q, want);
  // In turn: no name, the root, an empty label, a label one over the limit of 63, and a name one
  // over the limit of 253.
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
  // The question takes 12 to 24, so the first record starts at 25 and its data at 37. Pointer 15
  // is the "test" label inside the question, and pointer 37 the CNAME's target, itself ending in a
  // pointer: edge.test takes two hops.
  auto a = ParseResponse(m, 0xabcd, "gw.test", kTypeA);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->rcode, 0);
  EXPECT_FALSE(a->truncated);
  EXPECT_EQ(a->addrs, (std::vector<std::string>{"127.0.0.5", "127.0.0.6"}));

  EXPECT_FALSE(ParseResponse(m, 0xabce, "gw.test", kTypeA));     // another id
  EXPECT_FALSE(ParseResponse(m, 0xabcd, "gw2.test", kTypeA));    // another name
  EXPECT_FALSE(ParseResponse(m, 0xabcd, "gw.test", kTypeAAAA));  // another type
  // Leaves one of the last address's four bytes. The whole message must fail, although the first
  // address is intact.
  Bytes cut(m.begin(), m.end() - 3);
  EXPECT_FALSE(ParseResponse(cut, 0xabcd, "gw.test", kTypeA));
  Bytes loop = m;
  // Offset 37 then holds a pointer to 37, which ReadName leaves through its hop limit.
  loop[37] = 0xC0;  // the CNAME target now points at itself
  loop[38] = 37;
  EXPECT_FALSE(ParseResponse(loop, 0xabcd, "gw.test", kTypeA));
}

// A response for gw.test of type A with the given answer records (names uncompressed).
struct Rec {
  std::string owner;
  uint16_t type;
  std::string data;  // an IPv4 address's four bytes, or a CNAME's target name
};

// Writes the name as given, without lowercasing or length checks, so a test can send "GW.Test" and
// see that the parser ignores case.
void PutName(Bytes& m, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.push_back(0);
}

// The record count, the type and the data length each get one byte with a zero before it, so all
// must stay below 256. The id is 0x1234 and the TTL 60.
Bytes Response(const std::vector<Rec>& recs) {
  Bytes m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<uint8_t>(recs.size()), 0, 0, 0, 0};
  PutName(m, "gw.test");
  m.insert(m.end(), {0, 1, 0, 1});
  for (const auto& r : recs) {
    PutName(m, r.owner);
    m.insert(m.end(), {0, static_cast<uint8_t>(r.type), 0, 1, 0, 0, 0, 60});
    Bytes data;
    if (r.type == kTypeCNAME) {
      PutName(data, r.data);
    } else {
      data.assign(r.data.begin(), r.data.end());
    }
    m.push_back(0);
    m.push_back(static_cast<uint8_t>(data.size()));
    m.insert(m.end(), data.begin(), data.end());
  }
  return m;
}

// Only addresses owned by the asked name, or by a name its CNAME chain leads to, count.
TEST(DnsCodecTest, AddressesOnlyOfTheAskedNameAndItsAliases) {
  // The explicit length is needed: the addresses contain zero bytes, at which a plain C string
  // would end.
  const std::string a1("\x7f\0\0\1", 4), a2("\x7f\0\0\2", 4), bad("\xcb\0\x71\x09", 4);
  struct Case {
    std::string name;
    std::vector<Rec> recs;
    std::vector<std::string> want;
  } cases[] = {
      {"own records", {{"gw.test", kTypeA, a1}, {"GW.Test", kTypeA, a2}}, {"127.0.0.1", "127.0.0.2"}},
      {"another owner", {{"evil.test", kTypeA, bad}}, {}},
      {"another owner beside", {{"evil.test", kTypeA, bad}, {"gw.test", kTypeA, a1}}, {"127.0.0.1"}},
      {"alias", {{"gw.test", kTypeCNAME, "edge.test"}, {"edge.test", kTypeA, a1}}, {"127.0.0.1"}},
      {"alias of an alias",
       {{"gw.test", kTypeCNAME, "a.test"}, {"a.test", kTypeCNAME, "b.test"}, {"b.test", kTypeA, a2}},
       {"127.0.0.2"}},
      {"alias given after its address",
       {{"edge.test", kTypeA, a1}, {"gw.test", kTypeCNAME, "edge.test"}},
       {"127.0.0.1"}},
      {"no alias to it", {{"edge.test", kTypeA, a1}}, {}},
      {"alias of another name", {{"evil.test", kTypeCNAME, "edge.test"}, {"edge.test", kTypeA, bad}}, {}},
      {"alias loop", {{"gw.test", kTypeCNAME, "a.test"}, {"a.test", kTypeCNAME, "gw.test"}}, {}},
  };
  for (const auto& c : cases) {
    auto a = ParseResponse(Response(c.recs), 0x1234, "gw.test", kTypeA);
    // Foreign records and alias loops are no parse failure; they must give an answer with fewer or
    // no addresses.
    ASSERT_TRUE(a) << c.name << ": " << a.error().Text();
    EXPECT_EQ(a->addrs, c.want) << c.name;
  }
}

TEST(DnsCodecTest, NxdomainAndTruncation) {
  // Flags 0x8383 hold the response bit, the truncation bit 0x0200 and rcode 3. With no records,
  // parsing must still succeed and report both.
  const Bytes m = {0, 7, 0x83, 0x83, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'x', 0, 0, 1, 0, 1};
  auto a = ParseResponse(m, 7, "x", kTypeA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rcode, 3);
  EXPECT_TRUE(a->truncated);
  EXPECT_TRUE(a->addrs.empty());
}

}  // namespace
}  // namespace tov::gw::dns
