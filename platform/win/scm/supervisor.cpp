/*
 * Keeps service registrations on disk, launches and watches the service processes, and serves
 * clients over a Unix socket from a single-threaded poll loop. A client's line goes through serve
 * to Handle, whose answer is queued for that client; a service process attaches first and from
 * then on reports its status and receives controls. Exits arrive through a signal descriptor and
 * reach Exited, which may schedule a restart that Tick later performs. The records share one
 * convention: a nonzero pid means a live process, and a record without a configuration is a
 * deleted service still running.
 */
#include "platform/win/scm/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/file.h"
#include "base/text.h"

extern char** environ;

namespace platform::win::scm {

namespace {

// The name becomes the file name of the registration, so separators and the dot names are refused.
// Load applies the same rule to what it reads.
bool ValidName(const std::string& n) {
  if (n.empty() || n.size() > 256) return false;
  for (char c : n) {
    if (c == '/' || c == '\\' || c == '\0' || c == '\n') return false;
  }
  return n != "." && n != "..";
}

// Taken from the steady clock, so a change of the wall clock neither hastens nor delays restarts
// and timeouts.
base::MonoTime Now() { return std::chrono::time_point_cast<base::Duration>(std::chrono::steady_clock::now()); }

}  // namespace

Supervisor::Supervisor(std::filesystem::path dir, Launcher& launcher) : dir_(std::move(dir)), launcher_(launcher) {}

void Supervisor::log(const std::string& line) const {
  if (logf) logf(line);
}

// Restores registrations only; each record begins stopped with pid 0. Files that are too large,
// unreadable or malformed are skipped, and a directory that can't be opened gives an empty set.
void Supervisor::Load() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "services", ec)) {
    if (e.path().extension() != ".json") continue;
    auto text = base::ReadFile(e.path(), 1 << 20);
    if (!text) continue;
    auto cfg = base::DecodeJson<ServiceConfig>(*text, base::JsonMode::kTolerant);
    if (!cfg || !ValidName(cfg->name)) continue;
    // Keyed by the name inside the file, not by the file's own name.
    recs_[cfg->name].cfg = *cfg;
  }
}

// Handle calls this before it changes the record, so a failed write leaves memory as it was.
base::Result<void> Supervisor::save(const ServiceConfig& cfg) {
  if (auto made = base::MakeDirOwnerOnly(dir_ / "services"); !made) return made;
  return base::WriteFileAtomic(dir_ / "services" / (cfg.name + ".json"), base::EncodeJson(cfg), 0600);
}

Response Supervisor::Fail(uint32_t code) const {
  Response r;
  r.code = code;
  return r;
}

std::optional<ServiceStatus> Supervisor::StatusOf(const std::string& name) const {
  auto it = recs_.find(name);
  if (it == recs_.end()) return std::nullopt;
  return it->second.status;
}

// Includes services that were deleted while running, so the shutdown waits for them too.
std::vector<int64_t> Supervisor::Pids() const {
  std::vector<int64_t> out;
  for (const auto& [_, r] : recs_) {
    if (r.status.pid != 0) out.push_back(r.status.pid);
  }
  return out;
}

std::vector<std::pair<std::string, bool>> Supervisor::Running() const {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& [n, r] : recs_) {
    if (r.status.pid != 0) out.emplace_back(n, r.attached);
  }
  return out;
}

