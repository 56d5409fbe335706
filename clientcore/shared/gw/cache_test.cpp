/*
 * Exercises the cache on real files in a temporary directory, with a clock that the tests set by
 * hand, and then the leg order on nodes built in memory. The cache tests save a record, change the
 * file, the clock or the account from outside, and check what Load and Save make of it. The
 * fixture does not create the "data" directory, so a first Save has to make it.
 */
#include "clientcore/shared/gw/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/testing/testing.h"
#include "base/text.h"

namespace tov::gw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fixed moment far from the zero time, because a zero expiry means that there is none.
const base::WallTime kNow = base::WallTime{} + std::chrono::seconds(1800000000);

// Without `expires` the field keeps its default, so Stale holds for the record at once. The node
// id follows the version: version 7 gives "n7".
Bootstrap Record(int64_t version, std::optional<base::WallTime> expires) {
  Bootstrap b;
  b.version = version;
  if (expires) b.expires_at = *expires;
  b.nodes.push_back(Node{"n" + std::to_string(version), "N", "r", "t", {}, 0});
  return b;
}

// Keeps only the permission bits. If stat fails, the zeroed struct gives 0, so the comparison in
// the caller fails too.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class GwCacheTest : public ::testing::Test {
 protected:
  // The declaration order matters: path_ is built from dir_, and cache_ from path_ and the address
  // of clock_.
  base::testkit::TempDir dir_;
  base::ManualClock clock_{kNow};
  fs::path path_ = dir_ / "data" / "bundle.json";
  Cache cache_{path_, &clock_};
};

// A cached record written with a "never expires" date (by another build, or by hand) loads,
// stays fresh and survives a save of an older version.
TEST_F(GwCacheTest, FarFutureExpiryInTheCachedFile) {
  // Saving an ordinary record first gives a file in the real layout, in which only the expiry text
  // is then replaced.
  auto stored = Record(7, kNow + 24h);
  ASSERT_EQ(cache_.Save(&stored), true);
  auto text = base::ReadFile(path_);
  ASSERT_TRUE(text) << text.error().Text();
  // Must match the encoder's own date format; the assertion after the search stops the test if the
  // two ever differ.
  const std::string old_expiry = base::FormatRFC3339Nano(kNow + 24h);
  const size_t at = text->find(old_expiry);
  ASSERT_NE(at, std::string::npos) << *text;
  std::string edited = *text;
  edited.replace(at, old_expiry.size(), "9999-12-31T23:59:59Z");
  ASSERT_TRUE(base::WriteFileAtomic(path_, edited, 0600));

  auto loaded = cache_.Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->version, 7);
  EXPECT_FALSE(Stale(&*loaded, clock_));
  // Version 6 is refused because the stored 7 is still fresh. Its own later expiry plays no part
  // in that.
  auto older = Record(6, kNow + 48h);
  EXPECT_EQ(cache_.Save(&older), false);
  // A save keeps the date as far out as the time type allows.
  auto newer = *loaded;
  newer.version = 8;
  ASSERT_EQ(cache_.Save(&newer), true);
  auto again = cache_.Load();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->expires_at, loaded->expires_at);
}

// The stored record has version 7 in each case; its expiry and the version saved over it are what
// vary.
TEST_F(GwCacheTest, SaveRules) {
  struct Case {
    std::string name;
    std::optional<base::WallTime> stored_expiry;
    int64_t new_version;
    bool saved;
  } cases[] = {
      {"older over fresh", kNow + 24h, 6, false},
      {"same version", kNow + 24h, 7, true},
      {"newer", kNow + 24h, 8, true},
      {"older over stale", kNow - 24h, 6, true},
      {"older over one without expiry", std::nullopt, 1, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without this, the fresh version 8 left by the "newer" case would make the next case's save
    // of version 7 return false.
    cache_.Clear();
    auto stored = Record(7, tc.stored_expiry);
    ASSERT_EQ(cache_.Save(&stored), true);
    auto before = base::ReadFile(path_);
    auto fresh = Record(tc.new_version, kNow + 48h);
    auto r = cache_.Save(&fresh);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, tc.saved);
    auto loaded = cache_.Load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->version, tc.saved ? tc.new_version : 7);
    if (!tc.saved) {
      // A refused save must leave the file byte for byte as it was.
      EXPECT_EQ(*base::ReadFile(path_), *before);
    }
  }
  // The bundle and the directory that Save made must be open to their owner alone, and no
  // temporary file may remain.
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(Mode(path_.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "bundle.json.tmp"));
  auto no = cache_.Save(nullptr);
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().Text(), "不能保存 nil");
}

TEST_F(GwCacheTest, Stale) {
  auto b = Record(1, kNow + 1s);
  EXPECT_FALSE(Stale(&b, clock_));
  // The expiry lies at one second, so the two checks stand one second before and one second after
  // it.
  clock_.SetWall(kNow + 2s);
  EXPECT_TRUE(Stale(&b, clock_));
  auto none = Record(1, std::nullopt);
  EXPECT_TRUE(Stale(&none, clock_));
  EXPECT_TRUE(Stale(nullptr, clock_));
}

