// The two rule lists the gateway hands out in one binary layout: the threat list
// (threat.bin), which protection uses to answer listed domains with a blocked address, and
// the mainland-China domain list (cn-domains.bin) of the "smart" routing mode. They are
// downloaded conditionally, checked, and stored in the data directory with the entity tag
// they came under (threat.etag, cn-domains.etag). The service stores the gateway's bytes as
// they come; the tunnel child reads them by path.
//
// Layout (little-endian): "TTHR", version 1 (u32), entry count n (u32), trailer length t
// (u32), 8 reserved bytes, n entries of 8 bytes, t trailer bytes; the length is exactly
// 24 + 8n + t. A list without entries counts as unusable here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "clientcore/shared/coord/store.h"
#include "clientcore/shared/gw/api.h"

namespace tov::coord {

using LogFunc = std::function<void(const std::string&)>;

inline constexpr size_t kRuleHeaderBytes = 24;

// The validity test, for a file on disk and for a downloaded body alike.
bool ValidRuleList(std::string_view bytes);
// The file at `path` passes the test (an empty path or a read error does not).
bool ValidRuleFile(const std::filesystem::path& path);

// One conditional download: called with the stored tag (empty for none).
using RuleFetch =
    std::function<boost::asio::awaitable<base::Result<gw::ThreatRulesResult>>(base::Context, std::string)>;

// Downloads one list when the stored one is not current. True when a new list was stored.
// `valid` runs on the worker pool and must own what it uses.
// `write_mu` serialises the writes of overlapping syncs of the same list, so that the list
// file is always one whole download.
boost::asio::awaitable<bool> syncRuleFile(base::Context ctx, std::string version, std::filesystem::path path,
                                          std::filesystem::path etag_path, std::function<bool()> valid, RuleFetch fetch,
                                          std::string label, LogFunc logf, std::shared_ptr<std::mutex> write_mu);

// The coordinator's bookkeeping of the two list files.
class RuleFiles {
 public:
  // Without a store every path is empty and nothing is synced.
  RuleFiles(std::shared_ptr<Store> store, LogFunc logf);

  std::filesystem::path threatPath() const;
  std::filesystem::path cnDomainsPath() const;

  // Tests threat.bin, remembers the result (threatOK) and returns it.
  bool CheckThreat();
  // The threat list on disk was valid when last tested, or was just stored. Read without
  // locks.
  bool threatOK() const { return threat_ok_->load(); }
  bool cnDomainsValid() const;

  // The two syncs; true when a new list was stored (for the threat list, threatOK is then
  // set). Nothing happens without a client or a version.
  boost::asio::awaitable<bool> syncThreat(base::Context ctx, std::shared_ptr<gw::Client> client, std::string version);
  boost::asio::awaitable<bool> syncCNDomains(base::Context ctx, std::shared_ptr<gw::Client> client,
                                             std::string version);

 private:
  std::shared_ptr<Store> store_;
  LogFunc logf_;
  // Shared with the validity test, which may still run on the worker pool after a cancelled
  // sync returned.
  std::shared_ptr<std::atomic<bool>> threat_ok_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> threat_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::mutex> cn_mu_ = std::make_shared<std::mutex>();
};

}  // namespace tov::coord