// Decides in a fixed order: rights, then the name, then whether the service is registered, then
// the operation. A caller without rights therefore gets "access denied" for a create even when the
// name is bad or taken.
Response Supervisor::Handle(const Request& req, uid_t peer_uid, base::MonoTime now) {
  (void)now;
  const bool admin = peer_uid == 0;
  const std::string& op = req.op;
  // Interrogate is the one control open to everyone, and hello needs rights only when it asks for
  // full access.
  bool needs_admin = op == "create" || op == "delete" || op == "recovery" || op == "start" ||
                     (op == "control" && req.control != kControlInterrogate) || (op == "hello" && req.full);
  if (needs_admin && !admin) return Fail(kErrAccessDenied);
  if (op == "hello") {
    Response r;
    r.ok = true;
    return r;
  }
  // An impossible name can't be registered, so it gets the same answer as an unknown one.
  if (!ValidName(req.name)) return Fail(kErrNoSuchService);
  auto it = recs_.find(req.name);
  // A record may outlive its configuration while a deleted service's process is still running; it
  // counts as unregistered.
  bool registered = it != recs_.end() && it->second.cfg.has_value();
  if (op == "create") {
    if (registered) return Fail(kErrServiceExists);
    if (!req.config || req.config->name != req.name) return Fail(87);
    if (!save(*req.config)) return Fail(kErrAccessDenied);
    // Creating a deleted service whose old process still runs reuses its record. The pid stays, so
    // a start is refused as already running until that process ends.
    Record& rec = recs_[req.name];
    rec.cfg = *req.config;
    log(base::Sprintf("registered %s: %s", req.name, req.config->binary_path));
    Response r;
    r.ok = true;
    return r;
  }
  if (!registered) return Fail(kErrNoSuchService);
  Record& rec = it->second;
  Response ok;
  ok.ok = true;
  if (op == "open") return ok;
  if (op == "query") {
    ok.status = rec.status;
    return ok;
  }
  if (op == "config") {
    ok.config = rec.cfg;
    return ok;
  }
  if (op == "recovery") {
    if (!req.recovery) return Fail(87);
    // The change is made on a copy and saved first; the record follows only if the write
    // succeeded.
    ServiceConfig cfg = *rec.cfg;
    cfg.recovery = *req.recovery;
    if (!save(cfg)) return Fail(kErrAccessDenied);
    rec.cfg = cfg;
    return ok;
  }
  if (op == "delete") {
    std::error_code ec;
    std::filesystem::remove(dir_ / "services" / (req.name + ".json"), ec);
    // A running process is not stopped by a delete. Its record stays so that its exit can be
    // matched, and Exited then removes it; clearing restart_at keeps a deleted service from coming
    // back.
    rec.cfg.reset();
    rec.restart_at.reset();
    if (rec.status.pid == 0) recs_.erase(it);
    log(base::Sprintf("deleted %s", req.name));
    return ok;
  }
  if (op == "start") return start(req.name);
  if (op == "control") return control(req.name, req.control);
  return Fail(kErrInvalidControl);
}

// The record must have a configuration, which both Handle and Tick check before calling. A start
// ends any pending restart, but leaves the failure count alone so that repeated crashes keep
// moving through the recovery actions.
Response Supervisor::start(const std::string& name) {
  Record& rec = recs_[name];
  if (rec.status.pid != 0) return Fail(kErrAlreadyRunning);
  rec.restart_at.reset();
  auto pid = launcher_.Launch(*rec.cfg);
  if (!pid) {
    log(base::Sprintf("start %s: %v", name, pid.error()));
    // Covers an empty command line or a failed fork. A program that can't be executed shows up
    // later, as an exit with 126 or 127.
    return Fail(kErrStartFailed);
  }
  // The new process has to attach for itself; until it reports, the status stays at start pending
  // and accepts no controls.
  rec.attached = false;
  rec.status = ServiceStatus{};
  rec.status.state = kStartPending;
  rec.status.pid = *pid;
  log(base::Sprintf("started %s as pid %d", name, *pid));
  Response r;
  r.ok = true;
  r.status = rec.status;
  return r;
}

Response Supervisor::control(const std::string& name, uint32_t c) {
  Record& rec = recs_[name];
  if (c != kControlStop && c != kControlInterrogate && c != kControlShutdown) return Fail(kErrInvalidControl);
  if (rec.status.pid == 0) {
    if (c == kControlStop && rec.restart_at) {
      rec.restart_at.reset();  // a stop wins over a pending restart
    }
    // Answered even when a pending restart was just cancelled, because no process was there to
    // stop.
    return Fail(kErrNotActive);
  }
  if (c != kControlInterrogate) {
    // The service's last report decides which controls it takes. Right after a start accepts is 0,
    // so a stop is refused until the service has reported kAcceptStop.
    uint32_t bit = c == kControlStop ? kAcceptStop : kAcceptShutdown;
    if ((rec.status.accepts & bit) == 0) return Fail(kErrCannotAcceptControl);
  }
  // The control is only queued here. The status returned is the one from before the service acts
  // on it; the change comes later through Report.
  if (!rec.attached || !send_control || !send_control(name, ControlMessage{c, rec.status})) {
    return Fail(kErrCannotAcceptControl);
  }
  Response r;
  r.ok = true;
  r.status = rec.status;
  return r;
}

// The pid is the one the kernel gives for the connection, and it must be that of the launched
// process, so a child of the service can't attach in its place.
bool Supervisor::Attach(const std::string& name, int64_t pid) {
  auto it = recs_.find(name);
  if (it == recs_.end() || it->second.status.pid == 0 || it->second.status.pid != pid) return false;
  it->second.attached = true;
  return true;
}

