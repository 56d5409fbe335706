/*
 * Keeps a JSON list of routes on disk so that a later run can delete them from the route table.
 * Record rewrites the whole list under the mutex; Sweep takes a copy under it, deletes the routes
 * with the mutex released, and then drops the file.
 */
#include "clientcore/win/tun/leftovers.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file.h"
#include "base/text.h"

namespace tov::wintun {

Leftovers::Leftovers(std::filesystem::path path, RouteTable* table)
    : path_(std::move(path)), table_(table ? table : &platform::win::SystemRouteTable()) {}

std::vector<leftoverRoute> Leftovers::readLocked() {
  auto text = base::ReadFile(path_, 16 << 20);
  if (!text) return {};
  auto list = base::DecodeJson<std::vector<leftoverRoute>>(*text);
  if (!list) return {};
  return *list;
}

std::vector<leftoverRoute> Leftovers::Read() {
  std::lock_guard lock(mu_);
  return readLocked();
}

base::Result<void> Leftovers::Record(const PhysicalRoute& route, const IpPrefix& prefix) {
  std::lock_guard lock(mu_);
  auto list = readLocked();
  list.push_back({route.LUID, prefix.String(), route.NextHop.String()});
  // The new list is written beside the journal and renamed over it, so a failed write leaves the
  // old journal as it was.
  const std::string tmp = path_.string() + ".tmp";
  (void)::unlink(tmp.c_str());
  auto written = base::WriteFileInPlace(tmp, base::EncodeJson(list), 0600);
  if (!written) {
    (void)::unlink(tmp.c_str());
    return base::Fail(base::Errorf("记路由残留失败: %w", written.error()));
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int e = errno;
    (void)::unlink(tmp.c_str());
    return base::Fail(base::Error::FromErrno(e, "rename routes journal"));
  }
  return base::Ok();
}

int Leftovers::Sweep(const LogFunc& logf) {
  std::vector<leftoverRoute> list;
  {
    // The lock ends with this block: Clear below takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    list = readLocked();
  }
  // An unparsable journal also returns here, before Clear, so its file stays.
  if (list.empty()) return 0;
  int removed = 0;
  for (const auto& e : list) {
    auto prefix = IpPrefix::Parse(e.prefix);
    auto hop = IpAddr::Parse(e.next_hop);
    if (!prefix || !hop) continue;
    platform::win::RouteRow row{e.luid, platform::win::LuidIndex(e.luid), *prefix, *hop, 0};
    if (table_->DeleteRoute(row)) ++removed;
  }
  if (removed > 0 && logf) {
    logf(base::Sprintf("清掉了上次留下的 %d 条路由残留 —— 说明上一次没有干净地停下来", removed));
  }
  Clear();
  return removed;
}

void Leftovers::Clear() {
  std::lock_guard lock(mu_);
  (void)::unlink(path_.c_str());
}

}  // namespace tov::wintun
