// The cached domain-list file: named lists, each a serialised perfect-hash group and/or the
// names of the lists it includes, and a host table. Written elsewhere; read here.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vorn-core/common/strmatcher/strmatcher.h"

namespace vorn::strmatcher {

struct GeoSiteFile {
  // List name to the serialised group of that list.
  std::map<std::string, std::string> Sites;
  // List name to the names of the lists it includes.
  std::map<std::string, std::vector<std::string>> Deps;
  // Domain to its host entries.
  std::map<std::string, std::vector<std::string>> Hosts;
};

// The file's bytes for a record (tests and tools make files with it).
std::string EncodeGeoSiteFile(const GeoSiteFile& file);
base::Result<GeoSiteFile> DecodeGeoSiteFile(std::span<const uint8_t> data);

// The matcher of the list `name` with its dependencies, from the whole file's bytes: one
// matcher as it is, several as a list of groups in the order gathered. Errors: the decoding
// error, "cyclic dependency" and "matcher not found for: " with the name.
base::Result<std::shared_ptr<IndexMatcher>> LoadGeoSiteMatcher(std::span<const uint8_t> data, std::string_view name);
// The host table of the file.
base::Result<std::map<std::string, std::vector<std::string>>> LoadGeoSiteHosts(std::span<const uint8_t> data);

}  // namespace vorn::strmatcher
