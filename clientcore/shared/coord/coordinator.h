// The coordinator: the service's connection state machine, the account session, the chosen
// server, and the status that every user interface sees. It never touches the machine's
// network itself; it drives the host through the interfaces of deps.h.
//
// The status record and its two setters
//   `st_` is the status as the setters last wrote it. The keys that other sources fill
//   (routing mode and applications, version, device, e-mail, notice, auto-connect, update
//   rule, last failure, eviction) are composed into every snapshot at read time by
//   compose() (`Status()`, and before every broadcast); so are the protection keys
//   (fillProtect), outside `mu_`. "guarding" is the setters' own: only the guard steps
//   (protect.cpp) write it.
//   Every write goes through one of two setters, each taking a step (a function that edits
//   the record):
//     set(generation, step)  for a connect attempt: dropped whole, and nothing broadcast,
//                            when the generation is no longer the current one; "paused" is
//                            emptied whenever the new state is not "recovering";
//     setNow(step)           for everything else: always applied.
//   Both stamp "since" (Unix seconds) when "state" changes and broadcast the composed
//   snapshot to OnStatus after releasing `mu_`, also for a step that changes nothing (an
//   empty step pushes a changed preference or eviction to the clients).
//
// Generations
//   `gen_` counts connect attempts. A new connect and stopAttempt() increase it; a connect
//   task carries the generation it was started with and writes only through set(), so the
//   steps of an attempt that was stopped or replaced are dropped. alive(generation) asks the
//   same question without writing.
//
// Locks, outermost first
//   1. lifecycleLock(): one process-wide async mutex, held by connect start-up, Close and the
//      guard's start, stop and loss; never by a connect task.
//   2. mu_: guards st_, gen_, the connect task's cancel function and completion signal,
//      lastFail_ and evicted_. Held only for short reads and writes; the only lock taken
//      inside it is the store's. Never called under it: the tunnel, the prober, any gateway
//      call, Logf, OnStatus, OnEvent.
//   3. nodesMu_: the time of the last server-list refresh.
//   4. The store's and the bootstrap cache's own locks (the cache asks the store for the
//      account's e-mail while it holds its lock).
//   5. The blocked-site history lock (protect.cpp), never taken inside `mu_` and never held
//      around a call into another part.
//   OnStatus may run while the lifecycle lock is held, so it must not call back into an
//   operation that takes it.
//
// The connect task
//   Connect() stops the running task, then under the lifecycle lock takes the old tunnel
//   down, starts a new generation, stores the new task's cancel function and completion
//   signal under `mu_`, sets "connecting" and starts the task; it never waits for the new
//   tunnel. The task (connect.cpp) runs passes: choose the server, order its legs, and
//   rotate over them, each attempt an Up through the tunnel side followed by the exit
//   verification; the first verified leg enters the connected phase (heartbeat.cpp), whose
//   self-heal goes back into the rotation. Every step the task writes goes through
//   set(generation, …). A stop or disconnect while an attempt runs is no failure of the leg:
//   nothing is recorded or reported for it. For the dedicated exit with its strict switch
//   on, a failed verification, an exhausted rotation or a heal may pause instead
//   (strict.cpp): the tunnel stays up and the task waits for the exit to verify again.
//
// The guard
//   The protection-only guard (protect.cpp) is brought up or down only from "idle" or
//   "failed", under the lifecycle lock, so it never races a connect for the tunnel; a
//   connect takes it down with everything else.
//
// The tunnel side
//   All calls into the host's tunnel go through `tun_` (tunnel_gate.h): one at a time, each
//   Up giving its caller an owner token. The connect task tears down in its own name, so a
//   task left behind after the stop grace can remove nothing of a newer attempt; Connect,
//   disconnect and Close tear down whatever is up.
//
// Tasks: every background task (telemetry posts, first-hop measurements, the eviction
// sign-out, list syncs, round-trip measurement, bundle refresh, guard syncs and retries,
// guard-loss handling) is owned by `tasks_` and
// ends at Close; the connect task is owned by `attempts_`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_mutex.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/wait.h"
#include "clientcore/shared/coord/attempt.h"
#include "clientcore/shared/coord/cnroutes.h"
#include "clientcore/shared/coord/deps.h"
#include "clientcore/shared/coord/hop1.h"
#include "clientcore/shared/coord/rules.h"
#include "clientcore/shared/coord/store.h"
#include "clientcore/shared/coord/tunnel_gate.h"
#include "clientcore/shared/ipc/records.h"

