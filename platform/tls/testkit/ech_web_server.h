// A TLS 1.3 web server with Encrypted Client Hello, for tests against real clients (a
// browser, or our own client through the core). It listens on TCP and serves each connection
// on a thread of its own: the outer ClientHello is opened with the server's ECH keys; when it
// opens, the handshake is completed on the inner hello (the acceptance confirmation in
// ServerHello.random, or in the HelloRetryRequest) with the certificate for the inner name;
// otherwise on the outer hello with the certificate for its name, the retry configurations in
// EncryptedExtensions. It then answers one HTTP/1.1 request with a page that reports the
// server name it completed the handshake for, and closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/tls/bytes.h"
#include "platform/tls/protocol.h"
#include "platform/tls/testkit/ech_server.h"
#include "platform/tls/testkit/pki.h"

namespace platform::tls::testkit {

struct EchWebServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  std::vector<EchKey> keys;
  // Certificates by server name (the caller keeps them alive); the first serves a name that
  // none lists. `chain` is sent after each leaf.
  std::vector<std::pair<std::string, const Issued*>> certificates;
  std::vector<Bytes> chain;
  // The ECHConfigList sent in EncryptedExtensions when ECH is not accepted; none when empty.
  Bytes retry_configs;
  // Key exchange groups in the server's order: the first that the client sent a share for is
  // taken; when it sent none of them, a HelloRetryRequest asks for the first it supports.
  std::vector<uint16_t> groups = {group::kX25519, group::kX25519MlKem768, group::kSecp256r1};
};

// What the server saw on one connection.
struct EchWebConnection {
  std::string outer_name;  // server_name of the (first) outer hello
  std::string inner_name;  // of the inner hello, when ECH was accepted
  bool accepted = false;
  bool hello_retry = false;
  std::string alpn;          // the protocol chosen, if any
  std::string request_line;  // the HTTP request's first line
  std::string error;         // why the connection ended early
};

class EchWebServer {
 public:
  static base::Result<std::unique_ptr<EchWebServer>> Start(EchWebServerOptions o);
  ~EchWebServer() { Stop(); }
  // Stops listening and ends the connections still open (their records stay).
  void Stop();
  EchWebServer(const EchWebServer&) = delete;
  EchWebServer& operator=(const EchWebServer&) = delete;

  uint16_t port() const { return port_; }
  // The connections so far, finished or not, in the order they came.
  std::vector<EchWebConnection> Connections() const;
  // The page for a handshake completed for `name` (what a client should read).
  static std::string Page(const std::string& name, bool accepted);

 private:
  explicit EchWebServer(EchWebServerOptions o) : o_(std::move(o)) {}
  void AcceptLoop();
  void Serve(int fd, size_t index);
  const Issued& CertificateFor(const std::string& name) const;

  EchWebServerOptions o_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<EchWebConnection> connections_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

// The server_name in a ClientHello message; empty when it has none.
std::string ServerNameOf(ByteView client_hello);

}  // namespace platform::tls::testkit
