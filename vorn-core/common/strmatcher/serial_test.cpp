// The serialised form of the perfect-hash group and the cached domain-list file: what is
// written reads back to a group that answers as the built one, and bad bytes are errors.
#include <gtest/gtest.h>

#include <random>

#include "vorn-core/common/strmatcher/geosite.h"
#include "vorn-core/common/strmatcher/objstream.h"
#include "vorn-core/common/strmatcher/strmatcher.h"

namespace vorn::strmatcher {
namespace {

using Ids = std::vector<uint32_t>;

// The lengths sit on both sides of 4, 16 and 32 bytes (3 and 4, 16 and 17, 32 and 33), from the
// empty text up to 64 bytes. Each text is hashed under the seeds 0, 7 and 2^32 - 1, so a seed that
// is ignored shows as well.
TEST(StrHash, KnownAnswers) {
  // From testdata/strhash_vectors.py, which computes the hash apart from this code.
  struct Case {
    std::string text;
    uint64_t seed;
    uint64_t want;
  };
  const std::string x64(64, 'x');
  const Case cases[] = {
      {"", 0u, 0x0000000000000000ull},
      {"", 7u, 0x9aace6c151932520ull},
      {"", 4294967295u, 0xd9fa5d67e5b3342full},
      {"a", 0u, 0xa72f2c4ddfb6f6e3ull},
      {"a", 7u, 0x5e6323c3b813d939ull},
      {"a", 4294967295u, 0xa3d497096504344aull},
      {"abc", 0u, 0x6863518d748a48caull},
      {"abc", 7u, 0xbf25f8a611699628ull},
      {"abc", 4294967295u, 0xe7e3380cbcea9f6aull},
      {"abcd", 0u, 0xe55ebbe8519a5493ull},
      {"abcd", 7u, 0x88ac3914e21d9afdull},
      {"abcd", 4294967295u, 0x42d6f08046be88e3ull},
      {"example", 0u, 0x9a65ad90cb05eb37ull},
      {"example", 7u, 0xb8b0aba86ed57793ull},
      {"example", 4294967295u, 0x4526b8a947e33899ull},
      {"google.com", 0u, 0xc7069bb57242f8b6ull},
      {"google.com", 7u, 0xf2302e4b1ce41d75ull},
      {"google.com", 4294967295u, 0x39299267092daf68ull},
      {"0123456789abcdef", 0u, 0x27b7216a68bc7defull},
      {"0123456789abcdef", 7u, 0xcc1f5726011064b9ull},
      {"0123456789abcdef", 4294967295u, 0x5a8f8276a230b2ceull},
      {"0123456789abcdefg", 0u, 0xbf1eed92d58407e5ull},
      {"0123456789abcdefg", 7u, 0x53a35f3808967b5bull},
      {"0123456789abcdefg", 4294967295u, 0x2cc88011356e47c9ull},
      {"0123456789abcdef0123456789abcdef", 0u, 0xf0f0bc87c35149e9ull},
      {"0123456789abcdef0123456789abcdef", 7u, 0x1e48d7de6847582bull},
      {"0123456789abcdef0123456789abcdef", 4294967295u, 0x14123b64ebf51448ull},
      {"0123456789abcdef0123456789abcdefX", 0u, 0xe5d105c94fa46adcull},
      {"0123456789abcdef0123456789abcdefX", 7u, 0xf9a8a2cdca13a7b0ull},
      {"0123456789abcdef0123456789abcdefX", 4294967295u, 0x0d585afff65126d6ull},
      {"a-very-long-domain-name-for-the-wide-lanes.example.com", 0u, 0xdf504256ceece032ull},
      {"a-very-long-domain-name-for-the-wide-lanes.example.com", 7u, 0x72d529d75435684cull},
      {"a-very-long-domain-name-for-the-wide-lanes.example.com", 4294967295u, 0x2defd45820ca342dull},
      {x64, 0u, 0x5c5f0b7fdd5da03aull},
      {x64, 7u, 0x68342f316ce6aca1ull},
      {x64, 4294967295u, 0x4d1f32335e2379a2ull},
  };
  for (const auto& c : cases) EXPECT_EQ(StrHash(c.text, c.seed), c.want) << c.text.size() << " bytes, seed " << c.seed;
}

// Patterns go in before Build, which makes the tables. EXPECT is used since the fatal ASSERT
// macros need a function that returns void. The tests below count on the first pattern having the
// id 1.
std::shared_ptr<MphMatcherGroup> BuildGroup(const std::vector<std::pair<std::string, Type>>& patterns) {
  auto g = std::make_shared<MphMatcherGroup>();
  for (const auto& [p, t] : patterns) EXPECT_TRUE(g->AddPattern(p, t).has_value()) << p;
  EXPECT_TRUE(g->Build().has_value());
  return g;
}

std::string Bytes(const MphMatcherGroup& g) {
  std::string out;
  EXPECT_TRUE(g.Serialize(out).has_value());
  return out;
}

// Sends a group with all four kinds of pattern through bytes and back, then puts the same names to
// both. The built group is the yardstick, so this finds differences between the two and not
// mistakes they share.
TEST(MphSerial, ReadBackAnswersAsBuilt) {
  std::mt19937 rng(20261217);
  const char* tlds[] = {"com", "net", "org", "cn", "io"};
  std::vector<std::pair<std::string, Type>> patterns;
  std::vector<std::string> words;
  for (int i = 0; i < 600; ++i) {
    std::string w = "w" + std::to_string(rng() % 5000);
    words.push_back(w);
    std::string d = w + "." + tlds[rng() % 5];
    patterns.emplace_back(d, i % 3 == 0 ? Type::Full : Type::Domain);
  }
  patterns.emplace_back("ads", Type::Substr);
  patterns.emplace_back("track-", Type::Substr);
  patterns.emplace_back("^cdn[0-9]+\\.", Type::Regex);
  patterns.emplace_back("stat[s]?\\.example$", Type::Regex);
  auto built = BuildGroup(patterns);
  auto back = NewMphMatcherGroupFromBuffer(Bytes(*built));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ((*back)->Size(), built->Size());

  const char* prefixes[] = {"", "www.", "a.b.", "x", "cdn7.", "track-"};
  int hits = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string name;
    switch (rng() % 4) {
      case 0:  // a pattern, a subdomain of one, or one with letters before it
        name = std::string(prefixes[rng() % 6]) + patterns[rng() % 600].first;
        break;
      case 1:  // a known word under a random suffix
        name = words[rng() % words.size()] + "." + tlds[rng() % 5];
        break;
      case 2:
        // These names aim at the stat regex; behind cdn7. or track- a second pattern fits too, so
        // the order and number of ids are compared as well.
        name = std::string(prefixes[rng() % 6]) + "stats.example";
        break;
      default:  // random bytes of the alphabet and beyond
        // Lengths run from 0 to 23, so the empty name can come up, and bytes from 32 to 131, the
        // upper ones outside ASCII.
        for (size_t n = rng() % 24; n > 0; --n) name.push_back(static_cast<char>(32 + rng() % 100));
    }
    auto want = built->Match(name);
    hits += !want.empty();
    ASSERT_EQ((*back)->Match(name), want) << name;
  }
  EXPECT_GT(hits, 1000);  // the names reached the tables, not only misses
}

TEST(MphSerial, GroupWithoutAutomatonAndWithOnlyEmptyRule) {
  auto g = BuildGroup({{"^a+$", Type::Regex}});
  auto back = NewMphMatcherGroupFromBuffer(Bytes(*g));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ((*back)->Ac, nullptr);
  EXPECT_EQ((*back)->Match("aaa"), Ids{1});
  // The regex does not fit this name. The reader accepts no group without rules, so even one built
  // from a regex alone holds a rule, and this name is answered by it.
  EXPECT_EQ((*back)->Match("empty___"), Ids{1});
  EXPECT_EQ((*back)->Match("b"), Ids{});
}

// Every table a look-up indexes is checked: a group whose fields break one of the rules
// serialises as it is and must not read back.
TEST(MphSerial, BrokenTablesFail) {
  // breakIt damages a sound group in one respect, and want is a piece of the expected error text,
  // which ties each case to the check it is meant for.
  struct Case {
    const char* name;
    std::function<void(MphMatcherGroup&)> breakIt;
    const char* want;
  };
  const Case cases[] = {
      {"level-0 mask", [](MphMatcherGroup& g) { g.Level0Mask += 1; }, "level-0"},
      {"level-0 empty", [](MphMatcherGroup& g) { g.Level0.clear(), g.Level0Mask = -1; }, "level-0"},
      {"level-1 not a power of two",
       [](MphMatcherGroup& g) {
         // The mask is moved along with the size: a table of 4 entries would become 5 with mask 4.
         // Size and mask still agree, leaving the power-of-two rule as the one that is broken.
         g.Level1.push_back(0);
         g.Level1Mask = static_cast<int64_t>(g.Level1.size()) - 1;
       },
       "level-1"},
      {"level-1 index", [](MphMatcherGroup& g) { g.Level1[0] = static_cast<uint32_t>(g.Rules.size()); },
       "level-1 index"},
      {"no rules", [](MphMatcherGroup& g) { g.Rules.clear(); }, "level-1 index"},
      {"failure link", [](MphMatcherGroup& g) { g.Ac->Fail[1] = static_cast<int64_t>(g.Ac->Trie.size()); },
       "failure link"},
      {"negative edge", [](MphMatcherGroup& g) { g.Ac->Trie[0][3].NextNode = -1; }, "edge out of range"},
      {"edge past the end", [](MphMatcherGroup& g) { g.Ac->Trie[1][0].NextNode = 1000; }, "edge out of range"},
      {"existence table", [](MphMatcherGroup& g) { g.Ac->Exists.pop_back(); }, "existence table"},
      {"failure table", [](MphMatcherGroup& g) { g.Ac->Fail.push_back(0); }, "failure table"},
      {"node count", [](MphMatcherGroup& g) { g.Ac->Count += 1; }, "node count"},
      {"no root",
       [](MphMatcherGroup& g) {
         // All tables are emptied and Count is set to -1, so that the sizes agree with each other
         // and only the check for a root can refuse the group.
         g.Ac->Trie.clear(), g.Ac->Fail.clear(), g.Ac->Exists.clear();
         g.Ac->Count = -1;
       },
       "root"},
      {"pattern kind", [](MphMatcherGroup& g) { g.Ac->Exists[1].Type = static_cast<Type>(9); }, "pattern kind"},
  };
  for (const auto& c : cases) {
    // A new group for each case, so the damage does not add up. Several cases write through g.Ac
    // directly, so the patterns must be such that an automaton is built.
    auto g = BuildGroup({{"example.com", Type::Domain}, {"a.org", Type::Full}, {"ads", Type::Substr}});
    c.breakIt(*g);
    auto back = NewMphMatcherGroupFromBuffer(Bytes(*g));
    ASSERT_FALSE(back.has_value()) << c.name;
    EXPECT_NE(back.error().Text().find(c.want), std::string::npos) << c.name << ": " << back.error().Text();
  }
}

TEST(MphSerial, TruncatedAndCorruptedBytesFail) {
  auto g = BuildGroup({{"example.com", Type::Domain}, {"ads", Type::Substr}, {"^x+$", Type::Regex}});
  const std::string good = Bytes(*g);
  // The whole stream has to read back first; if it did not, the failures of its prefixes would say
  // nothing.
  ASSERT_TRUE(NewMphMatcherGroupFromBuffer(good).has_value());
  // Every proper prefix fails, and so does a byte too many.
  for (size_t n = 0; n < good.size(); ++n) {
    ASSERT_FALSE(NewMphMatcherGroupFromBuffer(std::string_view(good).substr(0, n)).has_value()) << n;
  }
  EXPECT_FALSE(NewMphMatcherGroupFromBuffer(good + '\0').has_value());

  // Hand-made streams that break the byte rules.
  using objstream::Kind;
  using objstream::TypeDesc;
  // Puts a descriptor in front of a value that the caller writes by hand. Nothing ties the two
  // together, which is how the cases get values that do not fit their type. The result is a copy,
  // as w ends with the call.
  auto stream = [](const TypeDesc& t, const std::function<void(objstream::Writer&)>& value) {
    objstream::Writer w;
    w.Type(t);
    value(w);
    return w.Out();
  };
  auto group = [](std::vector<std::pair<std::string, TypeDesc>> fields) {
    return TypeDesc::RecordOf("MphMatcherGroup", std::move(fields));
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"not a record", stream(TypeDesc::Scalar(Kind::Uint), [](auto& w) { w.Uint(1); })},
      {"unknown kind byte", std::string("\x08\x01g\x01\x01x\x7f", 7)},
      {"varint of eleven bytes", stream(group({{"Count", TypeDesc::Scalar(Kind::Uint)}}),
                                        [](auto& w) {
                                          // The 1 is the record's field count. Ten bytes of seven
                                          // bits already cover 64 bits, and 0xff has the bit set
                                          // that asks for another byte, so the eleventh is one too
                                          // many.
                                          w.Count(1);
                                          w.Out().append(10, '\xff');
                                          w.Out().push_back('\x01');
                                        })},
      {"field count of the value", stream(group({{"Count", TypeDesc::Scalar(Kind::Uint)}}), [](auto& w) { w.Count(2); })},
      {"count beyond the data",
       stream(group({{"Rules", TypeDesc::ListOf(TypeDesc::Scalar(Kind::String))}}),
              [](auto& w) {
                w.Count(1);
                // Announces 2^40 strings and writes none; the reader has to fail for want of data.
                w.Uint(uint64_t{1} << 40);
              })},
      {"field of the wrong type",
       stream(group({{"Level0", TypeDesc::ListOf(TypeDesc::Scalar(Kind::String))}}),
              [](auto& w) {
                w.Count(1);
                w.Count(1);
                w.Str("x");
              })},
      {"level entry above 32 bits",
       stream(group({{"Level0", TypeDesc::ListOf(TypeDesc::Scalar(Kind::Uint))}}),
              [](auto& w) {
                w.Count(1);
                w.Count(1);
                w.Uint(uint64_t{1} << 33);
              })},
      {"bad bool", stream(group({{"Ac", TypeDesc::OptionalOf(TypeDesc::Scalar(Kind::Int))}}),
                          [](auto& w) {
                            // The flag of an optional must be 0 or 1. It is pushed as a raw byte,
                            // since Bool on the writer is only for true or false.
                            w.Count(1);
                            w.Out().push_back('\x02');
                          })},
      {"unregistered matcher",
       stream(group({{"OtherMatchers", TypeDesc::ListOf(TypeDesc::RecordOf(
                                           "MatcherEntry", {{"M", TypeDesc::Scalar(Kind::Any)}}))}}),
              [](auto& w) {
                // Three nested counts: one field in the group, one entry in the list, one field in
                // that entry.
                w.Count(1);
                w.Count(1);
                w.Count(1);
                w.Str("strmatcher.Other");
                w.Type(TypeDesc::Scalar(Kind::String));
                w.Str("x");
              })},
      {"type nested too deeply", [&group] {
         TypeDesc t = TypeDesc::Scalar(Kind::Int);
         // Forty lists around an Int. No value follows the type, as the nesting alone is the point
         // of the case.
         for (int i = 0; i < 40; ++i) t = TypeDesc::ListOf(std::move(t));
         objstream::Writer w;
         w.Type(group({{"X", t}}));
         return w.Out();
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(NewMphMatcherGroupFromBuffer(c.bytes).has_value()) << c.name;
}

TEST(MphSerial, UnknownFieldsAreSkippedByName) {
  // Fields are matched by name: an extra field of any shape, anywhere, is read past.
  auto g = BuildGroup({{"example.com", Type::Domain}});
  using objstream::Kind;
  using objstream::TypeDesc;
  objstream::Writer w;
  // Skipping a map of lists makes the reader go down two levels by the type alone. The field comes
  // first, so a skip of the wrong length would spoil all that follow.
  auto extra = TypeDesc::MapOf(TypeDesc::Scalar(Kind::String), TypeDesc::ListOf(TypeDesc::Scalar(Kind::Int)));
  // Ac and OtherMatchers are left out: a group with one Domain pattern answers from the rule
  // tables alone.
  w.Type(TypeDesc::RecordOf("MphMatcherGroup", {{"Extra", extra},
                                                {"Rules", TypeDesc::ListOf(TypeDesc::Scalar(Kind::String))},
                                                {"Level0", TypeDesc::ListOf(TypeDesc::Scalar(Kind::Uint))},
                                                {"Level0Mask", TypeDesc::Scalar(Kind::Int)},
                                                {"Level1", TypeDesc::ListOf(TypeDesc::Scalar(Kind::Uint))},
                                                {"Level1Mask", TypeDesc::Scalar(Kind::Int)},
                                                {"Count", TypeDesc::Scalar(Kind::Uint)}}));
  w.Count(7);
  // One pair: the key k and a list of two numbers, one negative and one above 32 bits, so that
  // short and long values are both skipped.
  w.Count(1), w.Str("k"), w.Count(2), w.Int(-5), w.Int(1LL << 50);
  w.Count(g->Rules.size());
  for (const auto& r : g->Rules) w.Str(r);
  w.Count(g->Level0.size());
  for (auto v : g->Level0) w.Uint(v);
  w.Int(g->Level0Mask);
  w.Count(g->Level1.size());
  for (auto v : g->Level1) w.Uint(v);
  w.Int(g->Level1Mask);
  w.Uint(g->Count);
  auto back = NewMphMatcherGroupFromBuffer(w.Out());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ((*back)->Match("www.example.com"), Ids{1});
  EXPECT_EQ((*back)->Match("example.org"), Ids{});
}

// Only a view: the string must live on for as long as the span is used, so callers pass named
// strings.
std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(GeoSite, LoadWithDependencies) {
  auto site = [](std::string domain) { return Bytes(*BuildGroup({{std::move(domain), Type::Domain}})); };
  GeoSiteFile f;
  f.Sites["A"] = site("a.com");
  f.Sites["B"] = site("b.com");
  f.Sites["SELF"] = site("self.com");
  f.Sites["BAD"] = "not a group";
  f.Sites["C"] = site("c.com");
  // A and B need each other, so a loader that followed dependencies blindly would never end.
  // Asking for A must give two groups, its own and B's.
  f.Deps["A"] = {"B"};
  f.Deps["B"] = {"A"};
  f.Deps["SELF"] = {"SELF"};
  // ONLYDEPS has no site of its own. MISSING and BAD drop out without an error; C, B and, through
  // B, A remain, which makes 3 members.
  f.Deps["ONLYDEPS"] = {"C", "MISSING", "BAD", "B"};
  f.Deps["TOP"] = {"B", "A", "C"};  // A is reached through B and again directly: once
  f.Hosts["dns.example"] = {"10.0.0.1", "::1"};
  const std::string file = EncodeGeoSiteFile(f);

  struct Case {
    std::string name;
    size_t members;  // 1: a single group, else a list of groups
    std::vector<std::string> hits;
    std::vector<std::string> misses;
  };
  const Case cases[] = {
      {"A", 2, {"a.com", "x.b.com"}, {"c.com"}},
      {"SELF", 1, {"self.com"}, {"a.com"}},
      {"ONLYDEPS", 3, {"c.com", "b.com", "a.com"}, {"self.com"}},
      {"TOP", 3, {"a.com", "b.com", "c.com"}, {"self.com"}},
  };
  for (const auto& c : cases) {
    auto m = LoadGeoSiteMatcher(AsBytes(file), c.name);
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().Text();
    // One member comes back as a bare group, not as a list of one, so a null cast is counted as 1.
    auto* list = dynamic_cast<IndexMatcherGroup*>(m->get());
    EXPECT_EQ(list == nullptr ? 1u : list->Matchers.size(), c.members) << c.name;
    for (const auto& h : c.hits) EXPECT_FALSE((*m)->Match(h).empty()) << c.name << " " << h;
    for (const auto& h : c.misses) EXPECT_TRUE((*m)->Match(h).empty()) << c.name << " " << h;
  }
  // BAD has a site whose bytes are not a group, yet the answer is the same as for a name that does
  // not exist.
  for (std::string name : {"BAD", "MISSING", ""}) {
    auto m = LoadGeoSiteMatcher(AsBytes(file), name);
    ASSERT_FALSE(m.has_value()) << name;
    EXPECT_EQ(m.error().Text(), "matcher not found for: " + name);
  }
  auto hosts = LoadGeoSiteHosts(AsBytes(file));
  ASSERT_TRUE(hosts.has_value());
  EXPECT_EQ(*hosts, f.Hosts);
}

TEST(GeoSite, BadFilesFail) {
  GeoSiteFile f;
  f.Sites["A"] = Bytes(*BuildGroup({{"a.com", Type::Domain}}));
  f.Deps["A"] = {"A"};
  f.Hosts["h"] = {"1.2.3.4"};
  const std::string good = EncodeGeoSiteFile(f);
  ASSERT_TRUE(LoadGeoSiteMatcher(AsBytes(good), "A").has_value());
  // From the empty file to one that lacks its last byte. Both loaders must refuse each cut, even
  // when the part they look for lies whole before it.
  for (size_t n = 0; n < good.size(); ++n) {
    std::string cut = good.substr(0, n);
    ASSERT_FALSE(LoadGeoSiteMatcher(AsBytes(cut), "A").has_value()) << n;
    ASSERT_FALSE(LoadGeoSiteHosts(AsBytes(cut)).has_value()) << n;
  }
}

}  // namespace
}  // namespace vorn::strmatcher
