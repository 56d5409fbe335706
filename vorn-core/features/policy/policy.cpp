/*
 * Supplies the default connection policy: timeouts by user level and a per-connection buffer size
 * taken from the environment. SessionDefault builds the base values and ForLevel adjusts them. A
 * buffer policy can also travel in a context, where it replaces the default size for code that
 * reads it from there.
 */
#include "vorn-core/features/policy/policy.h"

#include <limits>

#include "vorn-core/common/platform/platform.h"

using namespace std::chrono_literals;

namespace vorn::policy {
namespace {

// Marks an absent setting; a configured -17 therefore also gets 512 KiB.
constexpr int32_t kNoSetting = -17;
constexpr int32_t kMiB = 1024 * 1024;

inline const base::ContextKey<Buffer> kBufferPolicyKey{"buffer policy"};

}  // namespace

int32_t BufferSizeFromSetting(int32_t mib) {
  if (mib == kNoSetting) return 512 * 1024;
  if (mib == 0) return -1;
  // Sizes whose byte count does not fit: the largest size for a large setting, no limit for
  // a negative one.
  if (mib > std::numeric_limits<int32_t>::max() / kMiB) return std::numeric_limits<int32_t>::max();
  if (mib < std::numeric_limits<int32_t>::min() / kMiB) return -1;
  // Here mib lies between -2048 and 2047, so the product fits: 2 gives 2097152, while 2048 was
  // already capped above.
  return mib * kMiB;
}

int32_t ReadBufferSizeSetting() {
  return BufferSizeFromSetting(platform::NewEnvFlag("vorn.pipe.buffer.size").GetValueAsInt(kNoSetting));
}

int32_t DefaultBufferSize() {
  // Read once per process; later changes to the environment have no effect.
  static const int32_t size = ReadBufferSizeSetting();
  return size;
}

Session SessionDefault() {
  Session s;
  s.Timeouts.Handshake = 60s;
  s.Timeouts.ConnectionIdle = 300s;
  s.Timeouts.UplinkOnly = 1s;
  s.Timeouts.DownlinkOnly = 1s;
  s.Buffer.PerConnection = DefaultBufferSize();
  return s;
}

Session DefaultManager::ForLevel(uint32_t level) const {
  Session s = SessionDefault();
  if (level == 1) s.Timeouts.ConnectionIdle = 600s;
  return s;
}

System DefaultManager::ForSystem() const { return System{}; }

policy::Buffer BufferPolicyFromContext(const base::Context& ctx) {
  if (const Buffer* b = ctx.Value(kBufferPolicyKey)) return *b;
  return Buffer{DefaultBufferSize()};
}

base::Context ContextWithBufferPolicy(const base::Context& ctx, policy::Buffer b) {
  return ctx.WithValue(kBufferPolicyKey, b);
}

}  // namespace vorn::policy
