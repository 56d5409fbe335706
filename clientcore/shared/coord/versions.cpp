#include "clientcore/shared/coord/versions.h"

#include <charconv>
#include <vector>

#include "base/text.h"

namespace tov::coord {

namespace {

// A decimal integer with nothing else around it (after trimming).
bool ReadInt(std::string_view s, int64_t& out) {
  s = base::TrimSpace(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string ConfigValue(const gw::Bootstrap* b, const char* key) {
  auto it = b->config.find(key);
  return it == b->config.end() ? "" : std::string(base::TrimSpace(it->second));
}

}  // namespace

int64_t versionCode(std::string_view text) {
  text = base::TrimSpace(text);
  int64_t weights[3] = {10000, 100, 1};
  int64_t code = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    int64_t v = 0;
    if (ReadInt(part, v)) code += v * weights[i];
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return code;
}

bool ArtifactFor(std::string_view system, std::string_view url) {
  static const std::vector<std::string_view> kWindows = {".exe", ".msi"}, kDarwin = {".dmg", ".pkg"},
                                             kAndroid = {".apk"};
  const std::vector<std::string_view>* kinds = nullptr;
  if (system == "windows") {
    kinds = &kWindows;
  } else if (system == "darwin") {
    kinds = &kDarwin;
  } else if (system == "android") {
    kinds = &kAndroid;
  } else {
    return false;
  }
  std::string u = base::AsciiLower(base::TrimSpace(url));
  if (u.empty()) return false;
  u = u.substr(0, u.find_first_of("?#"));
  for (auto k : *kinds) {
    if (std::string_view(u).ends_with(k)) return true;
  }
  return false;
}

bool newer(std::string_view current, std::string_view latest_name, std::string_view latest_code) {
  int64_t code = 0;
  if (ReadInt(latest_code, code) && code > 0) return versionCode(current) < code;
  if (!latest_name.empty()) return latest_name != current;
  return false;
}

bool mustUpdate(const gw::Bootstrap* b, std::string_view current) {
  if (b == nullptr) return false;
  if (!ArtifactFor("windows", ConfigValue(b, "update_url"))) return false;
  int64_t min = 0;
  if (!ReadInt(ConfigValue(b, "min_version_code"), min) || min <= 0) return false;
  int64_t cur = versionCode(current);
  return cur > 0 && cur < min;
}

}  // namespace tov::coord
