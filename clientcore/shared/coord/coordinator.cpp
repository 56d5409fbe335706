/*
 * Keeps the connection status, takes attempts and tunnels down, signs an evicted device out and
 * pushes threat-list state to the tunnel side. New() wires the gateway and cache callbacks to the
 * coordinator and restores what the store remembers. Status edits happen under mu_ on one record;
 * a copy is then completed by compose() and handed to OnStatus with the lock released. Tear-down
 * has a fixed order: stopAttempt() makes the old generation stale before it cancels, down()
 * removes the tunnel, and then the idle status is written. An eviction follows the same path, but
 * is put off while a connection is live.
 */
#include "clientcore/shared/coord/coordinator.h"

#include "base/text.h"
#include "clientcore/shared/coord/eviction.h"
#include "clientcore/shared/coord/versions.h"

namespace tov::coord {

namespace {

// The prober behind the coordinator's interface. Each call keeps the prober alive.
class ProberAdapter : public Prober {
 public:
  explicit ProberAdapter(std::shared_ptr<const prober::Prober> p) : p_(std::move(p)) {}
  // The calls go through static coroutines that take the shared pointer by value, so it lives in
  // the coroutine frame. A member coroutine would hold just `this`, and a call still suspended
  // when the adapter is destroyed would then read a dead p_.
  boost::asio::awaitable<std::string> Diagnose(base::Context ctx) override { return DiagnoseCo(p_, std::move(ctx)); }
  boost::asio::awaitable<base::Result<Reading>> Exit(base::Context ctx) override { return ExitCo(p_, std::move(ctx)); }
  boost::asio::awaitable<base::Result<void>> Neutral(base::Context ctx) override {
    return NeutralCo(p_, std::move(ctx));
  }
  bool Online() override { return p_->Online(); }
  boost::asio::awaitable<base::Result<int64_t>> RTT(base::Context ctx) override { return RTTCo(p_, std::move(ctx)); }

