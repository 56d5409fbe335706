/*
 * Turns the configured policy levels into the session and system settings the core asks for. The
 * constructor lays each configured entry over DefaultPolicy with OverrideWith and stores the
 * merged message; ForLevel converts it with ToCorePolicy on every call. Nothing changes the stored
 * levels after construction.
 */
#include "vorn-core/app/policy/policy.h"

#include <chrono>
#include <mutex>

#include "vorn-core/common/common.h"
#include "vorn-core/common/registry.h"

namespace vorn::app::policy {
namespace {

// Fractions of a second are cut: 1.5 s is stored as 1.
void SetSeconds(Second* s, base::Duration d) {
  s->set_value(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

}  // namespace

base::Duration Duration(const Second* s) {
  if (!s) return base::Duration::zero();
  return std::chrono::seconds(s->value());
}

Policy DefaultPolicy() {
  const vorn::policy::Session d = vorn::policy::SessionDefault();
  Policy p;
  SetSeconds(p.mutable_timeout()->mutable_handshake(), d.Timeouts.Handshake);
  SetSeconds(p.mutable_timeout()->mutable_connection_idle(), d.Timeouts.ConnectionIdle);
  SetSeconds(p.mutable_timeout()->mutable_uplink_only(), d.Timeouts.UplinkOnly);
  SetSeconds(p.mutable_timeout()->mutable_downlink_only(), d.Timeouts.DownlinkOnly);
  p.mutable_buffer()->set_connection(d.Buffer.PerConnection);
  return p;
}

void OverrideWith(Policy& p, const Policy& other) {
  if (other.has_timeout()) {
    const auto& t = other.timeout();
    // The test is for presence, not value: an entry that sets the handshake to 0 replaces a
    // default of 60 s with 0, while an absent one keeps the 60 s.
    if (t.has_handshake()) *p.mutable_timeout()->mutable_handshake() = t.handshake();
    if (t.has_connection_idle()) *p.mutable_timeout()->mutable_connection_idle() = t.connection_idle();
    if (t.has_uplink_only()) *p.mutable_timeout()->mutable_uplink_only() = t.uplink_only();
    if (t.has_downlink_only()) *p.mutable_timeout()->mutable_downlink_only() = t.downlink_only();
  }
  // Statistics are taken as a whole or not at all; the switches of the two messages are not
  // merged.
  if (other.has_stats() && !p.has_stats()) *p.mutable_stats() = other.stats();
  // A buffer message that is present but empty also counts and sets the size to 0.
  if (other.has_buffer()) p.mutable_buffer()->set_connection(other.buffer().connection());
}

// Once a timeout message is present, all four values come from it and an unset one becomes 0, not
// the default. A policy with just an idle time of 30 would get a handshake of 0 s, so levels are
// merged over DefaultPolicy first, which sets all four.
vorn::policy::Session ToCorePolicy(const Policy& p) {
  vorn::policy::Session s = vorn::policy::SessionDefault();
  if (p.has_timeout()) {
    const auto& t = p.timeout();
    s.Timeouts.Handshake = Duration(t.has_handshake() ? &t.handshake() : nullptr);
    s.Timeouts.ConnectionIdle = Duration(t.has_connection_idle() ? &t.connection_idle() : nullptr);
    s.Timeouts.UplinkOnly = Duration(t.has_uplink_only() ? &t.uplink_only() : nullptr);
    s.Timeouts.DownlinkOnly = Duration(t.has_downlink_only() ? &t.downlink_only() : nullptr);
  }
  if (p.has_stats()) {
    s.Stats.UserUplink = p.stats().user_uplink();
    s.Stats.UserDownlink = p.stats().user_downlink();
    s.Stats.UserOnline = p.stats().user_online();
  }
  if (p.has_buffer()) s.Buffer.PerConnection = p.buffer().connection();
  return s;
}

Instance::Instance(const Config& config) {
  for (const auto& [level, entry] : config.level()) {
    // Starting from the defaults lets an entry name just the values it changes.
    Policy p = DefaultPolicy();
    OverrideWith(p, entry);
    levels_.emplace(level, std::move(p));
  }
  if (config.has_system()) system_ = config.system();
}

vorn::policy::Session Instance::ForLevel(uint32_t level) const {
  auto it = levels_.find(level);
  if (it == levels_.end()) return vorn::policy::SessionDefault();
  return ToCorePolicy(it->second);
}

vorn::policy::System Instance::ForSystem() const {
  vorn::policy::System s;
  // Both the system part and its statistics are optional; if either is absent the switches keep
  // their initial values.
  if (system_ && system_->has_stats()) {
    const auto& st = system_->stats();
    s.Stats.InboundUplink = st.inbound_uplink();
    s.Stats.InboundDownlink = st.inbound_downlink();
    s.Stats.OutboundUplink = st.outbound_uplink();
    s.Stats.OutboundDownlink = st.outbound_downlink();
  }
  return s;
}

std::shared_ptr<Instance> New(const Config& config) { return std::make_shared<Instance>(config); }

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    common::Must(common::RegisterConfig<Config>(
        [](const base::Context&, const Config& c) -> base::Result<std::shared_ptr<Instance>> { return New(c); }));
  });
}

}  // namespace vorn::app::policy
