// The REALITY server over a connection: reads the ClientHello before any TLS processing;
// an authenticated client gets the TLS 1.3 handshake with the throw-away certificate and a
// connection of application data; every other client is relayed byte for byte to the
// real site (dest), so it sees that site's handshake and pages.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async_mutex.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/secure_conn.h"
#include "platform/reality/auth.h"

namespace platform::reality {

// Opens the connection to dest: (context, network, address).
using DialFunc = std::function<boost::asio::awaitable<base::Result<base::ConnPtr>>(base::Context, std::string network,
                                                                                   std::string address)>;

// The lengths of the records a real site sends right after its handshake (its session
// tickets), per server name; an authenticated client gets records of the same lengths.
class RecordLengths {
 public:
  std::vector<size_t> Get(const std::string& server_name) const;
  void Set(const std::string& server_name, std::vector<size_t> lengths);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<size_t>> lengths_;
};

// The rate limit of one relayed direction: free for `after_bytes`, then a token bucket of
// `bytes_per_sec` holding up to max(burst, rate) bytes. No limit without a rate.
class FallbackLimiter {
 public:
  FallbackLimiter(const std::optional<LimitFallback>& limit, base::Clock& clock);
  // Waits as long as `n` more relayed bytes need.
  boost::asio::awaitable<base::Result<void>> Take(const base::Context& ctx, size_t n);

 private:
  base::Clock& clock_;
  std::optional<LimitFallback> limit_;
  double tokens_ = 0;
  uint64_t total_ = 0;
  base::MonoTime last_{};
};

// A configuration ready for connections: the settings, the throw-away key and the dialer.
struct ServerConfig {
  Config config;
  std::shared_ptr<const tls::X25519Key> private_key;  // config.private_key, imported once
  std::shared_ptr<const CertKey> key;
  DialFunc dial;  // base::Dial when empty
  std::shared_ptr<RecordLengths> post_handshake = std::make_shared<RecordLengths>();
  std::shared_ptr<ReplayCache> replay = std::make_shared<ReplayCache>(kDefaultReplayCacheSize);
};
base::Result<std::shared_ptr<const ServerConfig>> NewServerConfig(Config c, DialFunc dial = {});

// The connection of an authenticated client after its handshake.
class Conn final : public base::SecureConn {
 public:
  Conn(base::ConnPtr inner, ServerHandshake& hs, SessionIdPlaintext client);
  ~Conn() override;

  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  // What Read would return from the records received already, without waiting: 0 when it
  // would wait. A record other than application data is kept for Read. For the reading
  // task, between reads.
  base::Result<size_t> TryRead(std::span<uint8_t> buf);
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override;
  void Close() override;
  base::NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { inner_->SetWriteDeadline(t); }
  base::Conn* Inner() override { return inner_.get(); }
  std::string NegotiatedProtocol() const override { return ""; }
  std::string Version() const override { return "TLSv1.3"; }
  std::vector<std::vector<uint8_t>> PeerCertificates() const override { return {}; }

  const std::string& ServerName() const { return server_name_; }
  const SessionIdPlaintext& Client() const { return client_; }
  // Session tickets sealed into records of these lengths (a record too short for one is
  // left out).
  boost::asio::awaitable<base::Result<void>> SendTickets(const base::Context& ctx, const std::vector<size_t>& lengths);

  // The receive state, for a reader that takes over the socket between reads: the rest of
  // the record already decrypted and not yet returned, and the bytes received and not yet
  // decrypted. Each leaves its part empty.
  Bytes TakePendingPlaintext();
  Bytes TakePendingRaw() { return in_.TakePendingRaw(); }

 private:
  boost::asio::awaitable<base::Result<void>> Send(const base::Context& ctx, tls::ContentType type, ByteView data);
  boost::asio::awaitable<base::Result<void>> HandlePostHandshake(const base::Context& ctx, ByteView messages);
  // A record other than application data: an alert or post-handshake messages.
  boost::asio::awaitable<base::Result<void>> HandleRecord(const base::Context& ctx, tls::ContentType type,
                                                          ByteView content);
  // Decrypts the next whole record received: its application data goes to `buf` (the rest
  // to plain_); another record's content is left whole in `other`. False when no whole
  // record is there.
  base::Result<bool> NextRecord(std::span<uint8_t> buf, size_t& len, tls::ContentType& type, Bytes& other);

  base::ConnPtr inner_;
  const tls::CipherSuiteInfo* suite_;
  std::string server_name_;
  SessionIdPlaintext client_;
  // Read side: only the reading task touches these.
  tls::RecordLayer in_;
  tls::ReadSize read_size_;  // of the next transport read
  Bytes client_secret_;
  tls::Buffer plain_;  // the rest of the current record past the last read
  // A record TryRead took that Read has yet to handle.
  std::optional<std::pair<tls::ContentType, Bytes>> held_;
  size_t plain_pos_ = 0;
  bool peer_closed_ = false;
  // Write side, under write_mu_.
  base::AsyncMutex write_mu_;
  std::unique_ptr<tls::RecordCipher> write_;
  Bytes server_secret_;
  tls::Buffer out_;  // sealed records on their way out
  // The first failed write: later writes fail with it.
  std::optional<base::Error> write_failed_;
  std::atomic<bool> closed_{false};
};

// Learns, for each server name, the lengths of the records dest sends after a handshake
// (one connection per name, each bounded by `bound`); names whose site cannot be reached
// keep none.
boost::asio::awaitable<void> DetectPostHandshakeRecordLengths(base::Context ctx,
                                                              std::shared_ptr<const ServerConfig> config,
                                                              base::Duration bound = std::chrono::seconds(5));

// Runs the server side on `conn`. An authenticated client's handshake gives its Conn, within
// the handshake bound from the call on. Any other client (a hello seen before among them,
// or one that sent no whole hello within the handshake bound) is relayed to dest, which is
// dialed at once, until either side ends and the other has outlived the half-close bound,
// or nothing moves for the idle bound; every end passes on as it came (an RST as an RST).
// The call then fails with "REALITY: processed invalid connection" (the connection is used
// up).
boost::asio::awaitable<base::Result<std::shared_ptr<Conn>>> Server(base::Context ctx, base::ConnPtr conn,
                                                                   std::shared_ptr<const ServerConfig> config);

}  // namespace platform::reality
