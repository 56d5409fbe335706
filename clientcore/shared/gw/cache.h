// The bootstrap cache: the last good bootstrap record in one file, tied to the account that
// fetched it by an owner stamp beside it; and the order in which a server's legs are tried.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "clientcore/shared/gw/api.h"

namespace tov::gw {

class Cache {
 public:
  // `path` is the bundle file; its owner stamp is `path` + ".owner".
  explicit Cache(std::filesystem::path path, base::Clock* clock = nullptr);

  // Returns the e-mail address of the signed-in account (empty when signed out). Called with
  // the cache's lock held. No function means no owner checks.
  std::function<std::string()> Owner;

  std::optional<Bootstrap> Load();
  // False with no error when a newer, still fresh record stays in place.
  base::Result<bool> Save(const Bootstrap* b);
  // Deletes the bundle and its stamp.
  void Clear();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::optional<Bootstrap> LoadLocked();
  bool OwnerCheckLocked();
  void WriteStampLocked();
  void RemoveLocked();

  std::mutex mu_;
  std::filesystem::path path_;
  base::Clock* clock_;
};

// True without a record, without an expiry, or once the expiry has passed.
bool Stale(const Bootstrap* b, base::Clock& clock = base::SystemClock());

// The node's legs in connect order: grouped by protocol, protocols in the policy's order and
// filtered by its enabled list, one leg per protocol in each pass.
std::vector<const Endpoint*> legOrder(const Node* node, const ProtocolPolicy& policy);
// The leg at `index` of legOrder, or null when outside it.
const Endpoint* PickEndpoint(const Node* node, int index, const ProtocolPolicy& policy);

}  // namespace tov::gw
