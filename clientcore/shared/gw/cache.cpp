/*
 * Stores the last bootstrap record in a file with a stamp file naming its account, and ranks a
 * node's endpoints for connecting. Load and Save take the lock and go through LoadLocked, which
 * decodes the record and deletes it when the stamp names another account; functions ending in
 * Locked expect the lock to be held already. Save therefore compares versions only with a record
 * the current account may use. The ranking functions touch no shared state and return pointers
 * into the node they are given.
 */
#include "clientcore/shared/gw/cache.h"

#include <map>
#include <set>
#include <system_error>

#include "base/file.h"
#include "base/text.h"

namespace tov::gw {

namespace {

std::filesystem::path Sibling(const std::filesystem::path& p, const char* suffix) {
  std::filesystem::path out = p;
  out += suffix;
  return out;
}

}  // namespace

Cache::Cache(std::filesystem::path path, base::Clock* clock)
    : path_(std::move(path)), clock_(clock != nullptr ? clock : &base::SystemClock()) {}

void Cache::RemoveLocked() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  std::filesystem::remove(Sibling(path_, ".owner"), ec);
}

void Cache::WriteStampLocked() {
  if (!Owner) return;
  std::string owner(base::TrimSpace(Owner()));
  if (owner.empty()) return;
  (void)base::WriteFileInPlace(Sibling(path_, ".owner"), owner, 0600);
}

// Compares the trimmed strings exactly, so case counts. A missing or blank stamp is not a
// mismatch: the current account claims the record by writing its own.
bool Cache::OwnerCheckLocked() {
  if (!Owner) return true;
  std::string owner(base::TrimSpace(Owner()));
  if (owner.empty()) return true;
  auto stamp = base::ReadFile(Sibling(path_, ".owner"));
  if (stamp) {
    std::string_view s = base::TrimSpace(*stamp);
    if (!s.empty()) return s == owner;
  }
  (void)base::WriteFileInPlace(Sibling(path_, ".owner"), owner, 0600);
  return true;
}

std::optional<Bootstrap> Cache::LoadLocked() {
  auto text = base::ReadFile(path_);
  if (!text) return std::nullopt;
  // An undecodable file counts as no record but stays on disk, and the next Save replaces it. The
  // owner check comes after this, so such a file is never stamped.
  auto b = base::DecodeJson<Bootstrap>(*text);
  if (!b) return std::nullopt;
  if (!OwnerCheckLocked()) {
    RemoveLocked();
    return std::nullopt;
  }
  return std::move(*b);
}

std::optional<Bootstrap> Cache::Load() {
  std::lock_guard lock(mu_);
  return LoadLocked();
}

base::Result<bool> Cache::Save(const Bootstrap* b) {
  if (b == nullptr) return base::Fail("不能保存 nil");
  std::lock_guard lock(mu_);
  auto stored = LoadLocked();
  // An equal version is written again: 7 over 7 goes through, while 6 over 7 has to wait until the
  // stored record is stale.
  if (stored && b->version < stored->version && !Stale(&*stored, *clock_)) return false;
  auto dir = path_.parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    auto made = base::MakeDirOwnerOnly(dir);
    if (!made) return base::Fail(made.error());
  }
  auto w = base::WriteFileAtomic(path_, base::EncodeJson(*b), 0600);
  if (!w) return base::Fail(w.error());
  WriteStampLocked();
  return true;
}

void Cache::Clear() {
  std::lock_guard lock(mu_);
  RemoveLocked();
}

bool Stale(const Bootstrap* b, base::Clock& clock) {
  if (b == nullptr || b->expires_at == base::WallTime{}) return true;
  return clock.WallNow() > b->expires_at;
}

std::vector<const Endpoint*> legOrder(const Node* node, const ProtocolPolicy& policy) {
  std::vector<const Endpoint*> out;
  if (node == nullptr || node->endpoints.empty()) return out;
  std::set<std::string> enabled(policy.enabled.begin(), policy.enabled.end());
  std::map<std::string, std::vector<const Endpoint*>> groups;
  for (const auto& ep : node->endpoints) groups[ep.protocol].push_back(&ep);
  std::vector<std::string> order = policy.order;
  if (order.empty()) {
    for (const auto& ep : node->endpoints) order.push_back(ep.protocol);
  }
  std::set<std::string> seen;
  std::vector<const std::vector<const Endpoint*>*> chosen;
  size_t depth = 0;
  for (const auto& p : order) {
    if (!seen.insert(p).second) continue;
    if (!enabled.empty() && !enabled.contains(p)) continue;
    auto it = groups.find(p);
    if (it == groups.end()) continue;
    chosen.push_back(&it->second);
    depth = std::max(depth, it->second.size());
  }
  // Pass r takes the r-th leg of each chosen protocol and skips those that have run out: A with
  // three legs and B with one give A1, B1, A2, A3.
  for (size_t r = 0; r < depth; ++r) {
    for (const auto* g : chosen) {
      if (r < g->size()) out.push_back((*g)[r]);
    }
  }
  return out;
}

const Endpoint* PickEndpoint(const Node* node, int index, const ProtocolPolicy& policy) {
  if (index < 0) return nullptr;
  auto legs = legOrder(node, policy);
  if (static_cast<size_t>(index) >= legs.size()) return nullptr;
  return legs[static_cast<size_t>(index)];
}

}  // namespace tov::gw
