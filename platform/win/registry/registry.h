// The registry of the local machine, as far as the service uses it: keys by their path
// under HKEY_LOCAL_MACHINE ("SOFTWARE\Microsoft\Cryptography"), string, expandable string,
// multi-string and 32-bit values, key deletion with everything below, and a test for
// subkeys.
//
// The file backend keeps every key as a directory under <root>/HKLM, the path's parts
// ("\"-separated, case kept) as directory names, and every value as a file in it whose first
// line names the type ("REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ", "REG_DWORD") and whose rest
// is the data (a multi-string one entry per line, a number in decimal). As the machine's keys
// on Windows, every account may read them and only the system account and the
// administrators change them (values are files of mode 0644). The memory backend
// serves unit tests.
//
// Missing keys and values fail with the system error "file not found" (code 2, also
// std::errc::no_such_file_or_directory), as the platform reports them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform::win {

inline constexpr int kErrorFileNotFound = 2;

// Whether an error is the registry's "not found".
bool IsNotFound(const base::Error& e);

class Registry {
 public:
  virtual ~Registry() = default;
  // Creates the key (and its parents) when missing.
  virtual base::Result<void> CreateKey(const std::string& key) = 0;
  virtual bool KeyExists(const std::string& key) = 0;
  // Deletes the key with its values and subkeys; a missing key fails with "not found".
  virtual base::Result<void> DeleteTree(const std::string& key) = 0;
  // Whether the key has at least one subkey; a missing key fails with "not found".
  virtual base::Result<bool> HasSubkeys(const std::string& key) = 0;

  virtual base::Result<void> SetString(const std::string& key, const std::string& name, const std::string& value) = 0;
  virtual base::Result<void> SetExpandString(const std::string& key, const std::string& name,
                                             const std::string& value) = 0;
  virtual base::Result<void> SetMultiString(const std::string& key, const std::string& name,
                                            const std::vector<std::string>& value) = 0;
  virtual base::Result<void> SetDword(const std::string& key, const std::string& name, uint32_t value) = 0;

  // A string or expandable string value (not expanded).
  virtual base::Result<std::string> GetString(const std::string& key, const std::string& name) = 0;
  virtual base::Result<uint32_t> GetDword(const std::string& key, const std::string& name) = 0;
  virtual base::Result<std::vector<std::string>> GetMultiString(const std::string& key, const std::string& name) = 0;
};

std::shared_ptr<Registry> NewFileRegistry(std::filesystem::path root);
std::shared_ptr<Registry> NewMemoryRegistry();
// The machine's registry: the file backend on StateDir()/registry. The values the system
// itself keeps are filled in once from this machine where they are missing: MachineGuid
// (SOFTWARE\Microsoft\Cryptography) from /etc/machine-id in the 8-4-4-4-12 form, and the
// BIOS strings (HARDWARE\DESCRIPTION\System\BIOS) from /sys/class/dmi/id.
std::shared_ptr<Registry> SystemRegistry();
// The filling step on any registry, from files under `root` ("/" for this machine).
void SeedMachineValues(Registry& reg, const std::filesystem::path& root);

}  // namespace platform::win
