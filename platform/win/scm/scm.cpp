/*
 * Gives callers a service manager either over a Unix socket or in memory, and turns numeric error
 * codes into errors and back. Connect dials the supervisor's socket, launches the supervisor when
 * nobody answers, and greets it before handing out the connection. Each operation then becomes one
 * JSON line sent and one JSON line read back, and a refusal comes back as an error with its
 * number. The memory variant keeps its services in a map behind a mutex and logs calls before it
 * decides their outcome.
 */
#include "platform/win/scm/scm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "platform/win/acl/acl.h"
#include "platform/win/scm/supervisor.h"

namespace platform::win::scm {

namespace {

// Gives null for a number without a text here, which SysError turns into a generic message.
const char* ErrorText(uint32_t code) {
  switch (code) {
    case kErrAccessDenied:
      return "Access is denied.";
    case 87:
      return "The parameter is incorrect.";
    case kErrInvalidControl:
      return "The requested control is not valid for this service.";
    case kErrStartFailed:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kErrAlreadyRunning:
      return "An instance of the service is already running.";
    case kErrNoSuchService:
      return "The specified service does not exist as an installed service.";
    case kErrCannotAcceptControl:
      return "The service cannot accept control messages at this time.";
    case kErrNotActive:
      return "The service has not been started.";
    case kErrProcessAborted:
      return "The process terminated unexpectedly.";
    case kErrServiceExists:
      return "The specified service already exists.";
  }
  return nullptr;
}

}  // namespace

// The number travels as the error's decimal code: 1060 gives the "does not exist" text with code
// "1060", while 2, which has no text, gives "Win32 error 2" with code "2".
base::Error SysError(uint32_t code) {
  const char* text = ErrorText(code);
  std::string t = text ? text : base::Sprintf("Win32 error %d", code);
  return base::Error::New(t).WithCode(std::to_string(code));
}

// Reverses SysError by parsing the code. An error without a code, or with one that stoul rejects
// by throwing, gives 0, so 0 means that no number is known.
uint32_t ErrorNumber(const base::Error& e) {
  auto code = e.Code();
  if (code.empty()) return 0;
  try {
    return static_cast<uint32_t>(std::stoul(std::string(code)));
  } catch (...) {
    return 0;
  }
}

std::filesystem::path SocketPath(const std::filesystem::path& dir) { return dir / "scm.sock"; }
std::filesystem::path DefaultDir() { return StateDir() / "scm"; }

namespace {

// On success the caller owns the descriptor; the failure paths after the socket was made close it
// first.
base::Result<int> Dial(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The comparison is >= because the terminating zero must fit too: in a 108-byte field the
  // longest usable path has 107 bytes. This also bounds the strcpy below.
  if (path.string().size() >= sizeof sa.sun_path) {
    ::close(fd);
    return base::Fail("service manager socket path too long");
  }
  std::strcpy(sa.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Closing may overwrite errno, so the reason for the failed connect is kept first.
    int e = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(e, "connect service manager"));
  }
  // Ten seconds for each later send or receive, so a supervisor that stops answering makes Call
  // fail instead of blocking it for good.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// The supervisor program: $TOV_SCM_BIN, else tov-scm beside this executable.
std::filesystem::path SupervisorProgram() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("TOV_SCM_BIN"); env && *env) return env;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "tov-scm";
  return self.parent_path() / "tov-scm";
}

