/*
 * Keeps a list of address prefixes in memory and on disk, and marks up the server rows. Load fills
 * the in-memory copy from the file once; Sync sends that copy's tag with its request and, when new
 * prefixes arrive, writes the file and then swaps the copy. A published copy is const and shared,
 * so a reader holding the old one is undisturbed by the swap. GroupRoutes and groupLabel use none
 * of this state and work only on what they are given.
 */
#include "clientcore/shared/coord/cnroutes.h"

#include <algorithm>
#include <map>

#include "base/file.h"
#include "base/text.h"
#include "clientcore/shared/gw/api.h"

namespace tov::coord {

namespace {

// First code points of the runs of ten decimal digits (general category Nd), and the run of
// mathematical digits.
constexpr char32_t kDigitRuns[] = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,   0xCE6,   0xD66,
    0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,
    0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30,
    0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50,
    0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

bool IsDigitRune(char32_t r) {
  // These 50 code points are five styles of 0 to 9 back to back, so one range test covers them.
  if (r >= 0x1D7CE && r <= 0x1D7FF) return true;
  for (char32_t start : kDigitRuns) {
    if (r >= start && r < start + 10) return true;
  }
  return false;
}

constexpr size_t kFileLimit = 16 << 20;

}  // namespace

cnRoutes::cnRoutes(std::filesystem::path path, base::Clock* clock)
    : path_(std::move(path)), clock_(clock ? clock : &base::SystemClock()) {}

std::shared_ptr<const cnCache> cnRoutes::Load() {
  std::lock_guard lk(mu_);
  if (warm_) return warm_;
  // The read happens under the lock, so callers arriving together wait for one read and then share
  // its result.
  auto bytes = base::ReadFile(path_, kFileLimit);
  if (!bytes) return nullptr;
  auto rec = base::DecodeJson<cnCache>(*bytes);
  // An empty list counts as none. Otherwise Sync would send its tag, could be told nothing
  // changed, and would stay without prefixes.
  if (!rec || rec->cidrs.empty()) return nullptr;
  warm_ = std::make_shared<const cnCache>(std::move(*rec));
  return warm_;
}

std::optional<std::vector<std::string>> cnRoutes::CIDRs() {
  auto c = Load();
  if (!c) return std::nullopt;
  return c->cidrs;
}

boost::asio::awaitable<void> cnRoutes::Sync(base::Context ctx, std::shared_ptr<gw::Client> client, LogFunc log) {
  auto loaded = Load();
  std::string tag = loaded ? loaded->etag : "";
  auto got = co_await gw::CNRoutes(client, ctx, tag);
  if (!got) {
    // With an older list in hand a failed download is not logged, since that list stays in use.
    if (!loaded && log) {
      log(
          base::Sprintf("⚠️ 拿不到国内直连清单（%v）—— "
                        "智能模式这次等同全局，国内流量也会走隧道",
                        got.error()));
    }
    co_return;
  }
  if (got->NotModified) co_return;
  auto cidrs = gw::ParseCNRoutes(got->Text);
  // Leaving here keeps the old tag too, so the next Sync still asks relative to the list in use.
  if (cidrs.empty()) {
    if (log) log("⚠️ 国内直连清单解析出 0 条 —— 保留上一份，不覆盖");
    co_return;
  }
  auto rec = std::make_shared<cnCache>();
  rec->etag = got->ETag;
  rec->cidrs = std::move(cidrs);
  rec->synced_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->WallNow().time_since_epoch()).count();
  std::string bytes = base::EncodeJson(*rec);
  std::error_code ec;
  auto dir = path_.parent_path();
  bool dir_ok = dir.empty() || std::filesystem::is_directory(dir, ec) || base::MakeDirOwnerOnly(dir).has_value();
  // The write result is dropped on purpose: the new list goes into memory below either way.
  if (dir_ok) (void)base::WriteFileInPlace(path_, bytes, 0600);
  // Counted now because rec is moved away before the log line.
  size_t n = rec->cidrs.size();
  {
    std::lock_guard lk(mu_);
    warm_ = std::move(rec);
  }
  if (log) log(base::Sprintf("国内直连清单已更新：%d 条网段", n));
}

void GroupRoutes(std::vector<ipc::NodeView>& rows) {
  std::vector<std::string> keys(rows.size());
  std::map<std::string, std::vector<size_t>> groups;
  std::vector<std::string> order;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& r = rows[i];
    r.group.clear();
    r.group_label.clear();
    r.best = false;
    if (r.tier == "dedicated") continue;
    std::string key = base::AsciiUpper(base::TrimSpace(r.region));
    if (key.empty()) continue;
    auto& g = groups[key];
    if (g.empty()) order.push_back(key);
    g.push_back(i);
  }
  for (const auto& key : order) {
    const auto& g = groups[key];
    if (g.size() < 2) continue;
    std::string label = groupLabel(rows[g.front()].label);
    size_t best = g.front();
    bool measured = false;
    int64_t best_sum = 0;
    for (size_t i : g) {
      rows[i].group = key;
      rows[i].group_label = label;
      if (rows[i].hop1_ms <= 0) continue;
      int64_t sum = rows[i].hop1_ms + rows[i].hop2_ms;
      // Strictly smaller, so the earlier row wins a tie. Sums of 70, unmeasured and 65 make the
      // third row best.
      if (!measured || sum < best_sum) {
        measured = true;
        best_sum = sum;
        best = i;
      }
    }
    rows[best].best = true;
  }
}

std::string groupLabel(std::string_view label) {
  std::string_view trimmed = base::TrimSpace(label);
  std::vector<size_t> starts;
  for (size_t i = 0; i < trimmed.size();) {
    starts.push_back(i);
    i += std::max<size_t>(1, base::DecodeUtf8(trimmed.substr(i)).width);
  }
  size_t end = trimmed.size();
  // Walks back one code point at a time. "Tokyo 12" ends with end at 6, just after the space, and
  // gives "Tokyo"; "Tokyo2" has no space before the digit and is returned whole, as is "2024".
  while (!starts.empty() && IsDigitRune(base::DecodeUtf8(trimmed.substr(starts.back())).rune)) {
    end = starts.back();
    starts.pop_back();
  }
  if (end < trimmed.size() && end > 0 && trimmed[end - 1] == ' ') {
    std::string_view left = base::TrimSpace(trimmed.substr(0, end));
    if (!left.empty()) return std::string(left);
  }
  return std::string(trimmed);
}

}  // namespace tov::coord
