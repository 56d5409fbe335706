/*
 * Runs a TLS peer as a child process and drives a Client against it over a loopback socket.
 * PeerProcess gives each pipe a thread: the reader appends to out_ and the writer drains
 * pending_in_, with mu_ guarding both and cv_ announcing changes. Driver has no threads; Connect
 * comes first, then Handshake, then the exchanges, and Step makes one poll and moves bytes between
 * the socket and c_. The loops around Step turn their limit into one deadline that all their steps
 * share. What PumpUntil reads waits in kept_ for the next Exchange.
 */
#include "platform/tls/testkit/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform::tls::testkit {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as "wait forever"; a deadline already past
// must poll once and return.
int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Skips the table's heading, then looks at the local address and state of each row. The port is
// the hexadecimal part after the last colon, so 8080 appears as 1F90; state 0A is LISTEN.
bool PortListening(const char* table, uint16_t port) {
  std::ifstream f(table);
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string slot, local, remote, state;
    s >> slot >> local >> remote >> state;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "0A") return true;
  }
  return false;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // `<=` lets an empty last entry be tried too; an empty entry leaves just `name`, relative to the
  // current directory. With "/usr/bin:/bin" (13 characters) start goes 0, 9, 14 and the loop ends.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::filesystem::path candidate = std::filesystem::path(p.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// Binding to port 0 lets the kernel choose, and getsockname writes the choice back into `a` for
// the UDP attempt. The TCP socket stays open until UDP has been tried. Nothing holds the port
// after the return, and 0 means that 64 attempts failed.
uint16_t FreePort() {
  // Free for both TCP and UDP: callers run QUIC servers on it as often as TCP ones.
  for (int attempt = 0; attempt < 64; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    const bool both = bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(udp);
    close(fd);
    if (both) return ntohs(a.sin_port);
  }
  return 0;
}

base::Result<std::unique_ptr<PeerProcess>> PeerProcess::Start(std::vector<std::string> argv,
                                                              std::filesystem::path log) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of other children, which could otherwise hold a pipe
  // open and delay its end of file. The copies dup2 makes in the child lose the flag and survive
  // execvp.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return base::Fail("pipe failed");
  int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return base::Fail("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (err >= 0) dup2(err, 2);
    // A process group of its own keeps terminal signals such as Ctrl-C for the test from reaching
    // the child directly.
    setpgid(0, 0);
    execvp(args[0], args.data());
    // A failed exec is not reported by Start, which has already gone on in the parent; it shows as
    // a child that exits with 127.
    _exit(127);
  }
  // The parent must drop the child's ends: while it held out[1], ReadLoop would never see end of
  // file.
  close(in[0]);
  close(out[1]);
  if (err >= 0) close(err);
  auto p = std::unique_ptr<PeerProcess>(new PeerProcess);
  p->pid_ = pid;
  p->stdin_fd_ = in[1];
  p->stdout_fd_ = out[0];
  p->log_ = std::move(log);
  p->reader_ = std::thread([raw = p.get()] { raw->ReadLoop(); });
  p->writer_ = std::thread([raw = p.get()] { raw->WriteLoop(); });
  return p;
}

// Order matters here. The flag is set under mu_ so that the writer cannot miss it, then the child
// gets 200 waits of 10 ms, about 2 seconds, before SIGKILL. Its exit breaks the pipes and so
// releases threads blocked in read or write. The descriptors are closed only after the joins, when
// no thread uses them.
PeerProcess::~PeerProcess() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        gone = true;
      } else {
        usleep(10000);
      }
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

void PeerProcess::ReadLoop() {
  char buf[65536];
  while (true) {
    // Read without the lock, so a silent child does not block Stdout() or WriteStdin().
    ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    out_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

void PeerProcess::WriteLoop() {
  // Applies to the whole process: writing to a child that has gone then returns an error here and
  // does not kill the test.
  signal(SIGPIPE, SIG_IGN);
  while (true) {
    std::string chunk;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || close_in_ || !pending_in_.empty(); });
      // The queue is checked before close_in_, so bytes queued ahead of CloseStdin are still
      // delivered. Setting stdin_fd_ to -1 stops the destructor from closing it again.
      if (pending_in_.empty()) {
        if (close_in_ && stdin_fd_ >= 0) {
          close(stdin_fd_);
          stdin_fd_ = -1;
        }
        return;
      }
      if (stopping_) return;
      chunk = std::move(pending_in_.front());
      pending_in_.erase(pending_in_.begin());
    }
    // Written with mu_ released. A child that stops reading until its output is taken would
    // otherwise deadlock with ReadLoop, which needs mu_ to store that output.
    size_t off = 0;
    while (off < chunk.size()) {
      ssize_t n = write(stdin_fd_, chunk.data() + off, chunk.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
}

bool PeerProcess::WaitListening(uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (PortListening("/proc/net/tcp", port) || PortListening("/proc/net/tcp6", port)) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its number may be reused; -1 keeps the destructor from
      // signalling it.
      pid_ = -1;
      return false;
    }
    usleep(10000);
  }
  return false;
}

void PeerProcess::WriteStdin(std::string data) {
  std::lock_guard lk(mu_);
  pending_in_.push_back(std::move(data));
  cv_.notify_all();
}

void PeerProcess::CloseStdin() {
  std::lock_guard lk(mu_);
  close_in_ = true;
  cv_.notify_all();
}

std::string PeerProcess::Stdout() const {
  std::lock_guard lk(mu_);
  return out_;
}

