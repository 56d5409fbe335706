// Real-time protection as the user sees it: the switch, the mode and the sites let through,
// the protection-only guard (mode "always" keeps the adapter and the DNS hook up without a
// server), the history of blocked sites with its daily counts in local days, the protection
// view and its leak check, and the protection keys of every status.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "clientcore/shared/coord/coordinator.h"
#include "clientcore/shared/ipc/frame.h"

namespace tov::coord {

namespace {

// Limits the context handed to UpGuard, which runs while the lifecycle lock is held.
constexpr base::Duration kGuardStartLimit = std::chrono::seconds(20);
// After a failed start syncGuard runs again and reads the settings afresh, so switching protection
// off in the meantime ends the retries.
constexpr base::Duration kGuardRetry = std::chrono::seconds(60);
constexpr base::Duration kGuardRestart = std::chrono::seconds(3);
constexpr base::Duration kLeakConnectLimit = std::chrono::seconds(3);
// Compared with >=, so a site last blocked exactly 30 days ago is dropped. The limit for counts is
// compared with >, so exactly 31 days still stays.
constexpr int64_t kSiteMaxAgeMs = 2'592'000'000;  // 30 days
constexpr int64_t kCountMaxAgeS = 2'678'400;      // 31 days
constexpr size_t kMaxSites = 500;

// protect-history.json.
struct protectLog {
  // At most one entry per site, since a new block replaces the earlier one. The stored `allowed`
  // carries no meaning: it is written as false and worked out again for each view.
  std::vector<ipc::ProtectSite> sites;    // newest first
  std::map<std::string, int64_t> counts;  // local date "YYYY-MM-DD" to blocks that day

