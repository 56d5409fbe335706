// The split-HTTP transport's registration and its listener. RegisterAll() registers the
// settings creator and the listener under "splithttp".
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "vorn-core/transport/internet/listener.h"
#include "vorn-core/transport/internet/splithttp/server.h"
#include "vorn-core/transport/internet/splithttp/server_h1.h"

namespace vorn::internet::splithttp {

// Opens an HTTP server on the address and port (a Unix socket named by the address when the
// port is 0), behind the TLS or REALITY of the stream settings, whose joined connections go
// to `addConn`. TLS settings that offer only "h3" give an HTTP/3 server on the UDP port.
boost::asio::awaitable<base::Result<ListenerPtr>> ListenXH(base::Context ctx, net::Address address, net::Port port,
                                                           MemoryStreamConfigPtr settings, ConnHandler addConn);

// Serves one accepted connection: HTTP/2 on a TLS connection that negotiated "h2" or when
// the client opens with the HTTP/2 preface, HTTP/1.1 otherwise. The first bytes must come
// within opts.headerTimeout; a client that sends nothing is closed then.
boost::asio::awaitable<void> ServeConn(base::Context ctx, base::ConnPtr conn, std::shared_ptr<RequestHandler> handler,
                                       H1Options opts);

// Safe to call more than once.
base::Result<void> RegisterAll();

}  // namespace vorn::internet::splithttp
