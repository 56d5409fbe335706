/*
 * Checks the SDDL parser, the path mapping and the Linux backend against real files in temporary
 * directories. Backend tests that need no second account name the running user as the owner, so
 * that lchown succeeds without root; those that change owners or accounts are skipped unless run
 * as root. The umask and the environment belong to the whole process, so tests that depend on them
 * set them first.
 */
#include "platform/win/acl/acl.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "base/testing/testing.h"
#include "base/text.h"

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
  // One reason each, in order: no "D:" part, an unknown list flag, a deny entry, five fields
  // instead of six, a missing parenthesis, an unknown entry flag, no rights, and an object field
  // that is not empty.
  for (std::string_view bad : {"O:SY", "D:X(A;;GA;;;SY)", "D:P(D;;GA;;;SY)", "D:P(A;;GA;;SY)", "D:P(A;;GA;;;SY",
                               "D:P(A;ZZ;GA;;;SY)", "D:P(A;;;;;SY)", "D:P(A;;GA;x;;SY)"}) {
    EXPECT_FALSE(ParseSecurityDescriptor(bad)) << bad;
  }
}

// Covers both separators, an upper-case and a lower-case drive, a trailing separator, ".." parts
// that are dropped, and a path without a drive that passes unchanged.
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

// Uses lstat, so a link would report its own mode, and keeps the bits above 0777, so the sticky
// bit of 01777 shows.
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
  // The second mkdir fails with EEXIST, and that code must survive in the returned error.
  auto again = fs->CreateDirectory(tmp / "d", *sd);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(std::errc::file_exists));
}

TEST(LinuxFileSecurityTest, RefusesWhatItCannotRepresent) {
  base::testkit::TempDir tmp;
  auto fs = NewLinuxFileSecurity({::geteuid(), ::getegid()});
  // "IU" is fine for the parser but is no trustee the backend knows, so parsing succeeds and
  // applying the list fails.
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
  // `link` is left out, as chown follows links and would change `outside`.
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
  // 0666 loses its group and other bits. setup.exe goes from 0755 to 0700, as files inside the
  // tree keep the owner's execute bit.
  EXPECT_EQ(ModeOf(dir / "session.json"), 0600u);
  EXPECT_EQ(ModeOf(dir / "update" / "setup.exe"), 0700u);
  for (auto p : {dir, dir / "update", dir / "session.json", dir / "update" / "setup.exe"}) {
    EXPECT_EQ(OwnerOf(p), 0u) << p;
  }
  EXPECT_EQ(ModeOf(tmp / "outside"), 0644u);
}

// Runs `fn` in a child process as the ordinary account uid/gid 1000; what it returned.
std::string AsOrdinaryUser(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Groups and gid go first: after setuid the process has no right to change them.
    std::string out = ::setgroups(0, nullptr) == 0 && ::setgid(1000) == 0 && ::setuid(1000) == 0 ? fn() : "setuid";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Ends when the write end is closed everywhere; the parent closed its own copy above, or this
  // would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return got;
}

std::string Entries(const base::Result<StoredDacl>& d) {
  if (!d) return "error: " + d.error().Text();
  std::string out;
  for (const auto& e : d->entries) out += "(" + e.rights + ";" + e.trustee + ")";
  return out;
}

