/*
 * Checks the policy manager from both ends: configurations built by hand and given to New, and one
 * that travels through the typed envelope and the config registry. The expected values that no
 * test sets come from vorn::policy::SessionDefault(), so a change of those defaults shows up here.
 */
#include "vorn-core/app/policy/policy.h"

#include <gtest/gtest.h>

#include "vorn-core/common/registry.h"
#include "vorn-core/common/serial/typed_message.h"

namespace vorn::app::policy {
namespace {

using namespace std::chrono_literals;

// Sets a single timeout, so whatever else a level reports must come from the defaults.
Policy WithIdle(uint32_t seconds) {
  Policy p;
  p.mutable_timeout()->mutable_connection_idle()->set_value(seconds);
  return p;
}

TEST(PolicyApp, ConfiguredLevelsOverrideTheDefaults) {
  Config c;
  (*c.mutable_level())[0] = WithIdle(30);
  // An explicit 0 differs from an unset field: the handshake must become 0 s and not fall back to
  // 60 s. The buffer of -1 must come through unchanged.
  Policy zero_handshake;
  zero_handshake.mutable_timeout()->mutable_handshake()->set_value(0);
  zero_handshake.mutable_stats()->set_user_uplink(true);
  zero_handshake.mutable_buffer()->set_connection(-1);
  (*c.mutable_level())[2] = zero_handshake;
  auto m = New(c);

  // Only the idle time was configured for level 0, so 30 s replaces 300 s and the other timeouts
  // stay at their defaults.
  auto s0 = m->ForLevel(0);
  EXPECT_EQ(s0.Timeouts.Handshake, 60s);
  EXPECT_EQ(s0.Timeouts.ConnectionIdle, 30s);
  EXPECT_EQ(s0.Timeouts.UplinkOnly, 1s);
  EXPECT_EQ(s0.Timeouts.DownlinkOnly, 1s);
  EXPECT_EQ(s0.Buffer.PerConnection, vorn::policy::DefaultBufferSize());
  EXPECT_FALSE(s0.Stats.UserUplink);

  auto s2 = m->ForLevel(2);
  EXPECT_EQ(s2.Timeouts.Handshake, 0s);
  // The entry has a timeout message but no idle time in it, so the default has to survive the
  // merge.
  EXPECT_EQ(s2.Timeouts.ConnectionIdle, 300s);
  EXPECT_TRUE(s2.Stats.UserUplink);
  EXPECT_FALSE(s2.Stats.UserDownlink);
  EXPECT_EQ(s2.Buffer.PerConnection, -1);

  // A level without an entry gets the plain default; level 1 is not special here.
  auto s1 = m->ForLevel(1);
  EXPECT_EQ(s1.Timeouts.ConnectionIdle, 300s);
  EXPECT_EQ(s1.Timeouts.Handshake, 60s);
}

TEST(PolicyApp, SystemSwitches) {
  Config none;
  auto sys = New(none)->ForSystem();
  EXPECT_FALSE(sys.Stats.InboundUplink || sys.Stats.OutboundDownlink);
  EXPECT_EQ(sys.Buffer.PerConnection, 0);

  // mutable_system() makes the system part present while its statistics stay absent, which is a
  // different path from having no system part.
  Config empty_system;
  empty_system.mutable_system();
  EXPECT_FALSE(New(empty_system)->ForSystem().Stats.InboundDownlink);

  // Two of the four switches are set, one per direction and side, so a mix-up between fields would
  // fail one of the checks below.
  Config c;
  c.mutable_system()->mutable_stats()->set_inbound_uplink(true);
  c.mutable_system()->mutable_stats()->set_outbound_downlink(true);
  auto s = New(c)->ForSystem();
  EXPECT_TRUE(s.Stats.InboundUplink);
  EXPECT_FALSE(s.Stats.InboundDownlink);
  EXPECT_FALSE(s.Stats.OutboundUplink);
  EXPECT_TRUE(s.Stats.OutboundDownlink);
  EXPECT_EQ(s.Buffer.PerConnection, 0);
}

TEST(PolicyApp, DurationOfSecond) {
  EXPECT_EQ(Duration(nullptr), 0s);
  Second s;
  s.set_value(90);
  EXPECT_EQ(Duration(&s), 90s);
}

// The configured road: envelope, message, registered creator, policy manager feature.
TEST(PolicyApp, MadeThroughTheRegistry) {
  // The second call must have no effect, as a refused registration would stop the program.
  RegisterAll();
  RegisterAll();
  Config c;
  (*c.mutable_level())[7] = WithIdle(5);
  auto tm = serial::ToTypedMessage(&c);
  ASSERT_EQ(tm->type(), "vorn.app.policy.Config");
  auto msg = serial::GetInstance(*tm);
  ASSERT_TRUE(msg.has_value());
  // The creator is found from the message type alone; this code never names Instance.
  auto obj = common::CreateObject(base::Context(), **msg);
  ASSERT_TRUE(obj.has_value()) << obj.error().Text();
  auto manager = std::dynamic_pointer_cast<vorn::policy::Manager>(*obj);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->Type(), vorn::policy::ManagerType());
  // The 5 s shows that the level map survived packing and unpacking.
  EXPECT_EQ(manager->ForLevel(7).Timeouts.ConnectionIdle, 5s);
  // The same object must also be reachable as a plain feature, the interface through which it is
  // started.
  auto feature = std::dynamic_pointer_cast<features::Feature>(*obj);
  ASSERT_NE(feature, nullptr);
  EXPECT_TRUE(feature->Start().has_value());
}

}  // namespace
}  // namespace vorn::app::policy
