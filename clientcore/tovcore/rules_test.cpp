/*
 * Checks the list files and look-ups by building list files in memory, writing them to a temporary
 * directory and installing them through the public setters. ListBytes hashes with the same fnv1a
 * as the code under test, so these tests cover layout, search and normalisation but do not pin the
 * hash values themselves. The lists and the allowlist belong to the process, so the fixture clears
 * them after each of its tests.
 */
#include "clientcore/tovcore/rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

namespace tov::tovcore {
namespace {

// The category has to be 0 to 3, because ListBytes ORs it into the two low bits of the hash.
struct Entry {
  std::string suffix;
  int category = 0;
};

void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<char>(v >> (8 * i)));
}

// A list file: header, sorted entries, trailer.
std::string ListBytes(std::vector<Entry> entries, uint32_t version = 1, std::string trailer = "opaque") {
  std::vector<uint64_t> values;
  for (const auto& e : entries) values.push_back((fnv1a(e.suffix) & ~uint64_t{3}) | static_cast<uint64_t>(e.category));
  // The order ignores the category bits, just as the binary search in find does.
  std::sort(values.begin(), values.end(),
            [](uint64_t a, uint64_t b) { return (a & ~uint64_t{3}) < (b & ~uint64_t{3}); });
  std::string b = "TTHR";
  put32(b, version);
  put32(b, static_cast<uint32_t>(values.size()));
  put32(b, static_cast<uint32_t>(trailer.size()));
  b.append(8, '\x55');  // not read
  for (uint64_t v : values)
    for (int i = 0; i < 8; i++) b.push_back(static_cast<char>(v >> (8 * i)));
  return b + trailer;
}

class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() / ("tovcore-rules-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // An empty path removes a list; without this, a later test such as the one that expects a CN
    // count of 0 would see leftovers.
    ASSERT_TRUE(SetThreatList(""));
    ASSERT_TRUE(SetCNDomainList(""));
    SetThreatAllow("");
    std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    auto p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(RulesTest, FileChecks) {
  std::string good = ListBytes({{"b.c.d", 2}});
  std::string header = ListBytes({}, 1, "");
  ASSERT_EQ(header.size(), 24u);
  // The good file has 24 + 8 + 6 = 38 bytes. "short" fails on size before its magic counts, while
  // "cut" keeps 30 bytes, enough for the header, and so reaches the length check.
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"empty", "", "tovcore: 名单文件是空的"},
      {"short", "TTHR\x01", "tovcore: 不是拦截名单文件"},
      {"magic", "XTHR" + good.substr(4), "tovcore: 不是拦截名单文件"},
      {"version", ListBytes({{"b.c.d", 2}}, 2), "tovcore: 名单格式版本 2 不认识（App 太老？）"},
      {"one byte more", good + "x",
       "tovcore: 名单长度不对（1 条，文件 " + std::to_string(good.size() + 1) + " 字节）—— 多半没下完"},
      {"cut", good.substr(0, 30), "tovcore: 名单长度不对（1 条，文件 30 字节）—— 多半没下完"},
  };
  ASSERT_TRUE(SetThreatList(Write("good", good)));
  ThreatOn = true;
  for (const auto& c : cases) {
    auto r = SetThreatList(Write(c.name, c.bytes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    // The previous list still answers.
    EXPECT_EQ(threatLookup("a.b.c.d").first, "b.c.d") << c.name;
  }
  EXPECT_FALSE(SetThreatList((dir_ / "missing").string()));
  EXPECT_EQ(threatLookup("a.b.c.d").first, "b.c.d");

  // A file with a header and no entries is valid: it replaces the old list and matches nothing.
  ASSERT_TRUE(SetThreatList(Write("header", header)));
  EXPECT_EQ(threatLookup("a.b.c.d").first, "");
  ASSERT_TRUE(SetThreatList(""));
  EXPECT_EQ(threatLookup("a.b.c.d").first, "");
}

TEST_F(RulesTest, SuffixLookupsAndAllowlist) {
  ASSERT_TRUE(SetThreatList(Write("t", ListBytes({{"b.c.d", 2}, {"com", 1}, {"x.example.org", 3}}))));
  struct Case {
    std::string name, site;
    int category;
  } cases[] = {
      {"a.b.c.d", "b.c.d", 2},
      {"b.c.d", "b.c.d", 2},
      {"c.d", "", 0},
      {"z.com", "", 0},  // a bare top-level label never matches
      {" A.B.C.D. ", "b.c.d", 2},
      {"deep.x.example.org", "x.example.org", 3},
      {"example.org", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    auto [site, category] = threatLookup(c.name);
    EXPECT_EQ(site, c.site) << c.name;
    EXPECT_EQ(category, c.category) << c.name;
  }
  // Only "C.D." survives normalisation, as "c.d"; "cd" and "ab" have no dot. It frees "a.b.c.d" by
  // suffix and leaves the other listed names blocked.
  SetThreatAllow("\n  C.D.  \ncd\nab\n\n");
  EXPECT_EQ(threatLookup("a.b.c.d").first, "");
  EXPECT_EQ(threatLookup("deep.x.example.org").first, "x.example.org");
  // Names without a dot or under 3 bytes are not in the set.
  SetThreatAllow("d\nc\nx.\n");
  // The second call replaced the whole set, so the earlier "c.d" no longer applies and the name is
  // blocked again.
  EXPECT_EQ(threatLookup("a.b.c.d").first, "b.c.d");
}

TEST_F(RulesTest, DomesticListAndManyEntries) {
  // The fixed seed gives the same names on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<Entry> entries;
  for (int i = 0; i < 2000; i++) entries.push_back({"n" + std::to_string(rng()) + ".cn", static_cast<int>(rng() % 4)});
  EXPECT_EQ(CNDomainCount(), 0);
  EXPECT_FALSE(IsCNDomain("n1.cn"));
  ASSERT_TRUE(SetCNDomainList(Write("cn", ListBytes(entries))));
  // ListBytes does not merge equal values, so the count is 2000 even if the generator repeats a
  // name.
  EXPECT_EQ(CNDomainCount(), 2000);
  for (const auto& e : entries) ASSERT_TRUE(IsCNDomain("www." + e.suffix)) << e.suffix;
  std::string upper = entries[5].suffix;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(IsCNDomain(upper + "."));
  EXPECT_FALSE(IsCNDomain("other.example"));
  EXPECT_FALSE(IsCNDomain("cn"));
  // The mainland-China list is apart from the threat list.
  EXPECT_EQ(threatLookup("www." + entries[0].suffix).first, "");
  // A failed load leaves it in force.
  EXPECT_FALSE(SetCNDomainList(Write("bad", "TTHR")));
  EXPECT_EQ(CNDomainCount(), 2000);
}

TEST(NormalizeDomainTest, Bounds) {
  EXPECT_EQ(normalizeDomain("a.b"), "a.b");
  EXPECT_EQ(normalizeDomain("ab"), "");
  EXPECT_EQ(normalizeDomain("a."), "");
  // 249 bytes plus ".com" is exactly the upper limit of 253; one more letter makes 254 and is
  // refused.
  std::string longName(249, 'a');
  EXPECT_EQ(normalizeDomain(longName + ".com"), longName + ".com");  // 253 bytes
  EXPECT_EQ(normalizeDomain(longName + "a.com"), "");
  // Trimming has to come before the dot is dropped, since the newline hides the final dot.
  EXPECT_EQ(normalizeDomain("\tWWW.Example.COM.\n"), "www.example.com");
}

}  // namespace
}  // namespace tov::tovcore