// Without the right to give files away the creator stays the owner, as on Windows, and the
// list reads back without anyone else in it; a path of another account is refused.
TEST(LinuxFileSecurityTest, AnOrdinaryCreatorStaysTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  base::testkit::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
  std::filesystem::create_directory(tmp / "roots");
  auto got = AsOrdinaryUser([&] {
    std::string out;
    auto made = SystemFileSecurity().CreateDirectory(tmp / "d", *ParseSecurityDescriptor(kDataDirSddl));
    out += made ? "made " : "made: " + made.error().Text() + " ";
    out += std::to_string(OwnerOf(tmp / "d")) + base::Sprintf(" %o ", ModeOf(tmp / "d"));
    out += Entries(SystemFileSecurity().ReadDacl(tmp / "d"));
    ::chmod((tmp / "d").c_str(), 0755);
    out += SystemFileSecurity().SetProtectedDacl(tmp / "d", DataDirAcl()) ? " again" : " again failed";
    out += base::Sprintf(" %o", ModeOf(tmp / "d"));
    // "roots" belongs to uid 0, so lchown fails with EPERM and Own finds another account as the
    // owner.
    out += SystemFileSecurity().SetProtectedDacl(tmp / "roots", DataDirAcl()) ? " roots taken" : " roots refused";
    return out;
  });
  // uid 1000 is not the system account, so the two full-access entries come first and the
  // creator's own bits follow as S-1-5-21-1000. The 0755 set in between is back to 700.
  EXPECT_EQ(got, "made 1000 700 (FA;SY)(FA;BA)(FA;S-1-5-21-1000) again 700 roots refused");
}

// A link in place of the directory is changed as a link, never followed.
TEST(LinuxFileSecurityTest, ALinkIsNeverFollowed) {
  base::testkit::TempDir tmp;
  std::filesystem::create_directory(tmp / "elsewhere");
  ::chmod((tmp / "elsewhere").c_str(), 0755);
  std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / "TovNet");
  auto fs = NewLinuxFileSecurity({::geteuid(), ::getegid()});
  // lstat sees a link and no directory, so Own works on the link itself: lchown accepts it, then
  // the no-follow chmod fails.
  EXPECT_FALSE(fs->SetProtectedDacl(tmp / "TovNet", DataDirAcl()));
  EXPECT_EQ(ModeOf(tmp / "elsewhere"), 0755u);
}

// The machine's ProgramData folder is made open like /tmp; everything else, and a folder that
// exists already, keeps the ordinary mode.
TEST(CreateDirectoriesTest, ProgramDataIsOpenToEveryUser) {
  base::testkit::TempDir tmp;
  const char* old = std::getenv("ProgramData");
  // A copy, because the setenv below may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  ::setenv("ProgramData", (tmp / "pd").c_str(), 1);
  EXPECT_EQ(ProgramDataDir(), tmp / "pd");
  ::umask(022);
  ASSERT_TRUE(CreateDirectories(tmp / "pd" / "TovNet" / "x"));
  EXPECT_EQ(ModeOf(tmp / "pd"), 01777u);
  EXPECT_EQ(ModeOf(tmp / "pd" / "TovNet"), 0755u);
  EXPECT_EQ(ModeOf(tmp / "pd" / "TovNet" / "x"), 0755u);
  ASSERT_TRUE(CreateDirectories(tmp / "pd" / "TovNet"));  // all there: nothing to do
  ::chmod((tmp / "pd").c_str(), 0755);
  ASSERT_TRUE(CreateDirectories(tmp / "pd" / "other"));
  EXPECT_EQ(ModeOf(tmp / "pd"), 0755u);
  std::ofstream(tmp / "file") << "x";
  // stat of a path below a plain file gives ENOTDIR, not ENOENT, which ends the climb with an
  // error.
  EXPECT_FALSE(CreateDirectories(tmp / "file" / "sub"));
  ::unsetenv("ProgramData");
  ::setenv("TOV_WIN_STATE_DIR", "/srv/st", 1);
  EXPECT_EQ(ProgramDataDir(), "/srv/st/drive_c/ProgramData");
  ::setenv("ProgramData", R"(D:\Data)", 1);
  EXPECT_EQ(ProgramDataDir(), "/srv/st/drive_d/Data");
  ::unsetenv("TOV_WIN_STATE_DIR");
  if (old) {
    ::setenv("ProgramData", saved.c_str(), 1);
  } else {
    ::unsetenv("ProgramData");
  }
}

}  // namespace
}  // namespace platform::win
