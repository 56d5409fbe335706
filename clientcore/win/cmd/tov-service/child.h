// The tunnel child process: the core runs in a child of the service (`tov-service tunnel`),
// one per tunnel or guard, so that ending the child releases the adapter and every socket
// of the core. The two talk JSON lines over the child's standard input and output.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tov::service {

// A threat-list state: the list file (empty: keep the loaded one), the switch and the sites
// let through.
struct childThreat {
  std::string list;
  bool on = false;
  std::vector<std::string> allow;
};

nlohmann::ordered_json threatJSON(const childThreat& t);
base::Result<childThreat> parseThreat(const nlohmann::json& j);

// The first line to the child: {"config":{...},"phys_index":N,"threat":{...}}.
base::Result<std::string> encodeStart(std::string_view config, uint32_t phys_index,
                                      const std::optional<childThreat>& threat);

// ---- child side ----

// What the child body uses of the process and the core; tests replace the core.
struct childEnv {
  int in = 0;                                       // the start record and the threat updates
  int out = 1;                                      // the ready record and the block reports
  std::function<void(const std::string&)> errLine;  // a diagnostic line (standard error)
  std::function<void(const childThreat&)> applyThreat;
  // Registers the block listener that writes through `write`.
  std::function<void(std::function<void(const std::string&, int)> report)> setListener;
  std::function<base::Result<void>(std::string_view config, uint32_t phys_index)> startCore;
  // At the end of the input, before the process ends: the process's adapter goes with it
  // (the TUN driver here keeps an adapter until it is removed). None: nothing.
  std::function<void()> releaseAdapter;
};

// The process's own environment: standard streams, the core layer, the system dialer.
childEnv systemChildEnv();

// The body of `tov-service tunnel`: its exit code.
int runTunnelChild(const childEnv& env);
int runTunnelChild();

// Puts a threat-list state into the core layer.
void applyChildThreat(const childThreat& state);
// Binds the core's sockets to the physical interface and starts the core (8 tries, 250 ms
// apart); `sleep` and `errLine` are the process's own outside tests.
base::Result<void> startTunnelCore(std::string_view config, uint32_t phys_index,
                                   const std::function<void(std::chrono::milliseconds)>& sleep,
                                   const std::function<void(const std::string&)>& errLine);

// ---- parent side ----

struct childProcess {
  pid_t pid = -1;
  int in = -1;   // the child's standard input (write end)
  int out = -1;  // the child's standard output (read end)
};

// Starts `exe` with `args` (argv[1..]); its standard input and output are pipes, its
// standard error is ours. Every other descriptor is closed in the child before exec.
base::Result<childProcess> spawnChild(const std::string& exe, const std::vector<std::string>& args);

// A running child as the tunnel sees it; tests drive the tunnel with their own.
class tunnelChildHandle {
 public:
  using BlockFunc = std::function<void(const std::string& site, int category)>;
  using LogFunc = std::function<void(const std::string&)>;
  virtual ~tunnelChildHandle() = default;
  virtual void sendThreat(const childThreat& state) = 0;
  virtual void stop(const LogFunc& logf) = 0;
  virtual void kill() = 0;
  // Waits at most `d` for the child's exit (the done signal).
  virtual bool waitDone(std::chrono::milliseconds d) = 0;
  // Calls `fn` once when the child has exited (at once when it already has), on a thread of
  // the handle's; replaces an earlier one.
  virtual void setOnExit(std::function<void()> fn) = 0;
};

// Starts children: a child process each outside tests.
class tunnelChildStarter {
 public:
  virtual ~tunnelChildStarter() = default;
  virtual base::Result<std::shared_ptr<tunnelChildHandle>> Start(std::string_view config, uint32_t phys_index,
                                                                 const std::optional<childThreat>& threat,
                                                                 tunnelChildHandle::BlockFunc on_blocked) = 0;
};

class tunnelChild final : public tunnelChildHandle {
 public:
  struct Options {
    std::string exe;  // empty: the running executable
    std::chrono::milliseconds readyWait{20000};
    std::chrono::milliseconds stopWait{2000};
    std::chrono::milliseconds killWait{5000};
  };

  ~tunnelChild();
  tunnelChild(const tunnelChild&) = delete;
  tunnelChild& operator=(const tunnelChild&) = delete;

  // Relays a threat state; a write failure (child gone) is ignored.
  void sendThreat(const childThreat& state) override;
  // Closes the child's input and waits for it to exit, killing it after stopWait.
  void stop(const LogFunc& logf) override;
  // Terminates the child and waits at most killWait for it.
  void kill() override;

  pid_t pid() const { return proc_.pid; }
  // Waits at most `d` for the child's exit.
  bool waitDone(std::chrono::milliseconds d) override;
  void setOnExit(std::function<void()> fn) override;
  // The wait status of the exited child, or -1.
  int status();

 private:
  friend base::Result<std::shared_ptr<tunnelChild>> startTunnelChild(std::string_view, uint32_t,
                                                                     const std::optional<childThreat>&, BlockFunc,
                                                                     Options);
  tunnelChild() = default;
  void readLoop();

  struct readyRecord {
    bool ok = false;
    std::string err;
    std::optional<std::string> failure;  // the output ended or failed first
  };

  Options opt_;
  childProcess proc_;
  BlockFunc onBlocked_;
  std::mutex inMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool readerDone_ = false;
  int status_ = -1;
  std::optional<readyRecord> ready_;
  std::function<void()> onExit_;
  std::thread waiter_;
  std::thread reader_;
};

// Starts a child and waits until its core runs.
base::Result<std::shared_ptr<tunnelChild>> startTunnelChild(std::string_view config, uint32_t phys_index,
                                                            const std::optional<childThreat>& threat,
                                                            tunnelChild::BlockFunc on_blocked,
                                                            tunnelChild::Options options);

// The starter of child processes of `options.exe` (the running executable when empty).
std::shared_ptr<tunnelChildStarter> processChildStarter(tunnelChild::Options options = {});

}  // namespace tov::service
