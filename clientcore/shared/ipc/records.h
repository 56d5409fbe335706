// What crosses the control pipe besides the frame envelope: the service status, the
// argument and result records of the commands, and the event payloads. Each record is
// written with its keys in the order of its fields; the comments say which keys are left
// out when empty.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

// The seven days of a week's counts, written as a list of exactly seven numbers; a longer
// list is cut, a shorter one filled with zeros.
template <>
struct base::JsonCodec<std::array<int64_t, 7>> {
  static void Encode(JsonWriter& w, const std::array<int64_t, 7>& v) {
    w.BeginArray();
    for (int64_t x : v) w.Int(x);
    w.EndArray();
  }
  static void Decode(JsonReader& r, std::array<int64_t, 7>& v) {
    std::vector<int64_t> got;
    detail::DecodeValue(r, got);
    v.fill(0);
    for (size_t i = 0; i < v.size() && i < got.size(); ++i) v[i] = got[i];
  }
};

namespace tov::ipc {

// A JSON value carried through unchanged; empty means absent.
using RawJson = base::RawJson;

// ---------------------------------------------------------------------------------------
// Status

using State = std::string;
inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateRecovering = "recovering";
inline constexpr std::string_view kStateFailed = "failed";

// An eviction notice of this device.
struct Evicted {
  std::string by;      // "by", always written
  int64_t at_ms = 0;   // "at_ms", omitted when 0
  std::string reason;  // "reason", omitted when empty ("expired": the token was refused)
  bool operator==(const Evicted&) const = default;

  static constexpr auto kFields = std::tuple{
      base::Field("by", &Evicted::by),
      base::Field("at_ms", &Evicted::at_ms, base::kOmitEmpty),
      base::Field("reason", &Evicted::reason, base::kOmitEmpty),
  };
};

// The service status. Every key but "state" and "logged_in" is omitted when empty.
struct Status {
  State state;                     // "state"
  bool logged_in = false;          // "logged_in"
  std::string email;               // "email"
  std::string notice;              // "notice"
  std::string notice_level;        // "notice_level"
  bool update_required = false;    // "update_required"
  std::string svc_version;         // "svc_version"
  std::string device;              // "device"
  bool auto_connect = false;       // "auto_connect"
  bool protect_on = false;         // "protect_on"
  std::string protect_mode;        // "protect_mode"
  bool protect_active = false;     // "protect_active"
  int64_t protect_today = 0;       // "protect_today"
  bool guarding = false;           // "guarding"
  std::string node_id;             // "node_id"
  std::string node_label;          // "node_label"
  std::string last_fail;           // "last_fail"
  std::string protocol;            // "protocol"
  std::string exit_ip;             // "exit_ip"
  std::string exit_region;         // "exit_region"
  std::string exit_label;          // "exit_label"
  int64_t rtt_ms = 0;              // "rtt_ms"
  std::string mode;                // "mode"
  std::vector<std::string> apps;   // "apps"
  int64_t since = 0;               // "since"
  std::string err;                 // "err" (never filled by the service)
  std::string msg;                 // "msg"
  std::string paused;              // "paused"
  std::optional<Evicted> evicted;  // "evicted"

  // Whether the status may leave the service.
  base::Result<void> Validate() const;
  // "exit_ip" or "exit_region" is set.
  bool HasExitReading() const { return !exit_ip.empty() || !exit_region.empty(); }
  bool operator==(const Status&) const = default;