namespace tov::coord {

// The id of the dedicated exit in the server list.
inline constexpr std::string_view kDedicatedID = "__dedicated__";

// What the gateway says of the strict dedicated exit when asked around the tunnel.
enum class strictAnswer {
  none,       // asking failed
  down,       // strict on and the exit down
  up,         // strict on and the exit fine
  notStrict,  // no dedicated server, no view, or strict off
};

// Fetches the bootstrap record around the tunnel.
using StrictFetch = std::function<boost::asio::awaitable<base::Result<gw::Bootstrap>>(base::Context)>;

// What the cached bootstrap record adds to the status.
struct BundleBits {
  std::string notice_id;
  std::string notice_text;
  std::string notice_level;
  std::string notice_url;
  bool update_required = false;
};

class Coordinator : public std::enable_shared_from_this<Coordinator> {
 public:
  using Step = std::function<void(ipc::Status&)>;

  // Built-in timings.
  struct Timings {
    base::Duration verifyBudget = std::chrono::seconds(12);
    base::Duration verifyEvery = std::chrono::milliseconds(1500);
    base::Duration heartbeatEvery = std::chrono::seconds(30);
    base::Duration retryEvery = std::chrono::seconds(5);
    base::Duration stopGrace = std::chrono::seconds(4);
    base::Duration pauseEvery = std::chrono::seconds(30);
    // After a failed leg, the next Up starts no sooner than this after the failed one began.
    base::Duration legGap = std::chrono::seconds(1);
  };

  // Builds the coordinator; starts no task. May call OnStatus and the threat sink.
  static std::shared_ptr<Coordinator> New(Deps deps);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Shutdown: marks the coordinator closed and, under the lifecycle lock, stops the connect
  // attempt, takes the tunnel down and sets "idle"; then ends the background tasks within
  // `bound`. A second call does nothing more.
  boost::asio::awaitable<void> Close(base::Duration bound = std::chrono::seconds(4));

  // ---- status
  ipc::Status Status();
  bool set(uint64_t generation, const Step& step);
  void setNow(const Step& step);
  // The current generation and whether `generation` still is it.
  uint64_t generation() const;
  bool alive(uint64_t generation) const;
  // A session is held: the stored token, trimmed, is not empty.
  bool loggedIn() const;
  std::optional<std::vector<std::string>> cnCIDRs();
  BundleBits bundleBits() const;
  // The stored routing record with its applications normalised.
  coord::Routing routing() const;

  // ---- connect attempts
  // Starts a connection through a server (an empty id lets the coordinator choose; `manual`
  // for the user's explicit request). Returns once the old attempt has stopped, the old
  // tunnel is down and the new connect task has started; never waits for the tunnel.
  // Refusals are coded pipe errors ("auth_required", "unknown_node").
  boost::asio::awaitable<base::Result<void>> Connect(std::string server_id, bool manual);
  // Once at service start: signed in with auto-connect on, an automatic connect (true);
  // otherwise the guard is brought up or down in a task of its own (false).
  boost::asio::awaitable<bool> StartupConnect();
  // Exit verification through the tunnel that is up: asks the gateway which exit it sees
  // every `pause` until it answers with an address or a region, within `budget`, each probe
  // bounded by `probe` or the time left.
  boost::asio::awaitable<base::Result<Reading>> verify(base::Context ctx, base::Duration budget, base::Duration probe,
                                                       base::Duration pause);
  // The attempt of `generation` gives up with `message`.
  void fail(uint64_t generation, const std::string& message);
  Spec spec(const gw::Node& node, const gw::Endpoint& leg, base::Duration dial);
  // Starts a download of the domestic route list when none is loaded or being fetched.
  void ensureCN();
  // The budget, probe time-out and pause of a leg's exit verification; the policy's values
  // are held within 1 to 60 s (budget, before scaling), 1 to 30 s (probe) and 0.1 to 30 s
  // (pause).
  struct verifyParams {
    base::Duration budget{};
    base::Duration probe{};
    base::Duration pause{};
  };
  verifyParams verifyParamsFor(const gw::ProtocolPolicy& policy, const std::string& protocol) const;

