// Policies: how long a connection of a user level may wait and how much it may buffer, and
// the system-wide statistics switches. The policy manager is a feature; DefaultManager is
// the one the core uses when no policy is configured.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "vorn-core/features/feature.h"

namespace vorn::policy {

struct Timeout {
  base::Duration Handshake{};
  base::Duration ConnectionIdle{};
  // How long a connection stays open after the downlink ended and only the uplink remains.
  base::Duration UplinkOnly{};
  // The same after the uplink ended.
  base::Duration DownlinkOnly{};
};

struct Stats {
  bool UserUplink = false;
  bool UserDownlink = false;
  bool UserOnline = false;
};

struct Buffer {
  // Bytes; negative means no limit.
  int32_t PerConnection = 0;
};

// The policy of one user level.
struct Session {
  policy::Timeout Timeouts;
  policy::Stats Stats;
  policy::Buffer Buffer;
};

struct SystemStats {
  bool InboundUplink = false;
  bool InboundDownlink = false;
  bool OutboundUplink = false;
  bool OutboundDownlink = false;
};

struct System {
  SystemStats Stats;
  policy::Buffer Buffer;
};

class Manager : public features::Feature {
 public:
  virtual Session ForLevel(uint32_t level) const = 0;
  virtual System ForSystem() const = 0;
  // The policy manager kind.
  features::Kind Type() const final { return features::KindOf<Manager>(); }
};

// The policy manager kind.
inline features::Kind ManagerType() { return features::KindOf<Manager>(); }

// The built-in manager: SessionDefault() for every level, with an idle time-out of 600 s
// for level 1; no system statistics.
class DefaultManager final : public Manager {
 public:
  Session ForLevel(uint32_t level) const override;
  System ForSystem() const override;
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
};

// The default per-connection buffer, fixed at the first use from vorn.pipe.buffer.size
// (MiB): 512 KiB without a usable setting, no limit for 0.
int32_t DefaultBufferSize();
// The buffer size a setting read as an integer gives (-17 stands for "no usable setting").
int32_t BufferSizeFromSetting(int32_t mib);
// Reads the setting now (DefaultBufferSize keeps the first answer).
int32_t ReadBufferSizeSetting();

// Handshake 60 s, idle 300 s, uplink-only and downlink-only 1 s, no statistics, the default
// buffer size.
Session SessionDefault();

// The buffer policy stored in a request context, else the default buffer size.
policy::Buffer BufferPolicyFromContext(const base::Context& ctx);
base::Context ContextWithBufferPolicy(const base::Context& ctx, policy::Buffer b);

}  // namespace vorn::policy