void Supervisor::Report(const std::string& name, ServiceStatus status) {
  auto it = recs_.find(name);
  if (it == recs_.end() || !it->second.attached) return;
  // The supervisor's own pid is kept whatever the report says, since Exited finds the record by
  // it.
  status.pid = it->second.status.pid;
  it->second.status = status;
}

// An exit counts as a proper stop only if the attached service had last reported kStopped;
// anything else is a failure, even with exit code 0. A pid that matches no record is ignored.
void Supervisor::Exited(int64_t pid, int wait_status, base::MonoTime now) {
  for (auto it = recs_.begin(); it != recs_.end(); ++it) {
    Record& rec = it->second;
    if (rec.status.pid != pid) continue;
    const std::string name = it->first;
    bool reported_stop = rec.attached && rec.status.state == kStopped;
    rec.attached = false;
    if (reported_stop) {
      // The rest of the reported status stays, so a later query still shows the exit code the
      // service gave.
      rec.status.pid = 0;
      rec.status.accepts = 0;
      log(base::Sprintf("%s stopped with exit code %d", name, rec.status.exit_code));
    } else {
      rec.status = ServiceStatus{};
      rec.status.exit_code = kErrProcessAborted;
      log(base::Sprintf("%s ended without reporting a stop (wait status %d)", name, wait_status));
      if (rec.cfg && !rec.cfg->recovery.actions.empty()) {
        const auto& rc = rec.cfg->recovery;
        // The quiet time is measured from the previous failure. With a reset of 60 s, failures at
        // 0 s and 70 s both count as the first; with 0 the count is never reset.
        if (rec.last_failure && rc.reset_seconds > 0 &&
            now - *rec.last_failure >= std::chrono::seconds(rc.reset_seconds)) {
          rec.failures = 0;
        }
        rec.failures++;
        rec.last_failure = now;
        // The nth failure takes the nth action, and the last action repeats. With three actions,
        // failure 1 gives min(1, 3) - 1 = 0 and failure 5 gives min(5, 3) - 1 = 2. The list is not
        // empty here, so the subtraction can't wrap.
        size_t idx = std::min<size_t>(static_cast<size_t>(rec.failures), rc.actions.size()) - 1;
        const auto& act = rc.actions[idx];
        if (act.type == kActionRestart) {
          rec.restart_at = now + std::chrono::milliseconds(act.delay_ms);
          log(base::Sprintf("%s: failure %d, restart in %dms", name, rec.failures, act.delay_ms));
        }
      }
    }
    // The service was deleted while it ran. Erasing inside the loop is possible because the
    // function returns right after.
    if (!rec.cfg) recs_.erase(it);
    return;
  }
}

std::optional<base::MonoTime> Supervisor::NextDue() const {
  std::optional<base::MonoTime> due;
  for (const auto& [_, r] : recs_) {
    if (r.restart_at && (!due || *r.restart_at < *due)) due = r.restart_at;
  }
  return due;
}

void Supervisor::Tick(base::MonoTime now) {
  // Due names are gathered first, so the walk over the records is finished before anything is
  // launched.
  std::vector<std::string> due;
  for (auto& [n, r] : recs_) {
    if (r.restart_at && *r.restart_at <= now && r.cfg) due.push_back(n);
  }
  for (const auto& n : due) {
    // Cleared before the launch, so one failure leads to one attempt.
    recs_[n].restart_at.reset();
    (void)start(n);
  }
}

// ---- processes

std::vector<std::string> SplitCommandLine(const std::string& line) {
  // Splits at blanks and tabs, with quotes honoured only at the start of an argument: "/opt/my
  // app/svc" --run gives /opt/my app/svc and --run, but --x="a b" gives two pieces with their
  // quotes left in. There are no escapes, and an empty pair of quotes gives an empty argument.
  std::vector<std::string> out;
  size_t i = 0;
  auto skip = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  skip();
  while (i < line.size()) {
    std::string arg;
    if (line[i] == '"') {
      size_t end = line.find('"', i + 1);
      if (end == std::string::npos) end = line.size();
      arg = line.substr(i + 1, end - i - 1);
      // Without a closing quote the argument runs to the end and i becomes size + 1, which the i <
      // size tests still handle.
      i = end + 1;
    } else {
      size_t end = line.find_first_of(" \t", i);
      if (end == std::string::npos) end = line.size();
      arg = line.substr(i, end - i);
      i = end;
    }
    out.push_back(arg);
    skip();
  }
  return out;
}

