// The two console checks of the control surface: `ping` asks the running service for its
// status over the real pipe; `selftest` builds a coordinator of its own over a temporary
// data directory, serves it on a private pipe, sends six requests whose answers are known for
// a signed-out client, and runs the data directory's access check.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "clientcore/win/cmd/tov-service/handler.h"
#include "clientcore/win/storeacl/storeacl.h"
#include "platform/win/pipe/pipe.h"

namespace tov::service {

inline constexpr const char* kSelfTestPipe = R"(\\.\pipe\tovnet-ctl-selftest)";

struct PingOptions {
  // The service's pipe when empty.
  std::string pipeName;
  platform::win::PipeSettings pipe;
  base::Duration timeout = std::chrono::seconds(3);
  // Standard output when null.
  std::ostream* out = nullptr;
};

// One "status" to the running service; prints what came back.
base::Result<void> ping(const PingOptions& opts = {});

struct SelfTestOptions {
  // Standard output when null.
  std::ostream* out = nullptr;
  // Where the private pipe lives.
  platform::win::PipeSettings pipe;
  // Where the temporary data directory is made: the system's temporary folder when empty.
  std::filesystem::path tempRoot;
  // The access check's settings (the data directory's parent, the system's backend).
  StoreACLOptions acl;
  // The pipe handler over the self-test's coordinator: its own handler when empty.
  HandlerFactory handler;
  // The whole test's bound, and the wait for the private pipe.
  base::Duration deadline = std::chrono::seconds(20);
  base::Duration pipeWait = std::chrono::seconds(5);
};

base::Result<void> selfTest(const SelfTestOptions& opts = {});

}  // namespace tov::service
