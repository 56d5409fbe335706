#include "platform/win/acl/acl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/testing.h"

namespace platform::win {
namespace {

constexpr std::string_view kDataDirSddl = "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";

TEST(SddlTest, Parses) {
  auto sd = ParseSecurityDescriptor(kDataDirSddl);
  ASSERT_TRUE(sd) << sd.error().Text();
  ASSERT_TRUE(sd->dacl);
  EXPECT_TRUE(sd->dacl->protect);
  std::vector<Ace> want = {{"GA", "SY", true, true}, {"GA", "BA", true, true}};
  EXPECT_EQ(sd->dacl->entries, want);

  auto none = ParseSecurityDescriptor("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->dacl);
}

TEST(SddlTest, Refuses) {
  for (std::string_view bad : {"O:SY", "D:X(A;;GA;;;SY)", "D:P(D;;GA;;;SY)", "D:P(A;;GA;;SY)", "D:P(A;;GA;;;SY",
                               "D:P(A;ZZ;GA;;;SY)", "D:P(A;;;;;SY)", "D:P(A;;GA;x;;SY)"}) {
    EXPECT_FALSE(ParseSecurityDescriptor(bad)) << bad;
  }
}

TEST(LocalPathTest, MapsDrivesUnderStateDir) {
  ::setenv("TOV_WIN_STATE_DIR", "/tmp/st", 1);
  struct Case {
    std::string_view in;
    std::string want;
  } cases[] = {
      {R"(C:\ProgramData\TovNet)", "/tmp/st/drive_c/ProgramData/TovNet"},
      {R"(d:/x\y\)", "/tmp/st/drive_d/x/y"},
      {R"(C:\a\..\..\b)", "/tmp/st/drive_c/a/b"},
      {"/srv/data/TovNet", "/srv/data/TovNet"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalPath(c.in).string(), c.want) << c.in;
  ::unsetenv("TOV_WIN_STATE_DIR");
  EXPECT_EQ(StateDir(), "/var/lib/tovnet");
}

Acl DataDirAcl() { return *ParseSecurityDescriptor(kDataDirSddl)->dacl; }

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
uid_t OwnerOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_uid;
}

TEST(LinuxFileSecurityTest, CreatesOwnerOnlyDirectory) {
  base::testkit::TempDir tmp;
  auto fs = NewLinuxFileSecurity({::geteuid(), ::getegid()});
  auto sd = ParseSecurityDescriptor(kDataDirSddl);
  ::umask(022);
  ASSERT_TRUE(fs->CreateDirectory(tmp / "d", *sd));
  EXPECT_EQ(ModeOf(tmp / "d"), 0700u);
  auto again = fs->CreateDirectory(tmp / "d", *sd);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(std::errc::file_exists));
}

TEST(LinuxFileSecurityTest, RefusesWhatItCannotRepresent) {
  base::testkit::TempDir tmp;
  auto fs = NewLinuxFileSecurity({::geteuid(), ::getegid()});
  auto sd = ParseSecurityDescriptor("D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;IU)");
  ASSERT_TRUE(sd);
  EXPECT_FALSE(fs->CreateDirectory(tmp / "d", *sd));
  EXPECT_FALSE(std::filesystem::exists(tmp / "d"));
  EXPECT_FALSE(fs->SetProtectedDacl(tmp.path(), *sd->dacl));
}

// A directory whose owner and modes were changed by hand gets the protected list back on
// itself and everything inside; a link inside is not followed.
TEST(LinuxFileSecurityTest, ReappliesToChangedTree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another owner";
  base::testkit::TempDir tmp;
  auto dir = tmp / "TovNet";
  std::filesystem::create_directories(dir / "update");
  std::ofstream(dir / "session.json") << "{}";
  std::ofstream(dir / "update" / "setup.exe") << "x";
  std::ofstream(tmp / "outside") << "o";
  std::filesystem::create_symlink(tmp / "outside", dir / "link");
  for (auto p : {dir, dir / "update", dir / "session.json", dir / "update" / "setup.exe"}) {
    ASSERT_EQ(::chown(p.c_str(), 1234, 1234), 0);
  }
  ::chmod(dir.c_str(), 0777);
  ::chmod((dir / "update").c_str(), 0755);
  ::chmod((dir / "session.json").c_str(), 0666);
  ::chmod((dir / "update" / "setup.exe").c_str(), 0755);
  ::chmod((tmp / "outside").c_str(), 0644);

  ASSERT_TRUE(SystemFileSecurity().SetProtectedDacl(dir, DataDirAcl()));
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "update"), 0700u);
  EXPECT_EQ(ModeOf(dir / "session.json"), 0600u);
  EXPECT_EQ(ModeOf(dir / "update" / "setup.exe"), 0700u);
  for (auto p : {dir, dir / "update", dir / "session.json", dir / "update" / "setup.exe"}) {
    EXPECT_EQ(OwnerOf(p), 0u) << p;
  }
  EXPECT_EQ(ModeOf(tmp / "outside"), 0644u);
}

TEST(LinuxFileSecurityTest, FailsWithoutTheRightToChangeOwner) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may give files to anyone";
  base::testkit::TempDir tmp;
  EXPECT_FALSE(SystemFileSecurity().SetProtectedDacl(tmp.path(), DataDirAcl()));
}

}  // namespace
}  // namespace platform::win
