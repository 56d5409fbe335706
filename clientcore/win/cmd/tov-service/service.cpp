/*
 * Runs the control service from start to stop: it builds a coordinator, serves it on a named pipe,
 * then waits for whichever comes first, a control request or the listener's end. The
 * service-manager and console entry points drive the same Execute through a request channel and a
 * status callback. The wiring connects settings, gateway client, prober and tunnel to the
 * coordinator, and their links back to it are weak so that no ownership cycle forms. On a
 * requested stop the coordinator closes before the pipe is cancelled, and the background tasks are
 * waited for last.
 */
#include "clientcore/win/cmd/tov-service/service.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "base/wait.h"
#include "clientcore/shared/gw/client.h"
#include "clientcore/shared/gw/reasons.h"
#include "clientcore/shared/prober/prober.h"
#include "clientcore/win/cmd/tov-service/identity.h"
#include "clientcore/win/cmd/tov-service/settings.h"
#include "clientcore/win/cmd/tov-service/update.h"
#include "clientcore/win/cmd/tov-service/version.h"
#include "clientcore/win/tun/handle.h"
#include "clientcore/win/tun/nrpt.h"
#include "clientcore/win/tun/physical.h"
#include "platform/win/eventlog/eventlog.h"

namespace tov::service {

namespace {

constexpr const char* kPipePath = R"(\\.\pipe\tovnet-ctl)";

// The hint tells the service manager how many milliseconds a pending state may take. Accepts is 0
// in the pending reports, so stop requests are accepted only once the service is running.
scm::ServiceStatus Report(uint32_t state, uint32_t accepts, uint32_t hint_ms) {
  scm::ServiceStatus s;
  s.state = state;
  s.accepts = accepts;
  s.wait_hint_ms = hint_ms;
  return s;
}

// The pipe server once it is built; broadcasts before that are dropped.
// Where the coordinator's status and events reach the pipe's clients. Weak: the server holds
// the coordinator (through its handler), which holds these callbacks.
struct broadcastSlot {
  std::mutex mu;
  std::weak_ptr<ipc::Server> server;
  // Null before the server is set and after it has gone; callers then drop the message. The strong
  // reference keeps the server alive through a broadcast, which happens outside the lock.
  std::shared_ptr<ipc::Server> get() {
    std::lock_guard lock(mu);
    return server.lock();
  }
};

boost::asio::awaitable<void> listenTask(base::Context ctx, std::shared_ptr<ipc::Server> server, std::string name,
                                        platform::win::PipeSettings settings,
                                        std::shared_ptr<base::Channel<base::Result<void>>> out) {
  // The posted result is how Execute learns that listening has ended, whether by cancellation or
  // by failure.
  auto r = co_await ipc::Listen(ctx, server, name, settings);
  (void)out->TrySend(std::move(r));
}

boost::asio::awaitable<base::Result<std::shared_ptr<coord::Coordinator>>> defaultBuild(LogFunc logf,
                                                                                       OnStatusFunc onStatus,
                                                                                       OnEventFunc onEvent) {
  auto r = co_await buildCoordinator(std::move(logf), std::move(onStatus), std::move(onEvent));
  co_return r;
}

}  // namespace

// A missing stopClock falls back to clock_ rather than to the system clock, so the class must
// declare clock_ first: members are initialised in declaration order. A test clock given once
// therefore drives the stop timing too.
service::service(LogFunc l, RuntimeOptions opts)
    : logf(std::move(l)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::SystemClock()),
      stopClock_(opts_.stopClock ? *opts_.stopClock : clock_) {
  // An empty function would throw when called, so a silent one replaces it and the calls below
  // need no check.
  if (!logf) logf = [](const std::string&) {};
}

service::~service() = default;

// The second value is the exit code: 0 after a requested stop or an outside cancellation, 1 when
// the start failed or the pipe was lost. The first is false on every path.
boost::asio::awaitable<std::pair<bool, uint32_t>> service::Execute(
    std::vector<std::string> args, std::shared_ptr<base::Channel<scm::ChangeRequest>> requests, StatusFunc status) {
  (void)args;
  // Reported before the build, so the service manager already has a 10 s hint while the slow part
  // runs.
  status(Report(scm::kStartPending, 0, 10000));
  // Derived from the task group's context: closing the group ends it as well, while cancel() ends
  // only what was started under it here.
  auto [ctx, cancel] = base::WithCancel(tasks_->ctx());

  // The coordinator needs its callbacks at construction, but the server can be built only after
  // the coordinator. The slot bridges that gap and is filled further down.
  auto slot = std::make_shared<broadcastSlot>();
  OnStatusFunc onStatus = [slot](const ipc::Status& s) {
    if (auto server = slot->get()) server->Broadcast("status", s);
  };
  OnEventFunc onEvent = [slot](const std::string& name, const ipc::RawJson& payload) {
    if (auto server = slot->get()) server->BroadcastRaw(name, payload);
  };
  BuildFunc build = opts_.build ? opts_.build : BuildFunc(defaultBuild);
  auto built = co_await build(logf, onStatus, onEvent);
  if (!built) {
    logf(base::Sprintf("🔴 起不来：%v", built.error()));
    // Nothing has been spawned yet, so there is no listener to wait for and no coordinator to
    // close.
    cancel();
    co_return std::pair<bool, uint32_t>{false, 1};
  }
  std::shared_ptr<coord::Coordinator> c = *built;

  HandlerFactory factory = opts_.handler ? opts_.handler : HandlerFactory(CoordinatorHandler);
  auto handler = std::make_shared<winHandler>(factory(c), c, ctx, logf);
  auto server = std::make_shared<ipc::Server>(handler, logf);
  {
    std::lock_guard lock(slot->mu);
    // Status and events reach pipe clients from here on.
    slot->server = server;
  }

  // Room for one result lets the listener finish even when nobody is receiving at that moment.
  auto listened = std::make_shared<base::Channel<base::Result<void>>>(1);
  const std::string pipe = opts_.pipeName.empty() ? std::string(kPipePath) : opts_.pipeName;
  tasks_->Spawn(listenTask(ctx, server, pipe, opts_.pipe, listened));

  // Running is reported only after the service has connected to its own pipe, so a client that
  // sees it running can expect the pipe to be there.
  auto ready = co_await waitPipeReady(ctx, opts_.pipeReadyLimit, pipe, opts_.pipe, &clock_);
  if (!ready) {
    logf(base::Sprintf("管道没能起来：%v", ready.error()));
    // The order matters: cancelling makes the listener return, and the receive then waits for that
    // under a context which is not cancelled.
    cancel();
    const base::Context bg;
    auto ended = co_await listened->Receive(bg);
    (void)ended;
    co_await c->Close();
    co_await closeTasks(kTasksBound);
    co_return std::pair<bool, uint32_t>{false, 1};
  }
  // Logged before the report: whoever sees the service running finds the line already there.
  logf(base::Sprintf("服务已启动，管道在听：%s", pipe));
  status(Report(scm::kRunning, scm::kAcceptStop | scm::kAcceptShutdown, 0));

  c->ensureHop1();
  c->ReportInstallOpen();
  const bool reconnect = opts_.afterUpdate ? opts_.afterUpdate(logf) : false;
  // Started under ctx, so the cancel in each exit path reaches the update loop too.
  if (opts_.updateLoop) tasks_->Spawn(opts_.updateLoop(ctx, c, logf));

  const bool connecting = co_await c->StartupConnect();
  if (connecting) {
    logf("启动即连：开着，正在连");
  } else {
    logf("启动即连：这次不连（没登录，或者用户没开）");
    // Only when the startup connect did not begin one itself; otherwise the service would ask for
    // two connections.
    if (reconnect) {
      const std::string none;
      // The result is dropped because a failed reconnect must not stop the service; it stays up
      // and can be told to connect again.
      auto r = co_await c->Connect(none, false);
      (void)r;
      logf("自动更新：更新前是连着的，接着连");
    }
  }

  for (;;) {
    // Both waits are built anew each round. FirstOf gives the index of the one that finished: 0
    // for a control request, 1 for the listener.
    base::Channel<scm::ChangeRequest>::RecvOp req(*requests);
    base::Channel<base::Result<void>>::RecvOp lis(*listened);
    const int which = co_await base::FirstOf(req, lis);
    if (which == 0) {
      if (req.closed) {
        // Nobody can ask for a stop any more: stop now.
        auto done = co_await stopSequence(scm::kControlStop, c, cancel, listened, status);
        co_return done;
      }
      const scm::ChangeRequest r = *req.value;
      if (r.cmd == scm::kControlInterrogate) {
        // An interrogation expects the present status back, and the request carries it, so nothing
        // has to be tracked here.
        status(r.current);
      } else if (r.cmd == scm::kControlStop || r.cmd == scm::kControlShutdown) {
        auto done = co_await stopSequence(r.cmd, c, cancel, listened, status);
        co_return done;
      } else {
        logf(base::Sprintf("收到不认识的 SCM 指令 %v", r.cmd));
      }
      continue;
    }
    // The listener ended.
    if (ctx.Done()) {
      co_await c->Close();
      co_await closeTasks(kTasksBound);
      co_return std::pair<bool, uint32_t>{false, 0};
    }
    // Uses the listener's own error if it gave one. A listener that returned without an error, or
    // a channel without a value, gets the general text, since ending uncancelled counts as a
    // failure in either case.
    base::Error why = lis.value && !*lis.value ? lis.value->error() : base::Error::New("listener ended");
    logf(base::Sprintf("管道意外结束：%v", why));
    status(Report(scm::kStopPending, 0, 0));
    // Closed before the cancel here as well, so the tunnel is taken down before the other tasks
    // are stopped.
    co_await c->Close();
    cancel();
    co_await closeTasks(kTasksBound);
    co_return std::pair<bool, uint32_t>{false, 1};
  }
}

boost::asio::awaitable<std::pair<bool, uint32_t>> service::stopSequence(
    uint32_t cmd, std::shared_ptr<coord::Coordinator> c, base::CancelFunc cancel,
    std::shared_ptr<base::Channel<base::Result<void>>> listened, const StatusFunc& status) {
  logf(base::Sprintf("收到%s指令，开始收尾", cmd == scm::kControlShutdown ? "系统关机" : "停止"));
  status(Report(scm::kStopPending, 0, 10000));
  // Taken before the tunnel's teardown, so the logged time covers the tunnel and the pipe
  // together.
  const base::MonoTime t0 = stopClock_.Now();
  // The tunnel goes first, so the machine's routes are restored even when the pipe hangs.
  co_await c->Close();
  cancel();
  base::Channel<base::Result<void>>::RecvOp lis(*listened);
  // Starts after the coordinator has closed: a slow tunnel teardown does not use up the time
  // allowed for the pipe.
  base::Timer bound(stopClock_, opts_.stopBound);
  const int which = co_await base::FirstOf(lis, bound);
  if (which == 0) {
    auto took = std::chrono::round<std::chrono::milliseconds>(stopClock_.Now() - t0);
    logf(base::Sprintf("收尾完成，用了 %v", took));
  } else {
    logf(base::Sprintf("🔴 管道 %v 内没关干净，直接退出（隧道已经先拆过了）", opts_.stopBound));
  }
  // Both are repeats on this path, so Close and cancel have to tolerate a second call.
  co_await c->Close();
  cancel();
  // After a pipe that hung the service goes at once.
  co_await closeTasks(which == 0 ? kTasksBound : base::Duration::zero());
  co_return std::pair<bool, uint32_t>{false, 0};
}

boost::asio::awaitable<void> service::closeTasks(base::Duration bound) {
  // A zero bound asks for the close without allowing time for it, which is how the hung-pipe path
  // leaves.
  auto closed = co_await tasks_->Close(bound, stopClock_);
  if (closed) co_return;
  // With a zero bound the caller has already logged why it is not waiting, so no second warning is
  // written.
  if (bound > base::Duration::zero())
    logf(base::Sprintf("⚠️ 服务的后台任务没停干净：%v", closed.error()));
  // What is still running ends with the process's own tasks.
  base::Linger(tasks_);
}

boost::asio::awaitable<base::Result<void>> waitPipeReady(base::Context ctx, base::Duration limit, std::string name,
                                                         platform::win::PipeSettings settings, base::Clock* clock) {
  base::Clock& clk = clock ? *clock : base::SystemClock();
  // The limit is tested after a failed attempt, so there is at least one try and the wait can run
  // over. With a 1 s limit and attempts that use their full 200 ms, tries start at 0, 250, 500,
  // 750 and 1000 ms, and the failure comes at 1200 ms.
  const base::MonoTime start = clk.Now();
  const base::Duration attempt = std::chrono::milliseconds(200);
  const base::Duration pause = std::chrono::milliseconds(50);
  for (;;) {
    // Checked each round so that a cancelled start ends with the context's error, not with a
    // misleading timeout.
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    auto conn = co_await ipc::Dial(ctx, name, attempt, settings, &clk);
    // The connection is only a probe and is closed at once; clients make their own.
    if (conn) {
      (*conn)->Close();
      co_return base::Ok();
    }
    if (clk.Since(start) >= limit)
      co_return base::Fail(base::Errorf("%v 内没能连上自己的管道: %w", limit, conn.error()));
    // Sleeps under ctx, so a cancellation cuts the pause short.
    auto slept = co_await base::Sleep(ctx, pause, clk);
    if (!slept) co_return base::Fail(slept.error());
  }
}

// ---- wiring

boost::asio::awaitable<base::Result<base::ConnPtr>> directDial(std::shared_ptr<hostTunnel> t, base::Context ctx,
                                                               std::string network, std::string address) {
  // Looked up for each dial, because the physical adapter can change while the service runs.
  // Binding to it keeps the connection out of the tunnel's routes.
  auto index = t->physIndex();
  if (!index) co_return base::Fail(base::Errorf("找不到物理网卡: %w", index.error()));
  // Index 0 would leave the socket unbound and let it follow the tunnel's route, so the dial is
  // refused instead.
  if (*index == 0) co_return base::Fail("物理网卡索引是 0 —— 那等于不绑定，不拨");
  base::DialOptions opts;
  auto bind = wintun::strictBind(*index);
  // The hook gets the socket's descriptor and the remote address. It captures bind and network by
  // value and so does not depend on this frame's locals.
  opts.control = [bind, network](int fd, const base::NetAddr& remote) { return bind(network, remote.String(), fd); };
  auto conn = co_await base::Dial(ctx, network, address, opts);
  co_return conn;
}

namespace {

// Lets hooks that are created before the coordinator find it later. The weak pointer keeps the
// coordinator from owning itself through its own hook.
struct coordRef {
  std::mutex mu;
  std::weak_ptr<coord::Coordinator> c;
};

boost::asio::awaitable<base::Result<coord::HostTimes>> hop1Via(std::shared_ptr<hostTunnel> t,
                                                               std::shared_ptr<coordRef> ref, base::Context ctx,
                                                               coord::HostSet hosts) {
  // Checked before measuring, so a missing adapter gives one clear error instead of a failure for
  // each host.
  auto index = t->physIndex();
  if (!index) co_return base::Fail(base::Errorf("找不到物理网卡，连着时量不了: %w", index.error()));
  if (*index == 0) co_return base::Fail("物理网卡索引是 0 —— 那等于不绑定，不量");
  std::shared_ptr<coord::Coordinator> c;
  {
    std::lock_guard lock(ref->mu);
    // The lock is held just for the copy; the strong reference then keeps the coordinator alive
    // through the whole measurement.
    c = ref->c.lock();
  }
  if (!c) co_return base::Fail("coordinator is gone");
  // Each dial of the measurement goes through directDial and so looks up and binds the adapter
  // again.
  base::DialFunc dial = [t](base::Context dctx, std::string network, std::string address) {
    return directDial(t, std::move(dctx), std::move(network), std::move(address));
  };
  auto times = co_await c->MeasureHostsWith(ctx, dial, hosts);
  co_return times;
}

}  // namespace

boost::asio::awaitable<void> reconnectAfterTunnelLoss(std::shared_ptr<coord::Coordinator> c) {
  // Read when the task runs, not when the tunnel was lost. If the user has disconnected or the
  // coordinator has closed in the meantime, nothing is reconnected.
  const ipc::Status st = c->Status();
  if (c->closed() || (st.state != ipc::kStateConnected && st.state != ipc::kStateRecovering)) co_return;
  // Passes on the pinned node, so a reconnect does not discard the user's choice.
  auto r = co_await c->Connect(c->pinnedNode(), false);
  (void)r;
}

std::shared_ptr<coord::Coordinator> newCoordinatorWith(std::shared_ptr<coord::Store> store,
                                                       std::shared_ptr<wintun::Leftovers> journal, LogFunc logf,
                                                       OnStatusFunc onStatus, OnEventFunc onEvent,
                                                       std::shared_ptr<coord::Tunnel> tunnelOverride) {
  auto reg = platform::win::SystemRegistry();
  const gatewaySettings settings = readGatewaySettings(*reg);
  gw::ClientOptions gwo;
  gwo.roots = settings.roots;
  auto gwc = gw::Client::New(settings.domains, kVersion, gwo);
  const std::string model = machineModel(*reg);
  gwc->SetModel(model);
  const std::string device = gw::DeviceLine(model, "Windows 电脑", {windowsVersion(*reg)});
  auto cache = std::make_shared<gw::Cache>(store->BundlePath());
  // Stays empty when the machine gives no id. That is logged and not fatal, so the client can
  // still be used.
  std::string device_id;
  if (auto id = machineID(*reg)) {
    device_id = *id;
  } else {
    logf(base::Sprintf("拿不到机器标识（%v）—— 设备上限这次不会生效", id.error()));
  }
  winTunnelOptions to;
  to.resolvers = corecfg::Resolvers{settings.dnsUpstream, settings.dnsDomestic};
  to.publicResolver = settings.dnsUpstream;
  to.guardFallback = settings.dnsDomestic;
  // Built even when an override is given: it still serves as the threat part and behind the DNS
  // and dial hooks. The override replaces only the tunnel that the coordinator raises and takes
  // down.
  auto tunnel = std::make_shared<hostTunnel>(logf, journal, to);
  auto ref = std::make_shared<coordRef>();

  prober::Options po;
  po.gw = prober::GatewayOf(gwc);
  // Counts the machine as online while a physical default route can be found.
  po.online = [] { return wintun::FindPhysicalDefault(0).has_value(); };

  coord::Deps d;
  d.GW = gwc;
  d.Cache = cache;
  d.Store = store;
  d.Tunnel = tunnelOverride ? tunnelOverride : std::shared_ptr<coord::Tunnel>(tunnel);
  d.Prober = coord::ProberFrom(std::make_shared<prober::Prober>(po));
  d.DeviceID = device_id;
  d.Version = kVersion;
  d.Device = device;
  d.SelfPaths = selfPaths();
  d.Logf = logf;
  d.OnStatus = onStatus;
  d.Protect = true;
  d.Threat = tunnel;
  d.OnEvent = onEvent;
  // These hooks hold the tunnel strongly, which is allowed because the tunnel refers to the
  // coordinator only weakly.
  d.LeakDNS = [tunnel] { return tunnel->LeakDNS(); };
  d.Hop1Via = [tunnel, ref](base::Context ctx, coord::HostSet hosts) {
    return hop1Via(tunnel, ref, std::move(ctx), std::move(hosts));
  };
  d.DirectDial = [tunnel](base::Context ctx, std::string network, std::string address) {
    return directDial(tunnel, std::move(ctx), std::move(network), std::move(address));
  };
  auto c = coord::Coordinator::New(std::move(d));
  {
    // Until this assignment the measuring hook finds no coordinator and fails with its "gone"
    // error.
    std::lock_guard lock(ref->mu);
    ref->c = c;
  }
  // The tunnel's blocked-site reports and guard losses go to the coordinator. The tunnel is
  // one of the coordinator's parts, so it holds the coordinator weakly.
  std::weak_ptr<coord::Coordinator> weak = c;
  tunnel->SetCallbacks(
      [weak](std::string site, std::string category) {
        auto coordinator = weak.lock();
        if (!coordinator) return;
        // from_chars leaves the value alone when there is nothing to parse, so the category "12"
        // gives 12 and the category "ads" gives 0.
        int64_t cat = 0;
        std::from_chars(category.data(), category.data() + category.size(), cat);
        coordinator->OnBlocked(std::move(site), cat);
      },
      [weak](std::string reason) {
        if (auto coordinator = weak.lock()) coordinator->GuardLost(std::move(reason));
      });
  tunnel->SetTunnelLost([weak](std::string) {
    // The callback only schedules the reconnect and returns, so the tunnel is not held up by it.
    // The task keeps a strong reference, and the coordinator's own group runs it.
    if (auto coordinator = weak.lock()) coordinator->tasks().Spawn(reconnectAfterTunnelLoss(coordinator));
  });
  return c;
}

boost::asio::awaitable<base::Result<std::shared_ptr<coord::Coordinator>>> buildCoordinator(LogFunc logf,
                                                                                           OnStatusFunc onStatus,
                                                                                           OnEventFunc onEvent) {
  auto dir = coord::DefaultStoreDir();
  // The one step here whose failure ends the build; the cleanups after it log their problems and
  // go on.
  auto store = coord::OpenStore(dir);
  if (!store) co_return base::Fail(store.error());
  // Leftovers of an earlier run are swept before the coordinator exists, so the sweep cannot
  // remove routes that this run has added.
  auto journal = std::make_shared<wintun::Leftovers>(dir / "routes.json");
  (void)journal->Sweep(logf);
  auto cleared = wintun::ClearNRPT();
  if (!cleared) {
    logf(base::Sprintf("⚠️ 清残留 NRPT 规则失败：%v", cleared.error()));
  } else if (*cleared) {
    logf("清掉了上次留下的 NRPT 规则（不清的话这台电脑查不了网址）");
  }
  // A tunnel child that ended with an earlier run of the service leaves its adapter behind,
  // and with it the routes into it that steer the machine's traffic nowhere: it goes now.
  auto removed = wintun::RemoveOrphanAdapter(std::string(corecfg::kTunName));
  if (!removed) {
    logf(base::Sprintf("⚠️ 清残留适配器时出了点问题：%v", removed.error()));
  } else if (*removed) {
    logf(base::Sprintf("清掉了一块残留的 %s 适配器（不清的话下次连不上）", corecfg::kTunName));
  }
  // The same journal goes to the new tunnel, so what this run records is what the next start
  // sweeps.
  co_return newCoordinatorWith(*store, journal, logf, onStatus, onEvent);
}

// ---- the two ways to run

namespace {

// 24 × 365 × 10 = 87,600 hours, about ten years: RunSync needs a bound, and the service is meant
// to end by request and not by this one.
constexpr auto kForever = std::chrono::milliseconds(std::chrono::hours(24 * 365 * 10));

// The service's updater with the signing key and download hosts of the registry.
std::shared_ptr<Updater> serviceUpdater(const LogFunc& logf) {
  auto reg = platform::win::SystemRegistry();
  updateSettings s = readUpdateSettings(*reg);
  // A bad key is logged and the updater is still built, so the service itself starts regardless.
  if (!s.badKey.empty()) logf(base::Sprintf("🔴 自动更新：%s —— 改对之前不装任何更新", s.badKey));
  return std::make_shared<Updater>(UpdaterOptions{.running = kVersion, .keys = std::move(s.keys)});
}

// Written by the status callback and, in console mode, read by the signal thread, hence the mutex.
struct lastStatus {
  std::mutex mu;
  scm::ServiceStatus s;
};

}  // namespace

base::Result<void> runService(const std::string& name) {
  std::shared_ptr<platform::win::EventSource> source;
  // Logging is optional: without an event source the messages are dropped and the service still
  // runs.
  if (auto s = platform::win::SystemEventLog()->Open(name)) source = std::move(*s);
  LogFunc logf = [source](const std::string& m) {
    if (source) (void)source->Info(1, m);
  };
  auto conn = scm::ServiceConnection::Attach(name);
  if (!conn) {
    if (source) (void)source->Error(1, base::Sprintf("服务退出：%v", conn.error()));
    return base::Fail(conn.error());
  }
  std::shared_ptr<scm::ServiceConnection> link = std::move(*conn);
  auto requests = std::make_shared<base::Channel<scm::ChangeRequest>>(16);
  auto last = std::make_shared<lastStatus>();
  // The mutex covers only the stored copy; the report to the service manager is made outside it.
  StatusFunc status = [link, last](const scm::ServiceStatus& s) {
    {
      std::lock_guard lock(last->mu);
      last->s = s;
    }
    (void)link->Report(s);
  };
  // Next blocks, so it gets a thread of its own, which forwards controls into the channel that
  // Execute awaits.
  std::thread reader([link, requests] {
    while (auto r = link->Next()) (void)requests->TrySend(*r);
    // No more controls can arrive, and Execute treats the closed channel as a stop.
    requests->Close();
  });
  // Stays at exit code 1 if RunSync itself fails, so that case is not reported as a clean stop.
  std::pair<bool, uint32_t> result{false, 1};
  {
    // Scoped so that the service object is gone before the process-wide tasks are collected below.
    service svc(logf, withUpdates(RuntimeOptions{}, serviceUpdater(logf)));
    auto r = base::RunSync(svc.Execute({name}, requests, status), kForever);
    if (r) result = *r;
  }
  // What outlived the service's own bound ends before the service manager hears that the
  // service stopped, so that only the process's exit is left by then: a start that follows
  // at once does not find the old process still winding down.
  if (auto tasks = base::TakeProcessTasks()) (void)tasks->CloseBlocking(std::chrono::seconds(1));
  scm::ServiceStatus stopped;
  stopped.state = scm::kStopped;
  stopped.exit_code = result.second;
  (void)link->Report(stopped);
  // Must come before the join, because the reader is otherwise still waiting in Next.
  link->Shutdown();
  reader.join();
  // Ok even for a non-zero exit code, which has already gone to the service manager in the stopped
  // status.
  return base::Ok();
}

base::Result<void> runConsole() {
  // Blocked before the threads below are started, so that they inherit the mask and the signals go
  // to sigwait instead of ending the process.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGHUP);
  sigaddset(&mask, SIGQUIT);
  ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  auto out_mu = std::make_shared<std::mutex>();
  LogFunc logf = [out_mu](const std::string& m) {
    std::lock_guard lock(*out_mu);
    std::fputs((m + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  auto requests = std::make_shared<base::Channel<scm::ChangeRequest>>(16);
  auto last = std::make_shared<lastStatus>();
  // There is no service manager to tell; the last status is kept to fill in the requests made from
  // signals.
  StatusFunc status = [last](const scm::ServiceStatus& s) {
    std::lock_guard lock(last->mu);
    last->s = s;
  };
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread signals([mask, requests, last, done] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&mask, &sig) != 0) return;
      // Tested after waking, so the SIGTERM sent at the end of this function finishes the thread
      // instead of being taken for a stop request.
      if (done->load()) return;
      scm::ChangeRequest r;
      // All four signals ask for the same orderly stop, so Ctrl+C also takes the tunnel down
      // first.
      r.cmd = scm::kControlStop;
      {
        std::lock_guard lock(last->mu);
        r.current = last->s;
      }
      (void)requests->TrySend(r);
    }
  });
  std::pair<bool, uint32_t> result{false, 1};
  {
    service svc(logf, withUpdates(RuntimeOptions{}, serviceUpdater(logf)));
    auto r = base::RunSync(svc.Execute({"tov-service"}, requests, status), kForever);
    if (r) result = *r;
  }
  // Has to be set before the signal is sent. Otherwise the thread could queue another stop and go
  // back to sigwait, and the join would never return.
  done->store(true);
  ::pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  if (result.second != 0) return base::Fail(base::Error::FromErrno(static_cast<int>(result.second)));
  return base::Ok();
}

}  // namespace tov::service
