// The fuzz build compiles the SOCKS wire format without the outbound client (which would
// pull in the core and every transport); registering it is all the codec does with it.
#include <cstdio>
#include <cstdlib>

#include "vorn-core/proxy/socks/client.h"

namespace vorn::socks {

base::Result<std::shared_ptr<Client>> NewClient(const base::Context&, const proxy::socks::ClientConfig&, base::Clock&) {
  std::fprintf(stderr, "the SOCKS outbound client is not part of the fuzz build\n");
  std::abort();
}

}  // namespace vorn::socks
