/*
 * Reads version texts and numeric codes and answers the update questions put to the bootstrap
 * record. Parts splits a text into three integers, from which versionCode forms one number and
 * versionParts a Version, while codeParts splits a code back into the same form. newer and
 * mustUpdate compare Versions, not sums, and ignore a code that is unreadable or not positive.
 */
#include "clientcore/shared/coord/versions.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "base/text.h"

namespace tov::coord {

namespace {

// A decimal integer with nothing else around it (after trimming).
bool ReadInt(std::string_view s, int64_t& out) {
  s = base::TrimSpace(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed: "4rc" stores 4 in out but still returns false, so callers
  // must not use out after a failure.
  return ec == std::errc() && p == s.data() + s.size();
}

std::string ConfigValue(const gw::Bootstrap* b, const char* key) {
  auto it = b->config.find(key);
  return it == b->config.end() ? "" : std::string(base::TrimSpace(it->second));
}

// The first three parts of a version text, each read as versionCode reads it.
std::array<int64_t, 3> Parts(std::string_view text) {
  text = base::TrimSpace(text);
  std::array<int64_t, 3> parts{};
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t dot = text.find('.');
    // A fresh v for each part keeps a half-read number out of the result: "1.4rc.3" gives {1, 0,
    // 3}.
    int64_t v = 0;
    if (ReadInt(text.substr(0, dot), v)) parts[i] = v;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

uint32_t Clamp(int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX)); }

}  // namespace

int64_t versionCode(std::string_view text) {
  auto p = Parts(text);
  // Parts have no upper bound: a sum beyond the integer range saturates.
  const __int128 code = static_cast<__int128>(p[0]) * 10000 + static_cast<__int128>(p[1]) * 100 + p[2];
  return code > INT64_MAX ? INT64_MAX : static_cast<int64_t>(code);
}

updater::Version versionParts(std::string_view text) {
  auto p = Parts(text);
  return updater::Version{Clamp(p[0]), Clamp(p[1]), Clamp(p[2])};
}

// For example 422 gives 0, 4 and 22, and 10203 gives 1, 2 and 3. Only the first part can exceed
// 99.
updater::Version codeParts(int64_t code) {
  return updater::Version{Clamp(code / 10000), Clamp(code / 100 % 100), Clamp(code % 100)};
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
  // Without "?" or "#" the find gives npos and substr keeps the whole text.
  u = u.substr(0, u.find_first_of("?#"));
  for (auto k : *kinds) {
    if (std::string_view(u).ends_with(k)) return true;
  }
  return false;
}

bool newer(std::string_view current, std::string_view latest_name, std::string_view latest_code) {
  int64_t code = 0;
  // A usable code decides alone, even when the name differs; the name is consulted only without
  // one, and then just for being different.
  if (ReadInt(latest_code, code) && code > 0) return versionParts(current) < codeParts(code);
  if (!latest_name.empty()) return latest_name != current;
  return false;
}

bool mustUpdate(const gw::Bootstrap* b, std::string_view current) {
  if (b == nullptr) return false;
  if (!ArtifactFor("windows", ConfigValue(b, "update_url"))) return false;
  int64_t min = 0;
  if (!ReadInt(ConfigValue(b, "min_version_code"), min) || min <= 0) return false;
  // A running version that reads as 0, such as "dev", is never forced to update.
  return versionCode(current) > 0 && versionParts(current) < codeParts(min);
}

}  // namespace tov::coord