 private:
  using P = std::shared_ptr<const prober::Prober>;
  static boost::asio::awaitable<std::string> DiagnoseCo(P p, base::Context ctx) {
    auto r = co_await p->Diagnose(ctx);
    co_return r;
  }
  static boost::asio::awaitable<base::Result<Reading>> ExitCo(P p, base::Context ctx) {
    auto r = co_await p->Exit(ctx);
    co_return r;
  }
  static boost::asio::awaitable<base::Result<void>> NeutralCo(P p, base::Context ctx) {
    auto r = co_await p->Neutral(ctx);
    co_return r;
  }
  static boost::asio::awaitable<base::Result<int64_t>> RTTCo(P p, base::Context ctx) {
    auto r = co_await p->RTT(ctx);
    co_return r;
  }
  P p_;
};

// "connecting" does not count as live, so an eviction that arrives during the first connect signs
// out at once instead of waiting.
bool Live(const std::string& state) { return state == ipc::kStateConnected || state == ipc::kStateRecovering; }

// The shared pointer parameter keeps the coordinator alive until both steps are done.
// Disconnecting comes first because it moves the generation on: a running attempt can then no
// longer write over the signed-out status.
boost::asio::awaitable<void> EvictedSignOut(std::shared_ptr<Coordinator> c) {
  co_await c->disconnect(false);
  c->signOutEvicted();
}

}  // namespace

std::shared_ptr<Prober> ProberFrom(std::shared_ptr<const prober::Prober> p) {
  return std::make_shared<ProberAdapter>(std::move(p));
}

base::AsyncMutex& Coordinator::lifecycleLock() {
  // One lock for all coordinators in the process, created on first use, so two instances also
  // exclude each other.
  static base::AsyncMutex lock;
  return lock;
}

// For example, in "apps" mode own {"C:\A.exe"} and apps {" c:\a.exe ", "", "b.exe"} give
// {"C:\A.exe", "b.exe"}: the second spelling folds onto the first and the blank entry is dropped.
std::vector<std::string> NormalizeApps(const std::string& mode, const std::vector<std::string>& apps,
                                       const std::vector<std::string>& own) {
  if (mode != "apps") return apps;
  std::vector<std::string> out;
  auto add = [&](const std::string& raw) {
    std::string_view t = base::TrimSpace(raw);
    if (t.empty()) return;
    for (const auto& kept : out) {
      if (base::EqualFoldAscii(kept, t)) return;
    }
    out.emplace_back(t);
  };
  for (const auto& p : own) add(p);
  for (const auto& p : apps) add(p);
  return out;
}

Coordinator::Coordinator(Deps deps)
    : d_(std::move(deps)),
      clock_(d_.Clock ? d_.Clock : &base::SystemClock()),
      rules_(d_.Store, d_.Logf),
      hop1Dial_(base::SystemDialFunc()),
      leakDial_(base::SystemDialFunc()) {
  if (d_.Tunnel) tun_ = std::make_unique<tunnelGate>(d_.Tunnel);
}

Coordinator::~Coordinator() = default;

std::shared_ptr<Coordinator> Coordinator::New(Deps deps) {
  // The constructor is private, which rules out make_shared. Init() is a separate step because
  // weak_from_this() yields an empty pointer until a shared_ptr owns the object.
  std::shared_ptr<Coordinator> c(new Coordinator(std::move(deps)));
  c->Init();
  return c;
}

void Coordinator::Init() {
  if (d_.Store) cn_ = std::make_unique<cnRoutes>(d_.Store->Dir() / "cn-routes.json", clock_);
  coord::Session sess = d_.Store ? d_.Store->Session() : coord::Session{};
  st_.state = std::string(ipc::kStateIdle);
  st_.logged_in = !base::TrimSpace(sess.token).empty();
  evicted_ = sess.evicted;
  if (d_.GW) {
    // The callback holds a weak pointer: a strong one would make the gateway client and the
    // coordinator keep each other alive. A notice that comes after destruction is ignored.
    std::weak_ptr<Coordinator> weak = weak_from_this();
    d_.GW->SetOnEvicted([weak](const gw::Evicted& e) {
      if (auto c = weak.lock()) c->onEvicted(e);
    });
    if (!base::TrimSpace(sess.token).empty()) d_.GW->SetToken(sess.token);
  }
  if (d_.Cache && d_.Store) {
    std::weak_ptr<Store> store = d_.Store;
    // The stamp ties the bundle to the account, whose e-mail is compared without regard to
    // letter case (a sign-in in other letter case keeps the bundle).
    d_.Cache->Owner = [store] {
      auto s = store.lock();
      return s ? base::AsciiLower(base::TrimSpace(s->Session().email)) : std::string();
    };
  }
  if (d_.Cache && d_.GW) {
    if (auto b = d_.Cache->Load()) {
      (void)d_.GW->SetDomains(b->discovery.api_domains);
      auto it = b->config.find("protect_default");
      // Only the exact value "off" turns the default off; a missing key or another value leaves it
      // on.
      protectDefaultOff_.store(it != b->config.end() && it->second == "off");
    }
  }
  // The check comes before the push, since threatState() gives a list path only when rules_
  // reports the list as good.
  rules_.CheckThreat();
  applyThreat();
}

void Coordinator::log(const std::string& line) const {
  if (d_.Logf) d_.Logf(line);
}

int64_t Coordinator::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch()).count();
}

std::optional<gw::Bootstrap> Coordinator::cachedBundle() const {
  if (!d_.Cache) return std::nullopt;
  return d_.Cache->Load();
}

// ---------------------------------------------------------------------------------------
// Status

bool Coordinator::loggedIn() const {
  if (!d_.Store) return false;
  return !base::TrimSpace(d_.Store->Session().token).empty();
}

std::optional<std::vector<std::string>> Coordinator::cnCIDRs() {
  if (!cn_) return std::nullopt;
  return cn_->CIDRs();
}