  // These strings are the keys in the file for both reading and writing, so renaming one would cut
  // off the history already stored.
  static constexpr auto kFields = std::tuple{
      base::Field("sites", &protectLog::sites),
      base::Field("counts", &protectLog::counts),
  };
};

// Around every read, change and deletion of protect-history.json.
std::mutex& historyMu() {
  // Built on first use and never destroyed, so tasks still running at process exit can lock it. It
  // is one lock for the whole process, shared by all coordinators.
  static auto* mu = new std::mutex;
  return *mu;
}

std::filesystem::path HistoryPath(const Store& store) { return store.Dir() / "protect-history.json"; }

// Callers hold historyMu().
protectLog loadProtectLog(const Store& store) {
  // A missing, unreadable or undecodable file counts as an empty history, and the next block then
  // writes a new one over it.
  auto bytes = base::ReadFile(HistoryPath(store));
  if (!bytes) return {};
  auto log = base::DecodeJson<protectLog>(*bytes, base::JsonMode::kTolerant);
  if (!log) return {};
  return std::move(*log);
}

// Written beside the old file and moved over it, as the store writes its records: a write
// that fails (a full volume) leaves the old history as it was.
void saveProtectLog(const Store& store, const protectLog& log) {
  (void)base::WriteFileAtomic(HistoryPath(store), base::EncodeJson(log), 0600);
}

int64_t UnixMillis(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Uses the time zone of the process. localtime_r fills the caller's buffer, so several threads can
// convert at the same time.
std::tm LocalTm(base::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

// tm counts years from 1900 and months from 0, so 126, 2 and 5 give "2026-03-05". The buffer holds
// those ten characters and the terminator.
std::string DateKey(const std::tm& tm) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// The local date `days` calendar days before the date of `now`.
std::string DateBefore(base::WallTime now, int days) {
  std::tm tm = LocalTm(now);
  // The day may fall to zero or below, and mktime carries it into the month before: 5 March 2026
  // less 6 days is day -1 of March, which becomes 27 February.
  tm.tm_mday -= days;
  tm.tm_hour = 12;  // midday: clear of any daylight-saving shift
  tm.tm_min = tm.tm_sec = 0;
  // mktime must find out for itself whether daylight saving holds on the target date, as today's
  // flag may not fit it.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  std::tm out{};
  ::localtime_r(&t, &out);
  return DateKey(out);
}

// The local midnight that starts the date written as "YYYY-MM-DD"; none when the text is no
// such date.
std::optional<std::time_t> LocalMidnight(const std::string& key) {
  // The shape is checked before any number is read, so the std::stoi calls below see nothing but
  // digits and cannot throw.
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  for (size_t i = 0; i < key.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(key.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(key.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(key.substr(8, 2));
  tm.tm_isdst = -1;
  // Kept because mktime rewrites its argument: "2026-02-30" comes back as 2 March, and the
  // comparison with this copy exposes it.
  const std::tm asked = tm;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  // mktime moves a day that does not exist (the 30th of February) into the next month.
  if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday) return std::nullopt;
  return t;
}

// Any stored value other than "always", the empty one included, reads as "vpn".
std::string ProtectMode(const coord::Prefs& p) { return p.protect_mode == "always" ? "always" : "vpn"; }

}  // namespace

// Brings a site name to the single form kept in the allow list, or returns "" when the text cannot
// be one. The length limits apply after trimming and after one trailing dot is dropped, so "a."
// fails as a single character. Refusing '/', ':' and '@' keeps out URLs, ports and user names.
std::string normSite(std::string_view text) {
  std::string s(base::TrimSpace(base::AsciiLower(text)));
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s.size() < 3 || s.size() > 253) return "";
  if (s.find('.') == std::string::npos) return "";
  if (s.find_first_of("/:@ \t") != std::string::npos) return "";
  return s;
}

// ---------------------------------------------------------------------------------------
// The protection keys of the status

std::string Coordinator::protectMode() const { return d_.Store ? ProtectMode(d_.Store->Prefs()) : "vpn"; }

// Needs the switch, a usable list and something that carries traffic: a connection, a recovering
// one, or the guard. It judges the status passed in, so the answer fits that snapshot.
bool Coordinator::protectActive(const ipc::Status& s) const {
  if (!protectOn() || !rules_.threatOK()) return false;
  if (s.state == ipc::kStateConnected || s.state == ipc::kStateRecovering) return true;
  return s.guarding;
}

// Reads the history file on every call and takes historyMu(), which is not recursive, so no caller
// may hold that lock.
void Coordinator::fillProtect(ipc::Status& s) const {
  if (!d_.Store) return;
  s.protect_on = protectOn();
  s.protect_mode = protectMode();
  // Relies on s.state and s.guarding, which must be filled in before this method is called.
  s.protect_active = protectActive(s);
  const std::string today = DateKey(LocalTm(clock_->WallNow()));
  std::lock_guard lk(historyMu());
  protectLog log = loadProtectLog(*d_.Store);
  auto it = log.counts.find(today);
  s.protect_today = it == log.counts.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------------------
// The "protect" command and its view

boost::asio::awaitable<base::Result<ipc::ProtectView>> Coordinator::Protect(base::Context ctx, ipc::ProtectArg arg) {
  if (!d_.Store) co_return base::Fail("没有存储");
  const std::string& op = arg.op;
  // An empty op counts as "get". Even this read runs applyThreat first, as every settings change
  // does through updateProtect.
  if (op == "get" || op.empty()) {
    applyThreat();
  } else if (op == "set") {
    const bool on = arg.on;
    const std::string mode = arg.mode;
    std::function<void(coord::Prefs&)> change = [on, mode](coord::Prefs& p) {
      p.protect_on = on;
      p.protect_set = true;
      // An unknown mode is passed over here and the stored one stands, while the "mode" op refuses
      // it.
      if (mode == "always" || mode == "vpn") p.protect_mode = mode;
    };
    co_await updateProtect(change);
  } else if (op == "mode") {
    if (arg.mode != "always" && arg.mode != "vpn") co_return base::Fail(ipc::NewError("bad_arg", "不认识的档位"));
    // The gateway's default becomes the user's choice.
    const bool on = protectOn();
    const std::string mode = arg.mode;
    std::function<void(coord::Prefs&)> change = [on, mode](coord::Prefs& p) {
      p.protect_on = on;
      p.protect_set = true;
      p.protect_mode = mode;
    };
    co_await updateProtect(change);
  } else if (op == "allow" || op == "reblock") {
    const std::string site = normSite(arg.site);
    if (site.empty()) co_return base::Fail(ipc::NewError("bad_arg", "网站写错了"));
    const bool allow = op == "allow";
    std::function<void(coord::Prefs&)> change = [site, allow](coord::Prefs& p) {
      // Erasing first serves both ops: "reblock" stops there, and allowing a site twice moves it
      // to the end of the list instead of adding a duplicate.
      std::erase(p.protect_allow, site);
      if (allow) p.protect_allow.push_back(site);
    };
    co_await updateProtect(change);
  } else if (op == "clear") {
    {
      // The lock ends with this block because fillProtect takes it again when a status is made.
      std::lock_guard lk(historyMu());
      std::error_code ec;
      std::filesystem::remove(HistoryPath(*d_.Store), ec);
    }
    // No field is set by hand; the status is sent again so that protect_today falls to 0.
    setNow(nullptr);
  } else if (op == "leak") {
    ipc::ProtectView v = ProtectView();
    v.leak = co_await leakCheck(ctx);
    co_return v;
  } else {
    co_return base::Fail(ipc::NewError("bad_arg", "不认识的操作"));
  }
  co_return ProtectView();
}

// The order matters: syncGuard reads the switch and the mode from the store, so the change is
// saved first. A failed save is logged, and the later steps go on with the preferences the store
// holds.
boost::asio::awaitable<void> Coordinator::updateProtect(std::function<void(coord::Prefs&)> change) {
  auto saved = d_.Store->UpdatePrefs([&change](coord::Prefs& p) {
    change(p);
    return true;
  });
  if (!saved) log(base::Sprintf("实时保护的设置存不下：%v", saved.error()));
  applyThreat();
  co_await syncGuard();
  setNow(nullptr);
}

ipc::ProtectView Coordinator::ProtectView() {
  ipc::Status s = Status();
  ipc::ProtectView v;
  v.on = s.protect_on;
  v.mode = s.protect_mode;
  v.ready = rules_.threatOK();
  v.active = s.protect_active;
  if (!d_.Store) return v;
  protectLog log;
  {
    // Taken after Status() and not around it, because fillProtect needs the same lock.
    std::lock_guard lk(historyMu());
    log = loadProtectLog(*d_.Store);
  }
  const base::WallTime now = clock_->WallNow();
  // Fills the week from its end: i = 0 is today in week[6], and i = 6 is six days ago in week[0].
  // Days without blocks have no entry and show 0.
  for (int i = 0; i < 7; ++i) {
    auto it = log.counts.find(DateBefore(now, i));
    v.week[6 - i] = it == log.counts.end() ? 0 : it->second;
  }
  v.today = v.week[6];
  v.allowed = d_.Store->Prefs().protect_allow;
  std::sort(v.allowed.begin(), v.allowed.end());
  const std::set<std::string> allowed(v.allowed.begin(), v.allowed.end());
  v.sites = std::move(log.sites);
  // Worked out from the current preferences, so allowing or reblocking a site also changes how its
  // older entries show.
  for (auto& site : v.sites) site.allowed = allowed.contains(site.site);
  return v;
}

// ---------------------------------------------------------------------------------------
// Blocked sites

void Coordinator::OnBlocked(std::string site, int64_t category) {
  if (!d_.Store || site.empty()) return;
  const base::WallTime now = clock_->WallNow();
  const int64_t now_ms = UnixMillis(now);
  const std::time_t now_s =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  int64_t today = 0;
  {
    // Loading, changing and saving happen under one lock, or two blocks at once could each save a
    // history that lacks the other.
    std::lock_guard lk(historyMu());
    protectLog old = loadProtectLog(*d_.Store);
    protectLog next;
    // The new entry goes in front and the loop skips the site's old one. Blocks of a.com, b.com
    // and a.com again leave a.com, b.com, with the latest time and category for a.com.
    next.sites.push_back(ipc::ProtectSite{site, category, now_ms, false});
    for (auto& e : old.sites) {
      if (e.site == site || now_ms - e.at >= kSiteMaxAgeMs) continue;
      e.allowed = false;
      next.sites.push_back(std::move(e));
    }
    // The list is newest first, so cutting its tail drops the sites blocked longest ago.
    if (next.sites.size() > kMaxSites) next.sites.resize(kMaxSites);
    next.counts = std::move(old.counts);
    const std::string key = DateKey(LocalTm(now));
    // Counts blocks, not distinct sites: three blocks of two sites make 3. The first block of a
    // day creates its entry at 0.
    today = ++next.counts[key];
    std::erase_if(next.counts, [now_s](const auto& kv) {
      auto midnight = LocalMidnight(kv.first);
      // Age runs from the day's local midnight. At 04:00 on 2026-03-05, 2026-02-02 is 31 days and
      // 4 hours old and goes. Keys that are no date go too.
      return !midnight || now_s - *midnight > kCountMaxAgeS;
    });
    saveProtectLog(*d_.Store, next);
  }
  // Called with historyMu() released, so a listener may ask for the view or the status.
  if (d_.OnEvent) d_.OnEvent("blocked", ipc::Encode(ipc::BlockedEvent{site, category, today}));
  setNow(nullptr);
}

// ---------------------------------------------------------------------------------------
// The protection-only guard

boost::asio::awaitable<void> Coordinator::syncGuard() {
  if (!tun_ || !tun_->hasGuard() || !d_.Store) co_return;
  // The coordinator's own context, so a guard start does not depend on the request that led to it.
  const base::Context bg = tasks_.ctx();
  auto locked = co_await lifecycleLock().Lock(bg);
  if (!locked) co_return;
  base::AsyncMutex::Guard lifecycle = std::move(*locked);
  // Closing may have happened during the wait for the lock, and no guard may start after it.
  if (closed()) co_return;
  std::string state;
  bool guarding = false;
  {
    // mu_ is held just long enough to copy the two fields, never across a co_await.
    std::lock_guard lk(mu_);
    state = st_.state;
    guarding = st_.guarding;
  }
  // A connection or an attempt owns the tunnel.
  if (state != ipc::kStateIdle && state != ipc::kStateFailed) co_return;
  const bool wanted = protectOn() && protectMode() == "always";
  if (!wanted) {
    if (guarding) {
      co_await down("关实时保护通道时");
      // Cleared after the tunnel is down, so the status does not claim the guard is gone while it
      // is still being removed.
      setNow([](ipc::Status& s) { s.guarding = false; });
    }
    co_return;
  }
  if (guarding) co_return;
  applyThreat();
  auto tp = base::WithTimeout(bg, kGuardStartLimit, *clock_);
  base::Context uctx = tp.first;
  auto up = co_await tun_->UpGuard(uctx);
  tp.second();
  if (up.result) {
    setNow([](ipc::Status& s) { s.guarding = true; });
    co_return;
  }
  log(base::Sprintf("⚠️ 实时保护通道没起来：%v（%v 后再试）", up.result.error(),
                    base::FormatDuration(kGuardRetry)));
  // Released before the retry is queued; that task takes the lock anew when its delay is over.
  lifecycle.Unlock();
  syncGuardAfter(kGuardRetry);
}

// Queues the sync as a task of its own, so the caller does not wait for the lifecycle lock.
void Coordinator::startSyncGuard() { syncGuardAfter(base::Duration(0)); }

void Coordinator::syncGuardAfter(base::Duration delay) { tasks_.Spawn(syncGuardTask(shared_from_this(), delay)); }

// Static, with `self` by value, so the coroutine frame owns a reference that keeps the coordinator
// alive through the sleep.
boost::asio::awaitable<void> Coordinator::syncGuardTask(std::shared_ptr<Coordinator> self, base::Duration delay) {
  if (delay > base::Duration(0)) {
    auto slept = co_await base::Sleep(self->tasks_.ctx(), delay, *self->clock_);
    if (!slept) co_return;
  }
  co_await self->syncGuard();
}

// False can mean that the guard is not wanted, that a connection holds the tunnel, or that the
// start failed and a retry is queued.
boost::asio::awaitable<bool> Coordinator::SyncGuard() {
  co_await syncGuard();
  std::lock_guard lk(mu_);
  co_return st_.guarding;
}

void Coordinator::GuardLost(std::string reason) { tasks_.Spawn(guardLostTask(shared_from_this(), std::move(reason))); }

boost::asio::awaitable<void> Coordinator::guardLostTask(std::shared_ptr<Coordinator> self, std::string reason) {
  co_await self->guardLost(std::move(reason));
}

boost::asio::awaitable<void> Coordinator::guardLost(std::string reason) {
  const base::Context bg = tasks_.ctx();
  auto locked = co_await lifecycleLock().Lock(bg);
  if (!locked) co_return;
  base::AsyncMutex::Guard lifecycle = std::move(*locked);
  bool guarding = false;
  {
    std::lock_guard lk(mu_);
    guarding = st_.guarding;
  }
  // A late report about a guard already stopped.
  if (!guarding) co_return;
  log(base::Sprintf("实时保护通道要重起：%s", reason));
  co_await down("重起实时保护通道时");
  // Without this the restart would find `guarding` still true and return without doing anything.
  setNow([](ipc::Status& s) { s.guarding = false; });
  lifecycle.Unlock();
  // The restart goes through syncGuard, which decides again: if the user has switched off or
  // connected within those 3 s, no guard comes up.
  syncGuardAfter(kGuardRestart);
}

// ---------------------------------------------------------------------------------------
// Leak check

boost::asio::awaitable<std::vector<ipc::LeakItem>> Coordinator::leakCheck(base::Context ctx) {
  std::vector<ipc::LeakItem> items;
  ipc::Status s = Status();
  const std::string seen = "网站看到的地址", seen_sub = "网站认出的是哪个地址";
  if (s.HasExitReading()) {
    items.push_back({seen, seen_sub, true, s.exit_label.empty() ? s.exit_region : s.exit_label,
                     "是加速后的地址，你自己的地址藏好了"});
  } else {
    items.push_back({seen, seen_sub, false, "还没量到", "先连上加速，等首页显示地区之后再查一次"});
  }
  // Without this hook the item is left out, and the list has two entries instead of three.
  if (d_.LeakDNS) {
    auto [passed, headline, advice] = d_.LeakDNS();
    items.push_back({"查网址这一步", "打开网站前先查地址，这一步走哪里", passed, headline, advice});
  }
  const std::string other = "另一条上网通道", other_sub = "有些网站会走这条路";
  auto tp = base::WithTimeout(ctx, kLeakConnectLimit, *clock_);
  base::Context dctx = tp.first;
  std::string network = "tcp6";
  std::string target = leakTarget_;
  auto conn = co_await leakDial_(dctx, network, target);
  tp.second();
  // Here failure is the good result: a refusal, an unreachable network and the 3 s timeout all
  // count as blocked.
  if (!conn) {
    items.push_back({other, other_sub, true, "已挡住", "所有网站都只能看到加速后的地址"});
  } else {
    (*conn)->Close();
    items.push_back({other, other_sub, false, "没挡住", "有些网站会绕开加速，看到你自己的地址"});
  }
  co_return items;
}

}  // namespace tov::coord
