// Every fuzz target's seed corpus under the normal build's sanitizers: each input runs to
// its end without a report, a crash or a broken rule. The libFuzzer runs (fuzz_* entries)
// explore from the same inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/replay.h"

namespace tests::fuzz {
namespace {

class Replay : public ::testing::TestWithParam<ReplayTarget> {};

TEST_P(Replay, SeedCorpus) {
  const ReplayTarget& t = GetParam();
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(t.corpus)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no seed inputs in " << t.corpus;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    // A broken rule aborts the test: the last input named is the one that broke it.
    std::fprintf(stderr, "%s\n", f.c_str());
    std::ifstream in(f, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(t.run(bytes.data(), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(ReplayTargets()),
                         [](const ::testing::TestParamInfo<ReplayTarget>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tests::fuzz
