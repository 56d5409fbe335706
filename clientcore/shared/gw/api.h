// The gateway's endpoints as calls of Client, the records that travel on them, and the small
// parsers for texts the gateway hands over inside other records.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "clientcore/shared/gw/client.h"

namespace tov::gw {

using StringMap = std::map<std::string, std::string>;

// The account's view of its dedicated exit. DedicatedNode takes name, region and round-trip time
// from it, while the endpoints to dial come from the config key "split_exit".
struct DedicatedExitView {
  std::string country_label;
  std::string country;
  // Used as display text: DedicatedNode puts it into the node's name and builds no endpoint from
  // it.
  std::string ip;
  // DedicatedNode builds its node whatever strict and down say; a caller that cares must read them
  // here.
  bool strict = false;
  bool down = false;
  int64_t rtt_ms = 0;
  // The strings are the JSON keys, so changing one changes the wire format while renaming a member
  // does not. A new member does not travel until it is listed here. The same holds for the other
  // records with kFields.
  static constexpr auto kFields = std::tuple{base::Field("country_label", &DedicatedExitView::country_label),
                                             base::Field("country", &DedicatedExitView::country, base::kOmitEmpty),
                                             base::Field("ip", &DedicatedExitView::ip),
                                             base::Field("strict", &DedicatedExitView::strict),
                                             base::Field("down", &DedicatedExitView::down, base::kOmitEmpty),
                                             base::Field("rtt_ms", &DedicatedExitView::rtt_ms, base::kOmitEmpty)};
};

struct Account {
  // Without a value, DedicatedNode can still return a node, under its default name and with no
  // region.
  std::optional<DedicatedExitView> dedicated_exit;
  static constexpr auto kFields = std::tuple{base::Field("dedicated_exit", &Account::dedicated_exit, base::kOmitEmpty)};
};

// One leg of a server.
struct Endpoint {
  // The function Endpoints fills this struct by position: protocol, host, port, params. Inserting
  // or reordering members changes which value lands where.
  std::string protocol;
  std::string host;
  int64_t port = 0;
  StringMap params;
  static constexpr auto kFields =
      std::tuple{base::Field("protocol", &Endpoint::protocol), base::Field("host", &Endpoint::host),
                 base::Field("port", &Endpoint::port), base::Field("params", &Endpoint::params, base::kOmitEmpty)};
};

// A server entry as the bootstrap lists it. DedicatedNode makes one of the same shape locally,
// with id "__dedicated__" and tier "dedicated", so code that takes nodes can treat both alike.
struct Node {
  std::string id;
  std::string display_name;
  std::string region;
  std::string tier;
  // In the dedicated node the main exit comes first, then its alternatives.
  std::vector<Endpoint> endpoints;
  // Milliseconds. 0 stands for no figure and is left out of the JSON; the dedicated node takes it
  // from rtt_ms.
  int64_t hop2_ms = 0;
  static constexpr auto kFields = std::tuple{base::Field("id", &Node::id),
                                             base::Field("display_name", &Node::display_name),
                                             base::Field("region", &Node::region),
                                             base::Field("tier", &Node::tier),
                                             base::Field("endpoints", &Node::endpoints),
                                             base::Field("hop2_ms", &Node::hop2_ms, base::kOmitEmpty)};
};

// Connection policy sent with the bootstrap. FetchBootstrap hands it over as decoded, with no
// range checks, so code that uses it has to cope with empty lists and zero times.
struct ProtocolPolicy {
  std::string recommended;
  std::string obfuscated;
  std::vector<std::string> enabled;
  std::vector<std::string> order;
  // Look keys up with find: operator[] would insert a 0 for a key that has no entry.
  std::map<std::string, int64_t> dial_timeout_ms;
  // From here on a default 0 looks the same as a 0 that was sent, so a reader cannot tell the two
  // apart.
  int64_t verify_budget_ms = 0;
  int64_t probe_timeout_ms = 0;
  int64_t verify_every_ms = 0;
  int64_t manual_rounds = 0;
  int64_t auto_rounds = 0;
  static constexpr auto kFields = std::tuple{base::Field("recommended", &ProtocolPolicy::recommended),
                                             base::Field("obfuscated", &ProtocolPolicy::obfuscated),
                                             base::Field("enabled", &ProtocolPolicy::enabled),
                                             base::Field("order", &ProtocolPolicy::order),
                                             base::Field("dial_timeout_ms", &ProtocolPolicy::dial_timeout_ms),
                                             base::Field("verify_budget_ms", &ProtocolPolicy::verify_budget_ms),
                                             base::Field("probe_timeout_ms", &ProtocolPolicy::probe_timeout_ms),
                                             base::Field("verify_every_ms", &ProtocolPolicy::verify_every_ms),
                                             base::Field("manual_rounds", &ProtocolPolicy::manual_rounds),
                                             base::Field("auto_rounds", &ProtocolPolicy::auto_rounds)};
};

// Domain lists with the time after which they should be fetched again. Nothing in these calls acts
// on that time; it is left to the holder of the record.
struct Discovery {
  std::vector<std::string> api_domains;
  std::vector<std::string> download_domains;
  base::WallTime refresh_after{};
  static constexpr auto kFields = std::tuple{base::Field("api_domains", &Discovery::api_domains),
                                             base::Field("download_domains", &Discovery::download_domains),
                                             base::Field("refresh_after", &Discovery::refresh_after)};
};

// Bootstrap holds this by value, so the hint cannot be absent there; a default one shows as an
// empty node_id.
struct StickyHint {
  std::string node_id;
  base::WallTime until{};
  static constexpr auto kFields =
      std::tuple{base::Field("node_id", &StickyHint::node_id), base::Field("until", &StickyHint::until)};
};

// Only url is left out of the JSON when empty; id, text and level are written in any case.
struct Notice {
  std::string id;
  std::string text;
  std::string level;
  std::string url;
  static constexpr auto kFields =
      std::tuple{base::Field("id", &Notice::id), base::Field("text", &Notice::text),
                 base::Field("level", &Notice::level), base::Field("url", &Notice::url, base::kOmitEmpty)};
};

// The bootstrap record: servers, policy, discovery and settings for this account.
struct Bootstrap {
  int64_t version = 0;
  base::WallTime issued_at{};
  // FetchBootstrap does not compare this with the clock; the caller decides what to do with an
  // expired record.
  base::WallTime expires_at{};
  // DedicatedNode needs this together with config: the view of the dedicated exit is here, its
  // endpoints are there.
  Account account;
  std::vector<Node> nodes;
  ProtocolPolicy protocol;
  Discovery discovery;
  StickyHint sticky;
  // Values are plain strings, and one may itself hold JSON. "split_exit" does, so it needs a
  // second decode, which ParseSplitExit performs.
  StringMap config;
  std::optional<Notice> notice;
  static constexpr auto kFields = std::tuple{
      base::Field("version", &Bootstrap::version),       base::Field("issued_at", &Bootstrap::issued_at),
      base::Field("expires_at", &Bootstrap::expires_at), base::Field("account", &Bootstrap::account),
      base::Field("nodes", &Bootstrap::nodes),           base::Field("protocol", &Bootstrap::protocol),
      base::Field("discovery", &Bootstrap::discovery),   base::Field("sticky", &Bootstrap::sticky),
      base::Field("config", &Bootstrap::config),         base::Field("notice", &Bootstrap::notice, base::kOmitEmpty)};
};

// The reply to ExitIP. It describes the exit that carried that one request, so it says nothing
// about a connection made later.
struct ExitInfo {
  std::string ip;
  std::string region;
  std::string region_label;
  bool dedicated = false;
  static constexpr auto kFields =
      std::tuple{base::Field("ip", &ExitInfo::ip), base::Field("region", &ExitInfo::region),
                 base::Field("region_label", &ExitInfo::region_label), base::Field("dedicated", &ExitInfo::dedicated)};
};

// One body serves login and register. The calls fill it by position, so the member order matters.
// The password is written even when empty, as in a login by code, while an empty code or invite is
// left out.
struct LoginReq {
  std::string email;
  std::string password;
  std::string code;
  std::string invite;
  static constexpr auto kFields =
      std::tuple{base::Field("email", &LoginReq::email), base::Field("password", &LoginReq::password),
                 base::Field("code", &LoginReq::code, base::kOmitEmpty),
                 base::Field("invite", &LoginReq::invite, base::kOmitEmpty)};
};

struct DeviceItem {
  std::string device_id;
  std::string platform;
  std::string app_version;
  std::string label;
  // Milliseconds, unlike TelemetryReport::client_time, which counts seconds.
  int64_t last_seen_ms = 0;
  bool stale = false;
  static constexpr auto kFields = std::tuple{base::Field("device_id", &DeviceItem::device_id),
                                             base::Field("platform", &DeviceItem::platform, base::kOmitEmpty),
                                             base::Field("app_version", &DeviceItem::app_version, base::kOmitEmpty),
                                             base::Field("label", &DeviceItem::label, base::kOmitEmpty),
                                             base::Field("last_seen_ms", &DeviceItem::last_seen_ms),
                                             base::Field("stale", &DeviceItem::stale, base::kOmitEmpty)};
};

// Comes with a token reply when the account's device limit matters. Of the login calls only
// LoginEx passes it on.
struct DeviceFull {
  int64_t limit = 0;
  // A whole record by value, not an index into devices, so it can be shown without a search.
  DeviceItem will_evict;
  std::vector<DeviceItem> devices;
  static constexpr auto kFields =
      std::tuple{base::Field("limit", &DeviceFull::limit), base::Field("will_evict", &DeviceFull::will_evict),
                 base::Field("devices", &DeviceFull::devices)};
};

// The reply to both login and register. PostLogin refuses an empty token, so a record that gets
// past it has one.
struct TokenResp {
  std::string token;
  bool new_account = false;
  std::optional<DeviceFull> device_full;
  static constexpr auto kFields =
      std::tuple{base::Field("token", &TokenResp::token), base::Field("new_account", &TokenResp::new_account),
                 base::Field("device_full", &TokenResp::device_full, base::kOmitEmpty)};
};

// What LoginEx gives its caller: the three values of TokenResp under other names. It has no
// kFields because it does not travel as JSON.
struct LoginResult {
  std::string Token;
  bool NewAccount = false;
  // The gw:: is needed: the member has the same name as its type, and the unqualified name would
  // change its meaning inside the struct, which is ill-formed.
  std::optional<gw::DeviceFull> DeviceFull;
};

// One connection result for the gateway. An rtt_ms or attempt of 0 is left out of the JSON, so the
// receiver sees no key and not a zero; was_cached is written even when false.
struct TelemetryReport {
  std::string node_id;
  std::string protocol;
  std::string outcome;
  int64_t rtt_ms = 0;
  int64_t attempt = 0;
  bool was_cached = false;
  int64_t client_time = 0;  // Unix seconds
  static constexpr auto kFields = std::tuple{base::Field("node_id", &TelemetryReport::node_id),
                                             base::Field("protocol", &TelemetryReport::protocol),
                                             base::Field("outcome", &TelemetryReport::outcome),
                                             base::Field("rtt_ms", &TelemetryReport::rtt_ms, base::kOmitEmpty),
                                             base::Field("attempt", &TelemetryReport::attempt, base::kOmitEmpty),
                                             base::Field("was_cached", &TelemetryReport::was_cached),
                                             base::Field("client_time", &TelemetryReport::client_time)};
};

// PingInstall fills this by position, taking platform and app_version from the client. All four
// keys are written, empty or not.
struct InstallPingReq {
  std::string device_id;
  std::string platform;
  std::string app_version;
  std::string event;
  static constexpr auto kFields = std::tuple{
      base::Field("device_id", &InstallPingReq::device_id), base::Field("platform", &InstallPingReq::platform),
      base::Field("app_version", &InstallPingReq::app_version), base::Field("event", &InstallPingReq::event)};
};

// Serves ThreatRules and CNDomains alike. With NotModified set, Body is empty and ETag is the tag
// the caller sent; check the flag before replacing a stored copy.
struct ThreatRulesResult {
  bool NotModified = false;
  std::vector<uint8_t> Body;
  std::string ETag;
};

// Keeps the same rule as ThreatRulesResult: Text means something only when NotModified is false.
struct CNRoutesResult {
  bool NotModified = false;
  std::string Text;
  std::string ETag;
};

// The dedicated exit as the config key "split_exit" carries it.
struct SplitExit {
  // Not the corecfg type of the same name: that one carries domains, this one alternatives.
  // ParseSplitExit requires a protocol and host that are not blank and a port of at least 1.
  std::string protocol;
  std::string host;
  int64_t port = 0;
  StringMap params;
  // Further endpoints, passed on as decoded; ParseSplitExit tests only the main one above.
  std::vector<Endpoint> alts;
  static constexpr auto kFields =
      std::tuple{base::Field("protocol", &SplitExit::protocol), base::Field("host", &SplitExit::host),
                 base::Field("port", &SplitExit::port), base::Field("params", &SplitExit::params, base::kOmitEmpty),
                 base::Field("alts", &SplitExit::alts, base::kOmitEmpty)};
};

// ParseSupport rebuilds each channel by position from trimmed values, so a change in member order
// has to be made there too.
struct SupportChannel {
  std::string label;
  std::string url;
  std::string hint;
  static constexpr auto kFields =
      std::tuple{base::Field("label", &SupportChannel::label), base::Field("url", &SupportChannel::url),
                 base::Field("hint", &SupportChannel::hint)};
};

// The decoded form before trimming. ParseSupport returns the note and the usable channels as a
// pair and does not hand this record out.
struct SupportConfig {
  std::string note;
  std::vector<SupportChannel> channels;
  static constexpr auto kFields =
      std::tuple{base::Field("note", &SupportConfig::note), base::Field("channels", &SupportConfig::channels)};
};

// The calls. Each runs through the client's request loop.
boost::asio::awaitable<base::Result<LoginResult>> LoginEx(std::shared_ptr<Client> c, base::Context ctx,
                                                          std::string email, std::string password, std::string code,
                                                          std::string invite, std::string device_id);
// Parameters are taken by value here and in the other calls because an awaitable starts only when
// awaited, perhaps after the caller's temporaries are gone. The shared_ptr keeps the client alive
// until the call ends.
boost::asio::awaitable<base::Result<std::string>> Login(std::shared_ptr<Client> c, base::Context ctx, std::string email,
                                                        std::string password, std::string code, std::string device_id);
// The token and the new-account flag.
boost::asio::awaitable<base::Result<std::pair<std::string, bool>>> LoginWithCode(std::shared_ptr<Client> c,
                                                                                 base::Context ctx, std::string email,
                                                                                 std::string code, std::string invite,
                                                                                 std::string device_id);
// On success the client already holds the returned token, as after a login.
boost::asio::awaitable<base::Result<std::string>> Register(std::shared_ptr<Client> c, base::Context ctx,
                                                           std::string email, std::string password, std::string code,
                                                           std::string invite, std::string device_id);
// A reply that does not decode is an error, so there is no partly filled record to handle.
boost::asio::awaitable<base::Result<Bootstrap>> FetchBootstrap(std::shared_ptr<Client> c, base::Context ctx,
                                                               std::string device_id);
boost::asio::awaitable<base::Result<ExitInfo>> ExitIP(std::shared_ptr<Client> c, base::Context ctx);
// `body` is JSON text (sent compact) or empty for none; the reply body comes back as it is.
boost::asio::awaitable<base::Result<std::string>> Raw(std::shared_ptr<Client> c, base::Context ctx, std::string method,
                                                      std::string path, std::string body, std::string device_id);
boost::asio::awaitable<base::Result<void>> ReportTelemetry(std::shared_ptr<Client> c, base::Context ctx,
                                                           TelemetryReport report);
// An empty device_id is an error and sends nothing.
boost::asio::awaitable<base::Result<void>> PingInstall(std::shared_ptr<Client> c, base::Context ctx,
                                                       std::string device_id, std::string event);
// Pass the ETag kept with the stored copy, or an empty one to get the full body.
boost::asio::awaitable<base::Result<ThreatRulesResult>> ThreatRules(std::shared_ptr<Client> c, base::Context ctx,
                                                                    std::string etag);
boost::asio::awaitable<base::Result<ThreatRulesResult>> CNDomains(std::shared_ptr<Client> c, base::Context ctx,
                                                                  std::string etag);
// The text comes back unfiltered; ParseCNRoutes picks out the valid prefixes.
boost::asio::awaitable<base::Result<CNRoutesResult>> CNRoutes(std::shared_ptr<Client> c, base::Context ctx,
                                                              std::string etag);

// Parsers; they never fail.
std::vector<std::string> ParseCNRoutes(std::string_view text);
// Returns the note and the channels; both are empty when the text cannot be used.
std::pair<std::string, std::vector<SupportChannel>> ParseSupport(std::string_view text);
// Gives nullopt for blank text, broken JSON or a main exit that lacks protocol, host or port, so
// the reason cannot be told from the result.
std::optional<SplitExit> ParseSplitExit(std::string_view text);
// Empty exactly when s has no value.
std::vector<Endpoint> Endpoints(const std::optional<SplitExit>& s);
// A null b gives nullopt. The node owns copies of its strings, so it may outlive the bootstrap
// record.
std::optional<Node> DedicatedNode(const Bootstrap* b);

}  // namespace tov::gw
