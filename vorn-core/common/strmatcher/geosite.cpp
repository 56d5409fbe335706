/*
 * Writes and reads the cached domain-list file, a record that carries its own type description,
 * and builds matchers from it. Decoding checks each known field against that description before
 * reading its values, so fields may come in another order and unknown ones are passed over.
 * LoadGeoSiteMatcher decodes the whole file, then gathers the groups of the requested name and of
 * the names it depends on.
 */
#include "vorn-core/common/strmatcher/geosite.h"

#include <set>

#include "vorn-core/common/strmatcher/objstream.h"

namespace vorn::strmatcher {
namespace {

using objstream::Kind;
using objstream::Reader;
using objstream::TypeDesc;

TypeDesc NameListType() { return TypeDesc::ListOf(TypeDesc::Scalar(Kind::String)); }

// EncodeGeoSiteFile writes the values in this field order with no names between them, so a change
// here needs the same change there.
TypeDesc FileType() {
  return TypeDesc::RecordOf("GeoSiteCache",
                            {{"Sites", TypeDesc::MapOf(TypeDesc::Scalar(Kind::String), TypeDesc::Scalar(Kind::Bytes))},
                             {"Deps", TypeDesc::MapOf(TypeDesc::Scalar(Kind::String), NameListType())},
                             {"Hosts", TypeDesc::MapOf(TypeDesc::Scalar(Kind::String), NameListType())}});
}

void WriteNameMap(objstream::Writer& w, const std::map<std::string, std::vector<std::string>>& m) {
  w.Count(m.size());
  for (const auto& [k, list] : m) {
    w.Str(k);
    w.Count(list.size());
    for (const auto& s : list) w.Str(s);
  }
}

// Reads what WriteNameMap wrote. Each kind is checked before its elems are looked into: elems[0]
// and elems[1] are the key and value types of the map.
base::Result<void> ReadNameMap(Reader& r, const TypeDesc& t, std::string_view what,
                               std::map<std::string, std::vector<std::string>>& out) {
  BASE_RETURN_IF_ERROR(objstream::Expect(t, Kind::Map, what));
  BASE_RETURN_IF_ERROR(objstream::Expect(t.elems[0], Kind::String, what));
  BASE_RETURN_IF_ERROR(objstream::Expect(t.elems[1], Kind::List, what));
  BASE_RETURN_IF_ERROR(objstream::Expect(t.elems[1].elems[0], Kind::String, what));
  BASE_ASSIGN_OR_RETURN(auto n, r.Count());
  for (uint64_t i = 0; i < n; ++i) {
    BASE_ASSIGN_OR_RETURN(auto key, r.Str());
    BASE_ASSIGN_OR_RETURN(auto count, r.Count());
    std::vector<std::string> list;
    for (uint64_t k = 0; k < count; ++k) {
      BASE_ASSIGN_OR_RETURN(auto s, r.Str());
      list.emplace_back(s);
    }
    // A key that occurs twice keeps its last list.
    out.insert_or_assign(std::string(key), std::move(list));
  }
  return base::Ok();
}

// Collects matchers depth first: a list's own group comes before those of its dependencies. It
// holds the file by reference, so the file must outlive it.
struct Loader {
  const GeoSiteFile& file;
  std::set<std::string, std::less<>> visited;