  static constexpr auto kFields = std::tuple{
      base::Field("state", &Status::state),
      base::Field("logged_in", &Status::logged_in),
      base::Field("email", &Status::email, base::kOmitEmpty),
      base::Field("notice", &Status::notice, base::kOmitEmpty),
      base::Field("notice_level", &Status::notice_level, base::kOmitEmpty),
      base::Field("update_required", &Status::update_required, base::kOmitEmpty),
      base::Field("svc_version", &Status::svc_version, base::kOmitEmpty),
      base::Field("device", &Status::device, base::kOmitEmpty),
      base::Field("auto_connect", &Status::auto_connect, base::kOmitEmpty),
      base::Field("protect_on", &Status::protect_on, base::kOmitEmpty),
      base::Field("protect_mode", &Status::protect_mode, base::kOmitEmpty),
      base::Field("protect_active", &Status::protect_active, base::kOmitEmpty),
      base::Field("protect_today", &Status::protect_today, base::kOmitEmpty),
      base::Field("guarding", &Status::guarding, base::kOmitEmpty),
      base::Field("node_id", &Status::node_id, base::kOmitEmpty),
      base::Field("node_label", &Status::node_label, base::kOmitEmpty),
      base::Field("last_fail", &Status::last_fail, base::kOmitEmpty),
      base::Field("protocol", &Status::protocol, base::kOmitEmpty),
      base::Field("exit_ip", &Status::exit_ip, base::kOmitEmpty),
      base::Field("exit_region", &Status::exit_region, base::kOmitEmpty),
      base::Field("exit_label", &Status::exit_label, base::kOmitEmpty),
      base::Field("rtt_ms", &Status::rtt_ms, base::kOmitEmpty),
      base::Field("mode", &Status::mode, base::kOmitEmpty),
      base::Field("apps", &Status::apps, base::kOmitEmpty),
      base::Field("since", &Status::since, base::kOmitEmpty),
      base::Field("err", &Status::err, base::kOmitEmpty),
      base::Field("msg", &Status::msg, base::kOmitEmpty),
      base::Field("paused", &Status::paused, base::kOmitEmpty),
      base::Field("evicted", &Status::evicted, base::kOmitEmpty),
  };
};

// ---------------------------------------------------------------------------------------
// Arguments

struct AuthArg {
  std::string email;     // "email"
  std::string password;  // "password"
  std::string code;      // "code", omitted when empty
  std::string invite;    // "invite", omitted when empty

  static constexpr auto kFields = std::tuple{
      base::Field("email", &AuthArg::email),
      base::Field("password", &AuthArg::password),
      base::Field("code", &AuthArg::code, base::kOmitEmpty),
      base::Field("invite", &AuthArg::invite, base::kOmitEmpty),
  };
};
struct LoginCodeArg {
  std::string email;  // "email"

  static constexpr auto kFields = std::tuple{
      base::Field("email", &LoginCodeArg::email),
  };
};
struct RegisterCodeArg {
  std::string email;  // "email"

  static constexpr auto kFields = std::tuple{
      base::Field("email", &RegisterCodeArg::email),
  };
};
struct ForgotArg {
  std::string email;  // "email"

  static constexpr auto kFields = std::tuple{
      base::Field("email", &ForgotArg::email),
  };
};
struct ResetArg {
  std::string email;         // "email"
  std::string code;          // "code"
  std::string new_password;  // "new_password"

  static constexpr auto kFields = std::tuple{
      base::Field("email", &ResetArg::email),
      base::Field("code", &ResetArg::code),
      base::Field("new_password", &ResetArg::new_password),
  };
};
struct NodesArg {
  bool refresh = false;  // "refresh", omitted when false

  static constexpr auto kFields = std::tuple{
      base::Field("refresh", &NodesArg::refresh, base::kOmitEmpty),
  };
};
struct ConnectArg {
  std::string node_id;  // "node_id", omitted when empty
  bool manual = false;  // "manual", omitted when false

  static constexpr auto kFields = std::tuple{
      base::Field("node_id", &ConnectArg::node_id, base::kOmitEmpty),
      base::Field("manual", &ConnectArg::manual, base::kOmitEmpty),
  };
};
struct AutoConnectArg {
  bool on = false;  // "on"

  static constexpr auto kFields = std::tuple{
      base::Field("on", &AutoConnectArg::on),
  };
};
struct RoutingArg {
  std::string mode;               // "mode"
  std::vector<std::string> apps;  // "apps", omitted when empty

  static constexpr auto kFields = std::tuple{
      base::Field("mode", &RoutingArg::mode),
      base::Field("apps", &RoutingArg::apps, base::kOmitEmpty),
  };
};
struct ProtectArg {
  std::string op;    // "op"
  bool on = false;   // "on", omitted when false
  std::string mode;  // "mode", omitted when empty
  std::string site;  // "site", omitted when empty

