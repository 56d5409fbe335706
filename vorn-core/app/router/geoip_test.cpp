/*
 * Checks the matchers first on hand-picked addresses and then against themselves. Small helpers
 * turn literal bytes into addresses, write them as CIDR entries and build a matcher through the
 * public builder. Fixed cases pin down cover lengths, mapped addresses, reversal, errors and the
 * sharing of sets. The last test takes Match on single addresses as its reference and requires the
 * list operations to agree with it over random sets.
 */
#include "vorn-core/app/router/geoip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace vorn::router {
namespace {

IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t x[4] = {a, b, c, d};
  return IP(std::span<const uint8_t>(x, 4));
}
IP Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t x[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
  return IP(std::span<const uint8_t>(x, 16));
}
// Fills the first and last 16-bit groups, high byte first, and leaves the rest zero: V6(0x2001, 1)
// is 2001::1.
IP V6(uint16_t first, uint16_t last) {
  uint8_t x[16] = {};
  x[0] = static_cast<uint8_t>(first >> 8);
  x[1] = static_cast<uint8_t>(first);
  x[14] = static_cast<uint8_t>(last >> 8);
  x[15] = static_cast<uint8_t>(last);
  return IP(std::span<const uint8_t>(x, 16));
}
// Three bytes fit neither family, so matchers must reject this address and FilterIPs must drop it.
IP Bad() {
  const uint8_t x[3] = {1, 2, 3};
  return IP(std::span<const uint8_t>(x, 3));
}

// Writes the bytes and the prefix unchecked, so a test can also enter a bad length or a prefix
// beyond the address width.
void AddCidr(GeoIP& g, const IP& ip, uint32_t prefix) {
  auto* c = g.add_cidr();
  c->set_ip(std::string(reinterpret_cast<const char*>(ip.data()), ip.size()));
  c->set_prefix(prefix);
}

std::shared_ptr<GeoIPMatcher> Build(const std::vector<GeoIP>& entries) {
  std::vector<const GeoIP*> p;
  for (const auto& e : entries) p.push_back(&e);
  auto m = BuildOptimizedGeoIPMatcher(p);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
  return m ? *m : nullptr;
}

// The reference cast throws std::bad_cast unless the build gave a single-set matcher, so call it
// where the entries merge into one set.
const GeoIPSet& SetOf(const std::shared_ptr<GeoIPMatcher>& m) {
  return *dynamic_cast<HeuristicGeoIPMatcher&>(*m).ipset;
}

TEST(GeoIP, WholeSpace) {
  GeoIP g;
  AddCidr(g, V4(0, 0, 0, 0), 0);
  AddCidr(g, V6(0, 0), 0);
  auto m = Build({g});
  // A /0 cover gives the same 255 as an empty set; the Match calls below tell the two apart.
  EXPECT_EQ(SetOf(m).max4, 255);
  EXPECT_EQ(SetOf(m).max6, 255);
  EXPECT_TRUE(m->Match(V4(8, 8, 8, 8)));
  EXPECT_TRUE(m->Match(V6(0x2001, 1)));
  EXPECT_FALSE(m->Match(Bad()));
  EXPECT_TRUE(m->Matches({V4(1, 1, 1, 1), V6(0xfe80, 1)}));
  EXPECT_FALSE(m->Matches({V4(1, 1, 1, 1), Bad()}));
}

TEST(GeoIP, MappedAddresses) {
  GeoIP g;
  AddCidr(g, Mapped(10, 0, 0, 0), 104);  // ::ffff:10.0.0.0/104 goes to the IPv6 set
  auto m = Build({g});
  EXPECT_FALSE(m->Match(V4(10, 1, 2, 3)));
  EXPECT_FALSE(m->Match(Mapped(10, 1, 2, 3)));  // tested against the (empty) IPv4 set

  GeoIP h;
  AddCidr(h, V4(10, 0, 0, 0), 8);
  auto n = Build({h});
  EXPECT_TRUE(n->Match(Mapped(10, 1, 2, 3)));
  EXPECT_TRUE(n->Match(V4(10, 1, 2, 3)));
}

TEST(GeoIP, Reverse) {
  GeoIP g;
  AddCidr(g, V4(10, 0, 0, 0), 8);
  g.set_reverse_match(true);
  auto m = Build({g});
  EXPECT_FALSE(m->Match(V4(10, 9, 9, 9)));
  EXPECT_TRUE(m->Match(V4(11, 0, 0, 1)));
  EXPECT_TRUE(m->Match(V6(0x2001, 1)));  // no IPv6 prefix: every IPv6 address matches
  // Reversal must not turn an invalid address into a match.
  EXPECT_FALSE(m->Match(Bad()));
  m->ToggleReverse();
  EXPECT_TRUE(m->Match(V4(10, 9, 9, 9)));
}

