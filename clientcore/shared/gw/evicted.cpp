#include "clientcore/shared/gw/evicted.h"

#include <nlohmann/json.hpp>

namespace tov::gw {

std::optional<Evicted> EvictedFromBody(std::string_view body) {
  if (body.find("device_evicted") == std::string_view::npos) return std::nullopt;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto err = j.find("error");
  if (err == j.end() || !err->is_string() || err->get<std::string>() != "device_evicted") return std::nullopt;
  Evicted out;
  auto ev = j.find("evicted");
  if (ev == j.end() || ev->is_null()) return out;
  if (!ev->is_object()) return std::nullopt;
  if (auto by = ev->find("by"); by != ev->end() && !by->is_null()) {
    if (!by->is_string()) return std::nullopt;
    out.by = by->get<std::string>();
  }
  if (auto at = ev->find("at_ms"); at != ev->end() && !at->is_null()) {
    if (!at->is_number_integer()) return std::nullopt;
    out.at_ms = at->get<int64_t>();
  }
  if (auto r = ev->find("reason"); r != ev->end() && !r->is_null()) {
    if (!r->is_string()) return std::nullopt;
    out.reason = r->get<std::string>();
  }
  return out;
}

}  // namespace tov::gw
