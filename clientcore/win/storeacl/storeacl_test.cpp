/*
 * Runs checkStoreACL on real temporary directories and compares its exact text, its printed
 * warnings and whether the test directory is gone afterwards. Apart from the last test, the cases
 * go through Check, which sets the number in the directory's name to 4242 and captures the output,
 * so that paths and warnings can be foretold. Failures come from Skewed, which hands calls on to
 * the Linux backend and then changes the mode or the answer. The last test reads that backend
 * directly and compares the entries it derives from owner and mode bits.
 */
#include "clientcore/win/storeacl/storeacl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/testing/testing.h"
#include "base/text.h"

namespace tov::service {
namespace {

namespace win = platform::win;

// The system's backend, with a list that the file system changes after it was set (as a
// volume would that ignores the protected list), or reads and unprotects that fail.
class Skewed : public win::FileSecurity {
 public:
  // Subclasses reach the backend through this field, past the overrides: OneEntry reads the true
  // list here and shortens it.
  std::shared_ptr<win::FileSecurity> real = win::NewLinuxFileSecurity();
  mode_t mode_after = 0;  // chmod to this after the list is set, when not 0
  bool null_list = false;
  bool no_dacl_part = false;
  bool unprotect_fails = false;

  // Both calls that set a list end in Skew, so the changed mode is in place before the list is
  // read back, whether the directory was new or left over.
  base::Result<void> CreateDirectory(const std::filesystem::path& p, const win::SecurityDescriptor& sd) override {
    BASE_RETURN_IF_ERROR(real->CreateDirectory(p, sd));
    return Skew(p);
  }
  base::Result<void> SetProtectedDacl(const std::filesystem::path& p, const win::Acl& acl) override {
    BASE_RETURN_IF_ERROR(real->SetProtectedDacl(p, acl));
    return Skew(p);
  }
  // Two kinds of absence: a list that is present but null, which Windows takes as open to
  // everyone, and an answer with no list part at all. The failure cases expect a different message
  // for each.
  base::Result<win::StoredDacl> ReadDacl(const std::filesystem::path& p) override {
    if (null_list) return win::StoredDacl{.present = true, .null = true};
    if (no_dacl_part) return win::StoredDacl{};
    return real->ReadDacl(p);
  }
  base::Result<void> UnprotectDacl(const std::filesystem::path& p) override {
    if (unprotect_fails) return base::Fail(base::Errorf("access denied"));
    return real->UnprotectDacl(p);
  }

