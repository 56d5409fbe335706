/*
 * Checks which client and version the names select, and that the random choices stay fixed within
 * one process. The drawn entry can differ from run to run, so the second test compares repeated
 * look-ups with the first one and with the pool instead of with a fixed value.
 */
#include "vorn-core/transport/internet/tls/fingerprint.h"

#include <gtest/gtest.h>

namespace vorn::transport::internet::tls {
namespace {

TEST(GetFingerprint, NameRules) {
  struct Case {
    const char* name;
    // The expected client and version; nullopt means the name must select nothing.
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"", {{"Chrome", "auto"}}},
      {"chrome", {{"Chrome", "auto"}}},
      {"Chrome", std::nullopt},  // names are matched with case
      {"unsafe", std::nullopt},
      {"no-such-browser", std::nullopt},
      {"firefox", {{"Firefox", "auto"}}},
      {"android", {{"Android", "11"}}},
      {"hellochrome_106_shuffle", {{"Chrome", "106_shuffle"}}},
      {"helloios_11_1", {{"iOS", "111"}}},
      {"hellochrome_114_padding_psk_shuf", {{"Chrome", "114_PSK"}}},
      {"hellorandomized", {{"Randomized", "0"}}},
      {"hellodefault", {{"Default", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fp = GetFingerprint(c.name);
    ASSERT_EQ(fp.has_value(), c.want.has_value());
    // Both sides are known to be empty here, and the checks below would dereference them.
    if (!fp) continue;
    EXPECT_EQ(fp->client, c.want->first);
    EXPECT_EQ(fp->version, c.want->second);
    // Every fingerprint a name gives has a description.
    EXPECT_TRUE(platform::tls::HelloSpecFor(*fp).has_value());
  }
  // This name gives the bare table entry, while "randomized" carries a seed drawn for the process.
  EXPECT_FALSE(GetFingerprint("hellorandomized")->seed.has_value());
}

TEST(GetFingerprint, ChoicesHoldForTheRun) {
  auto random = GetFingerprint("random");
  ASSERT_TRUE(random.has_value());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GetFingerprint("random"), random);
  // One of the pool's entries.
  bool in_pool = false;
  // This list repeats the names of the pool. An entry added only to the pool would make the test
  // fail just in those runs that draw it.
  for (const char* n : {"hellofirefox_99", "hellofirefox_102", "hellofirefox_105", "hellofirefox_120", "hellochrome_83",
                        "hellochrome_87", "hellochrome_96", "hellochrome_100", "hellochrome_102",
                        "hellochrome_106_shuffle", "hellochrome_120", "hellochrome_131", "helloios_13", "helloios_14",
                        "helloedge_85", "helloedge_106", "hellosafari_16_0", "hello360_11_0", "helloqq_11_1"}) {
    in_pool |= GetFingerprint(n) == random;
  }
  EXPECT_TRUE(in_pool);

  for (const char* n : {"randomized", "randomizednoalpn"}) {
    SCOPED_TRACE(n);
    auto fp = GetFingerprint(n);
    ASSERT_TRUE(fp.has_value());
    ASSERT_TRUE(fp->seed.has_value());
    EXPECT_EQ(GetFingerprint(n), fp);
    EXPECT_EQ(fp->weights.tls13_max, 1);
    EXPECT_EQ(fp->weights.p256_first_share, 0);
  }
  EXPECT_EQ(GetFingerprint("randomized")->client, "RandomizedALPN");
  EXPECT_EQ(GetFingerprint("randomizednoalpn")->client, "RandomizedNoALPN");
  // The seeds come from separate 64-bit draws, so a chance match is too unlikely to matter.
  EXPECT_NE(GetFingerprint("randomized")->seed, GetFingerprint("randomizednoalpn")->seed);
}

}  // namespace
}  // namespace vorn::transport::internet::tls
