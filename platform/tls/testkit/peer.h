// Running real TLS peers in tests: a child process with piped standard input and output,
// and a small blocking driver that moves the sans-I/O client's bytes over a TCP socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/tls/client.h"

namespace platform::tls::testkit {

// The full path of a program on PATH, or empty.
std::string FindProgram(const std::string& name);
// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();

class PeerProcess {
 public:
  // Starts `argv` with standard input and output on pipes and standard error to `log`.
  static base::Result<std::unique_ptr<PeerProcess>> Start(std::vector<std::string> argv, std::filesystem::path log);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Waits until something listens on TCP `port` (read from /proc, without connecting).
  bool WaitListening(uint16_t port, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Queues bytes for the child's standard input (written by a thread of its own).
  void WriteStdin(std::string data);
  void CloseStdin();
  std::string Stdout() const;
  bool WaitStdout(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
  // The child's standard error so far.
  std::string Log() const;
  pid_t pid() const { return pid_; }

 private:
  PeerProcess() = default;
  void ReadLoop();
  void WriteLoop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::filesystem::path log_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_;
  std::vector<std::string> pending_in_;
  bool close_in_ = false;
  bool stopping_ = false;
  std::thread reader_, writer_;
};

// Drives a Client over a connected TCP socket with poll(2); every wait is bounded.
class Driver {
 public:
  explicit Driver(Client& client) : c_(client) {}
  ~Driver();
  base::Result<void> Connect(uint16_t port);
  base::Result<void> Handshake(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // Writes `send` as application data while reading until `want` bytes have arrived (or
  // the stream ended, when `until_eof`). Returns what arrived.
  base::Result<Bytes> Exchange(ByteView send, size_t want, bool until_eof = false,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
  // Reads (keeping application data for the next Exchange) until `done` holds.
  base::Result<void> PumpUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // Sends whatever the client queued.
  base::Result<void> Flush(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Receives raw bytes from the socket (without feeding them) until `enough` holds.
  base::Result<Bytes> ReceiveRaw(const std::function<bool(const Bytes&)>& enough,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // The end of the stream as the client saw it (end of stream or an error).
  std::optional<base::Error> end() const { return end_; }
  int fd() const { return fd_; }

 private:
  base::Result<void> Step(int timeout_ms, bool want_read);
  Client& c_;
  int fd_ = -1;
  bool eof_ = false;
  std::optional<base::Error> end_;
  Bytes kept_;
};

// Application data of `n` bytes in lines of 1000, from characters that no peer's
// command parser reacts to.
std::string TestPayload(size_t n, unsigned seed = 1);

}  // namespace platform::tls::testkit
