// The data directory's access check: a fresh directory beside the data directory is opened
// with the very operation that protects the data directory, its access list is read back
// from the file system and judged, and the directory is removed again.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "base/error.h"
#include "platform/win/acl/acl.h"

namespace tov::service {

struct StoreACLOptions {
  // Where the test directory goes: the data directory's parent when empty.
  std::filesystem::path parent;
  // The system's backend when null.
  platform::win::FileSecurity* fs = nullptr;
  // Where the clean-up's warnings go: standard output when null.
  std::ostream* out = nullptr;
  // The number in the test directory's name: this process's id when 0.
  int pid = 0;
};

// "TovNet-acltest-<pid>" in the parent.
std::filesystem::path aclTestDir(const StoreACLOptions& opts);

// A text on success; an error naming what let others in otherwise.
base::Result<std::string> checkStoreACL();
base::Result<std::string> checkStoreACL(const StoreACLOptions& opts);

// Drops the protected list of `path` before it is removed; a missing path is no error.
base::Result<void> unprotectDir(const std::filesystem::path& path, platform::win::FileSecurity& fs);

}  // namespace tov::service
