/*
 * Keeps one process-wide loader function and sends each load through it, falling back to standard
 * input while that function is empty.
 */
#include "vorn-core/main/confloader/confloader.h"

#include <unistd.h>

#include "vorn-core/common/errors/errors.h"

namespace vorn::confloader {
namespace {

ConfigFileLoader& Loader() {
  // Allocated once and never freed, so it stays usable while other static objects are being
  // destroyed.
  static ConfigFileLoader* l = new ConfigFileLoader;
  return *l;
}

}  // namespace

void SetConfigLoader(ConfigFileLoader loader) { Loader() = std::move(loader); }

base::Result<std::unique_ptr<filesystem::FileReader>> LoadConfig(const std::string& file) {
  if (const auto& l = Loader()) return l(file);
  errors::LogInfo(base::Context(), "external config module not loaded, reading from stdin");
  return filesystem::NewFdReader(STDIN_FILENO, false);
}

}  // namespace vorn::confloader
