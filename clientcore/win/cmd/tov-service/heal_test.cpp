// The service's answer to a tunnel child that ended by itself: a new connection to the same
// choice while connected, nothing otherwise.
#include <gtest/gtest.h>

#include "clientcore/shared/coord/connect_fakes.h"
#include "clientcore/win/cmd/tov-service/service.h"

namespace tov::service {
namespace {

using namespace coord::testing;

class HealTest : public ConnectFixture {};

TEST_F(HealTest, ALostTunnelIsBroughtUpAgainOnlyWhileConnected) {
  CacheBundle(BundleOf({TwoLegNode("n1", {"reality"}), TwoLegNode("n2", {"reality"})}));
  auto c = Quiet();
  // Idle: nothing to heal.
  ASSERT_TRUE(Co(reconnectAfterTunnelLoss(c)));
  EXPECT_EQ(tun_->Ups(), 0u);
  EXPECT_EQ(c->Status().state, "idle");

  auto r = Co(c->Connect("n2", true));
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE(WaitState(c, "connected"));
  ASSERT_EQ(tun_->Ups(), 1u);
  ASSERT_TRUE(Co(reconnectAfterTunnelLoss(c)));
  ASSERT_TRUE(Settled([&] { return tun_->Ups() == 2u; }));
  ASSERT_TRUE(WaitState(c, "connected"));
  // The same server as before.
  EXPECT_EQ(c->Status().node_id, "n2");
}

}  // namespace
}  // namespace tov::service
