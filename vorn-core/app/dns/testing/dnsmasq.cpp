#include "vorn-core/app/dns/testing/dnsmasq.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/conn.h"

namespace vorn::app::dns::testing {

bool Dnsmasq::Available() { return geteuid() == 0 && std::system("command -v dnsmasq >/dev/null") == 0; }

Dnsmasq::Dnsmasq(std::vector<std::string> records) {
  auto probe = base::ListenPacket("udp4", "127.0.0.1:0");
  if (!probe) return;
  port_ = (*probe)->LocalAddr().port;
  (*probe)->Close();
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
}

Dnsmasq::~Dnsmasq() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace vorn::app::dns::testing
