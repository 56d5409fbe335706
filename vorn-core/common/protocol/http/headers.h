// HTTP helpers of the dispatch path: the destination of a Host value, the client addresses of
// "X-Forwarded-For", and removal of hop-by-hop headers.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/http.h"
#include "vorn-core/common/net/destination.h"

namespace vorn::http {

// "host", "host:port", "[v6]" or "[v6]:port" as a TCP destination; no port (or an empty
// one) takes `default_port`.
base::Result<net::Destination> ParseHost(std::string_view host, net::Port default_port);

// Every comma-separated piece of "X-Forwarded-For", as it stands (no trimming).
std::vector<net::Address> ParseXForwardedFor(const base::http::Headers& header);

// Removes the hop-by-hop headers and every header the "Connection" value names.
void RemoveHopByHopHeaders(base::http::Headers& header);

}  // namespace vorn::http
