/*
 * Brings two stored rule lists up to date with the gateway. A sync reads the stored tag on the
 * worker pool, compares it with the caller's version, downloads under that tag when they differ,
 * tests the body, and writes list and tag under a mutex. syncRuleFile runs this sequence;
 * syncThreat and syncCNDomains supply its paths, fetch, test and mutex. The threat list also has a
 * shared flag, which its tests refresh and a successful store sets.
 */
#include "clientcore/shared/coord/rules.h"

#include <cstring>

#include "base/file.h"
#include "base/task.h"
#include "base/text.h"

namespace tov::coord {

namespace {

constexpr size_t kListReadLimit = 64 << 20;

// Builds the value from the highest byte down, so bytes 01 02 00 00 give 0x0201. The cast to
// uint8_t keeps a byte such as 0xff from being sign-extended over the other bits. The caller must
// make sure that four bytes exist at off.
uint32_t U32At(std::string_view b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[off + static_cast<size_t>(i)]);
  return v;
}

std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// The view borrows the vector's memory, so the vector has to outlive it unchanged.
std::string_view AsText(const std::vector<uint8_t>& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Step 2 of a sync: the stored tag when the list file is usable, else empty.
std::string StoredTag(const std::filesystem::path& etag_path, const std::function<bool()>& valid) {
  auto tag = base::ReadFile(etag_path, 4096);
  if (!tag || !valid()) return "";
  return std::string(base::TrimSpace(*tag));
}

// Steps 6 and 7: the list through a ".tmp" sibling, then its tag in place.
bool StoreList(const std::filesystem::path& path, const std::filesystem::path& etag_path, std::string_view body,
               const std::string& tag, std::mutex& mu) {
  std::lock_guard lk(mu);
  // The list goes first. A stop between the two writes then leaves the old tag beside the new
  // list, which costs another request; a new tag beside the old list would pass for current.
  if (!base::WriteFileAtomic(path, body, 0644)) return false;
  (void)base::WriteFileInPlace(etag_path, tag, 0644);
  return true;
}

}  // namespace

bool ValidRuleList(std::string_view b) {
  if (b.size() < kRuleHeaderBytes) return false;
  if (b.substr(0, 4) != "TTHR") return false;
  if (U32At(b, 4) != 1) return false;
  // Widened to 64 bits before the sum below. In 32 bits, n = 536870912 would make 8 * n wrap to 0,
  // and a bare 24-byte header would pass. With n = 3 and t = 5 the only accepted size is 24 + 24 +
  // 5 = 53.
  uint64_t n = U32At(b, 8);
  uint64_t t = U32At(b, 12);
  if (n == 0) return false;
  return static_cast<uint64_t>(b.size()) == kRuleHeaderBytes + 8 * n + t;
}

bool ValidRuleFile(const std::filesystem::path& path) {
  if (path.empty()) return false;
  auto bytes = base::ReadFile(path, kListReadLimit);
  return bytes && ValidRuleList(*bytes);
}

// False covers a current list, a 304 answer and any failure alike, so callers cannot tell them
// apart.
boost::asio::awaitable<bool> syncRuleFile(base::Context ctx, std::string version, std::filesystem::path path,
                                          std::filesystem::path etag_path, std::function<bool()> valid, RuleFetch fetch,
                                          std::string label, LogFunc logf, std::shared_ptr<std::mutex> write_mu) {
  if (path.empty() || version.empty()) co_return false;
  auto read_tag = [etag_path, valid] { return StoredTag(etag_path, valid); };
  auto stored = co_await base::RunBlocking(ctx, std::move(read_tag));
  if (!stored) co_return false;
  std::string tag = std::move(*stored);
  if (!tag.empty() && tag == version) co_return false;
  auto fetching = fetch(ctx, tag);
  auto got = co_await std::move(fetching);
  if (!got || got->NotModified) co_return false;
  // Shared because the store step on the worker pool and the size in the final log line both need
  // the bytes, and the worker may outlast a cancelled sync.
  auto body = std::make_shared<std::vector<uint8_t>>(std::move(got->Body));
  if (!ValidRuleList(AsText(*body))) {
    if (logf) logf(base::Sprintf("⚠️ %s下回来不完整（%d 字节），保留上一份", label, body->size()));
    co_return false;
  }
  // Without an entity tag the version itself is stored, so the next sync for that version stops
  // before any request. Quotes are stripped because the comparison is with a bare version string.
  std::string new_tag = TrimQuotes(got->ETag.empty() ? std::string_view(version) : std::string_view(got->ETag));
  auto store = [path, etag_path, body, new_tag, write_mu] {
    return StoreList(path, etag_path, AsText(*body), new_tag, *write_mu);
  };
  auto stored_ok = co_await base::RunBlocking(ctx, std::move(store));
  if (!stored_ok || !*stored_ok) co_return false;
  if (logf) logf(base::Sprintf("%s已更新（%.1f MB）", label, static_cast<double>(body->size()) / 1048576.0));
  co_return true;
}

RuleFiles::RuleFiles(std::shared_ptr<Store> store, LogFunc logf) : store_(std::move(store)), logf_(std::move(logf)) {}

std::filesystem::path RuleFiles::threatPath() const { return store_ ? store_->Dir() / "threat.bin" : ""; }
std::filesystem::path RuleFiles::cnDomainsPath() const { return store_ ? store_->Dir() / "cn-domains.bin" : ""; }

bool RuleFiles::CheckThreat() {
  bool ok = ValidRuleFile(threatPath());
  threat_ok_->store(ok);
  return ok;
}

bool RuleFiles::cnDomainsValid() const { return ValidRuleFile(cnDomainsPath()); }

boost::asio::awaitable<bool> RuleFiles::syncThreat(base::Context ctx, std::shared_ptr<gw::Client> client,
                                                   std::string version) {
  if (!client || !store_) co_return false;
  RuleFetch fetch = [client](base::Context c, std::string tag) {
    return gw::ThreatRules(client, std::move(c), std::move(tag));
  };
  std::filesystem::path path = threatPath();
  // Captures the path and the shared flag rather than this, as it may still run after the sync was
  // cancelled. A damaged list clears the flag here, before the download starts.
  std::function<bool()> valid = [path, ok = threat_ok_] {
    bool v = ValidRuleFile(path);
    ok->store(v);
    return v;
  };
  std::filesystem::path etag = store_->Dir() / "threat.etag";
  bool stored = co_await syncRuleFile(ctx, version, path, etag, valid, fetch, "实时保护名单", logf_, threat_mu_);
  // The stored body has already passed ValidRuleList, so the file is not read again. On false the
  // flag keeps what the test last found. This member access after the await means the object must
  // outlive the coroutine.
  if (stored) threat_ok_->store(true);
  co_return stored;
}

boost::asio::awaitable<bool> RuleFiles::syncCNDomains(base::Context ctx, std::shared_ptr<gw::Client> client,
                                                      std::string version) {
  if (!client || !store_) co_return false;
  RuleFetch fetch = [client](base::Context c, std::string tag) {
    return gw::CNDomains(client, std::move(c), std::move(tag));
  };
  std::filesystem::path path = cnDomainsPath();
  std::function<bool()> valid = [path] { return ValidRuleFile(path); };
  std::filesystem::path etag = store_->Dir() / "cn-domains.etag";
  bool stored = co_await syncRuleFile(ctx, version, path, etag, valid, fetch, "国内域名清单", logf_, cn_mu_);
  co_return stored;
}

}  // namespace tov::coord
