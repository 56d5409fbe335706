// Environment settings of the core, read under their dotted name ("vorn.pipe.buffer.size")
// or an upper-case alternative ("VORN_PIPE_BUFFER_SIZE"), and the location of certificate
// files.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vorn::platform {

struct EnvFlag {
  std::string Name;
  std::string AltName;

  // The variable of the dotted name when it exists (also when empty); else the alternative
  // one when it exists; else `default_value()`.
  std::string GetValue(const std::function<std::string()>& default_value) const;
  // The value read as a decimal 32-bit signed integer; the default when the setting is
  // absent, empty or not such a number.
  int32_t GetValueAsInt(int32_t default_value) const;
};

// The flag with `name` and, as alternative, NormalizeEnvName(name).
EnvFlag NewEnvFlag(std::string name);
// White space trimmed at both ends, upper-cased, "." replaced by "_".
std::string NormalizeEnvName(std::string_view name);

// The directory of the running program, or empty text when it cannot be found.
std::string ProgramDir();
// `file` inside the directory of vorn.location.cert (default: the program's directory).
std::string GetCertLocation(std::string_view file);

}  // namespace vorn::platform
