// A TLS server context whose certificates the caller supplies through OpenSSL's own
// callbacks (server name, status request), for servers that choose a certificate per
// handshake.
#pragma once

#include <functional>
#include <memory>

#include "base/http/tls.h"

struct ssl_ctx_st;

namespace base::http {

// As NewServerContext; `configure` then runs on the new OpenSSL context before its first
// use and installs the caller's callbacks. With it, cfg.cert_pem and cfg.key_pem may stay
// empty: the callbacks give each handshake its certificate. `keep` lives as long as the
// context (what the callbacks use).
Result<TlsContextPtr> NewServerContextWith(const TlsServerConfig& cfg,
                                           std::function<Result<void>(ssl_ctx_st*)> configure,
                                           std::shared_ptr<const void> keep);

}  // namespace base::http