BundleBits Coordinator::bundleBits() const {
  BundleBits out;
  auto b = cachedBundle();
  if (!b) return out;
  if (b->notice) {
    out.notice_id = b->notice->id;
    out.notice_text = b->notice->text;
    out.notice_level = b->notice->level;
    out.notice_url = b->notice->url;
  }
  // The gateway client's own version takes precedence; Deps.Version is used only when there is no
  // client.
  out.update_required = mustUpdate(&*b, d_.GW ? d_.GW->AppVersion() : d_.Version);
  return out;
}

coord::Routing Coordinator::routing() const {
  // Without a store the mode is "smart" with no applications. Normalising works on the copy, so
  // the stored record stays as the user saved it.
  coord::Routing r = d_.Store ? d_.Store->Routing() : coord::Routing{"smart", {}};
  r.apps = NormalizeApps(r.mode, r.apps, d_.SelfPaths);
  return r;
}

// Call it without mu_: fillEvicted() takes that lock itself, and a std::mutex must not be locked
// twice by one thread.
ipc::Status Coordinator::compose(ipc::Status s, const std::string& email, bool auto_connect) const {
  coord::Routing rt = routing();
  BundleBits bits = bundleBits();
  s.mode = rt.mode;
  s.apps = rt.apps;
  s.svc_version = d_.Version;
  // The stored e-mail is shown only while the record says signed in.
  s.email = s.logged_in ? email : "";
  s.notice = bits.notice_text;
  s.notice_level = bits.notice_level;
  s.auto_connect = auto_connect;
  s.update_required = bits.update_required;
  s.device = d_.Device;
  fillProtect(s);
  fillLastFail(s);
  fillEvicted(s);
  return s;
}

ipc::Status Coordinator::Status() {
  std::string email;
  bool auto_connect = false;
  ipc::Status copy;
  {
    std::lock_guard lk(mu_);
    if (d_.Store) {
      email = d_.Store->Session().email;
      auto_connect = d_.Store->Prefs().auto_connect;
    }
    copy = st_;
  }
  return compose(std::move(copy), email, auto_connect);
}

void Coordinator::broadcast(const ipc::Status& copy) {
  if (!d_.OnStatus) return;
  std::string email;
  bool auto_connect = false;
  if (d_.Store) {
    email = d_.Store->Session().email;
    auto_connect = d_.Store->Prefs().auto_connect;
  }
  d_.OnStatus(compose(copy, email, auto_connect));
}

bool Coordinator::set(uint64_t generation, const Step& step) {
  ipc::Status copy;
  {
    std::lock_guard lk(mu_);
    // The check and the edit share one hold of mu_, so stopAttempt() cannot slip in between. An
    // attempt started as generation 4 gets false here once the counter is 5.
    if (generation != gen_) return false;
    std::string before = st_.state;
    if (step) step(st_);
    if (st_.state != ipc::kStateRecovering) st_.paused.clear();
    // Steps that leave the state alone keep the old stamp, so updates during one connection do not
    // restart its elapsed time.
    if (st_.state != before) st_.since = nowUnix();
    copy = st_;
  }
  broadcast(copy);
  return true;
}

void Coordinator::setNow(const Step& step) {
  ipc::Status copy;
  {
    std::lock_guard lk(mu_);
    std::string before = st_.state;
    if (step) step(st_);
    if (st_.state != before) st_.since = nowUnix();
    copy = st_;
  }
  broadcast(copy);
}

uint64_t Coordinator::generation() const {
  std::lock_guard lk(mu_);
  return gen_;
}

// The answer can be stale as soon as it is returned. Use it to stop work early; a status write
// still needs the check inside set().
bool Coordinator::alive(uint64_t generation) const { return this->generation() == generation; }

// ---------------------------------------------------------------------------------------
// Tear-down and shutdown

