// Starting programs outside the service: in the console user's session (the user interface
// after an update) and detached from the service (the installer).
//
// Here a session is the numeric id of the user logged on to the console: the owner of a
// per-user runtime directory under /run/user (the lowest id that is not the system
// account's). A program started in it runs with that user's ids, groups and an environment
// of its own (nothing of the service's is inherited).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tov::service {

inline constexpr uint32_t kNoSession = 0xFFFFFFFF;

class SessionLauncher {
 public:
  virtual ~SessionLauncher() = default;
  // The session of the user at the console; kNoSession when nobody is logged on there.
  virtual uint32_t ActiveConsoleSession() = 0;
  // Starts `exe` in that session without waiting for it.
  virtual base::Result<void> LaunchInSession(uint32_t session, const std::filesystem::path& exe) = 0;
  // Starts `exe` with `args`, detached from the service (own session, no inherited
  // descriptors but the standard ones), in `dir`, without waiting for it. `breakaway` asks
  // to leave the service's job as well.
  virtual base::Result<void> StartDetached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                           const std::filesystem::path& dir, bool breakaway) = 0;
};

struct ProcessLauncherOptions {
  // Where the per-user runtime directories are.
  std::filesystem::path run_user = "/run/user";
};

// fork/exec with the user's ids.
std::shared_ptr<SessionLauncher> NewProcessLauncher(ProcessLauncherOptions opts = {});

// launchInSession: the checks and texts around the launcher.
base::Result<void> launchInSession(SessionLauncher& l, uint32_t session, const std::filesystem::path& exe);

}  // namespace tov::service
