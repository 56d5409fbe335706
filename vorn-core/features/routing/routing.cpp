/*
 * Gives the default router's refusals: each call ignores its arguments and fails with
 * ErrUndecided.
 */
#include "vorn-core/features/routing/routing.h"

#include "vorn-core/common/common.h"

namespace vorn::routing {

base::Result<void> DefaultRouter::AddRule(const serial::TypedMessage&, bool) {
  return base::Fail(common::ErrUndecided());
}

// Being a coroutine, it delivers the error when awaited; the context is never touched, so null is
// accepted.
boost::asio::awaitable<base::Result<std::shared_ptr<Route>>> DefaultRouter::PickRoute(std::shared_ptr<Context>) {
  co_return base::Fail(common::ErrUndecided());
}

base::Result<void> DefaultRouter::RemoveRule(const std::string&) { return base::Fail(common::ErrUndecided()); }

}  // namespace vorn::routing
