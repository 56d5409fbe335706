/*
 * Recognizes an eviction notice in an error body and hands out its record.
 */
#include "clientcore/shared/gw/evicted.h"

#include "base/json.h"

namespace tov::gw {

namespace {

// The gateway's error body around an eviction notice.
struct EvictedBody {
  std::string error;
  std::optional<Evicted> evicted;

  static constexpr auto kFields = std::tuple{
      base::Field("error", &EvictedBody::error),
      base::Field("evicted", &EvictedBody::evicted),
  };
};

}  // namespace

std::optional<Evicted> EvictedFromBody(std::string_view body) {
  // A cheap text search spares other bodies the JSON decoding; the exact test of the key follows.
  if (body.find("device_evicted") == std::string_view::npos) return std::nullopt;
  auto b = base::DecodeJson<EvictedBody>(body);
  if (!b || b->error != "device_evicted") return std::nullopt;
  // The code word alone counts as an eviction, with an empty record.
  return b->evicted.value_or(Evicted{});
}

}  // namespace tov::gw
