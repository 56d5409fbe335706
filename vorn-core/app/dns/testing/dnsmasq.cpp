#include "vorn-core/app/dns/testing/dnsmasq.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/conn.h"

namespace vorn::app::dns::testing {

bool Dnsmasq::Available() { return geteuid() == 0 && std::system("command -v dnsmasq >/dev/null") == 0; }

namespace {

// A port free for UDP and TCP alike on 127.0.0.1 (dnsmasq listens on both).
uint16_t FreePort() {
  for (int i = 0; i < 20; ++i) {
    auto udp = base::ListenPacket("udp4", "127.0.0.1:0");
    if (!udp) continue;
    const uint16_t port = (*udp)->LocalAddr().port;
    auto tcp = base::Listen("tcp4", "127.0.0.1:" + std::to_string(port));
    (*udp)->Close();
    if (!tcp) continue;
    (*tcp)->Close();
    return port;
  }
  return 0;
}

}  // namespace

Dnsmasq::Dnsmasq(std::vector<std::string> records) {
  // Another process may take the port before dnsmasq binds it: dnsmasq then exits at once,
  // and is started again on another port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    if (port_ == 0) return;
    std::vector<std::string> args = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--bind-interfaces",
                                     "--user=root",
                                     "--listen-address=127.0.0.1",
                                     "--port=" + std::to_string(port_),
                                     "--pid-file=",
                                     "--local=/test/"};
    args.insert(args.end(), records.begin(), records.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The server dies with the test, also when the test crashes.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      execvp("dnsmasq", argv.data());
      _exit(127);
    }
    if (pid_ < 0) return;
    // It binds its sockets before it does anything else: a bind failure ends it at once.
    bool exited = false;
    for (int i = 0; i < 20 && !exited; ++i) {
      usleep(10000);
      exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
    }
    if (!exited) return;
    pid_ = -1;
  }
}

Dnsmasq::~Dnsmasq() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace vorn::app::dns::testing
