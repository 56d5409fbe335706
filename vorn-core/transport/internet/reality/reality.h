// REALITY: the client (UClient) hides an authentication token in the session id of a
// browser-fingerprinted ClientHello and accepts exactly the throw-away certificate of a
// REALITY server; the server configuration for the listeners (GetREALITYConfig) and the
// server handshake over an accepted connection (Server).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secure_conn.h"
#include "platform/reality/server.h"
#include "platform/tls/conn.h"
#include "platform/tls/fingerprints.h"
#include "platform/tls/verify.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/transport/internet/reality/config.pb.h"
#include "vorn-core/transport/internet/tls/config.h"

namespace vorn::internet::reality {

using Config = ::vorn::transport::internet::reality::Config;
using LimitFallback = ::vorn::transport::internet::reality::LimitFallback;
using ServerConfig = platform::reality::ServerConfig;
using Bytes = platform::tls::Bytes;

// The client version sealed into the session id: the parts of the core's version.
inline constexpr std::array<uint8_t, 3> kClientVersion = {26, 3, 27};

// What UClient talks to besides its arguments; the defaults are the process's own.
struct ClientOptions {
  // Roots of the ordinary certificate check of a real site; the system's when null.
  std::shared_ptr<const platform::tls::TrustStore> roots;
  base::Clock* clock = nullptr;  // the time in the session id; the system clock when null
  // Where the diagnostic lines of `show` go; standard output when empty.
  std::function<void(const std::string&)> show;
  // The clock of the pause after a spider starts; the system clock when null.
  base::Clock* spider_clock = nullptr;
};

class UConn final : public base::SecureConn,
                    public buf::ReadyConn,
                    public base::ReadinessConn,
                    public base::GatherConn {
 public:
  ~UConn() override;

  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override { return client_->TryRead(buf); }
  bool ReadableNow() override { return client_->ReadableNow(); }
  boost::asio::awaitable<base::Result<void>> WaitReadable(const base::Context& ctx) override;
  boost::asio::awaitable<base::Result<void>> WaitReadableAfterCheck(const base::Context& ctx) override;
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override;
  boost::asio::awaitable<base::Result<void>> WriteGathered(const base::Context& ctx,
                                                           std::span<const base::Piece> pieces) override {
    return client_->WriteGathered(ctx, pieces);
  }
  void Close() override { client_->Close(); }
  base::NetAddr LocalAddr() const override { return client_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return client_->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { client_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { client_->SetWriteDeadline(t); }
  base::Conn* Inner() override { return client_->Inner(); }
  std::string NegotiatedProtocol() const override { return client_->NegotiatedProtocol(); }
  std::string Version() const override { return client_->Version(); }
  std::vector<std::vector<uint8_t>> PeerCertificates() const override { return client_->PeerCertificates(); }

  // Runs the handshake when it has not run; the handshake's server name as an address, or
  // none.
  boost::asio::awaitable<std::optional<net::Address>> HandshakeAddress();

  platform::tls::ClientConn& client() { return *client_; }

  std::string ServerName;
  Bytes AuthKey;
  std::atomic<bool> Verified{false};

 private:
  friend boost::asio::awaitable<base::Result<std::shared_ptr<UConn>>> UClient(base::ConnPtr, const Config&,
                                                                              base::Context, net::Destination,
                                                                              const ClientOptions&);
  UConn() = default;
  base::Result<void> VerifyPeerCertificate(const platform::tls::PeerInfo& info);

  // The settings UClient was given, for the certificate check of the handshake it runs;
  // null once that handshake has ended (a connection keeps no copy of them).
  const Config* handshake_config_ = nullptr;
  std::shared_ptr<platform::tls::ClientConn> client_;
  std::shared_ptr<const platform::tls::TrustStore> roots_;
  std::function<void(const std::string&)> show_;
  std::string local_addr_;
};

const ClientOptions& DefaultClientOptions();

boost::asio::awaitable<base::Result<std::shared_ptr<UConn>>> UClient(
    base::ConnPtr conn, const Config& config, base::Context ctx, net::Destination dest,
    const ClientOptions& options = DefaultClientOptions());

// Seals the session id into the engine's ClientHello (prepared here, not yet sent) at wall
// time `now` and returns the derived key: the hello steps of UClient with their errors.
base::Result<Bytes> SealClientHello(platform::tls::Client& engine, const Config& config,
                                    const platform::tls::Fingerprint& fp, base::WallTime now);

// The server library's configuration of the settings (dest dialed with the plain TCP
// dialer). Fails for a private key that is not 32 bytes.
base::Result<std::shared_ptr<const ServerConfig>> GetREALITYConfig(const Config& c);

// The server handshake over an accepted connection: the client's Conn, or an error once a
// client that is not ours has been relayed to dest.
boost::asio::awaitable<base::Result<base::ConnPtr>> Server(base::Context ctx, base::ConnPtr conn,
                                                           std::shared_ptr<const ServerConfig> config);

// The key-log file of `master_key_log` (mode 0600), or null for "" and "none" and when it
// cannot be opened (logged).
std::shared_ptr<transport::internet::tls::KeyLogWriter> KeyLogWriterFromConfig(const Config& c);

// The spider's path table (process-wide).
std::string getPathLocked(const std::vector<std::string>& set);
// The paths a page's links add to a set: links that start with "/" or "h", with the site
// prefix cut off, holding no ".".
std::vector<std::string> ExtractSpiderPaths(std::string_view body, std::string_view prefix);
// The paths known for a server name (a copy), empty when none.
std::vector<std::string> SpiderPaths(const std::string& server_name);

}  // namespace vorn::internet::reality
