// Test helper: does what a connected tunnel does to the routes of the network namespace it
// runs in, then waits to be killed. It owns a TUN device of its own, journals the node's host
// route in the data directory, hijacks the default routes into the device and prints
// "ready <pid>". The device "tovk0" goes with the process; with the argument `adapter` it is
// the tunnel adapter "tov-tun", persistent as the core makes it, which stays with its routes
// when the process is killed.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clientcore/shared/coord/store.h"
#include "clientcore/win/tun/handle.h"
#include "clientcore/win/tun/leftovers.h"

int main(int argc, char** argv) {
  const bool adapter = argc > 1 && std::string(argv[1]) == "adapter";
  const std::string name = adapter ? "tov-tun" : "tovk0";
  int fd = ::open("/dev/net/tun", O_RDWR);
  if (fd < 0) return 2;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return 3;
  if (adapter && ::ioctl(fd, TUNSETPERSIST, 1) != 0) return 3;
  if (std::system(("ip addr add 172.19.0.2/30 dev " + name + " && ip -6 addr add fd00:219::2/64 dev " + name +
                   " && ip link set " + name + " up")
                      .c_str()) != 0) {
    return 4;
  }
  auto& table = platform::win::SystemRouteTable();
  uint64_t tun = 0;
  if (auto list = table.Interfaces()) {
    for (const auto& i : *list) {
      if (i.alias == name) tun = i.luid;
    }
  }
  auto phys = tov::wintun::FindPhysicalDefault(tun);
  if (!phys) {
    std::fprintf(stderr, "%s\n", phys.error().Text().c_str());
    return 5;
  }
  auto dir = tov::coord::DefaultStoreDir();
  std::filesystem::create_directories(dir);
  tov::wintun::Leftovers journal(dir / "routes.json");
  auto node = *platform::win::IpAddr::Parse("10.60.0.9");
  if (!journal.Record(*phys, {node, 32})) return 6;
  auto* h = new tov::wintun::TunHandle(tun);  // never restored: the process is killed
  if (auto r = h->Hijack(node, *phys); !r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 7;
  }
  std::printf("ready %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