// Success means only that the launch was handed to a detached process. Whether the supervisor came
// up is found out by Connect, which keeps dialling.
base::Result<void> SpawnSupervisor(const std::filesystem::path& dir) {
  auto prog = SupervisorProgram();
  // Checked before forking, since a failed exec in the detached process could not be reported back
  // here.
  if (::access(prog.c_str(), X_OK) != 0) return base::Fail(base::Errorf("no service manager at %s", prog.string()));
  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::Error::FromErrno(errno, "fork"));
  if (pid == 0) {
    // Detached twice, so the supervisor outlives this process and is nobody's child here.
    ::setsid();
    // A failed second fork returns -1 and leaves here as well. _exit skips the exit handlers and
    // stream buffers copied from the parent, which would otherwise run or be written twice.
    if (::fork() != 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (::chdir("/") != 0) ::_exit(126);
    ::execl(prog.c_str(), prog.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int st = 0;
  // Collects the short-lived first child so that it doesn't remain a zombie; a signal during the
  // wait just repeats it.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return base::Ok();
}

// Owns the socket and pairs requests with answers purely by order. There is no lock, so two
// threads must not call into the same instance at once.
class SocketManager final : public Manager {
 public:
  explicit SocketManager(int fd) : fd_(fd) {}
  ~SocketManager() override { ::close(fd_); }

  // Sends one request line and blocks until one whole answer line is in, a refusal included. An
  // answer with ok unset becomes an error, so callers see a Response only for a granted request.
  base::Result<Response> Call(const Request& req) {
    std::string line = base::EncodeJson(req) + "\n";
    size_t off = 0;
    while (off < line.size()) {
      // The socket may take only part of the line, so off marks where the next send goes on.
      // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
      // process.
      ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Error::FromErrno(errno, "service manager"));
      }
      off += static_cast<size_t>(n);
    }
    for (;;) {
      auto nl = in_.find('\n');
      if (nl != std::string::npos) {
        std::string got = in_.substr(0, nl);
        // Bytes behind the newline stay buffered for the next call.
        in_.erase(0, nl + 1);
        BASE_ASSIGN_OR_RETURN(auto resp, base::DecodeJson<Response>(got, base::JsonMode::kTolerant));
        // A refusal without a number is reported as 1, because 0 would read as "no number" in
        // ErrorNumber.
        if (!resp.ok) return base::Fail(SysError(resp.code ? resp.code : 1));
        return resp;
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return base::Fail(n == 0 ? base::Error::New("service manager closed the connection")
                                 : base::Error::FromErrno(errno, "service manager"));
      in_.append(buf, static_cast<size_t>(n));
    }
  }

  base::Result<void> Simple(const std::string& op, const std::string& name) {
    Request r;
    r.op = op;
    r.name = name;
    BASE_ASSIGN_OR_RETURN(auto _, Call(r));
    (void)_;
    return base::Ok();
  }

  base::Result<void> Create(const ServiceConfig& cfg) override {
    Request r;
    r.op = "create";
    r.name = cfg.name;
    r.config = cfg;
    BASE_ASSIGN_OR_RETURN(auto _, Call(r));
    (void)_;
    return base::Ok();
  }
  base::Result<void> Open(const std::string& name) override { return Simple("open", name); }
  base::Result<void> Delete(const std::string& name) override { return Simple("delete", name); }
  base::Result<void> Start(const std::string& name) override { return Simple("start", name); }
  base::Result<void> SetRecovery(const std::string& name, const Recovery& rec) override {
    Request r;
    r.op = "recovery";
    r.name = name;
    r.recovery = rec;
    BASE_ASSIGN_OR_RETURN(auto _, Call(r));
    (void)_;
    return base::Ok();
  }
  base::Result<ServiceStatus> Control(const std::string& name, uint32_t control) override {
    Request r;
    r.op = "control";
    r.name = name;
    r.control = control;
    BASE_ASSIGN_OR_RETURN(auto resp, Call(r));
    // An answer without a status gives the default one: stopped, with pid 0.
    return resp.status.value_or(ServiceStatus{});
  }
  base::Result<ServiceStatus> Query(const std::string& name) override {
    Request r;
    r.op = "query";
    r.name = name;
    BASE_ASSIGN_OR_RETURN(auto resp, Call(r));
    return resp.status.value_or(ServiceStatus{});
  }
  base::Result<ServiceConfig> Config(const std::string& name) override {
    Request r;
    r.op = "config";
    r.name = name;
    BASE_ASSIGN_OR_RETURN(auto resp, Call(r));
    // Unlike a status, a missing configuration is an error, since an empty one could be taken for
    // a real registration.
    if (!resp.config) return base::Fail("service manager: no configuration");
    return *resp.config;
  }

 private:
  int fd_;
  std::string in_;
};

}  // namespace

