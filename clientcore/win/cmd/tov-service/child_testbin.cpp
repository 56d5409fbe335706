// A tunnel child for tests: the core with the test stand-ins for the parts built elsewhere
// (the inbound manager, the SOCKS outbound). TOV_TEST_FAIL_STARTS=n makes the first n core
// starts fail.
#include <cstdlib>
#include <string>

#include "clientcore/tovcore/testing/standins.h"
#include "clientcore/win/cmd/tov-service/child.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "tunnel") return 2;
  tov::tovcore::testing::RegisterAll();
  if (const char* n = std::getenv("TOV_TEST_FAIL_STARTS")) tov::tovcore::testing::FailNextStarts(std::atoi(n));
  return tov::service::runTunnelChild();
}
