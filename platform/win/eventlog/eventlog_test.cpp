/*
 * Takes a file-backed event log through one source's life in a temporary directory: opening before
 * installation, installing twice, reporting events, removing twice, and trying a name that points
 * outside the root.
 */
#include "platform/win/eventlog/eventlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/file.h"

namespace platform::win {
namespace {

TEST(FileEventLogTest, SourcesAndAppendOnlyLines) {
  // The process id keeps parallel runs apart, and the removal clears leftovers of an earlier run
  // with the same id, which could otherwise let the first Open succeed.
  auto dir = std::filesystem::temp_directory_path() / ("evtest-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto log = NewFileEventLog(dir);
  EXPECT_FALSE(log->Open("Svc"));
  ASSERT_TRUE(log->InstallSource("Svc", "%SystemRoot%\\System32\\EventCreate.exe", 7));
  auto again = log->InstallSource("Svc", "x", 7);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("already exists"), std::string::npos);
  // The second round opens the source again; if opening truncated the log, two lines would remain
  // instead of four.
  for (int round = 0; round < 2; ++round) {
    auto src = log->Open("Svc");
    ASSERT_TRUE(src) << src.error().Text();
    ASSERT_TRUE((*src)->Info(1, "服务已启动\n第二行"));
    ASSERT_TRUE((*src)->Error(1, "服务退出：x"));
  }
  auto text = base::ReadFile(dir / "Svc.log");
  ASSERT_TRUE(text);
  // Two opens, four events, nothing truncated, one line each.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 4);
  EXPECT_NE(text->find("information 1 服务已启动\\n第二行"), std::string::npos);
  EXPECT_NE(text->find("error 1 服务退出：x"), std::string::npos);
  ASSERT_TRUE(log->RemoveSource("Svc"));
  auto gone = log->RemoveSource("Svc");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Text().find("not exist"), std::string::npos);
  EXPECT_FALSE(log->InstallSource("../x", "m", 7));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform::win