  // ---- account, routing mode and gateway pass-through (account.cpp)
  // Sign-in or registration; returns the new-account flag (never for a password sign-in)
  // and the device-limit details. Failures are coded pipe errors.
  boost::asio::awaitable<base::Result<ipc::AuthResult>> authWithFull(base::Context ctx, std::string email,
                                                                     std::string password, std::string code,
                                                                     std::string invite, bool reg);
  boost::asio::awaitable<base::Result<ipc::AuthResult>> LoginFull(base::Context ctx, std::string email,
                                                                  std::string password);
  boost::asio::awaitable<base::Result<void>> Login(base::Context ctx, std::string email, std::string password);
  boost::asio::awaitable<base::Result<void>> Register(base::Context ctx, std::string email, std::string password,
                                                      std::string code, std::string invite);
  boost::asio::awaitable<base::Result<ipc::AuthResult>> LoginWithCodeInviteFull(base::Context ctx, std::string email,
                                                                                std::string code, std::string invite);
  boost::asio::awaitable<base::Result<bool>> LoginWithCodeInvite(base::Context ctx, std::string email, std::string code,
                                                                 std::string invite);
  boost::asio::awaitable<base::Result<void>> LoginWithCode(base::Context ctx, std::string email, std::string code);
  // After a successful sign-in: the session, the token, "logged_in", the first bundle.
  boost::asio::awaitable<void> afterAuthWith(base::Context ctx, std::string email, std::string token, bool device_full);
  boost::asio::awaitable<base::Result<void>> RegisterCode(base::Context ctx, std::string email);
  // Whether signing in with this e-mail will create an account.
  boost::asio::awaitable<base::Result<bool>> LoginCode(base::Context ctx, std::string email);
  boost::asio::awaitable<base::Result<void>> Forgot(base::Context ctx, std::string email);
  boost::asio::awaitable<base::Result<void>> ResetPassword(base::Context ctx, std::string email, std::string code,
                                                           std::string new_password);
  // Disconnects, forgets the session and the bundle, and sets a fresh "idle".
  boost::asio::awaitable<base::Result<void>> Logout();
  // Stores the routing mode; while a connection is wanted, reconnects to the same server.
  boost::asio::awaitable<base::Result<void>> SetRouting(std::string mode, std::vector<std::string> apps);
  // A gateway call of the user interface (already on the pipe's allowlist). An empty reply
  // body comes back as "{}".
  boost::asio::awaitable<base::Result<ipc::RawJson>> Gateway(base::Context ctx, std::string method, std::string path,
                                                             ipc::RawJson body);

  // ---- strict dedicated exit (strict.cpp)
  // The server is the dedicated exit and the cached account has its strict switch on.
  bool strictCached(const std::string& id) const;
  // The bundle fetched around the tunnel (through DirectDial when given).
  boost::asio::awaitable<base::Result<gw::Bootstrap>> directBootstrap(base::Context ctx);
  boost::asio::awaitable<strictAnswer> strictCheck(base::Context ctx);
  // The pause with the pass's current leg, whose tunnel is up: stop, again, restart, or
  // connected with the pass's reading replaced.
  boost::asio::awaitable<phaseResult> pause(pass& p);
  // Brings a leg of the pass up without verification; the pass's owner is its tunnel.
  boost::asio::awaitable<std::optional<gw::Endpoint>> holdUp(pass& p);
  // After the user flipped the strict switch through the pass-through.
  boost::asio::awaitable<void> afterStrictToggle(base::Context ctx);
  // The client of pass-through calls: around the tunnel while paused, else the root client.
  std::shared_ptr<gw::Client> gwForUI();
  // Replaces the fetch around the tunnel. Set it before the coordinator is in use.
  void SetStrictFetch(StrictFetch f) { strictFetch_ = std::move(f); }

