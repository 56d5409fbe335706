/*
 * Turns CIDR lists into sorted integer ranges and tests addresses against them.
 * BuildOptimizedGeoIPMatcher gives an entry without a country code a set of its own and merges
 * coded ones into sets shared through the global factory; several sets are joined by a matcher
 * that needs one member to hold. Addresses pass through Convert, then the range search, then the
 * reverse flag. List calls save searches by testing one address per /24 or /64 where the set's
 * prefixes allow it. A range set must be filled, then built, before it is queried.
 */
#include "vorn-core/app/router/geoip.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "vorn-core/common/errors/errors.h"

namespace vorn::router {
namespace {

enum class Fam : uint8_t { V4 = 4, V6 = 6 };

// An address under test, converted: IPv4 (also IPv4-mapped) or IPv6.
struct Conv {
  Fam fam;
  uint32_t v4 = 0;
  U128 v6 = 0;
};

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
U128 Be128(const uint8_t* p) {
  U128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | p[i];
  return v;
}
bool IsMapped(const uint8_t* p) {
  for (int i = 0; i < 10; ++i) {
    if (p[i] != 0) return false;
  }
  return p[10] == 0xff && p[11] == 0xff;
}

std::optional<Conv> Convert(const IP& ip) {
  if (ip.size() == 4) return Conv{Fam::V4, Be32(ip.data()), 0};
  if (ip.size() == 16) {
    if (IsMapped(ip.data())) return Conv{Fam::V4, Be32(ip.data() + 12), 0};
    return Conv{Fam::V6, 0, Be128(ip.data())};
  }
  return std::nullopt;
}

// The bucket of an address: its /24 or /64.
struct Key {
  Fam fam;
  uint64_t v;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const { return std::hash<uint64_t>{}(k.v) ^ (static_cast<size_t>(k.fam) << 60); }
};
std::optional<Key> KeyOf(const IP& ip) {
  auto c = Convert(ip);
  if (!c) return std::nullopt;
  if (c->fam == Fam::V4) return Key{Fam::V4, c->v4 >> 8};
  return Key{Fam::V6, static_cast<uint64_t>(c->v6 >> 64)};
}

bool Bucketable(const GeoIPSet& s, Fam f) { return f == Fam::V4 ? s.max4 <= 24 : s.max6 <= 64; }
bool BucketableAny(const GeoIPSet& s) { return s.max4 <= 24 || s.max6 <= 64; }

// A family without ranges contains nothing, so a reversed matcher holds for all its addresses.
bool Test(const HeuristicGeoIPMatcher& m, const Conv& c) {
  bool in = c.fam == Fam::V4 ? m.ipset->ipv4.Contains(c.v4) : m.ipset->ipv6.Contains(c.v6);
  return in != m.reverse;
}
// An address of invalid length fails even when the matcher is reversed.
bool TestIP(const HeuristicGeoIPMatcher& m, const IP& ip) {
  auto c = Convert(ip);
  return c && Test(m, *c);
}

// The two early returns avoid a shift by the full width, which is undefined in C++. For 24 of 32
// bits the result is 0xFFFFFF00.
template <class U>
U Mask(int bits, int width) {
  if (bits <= 0) return 0;
  if (bits >= width) return ~U{0};
  return ~U{0} << (width - bits);
}

// No ranges (-1) and a /0 block (0) both become 255, which turns bucketing off for that family.
uint8_t CoverMax(int longest) { return longest <= 0 ? 255 : static_cast<uint8_t>(longest); }

}  // namespace

template <class U>
void IPRangeSet<U>::AddPrefix(U addr, int bits, int width) {
  U mask = Mask<U>(bits, width);
  U lo = addr & mask;
  U hi = lo | ~mask;
  ranges_.emplace_back(lo, hi);
}

template <class U>
void IPRangeSet<U>::Build() {
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<std::pair<U, U>> merged;
  for (const auto& r : ranges_) {
    if (!merged.empty() && (r.first <= merged.back().second || r.first - 1 == merged.back().second)) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges_ = std::move(merged);
}

template <class U>
bool IPRangeSet<U>::Contains(U addr) const {
  // Finds the last range starting at or below addr. Since built ranges are disjoint, no other can
  // contain it.
  auto it =
      std::upper_bound(ranges_.begin(), ranges_.end(), addr, [](U a, const std::pair<U, U>& r) { return a < r.first; });
  if (it == ranges_.begin()) return false;
  --it;
  return addr <= it->second;
}

template <class U>
int IPRangeSet<U>::MaxCoverPrefix(int width) const {
  // U is exactly `width` bits wide.
  int longest = -1;
  for (const auto& [first, last] : ranges_) {
    U lo = first;
    while (true) {
      // The largest block of 2^k addresses aligned at lo that ends within the range.
      int k = 0;
      while (k < width) {
        U block = k + 1 == width ? ~U{0} : ((U{1} << (k + 1)) - 1);
        if ((lo & block) != 0 || (lo | block) > last) break;
        ++k;
      }
      longest = std::max(longest, width - k);
      U block_last = k == width ? ~U{0} : (lo | ((U{1} << k) - 1));
      // Leaving before the increment keeps lo from wrapping to zero when the range ends at the
      // highest address.
      if (block_last >= last) break;
      lo = block_last + 1;
    }
  }
  return longest;
}

// The member templates are defined in this source file, so other files can link only against these
// two instantiations.
template class IPRangeSet<uint32_t>;
template class IPRangeSet<U128>;

GeoIPSetFactory& GeoIPSetFactory::Global() {
  // Never destroyed, so the factory stays usable while other static objects are torn down.
  static auto* f = new GeoIPSetFactory();
  return *f;
}

// Bad entries are logged and skipped, so a list of nothing but bad entries yields an empty set,
// not an error.
base::Result<std::shared_ptr<const GeoIPSet>> GeoIPSetFactory::Create(
    const std::vector<const google::protobuf::RepeatedPtrField<CIDR>*>& cidr_lists) {
  auto set = std::make_shared<GeoIPSet>();
  auto ctx = base::Context::Background();
  for (const auto* list : cidr_lists) {
    for (const CIDR& c : *list) {
      const auto* b = reinterpret_cast<const uint8_t*>(c.ip().data());
      size_t n = c.ip().size();
      if (n != 4 && n != 16) {
        errors::LogError(ctx, "ignore invalid IP byte slice: ", std::vector<uint8_t>(b, b + n));
        continue;
      }
      auto addr = net::IPAddress(std::span<const uint8_t>(b, n));
      // Without this check Mask would treat a /33 as a full mask and quietly add a single address.
      if ((n == 4 && c.prefix() > 32) || (n == 16 && c.prefix() > 128)) {
        errors::LogError(ctx, "ignore created invalid prefix from addr ", addr.String(), " and length ", c.prefix());
        continue;
      }
      if (n == 4) {
        set->ipv4.AddPrefix(Be32(b), static_cast<int>(c.prefix()), 32);
      } else {
        set->ipv6.AddPrefix(Be128(b), static_cast<int>(c.prefix()), 128);
      }
    }
  }
  // Building sorted ranges cannot fail, so the build errors of a range-set builder do not
  // arise here.
  set->ipv4.Build();
  set->ipv6.Build();
  // Measured after Build, because unmerged neighbours would report longer prefixes than the ranges
  // need.
  set->max4 = CoverMax(set->ipv4.MaxCoverPrefix(32));
  set->max6 = CoverMax(set->ipv6.MaxCoverPrefix(128));
  return std::shared_ptr<const GeoIPSet>(std::move(set));
}

base::Result<std::shared_ptr<const GeoIPSet>> GeoIPSetFactory::GetOrCreate(
    const std::string& key, const std::vector<const google::protobuf::RepeatedPtrField<CIDR>*>& cidr_lists) {
  // Held through Create as well, so simultaneous requests for one key build the set once. A hit
  // returns the stored set without looking at cidr_lists.
  std::lock_guard lock(mu_);
  if (auto it = sets_.find(key); it != sets_.end()) return it->second;
  auto set = Create(cidr_lists);
  if (set) sets_[key] = *set;
  return set;
}

bool HeuristicGeoIPMatcher::Match(const IP& ip) const { return TestIP(*this, ip); }

bool HeuristicGeoIPMatcher::AnyMatch(const std::vector<IP>& ips) const {
  if (ips.empty()) return false;
  if (ips.size() == 1) return Match(ips[0]);
  if (!BucketableAny(*ipset)) {
    for (const auto& ip : ips) {
      if (Match(ip)) return true;
    }
    return false;
  }
  std::unordered_set<Key, KeyHash> seen;
  for (const auto& ip : ips) {
    auto key = KeyOf(ip);
    if (!key) continue;
    bool bucket = Bucketable(*ipset, key->fam);
    if (bucket && seen.contains(*key)) continue;
    if (TestIP(*this, ip)) return true;
    // Recorded only after a failed test, so a bucket in seen is known not to match and can be
    // skipped. Buckets that are not uniform are never recorded.
    if (bucket) seen.insert(*key);
  }
  return false;
}

// Holds only if all addresses match; an empty list or one invalid address gives false. Conversion
// finishes before the first range search, and repeats of a uniform bucket are left out.
bool HeuristicGeoIPMatcher::Matches(const std::vector<IP>& ips) const {
  if (ips.empty()) return false;
  if (ips.size() == 1) return Match(ips[0]);
  if (!BucketableAny(*ipset)) {
    for (const auto& ip : ips) {
      if (!Match(ip)) return false;
    }
    return true;
  }
  std::unordered_set<Key, KeyHash> seen;
  std::vector<Conv> tests;
  for (const auto& ip : ips) {
    auto key = KeyOf(ip);
    if (!key) return false;
    if (Bucketable(*ipset, key->fam)) {
      if (!seen.insert(*key).second) continue;
    }
    auto c = Convert(ip);
    if (!c) return false;
    tests.push_back(*c);
  }
  for (const auto& c : tests) {
    if (!Test(*this, c)) return false;
  }
  return true;
}

std::pair<std::vector<IP>, std::vector<IP>> HeuristicGeoIPMatcher::FilterIPs(const std::vector<IP>& ips) const {
  std::pair<std::vector<IP>, std::vector<IP>> out;
  auto& [matched, unmatched] = out;
  if (ips.empty()) return out;
  if (ips.size() == 1) {
    auto c = Convert(ips[0]);
    if (!c) return out;
    (Test(*this, *c) ? matched : unmatched) = ips;
    return out;
  }
  if (!BucketableAny(*ipset)) {
    for (const auto& ip : ips) {
      auto c = Convert(ip);
      if (!c) continue;
      (Test(*this, *c) ? matched : unmatched).push_back(ip);
    }
    return out;
  }
  std::unordered_map<Key, size_t, KeyHash> bucket_of;
  std::vector<std::vector<size_t>> buckets;  // indexes into ips; the first is the representative
  std::vector<size_t> listed;
  for (size_t i = 0; i < ips.size(); ++i) {
    auto key = KeyOf(ips[i]);
    if (!key) continue;
    if (Bucketable(*ipset, key->fam)) {
      // The next free index is stored only when the key is new; the matching empty bucket must
      // then be added before it is used.
      auto [it, added] = bucket_of.try_emplace(*key, buckets.size());
      if (added) buckets.emplace_back();
      buckets[it->second].push_back(i);
    } else {
      listed.push_back(i);
    }
  }
  for (const auto& b : buckets) {
    auto& side = TestIP(*this, ips[b.front()]) ? matched : unmatched;
    for (size_t i : b) side.push_back(ips[i]);
  }
  for (size_t i : listed) (TestIP(*this, ips[i]) ? matched : unmatched).push_back(ips[i]);
  return out;
}

bool HeuristicMultiGeoIPMatcher::Match(const IP& ip) const {
  auto c = Convert(ip);
  if (!c) return false;
  for (const auto& m : matchers) {
    if (Test(*m, *c)) return true;
  }
  return false;
}

bool HeuristicMultiGeoIPMatcher::AnyMatch(const std::vector<IP>& ips) const {
  if (ips.empty()) return false;
  if (ips.size() == 1) return Match(ips[0]);
  // One set per member, since a bucket ruled out by one member may still match another.
  std::vector<std::unordered_set<Key, KeyHash>> seen(matchers.size());
  for (const auto& ip : ips) {
    // The outer optional says whether the value was computed, the inner one whether the address is
    // valid. An invalid address ends the member loop, as no member could use it.
    std::optional<std::optional<Key>> key;  // computed once, at the first bucketing member
    std::optional<std::optional<Conv>> conv;
    for (size_t i = 0; i < matchers.size(); ++i) {
      const auto& m = *matchers[i];
      if (m.ipset->max4 <= 24 || m.ipset->max6 <= 64) {
        if (!key) key = KeyOf(ip);
        if (!*key) break;
        if (Bucketable(*m.ipset, (*key)->fam)) {
          if (!seen[i].insert(**key).second) continue;
        }
      }
      if (!conv) conv = Convert(ip);
      if (!*conv) break;
      if (Test(m, **conv)) return true;
    }
  }
  return false;
}

// One single member must hold for the whole list. If one address matches only the first member and
// another only the second, the result is false.
bool HeuristicMultiGeoIPMatcher::Matches(const std::vector<IP>& ips) const {
  if (ips.empty()) return false;
  if (ips.size() == 1) return Match(ips[0]);
  // The four views of the input, each built once when a member needs it.
  enum View { Reps4, All4, Reps6, All6 };
  std::optional<std::vector<Conv>> views[4];
  bool failed = false;
  auto build = [&](View v) -> const std::vector<Conv>* {
    if (views[v]) return &*views[v];
    Fam want = (v == Reps4 || v == All4) ? Fam::V4 : Fam::V6;
    bool reps = v == Reps4 || v == Reps6;
    std::vector<Conv> out;
    std::unordered_set<Key, KeyHash> seen;
    // Addresses of both families are checked whichever view is built, so the first build already
    // detects an invalid one. Views are reused by later members with the same needs.
    for (const auto& ip : ips) {
      auto key = KeyOf(ip);
      auto c = Convert(ip);
      if (!key || !c) {
        failed = true;
        return nullptr;
      }
      if (c->fam != want) continue;
      if (reps && !seen.insert(*key).second) continue;
      out.push_back(*c);
    }
    views[v] = std::move(out);
    return &*views[v];
  };
  for (const auto& m : matchers) {
    const auto* v4 = build(m->ipset->max4 <= 24 ? Reps4 : All4);
    if (failed) return false;
    const auto* v6 = build(m->ipset->max6 <= 64 ? Reps6 : All6);
    if (failed) return false;
    // A family missing from the input gives an empty view, for which all_of is true, so it imposes
    // nothing.
    bool holds = std::all_of(v4->begin(), v4->end(), [&](const Conv& c) { return Test(*m, c); }) &&
                 std::all_of(v6->begin(), v6->end(), [&](const Conv& c) { return Test(*m, c); });
    if (holds) return true;
  }
  return false;
}

std::pair<std::vector<IP>, std::vector<IP>> HeuristicMultiGeoIPMatcher::FilterIPs(const std::vector<IP>& ips) const {
  std::pair<std::vector<IP>, std::vector<IP>> out;
  auto& [matched, unmatched] = out;
  if (ips.empty()) return out;
  if (ips.size() == 1) {
    if (!Convert(ips[0])) return out;
    (Match(ips[0]) ? matched : unmatched) = ips;
    return out;
  }
  std::vector<std::optional<Conv>> conv(ips.size());
  std::vector<std::optional<Key>> keys(ips.size());
  std::vector<bool> placed(ips.size(), false);
  for (size_t i = 0; i < ips.size(); ++i) {
    conv[i] = Convert(ips[i]);
    keys[i] = KeyOf(ips[i]);
  }
  // Members take turns on what is still unplaced, so an address enters matched once. That list is
  // grouped by deciding member, while unmatched keeps input order.
  for (const auto& m : matchers) {
    // Bucketed families decide by the first unplaced address of each bucket.
    std::unordered_map<Key, bool, KeyHash> verdict;
    for (size_t i = 0; i < ips.size(); ++i) {
      if (placed[i] || !conv[i]) continue;
      bool holds;
      if (Bucketable(*m->ipset, conv[i]->fam)) {
        auto [it, added] = verdict.try_emplace(*keys[i], false);
        if (added) it->second = Test(*m, *conv[i]);
        holds = it->second;
      } else {
        holds = Test(*m, *conv[i]);
      }
      if (holds) {
        placed[i] = true;
        matched.push_back(ips[i]);
      }
    }
  }
  for (size_t i = 0; i < ips.size(); ++i) {
    if (!placed[i] && conv[i]) unmatched.push_back(ips[i]);
  }
  return out;
}

// The flag goes to the members, and one member holding is still enough afterwards.
void HeuristicMultiGeoIPMatcher::SetReverse(bool r) {
  for (auto& m : matchers) m->SetReverse(r);
}
void HeuristicMultiGeoIPMatcher::ToggleReverse() {
  for (auto& m : matchers) m->ToggleReverse();
}

base::Result<std::shared_ptr<GeoIPMatcher>> BuildOptimizedGeoIPMatcher(const std::vector<const GeoIP*>& entries) {
  if (entries.empty()) return base::Fail("no geoip configs provided");
  std::vector<std::shared_ptr<HeuristicGeoIPMatcher>> out;
  std::vector<const GeoIP*> plain, reversed;
  for (const GeoIP* e : entries) {
    if (e == nullptr) return base::Fail("geoip entry is nil");
    if (!e->country_code().empty()) {
      (e->reverse_match() ? reversed : plain).push_back(e);
      continue;
    }
    // Without a country code there is no key to share under, so the set is built afresh and not
    // cached.
    auto set = GeoIPSetFactory::Create({&e->cidr()});
    if (!set) return std::unexpected(set.error());
    out.push_back(std::make_shared<HeuristicGeoIPMatcher>(*set, e->reverse_match()));
  }
  auto merge = [&](std::vector<const GeoIP*>& group, bool reverse) -> base::Result<void> {
    if (group.empty()) return {};
    // Sorting makes the key independent of entry order: "us" and "cn" give "cn,us," either way.
    // Being stable, it leaves the earliest entry first among equal codes, and only that entry's
    // list is used.
    std::stable_sort(group.begin(), group.end(),
                     [](const GeoIP* a, const GeoIP* b) { return a->country_code() < b->country_code(); });
    std::string key;
    std::vector<const google::protobuf::RepeatedPtrField<CIDR>*> lists;
    for (size_t i = 0; i < group.size(); ++i) {
      if (i > 0 && group[i]->country_code() == group[i - 1]->country_code()) continue;
      key += group[i]->country_code() + ",";
      lists.push_back(&group[i]->cidr());
    }
    // The key omits the direction because the ranges are the same either way; reverse lives in the
    // matcher, so both groups can share one set.
    auto set = GeoIPSetFactory::Global().GetOrCreate(key, lists);
    if (!set) return std::unexpected(set.error());
    out.push_back(std::make_shared<HeuristicGeoIPMatcher>(*set, reverse));
    return {};
  };
  if (auto r = merge(plain, false); !r) return std::unexpected(r.error());
  if (auto r = merge(reversed, true); !r) return std::unexpected(r.error());
  if (out.empty()) return base::Fail("no valid geoip matcher");
  // A single matcher is returned bare, without the combining layer.
  if (out.size() == 1) return std::shared_ptr<GeoIPMatcher>(out[0]);
  return std::shared_ptr<GeoIPMatcher>(std::make_shared<HeuristicMultiGeoIPMatcher>(std::move(out)));
}

base::Result<std::shared_ptr<GeoIPMatcher>> BuildOptimizedGeoIPMatcher(
    const google::protobuf::RepeatedPtrField<GeoIP>& entries) {
  std::vector<const GeoIP*> list;
  for (const auto& e : entries) list.push_back(&e);
  return BuildOptimizedGeoIPMatcher(list);
}

}  // namespace vorn::router
