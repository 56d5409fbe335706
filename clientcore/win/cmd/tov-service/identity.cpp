/*
 * Reads the machine's id, model and system version from the registry it is handed, and finds the
 * running executable through /proc. The id and the executable path report errors, while the model
 * and version fall back to empty or default text.
 */
#include "clientcore/win/cmd/tov-service/identity.h"

#include <charconv>
#include <filesystem>

#include "base/text.h"
#include "clientcore/shared/gw/reasons.h"

namespace tov::service {

base::Result<std::string> machineID(platform::win::Registry& reg) {
  auto v = reg.GetString(R"(SOFTWARE\Microsoft\Cryptography)", "MachineGuid");
  if (!v) return base::Fail(v.error());
  std::string id(base::TrimSpace(*v));
  // A blank value has to fail, or every such machine would share the id "win-".
  if (id.empty()) return base::Fail("MachineGuid 是空的");
  return "win-" + id;
}

std::string machineModel(platform::win::Registry& reg) {
  const char* key = R"(HARDWARE\DESCRIPTION\System\BIOS)";
  if (!reg.KeyExists(key)) return "";
  auto read = [&](const char* name) { return reg.GetString(key, name).value_or(""); };
  return gw::WindowsModelName(read("SystemManufacturer"), read("SystemFamily"), read("SystemProductName"));
}

std::string windowsVersion(platform::win::Registry& reg) {
  const char* key = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";
  if (!reg.KeyExists(key)) return "";
  std::string build(base::TrimSpace(reg.GetString(key, "CurrentBuild").value_or("")));
  std::string display(base::TrimSpace(reg.GetString(key, "DisplayVersion").value_or("")));
  long n = 0;
  auto [ptr, ec] = std::from_chars(build.data(), build.data() + build.size(), n);
  // from_chars stops at the first character that does not fit, so "22631x" would yield 22631; the
  // pointer test accepts only a text that is a number to its end.
  bool whole = ec == std::errc() && ptr == build.data() + build.size() && !build.empty();
  std::string out = whole && n >= 22000 ? "Windows 11" : "Windows 10";
  if (!display.empty()) out += " " + display;
  if (!build.empty()) out += "（" + build + "）";
  return out;
}

base::Result<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Error::FromCode(ec));
  return p.string();
}

std::vector<std::string> selfPaths() {
  auto exe = executablePath();
  if (!exe) return {};
  return {*exe, (std::filesystem::path(*exe).parent_path() / "tovnet.exe").string()};
}

}  // namespace tov::service
