// The domestic route list (the mainland-China address prefixes that "smart" mode sends
// around the tunnel), kept in cn-routes.json and in memory, and the grouping of the server
// list by region.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "clientcore/shared/gw/client.h"
#include "clientcore/shared/ipc/records.h"

namespace tov::coord {

// cn-routes.json.
struct cnCache {
  std::string etag;                // "etag": the response's entity tag as received, quotes included
  std::vector<std::string> cidrs;  // "cidrs": in the response's order
  int64_t synced_ms = 0;           // "synced_ms": Unix milliseconds of the download
  bool operator==(const cnCache&) const = default;

  static constexpr auto kFields = std::tuple{
      base::Field("etag", &cnCache::etag),
      base::Field("cidrs", &cnCache::cidrs),
      base::Field("synced_ms", &cnCache::synced_ms),
  };
};

class cnRoutes {
 public:
  using LogFunc = std::function<void(const std::string&)>;
  explicit cnRoutes(std::filesystem::path path, base::Clock* clock = nullptr);

  // The loaded list, reading the file on first use; none when there is no usable file (the
  // next call reads it again).
  std::shared_ptr<const cnCache> Load();
  // The loaded prefixes, or none.
  std::optional<std::vector<std::string>> CIDRs();
  // One conditional download. The previous list stays on every failure.
  boost::asio::awaitable<void> Sync(base::Context ctx, std::shared_ptr<gw::Client> client, LogFunc log);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  base::Clock* clock_;
  std::mutex mu_;
  std::shared_ptr<const cnCache> warm_;
};

// Sets "group", "group_label" and "best" of every row: rows that share a region (trimmed,
// upper case) form a group unless they are dedicated servers; the best row has the smallest
// first plus second hop among the measured rows (the first row when none is measured).
void GroupRoutes(std::vector<ipc::NodeView>& rows);
// A server name without its trailing number ("Tokyo 2" → "Tokyo").
std::string groupLabel(std::string_view label);

}  // namespace tov::coord
