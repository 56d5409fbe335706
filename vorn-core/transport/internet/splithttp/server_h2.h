// The HTTP/2 side of the split-HTTP server (nghttp2's server session): each stream's
// request is handed to the request handler on a task of its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "base/conn.h"
#include "base/context.h"
#include "vorn-core/transport/internet/splithttp/server.h"

namespace vorn::internet::splithttp {

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// What a request's fields may take beyond an HTTP/1.1 header block's bound: each field is
// counted with 32 bytes more than its name and value, a typical request has about ten.
inline constexpr size_t kH2HeaderFieldAllowance = 10 * 32;

// Serves the connection until it ends; `initial` holds bytes already read from it. A
// request whose fields pass `maxHeaderBytes` (plus kH2HeaderFieldAllowance) is reset.
boost::asio::awaitable<void> ServeH2(base::Context ctx, base::ConnPtr conn, std::shared_ptr<RequestHandler> handler,
                                     std::string initial, size_t maxHeaderBytes);

}  // namespace vorn::internet::splithttp
