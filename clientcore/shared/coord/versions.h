// Version texts and installer addresses, as the update rules of the bootstrap record use
// them.
#pragma once

#include <cstdint>
#include <string_view>

#include "clientcore/shared/gw/api.h"
#include "clientcore/shared/updater/updater.h"

namespace tov::coord {

// "X.Y.Z" as X × 10000 + Y × 100 + Z; missing or unreadable parts count 0, further parts
// are ignored, no part has an upper bound.
int64_t versionCode(std::string_view text);
// The same three parts as a version, and a code X × 10000 + Y × 100 + Z split back into its
// parts: versions and codes are compared part by part, so that 0.4.150 is older than 0.5.0.
updater::Version versionParts(std::string_view text);
updater::Version codeParts(int64_t code);
// The address names an installer for the system ("windows": ".exe" or ".msi", "darwin":
// ".dmg" or ".pkg", "android": ".apk"), looking at the path before any "?" or "#".
bool ArtifactFor(std::string_view system, std::string_view url);
// A newer version than `current` exists.
bool newer(std::string_view current, std::string_view latest_name, std::string_view latest_code);
// The running version is below the record's minimum ("min_version_code") while the record
// offers a Windows installer.
bool mustUpdate(const gw::Bootstrap* b, std::string_view current);

}  // namespace tov::coord
