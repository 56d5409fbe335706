// The service's side of the service manager: whether this process was started by it, and
// the connection over which a running service reports its status and receives controls.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/win/scm/scm.h"

namespace platform::win::scm {

// A control request with the status the service last reported.
struct ChangeRequest {
  uint32_t cmd = 0;
  ServiceStatus current;
};

// True when the marker of the service manager is in this process's environment; a marker
// without its socket is an error.
base::Result<bool> StartedByServiceManager();

class ServiceConnection {
 public:
  // Attaches to the supervisor named by the environment as the service `name`.
  static base::Result<std::unique_ptr<ServiceConnection>> Attach(const std::string& name);
  ~ServiceConnection();
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  // Sends a status report; any thread.
  base::Result<void> Report(const ServiceStatus& status);
  // Blocks for the next control request; none once the connection has ended or after
  // Shutdown. One reader at a time.
  std::optional<ChangeRequest> Next();
  // Makes a blocked Next return.
  void Shutdown();

 private:
  explicit ServiceConnection(int fd) : fd_(fd) {}
  int fd_;
  std::mutex write_mu_;
  std::string in_;
};

}  // namespace platform::win::scm