// Dials, starts a supervisor if allowed, dials again until it answers, then says hello. The wait
// is bounded, and the error of the last attempt is the one returned.
base::Result<std::unique_ptr<Manager>> Connect(ConnectOptions opts) {
  auto dir = opts.dir.empty() ? DefaultDir() : opts.dir;
  auto path = SocketPath(dir);
  auto fd = Dial(path);
  // Any failed dial leads here, also a socket file left behind with no listener. If two processes
  // launch a supervisor at once, the lock taken in RunSupervisor lets one serve and the other
  // exit.
  if (!fd && opts.start_supervisor) {
    if (auto spawned = SpawnSupervisor(dir); !spawned) return base::Fail(spawned.error());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Tries about every 20 ms for 5 s, so at most some 250 times, because the socket appears only
    // after the new process has bound it.
    while (!fd && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      fd = Dial(path);
    }
  }
  if (!fd) return base::Fail(fd.error());
  // From here the manager owns the descriptor, so a failed hello closes the connection on return.
  auto m = std::make_unique<SocketManager>(*fd);
  Request hello;
  hello.op = "hello";
  // Asking for full access now makes a caller without the rights fail at Connect rather than at
  // its first change.
  hello.full = opts.full_access;
  BASE_ASSIGN_OR_RETURN(auto _, m->Call(hello));
  (void)_;
  return std::unique_ptr<Manager>(std::move(m));
}

// ---- memory backend

base::Result<void> MemoryManager::Create(const ServiceConfig& cfg) {
  std::lock_guard lock(mu);
  // Logged before any outcome is decided, so tests also see calls that fail. An injected failure
  // then wins over the state of the map.
  calls.push_back("create " + cfg.name);
  if (auto it = fail.find("create"); it != fail.end()) return base::Fail(it->second);
  if (services.contains(cfg.name)) return base::Fail(SysError(kErrServiceExists));
  // The new entry has the default status, stopped.
  services[cfg.name] = Entry{cfg, {}};
  return base::Ok();
}

// Doesn't look at the failure map; the outcome depends on registration alone.
base::Result<void> MemoryManager::Open(const std::string& name) {
  std::lock_guard lock(mu);
  calls.push_back("open " + name);
  if (!services.contains(name)) return base::Fail(SysError(kErrNoSuchService));
  return base::Ok();
}

base::Result<void> MemoryManager::Delete(const std::string& name) {
  std::lock_guard lock(mu);
  calls.push_back("delete " + name);
  if (auto it = fail.find("delete"); it != fail.end()) return base::Fail(it->second);
  if (services.erase(name) == 0) return base::Fail(SysError(kErrNoSuchService));
  return base::Ok();
}

base::Result<void> MemoryManager::SetRecovery(const std::string& name, const Recovery& r) {
  std::lock_guard lock(mu);
  calls.push_back("recovery " + name);
  if (auto it = fail.find("recovery"); it != fail.end()) return base::Fail(it->second);
  auto it = services.find(name);
  if (it == services.end()) return base::Fail(SysError(kErrNoSuchService));
  it->second.cfg.recovery = r;
  return base::Ok();
}

base::Result<void> MemoryManager::Start(const std::string& name) {
  std::lock_guard lock(mu);
  calls.push_back("start " + name);
  if (auto it = fail.find("start"); it != fail.end()) return base::Fail(it->second);
  auto it = services.find(name);
  if (it == services.end()) return base::Fail(SysError(kErrNoSuchService));
  // With after_start set to kStartPending, for example, a test can hold a service in the middle of
  // its start. A service already running is accepted too.
  it->second.status.state = after_start.value_or(kRunning);
  return base::Ok();
}

base::Result<ServiceStatus> MemoryManager::Control(const std::string& name, uint32_t control) {
  std::lock_guard lock(mu);
  calls.push_back(base::Sprintf("control %s %d", name, control));
  // The failure key is "stop", not "control", and applies to that one control; others are logged
  // and return the status unchanged.
  if (auto it = fail.find("stop"); it != fail.end() && control == kControlStop) return base::Fail(it->second);
  auto it = services.find(name);
  if (it == services.end()) return base::Fail(SysError(kErrNoSuchService));
  if (control == kControlStop) it->second.status.state = after_stop.value_or(kStopped);
  return it->second.status;
}

base::Result<ServiceStatus> MemoryManager::Query(const std::string& name) {
  std::lock_guard lock(mu);
  calls.push_back("query " + name);
  if (auto it = fail.find("query"); it != fail.end()) return base::Fail(it->second);
  auto it = services.find(name);
  if (it == services.end()) return base::Fail(SysError(kErrNoSuchService));
  return it->second.status;
}

base::Result<ServiceConfig> MemoryManager::Config(const std::string& name) {
  std::lock_guard lock(mu);
  calls.push_back("config " + name);
  if (auto it = fail.find("config"); it != fail.end()) return base::Fail(it->second);
  auto it = services.find(name);
  if (it == services.end()) return base::Fail(SysError(kErrNoSuchService));
  return it->second.cfg;
}

}  // namespace platform::win::scm
