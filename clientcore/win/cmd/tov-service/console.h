// The executable's entry and its console words: install, uninstall, start, stop, status,
// cleanup, run, ping, selftest, report-uninstall, version; the usage text and the exit codes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "clientcore/win/tun/handle.h"
#include "clientcore/win/tun/nrpt.h"
#include "platform/win/eventlog/eventlog.h"
#include "platform/win/registry/registry.h"
#include "platform/win/route/route.h"
#include "platform/win/scm/scm.h"

namespace tov::service {

namespace scm = platform::win::scm;

// What the words use of the machine; SystemHost() gives the real ones.
struct Host {
  // Connects to the service manager, with full access or only to query.
  std::function<base::Result<std::unique_ptr<scm::Manager>>(bool full)> connectSCM;
  std::shared_ptr<platform::win::EventLog> eventLog;
  std::shared_ptr<platform::win::Registry> registry;
  wintun::DnsPolicy* dns = nullptr;
  platform::win::RouteTable* routes = nullptr;
  // Removes a leftover tunnel adapter (none: `cleanup` leaves adapters alone).
  wintun::AdapterOps adapters;
  std::filesystem::path dataDir;
  std::function<base::Result<std::string>()> exePath;
  // The pause of waitState and the time it measures.
  std::function<void(base::Duration)> sleep;
  std::function<base::MonoTime()> now;
  // Sends the uninstall report with the device identifier (5 s limit).
  std::function<base::Result<void>(const std::string& device_id)> pingUninstall;
  // Runs the service logic in the console (the `run` word).
  std::function<base::Result<void>()> runConsole;
  // The `ping` and `selftest` words.
  std::function<base::Result<void>()> ping;
  std::function<base::Result<void>()> selfTest;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

Host SystemHost();

extern const char kUsage[];

std::string stateName(uint32_t state);
std::string startTypeName(uint32_t start_type);

// The command line of the executable: quoted when it holds a blank or a tab.
std::string serviceCommandLine(const std::string& exe);

base::Result<void> install(Host& h);
base::Result<void> uninstall(Host& h);
base::Result<void> control(Host& h, const std::string& word);
base::Result<void> status(Host& h);
base::Result<void> cleanup(Host& h);
void reportUninstall(Host& h);
base::Result<void> waitState(Host& h, scm::Manager& m, uint32_t want, base::Duration limit);

// Step 4 of the entry: the console words (args[0] is the program). Returns the exit code.
int dispatch(const std::vector<std::string>& args, Host& h);

// The whole entry: tunnel child, service role or console.
int Main(int argc, char** argv);

}  // namespace tov::service
