// The server list, the chosen server, the protocol that last worked, auto-connect and the
// last-failure line.
#include <re2/re2.h>

#include <ctime>

#include "base/text.h"
#include "clientcore/shared/coord/coordinator.h"
#include "clientcore/shared/ipc/server.h"

namespace tov::coord {

namespace {

// Builds the rows of the server list from the cached bundle, the stored first-hop times and the
// current node, and keeps the small preferences around them. A listing may fetch a new bundle
// first; saveBundle writes it to the cache and applies its settings, and the rows are then read
// from the cache, so a failed fetch still gives the old list. The current node and the failure
// line are accessed under mu_, while nodesMu_ guards the time of the last refresh. Telemetry and
// the install report run as spawned tasks, and their failures end in a log line.
constexpr base::Duration kNodesRefreshEvery = std::chrono::seconds(60);
constexpr base::Duration kNodesFetchLimit = std::chrono::seconds(8);
constexpr size_t kFailReasonRunes = 160;

const RE2& AddressPattern() {
  static const RE2 re(R"(\b\d{1,3}(\.\d{1,3}){3}\b)");
  return re;
}

// Every run of white space as one blank, none at either end.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  while (!s.empty()) {
    auto r = base::DecodeUtf8(s);
    // A width of 0 would leave the view as it is and the loop would not end, so each step takes at
    // least one byte.
    size_t w = r.width == 0 ? 1 : r.width;
    if (base::IsSpaceRune(r.rune)) {
      // The blank is only noted here and written before the next visible rune, so a trailing one
      // is dropped; an empty out drops leading ones. "  a \n b " gives "a b".
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(s.substr(0, w));
    }
    s.remove_prefix(w);
  }
  return out;
}

