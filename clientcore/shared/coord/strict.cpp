// The strict dedicated exit: when the account's own exit fails while its "do not fall back
// to shared servers" switch is on, the tunnel to it stays up (traffic stays captured and
// goes nowhere), the status shows the pause, the gateway is asked around the tunnel every
// pauseEvery how the exit is, and the connection resumes by itself once the exit verifies.
#include "base/text.h"
#include "clientcore/shared/coord/coordinator.h"

namespace tov::coord {

namespace {

// Bounds one bundle fetch, both in the pause loop and after the switch is changed, so an
// unreachable gateway cannot stall either.
constexpr base::Duration kStrictFetchLimit = std::chrono::seconds(10);

// The account's dedicated-exit view with "strict" on.
bool StrictView(const gw::Bootstrap& b) { return b.account.dedicated_exit && b.account.dedicated_exit->strict; }

}  // namespace

// Answers from the cached bundle without asking the gateway; with no cached bundle the answer is
// no, so nothing pauses.
bool Coordinator::strictCached(const std::string& id) const {
  if (id != kDedicatedID) return false;
  auto b = cachedBundle();
  return b && StrictView(*b);
}

// Null unless both a gateway client and a direct dialer are configured; callers must handle that.
std::shared_ptr<gw::Client> Coordinator::directGW() {
  if (!d_.GW || !d_.DirectDial) return nullptr;
  return d_.GW->Direct(d_.DirectDial);
}

std::shared_ptr<gw::Client> Coordinator::gwForUI() {
  bool paused = false;
  {
    std::lock_guard lk(mu_);
    // Only the flag is read under the lock; it is released before a client is built.
    paused = !st_.paused.empty();
  }
  if (paused) {
    if (auto direct = directGW()) return direct;
  }
  return d_.GW;
}

boost::asio::awaitable<base::Result<gw::Bootstrap>> Coordinator::directBootstrap(base::Context ctx) {
  std::shared_ptr<gw::Client> client = directGW();
  // Without a direct dialer the ordinary client is used, which during a pause may get no answer.
  if (!client) client = d_.GW;
  if (!client) co_return base::Fail("没有网关");
  auto r = co_await gw::FetchBootstrap(client, ctx, d_.DeviceID);
  co_return r;
}

boost::asio::awaitable<base::Result<gw::Bootstrap>> Coordinator::fetchStrict(base::Context ctx) {
  // An installed fetch hook replaces the real request entirely.
  if (strictFetch_) {
    auto r = co_await strictFetch_(ctx);
    co_return r;
  }
  auto r = co_await directBootstrap(ctx);
  co_return r;
}

boost::asio::awaitable<strictAnswer> Coordinator::strictCheck(base::Context ctx) {
  auto tp = base::WithTimeout(ctx, kStrictFetchLimit, *clock_);
  base::Context fctx = tp.first;
  auto b = co_await fetchStrict(fctx);
  // Releases the timeout as soon as the fetch ends, whatever its result.
  tp.second();
  if (!b) {
    log(base::Sprintf("暂停判断：绕开隧道问网关没问到：%v", b.error()));
    co_return strictAnswer::none;
  }
  // Saved before it is judged, so a pass that restarts on notStrict already works from the new
  // bundle.
  saveBundle(*b);
  if (findNode(&*b, std::string(kDedicatedID)) && StrictView(*b)) {
    co_return b->account.dedicated_exit->down ? strictAnswer::down : strictAnswer::up;
  }
  co_return strictAnswer::notStrict;
}

// Holds the pass in the paused state and returns only when something changes: stop when the pass
// is over, again when strict no longer applies, connected when the exit verifies, restart when
// another leg is needed.
boost::asio::awaitable<phaseResult> Coordinator::pause(pass& p) {
  const std::string protocol = p.leg.protocol;
  bool current = set(p.gen, [&](ipc::Status& s) {
    s.state = std::string(ipc::kStateRecovering);
    s.paused = "dedicated_down";
    s.node_id = p.node.id;
    s.node_label = p.node.display_name;
    s.protocol = protocol;
    s.exit_ip.clear();
    s.exit_region.clear();
    s.exit_label.clear();
    s.rtt_ms = 0;
    s.err.clear();
    s.msg = "专属出口故障，已按你的设置暂停上网 · 恢复后自动接上";
  });
  // The status was not taken because a newer pass owns it, so this one leaves without touching
  // anything.
  if (!current) co_return phaseResult::stop;
  log(base::Sprintf("专属出口故障且开了「不切共享」：隧道不拆，暂停上网，每 %v 问一次",
                    base::FormatDuration(timings_.pauseEvery)));
  const verifyParams vp = verifyParamsFor(p.bundle.protocol, protocol);
  while (true) {
    auto slept = co_await base::Sleep(p.ctx, timings_.pauseEvery, *clock_);
    if (!slept) co_return phaseResult::stop;
    strictAnswer answer = co_await strictCheck(p.ctx);
    if (p.ctx.Done()) co_return phaseResult::stop;
    // Tested before verifying: once strict no longer applies, the route is chosen afresh even if
    // this leg would work.
    if (answer == strictAnswer::notStrict) {
      log("暂停中：开关关了 / 专属线路没了 —— 按普通流程重新挑线路");
      co_return phaseResult::again;
    }
    // Runs whether the gateway said up, down or nothing, since the tunnel may carry traffic while
    // the gateway is unreachable. Only a verified exit ends the pause as connected.
    auto verified = co_await verify(p.ctx, vp.budget, vp.probe, vp.pause);
    if (verified) {
      log("暂停中：出口验通了，接着用");
      p.reading = *verified;
      co_return phaseResult::connected;
    }
    if (p.ctx.Done()) co_return phaseResult::stop;
    // The exit is reported healthy but this leg fails, so the leg is to blame. On down or none the
    // loop sleeps again with the tunnel up.
    if (answer == strictAnswer::up) {
      log(base::Sprintf("暂停中：网关说出口好着，而 %s 这条腿验不通（%v）—— 换腿", protocol, verified.error()));
      co_return phaseResult::restart;
    }
  }
}

// Brings up the first leg that will start, in order, without verifying it, so a pause has a tunnel
// to hold. Returns nothing when every leg fails or the pass ends.
boost::asio::awaitable<std::optional<gw::Endpoint>> Coordinator::holdUp(pass& p) {
  for (const gw::Endpoint& leg : p.legs) {
    if (p.ctx.Done()) break;
    const base::Duration dial = dialTimeoutFor(p.bundle.protocol, leg.protocol);
    tunnelGate::upResult up;
    {
      auto up_ctx = base::WithTimeout(p.ctx, dial, *clock_);
      base::Context uctx = up_ctx.first;
      Spec sp = spec(p.node, leg, dial);
      if (tun_) {
        up = co_await tun_->Up(uctx, std::move(sp));
      } else {
        up.result = base::Fail("没有隧道");
      }
      up_ctx.second();
    }
    // Stored before the result is examined, because both tear-downs below need the owner of this
    // attempt.
    p.owner = up.owner;
    if (up.result) {
      // Idle connections predate the new tunnel; dropping them makes later gateway calls dial
      // afresh.
      if (d_.GW) d_.GW->DropIdleConns();
      // The pass may have been cancelled or replaced while Up was waiting; its tunnel must then be
      // taken down, not left behind.
      if (p.ctx.Done() || !alive(p.gen)) {
        co_await down("尝试作废后", p.owner);
        break;
      }
      co_return leg;
    }
    log(base::Sprintf("暂停：%s 这条腿起不来：%v", leg.protocol, up.result.error()));
    // Cleans up the failed attempt before the next leg starts, so two attempts do not overlap.
    co_await down("暂停时起隧道失败后", p.owner);
  }
  co_return std::nullopt;
}

// Fetches a fresh bundle after the switch was changed, and reconnects only if a pause was on and
// strict is now off. In other cases saving the bundle is the whole effect.
boost::asio::awaitable<void> Coordinator::afterStrictToggle(base::Context ctx) {
  bool paused = false;
  {
    std::lock_guard lk(mu_);
    paused = !st_.paused.empty();
  }
  auto tp = base::WithTimeout(ctx, kStrictFetchLimit, *clock_);
  base::Context fctx = tp.first;
  base::Result<gw::Bootstrap> b = base::Fail("没有网关");
  if (paused) {
    // While paused, traffic inside the tunnel goes nowhere, so the request has to go around it.
    b = co_await fetchStrict(fctx);
  } else if (d_.GW) {
    b = co_await gw::FetchBootstrap(d_.GW, fctx, d_.DeviceID);
  }
  tp.second();
  if (!b) {
    // The cached bundle and any pause stay as they are; the pause loop's next check can still
    // notice the change.
    log(base::Sprintf("改完开关刷新整包没成：%v", b.error()));
    co_return;
  }
  saveBundle(*b);
  if (paused && !StrictView(*b)) {
    log("暂停中关掉了「不切共享」—— 按普通流程重连");
    auto r = co_await Connect("", false);
    (void)r;
  }
}

}  // namespace tov::coord