 private:
  // A mode of 0 leaves the directory as the backend set it, so mode 0000 itself cannot be asked
  // for here. A failing chmod is returned as if the backend's own call had failed.
  base::Result<void> Skew(const std::filesystem::path& p) const {
    if (mode_after != 0 && ::chmod(p.c_str(), mode_after) != 0) {
      return base::Fail(base::Error::FromErrno(errno, "chmod"));
    }
    return base::Ok();
  }
};

struct Run {
  base::Result<std::string> result;
  std::string printed;
};

// A null `fs` selects the system's backend. The options only point at the local stream, so its
// text is taken after the check has returned, with the clean-up's warnings in it.
Run Check(const std::filesystem::path& parent, win::FileSecurity* fs) {
  std::ostringstream out;
  StoreACLOptions o{.parent = parent, .fs = fs, .out = &out, .pid = 4242};
  auto r = checkStoreACL(o);
  return Run{std::move(r), out.str()};
}

TEST(StoreACLTest, ProtectedDirectoryPassesAndIsRemoved) {
  base::testkit::TempDir tmp;
  auto run = Check(tmp.path(), nullptr);
  ASSERT_TRUE(run.result) << run.result.error().Text();
  EXPECT_EQ(*run.result, "数据目录只放行 SYSTEM + 管理员（2 条 ACE，继承已断开）");
  EXPECT_EQ(run.printed, "");
  EXPECT_FALSE(std::filesystem::exists(tmp / "TovNet-acltest-4242"));
}

TEST(StoreACLTest, LeftOverDirectoryIsProtectedAgainAndJudged) {
  base::testkit::TempDir tmp;
  auto dir = tmp / "TovNet-acltest-4242";
  // The directory exists already, is open to all and holds a file. Passing therefore needs the
  // list to be set again on an existing directory, and a removal that takes the contents too.
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  std::ofstream(dir / "token") << "x";
  auto run = Check(tmp.path(), nullptr);
  ASSERT_TRUE(run.result) << run.result.error().Text();
  EXPECT_EQ(*run.result, "数据目录只放行 SYSTEM + 管理员（2 条 ACE，继承已断开）");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(StoreACLTest, FailuresNameWhatIsWrong) {
  // The group bits come back as Users and the other bits as Everyone: 0755 names both, 0701 only
  // Everyone, 0770 only Users. A single execute bit for others is enough to fail.
  struct Case {
    const char* name;
    mode_t mode_after;
    bool null_list;
    bool no_dacl_part;
    std::string want;
  } cases[] = {
      {"world-readable", 0755, false, false, "数据目录放行了 [Users Everyone] —— 令牌对本机其他用户可读"},
      {"others only", 0701, false, false, "数据目录放行了 [Everyone] —— 令牌对本机其他用户可读"},
      {"group only", 0770, false, false, "数据目录放行了 [Users] —— 令牌对本机其他用户可读"},
      {"no list", 0, true, false, "这个目录根本没有 DACL —— 等于对所有人开放"},
      {"no list part", 0, false, true, "取 DACL 失败："},
  };
  for (const auto& c : cases) {
    base::testkit::TempDir tmp;
    Skewed fs;
    fs.mode_after = c.mode_after;
    fs.null_list = c.null_list;
    fs.no_dacl_part = c.no_dacl_part;
    auto run = Check(tmp.path(), &fs);
    ASSERT_FALSE(run.result) << c.name;
    // Only the start is compared, since the message for a missing list part goes on with its cause
    // after the colon.
    EXPECT_TRUE(run.result.error().Text().starts_with(c.want)) << c.name << ": " << run.result.error().Text();
    EXPECT_FALSE(std::filesystem::exists(tmp / "TovNet-acltest-4242")) << c.name;
  }
}

TEST(StoreACLTest, NoEntriesToJudge) {
  base::testkit::TempDir tmp;
  // A list with a single entry proves nothing about who else is kept out.
  struct OneEntry : Skewed {
    base::Result<win::StoredDacl> ReadDacl(const std::filesystem::path& p) override {
      auto d = real->ReadDacl(p);
      // Keeps the first entry only, which is the 1 in the expected text. A failed read is passed
      // on unchanged.
      if (d) d->entries.resize(1);
      return d;
    }
  } one;
  auto run = Check(tmp.path(), &one);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().Text(), "DACL 里只有 1 条 ACE —— 这条检查没验到东西");
}

TEST(StoreACLTest, CreateFailureStillCleansUp) {
  base::testkit::TempDir tmp;
  std::ofstream(tmp / "file") << "x";  // the parent is a file
  auto run = Check(tmp / "file", nullptr);
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().Text().starts_with("建数据目录失败：")) << run.result.error().Text();
  // Nothing was created below the file, so the clean-up has nothing to warn about.
  EXPECT_EQ(run.printed, "");
}

TEST(StoreACLTest, UnprotectFailureWarnsAndStillRemoves) {
  base::testkit::TempDir tmp;
  Skewed fs;
  // The failed unprotect costs a warning, not the verdict: the check still passes and the removal
  // is still tried.
  fs.unprotect_fails = true;
  auto run = Check(tmp.path(), &fs);
  ASSERT_TRUE(run.result) << run.result.error().Text();
  auto dir = (tmp / "TovNet-acltest-4242").string();
  EXPECT_EQ(run.printed, "   ⚠️ 临时目录 " + dir + " 的权限放不开（access denied），可能要手工删\n");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(StoreACLTest, ReadBackOfTheLinuxBackend) {
  base::testkit::TempDir tmp;
  auto fs = win::NewLinuxFileSecurity();
  // Another owner than the system account: the system account and the administrators reach
  // it all the same, and the owner's account has an entry of its own.
  const std::string other = "S-1-5-21-1234";
  // With owner 0 the system account and the administrators get the owner's bits, so 0604 gives
  // both FRFW and 0000 gives no entry at all. With owner 1234 both get FA whatever the mode, and
  // the owner's own entry appears only when its bits are not zero. Group and other bits that are
  // zero add no entry; the order counts in the comparison.
  struct Case {
    uid_t owner;
    mode_t mode;
    std::vector<win::Ace> want;
  } cases[] = {
      {0, 0700, {{"FA", "SY"}, {"FA", "BA"}}},
      {0, 0750, {{"FA", "SY"}, {"FA", "BA"}, {"FRFX", "BU"}}},
      {0, 0604, {{"FRFW", "SY"}, {"FRFW", "BA"}, {"FR", "WD"}}},
      {0, 0000, {}},
      {1234, 0700, {{"FA", "SY"}, {"FA", "BA"}, {"FA", other}}},
      {1234, 0000, {{"FA", "SY"}, {"FA", "BA"}}},
      {1234, 0755, {{"FA", "SY"}, {"FA", "BA"}, {"FA", other}, {"FRFX", "BU"}, {"FRFX", "WD"}}},
  };
  for (const auto& c : cases) {
    if (c.owner != 0 && ::geteuid() != 0) continue;  // only root gives files away
    auto d = tmp / "d";
    std::filesystem::create_directory(d);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(d.c_str(), c.owner, c.owner), 0);
    }
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    auto got = fs->ReadDacl(d);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->present);
    EXPECT_FALSE(got->null);
    EXPECT_TRUE(got->protect);
    EXPECT_EQ(got->entries, c.want) << std::oct << c.mode;
    // Each round uses the same name. A directory left here would carry its owner into the next
    // round, because create_directory accepts one that exists.
    std::filesystem::remove(d);
  }
  EXPECT_FALSE(fs->ReadDacl(tmp / "missing"));
  EXPECT_TRUE(unprotectDir(tmp / "missing", *fs));
}

}  // namespace
}  // namespace tov::service