std::string LocalStamp(base::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  // tm_mon counts from 0, hence the + 1. The stamp is in local time and has no year.
  std::snprintf(buf, sizeof(buf), "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

}  // namespace

std::string failReason(const std::optional<base::Error>& err) {
  if (!err) return "（没有原因）";
  std::string reason = CollapseSpace(err->Text());
  // Addresses are replaced before the cut: cutting first could split one in the middle, and the
  // rest would no longer match the pattern. Length is counted in runes, so a long reason ends as
  // 160 runes plus the ellipsis.
  RE2::GlobalReplace(&reason, AddressPattern(), "节点");
  if (base::Utf8Length(reason) > kFailReasonRunes) {
    reason = std::string(base::Utf8Truncate(reason, kFailReasonRunes)) + "…";
  }
  return reason;
}

boost::asio::awaitable<base::Result<std::vector<ipc::NodeView>>> Coordinator::Nodes(base::Context ctx) {
  const bool* refresh = ctx.Value(ipc::nodesRefreshKey);
  // The refresh flag travels in the context; without it the list comes from the cache alone. A
  // failed refresh does not fail the listing.
  if (refresh != nullptr && *refresh) co_await refreshForNodes(ctx);
  std::vector<ipc::NodeView> rows;
  auto b = cachedBundle();
  // No bundle is not an error: the caller gets an empty list.
  if (!b) co_return rows;
  // This is not awaited, so the rows below show the times already stored; newer ones appear in a
  // later listing.
  ensureHop1();
  std::string current;
  {
    std::lock_guard lk(mu_);
    current = st_.node_id;
  }
  // The stored choice stands in only while the status names no node.
  if (current.empty()) current = pinnedNode();
  auto add = [&](const gw::Node& n) {
    ipc::NodeView v;
    v.id = n.id;
    v.label = n.display_name;
    v.region = n.region;
    v.tier = n.tier;
    v.hop2_ms = n.hop2_ms;
    v.hop1_ms = hop1ForNode(n);
    v.current = n.id == current;
    rows.push_back(std::move(v));
  };
  if (auto d = gw::DedicatedNode(&*b)) add(*d);
  for (const auto& n : b->nodes) add(n);
  // Grouping compares rows with each other, so it has to wait until all of them are in.
  GroupRoutes(rows);
  co_return rows;
}

boost::asio::awaitable<void> Coordinator::refreshForNodes(base::Context ctx) {
  if (!d_.GW || !loggedIn()) co_return;
  {
    std::lock_guard lk(nodesMu_);
    auto now = clock_->Now();
    if (nodesRefreshed_ && now - *nodesRefreshed_ < kNodesRefreshEvery) co_return;
    // The time is taken before the fetch, under the lock. Two listings at once therefore start one
    // fetch, and a failed fetch also blocks the next for 60 seconds. The lock is released before
    // the co_await.
    nodesRefreshed_ = now;
  }
  auto fctx_pair = base::WithTimeout(ctx, kNodesFetchLimit, *clock_);
  base::Context fctx = fctx_pair.first;
  base::CancelFunc cancel = fctx_pair.second;
  auto b = co_await gw::FetchBootstrap(d_.GW, fctx, d_.DeviceID);
  cancel();
  if (!b) {
    log(base::Sprintf("打开线路页时没拉到新的线路表（照旧用缓存）：%v", b.error()));
    co_return;
  }
  saveBundle(*b);
}

void Coordinator::saveBundle(const gw::Bootstrap& b) {
  if (d_.Cache) {
    auto saved = d_.Cache->Save(&b);
    if (!saved) log(base::Sprintf("整包写缓存失败：%v", saved.error()));
  }
  auto it = b.config.find("protect_default");
  // Only the exact value "off" counts; a missing key or any other value leaves the default on.
  bool off = it != b.config.end() && it->second == "off";
  // exchange returns the old value, so applyThreat runs only when the setting changes.
  if (protectDefaultOff_.exchange(off) != off) applyThreat();
  if (d_.GW && !d_.GW->SetDomains(b.discovery.api_domains) && !b.discovery.api_domains.empty()) {
    log("整包里的域名池没接受");
  }
  // The new bundle may name hosts that have no first-hop time yet.
  ensureHop1();
}

std::string Coordinator::pinnedNode() const {
  if (!d_.Store) return "";
  return std::string(base::TrimSpace(d_.Store->Prefs().node_id));
}

void Coordinator::pinNode(const std::string& id) {
  if (!d_.Store || id.empty()) return;
  auto r = d_.Store->UpdatePrefs([&](coord::Prefs& p) {
    if (p.node_id == id) return false;
    p.node_id = id;
    return true;
  });
  if (!r) log(base::Sprintf("记不住你挑的线路 %s：%v", id, r.error()));
}

void Coordinator::rememberGood(const std::string& id, const std::string& protocol) {
  if (!d_.Store || id.empty() || protocol.empty()) return;
  auto r = d_.Store->UpdatePrefs([&](coord::Prefs& p) {
    // One protocol is kept for each node id. The callback returns false when the same pair is
    // already stored.
    auto it = p.last_good.find(id);
    if (it != p.last_good.end() && it->second == protocol) return false;
    p.last_good[id] = protocol;
    return true;
  });
  if (!r) log(base::Sprintf("记下 %s 用 %s 连通这件事时写盘失败：%v", id, protocol, r.error()));
}

bool Coordinator::AutoConnect() const { return d_.Store && d_.Store->Prefs().auto_connect; }

base::Result<void> Coordinator::SetAutoConnect(bool on) {
  if (!d_.Store) return base::Fail("没有存储");
  auto r = d_.Store->UpdatePrefs([on](coord::Prefs& p) {
    p.auto_connect = on;
    return true;
  });
  // Unlike pinNode, which only logs, a failed write goes back to the caller, and setNow is then
  // not reached.
  if (!r) return base::Fail(r.error());
  setNow(nullptr);
  return base::Ok();
}

void Coordinator::noteFail(const std::string& label, const std::string& protocol, const std::string& stage,
                           const std::optional<base::Error>& err) {
  // The line is formatted before mu_ is taken, so the lock covers just the move.
  std::string line =
      base::Sprintf("%s %s · %s · %s：%s", LocalStamp(clock_->WallNow()), label, protocol, stage, failReason(err));
  std::lock_guard lk(mu_);
  lastFail_ = std::move(line);
}

void Coordinator::fillLastFail(ipc::Status& s) const {
  std::lock_guard lk(mu_);
  s.last_fail = lastFail_;
}

// ---------------------------------------------------------------------------------------
// Telemetry and the install report

namespace {

boost::asio::awaitable<void> PostTelemetry(std::shared_ptr<gw::Client> gwc, base::Context ctx, base::Clock* clock,
                                           gw::TelemetryReport body, LogFunc logf) {
  auto tctx_pair = base::WithTimeout(ctx, std::chrono::seconds(8), *clock);
  base::Context tctx = tctx_pair.first;
  base::CancelFunc cancel = tctx_pair.second;
  // body is moved into the call below, so the parts needed for the log line are copied first.
  std::string id = body.node_id, protocol = body.protocol, outcome = body.outcome;
  auto r = co_await gw::ReportTelemetry(gwc, tctx, std::move(body));
  cancel();
  if (!r && logf) logf(base::Sprintf("遥测没上去（%s/%s %s）：%v", id, protocol, outcome, r.error()));
}

boost::asio::awaitable<void> PingOpen(std::shared_ptr<gw::Client> gwc, base::Context ctx, base::Clock* clock,
                                      std::string device_id, LogFunc logf) {
  auto pctx_pair = base::WithTimeout(ctx, std::chrono::seconds(30), *clock);
  base::Context pctx = pctx_pair.first;
  base::CancelFunc cancel = pctx_pair.second;
  std::string event = "open";
  auto r = co_await gw::PingInstall(gwc, pctx, device_id, event);
  cancel();
  if (!r && logf) logf(base::Sprintf("装机报到没报上去（不影响使用）：%v", r.error()));
}

}  // namespace

void Coordinator::report(const std::string& id, const std::string& protocol, const std::string& outcome, int64_t rtt_ms,
                         int64_t attempt, bool was_cached) {
  if (id.empty() || protocol.empty() || !d_.GW) return;
  // The key leaves out the timing and the attempt number: a triple of node, protocol and outcome
  // that firstTime turns down is not sent, whatever its rtt_ms.
  if (!tel_.firstTime(id + "|" + protocol + "|" + outcome)) return;
  gw::TelemetryReport body{id, protocol, outcome, rtt_ms, attempt, was_cached, nowUnix()};
  tasks_.Spawn(PostTelemetry(d_.GW, tasks_.ctx(), clock_, std::move(body), d_.Logf));
}

std::string Coordinator::outcomeForUpError(const base::Error& err) const {
  // Being offline is tested first, because a name lookup fails then as well and would be reported
  // as dns_failed.
  if (d_.Prober && !d_.Prober->Online()) return "no_network";
  // This depends on the wording of the error: without "解析不了" in its text, a failed lookup is
  // reported as handshake_failed.
  if (err.Text().find("解析不了") != std::string::npos) return "dns_failed";
  return "handshake_failed";
}

void Coordinator::ReportInstallOpen() {
  if (!d_.GW || d_.DeviceID.empty()) return;
  // Returns at once; the task gets copies of what it needs, as it may outlive this call.
  tasks_.Spawn(PingOpen(d_.GW, tasks_.ctx(), clock_, d_.DeviceID, d_.Logf));
}

}  // namespace tov::coord