  // ---- protection, guard, blocked-site history and leak check (protect.cpp)
  boost::asio::awaitable<base::Result<ipc::ProtectView>> Protect(base::Context ctx, ipc::ProtectArg arg);
  ipc::ProtectView ProtectView();
  // The tunnel side blocked a site (category 0 to 3).
  void OnBlocked(std::string site, int64_t category);
  // The tunnel side lost the guard; handled in a task of its own (guardLost), so that the
  // tunnel side's watcher never waits for the lifecycle lock.
  void GuardLost(std::string reason);
  boost::asio::awaitable<void> guardLost(std::string reason);
  // Brings the guard in line with the settings; tells whether it guards.
  boost::asio::awaitable<bool> SyncGuard();
  // Brings the guard in line with the settings, under the lifecycle lock.
  boost::asio::awaitable<void> syncGuard();
  // The same in a task of its own, now or after `delay`.
  void startSyncGuard();
  void syncGuardAfter(base::Duration delay);
  // Saves a change of the protection settings, then pushes the threat state, syncs the
  // guard and broadcasts.
  boost::asio::awaitable<void> updateProtect(std::function<void(coord::Prefs&)> change);
  // "vpn" or "always".
  std::string protectMode() const;
  bool protectActive(const ipc::Status& s) const;
  void fillProtect(ipc::Status& s) const;
  boost::asio::awaitable<std::vector<ipc::LeakItem>> leakCheck(base::Context ctx);
  // The address the leak check tries to reach over IPv6 ("[v6]:port"). Set it before the
  // coordinator is in use.
  void SetLeakTarget(std::string address) { leakTarget_ = std::move(address); }
  // The dialer of that attempt (the system dialer by default). Set it before the coordinator
  // is in use.
  void SetLeakDial(base::DialFunc dial) { leakDial_ = std::move(dial); }

  // ---- update and support views (views.cpp)
  boost::asio::awaitable<base::Result<ipc::UpdateView>> Update(base::Context ctx);
  boost::asio::awaitable<base::Result<ipc::SupportView>> Support(base::Context ctx);

  // ---- heartbeat
  // One beat: healthy (with a round trip or an exit reading), broken or offline.
  boost::asio::awaitable<beatResult> beat(base::Context ctx);

  // ---- tear-down
  // Takes the tunnel down (an error is logged with `reason`) and drops the gateway client's
  // idle connections. With an owner, only while that owner's tunnel is still the one up.
  boost::asio::awaitable<void> down(std::string reason, uint64_t owner = tunnelGate::kAnyOwner);
  // Stops the running connect task: the generation moves on, the task is cancelled and
  // waited for at most stopGrace.
  boost::asio::awaitable<void> stopAttempt();
  // Stops the attempt, takes the tunnel down and sets "idle".
  boost::asio::awaitable<void> disconnect(bool user_asked);
  // The user's disconnect; a pending eviction then signs the device out.
  boost::asio::awaitable<base::Result<void>> Disconnect();

  // ---- device eviction
  void onEvicted(const gw::Evicted& notice);
  bool evictionPending() const;
  std::string evictedSay() const;
  void signOutEvicted();
  void clearEvicted();
  void fillEvicted(ipc::Status& s) const;

