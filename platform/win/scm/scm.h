// The service manager, in the shape the service and its console words use it: registrations
// (name, display name, description, start type, error control, command line, recovery
// actions), start, stop and interrogate, status and configuration queries.
//
// Here it is a supervisor of our own (supervisor.h): a process that keeps the registrations
// as files in its state directory, starts a service's command line with a marker in its
// environment, hears the service's status reports over a Unix socket and applies the
// recovery actions when a service process ends without having reported a stop. Connect
// talks to it, starting it when none runs. Errors carry the platform's error numbers and
// texts (Code() of the error is the number in decimal).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace platform::win::scm {

// Service states.
inline constexpr uint32_t kStopped = 1;
inline constexpr uint32_t kStartPending = 2;
inline constexpr uint32_t kStopPending = 3;
inline constexpr uint32_t kRunning = 4;
inline constexpr uint32_t kContinuePending = 5;
inline constexpr uint32_t kPausePending = 6;
inline constexpr uint32_t kPaused = 7;

// Start types.
inline constexpr uint32_t kAutoStart = 2;
inline constexpr uint32_t kDemandStart = 3;
inline constexpr uint32_t kDisabled = 4;

// Controls, and the bits of the controls a service accepts.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

// Recovery action types.
inline constexpr uint32_t kActionNone = 0;
inline constexpr uint32_t kActionRestart = 1;

// Error numbers.
inline constexpr uint32_t kErrAccessDenied = 5;
inline constexpr uint32_t kErrInvalidControl = 1052;
inline constexpr uint32_t kErrAlreadyRunning = 1056;
inline constexpr uint32_t kErrNoSuchService = 1060;
inline constexpr uint32_t kErrCannotAcceptControl = 1061;
inline constexpr uint32_t kErrNotActive = 1062;
inline constexpr uint32_t kErrProcessAborted = 1067;
inline constexpr uint32_t kErrServiceExists = 1073;
inline constexpr uint32_t kErrStartFailed = 1053;

// The platform's error with its number and text.
base::Error SysError(uint32_t code);
// The number of an error made by SysError (0 for others).
uint32_t ErrorNumber(const base::Error& e);

struct RecoveryAction {
  uint32_t type = kActionNone;
  uint32_t delay_ms = 0;
  static constexpr auto kFields =
      std::tuple{base::Field("type", &RecoveryAction::type), base::Field("delay_ms", &RecoveryAction::delay_ms)};
};

struct Recovery {
  uint32_t reset_seconds = 0;
  std::vector<RecoveryAction> actions;
  static constexpr auto kFields =
      std::tuple{base::Field("reset_seconds", &Recovery::reset_seconds), base::Field("actions", &Recovery::actions)};
};

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
  uint32_t start_type = kDemandStart;
  uint32_t error_control = 0;
  // The command line: the program (in double quotes when it holds blanks) and arguments.
  std::string binary_path;
  std::string account;  // empty: LocalSystem
  Recovery recovery;
  static constexpr auto kFields = std::tuple{
      base::Field("name", &ServiceConfig::name),
      base::Field("display_name", &ServiceConfig::display_name),
      base::Field("description", &ServiceConfig::description),
      base::Field("start_type", &ServiceConfig::start_type),
      base::Field("error_control", &ServiceConfig::error_control),
      base::Field("binary_path", &ServiceConfig::binary_path),
      base::Field("account", &ServiceConfig::account, base::kOmitEmpty),
      base::Field("recovery", &ServiceConfig::recovery),
  };
};

struct ServiceStatus {
  uint32_t state = kStopped;
  uint32_t accepts = 0;
  uint32_t exit_code = 0;  // the platform's error number, or 1066 with specific_code
  bool service_specific = false;
  uint32_t specific_code = 0;
  uint32_t wait_hint_ms = 0;
  int64_t pid = 0;
  bool operator==(const ServiceStatus&) const = default;
  static constexpr auto kFields = std::tuple{
      base::Field("state", &ServiceStatus::state),
      base::Field("accepts", &ServiceStatus::accepts),
      base::Field("exit_code", &ServiceStatus::exit_code),
      base::Field("service_specific", &ServiceStatus::service_specific, base::kOmitEmpty),
      base::Field("specific_code", &ServiceStatus::specific_code, base::kOmitEmpty),
      base::Field("wait_hint_ms", &ServiceStatus::wait_hint_ms),
      base::Field("pid", &ServiceStatus::pid, base::kOmitEmpty),
  };
};

// A connection to the service manager.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<void> Create(const ServiceConfig& cfg) = 0;
  // Whether the service is registered.
  virtual base::Result<void> Open(const std::string& name) = 0;
  virtual base::Result<void> Delete(const std::string& name) = 0;
  virtual base::Result<void> SetRecovery(const std::string& name, const Recovery& r) = 0;
  virtual base::Result<void> Start(const std::string& name) = 0;
  // Sends a control; gives the status after it.
  virtual base::Result<ServiceStatus> Control(const std::string& name, uint32_t control) = 0;
  virtual base::Result<ServiceStatus> Query(const std::string& name) = 0;
  virtual base::Result<ServiceConfig> Config(const std::string& name) = 0;
};

struct ConnectOptions {
  // Full access (create, delete, start, stop) needs the administrator (uid 0); without it
  // only queries and interrogate are allowed.
  bool full_access = false;
  // The supervisor's directory; StateDir()/scm by default.
  std::filesystem::path dir;
  // Start a supervisor when none answers (the program `tov-scm` beside this executable, or
  // $TOV_SCM_BIN).
  bool start_supervisor = true;
};

// The supervisor's socket in its directory.
std::filesystem::path SocketPath(const std::filesystem::path& dir);
std::filesystem::path DefaultDir();

base::Result<std::unique_ptr<Manager>> Connect(ConnectOptions opts = {});

// An in-memory service manager for unit tests: every call is logged, statuses and failures
// are set by the test.
class MemoryManager : public Manager {
 public:
  struct Entry {
    ServiceConfig cfg;
    ServiceStatus status;
  };
  base::Result<void> Create(const ServiceConfig& cfg) override;
  base::Result<void> Open(const std::string& name) override;
  base::Result<void> Delete(const std::string& name) override;
  base::Result<void> SetRecovery(const std::string& name, const Recovery& r) override;
  base::Result<void> Start(const std::string& name) override;
  base::Result<ServiceStatus> Control(const std::string& name, uint32_t control) override;
  base::Result<ServiceStatus> Query(const std::string& name) override;
  base::Result<ServiceConfig> Config(const std::string& name) override;

  std::mutex mu;
  std::map<std::string, Entry> services;
  std::vector<std::string> calls;
  // Failures by operation name ("create", "recovery", "start", "stop", "query", "config").
  std::map<std::string, base::Error> fail;
  // The state a start or stop moves the service to (running / stopped by default).
  std::optional<uint32_t> after_start, after_stop;
};

}  // namespace platform::win::scm
