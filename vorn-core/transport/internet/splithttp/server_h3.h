// The HTTP/3 side of the split-HTTP server: a QUIC listener on a UDP port whose requests go
// to the same request handler as those of HTTP/1.1 and HTTP/2.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/quic/session.h"
#include "platform/tls/bytes.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/listener.h"
#include "vorn-core/transport/internet/splithttp/server.h"
#include "vorn-core/transport/internet/tls/quic_chooser.h"

namespace vorn::internet::splithttp {

// Serves the requests of one accepted QUIC connection until it ends.
boost::asio::awaitable<base::Result<void>> ServeH3(base::Context ctx, platform::quic::SessionPtr session,
                                                   std::shared_ptr<RequestHandler> handler);

struct H3ListenOptions {
  // Chooses the certificate per client by its server name, as the TLS listeners do.
  transport::internet::tls::QuicChooser chooser;
  std::vector<std::string> alpn;
};

// Opens the UDP socket (with the stream settings' UDP masks) and the QUIC listener, and
// accepts connections on a task of the returned listener.
boost::asio::awaitable<base::Result<ListenerPtr>> ListenH3(base::Context ctx, net::Address address, net::Port port,
                                                           MemoryStreamConfigPtr settings,
                                                           std::shared_ptr<RequestHandler> handler,
                                                           H3ListenOptions tls);

}  // namespace vorn::internet::splithttp
