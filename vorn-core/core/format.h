// The configuration formats a core Config can be read from: a registry by name and by file
// extension, and the one format of the core itself, "Protobuf" (extension "pb"). Nothing in
// the service reads a configuration file; the core's configuration is built in memory.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "vorn-core/common/platform/filesystem/filesystem.h"
#include "vorn-core/core/config.pb.h"

namespace vorn::core {

// Turns an input into a core Config. The inputs a loader takes: a reader
// (std::shared_ptr<filesystem::FileReader>) whose bytes it reads to the end, or a list of
// file names (std::vector<std::string>). Loaders block: call them off the event loop.
using ConfigLoader = std::function<base::Result<std::shared_ptr<Config>>(const std::any& input)>;

struct ConfigFormat {
  std::string Name;
  std::vector<std::string> Extension;
  ConfigLoader Loader;
};

// Keeps the format by its lower-cased name and by each of its lower-cased extensions. A
// name that is taken fails with "<name> already registered."; an extension that is taken
// with "<extension> already registered to <other format's name>" (the name stays
// registered, and so do the extensions before it).
base::Result<void> RegisterConfigLoader(ConfigFormat format);
// The registered format of that name or extension (any case), or none.
std::shared_ptr<const ConfigFormat> ConfigFormatByName(const std::string& name);
std::shared_ptr<const ConfigFormat> ConfigFormatByExtension(const std::string& ext);

// Registers "Protobuf"; a refusal stops the program. Safe to call more than once.
void RegisterAll();

}  // namespace vorn::core
