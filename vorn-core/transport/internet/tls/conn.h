// TLS connections of the transports: Conn (the plain client, or a server) and UConn (a
// client whose ClientHello is a browser fingerprint), both over any base::Conn.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/http/tls.h"
#include "base/secure_conn.h"
#include "platform/tls/conn.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/transport/internet/tls/config.h"
#include "vorn-core/transport/internet/tls/fingerprint.h"

namespace vorn::transport::internet::tls {

// What every TLS connection offers; callers test a connection for it to ask for the
// negotiated protocol or the server name.
class Interface : public base::SecureConn {
 public:
  using base::SecureConn::Close;
  // Sends the closing alert and closes the connection underneath; a peer that does not take
  // the alert within 250 ms has its connection closed all the same.
  virtual boost::asio::awaitable<base::Result<void>> Close(base::Context ctx) = 0;
  virtual boost::asio::awaitable<base::Result<void>> HandshakeContext(base::Context ctx) = 0;
  // The handshake's server name (a server: the client's SNI); empty when the handshake
  // fails, whose error is dropped.
  boost::asio::awaitable<std::string> HandshakeContextServerName(base::Context ctx);
  // Checks the peer's leaf certificate for `host` (a name or an IP address).
  base::Result<void> VerifyHostname(const std::string& host) const;

 protected:
  virtual std::string StateServerName() const = 0;
};

inline constexpr base::Duration kCloseBound = std::chrono::milliseconds(250);

class Conn final : public Interface, public buf::ReadyConn {
 public:
  ~Conn() override;

  boost::asio::awaitable<base::Result<void>> Close(base::Context ctx) override;
  void Close() override;
  boost::asio::awaitable<base::Result<void>> HandshakeContext(base::Context ctx) override;
  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  // The client's records received already (a server answers 0: it always waits).
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    return client_ ? client_->TryRead(buf) : base::Result<size_t>(size_t{0});
  }
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override;
  // Compacts the buffers and writes each as one write, stopping at the first error; every
  // buffer is released.
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(base::Context ctx, buf::MultiBuffer mb);

  base::NetAddr LocalAddr() const override { return raw_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { raw_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { raw_->SetWriteDeadline(t); }
  base::Conn* Inner() override { return raw_.get(); }
  std::string NegotiatedProtocol() const override;
  std::string Version() const override;
  std::vector<std::vector<uint8_t>> PeerCertificates() const override;

  bool IsServer() const { return server_config_ != nullptr; }
  // The client engine (nullptr on a server).
  platform::tls::ClientConn* client() { return client_.get(); }

 private:
  friend std::shared_ptr<Conn> Client(base::ConnPtr, const TlsConfigPtr&);
  friend std::shared_ptr<Conn> Server(base::ConnPtr, const TlsConfigPtr&, base::Duration, base::Clock*);
  Conn() = default;
  std::string StateServerName() const override;

  base::ConnPtr raw_;
  std::shared_ptr<platform::tls::ClientConn> client_;
  std::shared_ptr<const TlsConfig> ech_config_;  // while an ECH list is to be fetched
  // Server side.
  TlsConfigPtr server_config_;
  base::Duration server_handshake_timeout_{};
  base::Clock* server_clock_ = nullptr;
  base::AsyncMutex server_mu_;
  std::optional<base::Result<void>> server_result_;
  base::http::TlsConnPtr server_;
};

class UConn final : public Interface, public buf::ReadyConn {
 public:
  ~UConn() override;

  boost::asio::awaitable<base::Result<void>> Close(base::Context ctx) override;
  void Close() override;
  boost::asio::awaitable<base::Result<void>> HandshakeContext(base::Context ctx) override;
  // A handshake whose ALPN offer is exactly "http/1.1" (the fingerprint's extensions stay
  // as they are when an ECH list is configured).
  boost::asio::awaitable<base::Result<void>> WebsocketHandshakeContext(base::Context ctx);
  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override { return client_->TryRead(buf); }
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override;

  base::NetAddr LocalAddr() const override { return raw_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { raw_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { raw_->SetWriteDeadline(t); }
  base::Conn* Inner() override { return raw_.get(); }
  std::string NegotiatedProtocol() const override { return client_->NegotiatedProtocol(); }
  std::string Version() const override { return client_->Version(); }
  std::vector<std::vector<uint8_t>> PeerCertificates() const override { return client_->PeerCertificates(); }

  // The engine, to read or patch the ClientHello or its settings before the handshake.
  platform::tls::ClientConn& client() { return *client_; }
  const Fingerprint& fingerprint() const { return fingerprint_; }

 private:
  friend base::Result<std::shared_ptr<UConn>> UClient(base::ConnPtr, const TlsConfigPtr&, const Fingerprint&);
  UConn() = default;
  std::string StateServerName() const override { return client_->State().server_name; }

  base::ConnPtr raw_;
  platform::tls::ClientConfig engine_config_;
  bool has_ech_ = false;
  std::shared_ptr<const TlsConfig> ech_config_;  // while an ECH list is to be fetched
  Fingerprint fingerprint_;
  std::shared_ptr<platform::tls::ClientConn> client_;
};

// The plain client: versions, suites, groups, ALPN and session tickets from the
// configuration. No handshake yet.
std::shared_ptr<Conn> Client(base::ConnPtr conn, const TlsConfigPtr& config);
// The server side (OpenSSL), with the configuration's certificate. The handshake runs on
// the first read or write and must be over within `handshakeTimeout` (of `clock`, the system
// clock when null); otherwise it fails and the connection is closed.
std::shared_ptr<Conn> Server(base::ConnPtr conn, const TlsConfigPtr& config, base::Duration handshakeTimeout,
                             base::Clock* clock = nullptr);
// A fingerprinted client. Of the configuration only the random source, roots, server name,
// verification switches and callback, key log and ECH list pass (and the ALPN list with an
// ECH list); everything else is the fingerprint's.
base::Result<std::shared_ptr<UConn>> UClient(base::ConnPtr conn, const TlsConfigPtr& config, const Fingerprint& fp);

// The engine settings of a configuration for a client with `hello` (shared by both
// clients).
platform::tls::ClientConfig EngineConfig(const TlsConfig& c, platform::tls::HelloSpec hello);
// The plain client's ClientHello for a configuration.
platform::tls::HelloSpec PlainHello(const TlsConfig& c);

}  // namespace vorn::transport::internet::tls
