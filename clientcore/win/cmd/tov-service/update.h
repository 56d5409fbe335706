// Automatic updates: the installer of a newer release is fetched, checked against its signed
// manifest and kept ready ("staged") in the data directory's "update" folder; the pipe
// command "update_apply" runs it detached, after a relaunch marker that the next service
// start reads to report the outcome, reopen the user interface and tell whether to
// reconnect.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/task.h"
#include "clientcore/shared/coord/coordinator.h"
#include "clientcore/shared/ipc/server.h"
#include "clientcore/shared/updater/updater.h"
#include "clientcore/win/cmd/tov-service/session.h"

namespace tov::service {

struct RuntimeOptions;

inline constexpr uint64_t kSignatureLimit = 4096;
inline constexpr uint64_t kInstallerLimit = 314572800;  // 300 MiB
inline constexpr base::Duration kFetchBound = std::chrono::minutes(20);
inline constexpr base::Duration kFirstCheck = std::chrono::minutes(2);
inline constexpr base::Duration kCheckEvery = std::chrono::hours(6);
inline constexpr base::Duration kAskedCheckEvery = std::chrono::minutes(10);
inline constexpr base::Duration kMarkerFresh = std::chrono::minutes(15);

// The data directory's "update" folder and the relaunch marker in it.
std::filesystem::path updateDir();
std::filesystem::path markerPath(const std::filesystem::path& dir);

struct winStaged {
  std::string Version;
  std::filesystem::path Path;
  std::string SHA256;  // from the verified manifest
};

// The one staged installer of the process.
class stagedState {
 public:
  explicit stagedState(base::Clock& clock) : clock_(clock) {}
  std::pair<std::optional<winStaged>, std::string> get() const;
  void set(std::optional<winStaged> staged, std::string err);
  // False while a check runs, or when less than minInterval (when > 0) passed since the
  // last attempt; otherwise marks a check as running.
  bool begin(base::Duration minInterval);
  void markTry();
  void end();

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::optional<winStaged> staged_;
  std::string stageErr_;
  std::optional<base::MonoTime> lastTry_;
  bool busy_ = false;
};

// GET `url`: into memory at most `limit` bytes when `path` is empty, else into the file
// `path` (created or truncated); more than `limit` bytes fail. The caller removes the file
// on failure.
using FetchFunc = std::function<boost::asio::awaitable<base::Result<std::string>>(
    base::Context, std::string url, uint64_t limit, std::filesystem::path path)>;

// httpFetch over `transport` (a default one when null), each request bounded by 20 minutes.
FetchFunc httpFetchWith(base::http::TransportPtr transport);

// SHA-256 of the whole file, in lower-case hexadecimal.
base::Result<std::string> fileSHA256(const std::filesystem::path& path);

boost::asio::awaitable<base::Result<winStaged>> stageUpdate(base::Context ctx, std::string current, std::string url,
                                                            std::filesystem::path dir, FetchFunc fetch,
                                                            const updater::Verifier& verifier);

// Removes every "TovNet-Setup-" entry of `dir` but `keepPath`.
void cleanupStaged(const std::filesystem::path& dir, const std::filesystem::path& keepPath,
                   const std::function<void(const std::string&)>& logf);

// Where the update view comes from.
class updateSource {
 public:
  virtual ~updateSource() = default;
  virtual boost::asio::awaitable<base::Result<ipc::UpdateView>> Update(base::Context ctx) = 0;
};

struct UpdaterOptions {
  std::string running;                        // the running version
  std::filesystem::path dir;                  // updateDir() when empty
  updater::Settings keys;                     // the signing key and download hosts
  FetchFunc fetch;                            // httpFetch when empty
  std::shared_ptr<SessionLauncher> launcher;  // NewProcessLauncher() when null
  base::Clock* clock = nullptr;               // the system clock when null
  // The service's own executable (the user interface sits beside it); /proc/self/exe when
  // empty.
  std::filesystem::path self_exe;
};

// A signing key that does not decode refuses every update: each check ends with a stage
// error, and nothing is fetched.
class Updater {
 public:
  using LogFunc = std::function<void(const std::string&)>;

  explicit Updater(UpdaterOptions opts);
  ~Updater();

  stagedState& state() { return state_; }
  const std::filesystem::path& dir() const { return dir_; }
  void setLog(LogFunc logf);

  boost::asio::awaitable<void> checkAndStage(base::Context ctx, std::shared_ptr<updateSource> source,
                                             base::Duration minInterval);
  boost::asio::awaitable<void> autoUpdateLoop(base::Context ctx, std::shared_ptr<updateSource> source);

  // The pipe's "update": the source's view with the staged state; starts a check in the
  // background when something newer is not staged yet.
  boost::asio::awaitable<base::Result<ipc::UpdateView>> Update(base::Context ctx, std::shared_ptr<updateSource> source);
  // The pipe's "update_apply"; `reconnect` is whether the service is connected now.
  base::Result<void> UpdateApply(bool reconnect);
  // At service start: consumes the relaunch marker; true when the service should reconnect.
  bool afterUpdate();

  // Ends the background checks.
  boost::asio::awaitable<void> Close();

 private:
  void log(const std::string& line) const;

  UpdaterOptions opts_;
  base::Clock& clock_;
  std::filesystem::path dir_;
  std::optional<updater::Verifier> verifier_;  // none when the key does not decode
  stagedState state_;
  mutable std::mutex logMu_;
  LogFunc logf_;
  base::TaskGroup tasks_;
};

// The pipe handler with the service's own "update" and "update_apply" over `inner`.
std::shared_ptr<ipc::Handler> updateHandler(std::shared_ptr<ipc::Handler> inner, std::shared_ptr<Updater> u,
                                            std::shared_ptr<coord::Coordinator> c);

// Plugs the updater into the service runtime: the handler, the after-update step and the
// periodic check.
RuntimeOptions withUpdates(RuntimeOptions opts, std::shared_ptr<Updater> u);

}  // namespace tov::service