TEST_F(GwCacheTest, OwnerStamp) {
  std::string owner = "a@b.c";
  // The padding makes the cache trim the address, and the capture by reference lets an assignment
  // to `owner` switch the account.
  cache_.Owner = [&owner] { return " " + owner + " "; };
  auto b = Record(3, kNow + 24h);
  ASSERT_TRUE(cache_.Save(&b));
  fs::path stamp = dir_ / "data" / "bundle.json.owner";
  EXPECT_EQ(base::ReadFile(stamp), std::string("a@b.c"));
  EXPECT_EQ(Mode(stamp), 0600u);

  // Missing stamp while signed in: the record loads and the stamp comes back.
  fs::remove(stamp);
  EXPECT_TRUE(cache_.Load());
  EXPECT_EQ(base::ReadFile(stamp), std::string("a@b.c"));

  // Signed out: loads whatever the stamp says.
  owner = "";
  ASSERT_TRUE(base::WriteFileInPlace(stamp, "other@b.c"));
  EXPECT_TRUE(cache_.Load());

  // Another account (case counts): both files go.
  owner = "A@b.c";
  EXPECT_FALSE(cache_.Load());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(stamp));

  // A foreign record does not block an older save.
  owner = "a@b.c";
  auto big = Record(9, kNow + 24h);
  ASSERT_TRUE(cache_.Save(&big));
  // With the account changed, Save's own load deletes version 9 and its stamp. Nothing is left to
  // compare with, so version 1 is written.
  owner = "x@b.c";
  auto small = Record(1, kNow + 24h);
  EXPECT_EQ(cache_.Save(&small), true);
  EXPECT_EQ(base::ReadFile(stamp), std::string("x@b.c"));
}

TEST_F(GwCacheTest, CorruptAndFailedRename) {
  fs::create_directories(path_.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(path_, "{nope"));
  // Broken content reads as no record, yet the file stays until the Save below replaces it.
  EXPECT_FALSE(cache_.Load());
  EXPECT_TRUE(fs::exists(path_));
  auto b = Record(1, kNow + 24h);
  ASSERT_TRUE(cache_.Save(&b));
  EXPECT_TRUE(cache_.Load());

  // The bundle path is a directory that holds something: the rename fails.
  fs::path other = dir_ / "blocked.json";
  fs::create_directories(other / "x");
  Cache blocked(other, &clock_);
  auto r = blocked.Save(&b);
  EXPECT_FALSE(r);
  // A failed write must also remove its temporary file.
  EXPECT_FALSE(fs::exists(dir_ / "blocked.json.tmp"));
}

// Hosts are numbered per protocol, so {"A", "B", "A"} gives A1, B1, A2 and a result shows which
// leg it holds.
Node Legs(std::vector<std::string> protos) {
  Node n;
  std::map<std::string, int> count;
  for (const auto& p : protos) {
    n.endpoints.push_back(Endpoint{p, p + std::to_string(++count[p]), 1, {}});
  }
  return n;
}

std::vector<std::string> Hosts(const std::vector<const Endpoint*>& legs) {
  std::vector<std::string> out;
  for (const auto* e : legs) out.push_back(e->host);
  return out;
}

TEST(GwLegOrder, Cases) {
  // The node holds A1, B1, A2, C1, A3. In "order and enabled", X and B are not enabled and the
  // second C is a repeat, which leaves C before A.
  Node n = Legs({"A", "B", "A", "C", "A"});
  struct Case {
    std::string name;
    std::vector<std::string> order, enabled, want;
  } cases[] = {
      {"node order, interleaved", {}, {}, {"A1", "B1", "C1", "A2", "A3"}},
      {"order list drops the unnamed", {"C", "A"}, {}, {"C1", "A1", "A2", "A3"}},
      {"enabled filters", {}, {"B"}, {"B1"}},
      {"order and enabled", {"C", "X", "C", "B", "A"}, {"A", "C"}, {"C1", "A1", "A2", "A3"}},
      {"nothing enabled that the node has", {}, {"X"}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ProtocolPolicy p;
    p.order = tc.order;
    p.enabled = tc.enabled;
    auto legs = legOrder(&n, p);
    EXPECT_EQ(Hosts(legs), tc.want);
    // The results must point into the node's own endpoints, not at copies.
    for (const auto* e : legs) {
      EXPECT_GE(e, n.endpoints.data());
      EXPECT_LT(e, n.endpoints.data() + n.endpoints.size());
    }
  }
  ProtocolPolicy empty;
  EXPECT_TRUE(legOrder(nullptr, empty).empty());
  EXPECT_EQ(PickEndpoint(&n, 0, empty), &n.endpoints[0]);
  // The order is A1, B1, C1, A2, A3, so index 2 is C1, the node's fourth endpoint. Index 5 is the
  // first one outside.
  EXPECT_EQ(PickEndpoint(&n, 2, empty), &n.endpoints[3]);
  EXPECT_EQ(PickEndpoint(&n, -1, empty), nullptr);
  EXPECT_EQ(PickEndpoint(&n, 5, empty), nullptr);
}

}  // namespace
}  // namespace tov::gw
