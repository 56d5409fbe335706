// The fuzz build compiles the DNS hook without the core's start code; its default dial
// through the running core is never taken there (the target gives the hook its own).
#include "clientcore/tovcore/start.h"

namespace tov::tovcore {

boost::asio::awaitable<base::Result<vorn::transport::Link>> dialRunning(base::Context, vorn::net::Destination) {
  co_return base::Fail("no running core in the fuzz build");
}

}  // namespace tov::tovcore
