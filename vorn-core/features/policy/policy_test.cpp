/*
 * Checks the built-in policy manager, the parsing of the buffer size setting and the buffer policy
 * carried in a context. DefaultBufferSize keeps its first answer for the whole process, so the
 * setting cases call ReadBufferSizeSetting, which reads the environment anew each time.
 */
#include "vorn-core/features/policy/policy.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vorn::policy {
namespace {

using namespace std::chrono_literals;

TEST(DefaultManager, SessionsAndSystem) {
  // No vorn.pipe.buffer.size in the test's environment.
  ASSERT_EQ(std::getenv("vorn.pipe.buffer.size"), nullptr);
  // Either name would change the 524288 expected below, so the test stops here when one is set.
  ASSERT_EQ(std::getenv("VORN_PIPE_BUFFER_SIZE"), nullptr);
  DefaultManager m;
  Session s0 = m.ForLevel(0);
  EXPECT_EQ(s0.Timeouts.Handshake, 60s);
  EXPECT_EQ(s0.Timeouts.ConnectionIdle, 300s);
  EXPECT_EQ(s0.Timeouts.UplinkOnly, 1s);
  EXPECT_EQ(s0.Timeouts.DownlinkOnly, 1s);
  EXPECT_FALSE(s0.Stats.UserUplink || s0.Stats.UserDownlink || s0.Stats.UserOnline);
  EXPECT_EQ(s0.Buffer.PerConnection, 524288);
  EXPECT_EQ(m.ForLevel(1).Timeouts.ConnectionIdle, 600s);
  EXPECT_EQ(m.ForLevel(2).Timeouts.ConnectionIdle, 300s);
  System sys = m.ForSystem();
  EXPECT_FALSE(sys.Stats.InboundUplink || sys.Stats.InboundDownlink || sys.Stats.OutboundUplink ||
               sys.Stats.OutboundDownlink);
  // The system buffer is a plain zero and does not follow the 512 KiB session default.
  EXPECT_EQ(sys.Buffer.PerConnection, 0);
  EXPECT_EQ(m.Type(), ManagerType());
  EXPECT_TRUE(m.Start().has_value());
  EXPECT_TRUE(m.Close().has_value());
}

TEST(BufferSize, FromTheSetting) {
  struct Case {
    const char* value;  // nullptr: unset
    int32_t want;
  };
  // Values are MiB turned into bytes: "2" gives 2 * 1048576 = 2097152. "2048" would be 2^31, one
  // more than int32_t holds, and is capped at 2147483647, while "-2049" falls below the lowest
  // value and becomes -1. "-17" is the marker for no usable setting, so it gives the default, as
  // does "9999999999".
  const Case cases[] = {
      {nullptr, 524288},
      {"0", -1},
      {"2", 2097152},
      {"abc", 524288},
      {"-17", 524288},
      {"", 524288},
      {"-3", -3145728},
      {"2047", 2047 * 1048576},
      {"-2048", -2048 * 1048576},
      {"2048", 2147483647},
      {"-2049", -1},
      {"9999999999", 524288},
  };
  for (const auto& c : cases) {
    // Clearing first keeps the previous case's value out of the unset case.
    unsetenv("VORN_PIPE_BUFFER_SIZE");
    if (c.value) {
      setenv("VORN_PIPE_BUFFER_SIZE", c.value, 1);
    }
    EXPECT_EQ(ReadBufferSizeSetting(), c.want) << (c.value ? c.value : "(unset)");
  }
  // The dotted name wins.
  setenv("vorn.pipe.buffer.size", "1", 1);
  setenv("VORN_PIPE_BUFFER_SIZE", "2", 1);
  EXPECT_EQ(ReadBufferSizeSetting(), 1048576);
  unsetenv("vorn.pipe.buffer.size");
  unsetenv("VORN_PIPE_BUFFER_SIZE");
}

TEST(BufferPolicy, FromContextOrDefault) {
  EXPECT_EQ(BufferPolicyFromContext(base::Context()).PerConnection, DefaultBufferSize());
  auto ctx = ContextWithBufferPolicy(base::Context(), Buffer{4096});
  EXPECT_EQ(BufferPolicyFromContext(ctx).PerConnection, 4096);
}

}  // namespace
}  // namespace vorn::policy
