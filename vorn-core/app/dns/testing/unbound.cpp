/*
 * Runs unbound as a child process for one test. The constructor writes a configuration into a
 * directory of its own, forks and executes the server, and returns once the port accepts a
 * connection; when the child exits or stays silent it tries again with a new port, up to five
 * times. The destructor stops the child and then removes the directory.
 */
#include "vorn-core/app/dns/testing/unbound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace vorn::app::dns::testing {

bool Unbound::Available() {
  return geteuid() == 0 && std::system("command -v unbound >/dev/null 2>&1 || test -x /usr/sbin/unbound") == 0;
}

namespace {

// A port no TCP socket of 127.0.0.1 holds now; the probing socket is closed before return.
uint16_t FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  // Binding to port 0 lets the kernel choose a free port, and getsockname tells which one. If
  // either call fails, the result stays 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool Accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

}  // namespace

Unbound::Unbound(Options o) {
  static int counter = 0;
  // The process ID and the counter keep the directories of parallel test processes and of several
  // servers in one process apart.
  dir_ = std::filesystem::temp_directory_path() /
         ("unbound-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir_);
  const bool tls = !o.cert_pem.empty();
  if (tls) {
    std::ofstream(dir_ / "cert.pem") << o.cert_pem;
    std::ofstream(dir_ / "key.pem") << o.key_pem;
  }
  const std::string exe = std::filesystem::exists("/usr/sbin/unbound") ? "/usr/sbin/unbound" : "unbound";
  // Another process may take the port before unbound binds it: unbound then exits, and is
  // started again on another port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeTcpPort();
    if (port_ == 0) return;
    {
      // The inner scope closes the stream, so the whole configuration is on disk before the child
      // reads it. It is rewritten on each attempt because the port changes.
      std::ofstream c(dir_ / "unbound.conf");
      c << "server:\n"
        << "  verbosity: 1\n  do-udp: no\n"
        << "  interface: 127.0.0.1@" << port_ << "\n"
        << "  https-port: " << port_ << "\n"
        << "  http-endpoint: \"/dns-query\"\n"
        << "  http-notls-downstream: " << (tls ? "no" : "yes") << "\n";
      if (tls) {
        c << "  tls-service-pem: \"" << (dir_ / "cert.pem").string() << "\"\n"
          << "  tls-service-key: \"" << (dir_ / "key.pem").string() << "\"\n";
      }
      c << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
        << "  directory: \"" << dir_.string() << "\"\n"
        << "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  do-ip6: no\n"
        << "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
        << "  local-zone: \"test.\" static\n";
      for (const auto& r : o.records) c << "  local-data: \"" << r << "\"\n";
      c << "remote-control:\n  control-enable: no\n";
    }
    std::vector<std::string> args = {exe, "-d", "-c", (dir_ / "unbound.conf").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The server dies with the test, also when the test crashes.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died between fork and prctl, no death signal would come any more; a changed
      // parent ID reveals that and the child quits.
      if (getppid() != parent) _exit(1);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (pid_ < 0) return;
    bool exited = false;
    for (int i = 0; i < 250 && !exited; ++i) {
      // An exited child is noticed before the port is probed, since another process holding that
      // port would accept too. With 20 ms between rounds, 250 rounds wait at least 5 seconds.
      exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!exited && Accepts(port_)) return;
      usleep(20000);
    }
    if (!exited) {
      kill(pid_, SIGKILL);
      // Reaping the killed child leaves no zombie behind before the next attempt.
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  port_ = 0;
}

Unbound::~Unbound() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // The child has been reaped by now, so nothing writes here any more. The error code overload
  // keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace vorn::app::dns::testing
