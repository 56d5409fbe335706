// Connect attempts: the request, the connect task and its passes, the rotation of legs and
// the exit verification.
#include <algorithm>

#include "base/text.h"
#include "clientcore/shared/coord/coordinator.h"
#include "clientcore/shared/gw/cache.h"
#include "clientcore/shared/ipc/frame.h"

namespace tov::coord {

namespace {

constexpr base::Duration kDefaultDial = std::chrono::seconds(6);
constexpr base::Duration kDefaultProbe = std::chrono::seconds(6);
constexpr base::Duration kCNSyncLimit = std::chrono::seconds(20);
constexpr base::Duration kListSyncLimit = std::chrono::seconds(60);
constexpr int64_t kManualRounds = 2;
constexpr int64_t kAutoRounds = 4;

// What a bundle may set, whatever it says: a dial time-out or a probe beyond these ties up a
// rotation for nothing, and far larger values overflow the clock.
constexpr int64_t kMaxRounds = 10;
// Limits in milliseconds for values from the bundle; a value of 0 or less is not clamped to the
// minimum but replaced by a default.
constexpr int64_t kDialMinMs = 1000;
constexpr int64_t kDialMaxMs = 60'000;
constexpr int64_t kBudgetMinMs = 1000;
constexpr int64_t kBudgetMaxMs = 60'000;
constexpr int64_t kProbeMinMs = 1000;
constexpr int64_t kProbeMaxMs = 30'000;
constexpr int64_t kEveryMinMs = 100;
constexpr int64_t kEveryMaxMs = 30'000;

base::Duration Millis(int64_t ms) { return std::chrono::milliseconds(ms); }

// A policy's milliseconds (above 0) within [lo, hi], clamped before they become a duration.
base::Duration ClampedMillis(int64_t ms, int64_t lo, int64_t hi) { return Millis(std::clamp(ms, lo, hi)); }

int64_t WholeMillis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Sets the done signal of the connect task on every way out.
struct doneOnExit {
  // As a local of the coroutine it is destroyed on a normal return, on an exception, and when a
  // suspended frame is destroyed.
  std::shared_ptr<base::Event> done;
  ~doneOnExit() {
    if (done) done->Set();
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Pure rules

std::optional<gw::Node> findNode(const gw::Bootstrap* b, const std::string& id) {
  if (b == nullptr || id.empty()) return std::nullopt;
  // The dedicated server is not looked up in the node list but built from the bundle by its own
  // function.
  if (id == kDedicatedID) return gw::DedicatedNode(b);
  for (const auto& n : b->nodes) {
    if (n.id == id) return n;
  }
  return std::nullopt;
}

std::vector<gw::Endpoint> enabledLegs(const gw::Node& node, const gw::ProtocolPolicy& policy) {
  std::vector<gw::Endpoint> out;
  // Asks for leg 0, 1, 2 and so on until PickEndpoint returns null; that null is the only end of
  // the loop. The order it gives is the order the rotation tries.
  for (int i = 0;; ++i) {
    const gw::Endpoint* e = gw::PickEndpoint(&node, i, policy);
    if (e == nullptr) break;
    out.push_back(*e);
  }
  return out;
}

// A missing entry, 0 or a negative value gives 6 s; 500 becomes 1000 ms and 90000 becomes 60000
// ms.
base::Duration dialTimeoutFor(const gw::ProtocolPolicy& policy, const std::string& protocol) {
  auto it = policy.dial_timeout_ms.find(protocol);
  if (it != policy.dial_timeout_ms.end() && it->second > 0) return ClampedMillis(it->second, kDialMinMs, kDialMaxMs);
  return kDefaultDial;
}

// A manual attempt with no usable setting gets 2 rounds and an automatic one 4; a setting of 25 is
// cut to 10.
int64_t roundsFor(const gw::ProtocolPolicy& policy, bool manual) {
  if (manual) return policy.manual_rounds >= 1 ? std::min(policy.manual_rounds, kMaxRounds) : kManualRounds;
  return policy.auto_rounds >= 1 ? std::min(policy.auto_rounds, kMaxRounds) : kAutoRounds;
}

// Gives a slow protocol more time to verify, in proportion to its dial time-out against the
// smallest among the enabled ones. With a base of 8 s, a smallest time-out of 6 s and 15 s for
// this leg, the result is 20 s. The fastest leg keeps the base unchanged.
base::Duration verifyBudgetFor(base::Duration base, const std::string& protocol, const gw::ProtocolPolicy& policy) {
  const int64_t leg = WholeMillis(dialTimeoutFor(policy, protocol));
  int64_t smallest = leg;
  for (const auto& p : policy.enabled) smallest = std::min(smallest, WholeMillis(dialTimeoutFor(policy, p)));
  if (smallest <= 0 || leg <= smallest) return base;
  // Dividing first keeps the product small. The remainder this drops cannot push the result below
  // the base, and a ratio of 60 to 1 still ends at four times the base, because of the clamp
  // below.
  base::Duration scaled((base.count() / smallest) * leg);
  return std::clamp(scaled, base, 4 * base);
}

// ---------------------------------------------------------------------------------------
// The request

boost::asio::awaitable<base::Result<void>> Coordinator::Connect(std::string server_id, bool manual) {
  if (!loggedIn()) co_return base::Fail(ipc::NewError("auth_required", "还没登录"));
  // A pending eviction turns the request into a sign-out: the tunnel goes down first, and the text
  // for the caller is fetched before the sign-out runs.
  if (evictionPending()) {
    co_await disconnect(false);
    std::string text = evictedSay();
    signOutEvicted();
    co_return base::Fail(ipc::NewError("auth_required", text));
  }
  if (!server_id.empty()) {
    // Without a cached bundle the id cannot be checked yet. It is accepted here, and attemptOnce
    // fails the attempt if the downloaded bundle lacks it.
    auto b = cachedBundle();
    if (b && !findNode(&*b, server_id)) co_return base::Fail(ipc::NewError("unknown_node", "没有这条线路"));
  }
  pinNode(server_id);
  co_await stopAttempt();

  base::Context bg;
  auto locked = co_await lifecycleLock().Lock(bg);
  if (!locked) co_return base::Fail(locked.error());
  base::AsyncMutex::Guard guard = std::move(*locked);
  // The service is stopping: no new attempt.
  if (closed()) co_return base::Ok();
  // A Connect that overlapped this one between its stop and the lock may have started a
  // task since: stop that one too, so that one connect task at a time drives the tunnel.
  co_await stopAttempt();
  // Done under the lock and before the new task is spawned, so the request to take down the old
  // tunnel cannot hit the new attempt's one.
  co_await down("换线路前");
  uint64_t generation = 0;
  base::Context ctx;
  auto done = std::make_shared<base::Event>();
  {
    // The generation, cancel function and done event change together under mu_, so another thread
    // that takes the lock never sees a mix of two attempts. The context hangs off attempts_, so
    // ending that group's context ends the attempt too.
    std::lock_guard lk(mu_);
    generation = ++gen_;
    auto cp = base::WithCancel(attempts_->ctx());
    ctx = cp.first;
    cancel_ = cp.second;
    done_ = done;
  }
  setNow([](ipc::Status& s) {
    // Starting from a blank status drops the exit address, delay and message of the previous
    // connection. It happens before the spawn, so the task's own updates come after it.
    s = ipc::Status{};
    s.state = std::string(ipc::kStateConnecting);
    s.logged_in = true;
  });
  // Connect returns success as soon as the task is spawned; whether the tunnel comes up is told
  // only through the status.
  attempts_->Spawn(attemptTask(shared_from_this(), ctx, generation, server_id, manual, done));
  guard.Unlock();
  co_return base::Ok();
}

// Returns true when a connect was requested, even if Connect refused it; the sync guard is started
// only on the other path.
boost::asio::awaitable<bool> Coordinator::StartupConnect() {
  if (loggedIn() && AutoConnect()) {
    auto r = co_await Connect("", false);
    (void)r;
    co_return true;
  }
  startSyncGuard();
  co_return false;
}

// ---------------------------------------------------------------------------------------
// The connect task

boost::asio::awaitable<void> Coordinator::attemptTask(std::shared_ptr<Coordinator> self, base::Context ctx,
                                                      uint64_t generation, std::string id, bool manual,
                                                      std::shared_ptr<base::Event> done) {
  // The self parameter keeps the coordinator alive for as long as the task runs, and this local
  // signals done however the task ends.
  doneOnExit signal{done};
  while (true) {
    bool again = co_await self->attemptOnce(ctx, generation, id, manual);
    if (!again || ctx.Done()) break;
    // Only the first pass honours the caller's choice. Later passes pick the server afresh from
    // the pinned, suggested or first node and use the automatic round count.
    id.clear();
    manual = false;
  }
}

void Coordinator::ensureCN() {
  if (!cn_ || !d_.GW) return;
  if (cn_->CIDRs()) return;
  // exchange returns the previous value, so of several callers only the one that saw false starts
  // a download. The connect does not wait for it and may build its tunnel without the prefixes.
  if (cnSyncing_.exchange(true)) return;
  tasks_.Spawn(syncCN(shared_from_this()));
}

boost::asio::awaitable<void> Coordinator::syncCN(std::shared_ptr<Coordinator> self) {
  auto tp = base::WithTimeout(self->tasks_.ctx(), kCNSyncLimit, *self->clock_);
  base::Context ctx = tp.first;
  co_await self->cn_->Sync(ctx, self->d_.GW, self->d_.Logf);
  tp.second();
  // Cleared after success and failure alike, so a later connect can try again if there is still no
  // list.
  self->cnSyncing_.store(false);
}

boost::asio::awaitable<void> Coordinator::syncLists(std::shared_ptr<Coordinator> self, std::string threat_version,
                                                    std::string cn_version, bool threat) {
  // The context comes from tasks_ and not from the attempt, so a disconnect or a change of server
  // does not cut the download short.
  auto tp = base::WithTimeout(self->tasks_.ctx(), kListSyncLimit, *self->clock_);
  base::Context ctx = tp.first;
  if (threat) {
    (void)co_await self->syncThreat(ctx, threat_version);
  } else {
    (void)co_await self->syncCNDomains(ctx, cn_version);
  }
  tp.second();
}

boost::asio::awaitable<std::pair<std::optional<gw::Bootstrap>, bool>> Coordinator::bundleForConnect(base::Context ctx) {
  auto cached = cachedBundle();
  // The flag in the result tells whether the bundle came from the cache; it ends up in the reports
  // of failed legs. A cached bundle with no nodes counts as missing and leads to a download.
  if (cached && !cached->nodes.empty()) co_return std::pair{std::move(cached), true};
  std::optional<gw::Bootstrap> none;
  if (!d_.GW) co_return std::pair{none, false};
  auto fetched = co_await gw::FetchBootstrap(d_.GW, ctx, d_.DeviceID);
  if (!fetched) {
    log(base::Sprintf("拉整包失败：%v", fetched.error()));
    co_return std::pair{none, false};
  }
  // Must run before the move below, which leaves the fetched value emptied.
  saveBundle(*fetched);
  std::optional<gw::Bootstrap> got = std::move(*fetched);
  co_return std::pair{std::move(got), false};
}

// A missing key and an empty value look the same to the caller.
static std::string ConfigValue(const gw::Bootstrap& b, const std::string& key) {
  auto it = b.config.find(key);
  return it == b.config.end() ? std::string() : it->second;
}

boost::asio::awaitable<bool> Coordinator::attemptOnce(base::Context ctx, uint64_t generation, std::string id,
                                                      bool manual) {
  // One pass: get the bundle, choose the server, order its legs, then hand over to rotate. Returns
  // true only when rotate wants another pass; a failure before that point is put into the status
  // by fail and ends the task.
  ensureCN();
  tel_.reset();
  auto got = co_await bundleForConnect(ctx);
  std::optional<gw::Bootstrap> bundle = std::move(got.first);
  if (bundle && d_.Protect && d_.GW) {
    // The two list downloads are spawned, not awaited, so they never delay the connect.
    tasks_.Spawn(syncLists(shared_from_this(), ConfigValue(*bundle, "threat_rules_ver"), "", true));
    tasks_.Spawn(syncLists(shared_from_this(), "", ConfigValue(*bundle, "cn_domains_ver"), false));
  }
  if (!bundle) {
    fail(generation, "暂时拿不到线路列表。检查一下网络，过一会儿再试");
    co_return false;
  }

  pass p;
  p.ctx = ctx;
  p.gen = generation;
  p.cached = got.second;
  p.bundle = std::move(*bundle);
  std::optional<gw::Node> node;
  // A server named by the caller has no substitute: if it is gone, the attempt fails. Without a
  // name the order is the pinned server, the bundle's sticky hint, then the first node.
  if (!id.empty()) {
    node = findNode(&p.bundle, id);
    if (!node) {
      fail(generation, "没有这条线路");
      co_return false;
    }
  } else {
    std::string pinned = pinnedNode();
    if (!pinned.empty()) {
      node = findNode(&p.bundle, pinned);
      if (!node) log(base::Sprintf("你上次挑的线路 %s 现在不在列表里了 —— 这次由我们挑一条", pinned));
    }
    // A pinned dedicated server can be found even when the node list is empty, so an empty list is
    // an error only if nothing was chosen above.
    if (!node && !p.bundle.nodes.empty()) {
      const std::string& hint = p.bundle.sticky.node_id;
      if (!hint.empty()) {
        for (const auto& n : p.bundle.nodes) {
          if (n.id == hint) {
            node = n;
            break;
          }
        }
      }
      if (!node) node = p.bundle.nodes.front();
    }
    if (!node) {
      fail(generation, "现在没有能用的线路，过一会儿再试");
      co_return false;
    }
  }
  p.node = std::move(*node);
  p.legs = enabledLegs(p.node, p.bundle.protocol);
  if (p.legs.empty()) {
    fail(generation, "这条线路暂时用不了，换一条试试");
    co_return false;
  }

  std::string good;
  if (d_.Store) {
    auto prefs = d_.Store->Prefs();
    auto it = prefs.last_good.find(p.node.id);
    if (it != prefs.last_good.end()) good = it->second;
  }
  if (!good.empty()) {
    if (p.legs.size() >= 2) {
      // Moves the leg that last worked to the front and keeps the others in order: A, B, C with C
      // good becomes C, A, B. The search starts at 1 because a good leg at 0 is already in place.
      for (size_t i = 1; i < p.legs.size(); ++i) {
        if (p.legs[i].protocol == good) {
          gw::Endpoint moved = std::move(p.legs[i]);
          p.legs.erase(p.legs.begin() + static_cast<std::ptrdiff_t>(i));
          p.legs.insert(p.legs.begin(), std::move(moved));
          break;
        }
      }
    }
    if (p.legs.front().protocol == good) log(base::Sprintf("%s 上次是用 %s 连通的 —— 这次从它开始", p.node.id, good));
  }

  // The budget counts single tries, not rounds: 2 rounds over 3 legs make 6. The limit below is in
  // plain rounds and uses the automatic figure even for a manual connect.
  p.budget = roundsFor(p.bundle.protocol, manual) * static_cast<int64_t>(p.legs.size());
  p.heal.limit = roundsFor(p.bundle.protocol, false);
  bool again = co_await rotate(p);
  co_return again;
}

Spec Coordinator::spec(const gw::Node& node, const gw::Endpoint& leg, base::Duration dial) {
  Spec s;
  s.NodeID = node.id;
  s.Endpoint = leg;
  coord::Routing rt = routing();
  s.Mode = rt.mode;
  s.Apps = rt.apps;
  // Left unset while no list is loaded.
  if (auto cidrs = cnCIDRs()) s.CNRoutes = std::move(*cidrs);
  s.Protect = d_.Protect;
  if (d_.Store) s.CNDomains = rules_.cnDomainsPath().string();
  // The tunnel gets the same dial limit that rotate puts on the context of the Up call.
  s.DialTimeoutMs = WholeMillis(dial);
  return s;
}

void Coordinator::fail(uint64_t generation, const std::string& message) {
  (void)set(generation, [&message](ipc::Status& s) {
    // Runs only if this generation is still current, so a superseded attempt cannot overwrite its
    // successor's status. The exit fields are cleared so that a failure does not show an address
    // from an earlier connection.
    s.state = std::string(ipc::kStateFailed);
    s.exit_ip.clear();
    s.exit_region.clear();
    s.exit_label.clear();
    s.rtt_ms = 0;
    s.msg = message;
  });
  log(base::Sprintf("连接失败：%s", message));
  startSyncGuard();
}

// ---------------------------------------------------------------------------------------
// The rotation

Coordinator::verifyParams Coordinator::verifyParamsFor(const gw::ProtocolPolicy& policy,
                                                       const std::string& protocol) const {
  // The clamp applies to the base only. A bundle value of 90000 ms becomes 60 s, and
  // verifyBudgetFor may then stretch that to as much as 240 s for a slow protocol.
  const base::Duration base_budget = policy.verify_budget_ms > 0
                                         ? ClampedMillis(policy.verify_budget_ms, kBudgetMinMs, kBudgetMaxMs)
                                         : timings_.verifyBudget;
  verifyParams v;
  v.budget = verifyBudgetFor(base_budget, protocol, policy);
  v.probe =
      policy.probe_timeout_ms > 0 ? ClampedMillis(policy.probe_timeout_ms, kProbeMinMs, kProbeMaxMs) : kDefaultProbe;
  v.pause = policy.verify_every_ms > 0 ? ClampedMillis(policy.verify_every_ms, kEveryMinMs, kEveryMaxMs)
                                       : timings_.verifyEvery;
  return v;
}

boost::asio::awaitable<bool> Coordinator::rotate(pass& p) {
  // Tries the legs in turn until one verifies or the budget is spent. True asks attemptTask for
  // another pass, false ends the task. After an await the code checks the context or the
  // generation before it touches the status or reports, because a disconnect or newer connect may
  // have come in between.
  const gw::ProtocolPolicy& policy = p.bundle.protocol;
  const int64_t n = static_cast<int64_t>(p.legs.size());
  int64_t remaining = p.budget;
  int64_t ordinal = 0;
  while (true) {
    if (remaining <= 0) {
      co_await down("轮换用尽后", p.owner);
      // A strict dedicated server does not fail at once when the tries run out: if holdUp gets a
      // leg to stay on, the pass pauses there. Leaving that pause without again or stop starts a
      // fresh budget.
      if (strictCached(p.node.id)) {
        auto held = co_await holdUp(p);
        if (held) {
          p.leg = std::move(*held);
          phaseResult r = co_await settle(p, phaseResult::pause);
          if (r == phaseResult::again) co_return true;
          if (r == phaseResult::stop) co_return false;
          remaining = p.budget;
          ordinal = 0;
          continue;
        }
        if (p.ctx.Done() || !alive(p.gen)) co_return false;
      }
      fail(p.gen, "这条线路暂时连不上，换一条试试");
      co_return false;
    }
    if (p.ctx.Done()) co_return false;
    // attemptOnce refuses an empty leg list, so n is at least 1. With 3 legs the counter picks 0,
    // 1, 2, 0 and so on. A refilled budget does not reset it here, so the rotation carries on with
    // the next leg.
    p.leg = p.legs[static_cast<size_t>(p.counter % n)];
    ++p.counter;
    ++ordinal;
    const base::Duration dial = dialTimeoutFor(policy, p.leg.protocol);
    const std::string msg = base::Sprintf("正在连接…（第 %d 次尝试，共 %d 次）", ordinal, p.budget);
    bool current = set(p.gen, [&](ipc::Status& s) {
      // settle sets the recovering state after a pause; keeping it here lets the user see a
      // recovery rather than a first connect.
      if (s.state != ipc::kStateRecovering) s.state = std::string(ipc::kStateConnecting);
      s.paused.clear();
      s.node_id = p.node.id;
      s.node_label = p.node.display_name;
      s.protocol = p.leg.protocol;
      s.msg = msg;
    });
    if (!current) co_return false;

    const base::MonoTime start = clock_->Now();
    tunnelGate::upResult up;
    {
      auto up_ctx = base::WithTimeout(p.ctx, dial, *clock_);
      base::Context uctx = up_ctx.first;
      Spec sp = spec(p.node, p.leg, dial);
      if (tun_) {
        up = co_await tun_->Up(uctx, std::move(sp));
      } else {
        up.result = base::Fail("没有隧道");
      }
      // Ends the dial context as soon as Up returns, so its time-out does not reach into the
      // verification.
      up_ctx.second();
    }
    // Taken on failure too, because the down call that follows needs it to name whose tunnel to
    // take down.
    p.owner = up.owner;
    const auto took = std::chrono::round<std::chrono::milliseconds>(clock_->Now() - start);
    log(base::Sprintf("%s 这条腿的 Up() 用了 %v", p.leg.protocol, took));
    // Each call to Up costs one try, whether or not it succeeded.
    --remaining;

    if (!up.result) {
      // Comes before the check for a stopped attempt, so what a failed Up left behind is taken
      // down in both cases.
      co_await down("起隧道失败后", p.owner);
      // A stopped attempt's failure is not the leg's: nothing to record or report.
      if (p.ctx.Done() || !alive(p.gen)) co_return false;
      const base::Error& err = up.result.error();
      log(base::Sprintf("%s 这条腿起不来：%v", p.leg.protocol, err));
      noteFail(p.node.display_name, p.leg.protocol, "起不来", err);
      // The counter has already moved on, so minus 1 gives the index of this try.
      report(p.node.id, p.leg.protocol, outcomeForUpError(err), 0, p.counter - 1, p.cached);
      const bool go_on = co_await legGap(p, start, remaining);
      if (!go_on) co_return false;
      continue;
    }

    // Connections opened before the tunnel came up must not be reused, so later gateway requests
    // have to open new ones.
    if (d_.GW) d_.GW->DropIdleConns();
    current = set(p.gen, [&](ipc::Status& s) {
      s.node_id = p.node.id;
      s.node_label = p.node.display_name;
      s.protocol = p.leg.protocol;
      s.msg = "已经接上，正在确认能不能出去…";
    });
    if (!current) {
      co_await down("尝试作废后", p.owner);
      co_return false;
    }

    const verifyParams vp = verifyParamsFor(policy, p.leg.protocol);
    auto verified = co_await verify(p.ctx, vp.budget, vp.probe, vp.pause);
    phaseResult r = phaseResult::cont;
    if (verified) {
      p.reading = *verified;
      r = phaseResult::connected;
    } else {
      // A disconnect or a newer connect ended the verification: the leg did not fail.
      if (p.ctx.Done() || !alive(p.gen)) {
        co_await down("尝试作废后", p.owner);
        co_return false;
      }
      // Runs at most once per pass, and before the tunnel is taken down, since it examines the
      // path inside it.
      if (!p.diagnosed && d_.Prober) {
        p.diagnosed = true;
        std::string line = co_await d_.Prober->Diagnose(p.ctx);
        if (!line.empty()) log(base::Sprintf("隧道内分层诊断：%s", line));
      }
      // The strict dedicated exit: while the gateway says it is down, this leg's tunnel
      // stays up and the pass pauses.
      bool paused = false;
      // Asked only for a strict server. Any answer other than down falls through to the ordinary
      // failure path, unless the attempt was cancelled meanwhile.
      if (strictCached(p.node.id)) {
        strictAnswer answer = co_await strictCheck(p.ctx);
        if (answer == strictAnswer::down) {
          paused = true;
        } else if (p.ctx.Done()) {
          co_await down("尝试作废后", p.owner);
          co_return false;
        }
      }
      if (!paused) {
        const base::Error& err = verified.error();
        co_await down("验证没通过后", p.owner);
        log(base::Sprintf("%s 这条腿起来了但验不通（%v）—— 换下一条", p.leg.protocol, err));
        noteFail(p.node.display_name, p.leg.protocol, "起来了但验不通", err);
        // Tells a leg that timed out from a machine that had no network, so the report does not
        // blame the leg for the latter. Without a prober it says no network.
        bool online = d_.Prober && d_.Prober->Online();
        report(p.node.id, p.leg.protocol, online ? "timeout" : "no_network", 0, p.counter - 1, p.cached);
        (void)set(p.gen, [](ipc::Status& s) { s.msg.clear(); });
        const bool go_on = co_await legGap(p, start, remaining);
        if (!go_on) co_return false;
        continue;
      }
      r = phaseResult::pause;
    }

    r = co_await settle(p, r);
    switch (r) {
      case phaseResult::stop:
        co_return false;
      case phaseResult::again:
        co_return true;
      case phaseResult::restart:
        // A leg that had connected or paused earns the next search a full budget, and the try
        // number shown starts again at 1. Other results keep what is left.
        remaining = p.budget;
        ordinal = 0;
        break;
      default:
        break;
    }
  }
}

boost::asio::awaitable<bool> Coordinator::legGap(pass& p, base::MonoTime start, int64_t remaining) {
  // After the last try there is nothing to space out, so rotate goes straight to its out-of-tries
  // branch.
  if (remaining <= 0) co_return true;
  // The gap runs from the start of Up, not from its failure. With a gap of 3 s, a leg that failed
  // after 1 s waits 2 s more, and one that took 5 s does not wait.
  const base::Duration left = start + timings_.legGap - clock_->Now();
  if (left <= base::Duration(0)) co_return true;
  auto slept = co_await base::Sleep(p.ctx, left, *clock_);
  co_return slept.has_value();
}

boost::asio::awaitable<phaseResult> Coordinator::settle(pass& p, phaseResult r) {
  // Moves between the connected and paused phases for as long as each leads to the other; any
  // other result goes back to rotate. The tunnel stays up across these changes.
  while (r == phaseResult::connected || r == phaseResult::pause) {
    if (r == phaseResult::connected) {
      r = co_await connectedPhase(p);
      continue;
    }
    r = co_await pause(p);
    switch (r) {
      case phaseResult::connected:
        break;
      case phaseResult::again:
        co_await down("退出暂停后", p.owner);
        co_return phaseResult::again;
      case phaseResult::restart: {
        // The tunnel goes down before the status changes. If the generation is no longer current,
        // the restart becomes a stop so that rotate does not dial for an abandoned attempt.
        co_await down("暂停中换腿前", p.owner);
        bool current = set(p.gen, [](ipc::Status& s) {
          s.state = std::string(ipc::kStateRecovering);
          s.paused.clear();
          s.msg.clear();
        });
        co_return current ? phaseResult::restart : phaseResult::stop;
      }
      default:
        co_return phaseResult::stop;
    }
  }
  co_return r;
}

// ---------------------------------------------------------------------------------------
// Exit verification

boost::asio::awaitable<base::Result<Reading>> Coordinator::verify(base::Context ctx, base::Duration budget,
                                                                  base::Duration probe, base::Duration pause) {
  // Probes until the gateway gives an exit reading or the budget ends. With a budget of 12 s,
  // probes of 6 s and pauses of 1 s, the first probe may run from 0 to 6 and the second from 7 to
  // 12.
  const base::MonoTime deadline = clock_->Now() + budget;
  base::Error last = base::Error::New("还没来得及探一次");
  while (true) {
    if (auto e = ctx.Err()) co_return base::Fail(base::Errorf("这次尝试被取消了：%w", *e));
    if (!d_.Prober) co_return base::Fail(base::Errorf("%v 内没验通：%w", budget, base::Error::New("没有探测器")));
    // A pause may run past the deadline. The remainder is then held at 0, so the last probe gets
    // no time and the check further down ends the loop.
    const base::Duration left = std::max(base::Duration(0), deadline - clock_->Now());
    auto pp = base::WithTimeout(ctx, std::min(probe, left), *clock_);
    base::Context pctx = pp.first;
    auto r = co_await d_.Prober->Exit(pctx);
    pp.second();
    if (!r) {
      last = base::Errorf("问网关「我从哪出去」失败：%w", r.error());
    } else if (!r->HasReading()) {
      // An answer without an exit reading does not prove the tunnel works, so it counts as a
      // failed probe and is retried.
      last = base::Error::New("网关答了，但没给出口读数");
    } else {
      co_return *r;
    }
    if (clock_->Now() >= deadline) co_return base::Fail(base::Errorf("%v 内没验通：%w", budget, last));
    auto slept = co_await base::Sleep(ctx, pause, *clock_);
    if (!slept) {
      // Prefers the context's own error, so the caller sees why the attempt ended and not just
      // that the sleep was cut short.
      base::Error cause = ctx.Err() ? *ctx.Err() : slept.error();
      co_return base::Fail(base::Errorf("这次尝试被取消了：%w", cause));
    }
  }
}

}  // namespace tov::coord
