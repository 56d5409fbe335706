// A tunnel child for tests: the core with the test stand-ins for the parts built elsewhere
// (the inbound manager, the SOCKS outbound). TOV_TEST_FAIL_STARTS=n makes the first n core
// starts fail.
//
// `parent <program>` plays the service instead: it starts the program as its child from a
// thread that ends at once, prints the child's pid and waits for the end of its input.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "clientcore/tovcore/testing/standins.h"
#include "clientcore/win/cmd/tov-service/child.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "parent") {
    base::Result<tov::service::childProcess> child = base::Fail("not started");
    std::thread([&] { child = tov::service::spawnChild(argv[2], {}); }).join();
    if (!child) {
      std::fprintf(stderr, "%s\n", child.error().Text().c_str());
      return 3;
    }
    std::printf("%d\n", int(child->pid));
    std::fflush(stdout);
    char b[64];
    while (::read(0, b, sizeof b) > 0) {
    }
    return 0;
  }
  if (argc < 2 || std::string(argv[1]) != "tunnel") return 2;
  tov::tovcore::testing::RegisterAll();
  if (const char* n = std::getenv("TOV_TEST_FAIL_STARTS")) tov::tovcore::testing::FailNextStarts(std::atoi(n));
  return tov::service::runTunnelChild();
}
