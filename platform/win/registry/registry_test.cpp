/*
 * Checks the registry through its public interface, running the same cases on both stores; a bool
 * parameter picks the file store (true) or the memory store (false). SetUp gives each case an
 * empty registry, and TearDown removes the file store's directory. A separate test seeds a memory
 * registry from a small machine tree built under the temporary directory and reads the values
 * back.
 */
#include "platform/win/registry/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace platform::win {
namespace {

// Both backends must behave alike.
class RegistryTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      // The process id keeps runs at the same time apart; a directory left by an earlier run with
      // the same id is cleared next.
      dir_ = std::filesystem::temp_directory_path() / ("regtest-" + std::to_string(::getpid()));
      std::filesystem::remove_all(dir_);
      reg_ = NewFileRegistry(dir_);
    } else {
      reg_ = NewMemoryRegistry();
    }
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Stays empty with the memory store, which is how the cases tell the two stores apart.
  std::filesystem::path dir_;
  std::shared_ptr<Registry> reg_;
};

TEST_P(RegistryTest, ValuesRoundTripByType) {
  const std::string k = R"(SYSTEM\Dns\{546f}\x)";
  EXPECT_FALSE(reg_->KeyExists(k));
  // A setter must not create the key on its own.
  auto missing = reg_->SetString(k, "a", "b");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  ASSERT_TRUE(reg_->CreateKey(k));
  ASSERT_TRUE(reg_->SetString(k, "Name", "1.1.1.1"));
  ASSERT_TRUE(reg_->SetExpandString(k, "Msg", "%SystemRoot%\\x.exe"));
  ASSERT_TRUE(reg_->SetMultiString(k, "Names", {".", "b"}));
  // The largest 32-bit value shows that the number passes through text without a signed
  // conversion.
  ASSERT_TRUE(reg_->SetDword(k, "Version", 4294967295u));
  // The slash exercises the file name escaping, and the empty string a value whose file holds
  // nothing after the type line.
  ASSERT_TRUE(reg_->SetString(k, "a/b", ""));
  EXPECT_EQ(*reg_->GetString(k, "Name"), "1.1.1.1");
  EXPECT_EQ(*reg_->GetString(k, "Msg"), "%SystemRoot%\\x.exe");
  EXPECT_EQ(*reg_->GetMultiString(k, "Names"), (std::vector<std::string>{".", "b"}));
  EXPECT_EQ(*reg_->GetDword(k, "Version"), 4294967295u);
  EXPECT_EQ(*reg_->GetString(k, "a/b"), "");
  EXPECT_FALSE(reg_->GetDword(k, "Name"));
  auto none = reg_->GetString(k, "Other");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNotFound(none.error()));
  // Every account may read the machine's values.
  if (!dir_.empty()) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      // Directories need execute bits and get their mode from the umask, so only the value files
      // are compared with 0644.
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(e.status().permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                    std::filesystem::perms::group_read | std::filesystem::perms::others_read)
          << e.path();
    }
  }
}

TEST_P(RegistryTest, DeleteTreeAndSubkeys) {
  ASSERT_TRUE(reg_->CreateKey(R"(A\B\C)"));
  // "A" exists although only the full path was asked for.
  EXPECT_TRUE(*reg_->HasSubkeys("A"));
  EXPECT_FALSE(*reg_->HasSubkeys(R"(A\B\C)"));
  EXPECT_TRUE(IsNotFound(reg_->HasSubkeys("Z").error()));
  // Deleting the middle key must take "C" along and leave the parent "A".
  ASSERT_TRUE(reg_->DeleteTree(R"(A\B)"));
  EXPECT_FALSE(reg_->KeyExists(R"(A\B\C)"));
  EXPECT_TRUE(reg_->KeyExists("A"));
  EXPECT_FALSE(*reg_->HasSubkeys("A"));
  auto again = reg_->DeleteTree(R"(A\B)");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsNotFound(again.error()));
  // A path cannot climb out of the hive.
  ASSERT_TRUE(reg_->CreateKey(R"(..\..\X)"));
  // Both ".." parts are dropped, which leaves "X" directly under the hive.
  EXPECT_TRUE(reg_->KeyExists("X"));
}

TEST(SeedTest, MachineValuesFromTheMachineOnlyWhenMissing) {
  auto root = std::filesystem::temp_directory_path() / ("seed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "etc");
  std::filesystem::create_directories(root / "sys/class/dmi/id");
  auto put = [&](const char* rel, const char* text) {
    FILE* f = std::fopen((root / rel).c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
  };
  put("etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  put("sys/class/dmi/id/sys_vendor", "LENOVO\n");
  // No product_family file is written, so SystemFamily is expected as an empty value beside the
  // two known ones.
  put("sys/class/dmi/id/product_name", "20XW\n");
  auto reg = NewMemoryRegistry();
  SeedMachineValues(*reg, root);
  EXPECT_EQ(*reg->GetString(R"(SOFTWARE\Microsoft\Cryptography)", "MachineGuid"),
            "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
  EXPECT_EQ(*reg->GetString(R"(HARDWARE\DESCRIPTION\System\BIOS)", "SystemManufacturer"), "LENOVO");
  EXPECT_EQ(*reg->GetString(R"(HARDWARE\DESCRIPTION\System\BIOS)", "SystemFamily"), "");
  EXPECT_EQ(*reg->GetString(R"(HARDWARE\DESCRIPTION\System\BIOS)", "SystemProductName"), "20XW");
  // A value already there is kept; a machine id that is not one is not used.
  ASSERT_TRUE(reg->SetString(R"(SOFTWARE\Microsoft\Cryptography)", "MachineGuid", "kept"));
  // "kept" is no GUID, yet the second run must leave it: any readable string counts as present.
  SeedMachineValues(*reg, root);
  EXPECT_EQ(*reg->GetString(R"(SOFTWARE\Microsoft\Cryptography)", "MachineGuid"), "kept");
  put("etc/machine-id", "nonsense");
  // A new registry is needed, because the first one already has a MachineGuid and would not look
  // at the id.
  auto fresh = NewMemoryRegistry();
  SeedMachineValues(*fresh, root);
  EXPECT_FALSE(fresh->GetString(R"(SOFTWARE\Microsoft\Cryptography)", "MachineGuid"));
  std::filesystem::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Backends, RegistryTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Files" : "Memory"; });

}  // namespace
}  // namespace platform::win
