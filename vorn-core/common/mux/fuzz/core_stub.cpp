// The fuzz build compiles the mux workers without the core instance and the outbound
// handlers (which would pull in every transport): the targets give the workers their
// dispatcher and links themselves and never reach these, which abort if they are.
#include <cstdio>
#include <cstdlib>

#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/core/instance.h"

namespace {

[[noreturn]] void NotInTheFuzzBuild(const char* what) {
  std::fprintf(stderr, "%s is not part of the fuzz build\n", what);
  std::abort();
}

}  // namespace

namespace vorn::core {

std::shared_ptr<Instance> MustFromContext(const base::Context&) { NotInTheFuzzBuild("the core instance"); }

base::Result<void> Instance::RequireFeatures(std::vector<features::Kind>, Callback, bool) {
  NotInTheFuzzBuild("the core instance");
}

}  // namespace vorn::core

namespace vorn::proxyman::outbound {

void SetMuxClientFactory(MuxClientFactory) {}

// The interface's one out-of-line member, which carries its type information: the handler's
// own source is not in this build.
boost::asio::awaitable<base::Result<void>> MuxClientManager::Close(base::Duration) { co_return base::Ok(); }

}  // namespace vorn::proxyman::outbound
