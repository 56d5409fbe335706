/*
 * Converts gateway eviction data into the control pipe's records and into the texts for the log
 * and the user, keeping no state of its own.
 */
#include "clientcore/shared/coord/eviction.h"

namespace tov::coord {

namespace {
ipc::FullDevice FullDeviceOf(const gw::DeviceItem& d) {
  return ipc::FullDevice{d.device_id, d.platform, d.app_version, d.label, d.last_seen_ms, d.stale};
}
}  // namespace

ipc::Evicted EvictedRecord(const gw::Evicted& notice) { return ipc::Evicted{notice.by, notice.at_ms, notice.reason}; }

std::string evictedLogText(const ipc::Evicted& e) {
  // The match is exact and case-sensitive: "Expired" gets the general text. This text leaves out
  // `by`, even when it is set.
  if (e.reason == "expired") return "登录已失效（网关不认这个令牌了）";
  return "这台已被退出登录（被 " + e.by + " 请走，" + e.reason + "）";
}

std::string evictedSay(const ipc::Evicted& e) {
  if (e.reason == "expired") return "登录已失效，请重新登录";
  return "这台电脑已退出登录";
}

std::optional<ipc::DeviceFull> toDeviceFull(const std::optional<gw::DeviceFull>& details) {
  if (!details) return std::nullopt;
  ipc::DeviceFull out;
  out.limit = details->limit;
  out.will_evict = FullDeviceOf(details->will_evict);
  for (const auto& d : details->devices) out.devices.push_back(FullDeviceOf(d));
  return out;
}

}  // namespace tov::coord
