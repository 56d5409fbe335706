/*
 * Gives tests a real DNS server on loopback and the means to talk to it: it builds query packets,
 * runs dnsmasq as a child process and exchanges single datagrams with it. The constructor already
 * starts the child, but only a true result from Ready shows that it answers. Ready may restart it
 * on another port, so the port is settled only after that call.
 */
#include "clientcore/tovcore/testing/dns_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tov::tovcore::testing {

namespace {

// Binding to port 0 lets the kernel choose a port, which getsockname then reads back; closing the
// socket frees it for dnsmasq.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

std::vector<uint8_t> Query(uint16_t id, const std::string& name, uint16_t qtype, bool edns) {
  // The 12-byte header asks for recursion and holds one question; the last count announces the
  // extra record that edns appends.
  std::vector<uint8_t> q = {
      static_cast<uint8_t>(id >> 8),     static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0,
      static_cast<uint8_t>(edns ? 1 : 0)};
  size_t start = 0;
  // "long.test" becomes 4 "long" 4 "test", and the zero byte after the loop ends the name. An
  // empty name skips the loop and asks for the root. Pass names without a trailing dot, which
  // would add an empty label.
  while (start <= name.size() && !name.empty()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0, 1});
  // An OPT record (type 41) that offers a UDP payload of 0x1000 = 4096 bytes, the size of the
  // buffer in Ask.
  if (edns) q.insert(q.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  return q;
}

Dnsmasq::Dnsmasq(std::vector<std::string> records) : records_(std::move(records)) { Spawn(); }

void Dnsmasq::Spawn() {
  port_ = FreePort();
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
  args.insert(args.end(), records_.begin(), records_.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not change from here on. Building them
  // before the fork leaves the child nothing to allocate.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The resolver dies with the test, also when the test crashes.
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come, so the child checks
    // for that itself.
    if (getppid() != parent) _exit(1);
    execvp("dnsmasq", argv.data());
    _exit(127);
  }
}

void Dnsmasq::Stop() {
  // The guard matters: kill with -1 would signal every process this one may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

Dnsmasq::~Dnsmasq() { Stop(); }

bool Dnsmasq::Ready() {
  // The chosen port may be taken by someone else before dnsmasq binds it: then it exits
  // and is started again on another port.
  for (int attempt = 0; attempt < 5; attempt++) {
    if (pid_ <= 0) return false;
    for (int i = 0; i < 30; i++) {
      // Any reply will do, so probe.test needs no record. Thirty tries of up to 100 ms give about
      // 3 seconds per attempt.
      if (Ask(Query(1, "probe.test", 1))) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // The child is already reaped, so its id is forgotten and Stop cannot signal a process
        // that reuses it.
        pid_ = -1;
        break;
      }
    }
    Stop();
    Spawn();
  }
  return false;
}

std::optional<std::vector<uint8_t>> Dnsmasq::Ask(const std::vector<uint8_t>& q) const {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<uint8_t> b(4096);
  ssize_t n = recv(fd, b.data(), b.size(), 0);
  close(fd);
  if (n <= 0) return std::nullopt;
  b.resize(static_cast<size_t>(n));
  return b;
}

std::string LastA(const std::vector<uint8_t>& answer) {
  // Right only when the message ends with the data of an A record; an OPT record after it would be
  // read instead.
  if (answer.size() < 4) return "";
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, answer.data() + answer.size() - 4, text, sizeof text);
  return text;
}

}  // namespace tov::tovcore::testing
