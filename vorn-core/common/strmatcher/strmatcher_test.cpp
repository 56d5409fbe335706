/*
 * Checks pattern matching from single patterns up to whole groups, by comparing match results,
 * reported ids and table sizes with expected values. The single matchers come first and then serve
 * as the reference for the automaton on random input. The automaton and the perfect-hash group
 * follow a fixed order of calls: patterns are added, the tables are built, and then texts are
 * matched. The general groups need no build step and are asked straight after adding.
 */
#include "vorn-core/common/strmatcher/strmatcher.h"

#include <gtest/gtest.h>

#include <random>

namespace vorn::strmatcher {
namespace {

using Ids = std::vector<uint32_t>;

// Pass a pattern that New accepts: the result is unwrapped right after the check, which records a
// failure but does not stop the test.
std::shared_ptr<Matcher> Make(Type t, std::string p) {
  auto m = New(t, std::move(p));
  EXPECT_TRUE(m.has_value());
  return *m;
}

TEST(SingleMatcher, Table) {
  struct Case {
    Type kind;
    std::string pattern;
    std::string text;
    bool want;
  };
  // The near misses matter most here. "notexample.com" ends with the domain pattern but has no dot
  // before it, and "EXAMPLE.com" shows that single matchers do not fold case. The regex "amp" is
  // found inside "example.com" until "^" ties it to the start.
  const Case cases[] = {
      {Type::Domain, "example.com", "example.com", true},
      {Type::Domain, "example.com", "www.example.com", true},
      {Type::Domain, "example.com", "notexample.com", false},
      {Type::Domain, "example.com", "example.com.cn", false},
      {Type::Domain, "example.com", "EXAMPLE.com", false},
      {Type::Full, "example.com", "example.com", true},
      {Type::Full, "example.com", "www.example.com", false},
      {Type::Substr, "ample", "www.example.com", true},
      {Type::Substr, "ample", "www.exam.com", false},
      {Type::Regex, "^ex.*\\.com$", "example.com", true},
      {Type::Regex, "amp", "example.com", true},
      {Type::Regex, "^amp", "example.com", false},
  };
  for (const auto& c : cases) {
    auto m = Make(c.kind, c.pattern);
    EXPECT_EQ(m->Match(c.text), c.want) << c.pattern << " vs " << c.text;
  }
  EXPECT_EQ(Make(Type::Full, "a")->String(), "full:a");
  // The prefix for a substring pattern is "keyword:", which differs from the enumerator's name.
  EXPECT_EQ(Make(Type::Substr, "a")->String(), "keyword:a");
  EXPECT_EQ(Make(Type::Domain, "a")->String(), "domain:a");
  EXPECT_EQ(Make(Type::Regex, "a")->String(), "regexp:a");
}

TEST(SingleMatcher, Errors) {
  auto bad = New(Type::Regex, "(unclosed");
  ASSERT_FALSE(bad.has_value());
  // Looks for a fragment of the text, since the rest of the wording belongs to the regex library.
  EXPECT_NE(bad.error().Text().find("missing )"), std::string::npos) << bad.error().Text();
  // 4 is the first value after Regex (3), so it reaches the unknown-kind branch through the
  // uint8_t overload.
  auto unk = New(uint8_t{4}, "x");
  ASSERT_FALSE(unk.has_value());
  EXPECT_EQ(unk.error().Text(), "unk type");
}

TEST(MatcherGroup, OrderOfIds) {
  MatcherGroup g;
  EXPECT_EQ(g.Add(Make(Type::Domain, "example.com")), 1u);      // shallow domain
  EXPECT_EQ(g.Add(Make(Type::Substr, "www")), 2u);              // other
  EXPECT_EQ(g.Add(Make(Type::Domain, "www.example.com")), 3u);  // deeper domain
  EXPECT_EQ(g.Add(Make(Type::Full, "a.www.example.com")), 4u);
  // The same domain as id 3 on purpose: a repeated pattern gets an id of its own, and a match
  // reports both in the order they were added.
  EXPECT_EQ(g.Add(Make(Type::Domain, "www.example.com")), 5u);
  EXPECT_EQ(g.Add(Make(Type::Regex, "example")), 6u);
  EXPECT_EQ(g.Size(), 6u);
  // exact first, then the deeper domain's ids, then the shallower's, then the others in order.
  EXPECT_EQ(g.Match("a.www.example.com"), (Ids{4, 3, 5, 1, 2, 6}));
  // Id 2 is absent because the text holds no "www", and ids 3 to 5 need longer names.
  EXPECT_EQ(g.Match("example.com"), (Ids{1, 6}));
  EXPECT_EQ(g.Match("other.org"), Ids{});
  EXPECT_EQ(g.Match(""), Ids{});
}

TEST(IndexMatcherGroup, OffsetsBySize) {
  auto a = std::make_shared<MatcherGroup>();
  a->Add(Make(Type::Full, "x"));
  a->Add(Make(Type::Full, "y"));
  auto b = std::make_shared<MatcherGroup>();
  b->Add(Make(Type::Full, "z"));
  b->Add(Make(Type::Domain, "x"));
  IndexMatcherGroup list;
  list.Matchers = {a, b};
  EXPECT_EQ(list.Size(), 4u);
  // "z" has id 1 inside the second group; the first group's size of 2 raises it to 3. In the same
  // way "q.x" below is 2 + 2 = 4.
  EXPECT_EQ(list.Match("z"), Ids{3});
  EXPECT_EQ(list.Match("x"), Ids{1});  // the first group decides
  EXPECT_EQ(list.Match("q.x"), Ids{4});
  EXPECT_EQ(list.Match("none"), Ids{});
}

// Pins the symbol ranges: letters of either case take 0 to 25, the punctuation tested lies in 26
// to 42 and digits take 43 to 52, which fills the 53 symbols. The slash and the space fall back to
// 0, so they cannot be told from "a".
TEST(ACAutomaton, Alphabet) {
  EXPECT_EQ(ACAutomaton::Symbol('A'), 0);
  EXPECT_EQ(ACAutomaton::Symbol('a'), 0);
  EXPECT_EQ(ACAutomaton::Symbol('z'), 25);
  EXPECT_EQ(ACAutomaton::Symbol('!'), 26);
  EXPECT_EQ(ACAutomaton::Symbol('.'), 40);
  EXPECT_EQ(ACAutomaton::Symbol('~'), 42);
  EXPECT_EQ(ACAutomaton::Symbol('0'), 43);
  EXPECT_EQ(ACAutomaton::Symbol('9'), 52);
  EXPECT_EQ(ACAutomaton::Symbol('/'), 0);
  EXPECT_EQ(ACAutomaton::Symbol(' '), 0);

  ACAutomaton ac;
  ac.Add("a", Type::Substr);
  ac.Add("Bc", Type::Substr);
  ac.Build();
  EXPECT_TRUE(ac.Match("/"));       // "/" shares symbol 0 with "a"
  EXPECT_TRUE(ac.Match("xxbCxx"));  // case folded
  EXPECT_FALSE(ac.Match("xyz"));
  EXPECT_FALSE(ac.Match("a\xc3\xa9"));  // a byte of 127 or above ends the match
}

TEST(ACAutomaton, OverlappingSubstrings) {
  // "bc" lies inside "abcd": a text that walks into the longer pattern and then leaves it
  // still holds the shorter one.
  ACAutomaton ac;
  ac.Add("bc", Type::Substr);
  ac.Add("abcd", Type::Substr);
  ac.Build();
  // Patterns are stored reversed, so the text is read as d, c, b, z. After "dcb" the walk is still
  // inside the longer pattern, whose next symbol would be "a". The shorter pattern, reversed to
  // "cb", has already ended at that point and has to be noticed through the failure edges.
  EXPECT_TRUE(ac.Match("zbcd"));
  EXPECT_TRUE(ac.Match("abcd"));
  EXPECT_TRUE(ac.Match("bc"));
  EXPECT_FALSE(ac.Match("zbd"));
}

TEST(ACAutomaton, KindsAgainstSingleMatchers) {
  // Random patterns and texts over a small alphabet: the automaton agrees with the single
  // matchers of each kind (on lower-case texts).
  std::mt19937 rng(7);
  // Three letters make overlaps and shared suffixes frequent, and the dot produces domain
  // boundaries, including patterns that start or end with one.
  const std::string letters = "ab.";
  // Gives a word of 1 to `max` letters, so the empty pattern and the empty text are not covered
  // here.
  auto word = [&](int max) {
    std::string s;
    int n = 1 + static_cast<int>(rng() % max);
    for (int i = 0; i < n; ++i) s += letters[rng() % letters.size()];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    ACAutomaton ac;
    std::vector<std::shared_ptr<Matcher>> ms;
    for (int i = 0; i < 3; ++i) {
      Type t = std::array{Type::Full, Type::Substr, Type::Domain}[rng() % 3];
      std::string p = word(4);
      ac.Add(p, t);
      ms.push_back(Make(t, p));
    }
    ac.Build();
    for (int j = 0; j < 30; ++j) {
      std::string text = word(8);
      bool want = false;
      // The automaton gives one answer for all its patterns, so the reference is the OR of the
      // three single matchers.
      for (auto& m : ms) want = want || m->Match(text);
      ASSERT_EQ(ac.Match(text), want) << "round " << round << " text " << text;
    }
  }
}

TEST(MphMatcherGroup, FullAndDomain) {
  MphMatcherGroup g;
  ASSERT_EQ(*g.AddPattern("Example.COM", Type::Domain), 1u);
  // The answer is 1 again because Count does not grow with full or domain patterns. The group
  // tells whether something matched, not which pattern did.
  ASSERT_EQ(*g.AddPattern("exact.org", Type::Full), 1u);
  ASSERT_TRUE(g.Build().has_value());
  // RuleMap collects the rules while patterns are added; Build moves on to the tables and leaves
  // it empty.
  EXPECT_TRUE(g.RuleMap.empty());
  EXPECT_EQ(g.Match("example.com"), Ids{1});
  EXPECT_EQ(g.Match("a.b.example.com"), Ids{1});
  EXPECT_EQ(g.Match("notexample.com"), Ids{});
  // The pattern "Example.COM" was lowered when added, but the text is not, so callers have to pass
  // lower-case names.
  EXPECT_EQ(g.Match("Example.com"), Ids{});  // texts are matched as given
  EXPECT_EQ(g.Match("exact.org"), Ids{1});
  EXPECT_EQ(g.Match("www.exact.org"), Ids{});
  EXPECT_EQ(g.Size(), 1u);
}

TEST(MphMatcherGroup, SubstrAndRegexOnly) {
  MphMatcherGroup g;
  ASSERT_TRUE(g.AddPattern("tracker", Type::Substr).has_value());
  ASSERT_TRUE(g.AddPattern("^ads[0-9]+\\.", Type::Regex).has_value());
  auto bad = g.AddPattern("(", Type::Regex);
  ASSERT_FALSE(bad.has_value());
  ASSERT_TRUE(g.Build().has_value());
  // With no full or domain pattern, Build puts in one placeholder rule so that the tables are not
  // empty. The placeholder is a real rule, which is why the text "empty___" matches below.
  EXPECT_EQ(g.Rules, std::vector<std::string>{"empty___"});
  EXPECT_EQ(g.Match("x.tracker.net"), Ids{1});
  EXPECT_EQ(g.Match("ads12.example"), Ids{1});  // the regex entry's id is Count (1)
  EXPECT_EQ(g.Match("example"), Ids{});
  EXPECT_EQ(g.Match("empty___"), Ids{1});
}

TEST(MphMatcherGroup, TableSizes) {
  struct Case {
    int rules;
    size_t l0, l1;
  };
  // n rules: Level0 is 1 when n/4 <= 1, else the power of two above n/4; Level1 is the power
  // of two above n.
  for (auto c : {Case{1, 1, 1}, Case{2, 1, 4}, Case{7, 1, 8}, Case{8, 4, 16}, Case{100, 32, 128}}) {
    MphMatcherGroup g;
    for (int i = 0; i < c.rules; ++i) (void)g.AddPattern("d" + std::to_string(i) + ".test", Type::Full);
    ASSERT_TRUE(g.Build().has_value());
    EXPECT_EQ(g.Level0.size(), c.l0) << c.rules;
    EXPECT_EQ(g.Level1.size(), c.l1) << c.rules;
    // Sizes are powers of two, so size - 1 works as a bit mask: 128 slots give 127.
    EXPECT_EQ(g.Level1Mask, static_cast<int64_t>(c.l1) - 1);
  }
}

// The seed search of a bucket stops at its bound with an error instead of searching on; with
// the default bound the same rules build and match.
TEST(MphMatcherGroup, SeedSearchIsBounded) {
  struct Case {
    uint64_t tries;
    bool ok;
  } cases[] = {{1, false}, {2, false}, {0, true}, {uint64_t{1} << 20, true}};
  // 1000 rules go into 256 buckets, about four to a bucket, and into 1024 slots. The table ends up
  // almost full, so one or two seeds cannot place every bucket, while 0 selects the roomy default
  // bound.
  for (const auto& c : cases) {
    MphMatcherGroup g;
    for (int i = 0; i < 1000; ++i) (void)g.AddPattern("host" + std::to_string(i) + ".test", Type::Full);
    auto r = g.Build(c.tries);
    ASSERT_EQ(r.has_value(), c.ok) << c.tries;
    if (!c.ok) {
      EXPECT_NE(r.error().Text().find("no seed places the rules of a bucket"), std::string::npos) << r.error().Text();
      EXPECT_NE(r.error().Text().find("within " + std::to_string(c.tries) + " tries"), std::string::npos);
      // A group whose Build failed may answer wrongly, so it is not asked for matches.
      continue;
    }
    for (int i = 0; i < 1000; i += 7) EXPECT_EQ(g.Match("host" + std::to_string(i) + ".test"), Ids{1}) << i;
    EXPECT_EQ(g.Match("host1000.test"), Ids{});
  }
}

TEST(MphMatcherGroup, ManyDomainsAgreeWithDomainMatcher) {
  MphMatcherGroup g;
  std::vector<std::string> pats;
  for (int i = 0; i < 5000; ++i) {
    pats.push_back("site" + std::to_string(i) + ".example" + std::to_string(i % 7));
    (void)g.AddPattern(pats.back(), Type::Domain);
  }
  ASSERT_TRUE(g.Build().has_value());
  for (int i = 0; i < 5000; i += 37) {
    EXPECT_EQ(g.Match(pats[i]), Ids{1});
    EXPECT_EQ(g.Match("www." + pats[i]), Ids{1});
    // A bare "x" in front changes the first label instead of adding one, so the domain rule must
    // not match.
    EXPECT_EQ(g.Match("x" + pats[i]), Ids{});
  }
}

TEST(Hashes, KnownValues) {
  EXPECT_EQ(RollingHash(""), 0u);
  EXPECT_EQ(RollingHash("a"), 97u);
  // The hash starts at the last byte: "b" gives 98, then 98 * 16777619 + 97 takes in "a".
  EXPECT_EQ(RollingHash("ab"), 98u * 16777619u + 97u);
  // Putting a byte in front costs one more step, so a single pass from the end yields the hash of
  // every suffix on the way.
  EXPECT_EQ(RollingHash(".ab"), RollingHash("ab") * 16777619u + 46u);
  // Each length class of the string hash gives a different value per seed and is stable.
  std::string s(70, 'x');
  for (size_t n : {0, 1, 3, 4, 8, 9, 16, 17, 32, 33, 64, 70}) {
    std::string_view v(s.data(), n);
    EXPECT_EQ(StrHash(v, 5), StrHash(v, 5));
    EXPECT_NE(StrHash(v, 5), StrHash(v, 6)) << n;
  }
}

}  // namespace
}  // namespace vorn::strmatcher
