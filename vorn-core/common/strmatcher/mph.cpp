#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>

#include "vorn-core/common/common.h"
#include "vorn-core/common/strmatcher/strmatcher.h"

namespace vorn::strmatcher {
namespace {

constexpr uint32_t kPrimeRK = 16777619;
constexpr uint64_t m1 = 0xea38ec9079f01541ULL;
constexpr uint64_t m2 = 0x2723a30d96da1399ULL;
constexpr uint64_t m3 = 0x83cf8eadf876d2d7ULL;
constexpr uint64_t m4 = 0xdbcfc27b643df693ULL;
constexpr uint64_t k0 = 1, k1 = 1, k2 = 1, k3 = 1;

uint64_t Rotl31(uint64_t x) { return std::rotl(x, 31); }

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // the host is little-endian (checked at compile time by the crypto layer)
}
uint64_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The automaton's alphabet: letters fold case onto 0..25, 17 punctuation marks take 26..42,
// digits 43..52, every other byte below 127 shares symbol 0.
constexpr std::array<uint8_t, 127> MakeAlphabet() {
  std::array<uint8_t, 127> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c - 'a');
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<uint8_t>(c - 'A');
  const char punct[] = "!$&'()*+,;=:%-._~";
  for (int i = 0; punct[i] != 0; ++i) t[static_cast<uint8_t>(punct[i])] = static_cast<uint8_t>(26 + i);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(43 + c - '0');
  return t;
}
constexpr std::array<uint8_t, 127> kAlphabetTable = MakeAlphabet();

// The smallest power of two greater than n (n >= 1).
int64_t NextPow2Above(int64_t n) {
  int64_t p = 1;
  while (p <= n) p <<= 1;
  return p;
}

}  // namespace

uint32_t RollingHash(std::string_view s) {
  uint32_t h = 0;
  for (size_t i = s.size(); i-- > 0;) h = h * kPrimeRK + static_cast<uint8_t>(s[i]);
  return h;
}

uint64_t StrHash(std::string_view str, uint64_t seed) {
  const auto* p = reinterpret_cast<const uint8_t*>(str.data());
  size_t s = str.size();
  uint64_t h = seed + s * k0;
  if (s > 32) {
    uint64_t v1 = h, v2 = seed * k1, v3 = seed * k2, v4 = seed * k3;
    while (s >= 32) {
      v1 = Rotl31((v1 ^ Load64(p)) * m1) * m2;
      v2 = Rotl31((v2 ^ Load64(p + 8)) * m2) * m3;
      v3 = Rotl31((v3 ^ Load64(p + 16)) * m3) * m4;
      v4 = Rotl31((v4 ^ Load64(p + 24)) * m4) * m1;
      p += 32;
      s -= 32;
    }
    h = v1 ^ v2 ^ v3 ^ v4;
  }
  auto mix = [&h](uint64_t w) { h = Rotl31((h ^ w) * m1) * m2; };
  if (s == 0) {
  } else if (s < 4) {
    h ^= static_cast<uint64_t>(p[0]);
    h ^= static_cast<uint64_t>(p[s >> 1]) << 8;
    h ^= static_cast<uint64_t>(p[s - 1]) << 16;
    h = Rotl31(h * m1) * m2;
  } else if (s <= 8) {
    h ^= Load32(p);
    h ^= Load32(p + s - 4) << 32;
    h = Rotl31(h * m1) * m2;
  } else if (s <= 16) {
    mix(Load64(p));
    mix(Load64(p + s - 8));
  } else {
    mix(Load64(p));
    mix(Load64(p + 8));
    mix(Load64(p + s - 16));
    mix(Load64(p + s - 8));
  }
  h ^= h >> 29;
  h *= m3;
  h ^= h >> 32;
  return h;
}

int ACAutomaton::Symbol(uint8_t byte) { return kAlphabetTable[byte]; }

ACAutomaton::ACAutomaton() : Trie(1), Fail(1, 0), Exists(1) {}