base::Result<int64_t> ProcessLauncher::Launch(const ServiceConfig& cfg) {
  auto argv = SplitCommandLine(cfg.binary_path);
  if (argv.empty()) return base::Fail("empty command line");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    // Inherited markers are left out, so the child sees exactly one value of each, the one added
    // below.
    if (v.starts_with(std::string(kServiceEnv) + "=") || v.starts_with(std::string(kSocketEnv) + "=")) continue;
    env.emplace_back(v);
  }
  env.push_back(std::string(kServiceEnv) + "=" + cfg.name);
  env.push_back(std::string(kSocketEnv) + "=" + socket_.string());
  // These arrays point into the strings of argv and env, which must not change until the exec.
  // They are built before the fork so that the child doesn't need to allocate.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::Error::FromErrno(errno, "fork"));
  if (pid == 0) {
    ::setsid();
    // The signal mask survives fork and exec. The supervisor blocks SIGTERM, SIGINT and SIGCHLD,
    // and a service that inherited this would not be ended by the SIGTERM sent at shutdown.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (::chdir("/") != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return static_cast<int64_t>(pid);
}

// ---- the serving process

namespace {

// One connection and its unfinished input and output. It starts as a requester, and once attached
// holds a name its lines are taken as status reports instead.
struct Client {
  int fd = -1;
  uid_t uid = 0;
  pid_t pid = 0;
  std::string in;
  std::string out;        // answers and controls not yet taken by the client
  std::string attached;   // the service name once attached
  base::MonoTime active;  // accepted, or its last whole request
  // Set instead of closing at once, since the client may be in use further up the call chain; the
  // end of each loop round does the closing.
  bool drop = false;
};

size_t LineLimit(const Client& c) { return c.uid == 0 ? kMaxLineRoot : kMaxLineUser; }

// Sends what the socket takes now; false when the client is gone.
bool Flush(Client& c) {
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full socket is no failure: the rest stays in out, and the loop asks poll for POLLOUT.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
  return true;
}

// Queues one line and sends what the socket takes; a client that lets more than kMaxQueued
// pile up, or whose socket broke, is marked for dropping. Never waits.
bool Queue(Client& c, const std::string& line) {
  if (c.drop) return false;
  c.out += line;
  c.out += '\n';
  if (!Flush(c) || c.out.size() > kMaxQueued) c.drop = true;
  return !c.drop;
}

}  // namespace

