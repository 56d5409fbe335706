/*
 * Adapts the transport's TLS settings to a ClientConn and runs its handshake as a coroutine.
 * Configuration comes first, from the caller's function or DefaultHttpConfig; then the connection
 * is wrapped and the handshake awaited. Whichever step fails, the connection is closed before the
 * error is returned.
 */
#include "platform/tls/http_tls.h"

#include "platform/tls/conn.h"

namespace platform::tls {

base::Result<ClientConfig> DefaultHttpConfig(const base::http::TlsClientConfig& cfg) {
  ClientConfig c;
  c.server_name = cfg.server_name;
  c.hello = DefaultHelloSpec(cfg.alpn);
  c.verify.skip_builtin = cfg.insecure_skip_verify;
  if (!cfg.roots.pem.empty()) {
    BASE_ASSIGN_OR_RETURN(c.verify.roots, TrustStore::FromPem(cfg.roots.pem));
  }
  return c;
}

namespace {

boost::asio::awaitable<base::Result<base::SecureConnPtr>> RunClient(base::Context ctx, base::ConnPtr inner,
                                                                    base::http::TlsClientConfig cfg,
                                                                    HttpConfigFunc make) {
  auto config = make ? make(cfg) : DefaultHttpConfig(cfg);
  if (!config) {
    // No ClientConn exists yet, so the inner connection is closed directly.
    inner->Close();
    co_return base::Fail(config.error());
  }
  auto conn = std::make_shared<ClientConn>(inner, std::move(*config));
  auto h = co_await conn->Handshake(ctx);
  if (!h) {
    conn->Close();
    co_return base::Fail(h.error());
  }
  co_return base::SecureConnPtr(conn);
}

}  // namespace

base::http::TlsClientFunc HttpTlsFunc(HttpConfigFunc make) {
  return [make](base::Context ctx, base::ConnPtr inner, base::http::TlsClientConfig cfg) {
    // make is copied into the coroutine's own parameters, so the awaitable can outlive this
    // lambda.
    return RunClient(std::move(ctx), std::move(inner), std::move(cfg), make);
  };
}

}  // namespace platform::tls
