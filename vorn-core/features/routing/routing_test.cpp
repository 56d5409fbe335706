/*
 * Checks that the default router refuses picks and rule changes with ErrUndecided, lists no rules,
 * and still starts and closes successfully.
 */
#include <gtest/gtest.h>

#include <memory>

#include "base/testing/testing.h"
#include "vorn-core/common/common.h"
#include "vorn-core/features/routing/routing.h"

namespace vorn::routing {
namespace {

namespace asio = boost::asio;

// Takes the router by value so that the coroutine frame keeps it alive across the wait.
asio::awaitable<base::Result<std::shared_ptr<Route>>> Pick(std::shared_ptr<Router> r) {
  auto res = co_await r->PickRoute(nullptr);
  co_return res;
}

TEST(DefaultRouter, DecidesNothing) {
  auto r = std::make_shared<DefaultRouter>();
  EXPECT_EQ(r->Type(), RouterType());
  EXPECT_NE(r->Type(), DispatcherType());
  // Two results are nested here: the outer one comes from RunCo and the inner one from PickRoute,
  // so the refusal is looked for in the inner one.
  auto picked = base::testkit::RunCo(Pick(r));
  ASSERT_TRUE(picked.has_value());
  ASSERT_FALSE(picked->has_value());
  EXPECT_TRUE(picked->error().SameAs(common::ErrUndecided()));
  EXPECT_EQ(picked->error().Text(), "common: not enough information for making a decision");
  auto added = r->AddRule(serial::TypedMessage(), true);
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().SameAs(common::ErrUndecided()));
  auto removed = r->RemoveRule("any");
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().SameAs(common::ErrUndecided()));
  EXPECT_TRUE(r->ListRule().empty());
  EXPECT_TRUE(r->Start().has_value());
  EXPECT_TRUE(r->Close().has_value());
}

}  // namespace
}  // namespace vorn::routing
