/*
 * Connects a service process to the supervisor that launched it, using the socket path found in
 * the environment. Attach sends the service's name and waits for consent, after which the
 * connection carries status reports one way and control messages the other, as JSON lines. Reports
 * are serialized by a mutex, while the receive buffer belongs to the single thread that calls
 * Next.
 */
#include "platform/win/scm/service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "platform/win/scm/supervisor.h"

namespace platform::win::scm {

// An empty variable counts as unset. The service marker alone decides between false and the rest;
// only when it is present must the socket be there too.
base::Result<bool> StartedByServiceManager() {
  const char* name = std::getenv(kServiceEnv);
  if (name == nullptr || *name == '\0') return false;
  const char* sock = std::getenv(kSocketEnv);
  if (sock == nullptr || *sock == '\0')
    return base::Fail(base::Errorf("%s is set but %s is not", kServiceEnv, kSocketEnv));
  return true;
}

base::Result<std::unique_ptr<ServiceConnection>> ServiceConnection::Attach(const std::string& name) {
  const char* sock = std::getenv(kSocketEnv);
  if (sock == nullptr || *sock == '\0') return base::Fail("not started by the service manager");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (std::strlen(sock) >= sizeof sa.sun_path) {
    ::close(fd);
    return base::Fail("service manager socket path too long");
  }
  std::strcpy(sa.sun_path, sock);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(e, "connect service manager"));
  }
  // The object owns the descriptor from here, so the error returns below close it.
  std::unique_ptr<ServiceConnection> c(new ServiceConnection(fd));
  Request req;
  req.op = "attach";
  req.name = name;
  std::string line = base::EncodeJson(req) + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return base::Fail(base::Error::FromErrno(errno, "attach"));
  }
  // The answer comes before any control.
  for (;;) {
    auto nl = c->in_.find('\n');
    if (nl != std::string::npos) {
      auto resp = base::DecodeJson<Response>(c->in_.substr(0, nl), base::JsonMode::kTolerant);
      // Removes just the answer: a control that arrived in the same read stays in the buffer for
      // Next.
      c->in_.erase(0, nl + 1);
      if (!resp) return base::Fail(resp.error());
      if (!resp->ok) return base::Fail(SysError(resp->code));
      return c;
    }
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail("service manager closed the connection");
    c->in_.append(buf, static_cast<size_t>(n));
  }
}

ServiceConnection::~ServiceConnection() { ::close(fd_); }

base::Result<void> ServiceConnection::Report(const ServiceStatus& status) {
  Request req;
  req.op = "status";
  req.status = status;
  std::string line = base::EncodeJson(req) + "\n";
  // Held for the whole line, since a long one may take several sends and another thread's report
  // must not land in between.
  std::lock_guard lock(write_mu_);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "report status"));
    }
    off += static_cast<size_t>(n);
  }
  return base::Ok();
}

std::optional<ChangeRequest> ServiceConnection::Next() {
  for (;;) {
    auto nl = in_.find('\n');
    if (nl != std::string::npos) {
      auto msg = base::DecodeJson<ControlMessage>(in_.substr(0, nl), base::JsonMode::kTolerant);
      in_.erase(0, nl + 1);
      // A line that can't be decoded is skipped, and the connection goes on.
      if (!msg) continue;
      return ChangeRequest{msg->control, msg->status};
    }
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream, a receive error and Shutdown all end up here.
    if (n <= 0) return std::nullopt;
    in_.append(buf, static_cast<size_t>(n));
  }
}

// Closes only the reading half: a blocked recv returns 0, while Report can still send the final
// status. Whole lines already buffered are still handed out first.
void ServiceConnection::Shutdown() { ::shutdown(fd_, SHUT_RD); }

}  // namespace platform::win::scm
