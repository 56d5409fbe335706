// String matchers for domain names: single matchers of four kinds, the general group that
// reports the ids of every matching pattern, a list of groups matched in turn, and the
// perfect-hash group that answers "does any pattern match" with a few table look-ups.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace vorn::strmatcher {

// The kind of a pattern.
enum class Type : uint8_t {
  Full = 0,    // the text equals the pattern
  Substr = 1,  // the text contains the pattern
  Domain = 2,  // the text is the pattern or ends with "." and the pattern
  Regex = 3,   // the regular expression finds a match anywhere in the text
};

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view text) const = 0;
  virtual std::string String() const = 0;
  virtual Type Kind() const = 0;
  // The pattern text as given.
  virtual const std::string& Pattern() const = 0;
};

// A regular-expression matcher. It compiles its pattern once, at construction when made by
// New, or at its first use when made from a pattern alone (a read-back group).
class RegexMatcher final : public Matcher {
 public:
  explicit RegexMatcher(std::string pattern);
  ~RegexMatcher() override;

  bool Match(std::string_view text) const override;
  std::string String() const override { return "regexp:" + pattern_; }
  Type Kind() const override { return Type::Regex; }
  const std::string& Pattern() const override { return pattern_; }

  // Compiles the pattern now; the compile error when it does not compile.
  base::Result<void> Compile() const;

 private:
  std::string pattern_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<re2::RE2> reg_;
};

// Makes the single matcher of a kind: kinds 0 to 2 over the pattern as given, kind 3 compiles
// the pattern (its compile error is returned); any other kind fails with "unk type".
base::Result<std::shared_ptr<Matcher>> New(uint8_t kind, std::string pattern);
inline base::Result<std::shared_ptr<Matcher>> New(Type kind, std::string pattern) {
  return New(static_cast<uint8_t>(kind), std::move(pattern));
}

// A group of patterns that reports pattern ids.
class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  virtual std::vector<uint32_t> Match(std::string_view text) const = 0;
  virtual uint32_t Size() const = 0;
};

struct MatcherEntry {
  std::shared_ptr<Matcher> M;
  uint32_t Id = 0;
};

// Full patterns by their text.
class FullMatcherGroup {
 public:
  void Add(const std::string& pattern, uint32_t id) { matchers_[pattern].push_back(id); }
  const std::vector<uint32_t>* Match(std::string_view text) const;

 private:
  std::unordered_map<std::string, std::vector<uint32_t>> matchers_;
};

// Domain patterns in a trie of labels, walked from the last label.
class DomainMatcherGroup {
 public:
  DomainMatcherGroup();
  ~DomainMatcherGroup();
  void Add(std::string_view pattern, uint32_t id);
  std::vector<uint32_t> Match(std::string_view text) const;

 private:
  struct Node {
    std::vector<uint32_t> values;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> sub;
  };
  std::unique_ptr<Node> root_;
};

// The general group: ids run 1, 2, 3, ... in the order of Add.
class MatcherGroup final : public IndexMatcher {
 public:
  uint32_t Add(std::shared_ptr<Matcher> m);
  std::vector<uint32_t> Match(std::string_view text) const override;
  uint32_t Size() const override { return count_; }

 private:
  uint32_t count_ = 0;
  FullMatcherGroup full_;
  DomainMatcherGroup domain_;
  std::vector<MatcherEntry> other_;
};

// Groups asked in order; the first that matches decides, its ids raised by the sizes of the
// groups before it.
class IndexMatcherGroup final : public IndexMatcher {
 public:
  std::vector<std::shared_ptr<IndexMatcher>> Matchers;

  std::vector<uint32_t> Match(std::string_view text) const override;
  uint32_t Size() const override;
};

// An Aho-Corasick automaton over the reversed patterns, with a 53-symbol alphabet.
class ACAutomaton {
 public:
  static constexpr int kAlphabet = 53;
  struct Edge {
    bool Type = false;  // a trie edge (true) or a failure edge (false)
    int64_t NextNode = 0;
    bool operator==(const Edge&) const = default;
  };
  struct MatchType {
    strmatcher::Type Type = strmatcher::Type::Full;
    bool Exist = false;
    bool operator==(const MatchType&) const = default;
  };

  ACAutomaton();

  // Adds a pattern of the given kind. A pattern holding a byte of 127 or above can never
  // match (such a text is refused at once) and is not added.
  void Add(std::string_view pattern, strmatcher::Type kind);
  void Build();
  bool Match(std::string_view text) const;

  // The symbol of a byte below 127.
  static int Symbol(uint8_t byte);

  std::vector<std::array<Edge, kAlphabet>> Trie;
  std::vector<int64_t> Fail;
  std::vector<MatchType> Exists;
  int64_t Count = 0;

 private:
  int64_t Next(int64_t node, int sym);
  void Mark(int64_t node, strmatcher::Type kind);
};

// The rolling hash of the perfect-hash group: from the last byte to the first,
// hash = hash * 16777619 + byte (unsigned 32-bit).
uint32_t RollingHash(std::string_view s);
// The seeded string hash of the perfect-hash group's second level.
uint64_t StrHash(std::string_view s, uint64_t seed);

// The perfect-hash group: full and domain patterns in a two-level hash table, substring
// patterns in one automaton, regular expressions tried last. Built once, then read-only.
class MphMatcherGroup final : public IndexMatcher {
 public:
  MphMatcherGroup() = default;

  // Adds a pattern; the answer is Count. A regular expression that does not compile gives
  // its compile error and id 0. Kinds outside the four stop the program ("Unknown type").
  base::Result<uint32_t> AddPattern(const std::string& pattern, Type kind);
  void AddFullOrDomainPattern(const std::string& pattern, Type kind);
  // Builds the tables. Each bucket of rules tries seeds until one places all its rules in
  // free slots; the search gives up after `max_seed_tries` seeds for one bucket (0: far more
  // than any real set of rules needs, at least 64 times the second level's size) and fails
  // with "no seed places the rules of a bucket"; such a group answers wrongly (never out of
  // its tables) and is to be dropped.
  base::Result<void> Build(uint64_t max_seed_tries = 0);
  bool Lookup(uint32_t hash, std::string_view text) const;
  std::vector<uint32_t> Match(std::string_view text) const override;
  uint32_t Size() const override { return Count; }
  // Appends the group's serialised form to `out`.
  base::Result<void> Serialize(std::string& out) const;

  std::unique_ptr<ACAutomaton> Ac;
  std::vector<MatcherEntry> OtherMatchers;
  std::vector<std::string> Rules;
  std::vector<uint32_t> Level0;
  int64_t Level0Mask = 0;
  std::vector<uint32_t> Level1;
  int64_t Level1Mask = 0;
  uint32_t Count = 1;
  std::unordered_map<std::string, uint32_t> RuleMap;
};

// Reads a group written by Serialize. The group comes back built; every table and index is
// checked first, and anything that does not hold is an error.
base::Result<std::shared_ptr<MphMatcherGroup>> NewMphMatcherGroupFromBuffer(std::span<const uint8_t> data);
inline base::Result<std::shared_ptr<MphMatcherGroup>> NewMphMatcherGroupFromBuffer(std::string_view data) {
  return NewMphMatcherGroupFromBuffer(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace vorn::strmatcher
