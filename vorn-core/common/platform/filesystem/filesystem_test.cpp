/*
 * Checks whole-file reading, the choice of certificate directory and the replaceable hook, using
 * real files. The tests change process-wide state (the environment and the hook) and put it back
 * before asserting, since a failed ASSERT leaves the test at once.
 */
#include "vorn-core/common/platform/filesystem/filesystem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/testing.h"
#include "vorn-core/common/platform/platform.h"

namespace vorn::filesystem {
namespace {

void Write(const std::filesystem::path& p, const std::string& text) {
  // The stream closes on return, so the text is on disk before a test reads it.
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(ReadFile, WholeFileAndMissingFile) {
  base::testkit::TempDir dir;
  // Larger than ReadFile's 16384-byte buffer, so at least three reads must be joined.
  std::string big(40000, 'x');
  Write(dir / "a", big);
  auto r = ReadFile((dir / "a").string());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Text(*r), big);
  auto missing = ReadFile((dir / "none").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
}

TEST(ReadCert, RelativeNamesComeFromTheProgramDirectoryOrTheSetting) {
  // Either spelling would redirect the lookup away from the program directory.
  unsetenv("vorn.location.cert");
  unsetenv("VORN_LOCATION_CERT");
  const std::filesystem::path exe_dir = platform::ProgramDir();
  const std::string name = "filesystem_test_cert.der";
  Write(exe_dir / name, "beside the program");
  auto beside = ReadCert(name);
  std::filesystem::remove(exe_dir / name);
  ASSERT_TRUE(beside.has_value()) << beside.error().Text();
  EXPECT_EQ(Text(*beside), "beside the program");

  base::testkit::TempDir dir;
  // Same name, different text: the content tells which directory was used.
  Write(dir / name, "in the cert dir");
  setenv("vorn.location.cert", dir.path().c_str(), 1);
  auto located = ReadCert(name);
  auto absolute = ReadCert((dir / name).string());
  unsetenv("vorn.location.cert");
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(Text(*located), "in the cert dir");
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(Text(*absolute), "in the cert dir");
}

TEST(FileReaderHook, ReplacedHookServesReads) {
  std::string asked;
  SetNewFileReader([&asked](const std::string& path) -> base::Result<std::unique_ptr<FileReader>> {
    asked = path;
    return base::Fail("no files here");
  });
  auto r = ReadFile("/any");
  // The lambda refers to the local `asked`, so it must not stay in the hook after this test.
  SetNewFileReader(nullptr);
  EXPECT_EQ(asked, "/any");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no files here");
}

}  // namespace
}  // namespace vorn::filesystem
