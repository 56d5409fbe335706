// The happy-eyeballs racing dial over the resolved addresses of a TCP destination.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/system_dialer.h"

namespace vorn::internet {

// IPv4 and IPv6 interleaved by runs of `interleave` (0: no switch), starting with IPv6 when
// `prioritize_ipv6`; a list of one family stays as it is.
std::vector<net::Address> sortIPs(const std::vector<net::Address>& ips, bool prioritize_ipv6, uint32_t interleave);

// Attempts start `try_delayMs` apart (at once after a failure), at most `max_concurrent_try`
// at a time; the first connection wins, the others are cancelled, and the call returns once
// every started attempt has reported. At least two addresses.
boost::asio::awaitable<base::Result<base::ConnPtr>> TcpRaceDial(base::Context ctx, SystemDialer& dialer,
                                                                base::Clock& clock, net::Address source,
                                                                std::vector<net::Address> ips, net::Port port,
                                                                std::shared_ptr<const SocketConfig> sockopt,
                                                                std::string domain);

}  // namespace vorn::internet
