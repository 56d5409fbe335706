// TLS over any base::Conn, with OpenSSL as the engine.
//
// The engine works on memory buffers: records are pumped between OpenSSL and the wrapped
// connection by the coroutines here, so a TLS connection runs over TCP, a Unix socket, an
// in-process pipe or any other Conn alike. Clients verify the peer's certificate chain
// against the system trust store (or given roots) and check the host name or IP address.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/secure_conn.h"

namespace base::http {

// Roots that verify a server's chain: the system trust store unless PEM text is given.
struct TlsRoots {
  // One or more PEM certificates; empty means the system trust store.
  std::string pem;
  bool operator==(const TlsRoots&) const = default;
};

struct TlsClientConfig {
  // The name the certificate must carry (a DNS name or an IP literal); also sent as SNI
  // when it is a name.
  std::string server_name;
  TlsRoots roots;
  // Application protocols offered, in order of preference ("h2", "http/1.1").
  std::vector<std::string> alpn;
  // Skips chain and name verification. Only for tests and diagnostics that say so.
  bool insecure_skip_verify = false;
};

struct TlsServerConfig {
  std::string cert_pem;  // leaf first, then intermediates
  std::string key_pem;
  // Protocols the server accepts, in its order of preference; empty accepts no ALPN.
  std::vector<std::string> alpn;
};

// Payload of a client handshake that failed because the server's certificate did not verify
// (chain, validity or name), so callers can tell it from other failures without the text.
struct CertificateError {
  std::string reason;  // the verifier's text
};

// A TLS connection of the OpenSSL engine. Reads and writes may run at once from two tasks.
// A write that fails (a deadline, a cancelled context, a broken connection) is final: its
// records are numbered, so later writes fail with the same error instead of sending
// records the peer cannot read.
class TlsConn : public SecureConn {
 public:
  // The SNI the client sent (server side), empty when none.
  virtual std::string ServerName() const = 0;
};
using TlsConnPtr = std::shared_ptr<TlsConn>;

// A shared, immutable OpenSSL context; building one loads the roots, so reuse it.
class TlsContext;
using TlsContextPtr = std::shared_ptr<const TlsContext>;

Result<TlsContextPtr> NewClientContext(const TlsRoots& roots);
Result<TlsContextPtr> NewServerContext(const TlsServerConfig& cfg);

// Runs the client handshake over `inner` under `ctx`; on failure `inner` is closed. A
// verification failure reads "tls: failed to verify certificate: x509: ..." and carries a
// CertificateError.
boost::asio::awaitable<Result<TlsConnPtr>> TlsClient(Context ctx, ConnPtr inner, TlsClientConfig cfg,
                                                     TlsContextPtr tls_ctx = nullptr);
// A TLS client engine as a function: runs the client handshake over `inner` as `cfg` asks
// and gives the secure connection, or fails having closed `inner`. The HTTP transport takes
// one, so its connections can run on another engine than OpenSSL.
using TlsClientFunc =
    std::function<boost::asio::awaitable<Result<SecureConnPtr>>(Context ctx, ConnPtr inner, TlsClientConfig cfg)>;
// The OpenSSL client above as a TlsClientFunc; `tls_ctx` is built from each call's roots
// when null.
TlsClientFunc OpenSslClientFunc(TlsContextPtr tls_ctx = nullptr);

// Runs the server handshake over `inner`.
boost::asio::awaitable<Result<TlsConnPtr>> TlsServer(Context ctx, ConnPtr inner, TlsContextPtr tls_ctx);

}  // namespace base::http
