// The HTTP/1.1 side of the split-HTTP server: requests of one connection, one after the
// other, handed to the request handler; streamed request bodies and chunked answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "vorn-core/transport/internet/splithttp/server.h"

namespace vorn::internet::splithttp {

struct H1Options {
  size_t maxHeaderBytes = 8192;
  base::Duration headerTimeout = std::chrono::seconds(4);
  base::Clock* clock = nullptr;
  std::string initial;  // bytes already read from the connection
};

// Serves the connection until the client closes it, a request cannot be parsed, or a
// request's body was left unread.
boost::asio::awaitable<void> ServeH1(base::Context ctx, base::ConnPtr conn, std::shared_ptr<RequestHandler> handler,
                                     H1Options opts);

}  // namespace vorn::internet::splithttp