TEST(GeoIP, MaxCoverAndInvalidEntries) {
  struct Case {
    std::vector<std::pair<IP, uint32_t>> cidrs;
    int max4;
  };
  const Case cases[] = {
      {{{V4(10, 0, 0, 0), 8}, {V4(172, 16, 0, 1), 32}}, 32},
      {{{V4(10, 0, 0, 0), 8}, {V4(10, 1, 2, 3), 32}}, 8},
      {{{V4(10, 0, 0, 0), 9}, {V4(10, 128, 0, 0), 9}}, 8},                          // two halves merge into one /8
      {{{V4(10, 0, 0, 0), 24}, {V4(10, 0, 1, 0), 24}, {V4(10, 0, 2, 0), 24}}, 24},  // /23 + /24
      {{{V4(1, 2, 3, 4), 33}, {Bad(), 8}}, 255},                                    // both skipped
  };
  for (const auto& c : cases) {
    GeoIP g;
    for (const auto& [ip, p] : c.cidrs) AddCidr(g, ip, p);
    auto m = Build({g});
    EXPECT_EQ(SetOf(m).max4, c.max4);
  }
}

TEST(GeoIP, BuildErrorsAndSharing) {
  EXPECT_EQ(BuildOptimizedGeoIPMatcher(std::vector<const GeoIP*>{}).error().Text(), "no geoip configs provided");
  EXPECT_EQ(BuildOptimizedGeoIPMatcher(std::vector<const GeoIP*>{nullptr}).error().Text(), "geoip entry is nil");

  GeoIP cn1, cn2, us;
  cn1.set_country_code("ZZ");
  AddCidr(cn1, V4(1, 0, 0, 0), 8);
  cn2.set_country_code("ZZ");
  AddCidr(cn2, V4(2, 0, 0, 0), 8);  // same code: not read
  us.set_country_code("YY");
  AddCidr(us, V4(3, 0, 0, 0), 8);
  auto a = Build({cn1, cn2, us});
  EXPECT_TRUE(a->Match(V4(1, 1, 1, 1)));
  EXPECT_FALSE(a->Match(V4(2, 1, 1, 1)));
  EXPECT_TRUE(a->Match(V4(3, 1, 1, 1)));
  // Another order and no repeated code, yet the same set object is expected: sharing depends on
  // which codes are named, not on how they are listed.
  auto b = Build({us, cn1});
  EXPECT_EQ(dynamic_cast<HeuristicGeoIPMatcher&>(*a).ipset.get(), dynamic_cast<HeuristicGeoIPMatcher&>(*b).ipset.get());
}

// Lists against single-address answers, over random sets that bucket and sets that do not.
TEST(GeoIP, ListOperationsAgreeWithMatch) {
  std::mt19937 rng(11);
  auto rand_ip = [&]() -> IP {
    switch (rng() % 6) {
      case 5:
        return Bad();
      case 0:
        return V6(static_cast<uint16_t>(0x2000 + rng() % 3), static_cast<uint16_t>(rng() % 4));
      case 1:
        return Mapped(10, static_cast<uint8_t>(rng() % 3), static_cast<uint8_t>(rng() % 3), 1);
      default:
        return V4(10, static_cast<uint8_t>(rng() % 3), static_cast<uint8_t>(rng() % 3),
                  static_cast<uint8_t>(rng() % 4));
    }
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<GeoIP> entries(1 + rng() % 3);
    for (auto& e : entries) {
      for (int i = 0; i < 3; ++i) {
        if (rng() % 2) {
          // A /32 that no shorter prefix covers rules out testing by /24 bucket, while /16 and /24
          // allow it. The /128 and /16 below do the same for /64 buckets.
          AddCidr(e, V4(10, static_cast<uint8_t>(rng() % 3), static_cast<uint8_t>(rng() % 3), 0),
                  rng() % 3 == 0 ? 32 : 16 + 8 * (rng() % 2));
        } else {
          AddCidr(e, V6(static_cast<uint16_t>(0x2000 + rng() % 3), 0), rng() % 2 ? 16 : 128);
        }
      }
      e.set_reverse_match(rng() % 4 == 0);
    }
    auto m = Build(entries);
    std::vector<IP> ips;
    int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) ips.push_back(rand_ip());
    // For an empty list both AnyMatch and Matches are expected to be false.
    bool any = false, all = !ips.empty();
    size_t valid = 0;
    for (const auto& ip : ips) {
      valid += ip.size() != 3;
      any = any || m->Match(ip);
      all = all && m->Match(ip);
    }
    ASSERT_EQ(m->AnyMatch(ips), any) << round;
    // If one member holds for the first address only and another for the second only, Match is
    // true for both, yet Matches must be false. The size check also keeps out empty lists, for
    // which the loop would give true.
    if (auto* multi = dynamic_cast<HeuristicMultiGeoIPMatcher*>(m.get()); multi && ips.size() > 1) {
      // Several members: one member must hold for every address.
      all = false;
      for (const auto& member : multi->matchers) {
        bool holds = true;
        for (const auto& ip : ips) holds = holds && member->Match(ip);
        all = all || holds;
      }
    }
    ASSERT_EQ(m->Matches(ips), all) << round;
    auto [in, out] = m->FilterIPs(ips);
    ASSERT_EQ(in.size() + out.size(), valid) << round;  // invalid addresses are dropped
    for (const auto& ip : in) ASSERT_TRUE(m->Match(ip)) << round;
    for (const auto& ip : out) ASSERT_FALSE(m->Match(ip)) << round;
  }
}

}  // namespace
}  // namespace vorn::router
