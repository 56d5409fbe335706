/*
 * Runs the fallback first and an installed loader second within one test, because the loader is
 * process-wide state and the first half needs it empty.
 */
#include "vorn-core/main/confloader/confloader.h"

#include <gtest/gtest.h>

#include <mutex>

#include "vorn-core/common/log/testutil.h"

namespace vorn::confloader {
namespace {

TEST(LoadConfig, WithoutALoaderReadsStandardInput) {
  log::testing::LogCapture cap;
  auto r = LoadConfig("config.pb");
  cap.Stop();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->Close().has_value());
  EXPECT_EQ(cap.Lines(),
            std::vector<std::string>{"[Info] main/confloader: external config module not loaded, reading from stdin"});

  std::string asked;
  SetConfigLoader([&asked](const std::string& f) -> base::Result<std::unique_ptr<filesystem::FileReader>> {
    asked = f;
    return base::Fail("no such config");
  });
  auto l = LoadConfig("x.pb");
  // An empty function brings the fallback back. The lambda refers to the local `asked`, so it must
  // not stay installed after this test.
  SetConfigLoader(nullptr);
  EXPECT_EQ(asked, "x.pb");
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Text(), "no such config");
}

}  // namespace
}  // namespace vorn::confloader
