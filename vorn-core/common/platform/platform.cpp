/*
 * Looks up settings in the process environment and builds certificate paths from them. NewEnvFlag
 * pairs a name with its normalized form, GetValue tries the two in that order, and GetCertLocation
 * uses it with ProgramDir as the fallback. Nothing is cached, so each call sees the current
 * environment.
 */
#include "vorn-core/common/platform/platform.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "base/text.h"

namespace vorn::platform {

std::string EnvFlag::GetValue(const std::function<std::string()>& default_value) const {
  if (const char* v = std::getenv(Name.c_str())) return v;
  if (!AltName.empty()) {
    if (const char* v = std::getenv(AltName.c_str())) return v;
  }
  return default_value ? default_value() : std::string();
}

int32_t EnvFlag::GetValueAsInt(int32_t default_value) const {
  bool defaulted = false;
  const std::string s = GetValue([&defaulted] {
    defaulted = true;
    return std::string();
  });
  if (defaulted) return default_value;
  std::string_view text = s;
  // from_chars takes a minus but no plus, so the plus is removed here; without the second test
  // "+-1" would read as -1.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return default_value;
  }
  int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // Both tests are needed: "2147483648" sets ec, while "5 " parses but stops before the space.
  if (ec != std::errc() || end != text.data() + text.size()) return default_value;
  return v;
}

EnvFlag NewEnvFlag(std::string name) {
  EnvFlag f;
  // Must come before the move below, which empties `name`.
  f.AltName = NormalizeEnvName(name);
  f.Name = std::move(name);
  return f;
}

std::string NormalizeEnvName(std::string_view name) {
  std::string out = base::AsciiUpper(base::TrimSpace(name));
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

std::string ProgramDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path().string();
}

std::string GetCertLocation(std::string_view file) {
  const std::string dir = NewEnvFlag("vorn.location.cert").GetValue(ProgramDir);
  // Without a directory the name stays relative to the working directory.
  if (dir.empty()) return std::filesystem::path(file).lexically_normal().string();
  return (std::filesystem::path(dir) / std::filesystem::path(file)).lexically_normal().string();
}

}  // namespace vorn::platform
