/*
 * Brings the tunnel or the protection guard up, keeps it running and takes it down. A start
 * snapshots the threat state, starts a child, waits for its adapter, configures addresses, DNS and
 * routes, and ends in publish, which makes the result visible and hooks the child's exit. After
 * that, revive replaces a tunnel child that exits, while a lost guard is reported to the callback.
 * ops_ serialises whole operations, mu_ covers the published fields, threatSendMu_ is taken before
 * mu_ to keep threat states in order, and the life token cuts off reports from children once the
 * object retires.
 */
#include "clientcore/win/cmd/tov-service/tunnel.h"

#include <chrono>

#include "base/conn.h"
#include "base/json.h"
#include "base/text.h"

namespace tov::service {

namespace {

using platform::win::IpAddr;
using platform::win::IpPrefix;

std::string joinWith(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

}  // namespace

// The later members read opt_ and not `options`, which has been moved from by then; this relies on
// opt_ being declared before them. Route table, DNS policy and clock are kept as references, so
// objects passed in must outlive the tunnel.
winTunnel::winTunnel(coord::LogFunc logf, std::shared_ptr<wintun::Leftovers> journal, winTunnelOptions options)
    : logf_(std::move(logf)),
      leftovers_(std::move(journal)),
      opt_(std::move(options)),
      routes_(opt_.routes ? *opt_.routes : platform::win::SystemRouteTable()),
      dns_(opt_.dns ? *opt_.dns : wintun::SystemDnsPolicy()),
      adapters_(opt_.adapters ? *opt_.adapters : wintun::SystemAdapterOps()),
      children_(opt_.children ? opt_.children : processChildStarter()),
      clock_(opt_.clock ? *opt_.clock : base::SystemClock()) {}

winTunnel::winTunnel(coord::LogFunc logf, std::shared_ptr<wintun::Leftovers> journal, platform::win::RouteTable* routes)
    : winTunnel(std::move(logf), std::move(journal), winTunnelOptions{.routes = routes}) {}

std::shared_ptr<tunnelChildHandle> winTunnel::retire() {
  {
    // Reports of the children from here on reach nobody.
    std::lock_guard alive(life_->mu);
    // Children report while holding this lock, so taking it also waits for a report that is
    // already running. A report callback must therefore not call Close or destroy the tunnel on
    // its own thread.
    life_->alive = false;
  }
  std::shared_ptr<base::Event> stop;
  std::shared_ptr<tunnelChildHandle> child;
  {
    std::lock_guard lock(mu_);
    // With the owner cleared, a replacement still in progress finds a mismatch and drops its new
    // child instead of publishing it.
    owner_ = 0;
    stop = std::move(guardStop_);
    child = std::move(child_);
  }
  if (stop) stop->Set();
  return child;
}

boost::asio::awaitable<void> winTunnel::Close(base::Duration bound) {
  auto child = retire();
  // The child was taken out of the published state before this wait, so a task ending meanwhile
  // cannot touch it. The DNS rule and the route journal are not cleared here; that is Down's work.
  auto closed = co_await tasks_.Close(bound, clock_);
  if (!closed) log(base::Sprintf("⚠️ 隧道的后台任务 %v 内没停：%v", bound, closed.error()));
  // Nothing outlives the service: a child still running here is ended.
  if (child) child->kill();
}

winTunnel::~winTunnel() {
  auto child = retire();
  // The background coroutines hold a raw pointer to this object and Cancel does not wait for them,
  // which is why Close has to be awaited first.
  tasks_.Cancel();
  if (child) child->kill();
}

void winTunnel::log(const std::string& line) const {
  if (logf_) logf_(line);
}

// ---- name resolution

boost::asio::awaitable<base::Result<IpAddr>> winTunnel::resolveNodeIP(base::Context ctx, std::string host) {
  if (host.empty()) co_return base::Fail("这条线路没有地址");
  std::string literal = host;
  // "[2001:db8::1]" loses its brackets for the literal check. "[]" is too short to be stripped and
  // goes to the look-up as it is.
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
    literal = literal.substr(1, literal.size() - 2);
  // A literal is accepted in either family, while a looked-up name has to yield IPv4.
  if (auto ip = IpAddr::Parse(literal)) co_return *ip;
  auto found = co_await base::LookupHost(ctx, host);
  if (!found) co_return base::Fail(base::Errorf("线路地址解析不了: %w", found.error()));
  for (const auto& text : *found) {
    auto ip = IpAddr::Parse(text);
    if (!ip) continue;
    IpAddr u = ip->Unmap();
    if (!u.v6) co_return u;
  }
  co_return base::Fail("线路地址解析不出 IPv4");
}

// ---- the child

boost::asio::awaitable<base::Result<std::shared_ptr<tunnelChildHandle>>> winTunnel::startChild(
    std::string config, uint32_t index, std::optional<childThreat> threat, base::Context ctx) {
  // The child's own start wait bounds this; Up's context does not (a child started in the
  // background would be nobody's). A context that ends drops the late child, which ends it.
  std::shared_ptr<tunnelChildStarter> starter = children_;
  winTunnel* self = this;
  std::shared_ptr<lifeToken> life = life_;
  // The callback can outlive the tunnel, so it shares ownership of the token and uses the raw
  // pointer only after seeing `alive` under the token's lock.
  auto on_blocked = [self, life](const std::string& site, int category) {
    std::lock_guard alive(life->mu);
    if (life->alive) self->blocked(site, category);
  };
  // Everything is captured by value because this job may still be running after the awaiting
  // coroutine has given up.
  auto start = [starter, config, index, threat, on_blocked] {
    return starter->Start(config, index, threat, on_blocked);
  };
  auto ran = co_await base::RunBlocking(ctx, std::move(start));
  if (!ran) co_return base::Fail(ran.error());
  co_return std::move(*ran);
}

boost::asio::awaitable<void> winTunnel::stopChild(std::shared_ptr<tunnelChildHandle> child, base::Context ctx) {
  if (!child) co_return;
  coord::LogFunc logf = logf_;
  // Captures the child and the log function, not `this`, so the stop can finish even when nobody
  // waits for it any more.
  auto stop = [child, logf] {
    child->stop(logf);
    return true;
  };
  auto ran = co_await base::RunBlocking(ctx, std::move(stop));
  (void)ran;
}

void winTunnel::blocked(const std::string& site, int category) {
  std::function<void(std::string, std::string)> cb;
  {
    std::lock_guard lock(mu_);
    cb = onBlocked_;
  }
  // The category travels as decimal text: 3 is reported as "3".
  if (cb) cb(site, std::to_string(category));
}

boost::asio::awaitable<base::Result<uint64_t>> winTunnel::startWithAdapter(base::Context ctx, std::string config,
                                                                           wintun::PhysicalRoute phys, started& s) {
  std::optional<childThreat> threat;
  uint64_t threat_seq = 0;
  {
    std::lock_guard lock(mu_);
    // State and sequence number are copied under one lock. The number is returned so that publish
    // can tell whether a newer state arrived while the child was starting.
    threat = threat_;
    threat_seq = threatSeq_;
  }
  auto child = co_await startChild(config, phys.Index, threat);
  if (!child) co_return base::Fail(child.error());
  // Stored before the wait for the adapter, so that undo can stop the child if the adapter does
  // not appear.
  s.child = std::move(*child);
  const std::string alias(corecfg::kTunName);
  auto luid = co_await wintun::LUIDByAlias(ctx, alias, opt_.adapterWait, &routes_);
  if (!luid) {
    co_await undo(s, phys);
    co_return base::Fail(luid.error());
  }
  s.handle = std::make_unique<wintun::TunHandle>(*luid, &routes_);
  // This only records the address in the handle; the caller still has to set it on the adapter.
  s.handle->Addr = *IpPrefix::Parse(kTunAddr4);
  co_return threat_seq;
}

boost::asio::awaitable<void> winTunnel::undo(started& s, const wintun::PhysicalRoute& phys) {
  // The handle is null when the adapter was not found. Otherwise the routes are restored before
  // the child stops, while the adapter they belong to is still there.
  if (s.handle) s.handle->Restore(phys);
  s.handle.reset();
  auto child = std::move(s.child);
  // No context is passed, so the clean-up is waited for even when the start failed because its own
  // context ended.
  co_await stopChild(std::move(child));
}

// ---- up

boost::asio::awaitable<base::Result<void>> winTunnel::Up(base::Context ctx, coord::Spec spec) {
  // The guard is held until this coroutine returns. A failure to set the IPv4 address, to journal
  // the route or to install the routes undoes the start; IPv6, DNS server and DNS rule failures
  // are only logged and the tunnel still comes up.
  auto locked = co_await ops_.Lock(ctx);
  if (!locked) co_return base::Fail(locked.error());
  base::AsyncMutex::Guard serial = std::move(*locked);

  // 1, 2: the physical way out.
  auto found = wintun::FindPhysicalDefault(0, routes_);
  if (!found) co_return base::Fail(base::Errorf("查物理出口失败（这台机器现在有网吗）: %w", found.error()));
  const wintun::PhysicalRoute phys = *found;
  log(base::Sprintf("物理出口：%s（index=%d，metric=%d）", phys.AdapterN, phys.Index, phys.Metric));
  if (!phys.Rivals.empty()) {
    log(
        base::Sprintf("⚠️ 另有 %d 条默认路由在竞争：%s —— "
                      "如果那是别的加速软件，我们可能把出站绑在了它上面，它一断开这边会全部超时",
                      phys.Rivals.size(), joinWith(phys.Rivals, "、")));
  }
  // 3: the node's address.
  auto node = co_await resolveNodeIP(ctx, spec.Endpoint.host);
  if (!node) co_return base::Fail(node.error());
  // 4: the node description (with the host name, not the address).
  const std::string config = base::EncodeJson(corecfg::From(int(kTunMTU), spec, opt_.resolvers));
  // 5.
  if (auto err = ctx.Err()) co_return base::Fail(*err);

  // 6 and 7: the child, with the threat state as it is now, and the adapter its core made.
  started s;
  auto threat_seq = co_await startWithAdapter(ctx, config, phys, s);
  if (!threat_seq) co_return base::Fail(threat_seq.error());
  // Points into the handle, so it is valid only until `s` is moved into publish.
  const uint64_t* luid = &s.handle->LUID;
  // 8: its address.
  if (auto set = routes_.SetAddress(*luid, s.handle->Addr); !set) {
    co_await undo(s, phys);
    co_return base::Fail(base::Errorf("配地址失败: %w", set.error()));
  }
  // 9: IPv6 address, MTU and metric.
  if (auto added = routes_.AddAddress(*luid, *IpPrefix::Parse(kTunAddr6)); !added) {
    log(base::Sprintf("给隧道配 IPv6 地址失败（%v）—— 如果这台机器有 IPv6，那部分流量会绕过隧道", added.error()));
  } else if (auto set6 = routes_.SetInterfaceSettings(*luid, true, kTunMTU, 0);
             !set6 && !set6.error().Is(std::errc::no_such_process)) {
    log(base::Sprintf("设 IPv6 MTU/metric 失败（%v）—— v6 流量可能不走隧道", set6.error()));
  }
  // 10: IPv4 MTU and metric; silent.
  (void)routes_.SetInterfaceSettings(*luid, false, kTunMTU, 0);
  // 11: the adapter's DNS server.
  const dnsPlan plan = planDNS(spec, opt_.publicResolver);
  std::vector<IpAddr> servers;
  // An address in the plan that does not parse leaves the list empty, and the adapter is then
  // given no server.
  if (auto a = IpAddr::Parse(plan.adapter)) servers.push_back(*a);
  if (auto set = routes_.SetDnsServers(*luid, servers); !set) {
    log(base::Sprintf("给隧道配 DNS 失败（%v）—— 域名查询会走本地运营商", set.error()));
  }
  // 12: the node's host route is journaled before it exists. Without its entry a crash would
  // leave the route for good (and every later start would find it in the way): no entry, no
  // route.
  const IpPrefix host{node->Unmap(), node->Unmap().Bits()};
  if (leftovers_) {
    if (auto rec = leftovers_->Record(phys, host); !rec) {
      log(base::Sprintf("记路由残留失败：%v", rec.error()));
      co_await undo(s, phys);
      co_return base::Fail(rec.error());
    }
  }
  // 13: the routes.
  if (auto hijacked = s.handle->Hijack(*node, phys); !hijacked) {
    co_await undo(s, phys);
    co_return base::Fail(hijacked.error());
  }
  // 14: the fake DNS address lies in the adapter.
  if (spec.Protect) {
    if (auto a = IpAddr::Parse(plan.adapter)) {
      if (auto added = s.handle->AddTunRoute(IpPrefix{*a, a->Bits()}); !added)
        log(base::Sprintf("⚠️ 假 DNS 的路由没装上：%v", added.error()));
    }
  }
  // 15: the DNS policy rule.
  bool nrpt = false;
  // A plan without a rule is a normal mode, not a failure. This step comes last among the system
  // changes, so none of the earlier undo paths has a DNS rule to remove.
  if (!plan.nrpt) {
    log("分应用模式：不装 NRPT（系统查网址的服务不在加速名单里，查询本来就直连）");
  } else if (auto set = wintun::SetNRPT(*plan.nrpt, dns_); !set) {
    log(base::Sprintf("⚠️ NRPT 规则没装上（%v）—— 查网址可能绕开加速和实时保护",
                      set.error()));
  } else {
    nrpt = true;
  }
  // 16.
  publish(std::move(s), phys, nrpt, false, plan, config, *threat_seq, nullptr, nullptr);
  co_return base::Ok();
}

void winTunnel::publish(started s, const wintun::PhysicalRoute& phys, bool nrpt, bool guard, dnsPlan plan,
                        std::string config, uint64_t threat_seq, std::shared_ptr<base::Event> guard_stop,
                        std::shared_ptr<base::Event> exited) {
  std::shared_ptr<tunnelChildHandle> child = s.child;
  uint64_t owner = 0;
  {
    // All fields change under one lock, so a reader cannot see the new child with the old plan or
    // route. up_ is set for a guard too; guard_ tells the two apart.
    std::lock_guard lock(mu_);
    h_ = std::move(s.handle);
    phys_ = phys;
    up_ = true;
    child_ = child;
    nrpt_ = nrpt;
    guard_ = guard;
    dns_plan_ = std::move(plan);
    config_ = std::move(config);
    guardStop_ = std::move(guard_stop);
    // Tokens are counted up and not reused. If the first tunnel had 1 and was taken down (owner_
    // 0), the next gets 2, and a late exit report carrying 1 matches neither.
    owner = owner_ = ++nextOwner_;
  }
  // Must follow the block above: resendThreat sends nothing unless child_ is already this child.
  resendThreat(child, threat_seq);
  watchExit(child, owner, std::move(exited));
}

void winTunnel::resendThreat(const std::shared_ptr<tunnelChildHandle>& child, uint64_t threat_seq) {
  {
    std::lock_guard lock(mu_);
    if (threatSeq_ == threat_seq) return;
  }
  // A threat state that arrived while the child started went to no child: send the current
  // one now. Under the relay lock, so that a newer state is never overtaken.
  std::lock_guard relay(threatSendMu_);
  std::optional<childThreat> now;
  {
    std::lock_guard lock(mu_);
    // If the child was replaced or taken down meanwhile, `now` stays empty and nothing is sent. A
    // child may get the same state twice when ApplyThreat ran just before, but not an older one
    // after a newer one.
    if (child_ == child) now = threat_;
  }
  if (now) child->sendThreat(*now);
}

void winTunnel::watchExit(const std::shared_ptr<tunnelChildHandle>& child, uint64_t owner,
                          std::shared_ptr<base::Event> exited) {
  winTunnel* self = this;
  std::shared_ptr<lifeToken> life = life_;
  child->setOnExit([self, life, owner, exited] {
    // Set before the life check, since the event is shared and needs nothing from the tunnel. It
    // is what wakes the guard's watcher.
    if (exited) exited->Set();
    std::lock_guard alive(life->mu);
    if (life->alive) self->childExited(owner);
  });
}

void winTunnel::childExited(uint64_t owner) {
  {
    std::lock_guard lock(mu_);
    // Taken down or replaced meanwhile, or the guard (its watcher reports).
    if (owner_ != owner || !up_ || guard_) return;
  }
  log("⚠️ 隧道子进程自己退了 —— 路由和 DNS "
      "规则原样留着（这期间的流量进了隧道也出不去），原地换一个子进程");
  // This runs inside the child's exit callback with the life lock held, so the slow replacement is
  // spawned as a task and not done here.
  tasks_.Spawn(revive(this, tasks_.ctx(), owner));
}

boost::asio::awaitable<void> winTunnel::revive(winTunnel* self, base::Context ctx, uint64_t owner) {
  auto locked = co_await self->ops_.Lock(ctx);
  if (!locked) co_return;
  base::AsyncMutex::Guard serial = std::move(*locked);
  std::string config;
  uint32_t index = 0;
  uint64_t luid = 0;
  std::optional<childThreat> threat;
  uint64_t threat_seq = 0;
  std::function<void(std::string)> lost;
  {
    // The threat state and its sequence number are taken afresh here, not from the time of the
    // exit, because waiting for the operation lock may have taken long.
    std::lock_guard lock(self->mu_);
    // Taken down or replaced while this waited for its turn.
    if (self->owner_ != owner || !self->up_ || self->guard_ || !self->h_) co_return;
    config = self->config_;
    index = self->phys_.Index;
    luid = self->h_->LUID;
    threat = self->threat_;
    threat_seq = self->threatSeq_;
    lost = self->onTunnelLost_;
  }
  const auto begin = std::chrono::steady_clock::now();
  // Stays empty on success; any text in it means the replacement failed and becomes the logged
  // reason.
  std::string why;
  auto child = co_await self->startChild(config, index, threat, ctx);
  if (!child) {
    why = child.error().Text();
  } else {
    // The new core opens the adapter the routes lead into (nobody removed it: the child that
    // made it is gone); another one would carry none of them.
    auto [actx, cancel] = base::WithTimeout(ctx, self->opt_.adapterWait, self->clock_);
    const std::string alias(corecfg::kTunName);
    auto found = co_await wintun::LUIDByAlias(actx, alias, self->opt_.adapterWait, &self->routes_);
    cancel();
    if (!found) {
      why = found.error().Text();
    } else if (*found != luid) {
      why = "新核心开的是另一块适配器，路由不在它上面";
    }
    if (!why.empty()) {
      auto started = std::move(*child);
      co_await self->stopChild(std::move(started), ctx);
    }
  }
  // The service is closing: neither a loss report nor a publication is wanted, and a new child
  // goes with its handle.
  if (ctx.Done()) co_return;
  if (!why.empty()) {
    self->log(base::Sprintf("⚠️ 原地换隧道子进程没成（%s）—— 交给协调器重连", why));
    // The routes and the DNS rule are still in place at this point; they stay until the tunnel is
    // taken down.
    if (lost) lost("隧道子进程自己退了");
    co_return;
  }
  std::shared_ptr<tunnelChildHandle> fresh = std::move(*child);
  {
    std::lock_guard lock(self->mu_);
    // Down cannot run meanwhile because the operation lock is held, so a changed owner means that
    // retire ran.
    if (self->owner_ != owner) co_return;  // the tunnel ends: the new child goes with its handle
    self->child_ = fresh;
  }
  self->resendThreat(fresh, threat_seq);
  self->watchExit(fresh, owner, nullptr);
  self->log(base::Sprintf("隧道子进程原地换好了（用了 %v），路由和 DNS 规则一直没动", since(begin)));
}

// ---- down

boost::asio::awaitable<base::Result<void>> winTunnel::Down() {
  base::Context bg;
  auto locked = co_await ops_.Lock(bg);
  if (!locked) co_return base::Ok();
  base::AsyncMutex::Guard serial = std::move(*locked);

  std::unique_ptr<wintun::TunHandle> h;
  wintun::PhysicalRoute phys;
  std::shared_ptr<tunnelChildHandle> child;
  std::shared_ptr<base::Event> stop;
  bool was_up = false;
  {
    std::lock_guard lock(mu_);
    // The state is taken out and the owner cleared before the child is stopped, so the exit this
    // causes is not mistaken for a crash.
    h = std::move(h_);
    phys = phys_;
    child = std::move(child_);
    stop = std::move(guardStop_);
    was_up = up_;
    up_ = false;
    nrpt_ = false;
    guard_ = false;
    dns_plan_ = dnsPlan{};
    owner_ = 0;
  }
  if (stop) stop->Set();
  // Runs even when nothing was up, as does the adapter clean-up below, so Down also removes what
  // an earlier run left behind. A failure is logged and does not stop the rest.
  auto cleared = wintun::ClearNRPT(dns_);
  if (!cleared) {
    log(base::Sprintf("⚠️ 删 NRPT 规则失败：%v", cleared.error()));
  } else if (*cleared) {
    log("NRPT 规则已删");
  }
  if (h) h->Restore(phys);
  h.reset();
  coord::LogFunc logf = logf_;
  wintun::AdapterOps ops = adapters_;
  const base::Duration gone_wait = opt_.goneWait;
  // Owns its data by value and does not use `this`. It is mutable because it drops the child
  // itself.
  auto release = [child = std::move(child), logf, ops, gone_wait]() mutable {
    const std::string alias(corecfg::kTunName);
    if (child) {
      child->stop(logf);
      auto begin = std::chrono::steady_clock::now();
      // Waiting first gives the adapter time to go with its child, so that the orphan removal
      // below deals with one that really stayed.
      bool gone = wintun::WaitAdapterGone(alias, gone_wait, ops);
      if (logf) logf(base::Sprintf("等适配器消失：%v（用了 %v）", gone, since(begin)));
    }
    child.reset();
    auto removed = wintun::RemoveOrphanAdapter(alias, ops);
    if (!removed) {
      if (logf) logf(base::Sprintf("⚠️ 清残留适配器时出了点问题：%v", removed.error()));
    } else if (*removed) {
      if (logf) logf(base::Sprintf("清掉了一块残留的 %s 适配器（不清的话下次连不上）", alias));
    }
    return true;
  };
  auto ran = co_await base::RunBlocking(bg, std::move(release));
  (void)ran;
  // Cleared after the routes were restored: a crash before this point still leaves the journal
  // entry for the next start.
  if (leftovers_) leftovers_->Clear();
  if (was_up) log("隧道已拆，路由已还原");
  co_return base::Ok();
}

// ---- the guard

std::string winTunnel::guardUpstream(const wintun::PhysicalRoute& route) {
  for (const auto& a : wintun::PhysicalDNS(route.LUID, routes_)) {
    if (a.b[0] == 127) continue;
    std::string text = a.String();
    if (text == corecfg::kFakeDNS) continue;
    return text;
  }
  return opt_.guardFallback;
}

boost::asio::awaitable<base::Result<void>> winTunnel::UpGuard(base::Context ctx) {
  auto locked = co_await ops_.Lock(ctx);
  if (!locked) co_return base::Fail(locked.error());
  base::AsyncMutex::Guard serial = std::move(*locked);

  auto found = wintun::FindPhysicalDefault(0, routes_);
  if (!found) co_return base::Fail(base::Errorf("查物理出口失败: %w", found.error()));
  const wintun::PhysicalRoute phys = *found;
  const std::string upstream = guardUpstream(phys);
  corecfg::NodeConfig nc;
  nc.mtu = kTunMTU;
  nc.log_level = "warning";
  nc.protect_only = true;
  // The child answers at the fake address and forwards to port 53 of the resolver chosen above.
  nc.protect = corecfg::ProtectConfig{.upstream = upstream + ":53", .fake_dns = std::string(corecfg::kFakeDNS)};
  const std::string config = base::EncodeJson(nc);

  started s;
  auto threat_seq = co_await startWithAdapter(ctx, config, phys, s);
  if (!threat_seq) co_return base::Fail(threat_seq.error());
  const uint64_t* luid = &s.handle->LUID;
  const IpAddr fake = *IpAddr::Parse(corecfg::kFakeDNS);
  // Holds the first failure of the chain below, and later steps are then skipped. The DNS rule is
  // last, so a failed start has no rule to take back and undo is enough.
  base::Result<void> step = base::Ok();
  if (auto set = routes_.SetAddress(*luid, s.handle->Addr); !set) {
    step = base::Fail(base::Errorf("配地址失败: %w", set.error()));
  } else {
    (void)routes_.SetInterfaceSettings(*luid, false, kTunMTU, 0);
    if (auto dns = routes_.SetDnsServers(*luid, {fake}); !dns) {
      // Unlike in Up, a DNS failure is fatal here, because answering name queries is all the guard
      // does.
      step = base::Fail(base::Errorf("给保护通道配 DNS 失败: %w", dns.error()));
    } else if (auto route = s.handle->AddTunRoute(IpPrefix{fake, 32}); !route) {
      step = base::Fail(route.error());
    } else if (auto rule = wintun::SetNRPT(std::string(corecfg::kFakeDNS), dns_); !rule) {
      step = base::Fail(rule.error());
    }
  }
  if (!step) {
    co_await undo(s, phys);
    co_return base::Fail(step.error());
  }
  // `stop` both ends the watcher and identifies this guard: guardLost compares the pointer with
  // the published one.
  auto stop = std::make_shared<base::Event>();
  auto exited = std::make_shared<base::Event>();
  // The plan and the configuration stay empty because a guard's child is not replaced in place;
  // childExited returns early for it.
  publish(std::move(s), phys, true, true, dnsPlan{}, "", *threat_seq, stop, exited);
  log(base::Sprintf("实时保护通道已起（物理出口 %s，查询转给 %s）", phys.AdapterN, upstream));
  tasks_.Spawn(watchGuard(this, tasks_.ctx(), stop, exited, phys.Index, upstream));
  co_return base::Ok();
}

boost::asio::awaitable<void> winTunnel::watchGuard(winTunnel* self, base::Context ctx,
                                                   std::shared_ptr<base::Event> stop,
                                                   std::shared_ptr<base::Event> exited, uint32_t index,
                                                   std::string upstream) {
  for (;;) {
    base::Timer tick(self->clock_, self->opt_.guardEvery);
    base::ContextDone done(ctx);
    // The result is the argument's position: 0 stop, 1 child exited, 2 timer, 3 context ended.
    // Only the timer case goes on to the network check.
    const int which = co_await base::FirstOf(*stop, *exited, tick, done);
    if (which == 0 || which == 3) co_return;
    if (which == 1) {
      self->guardLost(stop, "保护通道的子进程自己退了");
      co_return;
    }
    auto found = wintun::FindPhysicalDefault(self->tunLUID(), self->routes_);
    if (!found) continue;  // offline: keep watching
    if (found->Index != index || self->guardUpstream(*found) != upstream) {
      self->guardLost(stop, "换了网络");
      co_return;
    }
  }
}

void winTunnel::guardLost(const std::shared_ptr<base::Event>& stop, const std::string& reason) {
  std::function<void(std::string)> cb;
  {
    std::lock_guard lock(mu_);
    if (guardStop_ != stop) return;  // replaced or taken down meanwhile
    cb = onGuardLost_;
  }
  // This only reports the loss. The guard stays published until someone takes it down, and the
  // watcher ends after the call.
  if (cb) cb(reason);
}

// ---- threat state, leak check, look-ups

void winTunnel::ApplyThreat(coord::ThreatState state) {
  childThreat t{state.ListPath, state.Enabled, state.Allow};
  // Enabled with a.test and b.test allowed gives "true\na.test\nb.test". The list path is not part
  // of the key, so a new path alone flushes nothing.
  const std::string key = std::string(state.Enabled ? "true" : "false") + "\n" + joinWith(state.Allow, "\n");
  // Held through the send, so concurrent calls reach the child in the order in which they were
  // numbered.
  std::lock_guard relay(threatSendMu_);
  bool changed = false;
  std::shared_ptr<tunnelChildHandle> child;
  {
    std::lock_guard lock(mu_);
    threat_ = t;
    ++threatSeq_;
    // The first state received has no predecessor to differ from, so it does not flush the cache.
    changed = threatKey_.has_value() && *threatKey_ != key;
    threatKey_ = key;
    child = child_;
  }
  if (child) child->sendThreat(t);
  // Answers cached under the old blocking state must go.
  if (changed) wintun::FlushDNSCache(dns_);
}

std::tuple<bool, std::string, std::string> winTunnel::LeakDNS() {
  dnsPlan plan;
  {
    std::lock_guard lock(mu_);
    // A guard alone counts as not connected, since it carries no tunnel traffic. The plan is
    // copied so that the system look-up happens outside the lock.
    if (!up_ || guard_) return {false, "没在加速", "先连上加速再查"};
    plan = dns_plan_;
  }
  auto [server, policy] = wintun::NRPTServer(dns_);
  return leakVerdict(plan, server, policy);
}

base::Result<uint32_t> winTunnel::physIndex() {
  {
    std::lock_guard lock(mu_);
    if (up_) return phys_.Index;
  }
  // Nothing is up, so the look-up needs no lock and its result is not stored.
  auto r = wintun::FindPhysicalDefault(0, routes_);
  if (!r) return base::Fail(r.error());
  return r->Index;
}

uint64_t winTunnel::tunLUID() {
  std::lock_guard lock(mu_);
  return h_ ? h_->LUID : 0;
}

std::optional<childThreat> winTunnel::currentThreat() {
  std::lock_guard lock(mu_);
  return threat_;
}

void winTunnel::SetCallbacks(std::function<void(std::string, std::string)> on_blocked,
                             std::function<void(std::string)> guard_lost) {
  // Callbacks may be replaced at any time. A report that has already copied the old one still
  // calls it, and an empty function switches the report off.
  std::lock_guard lock(mu_);
  onBlocked_ = std::move(on_blocked);
  onGuardLost_ = std::move(guard_lost);
}

void winTunnel::SetTunnelLost(std::function<void(std::string)> tunnel_lost) {
  std::lock_guard lock(mu_);
  // revive copies this callback when it begins, so a change does not affect a replacement already
  // under way.
  onTunnelLost_ = std::move(tunnel_lost);
}

}  // namespace tov::service