  static constexpr auto kFields = std::tuple{
      base::Field("op", &ProtectArg::op),
      base::Field("on", &ProtectArg::on, base::kOmitEmpty),
      base::Field("mode", &ProtectArg::mode, base::kOmitEmpty),
      base::Field("site", &ProtectArg::site, base::kOmitEmpty),
  };
};
struct GatewayArg {
  std::string method;  // "method"
  std::string path;    // "path"
  RawJson body;        // "body", omitted when empty

  static constexpr auto kFields = std::tuple{
      base::Field("method", &GatewayArg::method),
      base::Field("path", &GatewayArg::path),
      base::Field("body", &GatewayArg::body, base::kOmitEmpty),
  };
};

// ---------------------------------------------------------------------------------------
// Results

struct FullDevice {
  std::string device_id;     // "device_id"
  std::string platform;      // "platform", omitted when empty
  std::string app_version;   // "app_version", omitted when empty
  std::string label;         // "label", omitted when empty
  int64_t last_seen_ms = 0;  // "last_seen_ms"
  bool stale = false;        // "stale", omitted when false

  static constexpr auto kFields = std::tuple{
      base::Field("device_id", &FullDevice::device_id),
      base::Field("platform", &FullDevice::platform, base::kOmitEmpty),
      base::Field("app_version", &FullDevice::app_version, base::kOmitEmpty),
      base::Field("label", &FullDevice::label, base::kOmitEmpty),
      base::Field("last_seen_ms", &FullDevice::last_seen_ms),
      base::Field("stale", &FullDevice::stale, base::kOmitEmpty),
  };
};
struct DeviceFull {
  int64_t limit = 0;                // "limit"
  FullDevice will_evict;            // "will_evict"
  std::vector<FullDevice> devices;  // "devices"

  static constexpr auto kFields = std::tuple{
      base::Field("limit", &DeviceFull::limit),
      base::Field("will_evict", &DeviceFull::will_evict),
      base::Field("devices", &DeviceFull::devices),
  };
};
struct AuthResult {
  bool new_account = false;               // "new_account", omitted when false
  std::optional<DeviceFull> device_full;  // "device_full", omitted when absent

  static constexpr auto kFields = std::tuple{
      base::Field("new_account", &AuthResult::new_account, base::kOmitEmpty),
      base::Field("device_full", &AuthResult::device_full, base::kOmitEmpty),
  };
};
struct NodeView {
  std::string id;           // "id"
  std::string label;        // "label"
  std::string region;       // "region"
  std::string tier;         // "tier", omitted when empty
  int64_t hop2_ms = 0;      // "hop2_ms", omitted when 0
  int64_t hop1_ms = 0;      // "hop1_ms", omitted when 0
  bool current = false;     // "current", omitted when false
  std::string group;        // "group", omitted when empty
  std::string group_label;  // "group_label", omitted when empty
  bool best = false;        // "best", omitted when false

  static constexpr auto kFields = std::tuple{
      base::Field("id", &NodeView::id),
      base::Field("label", &NodeView::label),
      base::Field("region", &NodeView::region),
      base::Field("tier", &NodeView::tier, base::kOmitEmpty),
      base::Field("hop2_ms", &NodeView::hop2_ms, base::kOmitEmpty),
      base::Field("hop1_ms", &NodeView::hop1_ms, base::kOmitEmpty),
      base::Field("current", &NodeView::current, base::kOmitEmpty),
      base::Field("group", &NodeView::group, base::kOmitEmpty),
      base::Field("group_label", &NodeView::group_label, base::kOmitEmpty),
      base::Field("best", &NodeView::best, base::kOmitEmpty),
  };
};
struct ProtectSite {
  std::string site;      // "site"
  int64_t cat = 0;       // "cat" (0 to 3)
  int64_t at = 0;        // "at" (Unix milliseconds)
  bool allowed = false;  // "allowed", omitted when false

  static constexpr auto kFields = std::tuple{
      base::Field("site", &ProtectSite::site),
      base::Field("cat", &ProtectSite::cat),
      base::Field("at", &ProtectSite::at),
      base::Field("allowed", &ProtectSite::allowed, base::kOmitEmpty),
  };
};
struct LeakItem {
  std::string title;  // "title"
  std::string sub;    // "sub"
  bool ok = false;    // "ok"
  std::string value;  // "value"
  std::string why;    // "why"

