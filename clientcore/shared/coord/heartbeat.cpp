// The connected phase: the "connected" status, the round trip, the background refresh, and
// the heartbeat that tells a healthy tunnel from a broken one and from an offline machine
// and starts a self-heal after three broken beats in a row.
#include "base/text.h"
#include "clientcore/shared/coord/coordinator.h"

namespace tov::coord {

namespace {

// One budget for the whole background refresh: the fetch and the syncs after it share these 30
// seconds.
constexpr base::Duration kRefreshLimit = std::chrono::seconds(30);

std::string ConfigValue(const gw::Bootstrap& b, const std::string& key) {
  auto it = b.config.find(key);
  return it == b.config.end() ? std::string() : it->second;
}

}  // namespace

void Coordinator::setExit(ipc::Status& s, const gw::Node& node, const Reading& r) const {
  s.exit_ip = r.IP;
  s.exit_region = r.Region;
  // A reading without a region falls back to the node's own region, but only when the node has the
  // dedicated id and the reading itself says dedicated. With r.Region "" and node.region "JP" the
  // status then shows "JP"; on another node it stays empty.
  if (r.Region.empty() && node.id == kDedicatedID && r.Dedicated) s.exit_region = node.region;
  s.exit_label = r.Label;
}

boost::asio::awaitable<phaseResult> Coordinator::connectedPhase(pass& p) {
  const gw::Node& node = p.node;
  const std::string protocol = p.leg.protocol;
  std::string region;
  // The region is taken inside the update, after setExit, so the log line below names the same
  // region as the status, fallback included.
  bool current = set(p.gen, [&](ipc::Status& s) {
    s.state = std::string(ipc::kStateConnected);
    s.node_id = node.id;
    s.node_label = node.display_name;
    s.protocol = protocol;
    setExit(s, node, p.reading);
    region = s.exit_region;
    s.rtt_ms = 0;
    s.err.clear();
    s.msg.clear();
  });
  // A refused update means this attempt is no longer the current one, so its tunnel is taken down
  // before leaving.
  if (!current) {
    co_await down("尝试作废后", p.owner);
    co_return phaseResult::stop;
  }
  tasks_.Spawn(measureRTT(shared_from_this(), p.ctx, p.gen));
  rememberGood(node.id, protocol);
  log(base::Sprintf("已连上 %s（%s）· 网关看到的出口地区=%q", node.id, protocol, region));
  report(node.id, protocol, "ok", 0, p.counter - 1, p.cached);
  // Runs under the context of tasks_, not that of the pass, so the end of this pass does not by
  // itself cancel the refresh.
  tasks_.Spawn(refresh(shared_from_this(), tasks_.ctx()));

  auto watched = co_await watch(p.ctx, p.gen, node, p.heal);
  const phaseResult result = watched.first;
  const bool healthy = watched.second;
  if (result == phaseResult::stop) co_return phaseResult::stop;
  const bool strict = strictCached(node.id);
  if (strict) {
    // The strict dedicated exit is down: keep its tunnel up and pause.
    strictAnswer answer = co_await strictCheck(p.ctx);
    if (answer == strictAnswer::down) co_return phaseResult::pause;
    if (p.ctx.Done()) co_return phaseResult::stop;
  }
  co_await down("自愈重连前", p.owner);
  // A pending eviction outranks both the reconnect and the give-up message; it is acted on only
  // after the tunnel is down.
  if (evictionPending()) {
    signOutEvicted();
    co_return phaseResult::stop;
  }
  if (result == phaseResult::again) {  // gave up
    if (strict) {
      auto held = co_await holdUp(p);
      if (held) {
        p.leg = std::move(*held);
        co_return phaseResult::pause;
      }
      // A cancelled or superseded pass leaves quietly, without writing a failure message.
      if (p.ctx.Done() || !alive(p.gen)) co_return phaseResult::stop;
    }
    fail(p.gen, "连接一直断开，先停下了。过一会儿再点连接");
    co_return phaseResult::stop;
  }
  current = set(p.gen, [](ipc::Status& s) { s.state = std::string(ipc::kStateRecovering); });
  if (!current) co_return phaseResult::stop;
  co_return healthy ? phaseResult::restart : phaseResult::cont;
}

// Returns stop, `again` for giving up, or `cont` for a heal, and whether a healthy beat was
// seen.
boost::asio::awaitable<std::pair<phaseResult, bool>> Coordinator::watch(base::Context ctx, uint64_t generation,
                                                                        const gw::Node& node, healRecord& heal) {
  base::Duration interval = timings_.heartbeatEvery;
  bool healthy = false;
  while (true) {
    auto slept = co_await base::Sleep(ctx, interval, *clock_);
    if (!slept) co_return std::pair{phaseResult::stop, healthy};
    beatResult b = co_await beat(ctx);
    switch (b.outcome) {
      case beatOutcome::healthy: {
        // `heal` is the caller's record and outlives one watch, so heals add up over reconnects
        // until a healthy beat clears them here.
        heal.broken = 0;
        heal.heals = 0;
        bool current = set(generation, [&](ipc::Status& s) {
          if (b.rtt_ms > 0) s.rtt_ms = b.rtt_ms;
          if (b.reading.HasReading()) setExit(s, node, b.reading);
        });
        if (!current) co_return std::pair{phaseResult::stop, healthy};
        healthy = true;
        interval = timings_.heartbeatEvery;
        break;
      }
      case beatOutcome::offline:
        interval = timings_.heartbeatEvery;
        break;
      case beatOutcome::broken:
        ++heal.broken;
        interval = timings_.retryEvery;
        if (heal.broken >= healRecord::kThreshold) {
          heal.broken = 0;
          ++heal.heals;
          // With a limit of 1, the first heal compares 1 > 1 and reconnects; a second one without
          // a healthy beat compares 2 > 1 and gives up.
          co_return std::pair{heal.heals > heal.limit ? phaseResult::again : phaseResult::cont, healthy};
        }
        break;
    }
  }
}

boost::asio::awaitable<beatResult> Coordinator::beat(base::Context ctx) {
  beatResult out;
  // Without a prober a beat counts as offline, so the watch never starts a heal.
  if (!d_.Prober || !d_.Prober->Online()) {
    out.outcome = beatOutcome::offline;
    co_return out;
  }
  auto neutral = co_await d_.Prober->Neutral(ctx);
  if (neutral) {
    out.outcome = beatOutcome::healthy;
    auto rtt = co_await d_.Prober->RTT(ctx);
    if (rtt) out.rtt_ms = *rtt;
    co_return out;
  }
  // A failed neutral check alone does not make the beat broken: an exit reading also counts as
  // healthy. rtt_ms then stays 0, which makes the watch keep the earlier round trip.
  auto exit = co_await d_.Prober->Exit(ctx);
  if (exit && exit->HasReading()) {
    out.outcome = beatOutcome::healthy;
    out.reading = *exit;
    co_return out;
  }
  // Asked again because the machine may have gone offline during the probes; such a beat must not
  // count as broken.
  out.outcome = d_.Prober->Online() ? beatOutcome::broken : beatOutcome::offline;
  co_return out;
}

boost::asio::awaitable<void> Coordinator::measureRTT(std::shared_ptr<Coordinator> self, base::Context ctx,
                                                     uint64_t generation) {
  if (!self->d_.Prober) co_return;
  auto rtt = co_await self->d_.Prober->RTT(ctx);
  if (!rtt || *rtt < 1) co_return;
  const int64_t ms = *rtt;
  (void)self->set(generation, [ms](ipc::Status& s) {
    // A heal sets "recovering" under the same generation, so the state is checked too; otherwise a
    // late measurement could write into that status.
    if (s.state == ipc::kStateConnected) s.rtt_ms = ms;
  });
}

boost::asio::awaitable<void> Coordinator::refresh(std::shared_ptr<Coordinator> self, base::Context parent) {
  if (!self->d_.GW) co_return;
  auto tp = base::WithTimeout(parent, kRefreshLimit, *self->clock_);
  base::Context ctx = tp.first;
  auto fetched = co_await gw::FetchBootstrap(self->d_.GW, ctx, self->d_.DeviceID);
  if (!fetched) {
    tp.second();
    co_return;
  }
  // Saved before the syncs, so a timeout in them does not cost the fetched bundle.
  self->saveBundle(*fetched);
  if (self->cn_) co_await self->cn_->Sync(ctx, self->d_.GW, self->d_.Logf);
  if (self->d_.Protect) {
    std::string threat = ConfigValue(*fetched, "threat_rules_ver");
    (void)co_await self->syncThreat(ctx, threat);
    std::string cn = ConfigValue(*fetched, "cn_domains_ver");
    (void)co_await self->syncCNDomains(ctx, cn);
  }
  tp.second();
}

}  // namespace tov::coord
