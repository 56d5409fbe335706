// From a node description to the core's configuration: the TUN inbound, the server's
// outbound, the direct and block outbounds, an optional split exit and the routing rules,
// all as typed messages built in memory.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "base/error.h"
#include "clientcore/shared/corecfg/node.h"
#include "vorn-core/app/router/config.pb.h"
#include "vorn-core/common/protocol/server_spec.pb.h"
#include "vorn-core/core/config.pb.h"

namespace tov::tovcore {

using corecfg::NodeConfig;
using corecfg::ProtectConfig;
using corecfg::SplitExit;
using Params = std::map<std::string, std::string>;

// Tags of the built configuration.
inline constexpr std::string_view kTagTunIn = "tun-in";
inline constexpr std::string_view kTagProxy = "proxy";
inline constexpr std::string_view kTagDirect = "direct";
inline constexpr std::string_view kTagBlock = "block";
inline constexpr std::string_view kTagSplit = "split";

// JSON decoding of a node description; unknown keys are ignored.
base::Result<NodeConfig> parseNodeConfig(std::string_view data);

// The full configuration, or the protection-only one when protect_only is set.
base::Result<vorn::core::Config> buildConfig(const NodeConfig& nc);
base::Result<vorn::core::Config> buildProtectOnly(const NodeConfig& nc);

// The router message. `splitBuilt` says whether the "split" outbound exists; without it no
// rule names it.
vorn::app::router::Config routingRules(const NodeConfig& nc, bool splitBuilt);

// One outbound handler record tagged "proxy".
base::Result<vorn::core::OutboundHandlerConfig> buildProxyOutbound(const std::string& protocol, const std::string& host,
                                                                   int64_t port, const Params& params);
base::Result<vorn::core::OutboundHandlerConfig> buildVLESSReality(const std::string& host, int64_t port,
                                                                  const Params& params);
base::Result<vorn::core::OutboundHandlerConfig> buildXHTTP(const std::string& host, int64_t port, const Params& params);
base::Result<vorn::core::OutboundHandlerConfig> buildHysteria2(const std::string& host, int64_t port,
                                                               const Params& params);
base::Result<vorn::core::OutboundHandlerConfig> buildSocks(const std::string& host, int64_t port, const Params& params);

// Address (IP literal or domain), port and a level-0 user holding `account`.
vorn::common::protocol::ServerEndpoint serverEndpoint(const std::string& host, int64_t port,
                                                      const google::protobuf::Message& account);
// A 32-byte key from URL-safe base64 without padding, standard base64 with or without
// padding, or hexadecimal; an empty text is no key.
base::Result<std::vector<uint8_t>> decodeKey(std::string_view text);
// "1", "on", "yes", "true" (trimmed, any case).
bool isTruthy(std::string_view text);
// Domain entries (the name and its subdomains) of the usable split domains.
std::vector<vorn::app::router::Domain> domainRules(const std::vector<std::string>& list);
// The IPv4 prefixes of the list, masked; everything else is skipped.
std::vector<vorn::app::router::CIDR> parseCIDRs(const std::vector<std::string>& list);
std::vector<vorn::app::router::CIDR> multicastCIDRs();
std::vector<vorn::app::router::CIDR> privateCIDRs();

}  // namespace tov::tovcore