int64_t ACAutomaton::Next(int64_t node, int sym) {
  Edge& e = Trie[node][sym];
  if (e.Type && e.NextNode != 0) return e.NextNode;
  ++Count;
  Trie.emplace_back();
  Fail.push_back(0);
  Exists.emplace_back();
  // Trie may have moved: index again.
  Trie[node][sym] = Edge{true, Count};
  return Count;
}

void ACAutomaton::Add(std::string_view pattern, strmatcher::Type kind) {
  for (char c : pattern) {
    if (static_cast<uint8_t>(c) >= 127) return;
  }
  int64_t node = 0;
  for (size_t i = pattern.size(); i-- > 0;) node = Next(node, Symbol(static_cast<uint8_t>(pattern[i])));
  if (kind == strmatcher::Type::Domain) {
    Mark(node, strmatcher::Type::Full);
    node = Next(node, Symbol('.'));
    Mark(node, strmatcher::Type::Domain);
  } else {
    Mark(node, kind);
  }
}

void ACAutomaton::Mark(int64_t node, strmatcher::Type kind) {
  // Two patterns may end at one node: the kind that matches more texts wins (a substring end
  // matches wherever the node is reached, a domain end wherever it is reached on the trie, a
  // full end only at the end of the text), so neither pattern is lost.
  auto rank = [](strmatcher::Type t) {
    return t == strmatcher::Type::Substr ? 2 : t == strmatcher::Type::Domain ? 1 : 0;
  };
  MatchType& m = Exists[node];
  if (!m.Exist || rank(kind) > rank(m.Type)) m = MatchType{kind, true};
}

