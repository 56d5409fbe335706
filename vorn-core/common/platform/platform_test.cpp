/*
 * Checks how settings are named, looked up and parsed, and which directory certificate paths get.
 * Variables set through Env are removed when it goes out of scope, so later tests start without
 * them.
 */
#include "vorn-core/common/platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace vorn::platform {
namespace {

// Sets and clears variables for one test.
class Env {
 public:
  // Removes the variables and does not restore earlier values; a name set twice is simply unset
  // twice.
  ~Env() {
    for (const auto& n : names_) unsetenv(n.c_str());
  }
  void Set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }

 private:
  std::vector<std::string> names_;
};

TEST(EnvFlag, Names) {
  EXPECT_EQ(NormalizeEnvName("vorn.pipe.buffer.size"), "VORN_PIPE_BUFFER_SIZE");
  EXPECT_EQ(NormalizeEnvName("  a.b  "), "A_B");
  EXPECT_EQ(NormalizeEnvName("\ta.b\n"), "A_B");
  auto f = NewEnvFlag("vorn.test.flag");
  EXPECT_EQ(f.Name, "vorn.test.flag");
  EXPECT_EQ(f.AltName, "VORN_TEST_FLAG");
}

TEST(EnvFlag, DottedNameWinsAndEmptyIsAValue) {
  Env env;
  auto f = NewEnvFlag("vorn.test.flag");
  auto dflt = [] { return std::string("default"); };
  // The steps go from the weakest source to the strongest without clearing any, so each result
  // shows one source overriding the last.
  EXPECT_EQ(f.GetValue(dflt), "default");
  env.Set("VORN_TEST_FLAG", "upper");
  EXPECT_EQ(f.GetValue(dflt), "upper");
  env.Set("vorn.test.flag", "dotted");
  EXPECT_EQ(f.GetValue(dflt), "dotted");
  env.Set("vorn.test.flag", "");
  EXPECT_EQ(f.GetValue(dflt), "");
  EXPECT_EQ(f.GetValueAsInt(-17), -17);

  // An empty alternative name is skipped, leaving only the default.
  EnvFlag no_alt{"vorn.test.other", ""};
  EXPECT_EQ(no_alt.GetValue(dflt), "default");
}

TEST(EnvFlag, IntegerValues) {
  struct Case {
    const char* value;
    int32_t want;
  };
  // The default -17 stands for "refused". The rows include both sides of the upper limit:
  // 2147483647 is read, 2147483648 is not.
  const Case cases[] = {
      {"2", 2},
      {"-3", -3},
      {"+4", 4},
      {"0", 0},
      {"abc", -17},
      {"", -17},
      {" 5", -17},
      {"5 ", -17},
      {"1.5", -17},
      {"+-1", -17},
      {"0x10", -17},
      {"2147483647", 2147483647},
      {"2147483648", -17},
      {"-2147483649", -17},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so the variable is gone again by the check after the loop.
    Env env;
    env.Set("vorn.test.int", c.value);
    EXPECT_EQ(NewEnvFlag("vorn.test.int").GetValueAsInt(-17), c.want) << '"' << c.value << '"';
  }
  EXPECT_EQ(NewEnvFlag("vorn.test.int").GetValueAsInt(-17), -17);
}

TEST(CertLocation, SettingOrProgramDirectory) {
  Env env;
  const std::string dir = ProgramDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir)));
  EXPECT_EQ(GetCertLocation("ocsp.der"), (std::filesystem::path(dir) / "ocsp.der").string());
  env.Set("VORN_LOCATION_CERT", "/etc/certs");
  EXPECT_EQ(GetCertLocation("ocsp.der"), "/etc/certs/ocsp.der");
  // The dotted name wins although the upper-case one is still set. The path is normalized as text,
  // so "/srv/c/" with "sub/../ocsp.der" needs no directory "sub".
  env.Set("vorn.location.cert", "/srv/c/");
  EXPECT_EQ(GetCertLocation("sub/../ocsp.der"), "/srv/c/ocsp.der");
}

}  // namespace
}  // namespace vorn::platform
