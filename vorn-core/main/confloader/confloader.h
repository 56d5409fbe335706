// The hook through which a configuration file would be loaded. Nothing installs one: the
// core's configuration is built in memory.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "vorn-core/common/platform/filesystem/filesystem.h"

namespace vorn::confloader {

using ConfigFileLoader = std::function<base::Result<std::unique_ptr<filesystem::FileReader>>(const std::string& file)>;

// Installs the loader (before the core starts).
void SetConfigLoader(ConfigFileLoader loader);
// The installed loader's result; without one, logs at Info and gives standard input (which
// its Close leaves open).
base::Result<std::unique_ptr<filesystem::FileReader>> LoadConfig(const std::string& file);

}  // namespace vorn::confloader