void ACAutomaton::Build() {
  std::deque<int64_t> queue;
  for (int s = 0; s < kAlphabet; ++s) {
    const Edge& e = Trie[0][s];
    if (e.Type && e.NextNode != 0) {
      Fail[e.NextNode] = 0;
      queue.push_back(e.NextNode);
    }
  }
  while (!queue.empty()) {
    int64_t node = queue.front();
    queue.pop_front();
    for (int s = 0; s < kAlphabet; ++s) {
      Edge& e = Trie[node][s];
      int64_t via_fail = Trie[Fail[node]][s].NextNode;
      if (e.Type && e.NextNode != 0) {
        Fail[e.NextNode] = via_fail;
        // A substring pattern that ends at the failure node is a suffix of this node's
        // path: reaching this node means the text holds it. Nodes are taken breadth first,
        // so the failure node already carries what its own failure nodes hold.
        const MatchType& f = Exists[via_fail];
        if (f.Exist && f.Type == strmatcher::Type::Substr) Exists[e.NextNode] = f;
        queue.push_back(e.NextNode);
      } else {
        e = Edge{false, via_fail};
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view text) const {
  int64_t node = 0;
  bool on_trie = true;
  for (size_t i = text.size(); i-- > 0;) {
    auto byte = static_cast<uint8_t>(text[i]);
    if (byte >= 127) return false;
    const Edge& e = Trie[node][Symbol(byte)];
    on_trie = on_trie && e.Type;
    node = e.NextNode;
    const MatchType& m = Exists[node];
    if (m.Exist && m.Type == strmatcher::Type::Substr) return true;
    if (m.Exist && m.Type == strmatcher::Type::Domain && on_trie) return true;
  }
  return on_trie && Exists[node].Exist;
}

base::Result<uint32_t> MphMatcherGroup::AddPattern(const std::string& pattern, Type kind) {
  switch (kind) {
    case Type::Substr:
      if (!Ac) Ac = std::make_unique<ACAutomaton>();
      Ac->Add(pattern, Type::Substr);
      break;
    case Type::Regex: {
      auto m = std::make_shared<RegexMatcher>(pattern);
      if (auto r = m->Compile(); !r) return std::unexpected(r.error());
      OtherMatchers.push_back(MatcherEntry{std::move(m), Count});
      break;
    }
    case Type::Full:
    case Type::Domain: {
      std::string lower = pattern;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      AddFullOrDomainPattern(lower, kind);
      break;
    }
    default:
      common::Panic(base::Error::New("Unknown type"));
  }
  return Count;
}

void MphMatcherGroup::AddFullOrDomainPattern(const std::string& pattern, Type kind) {
  if (kind != Type::Full && kind != Type::Domain) return;
  uint32_t h = RollingHash(pattern);
  if (kind == Type::Domain) RuleMap["." + pattern] = h * kPrimeRK + '.';
  RuleMap[pattern] = h;
}

base::Result<void> MphMatcherGroup::Build(uint64_t max_seed_tries) {
  if (Ac) Ac->Build();
  if (RuleMap.empty()) RuleMap["empty___"] = RollingHash("empty___");
  auto n = static_cast<int64_t>(RuleMap.size());
  int64_t l0 = n / 4 <= 1 ? 1 : NextPow2Above(n / 4);
  int64_t l1 = n <= 1 ? 1 : NextPow2Above(n);
  Level0.assign(static_cast<size_t>(l0), 0);
  Level1.assign(static_cast<size_t>(l1), 0);
  Level0Mask = l0 - 1;
  Level1Mask = l1 - 1;

  std::vector<std::vector<uint32_t>> buckets(static_cast<size_t>(l0));
  Rules.clear();
  Rules.reserve(RuleMap.size());
  for (auto& [rule, hash] : RuleMap) {
    auto idx = static_cast<uint32_t>(Rules.size());
    Rules.push_back(rule);
    buckets[hash & static_cast<uint32_t>(Level0Mask)].push_back(idx);
  }
  RuleMap.clear();
  RuleMap.rehash(0);

  std::vector<size_t> order;
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (!buckets[i].empty()) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });

  // A bucket of one rule has at least one free slot of l1 and finds it within l1 tries on
  // average, larger buckets go first while the table is emptier: 64 times l1 tries fail only
  // when no seed can place the rules. Seeds are 32-bit, so there are no more to try.
  uint64_t tries = max_seed_tries;
  if (tries == 0) tries = std::max<uint64_t>(uint64_t{1} << 16, 64 * static_cast<uint64_t>(l1));
  tries = std::min<uint64_t>(tries, uint64_t{1} << 32);

  std::vector<bool> taken(static_cast<size_t>(l1), false);
  std::vector<size_t> mine;
  for (size_t b : order) {
    const auto& vals = buckets[b];
    for (uint64_t seed = 0;; ++seed) {
      if (seed == tries) {
        return base::Fail("no seed places the rules of a bucket (" + std::to_string(vals.size()) + " rules) within " +
                          std::to_string(tries) + " tries");
      }
      mine.clear();
      bool ok = true;
      for (uint32_t idx : vals) {
        auto slot = static_cast<size_t>(StrHash(Rules[idx], seed) & static_cast<uint64_t>(Level1Mask));
        if (taken[slot]) {
          ok = false;
          break;
        }
        taken[slot] = true;
        mine.push_back(slot);
        Level1[slot] = idx;
      }
      if (ok) {
        Level0[b] = static_cast<uint32_t>(seed);
        break;
      }
      for (size_t slot : mine) taken[slot] = false;
    }
  }
  return base::Ok();
}

bool MphMatcherGroup::Lookup(uint32_t hash, std::string_view text) const {
  uint32_t seed = Level0[hash & static_cast<uint32_t>(Level0Mask)];
  auto slot = static_cast<size_t>(StrHash(text, seed) & static_cast<uint64_t>(Level1Mask));
  return Rules[Level1[slot]] == text;
}

std::vector<uint32_t> MphMatcherGroup::Match(std::string_view text) const {
  uint32_t h = 0;
  for (size_t i = text.size(); i-- > 0;) {
    h = h * kPrimeRK + static_cast<uint8_t>(text[i]);
    if (text[i] == '.' && Lookup(h, text.substr(i))) return {1};
  }
  if (Lookup(h, text)) return {1};
  if (Ac && Ac->Match(text)) return {1};
  for (const auto& e : OtherMatchers) {
    if (e.M->Match(text)) return {e.Id};
  }
  return {};
}

}  // namespace vorn::strmatcher