  // ---- server list, chosen server, auto-connect, last failure
  boost::asio::awaitable<base::Result<std::vector<ipc::NodeView>>> Nodes(base::Context ctx);
  boost::asio::awaitable<void> refreshForNodes(base::Context ctx);
  void saveBundle(const gw::Bootstrap& b);
  std::string pinnedNode() const;
  void pinNode(const std::string& id);
  void rememberGood(const std::string& id, const std::string& protocol);
  bool AutoConnect() const;
  base::Result<void> SetAutoConnect(bool on);
  void noteFail(const std::string& label, const std::string& protocol, const std::string& stage,
                const std::optional<base::Error>& err);
  void fillLastFail(ipc::Status& s) const;

  // ---- telemetry and install report
  telemetry& tel() { return tel_; }
  void report(const std::string& id, const std::string& protocol, const std::string& outcome, int64_t rtt_ms,
              int64_t attempt, bool was_cached);
  std::string outcomeForUpError(const base::Error& err) const;
  void ReportInstallOpen();

  // ---- domestic route list
  // None without a store.
  cnRoutes* cn() { return cn_.get(); }

  // ---- rule lists and threat state
  RuleFiles& rules() { return rules_; }
  // The threat-list state pushed to the tunnel side.
  ThreatState threatState() const;
  void applyThreat();
  // The effective protection switch: the user's choice once made, else on unless the
  // bundle's "protect_default" is "off".
  bool protectOn() const;
  // Stores a new threat list when one is due and then pushes it and the status.
  boost::asio::awaitable<bool> syncThreat(base::Context ctx, std::string version);
  boost::asio::awaitable<bool> syncCNDomains(base::Context ctx, std::string version);

  // ---- first-hop latency and speed test
  int64_t hop1ForNode(const gw::Node& n) const;
  void ensureHop1();
  void WarmHop1() { ensureHop1(); }
  boost::asio::awaitable<base::Result<void>> Speedtest(base::Context ctx);
  boost::asio::awaitable<HostTimes> MeasureHostsWith(base::Context ctx, base::DialFunc dial, HostSet hosts);
  boost::asio::awaitable<int64_t> measureHop1With(base::Context ctx, base::DialFunc dial, std::string host, int port);
  boost::asio::awaitable<base::Result<void>> waitHop1Slot(base::Context ctx);
  // The dialer of measurements around an idle coordinator (the system dialer by default).
  // Set it before the coordinator is in use.
  void SetHop1Dial(base::DialFunc dial) { hop1Dial_ = std::move(dial); }
  hop1Store& hop1() { return hop1_; }

  // ---- parts for the other operations
  const Deps& deps() const { return d_; }
  Timings& timings() { return timings_; }
  base::Clock& clock() const { return *clock_; }
  base::TaskGroup& tasks() { return tasks_; }
  bool closed() const { return closed_.load(); }
  // The tunnel side; null without a tunnel.
  tunnelGate* tunnel() { return tun_.get(); }
  // The process-wide lifecycle lock.
  static base::AsyncMutex& lifecycleLock();

 private:
  explicit Coordinator(Deps deps);
  void Init();
  void log(const std::string& line) const;
  // The snapshot for the clients: `s` with every composed key filled.
  ipc::Status compose(ipc::Status s, const std::string& email, bool auto_connect) const;
  void broadcast(const ipc::Status& copy);
  std::optional<gw::Bootstrap> cachedBundle() const;
  int64_t nowUnix() const;

