// The engine as the HTTP client's TLS function, so base/http runs over ClientConn.
#pragma once

#include <functional>

#include "base/http/tls.h"
#include "platform/tls/client.h"

namespace platform::tls {

// Makes the engine's configuration for one connection from what the HTTP transport asks
// (server name, roots, ALPN list, verification switch).
using HttpConfigFunc = std::function<base::Result<ClientConfig>(const base::http::TlsClientConfig& cfg)>;

// The plain modern hello with the transport's ALPN list, its PEM roots (the system's when
// empty) and its verification switch.
base::Result<ClientConfig> DefaultHttpConfig(const base::http::TlsClientConfig& cfg);

// A TlsClientFunc that runs the engine's handshake over the dialled connection with the
// configuration `make` gives (DefaultHttpConfig when empty); it closes the connection when
// the handshake fails.
base::http::TlsClientFunc HttpTlsFunc(HttpConfigFunc make = {});

}  // namespace platform::tls