boost::asio::awaitable<void> Coordinator::down(std::string reason, uint64_t owner) {
  if (tun_) {
    auto r = co_await tun_->Down(owner);
    // A failed tear-down is logged and not passed on, so callers continue to their next step
    // either way.
    if (!r) log(base::Sprintf("%s拆隧道出错：%v", reason, r.error()));
  }
  // Idle connections may have been opened through the tunnel just removed; dropping them keeps
  // later requests from reusing a dead path.
  if (d_.GW) d_.GW->DropIdleConns();
}

boost::asio::awaitable<void> Coordinator::stopAttempt() {
  base::CancelFunc cancel;
  std::shared_ptr<base::Event> done;
  {
    std::lock_guard lk(mu_);
    // Both handles are taken out under the lock, so of two concurrent callers one cancels and
    // waits, while the other finds nothing and returns at once.
    cancel = std::move(cancel_);
    done = std::move(done_);
    // A moved-from callable need not be empty, so it is cleared explicitly; a moved-from
    // shared_ptr is null already.
    cancel_ = nullptr;
    ++gen_;
  }
  // Called after mu_ is released, so that whatever the cancellation sets off can take the lock.
  if (cancel) cancel();
  if (!done) co_return;
  base::Timer grace(*clock_, timings_.stopGrace);
  // Index 0 means the task ended and 1 that the grace ran out. In the second case the task may
  // still be running, but its generation is stale and its writes through set() are refused.
  int i = co_await base::FirstOf(*done, grace);
  if (i == 1) log(base::Sprintf("上一次连接尝试 %v 内没退干净，不等了", base::FormatDuration(timings_.stopGrace)));
}

boost::asio::awaitable<void> Coordinator::disconnect(bool user_asked) {
  co_await stopAttempt();
  co_await down("断开时");
  bool li = loggedIn();
  setNow([li](ipc::Status& s) {
    // The whole record is replaced, which drops leftovers of the old connection; the sign-in flag
    // therefore has to be carried over by hand.
    s = ipc::Status{};
    s.state = std::string(ipc::kStateIdle);
    s.logged_in = li;
  });
  // Close and the eviction sign-out pass false, so neither starts new measurements or a guard sync
  // while shutting down or signing out.
  if (user_asked) {
    ensureHop1();
    startSyncGuard();
  }
}

boost::asio::awaitable<base::Result<void>> Coordinator::Disconnect() {
  co_await disconnect(true);
  // Carries out an eviction that onEvicted() put off because the connection was live.
  if (evictionPending()) signOutEvicted();
  co_return base::Ok();
}

boost::asio::awaitable<void> Coordinator::Close(base::Duration bound) {
  // A second caller returns at once, even if the first is still working; its return does not mean
  // that shutdown is complete.
  if (closed_.exchange(true)) co_return;
  base::Context bg;
  auto guard = co_await lifecycleLock().Lock(bg);
  co_await disconnect(false);
  // Released before the background tasks are awaited: guard tasks take this same lock, and holding
  // it would leave them stuck until the bound ran out.
  if (guard) guard->Unlock();
  auto closed = co_await tasks_.Close(bound, *clock_);
  if (!closed) log(base::Sprintf("⚠️ 协调器关闭时还有后台任务没停：%v", closed.error()));
  // disconnect gave the connect task its stop grace already (a task that outlived it was
  // logged there): no second wait, the task is left to the process.
  auto attempts = co_await attempts_->Close(base::Duration::zero(), *clock_);
  if (!attempts) base::Linger(attempts_);
  if (d_.Tunnel) co_await d_.Tunnel->Close(bound);
}

boost::asio::awaitable<void> Tunnel::Close(base::Duration) { co_return; }

// ---------------------------------------------------------------------------------------
// Device eviction

