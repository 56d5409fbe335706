// Fuzz target of the "TTHR" rule lists (the threat list and the mainland-China domain
// list). The first byte picks the file:
//
//   even: the rest is [file length (2), the file's bytes, names to look up, one a line];
//   odd:  the harness writes a well-formed list from [entry count, entries as
//         (category, name) pairs, trailer length, trailer], then looks up the names that
//         follow.
//
// Rules: the service's check (before it stores a download) and the core's check (before it
// loads the file) agree on every file with entries; on a list in order a look-up finds the
// first suffix of the name that holds a dot and is listed, with the category of its entry;
// a normalised name is empty or a lower-case name of 3 to 253 bytes with a dot.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "clientcore/shared/coord/rules.h"
#include "clientcore/tovcore/rules.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace tov::tovcore;
using tests::fuzz::Check;

void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(v >> (8 * i)));
}

// The first listed suffix and its category, by a walk over every entry.
std::optional<std::pair<std::string, int>> Linear(const std::vector<uint64_t>& sorted, std::string_view name) {
  std::string_view c = name;
  while (c.find('.') != std::string_view::npos) {
    const uint64_t key = fnv1a(c) & ~uint64_t{3};
    for (uint64_t e : sorted) {
      if ((e & ~uint64_t{3}) == key) return std::pair{std::string(c), static_cast<int>(e & 3)};
    }
    c.remove_prefix(c.find('.') + 1);
  }
  return std::nullopt;
}

void LookUps(const std::string& file, uint32_t n, const std::vector<uint64_t>* sorted, std::string_view names) {
  threatList list(file, n);
  size_t at = 0;
  for (int i = 0; i < 16 && at <= names.size(); i++) {
    const size_t nl = std::min(names.find('\n', at), names.size());
    const std::string raw(names.substr(at, nl - at));
    at = nl + 1;
    const std::string name = normalizeDomain(raw);
    if (!name.empty()) {
      Check(name.size() >= 3 && name.size() <= 253 && name.find('.') != std::string::npos,
            "a normalised name outside 3 to 253 bytes or without a dot");
      Check(name == base::AsciiLower(name), "a normalised name with upper case");
    }
    auto hit = list.find(name.empty() ? raw : name);
    if (hit) Check((name.empty() ? raw : name).ends_with(hit->first), "a hit that is no suffix of the name");
    if (sorted) {
      auto want = Linear(*sorted, name.empty() ? raw : name);
      Check(hit.has_value() == want.has_value(), "a look-up that disagrees with a walk over the entries");
      if (hit)
        Check(std::string(hit->first) == want->first && hit->second == want->second,
              "a look-up that finds another entry");
    }
  }
}

}  // namespace

TOV_FUZZ_TARGET(rule_list) {
  tests::fuzz::Input in(data, size);
  const bool built = in.U8() & 1;
  std::string file;
  std::vector<uint64_t> entries;
  if (!built) {
    file = in.LongText();
  } else {
    const size_t count = in.U8();
    for (size_t i = 0; i < count; i++) {
      const uint8_t category = in.U8() & 3;
      entries.push_back((fnv1a(in.ShortText()) & ~uint64_t{3}) | category);
    }
    std::sort(entries.begin(), entries.end());
    const std::string trailer = in.ShortText();
    file = "TTHR";
    Put32(file, 1);
    Put32(file, static_cast<uint32_t>(entries.size()));
    Put32(file, static_cast<uint32_t>(trailer.size()));
    file.append(8, '\0');
    for (uint64_t e : entries) {
      for (int k = 0; k < 8; k++) file.push_back(static_cast<char>(e >> (8 * k)));
    }
    file += trailer;
  }
  const std::string names = in.RestText();

  const bool service = tov::coord::ValidRuleList(file);
  const auto core = checkThreatFile(file);
  if (core && *core > 0) Check(service, "a list the core loads that the service refuses to store");
  if (service) Check(core.has_value() && *core > 0, "a list the service stores that the core refuses to load");
  if (built) Check(core.has_value() && *core == entries.size(), "a well-formed list the core refuses");
  if (core) LookUps(file, *core, built ? &entries : nullptr, names);
  return 0;
}