  base::Result<std::vector<std::shared_ptr<IndexMatcher>>> Load(std::string_view name) {
    // Names are never removed from visited, so a list reached by two paths also stops here and is
    // added once. If A needs B and C, and both need D, D comes in through B and is skipped under
    // C.
    if (visited.contains(name)) return base::Fail("cyclic dependency");
    visited.emplace(name);
    std::vector<std::shared_ptr<IndexMatcher>> out;
    if (auto it = file.Sites.find(std::string(name)); it != file.Sites.end()) {
      // A group that does not read contributes nothing of its own.
      if (auto g = NewMphMatcherGroupFromBuffer(std::string_view(it->second)); g) out.push_back(std::move(*g));
    }
    if (auto it = file.Deps.find(std::string(name)); it != file.Deps.end()) {
      for (const auto& dep : it->second) {
        // A dependency that fails (a cycle, a missing list) is skipped.
        if (auto sub = Load(dep); sub) out.insert(out.end(), sub->begin(), sub->end());
      }
    }
    // Reached with nothing only when the name has no readable group and no dependency gave one, so
    // a successful result is never empty.
    if (out.empty()) return base::Fail("matcher not found for: " + std::string(name));
    return out;
  }
};

}  // namespace

std::string EncodeGeoSiteFile(const GeoSiteFile& file) {
  objstream::Writer w;
  w.Type(FileType());
  w.Count(3);
  w.Count(file.Sites.size());
  for (const auto& [k, v] : file.Sites) {
    w.Str(k);
    w.Str(v);
  }
  WriteNameMap(w, file.Deps);
  WriteNameMap(w, file.Hosts);
  return std::move(w.Out());
}

base::Result<GeoSiteFile> DecodeGeoSiteFile(std::span<const uint8_t> data) {
  Reader r(data);
  BASE_ASSIGN_OR_RETURN(auto t, r.Type());
  BASE_RETURN_IF_ERROR(objstream::Expect(t, Kind::Record, "GeoSiteCache"));
  // slots[i] is the position in this name list of the i-th field in the file; a file that stores
  // Hosts first has slots[0] == 2.
  auto slots = objstream::FieldSlots(t, {"Sites", "Deps", "Hosts"});
  BASE_RETURN_IF_ERROR(r.RecordStart(t));
  GeoSiteFile file;
  for (size_t i = 0; i < slots.size(); ++i) {
    const TypeDesc& ft = t.fields[i];
    if (slots[i] == 0) {
      BASE_RETURN_IF_ERROR(objstream::Expect(ft, Kind::Map, "Sites"));
      BASE_RETURN_IF_ERROR(objstream::Expect(ft.elems[0], Kind::String, "Sites"));
      BASE_RETURN_IF_ERROR(objstream::Expect(ft.elems[1], Kind::Bytes, "Sites"));
      BASE_ASSIGN_OR_RETURN(auto n, r.Count());
      for (uint64_t k = 0; k < n; ++k) {
        BASE_ASSIGN_OR_RETURN(auto key, r.Str());
        // Read with Str although the declared kind is Bytes, just as the encoder writes it.
        BASE_ASSIGN_OR_RETURN(auto val, r.Str());
        file.Sites.insert_or_assign(std::string(key), std::string(val));
      }
    } else if (slots[i] == 1) {
      BASE_RETURN_IF_ERROR(ReadNameMap(r, ft, "Deps", file.Deps));
    } else if (slots[i] == 2) {
      BASE_RETURN_IF_ERROR(ReadNameMap(r, ft, "Hosts", file.Hosts));
    } else {
      // An unknown field must still be read past, since the next field starts where it ends.
      BASE_RETURN_IF_ERROR(r.Skip(ft));
    }
  }
  if (r.Remaining() != 0) return base::Fail("object stream: trailing bytes");
  return file;
}

base::Result<std::shared_ptr<IndexMatcher>> LoadGeoSiteMatcher(std::span<const uint8_t> data, std::string_view name) {
  BASE_ASSIGN_OR_RETURN(auto file, DecodeGeoSiteFile(data));
  Loader loader{file, {}};
  BASE_ASSIGN_OR_RETURN(auto list, loader.Load(name));
  // A lone matcher is returned without a wrapper; below this line the list holds at least two.
  if (list.size() == 1) return list[0];
  auto group = std::make_shared<IndexMatcherGroup>();
  group->Matchers = std::move(list);
  return std::shared_ptr<IndexMatcher>(std::move(group));
}

base::Result<std::map<std::string, std::vector<std::string>>> LoadGeoSiteHosts(std::span<const uint8_t> data) {
  BASE_ASSIGN_OR_RETURN(auto file, DecodeGeoSiteFile(data));
  return std::move(file.Hosts);
}

}  // namespace vorn::strmatcher
