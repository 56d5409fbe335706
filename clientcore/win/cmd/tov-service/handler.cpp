/*
 * Wraps the coordinator in its own pipe handler, which then shares ownership of it.
 */
#include "clientcore/win/cmd/tov-service/handler.h"

#include "clientcore/shared/coord/handler.h"

namespace tov::service {

std::shared_ptr<ipc::Handler> CoordinatorHandler(std::shared_ptr<coord::Coordinator> c) {
  return std::make_shared<coord::coordHandler>(std::move(c));
}

}  // namespace tov::service
