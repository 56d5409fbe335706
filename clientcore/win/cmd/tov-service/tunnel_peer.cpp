// The far side of the tunnel tests, run inside the test's server namespace: the VLESS test
// server behind REALITY, and a target that first tells each connection the address it came
// from and then echoes it. Runs until killed.
//
//   tov_tunnel_peer <uuid> <private key, hex> <short id, hex> <server address:port> <target address:port>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "base/text.h"
#include "tests/fixtures/vless_server.h"
#include "vorn-core/transport/internet/reality/reality.h"

namespace {

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

void serveOne(int fd) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&from), &len);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  std::string line = std::string(text) + "\n";
  if (::write(fd, line.data(), line.size()) == ssize_t(line.size())) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = ::write(fd, buf + off, size_t(n - off));
        if (w <= 0) break;
        off += w;
      }
      if (off < n) break;
    }
  }
  ::close(fd);
}

// The target: a kernel TCP listener, one thread per connection.
bool startTarget(const std::string& address) {
  auto colon = address.rfind(':');
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(uint16_t(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &at.sin_addr) != 1) return false;
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(l, 64) != 0) return false;
  std::thread([l] {
    for (;;) {
      int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread(serveOne, fd).detach();
    }
  }).detach();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s uuid key sid server target\n", argv[0]);
    return 2;
  }
  vorn::internet::reality::Config rc;
  rc.set_dest("127.0.0.1:9");
  rc.add_server_names("real.test");
  rc.set_private_key(fromHex(argv[2]));
  rc.add_short_ids(fromHex(argv[3]));
  auto config = vorn::internet::reality::GetREALITYConfig(rc);
  if (!config) {
    std::fprintf(stderr, "REALITY: %s\n", config.error().Text().c_str());
    return 1;
  }
  tests::fixtures::VlessServerOptions o;
  o.uuid = argv[1];
  o.listen = argv[4];
  o.security = tests::fixtures::RealitySecurity(*config);
  auto server = tests::fixtures::VlessServer::Start(o);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().Text().c_str());
    return 1;
  }
  // The target listens last: once it answers, both do.
  if (!startTarget(argv[5])) {
    std::perror("target");
    return 1;
  }
  for (;;) ::pause();
}
