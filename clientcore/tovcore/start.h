// Starting the proxy core from a node description: the one running core instance of the
// process, with its TUN inbound and, when protection is asked for, the DNS hook.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "clientcore/tovcore/config.h"
#include "clientcore/tovcore/dns.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/transport/link.h"

namespace tov::tovcore {

// Parses and builds the description, installs the DNS hook and starts the instance. A
// failed attempt leaves nothing behind, so the caller may simply try again.
base::Result<void> StartTunNamed(std::string_view config);

base::Result<void> startWithHook(const vorn::core::Config& config, const NodeConfig& nc);
base::Result<void> startInstance(const vorn::core::Config& config);
// Under the start mutex.
base::Result<void> startLocked(const vorn::core::Config& config);
// Installs the hook built from `protect`, or empties the slot for none.
base::Result<void> installDNSHook(const std::optional<ProtectConfig>& protect);

// The running instance, or nullptr.
std::shared_ptr<vorn::core::Instance> runningInstance();
// A link to `dest` through the running instance's dispatcher ("tovcore: 核心没在跑" without
// one).
boost::asio::awaitable<base::Result<vorn::transport::Link>> dialRunning(base::Context ctx, vorn::net::Destination dest);

// Options of the hooks that installDNSHook builds (tests use another clock).
void setHookOptions(dnsHook::Options options);

}  // namespace tov::tovcore