  static constexpr auto kFields = std::tuple{
      base::Field("title", &LeakItem::title), base::Field("sub", &LeakItem::sub), base::Field("ok", &LeakItem::ok),
      base::Field("value", &LeakItem::value), base::Field("why", &LeakItem::why),
  };
};
struct ProtectView {
  bool on = false;                   // "on"
  std::string mode;                  // "mode"
  bool ready = false;                // "ready"
  bool active = false;               // "active"
  int64_t today = 0;                 // "today"
  std::array<int64_t, 7> week{};     // "week": always seven entries
  std::vector<ProtectSite> sites;    // "sites": an empty list, never omitted
  std::vector<std::string> allowed;  // "allowed": an empty list, never omitted
  std::vector<LeakItem> leak;        // "leak", omitted when empty

  static constexpr auto kFields = std::tuple{
      base::Field("on", &ProtectView::on),
      base::Field("mode", &ProtectView::mode),
      base::Field("ready", &ProtectView::ready),
      base::Field("active", &ProtectView::active),
      base::Field("today", &ProtectView::today),
      base::Field("week", &ProtectView::week),
      base::Field("sites", &ProtectView::sites),
      base::Field("allowed", &ProtectView::allowed),
      base::Field("leak", &ProtectView::leak, base::kOmitEmpty),
  };
};
struct SupportChannelView {
  std::string label;  // "label"
  std::string url;    // "url"
  std::string hint;   // "hint", omitted when empty

  static constexpr auto kFields = std::tuple{
      base::Field("label", &SupportChannelView::label),
      base::Field("url", &SupportChannelView::url),
      base::Field("hint", &SupportChannelView::hint, base::kOmitEmpty),
  };
};
struct SupportView {
  std::string note;                          // "note", omitted when empty
  std::vector<SupportChannelView> channels;  // "channels", omitted when empty

  static constexpr auto kFields = std::tuple{
      base::Field("note", &SupportView::note, base::kOmitEmpty),
      base::Field("channels", &SupportView::channels, base::kOmitEmpty),
  };
};
struct UpdateView {
  std::string current;         // "current"
  std::string latest;          // "latest", omitted when empty
  std::string url;             // "url", omitted when empty
  bool has = false;            // "has", omitted when false
  bool staged = false;         // "staged", omitted when false
  std::string staged_version;  // "staged_version", omitted when empty
  std::string stage_err;       // "stage_err", omitted when empty
  bool required = false;       // "required", omitted when false
  std::string note;            // "note", omitted when empty

  static constexpr auto kFields = std::tuple{
      base::Field("current", &UpdateView::current),
      base::Field("latest", &UpdateView::latest, base::kOmitEmpty),
      base::Field("url", &UpdateView::url, base::kOmitEmpty),
      base::Field("has", &UpdateView::has, base::kOmitEmpty),
      base::Field("staged", &UpdateView::staged, base::kOmitEmpty),
      base::Field("staged_version", &UpdateView::staged_version, base::kOmitEmpty),
      base::Field("stage_err", &UpdateView::stage_err, base::kOmitEmpty),
      base::Field("required", &UpdateView::required, base::kOmitEmpty),
      base::Field("note", &UpdateView::note, base::kOmitEmpty),
  };
};

// ---------------------------------------------------------------------------------------
// Events

// "blocked": the threat list blocked a site.
struct BlockedEvent {
  std::string site;   // "site": the blocked domain suffix
  int64_t cat = 0;    // "cat" (0 to 3)
  int64_t today = 0;  // "today": blocked today, this one included

  static constexpr auto kFields = std::tuple{
      base::Field("site", &BlockedEvent::site),
      base::Field("cat", &BlockedEvent::cat),
      base::Field("today", &BlockedEvent::today),
  };
};

// ---------------------------------------------------------------------------------------
// JSON forms

// The compact JSON of a record, keys in field order.
template <class T>
RawJson Encode(const T& v) {
  return RawJson{base::EncodeJson(v)};
}

// Reads a record strictly: a value of the wrong type for a key is an error.
template <class T>
base::Result<void> Decode(const RawJson& raw, T& out) {
  auto r = base::DecodeJson<T>(raw.text);
  if (!r) return base::Fail(r.error());
  out = std::move(*r);
  return base::Ok();
}

}  // namespace tov::ipc