// Returns 1 when the setup fails, and 0 after a normal end or when another supervisor already
// holds the lock.
int RunSupervisor(const std::filesystem::path& dir) {
  if (!base::MakeDirOwnerOnly(dir)) return 1;
  // The directory holds registrations; the socket is reachable by everyone (queries need no
  // rights), each operation checks the peer.
  ::chmod(dir.c_str(), 0711);
  // Users reach the socket through the state directory without being able to list it.
  struct stat parent {};
  if (::stat(dir.parent_path().c_str(), &parent) == 0 && parent.st_uid == ::geteuid()) {
    ::chmod(dir.parent_path().c_str(), (parent.st_mode & 07777) | 0111);
  }
  // Never closed, so the lock lasts as long as the process and the kernel frees it even after a
  // crash. O_CLOEXEC matters, as a service that inherited the descriptor would keep the lock
  // alive.
  int lock = ::open((dir / "scm.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return 1;
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) return 0;  // another supervisor serves it
  // Reached only with the lock held, so the socket file removed next is a leftover and not one in
  // use. Without the removal, bind would fail on the existing file.
  const auto sock_path = SocketPath(dir);
  ::unlink(sock_path.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (sock_path.string().size() >= sizeof sa.sun_path) return 1;
  std::strcpy(sa.sun_path, sock_path.c_str());
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 64) != 0) return 1;
  ::chmod(sock_path.c_str(), 0666);
  (void)base::WriteFileAtomic(dir / "scm.pid", std::to_string(::getpid()) + "\n", 0644);

  // Blocking comes first, as signals that aren't blocked would take their default action instead
  // of being read from the descriptor. It also precedes the first launch, so no SIGCHLD is missed.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);

  int logfd = ::open((dir / "scm.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // Held back for the moment the descriptors run out: closing it lets one waiting
  // connection be taken and closed, so the listener does not stay ready for nothing.
  int reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ProcessLauncher launcher(sock_path);
  Supervisor sup(dir, launcher);
  sup.logf = [logfd](const std::string& line) {
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    std::string l = base::FormatRFC3339(now) + " " + line + "\n";
    // Logging is best effort: without a log file, or on a failed write, the line is lost and the
    // service goes on.
    if (logfd >= 0) (void)!::write(logfd, l.data(), l.size());
  };
  std::map<int, Client> clients;
  // Gives false when no client is attached under the name, which control reports as "cannot
  // accept". It may run while another client is being served, so it must not remove entries from
  // the map.
  sup.send_control = [&clients](const std::string& name, const ControlMessage& msg) {
    for (auto& [fd, c] : clients) {
      if (c.attached == name) return Queue(c, base::EncodeJson(msg));
    }
    return false;
  };
  sup.Load();
  sup.logf(base::Sprintf("supervisor %d serving %s", ::getpid(), sock_path.string()));

  auto reap = [&] {
    // Several exits can merge into one SIGCHLD, so children are collected until none is left to
    // report.
    for (;;) {
      int st = 0;
      pid_t p = ::waitpid(-1, &st, WNOHANG);
      if (p <= 0) break;
      sup.Exited(p, st, Now());
    }
  };
  auto drop = [&](int fd) {
    ::close(fd);
    clients.erase(fd);
  };
  // Refused connections, logged at most once a minute.
  int refused = 0;
  std::optional<base::MonoTime> refused_logged;
  auto refuse = [&](int fd) {
    ::close(fd);
    ++refused;
    const base::MonoTime now = Now();
    // The first refusal is logged at once. If 50 more follow within the minute, they are only
    // counted, and the next one after it logs 51.
    if (!refused_logged || now - *refused_logged >= std::chrono::minutes(1)) {
      sup.logf(base::Sprintf("refused %d connections over the limits", refused));
      refused = 0;
      refused_logged = now;
    }
  };
  auto accept_all = [&](std::optional<base::MonoTime>& resume) {
    for (;;) {
      int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (cfd < 0) {
        if (errno == EINTR) continue;
        // Usually EAGAIN, meaning that the queue of waiting connections is empty.
        if (errno != EMFILE && errno != ENFILE) return;
        if (reserve >= 0) {
          ::close(reserve);
          reserve = -1;
          int x = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
          if (x >= 0) refuse(x);
          reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (x >= 0 && reserve >= 0) continue;
        }
        // Nothing to take it with: the listener waits a moment instead of spinning.
        resume = Now() + kAcceptBackoff;
        return;
      }
      // The kernel supplies these credentials, so the client has no say in them. The uid decides
      // rights and limits, the pid decides who may attach.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        ::close(cfd);
        continue;
      }
      // Two limits apply: one on all connections, and one on those of accounts other than root.
      size_t users = 0;
      for (const auto& [_, c] : clients) users += c.uid != 0 ? 1 : 0;
      if (clients.size() >= kMaxClients || (cred.uid != 0 && users >= kMaxUserClients)) {
        refuse(cfd);
        continue;
      }
      Client c;
      c.fd = cfd;
      c.uid = cred.uid;
      c.pid = cred.pid;
      c.active = Now();
      clients[cfd] = std::move(c);
    }
  };
  // Answers every whole line the client has sent; false when it must go.
  auto serve = [&](Client& c) {
    size_t nl;
    // Stops answering at half of kMaxQueued, so that a client which sends many requests but reads
    // slowly is held back before its output reaches the size that gets it dropped.
    while (!c.drop && c.out.size() <= kMaxQueued / 2 && (nl = c.in.find('\n')) != std::string::npos) {
      if (nl > LineLimit(c)) return false;
      std::string line = c.in.substr(0, nl);
      c.in.erase(0, nl + 1);
      c.active = Now();
      auto req = base::DecodeJson<Request>(line, base::JsonMode::kTolerant);
      if (!req) return false;
      if (!c.attached.empty()) {
        // Reports get no answer, and other operations are ignored. The service therefore reads
        // nothing but controls after its attach answer, which is what Next expects.
        if (req->op == "status" && req->status) sup.Report(c.attached, *req->status);
        continue;
      }
      Response resp;
      if (req->op == "attach") {
        // Uses the pid from the socket's credentials, not a value from the request.
        resp.ok = sup.Attach(req->name, c.pid);
        if (resp.ok) {
          c.attached = req->name;
        } else {
          resp.code = kErrAccessDenied;
        }
      } else {
        resp = sup.Handle(*req, c.uid, Now());
      }
      if (!Queue(c, base::EncodeJson(resp))) return false;
    }
    // What is left is the start of a line, or whole lines held back: only a start longer than
    // a line may be is too long.
    return !c.drop && (c.in.size() <= LineLimit(c) || c.in.find('\n') != std::string::npos);
  };

  bool stopping = false;
  std::optional<base::MonoTime> stop_deadline;
  std::optional<base::MonoTime> accept_resume;
  for (;;) {
    if (stopping) {
      reap();
      if (sup.Pids().empty()) break;
      if (Now() >= *stop_deadline) {
        // Repeated on each round after the deadline until the processes have been collected,
        // because the loop ends only when no pid is left.
        for (auto p : sup.Pids()) ::kill(static_cast<pid_t>(p), SIGKILL);
      }
    }
    if (accept_resume && Now() >= *accept_resume) accept_resume.reset();
    // Rebuilt on each round. Clients accepted during this round are not in it and get their first
    // poll in the next one.
    std::vector<pollfd> fds;
    fds.push_back({sfd, POLLIN, 0});
    // Left out while stopping or during the accept backoff, as a ready listener that isn't served
    // would make poll return at once.
    if (!stopping && !accept_resume) fds.push_back({lfd, POLLIN, 0});
    for (const auto& [fd, c] : clients) {
      short events = 0;
      // A client with much unsent output is not read from until it takes some.
      if (c.out.size() <= kMaxQueued / 2) events |= POLLIN;
      if (!c.out.empty()) events |= POLLOUT;
      fds.push_back({fd, events, 0});
    }
    int timeout = 200;
    if (auto due = sup.NextDue()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*due - Now()).count();
      // Waits until the next restart but at most 200 ms: due in 50 ms gives 50, overdue gives 0,
      // due in 5 s gives 200. The cap keeps the idle, backoff and stop deadlines checked without
      // any traffic.
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 200));
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    sup.Tick(Now());
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == sfd) {
        signalfd_siginfo si{};
        while (::read(sfd, &si, sizeof si) == sizeof si) {
          if (si.ssi_signo == SIGCHLD) {
            reap();
          } else if (!stopping) {
            stopping = true;
            stop_deadline = Now() + std::chrono::seconds(5);
            sup.logf("supervisor stopping: shutting the services down");
            for (const auto& [name, attached] : sup.Running()) {
              bool sent = false;
              auto st = sup.StatusOf(name);
              // An attached service that accepts shutdown is asked over its connection; one that
              // isn't, doesn't, or can't be reached gets SIGTERM.
              if (attached && st && (st->accepts & kAcceptShutdown)) {
                sent = sup.send_control(name, ControlMessage{kControlShutdown, *st});
              }
              // Running lists only services with a nonzero pid. That matters, because kill with 0
              // would signal the supervisor's own process group.
              if (!sent && st) ::kill(static_cast<pid_t>(st->pid), SIGTERM);
            }
          }
        }
        continue;
      }
      if (p.fd == lfd) {
        accept_all(accept_resume);
        continue;
      }
      auto it = clients.find(p.fd);
      if (it == clients.end()) continue;
      Client& c = it->second;
      if ((p.revents & POLLOUT) && !Flush(c)) c.drop = true;
      // A hangup or error is read as well, so data sent before the close is taken first and the
      // recv then shows the end. One read per round gives other clients their turn; poll reports
      // what remains.
      if (!c.drop && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[8192];
        ssize_t got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          c.drop = true;
        } else if (got > 0) {
          c.in.append(buf, static_cast<size_t>(got));
        }
      }
      if (!c.drop && !serve(c)) c.drop = true;
    }
    // Clients held back while their output was large go on once it has drained; clients
    // of other accounts that sent no whole request for a while go.
    const base::MonoTime now = Now();
    // Collected first, because drop erases from the map that the loop is walking.
    std::vector<int> gone;
    for (auto& [fd, c] : clients) {
      if (!c.drop && !c.in.empty() && !serve(c)) c.drop = true;
      // Attached services are exempt, as they may have nothing to report for a long time. Only
      // whole requests renew the time, so sending single bytes doesn't keep a connection open.
      if (c.uid != 0 && c.attached.empty() && now - c.active > kUserIdle) c.drop = true;
      if (c.drop) gone.push_back(fd);
    }
    for (int fd : gone) drop(fd);
  }
  ::unlink(sock_path.c_str());
  sup.logf("supervisor ended");
  return 0;
}

}  // namespace platform::win::scm
