// The server side of the Hysteria e2e tests and benchmark: runs a core from a serialized
// configuration file until it is killed, and prints "ready" once the core has started (one
// core instance per process, so the server runs in a process of its own).
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "clientcore/tovcore/register.h"
#include "vorn-core/core/instance.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG\n", argv[0]);
    return 2;
  }
  // Never outlive the test or benchmark that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  vorn::core::Config config;
  if (!in || !config.ParseFromString(bytes)) {
    std::fprintf(stderr, "cannot read the configuration %s\n", argv[1]);
    return 2;
  }
  tov::tovcore::RegisterCore();
  auto instance = vorn::core::New(config);
  if (!instance) {
    std::fprintf(stderr, "core: %s\n", instance.error().Text().c_str());
    return 1;
  }
  auto started = (*instance)->Start();
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().Text().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
