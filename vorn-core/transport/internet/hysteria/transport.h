// Registration of the "hysteria" transport: its settings creator and its dialer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/transport/internet/config.h"

namespace vorn::hysteria {

// A proxy stream, or a UDP session when the context carries the datagram mark, on the
// shared connection for the server and these stream settings.
boost::asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context ctx, net::Destination dest,
                                                         internet::MemoryStreamConfigPtr settings);

base::Result<void> RegisterAll();

}  // namespace vorn::hysteria
