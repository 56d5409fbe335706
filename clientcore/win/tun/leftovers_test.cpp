/*
 * Checks the route journal against an in-memory route table and a temporary directory: the exact
 * JSON and file mode, sweeps over good, broken and stale entries, and clearing. The journals get
 * the fixture's table, so no system route is touched, and logf gathers what Sweep reports.
 */
#include "clientcore/win/tun/leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/testing/testing.h"

namespace tov::wintun {
namespace {

using platform::win::MemoryRouteTable;
using platform::win::RouteRow;

class LeftoversTest : public ::testing::Test {
 protected:
  base::testkit::TempDir dir;
  MemoryRouteTable t;
  std::vector<std::string> logs;
  LogFunc logf = [this](const std::string& l) { logs.push_back(l); };
  // A wireless-sized LUID beyond 2^53 must come back exactly.
  PhysicalRoute phys{0x0047000003000001ull, 3, *IpAddr::Parse("192.168.1.1"), 0, "wlan0", {}};
};

TEST_F(LeftoversTest, RecordWritesExactLuidsAndSweepDeletes) {
  Leftovers j(dir / "routes.json", &t);
  ASSERT_TRUE(j.Record(phys, *IpPrefix::Parse("203.0.113.7/32")));
  ASSERT_TRUE(j.Record(phys, *IpPrefix::Parse("203.0.113.8/32")));
  auto text = base::ReadFile(dir / "routes.json");
  ASSERT_TRUE(text);
  // The LUID 0x0047000003000001 is 19984723396788225. Doubles of that size are 4 apart, so a value
  // passed through one would end in 224 instead of 225.
  EXPECT_EQ(*text, R"([{"luid":19984723396788225,"prefix":"203.0.113.7/32","next_hop":"192.168.1.1"},)"
                   R"({"luid":19984723396788225,"prefix":"203.0.113.8/32","next_hop":"192.168.1.1"}])");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "routes.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "routes.json.tmp"));

  // The rows carry metric 1 while Sweep asks with metric 0, so the match must not depend on the
  // metric.
  t.routes = {{phys.LUID, 3, *IpPrefix::Parse("203.0.113.7/32"), phys.NextHop, 1},
              {phys.LUID, 3, *IpPrefix::Parse("203.0.113.8/32"), phys.NextHop, 1}};
  EXPECT_EQ(j.Sweep(logf), 2);
  EXPECT_TRUE(t.routes.empty());
  EXPECT_EQ(logs, std::vector<std::string>{"清掉了上次留下的 2 条路由残留 —— 说明上一次没有干净地停下来"});
  EXPECT_FALSE(std::filesystem::exists(dir / "routes.json"));
}

TEST_F(LeftoversTest, UnparsableEntriesAreSkippedAndGoneRoutesCountNothing) {
  struct Case {
    std::string journal;
    int removed;
    bool logged;
  } cases[] = {
      // One entry does not parse: the other is still deleted, the file removed.
      {R"([{"luid":19984723396788225,"prefix":"bogus","next_hop":"192.168.1.1"},)"
       R"({"luid":19984723396788225,"prefix":"203.0.113.7/32","next_hop":"192.168.1.1"}])",
       1, true},
      // The only entry's route is already gone.
      {R"([{"luid":19984723396788225,"prefix":"198.51.100.1/32","next_hop":"192.168.1.1"}])", 0, false},
      // Not a journal at all: read as empty, left as it is.
      {"{not json", 0, false},
  };
  for (const auto& c : cases) {
    logs.clear();
    t.routes = {{phys.LUID, 3, *IpPrefix::Parse("203.0.113.7/32"), phys.NextHop, 1}};
    ASSERT_TRUE(base::WriteFileAtomic(dir / "routes.json", c.journal));
    Leftovers j(dir / "routes.json", &t);
    EXPECT_EQ(j.Sweep(logf), c.removed) << c.journal;
    EXPECT_EQ(!logs.empty(), c.logged) << c.journal;
    // True for text that is no JSON list: Sweep returns early and leaves the file. The two lists
    // start with '[' and their file must go, even when no route was deleted.
    bool empty_journal = c.journal.front() != '[';
    EXPECT_EQ(std::filesystem::exists(dir / "routes.json"), empty_journal) << c.journal;
  }
}

TEST_F(LeftoversTest, EmptyJournalAndClear) {
  Leftovers j(dir / "routes.json", &t);
  EXPECT_EQ(j.Sweep(logf), 0);
  EXPECT_TRUE(logs.empty());
  ASSERT_TRUE(j.Record(phys, *IpPrefix::Parse("203.0.113.7/32")));
  j.Clear();
  EXPECT_TRUE(j.Read().empty());
  j.Clear();  // a missing file is fine
  // The parent directory does not exist, so the temporary file cannot be created and Record fails
  // before its rename.
  Leftovers bad(dir / "missing-dir" / "routes.json", &t);
  auto r = bad.Record(phys, *IpPrefix::Parse("203.0.113.7/32"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("记路由残留失败: ")) << r.error().Text();
}

}  // namespace
}  // namespace tov::wintun
