// Rule matching per connection with 10,000 domain rules and 50,000 CIDR prefixes (generated
// here), beside RE2's own RE2::Set over the same domains, in one run.
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <random>
#include <string>
#include <vector>

#include "vorn-core/app/router/condition.h"
#include "vorn-core/app/router/geoip.h"
#include "vorn-core/common/strmatcher/strmatcher.h"

namespace {

using namespace vorn;

// The counter makes every name distinct, while the endings repeat over 13 values: i = 27 gives
// site27.example1.
std::vector<std::string> Domains() {
  std::vector<std::string> out;
  for (int i = 0; i < 10000; ++i) out.push_back("site" + std::to_string(i) + ".example" + std::to_string(i % 13));
  return out;
}

// Lookup texts: a third hits a rule exactly, a third a subdomain, a third nothing.
std::vector<std::string> Queries(const std::vector<std::string>& domains) {
  // The fixed seed gives both domain benchmarks the same lookups in the same order, so their times
  // can be compared.
  std::mt19937 rng(3);
  std::vector<std::string> q;
  for (int i = 0; i < 4096; ++i) {
    const auto& d = domains[rng() % domains.size()];
    switch (i % 3) {
      case 0:
        q.push_back(d);
        break;
      case 1:
        q.push_back("www.cdn." + d);
        break;
      default:
        // No rule ends in .other.test, so this text cannot match whatever number is drawn.
        q.push_back("miss" + std::to_string(rng()) + ".other.test");
        break;
    }
  }
  return q;
}

void BM_MphDomainGroup(benchmark::State& state) {
  auto domains = Domains();
  strmatcher::MphMatcherGroup g;
  for (const auto& d : domains) (void)g.AddPattern(d, strmatcher::Type::Domain);
  if (!g.Build()) state.SkipWithError("build failed");
  auto q = Queries(domains);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    // Counts lookups with at least one match and wraps around the 4096 texts.
    hits += !g.Match(q[i++ % q.size()]).empty();
  }
  // Keeps the compiler from dropping the lookups because their result is unused.
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_MphDomainGroup);

void BM_RE2SetDomains(benchmark::State& state) {
  auto domains = Domains();
  RE2::Options opts;
  // 1 GiB. RE2's default budget of 8 MiB is small for a set of 10,000 patterns.
  opts.set_max_mem(int64_t{1} << 30);
  RE2::Set set(opts, RE2::UNANCHORED);
  for (const auto& d : domains) {
    std::string pattern = "(^|\\.)" + RE2::QuoteMeta(d) + "$";
    set.Add(pattern, nullptr);
  }
  // Has to follow the last Add and precede the first Match.
  set.Compile();
  auto q = Queries(domains);
  size_t i = 0, hits = 0;
  std::vector<int> m;
  for (auto _ : state) {
    m.clear();
    hits += set.Match(q[i++ % q.size()], &m);
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_RE2SetDomains);

void BM_GeoIP50kPrefixes(benchmark::State& state) {
  std::mt19937 rng(5);
  app::router::GeoIP g;
  for (int i = 0; i < 50000; ++i) {
    auto* c = g.add_cidr();
    uint32_t a = rng();
    // Four address bytes in network order: 0x0A0B0C0D becomes 10, 11, 12, 0. The brace list keeps
    // zero bytes, so the length is always 4.
    std::string ip = {static_cast<char>(a >> 24), static_cast<char>(a >> 16), static_cast<char>(a >> 8), 0};
    c->set_ip(ip);
    // Lengths run from 16 to 24. Below 24 the third byte can have bits set beyond the prefix, and
    // random prefixes may overlap or repeat.
    c->set_prefix(16 + rng() % 9);
  }
  std::vector<const app::router::GeoIP*> entries = {&g};
  auto m = router::BuildOptimizedGeoIPMatcher(entries);
  if (!m) {
    state.SkipWithError("build failed");
    return;
  }
  std::vector<router::IP> ips;
  for (int i = 0; i < 4096; ++i) {
    // Addresses are drawn at random, so unlike the domain lookups the share of hits is not fixed.
    uint32_t a = rng();
    const uint8_t b[4] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                          static_cast<uint8_t>(a)};
    ips.emplace_back(std::span<const uint8_t>(b, 4));
  }
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += (*m)->Match(ips[i++ % ips.size()]);
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_GeoIP50kPrefixes);

}  // namespace
