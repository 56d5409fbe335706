// Fuzz target of the cached domain-list file and of the serialised matcher group. The first
// byte picks what the rest is: a whole file (even) or one serialised group (odd).
//
// Rules: reading never crashes or reads out of range, whatever the bytes; a group that reads
// matches any text without fault; written again, it reads back and gives the same answers.
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz.h"
#include "vorn-core/common/strmatcher/geosite.h"
#include "vorn-core/common/strmatcher/strmatcher.h"

namespace {

using namespace vorn::strmatcher;
using tests::fuzz::Check;

const char* const kProbes[] = {"",         "a",        "example.com", "www.example.com", ".", "ads.track-x.cn",
                               "empty___", "\x7f\xff", "A.B.C"};

void CheckGroup(const MphMatcherGroup& g) {
  for (const char* p : kProbes) (void)g.Match(p);
  std::string again;
  Check(g.Serialize(again).has_value(), "a group that read does not serialise");
  auto back = NewMphMatcherGroupFromBuffer(again);
  Check(back.has_value(), "a group written again does not read back");
  for (const char* p : kProbes) Check((*back)->Match(p) == g.Match(p), "a group written again answers otherwise");
}

}  // namespace

TOV_FUZZ_TARGET(geosite_file) {
  tests::fuzz::Input in(data, size);
  const bool group_only = in.U8() & 1;
  auto rest = in.Rest();
  if (group_only) {
    if (auto g = NewMphMatcherGroupFromBuffer(rest); g) CheckGroup(**g);
    return 0;
  }
  auto file = DecodeGeoSiteFile(rest);
  if (!file) return 0;
  int asked = 0;
  for (const auto& [name, bytes] : file->Sites) {
    if (auto g = NewMphMatcherGroupFromBuffer(std::string_view(bytes)); g) CheckGroup(**g);
    if (++asked > 8) break;
  }
  for (const auto& [name, deps] : file->Deps) {
    if (auto m = LoadGeoSiteMatcher(rest, name); m) {
      for (const char* p : kProbes) (void)(*m)->Match(p);
    }
    if (++asked > 16) break;
  }
  Check(LoadGeoSiteHosts(rest).has_value(), "a file that decodes has no host table");
  return 0;
}
