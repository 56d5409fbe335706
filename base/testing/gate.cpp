// Linked into every test binary: a test that lets a task group go with tasks still running
// fails, and the process's own tasks are closed after each test, as the process closes them
// at exit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/task.h"

namespace {

void ReportLeak(const base::GroupLeak& leak) {
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
    ADD_FAILURE() << leak.Text();
    return;
  }
  std::fprintf(stderr, "%s\n", leak.Text().c_str());
  std::abort();
}

class CloseProcessTasks final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo&) override {
    auto group = base::TakeProcessTasks();
    if (!group) return;
    auto r = group->CloseBlocking(std::chrono::seconds(5));
    if (!r) ADD_FAILURE() << "the process's tasks did not end after the test: " << r.error().Text();
  }
};

const bool kInstalled = [] {
  base::SetGroupLeakHook(&ReportLeak);
  ::testing::UnitTest::GetInstance()->listeners().Append(new CloseProcessTasks());
  return true;
}();

}  // namespace
