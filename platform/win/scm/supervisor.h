// The supervisor behind the service manager: its records on the wire, the state machine of
// registrations and service processes, and the process that serves them on a Unix socket.
//
// Wire: one JSON object a line. A client sends Requests and reads one Response each. A
// service process started by the supervisor connects, sends {"op":"attach"} and, after the
// answer, only status lines ({"op":"status","status":{...}}); the supervisor sends it control
// lines ({"control":N,"status":{...}}) on the same connection. Only the process the
// supervisor started for that service may attach (checked by the peer's pid).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include "base/clock.h"
#include "platform/win/scm/scm.h"

namespace platform::win::scm {

// The environment marker of a process started by the service manager: the service's name,
// and the supervisor's socket.
inline constexpr const char* kServiceEnv = "TOV_SCM_SERVICE";
inline constexpr const char* kSocketEnv = "TOV_SCM_SOCKET";

struct Request {
  std::string op;  // hello, create, open, delete, recovery, start, control, query, config, attach, status
  std::string name;
  bool full = false;
  uint32_t control = 0;
  std::optional<ServiceConfig> config;
  std::optional<Recovery> recovery;
  std::optional<ServiceStatus> status;
  static constexpr auto kFields = std::tuple{
      base::Field("op", &Request::op),
      base::Field("name", &Request::name, base::kOmitEmpty),
      base::Field("full", &Request::full, base::kOmitEmpty),
      base::Field("control", &Request::control, base::kOmitEmpty),
      base::Field("config", &Request::config, base::kOmitEmpty),
      base::Field("recovery", &Request::recovery, base::kOmitEmpty),
      base::Field("status", &Request::status, base::kOmitEmpty),
  };
};

struct Response {
  bool ok = false;
  uint32_t code = 0;
  std::optional<ServiceStatus> status;
  std::optional<ServiceConfig> config;
  static constexpr auto kFields = std::tuple{
      base::Field("ok", &Response::ok),
      base::Field("code", &Response::code, base::kOmitEmpty),
      base::Field("status", &Response::status, base::kOmitEmpty),
      base::Field("config", &Response::config, base::kOmitEmpty),
  };
};

// A control request for a service, with the status it last reported.
struct ControlMessage {
  uint32_t control = 0;
  ServiceStatus status;
  static constexpr auto kFields =
      std::tuple{base::Field("control", &ControlMessage::control), base::Field("status", &ControlMessage::status)};
};

// Starts a service's process; gives its pid.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual base::Result<int64_t> Launch(const ServiceConfig& cfg) = 0;
};

// The state of every registration and service process. Not locked: one thread drives it.
class Supervisor {
 public:
  // Registrations are kept as <dir>/services/<name>.json.
  Supervisor(std::filesystem::path dir, Launcher& launcher);
  // Reads the registrations.
  void Load();

  // A client's request from a peer with that uid.
  Response Handle(const Request& req, uid_t peer_uid, base::MonoTime now);
  // A service process attaches; false when `pid` is not the process started for it.
  bool Attach(const std::string& name, int64_t pid);
  // A status report of an attached service.
  void Report(const std::string& name, ServiceStatus status);
  // A child process ended (its wait status).
  void Exited(int64_t pid, int wait_status, base::MonoTime now);
  // When the next restart is due.
  std::optional<base::MonoTime> NextDue() const;
  // Starts the restarts that are due.
  void Tick(base::MonoTime now);

  // Delivers a control to an attached service; false when it is not attached.
  std::function<bool(const std::string& name, const ControlMessage& msg)> send_control;
  // Log lines.
  std::function<void(const std::string&)> logf;

  std::optional<ServiceStatus> StatusOf(const std::string& name) const;
  std::vector<int64_t> Pids() const;
  // Names of services with a process, and whether each is attached.
  std::vector<std::pair<std::string, bool>> Running() const;

 private:
  struct Record {
    std::optional<ServiceConfig> cfg;  // none once deleted
    ServiceStatus status;
    bool attached = false;
    int failures = 0;
    std::optional<base::MonoTime> last_failure;
    std::optional<base::MonoTime> restart_at;
  };
  Response Fail(uint32_t code) const;
  Response start(const std::string& name);
  Response control(const std::string& name, uint32_t c);
  base::Result<void> save(const ServiceConfig& cfg);
  void log(const std::string& line) const;

  std::filesystem::path dir_;
  Launcher& launcher_;
  std::map<std::string, Record> recs_;
};

// Starts the command line with the marker, detached from the supervisor's terminal.
class ProcessLauncher : public Launcher {
 public:
  explicit ProcessLauncher(std::filesystem::path socket) : socket_(std::move(socket)) {}
  base::Result<int64_t> Launch(const ServiceConfig& cfg) override;

 private:
  std::filesystem::path socket_;
};

// Splits a command line: a double-quoted or blank-delimited program, then blank-separated
// arguments.
std::vector<std::string> SplitCommandLine(const std::string& line);

// Bounds of the socket. Every account may connect (queries need no rights), so no client
// may hold the supervisor up: at most kMaxClients at once, of them kMaxUserClients of
// accounts other than root; a request line of at most kMaxLineRoot bytes from root and
// kMaxLineUser from the others; at most kMaxQueued bytes of answers waiting for a client
// that does not read (it is dropped beyond that, and not read from while half of it waits);
// a client of another account goes after kUserIdle without a whole request. Writes never
// wait for a client. When the descriptors run out, waiting connections are taken and closed,
// or the listener rests kAcceptBackoff.
inline constexpr size_t kMaxClients = 64;
inline constexpr size_t kMaxUserClients = 8;
inline constexpr size_t kMaxLineRoot = 64 << 10;
inline constexpr size_t kMaxLineUser = 4 << 10;
inline constexpr size_t kMaxQueued = 256 << 10;
inline constexpr std::chrono::seconds kUserIdle{10};
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Serves the directory's socket until SIGTERM or SIGINT; then asks the running services to
// shut down, waits up to 5 s for them and ends the rest. Returns 0, or 1 when it cannot
// serve; ends at once with 0 when another supervisor serves the directory.
int RunSupervisor(const std::filesystem::path& dir);

}  // namespace platform::win::scm
