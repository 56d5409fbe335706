/*
 * Runs the file functions against real files in temporary directories. Tests compare content,
 * permission bits and inode numbers before and after a call, and match failures by system error
 * code. Failure cases also look at what is left on disk, since a clean-up that did not happen
 * would not show in the returned Result.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/testing.h"

namespace base {
namespace {

namespace fs = std::filesystem;

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission, set-id and sticky bits and drops the file type.
  return st.st_mode & 07777;
}

TEST(File, AtomicWriteAppliesModeAndReplaces) {
  testkit::TempDir dir;
  fs::path p = dir / "state.json";
  // The second pass replaces the file left by the first, so both content and mode must change:
  // "v384" with 0600, then "v420" with 0644.
  for (unsigned mode : {0600u, 0644u}) {
    std::string content = "v" + std::to_string(mode);
    ASSERT_TRUE(WriteFileAtomic(p, content, mode).has_value());
    EXPECT_EQ(*ReadFile(p), content);
    EXPECT_EQ(ModeOf(p), mode);
  }
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

TEST(File, FailedAtomicWriteLeavesNoTmp) {
  testkit::TempDir dir;
  // The target is a directory: the rename fails after the .tmp was written.
  fs::path target = dir / "busy";
  fs::create_directory(target);
  // The inner directory lets the test see that the failed rename left the target's content alone.
  fs::create_directory(target / "inner");
  auto r = WriteFileAtomic(target, "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("rename"), std::string::npos) << r.error().Text();
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));
  EXPECT_TRUE(fs::is_directory(target / "inner"));

  // A missing parent: the error is matchable as not found.
  auto missing = WriteFileAtomic(dir / "nope" / "f", "x");
  // Here creating the temporary file already fails, before any rename.
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(fs::exists(dir / "nope"));
}

TEST(File, InPlaceWriteKeepsTheFile) {
  testkit::TempDir dir;
  fs::path p = dir / "journal";
  ASSERT_TRUE(WriteFileInPlace(p, "a long first content", 0640).has_value());
  EXPECT_EQ(ModeOf(p), 0640u);
  struct stat before {};
  ::stat(p.c_str(), &before);
  ::chmod(p.c_str(), 0600);
  // The 0644 passed here must have no effect, as the file exists with 0600. The new text is 5
  // bytes against 20 before, so a missing truncation would leave an old tail.
  ASSERT_TRUE(WriteFileInPlace(p, "short", 0644).has_value());
  struct stat after {};
  ::stat(p.c_str(), &after);
  // An equal inode number shows that the file was rewritten, not replaced by a rename.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(ModeOf(p), 0600u);  // an existing file keeps its permission
  EXPECT_EQ(*ReadFile(p), "short");
}

TEST(File, ReadErrorsAreMatchable) {
  testkit::TempDir dir;
  auto missing = ReadFile(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
  EXPECT_NE(missing.error().Text().find("absent"), std::string::npos);

  ASSERT_TRUE(WriteFileAtomic(dir / "ten", "0123456789").has_value());
  EXPECT_EQ(*ReadFile(dir / "ten", 10), "0123456789");
  // The limit is inclusive: ten bytes pass with 10 and fail with 9. A limit of 0 means zero bytes,
  // not unlimited.
  auto big = ReadFile(dir / "ten", 9);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Is(std::errc::file_too_large));
  EXPECT_FALSE(ReadFile(dir / "ten", 0).has_value());
}

TEST(File, MakeDirOwnerOnly) {
  testkit::TempDir dir;
  fs::path deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirOwnerOnly(deep).has_value());
  for (const fs::path& p : {dir / "a", dir / "a" / "b", deep}) EXPECT_EQ(ModeOf(p), 0700u) << p;

  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  // The directory already exists with 0755, so this covers the final chmod and not the mkdir.
  ASSERT_TRUE(MakeDirOwnerOnly(dir / "open").has_value());
  EXPECT_EQ(ModeOf(dir / "open"), 0700u);

  ASSERT_TRUE(WriteFileAtomic(dir / "file", "x").has_value());
  // The walk stops at "file", which exists but is no directory, and reports ENOTDIR.
  auto r = MakeDirOwnerOnly(dir / "file" / "sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(std::errc::not_a_directory));
}

}  // namespace
}  // namespace base