void Coordinator::onEvicted(const gw::Evicted& notice) {
  ipc::Evicted held;
  bool live = false;
  {
    std::lock_guard lk(mu_);
    // The first notice wins. Repeats are ignored until clearEvicted(), so one eviction starts one
    // sign-out.
    if (evicted_) return;
    evicted_ = EvictedRecord(notice);
    held = *evicted_;
    live = Live(st_.state);
  }
  std::string text = evictedLogText(held);
  if (live) {
    log(base::Sprintf("%s —— 正连着，不断网；断开之后要重新登录", text));
    setNow(nullptr);
    return;
  }
  log(base::Sprintf("%s —— 清掉登录", text));
  // The callback is synchronous and cannot wait for the tear-down, so the sign-out runs as a
  // background task.
  tasks_.Spawn(EvictedSignOut(shared_from_this()));
}

bool Coordinator::evictionPending() const {
  std::lock_guard lk(mu_);
  // The notice outlives the sign-out, so it alone does not mean work is left; once the token is
  // gone this turns false and the sign-out is not repeated.
  return evicted_.has_value() && loggedIn();
}

std::string Coordinator::evictedSay() const {
  std::lock_guard lk(mu_);
  // The namespace qualifier is needed: the plain name would find this member function instead of
  // the free one that builds the text.
  return evicted_ ? coord::evictedSay(*evicted_) : coord::evictedSay(ipc::Evicted{});
}

void Coordinator::signOutEvicted() {
  std::optional<ipc::Evicted> held;
  {
    std::lock_guard lk(mu_);
    held = evicted_;
    lastFail_.clear();
  }
  if (d_.Store) {
    // Token and e-mail are emptied but the notice is saved with them, so Init() can show it again
    // after a restart. A failed save is logged, and the token in memory and the cached bundle are
    // dropped all the same.
    auto r = d_.Store->SaveSession(coord::Session{"", "", held});
    if (!r) log(base::Sprintf("清会话失败：%v", r.error()));
  }
  if (d_.GW) d_.GW->SetToken("");
  if (d_.Cache) d_.Cache->Clear();
  setNow([](ipc::Status& s) {
    s = ipc::Status{};
    s.state = std::string(ipc::kStateIdle);
  });
}

void Coordinator::clearEvicted() {
  std::lock_guard lk(mu_);
  evicted_.reset();
}

void Coordinator::fillEvicted(ipc::Status& s) const {
  std::lock_guard lk(mu_);
  if (evicted_) s.evicted = *evicted_;
}

// ---------------------------------------------------------------------------------------
// Threat state and rule lists

bool Coordinator::protectOn() const {
  if (!d_.Store) return true;
  coord::Prefs p = d_.Store->Prefs();
  // An explicit choice, on or off, beats the bundle's default. With protect_set false and
  // "protect_default" set to "off", the result is false.
  if (p.protect_set) return p.protect_on;
  return !protectDefaultOff_.load();
}

ThreatState Coordinator::threatState() const {
  ThreatState t;
  // The path stays empty without a good list, while Enabled is set independently: protection can
  // be on with no list to apply.
  if (rules_.threatOK()) t.ListPath = rules_.threatPath().string();
  t.Enabled = protectOn();
  if (d_.Store) t.Allow = d_.Store->Prefs().protect_allow;
  return t;
}

void Coordinator::applyThreat() {
  if (!d_.Threat || !d_.Store) return;
  d_.Threat->ApplyThreat(threatState());
}

boost::asio::awaitable<bool> Coordinator::syncThreat(base::Context ctx, std::string version) {
  if (!d_.GW) co_return false;
  bool stored = co_await rules_.syncThreat(ctx, d_.GW, version);
  // Only a newly stored list is pushed and broadcast; otherwise the tunnel side keeps the state it
  // was last given.
  if (stored) {
    applyThreat();
    setNow(nullptr);
  }
  co_return stored;
}

boost::asio::awaitable<bool> Coordinator::syncCNDomains(base::Context ctx, std::string version) {
  if (!d_.GW) co_return false;
  // Unlike syncThreat(), a stored list is only reported to the caller here: no threat state is
  // pushed and no status is broadcast.
  bool stored = co_await rules_.syncCNDomains(ctx, d_.GW, version);
  co_return stored;
}

}  // namespace tov::coord