  // The connect task and its parts.
  static boost::asio::awaitable<void> attemptTask(std::shared_ptr<Coordinator> self, base::Context ctx,
                                                  uint64_t generation, std::string id, bool manual,
                                                  std::shared_ptr<base::Event> done);
  boost::asio::awaitable<bool> attemptOnce(base::Context ctx, uint64_t generation, std::string id, bool manual);
  boost::asio::awaitable<std::pair<std::optional<gw::Bootstrap>, bool>> bundleForConnect(base::Context ctx);
  boost::asio::awaitable<bool> rotate(pass& p);
  // The wait after a failed leg that began at `start`, while attempts remain, so that legs
  // failing at once neither spin nor keep the loop from other work; false when the pass was
  // stopped meanwhile.
  boost::asio::awaitable<bool> legGap(pass& p, base::MonoTime start, int64_t remaining);
  // Acts on a result until it is one of stop, again, cont or restart.
  boost::asio::awaitable<phaseResult> settle(pass& p, phaseResult r);
  boost::asio::awaitable<phaseResult> connectedPhase(pass& p);
  boost::asio::awaitable<std::pair<phaseResult, bool>> watch(base::Context ctx, uint64_t generation,
                                                             const gw::Node& node, healRecord& heal);
  static boost::asio::awaitable<void> measureRTT(std::shared_ptr<Coordinator> self, base::Context ctx,
                                                 uint64_t generation);
  static boost::asio::awaitable<void> refresh(std::shared_ptr<Coordinator> self, base::Context ctx);
  static boost::asio::awaitable<void> syncCN(std::shared_ptr<Coordinator> self);
  static boost::asio::awaitable<void> syncLists(std::shared_ptr<Coordinator> self, std::string threat_version,
                                                std::string cn_version, bool threat);
  static boost::asio::awaitable<void> syncGuardTask(std::shared_ptr<Coordinator> self, base::Duration delay);
  static boost::asio::awaitable<void> guardLostTask(std::shared_ptr<Coordinator> self, std::string reason);
  boost::asio::awaitable<base::Result<gw::Bootstrap>> fetchStrict(base::Context ctx);
  // A fresh Direct sibling of the root client over DirectDial (so it takes the root's
  // current pool); null without either.
  std::shared_ptr<gw::Client> directGW();
  // The exit keys of a reading, with the dedicated exit's own region when it gives none.
  void setExit(ipc::Status& s, const gw::Node& node, const Reading& r) const;

  Deps d_;
  base::Clock* clock_;
  Timings timings_;
  std::unique_ptr<cnRoutes> cn_;
  std::unique_ptr<tunnelGate> tun_;
  std::atomic<bool> cnSyncing_{false};
  telemetry tel_;
  RuleFiles rules_;
  hop1Store hop1_;
  base::DialFunc hop1Dial_;
  StrictFetch strictFetch_;  // none: directBootstrap
  base::DialFunc leakDial_;
  std::string leakTarget_ = "[2001:4860:4860::8888]:443";  // a public DNS resolver

  mutable std::mutex mu_;
  ipc::Status st_;
  std::string lastFail_;
  std::optional<ipc::Evicted> evicted_;
  uint64_t gen_ = 0;
  base::CancelFunc cancel_;            // the running connect task's
  std::shared_ptr<base::Event> done_;  // set when that task ends

  std::mutex nodesMu_;
  std::optional<base::MonoTime> nodesRefreshed_;

  std::atomic<bool> protectDefaultOff_{false};
  std::atomic<bool> closed_{false};

  base::TaskGroup tasks_;
  // The connect task alone: a task that does not stop within the stop grace is left
  // behind (logged by stopAttempt), and Close does not wait for it once more but leaves it
  // to the process.
  std::shared_ptr<base::TaskGroup> attempts_ = std::make_shared<base::TaskGroup>();
};

// "apps" mode: the own paths first, then the given ones, trimmed, empty ones dropped, each
// kept once (compared without regard to ASCII case) in its first spelling. Other modes: the
// list unchanged.
std::vector<std::string> NormalizeApps(const std::string& mode, const std::vector<std::string>& apps,
                                       const std::vector<std::string>& own);

// The coded pipe errors of a failed sign-in and of a failed code request.
base::Error authError(const base::Error& err);
base::Error loginCodeError(const base::Error& err);
// The path before any "?" is one of the public gateway paths.
bool publicPath(std::string_view path);
// A site as the user lets it through: lower case, trimmed, without one trailing ".";
// empty when it cannot be a domain (3 to 253 bytes with a ".", none of "/:@", blank or tab).
std::string normSite(std::string_view text);

// The reason of a failure for the last-failure line: white space runs as one blank, IPv4
// addresses as "节点", at most 160 code points (then "…").
std::string failReason(const std::optional<base::Error>& err);

}  // namespace tov::coord
