// libFuzzer entry of the stack's packet input. Built with clang only (-DTOV_FUZZ=ON); see
// scripts/netstack_fuzz.sh. "-write_seeds=DIR" writes the starting corpus and exits.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/conn.h"
#include "platform/netstack/fuzz/packet_fuzz.h"

// The one function of base's networking code that the stack's sources use; the fuzzer
// links none of it.
namespace base {
std::string JoinHostPort(std::string_view host, uint16_t port) {
  const std::string h = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return h + ":" + std::to_string(port);
}
}  // namespace base

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    const char* flag = "-write_seeds=";
    if (std::strncmp((*argv)[i], flag, std::strlen(flag)) != 0) continue;
    const std::string dir = (*argv)[i] + std::strlen(flag);
    int n = 0;
    for (const auto& seed : platform::netstack::fuzz::SeedInputs()) {
      std::ofstream f(dir + "/seed" + std::to_string(n++), std::ios::binary);
      f.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  if (!platform::netstack::fuzz::RunPacketInput(data, size, &why)) {
    std::fprintf(stderr, "rule broken: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