bool PeerProcess::WaitStdout(const std::function<bool(const std::string&)>& done,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // `done` gets the whole output so far and runs with mu_ held, so it must not call Stdout() or
  // WriteStdin().
  return cv_.wait_for(lk, limit, [&] { return done(out_); });
}

std::string PeerProcess::Log() const {
  std::ifstream f(log_);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Driver::~Driver() {
  if (fd_ >= 0) close(fd_);
}

base::Result<void> Driver::Connect(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return base::Fail(base::Error::FromErrno(errno, "connect"));
  // Set only after connect, which would otherwise return before the connection is made. Step
  // relies on it to send part of a large output without blocking.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  return base::Ok();
}

// Waits for at most one poll, then sends once and receives once. With nothing to wait for it
// succeeds at once; a time-out is an error of kind kTimeout.
base::Result<void> Driver::Step(int timeout_ms, bool want_read) {
  pollfd p{fd_, static_cast<short>((want_read && !eof_ ? POLLIN : 0) | (c_.HasOutput() ? POLLOUT : 0)), 0};
  if (p.events == 0) return base::Ok();
  int r = poll(&p, 1, timeout_ms);
  if (r < 0) return base::Fail(base::Error::FromErrno(errno, "poll"));
  if (r == 0) return base::Fail(base::Error::OfKind(base::ErrorKind::kTimeout, "peer test: time-out"));
  if (p.revents & POLLOUT) {
    ByteView out = c_.Output();
    ssize_t n = send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
    if (n > 0) c_.ConsumeOutput(static_cast<size_t>(n));
    if (n < 0 && errno != EAGAIN) return base::Fail(base::Error::FromErrno(errno, "send"));
  }
  // POLLHUP and POLLERR arrive even when only output was asked for; recv then yields the remaining
  // bytes, the end or the error.
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
    uint8_t buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0) return c_.Feed(ByteView(buf, static_cast<size_t>(n)));
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      eof_ = true;
      return c_.FeedEof();
    }
  }
  return base::Ok();
}

base::Result<void> Driver::Handshake(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  BASE_RETURN_IF_ERROR(c_.Start());
  while (!c_.HandshakeDone()) {
    BASE_RETURN_IF_ERROR(Step(Remaining(deadline), true));
    if (eof_ && !c_.HandshakeDone()) return base::Fail("peer test: stream ended during the handshake");
  }
  // The client can be done while its last messages are still queued, and the peer needs them.
  return Flush();
}

base::Result<void> Driver::Flush(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (c_.HasOutput()) BASE_RETURN_IF_ERROR(Step(Remaining(deadline), false));
  return base::Ok();
}

base::Result<Bytes> Driver::Exchange(ByteView send, size_t want, bool until_eof, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  Bytes got = std::move(kept_);
  kept_.clear();
  size_t sent = 0;
  uint8_t buf[32768];
  while (true) {
    // Queues at most 16384 bytes a time, the largest TLS record's plaintext, and pauses at 64 KiB
    // of unsent output. 100000 bytes make six full pieces and one of 1696.
    while (sent < send.size() && c_.Output().size() < 65536) {
      const size_t n = std::min<size_t>(16384, send.size() - sent);
      BASE_RETURN_IF_ERROR(c_.Write(send.subspan(sent, n)));
      sent += n;
    }
    while (!end_) {
      auto r = c_.Read(buf);
      if (!r) {
        end_ = r.error();
        break;
      }
      if (*r == 0) break;
      got.insert(got.end(), buf, buf + *r);
    }
    const bool read_done = until_eof ? end_.has_value() : got.size() >= want;
    if (read_done && sent == send.size() && !c_.HasOutput()) break;
    // The stream ended before `want` bytes came: a clean end returns the shorter data, anything
    // else fails.
    if (end_ && !until_eof) {
      if (!base::IsEof(*end_)) return base::Fail(*end_);
      break;
    }
    BASE_RETURN_IF_ERROR(Step(Remaining(deadline), !end_));
  }
  if (end_ && !base::IsEof(*end_)) return base::Fail(*end_);
  return got;
}

base::Result<void> Driver::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  uint8_t buf[32768];
  while (!done()) {
    while (!end_) {
      auto r = c_.Read(buf);
      if (!r) {
        end_ = r.error();
        break;
      }
      if (*r == 0) break;
      kept_.insert(kept_.end(), buf, buf + *r);
    }
    // Checked again before end_, so a condition met by the last bytes counts even if the stream
    // ended with them.
    if (done()) break;
    if (end_) return base::Fail(*end_);
    BASE_RETURN_IF_ERROR(Step(Remaining(deadline), true));
  }
  return base::Ok();
}

// These bytes bypass c_, so the client never learns of them.
base::Result<Bytes> Driver::ReceiveRaw(const std::function<bool(const Bytes&)>& enough,
                                       std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  Bytes got;
  while (!enough(got)) {
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, Remaining(deadline));
    if (r <= 0) return base::Fail("peer test: time-out receiving");
    uint8_t buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return base::Fail("peer test: stream ended");
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

std::string TestPayload(size_t n, unsigned seed) {
  static const char kAlphabet[] = "0123456789abdefghijlmnopstuvwxyz";
  std::string s(n, 0);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    // The seed alone fixes the sequence. Bits from 16 up are used because the low bits of such a
    // generator repeat quickly; 32 is the alphabet's length.
    x = x * 1103515245u + 12345u;
    s[i] = (i % 1000 == 999) ? '\n' : kAlphabet[(x >> 16) % 32];
  }
  return s;
}

}  // namespace platform::tls::testkit
