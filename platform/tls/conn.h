// ClientConn: the TLS client engine as a base::Conn over another connection.
//
// The engine's records travel on the inner connection; reads and writes of application
// data run the handshake first when it has not run yet. A read and a write may run at once;
// the engine itself is guarded by a lock that is never held across a wait, and the inner
// connection's write side by an async lock, so records leave in the order the engine made
// them.
//
// While the inner connection has nothing to read, the connection holds no receive buffer
// where the inner connection can wait for readiness (base::ReadinessConn): an idle
// connection keeps its keys and state only. It offers the same wait itself, so that a
// reader above can hold no buffer either.
#pragma once

#include <atomic>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>

#include "base/async_mutex.h"
#include "base/conn.h"
#include "base/gather.h"
#include "base/readiness.h"
#include "base/secure_conn.h"
#include "platform/tls/client.h"

namespace platform::tls {

class ClientConn final : public base::SecureConn, public base::ReadinessConn, public base::GatherConn {
 public:
  ClientConn(base::ConnPtr inner, ClientConfig config);
  ~ClientConn() override;

  // The engine, to read or patch the ClientHello before the handshake (PrepareHello,
  // SetSessionId). Not for use while an operation of this connection runs.
  Client& engine() { return client_; }

  // Runs the handshake once; later and concurrent calls get the first run's result. Once it
  // has succeeded the engine drops what only the handshake used (Client::DropHandshakeState)
  // unless KeepHandshakeState was called.
  boost::asio::awaitable<base::Result<void>> Handshake(const base::Context& ctx);
  // The memory the connection's buffers hold now (diagnostics, tests); not while a write
  // runs.
  size_t HeldBufferBytes() const;
  // Keeps the handshake's messages and hello for reading after it (tests, diagnostics).
  void KeepHandshakeState() { keep_handshake_state_ = true; }

  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  // What Read would return from the records received already, without waiting: 0 when it
  // would wait (also before the handshake and after Close). For the reading task, between
  // reads; anything the engine has to answer leaves with the next Read or Write.
  base::Result<size_t> TryRead(std::span<uint8_t> buf);
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override;
  // Seals records straight from the pieces (the records a Write of their joined bytes makes).
  boost::asio::awaitable<base::Result<void>> WriteGathered(const base::Context& ctx,
                                                           std::span<const base::Piece> pieces) override;
  // Readiness of Read: true while it would return without waiting (plaintext or a whole
  // record held, a failure or the end to report), or while the inner connection has bytes.
  // The wait runs the handshake first and reads records in until one has application data.
  bool ReadableNow() override;
  boost::asio::awaitable<base::Result<void>> WaitReadable(const base::Context& ctx) override;
  // After ReadableNow said false the transport is known to have had nothing: its first wait
  // does not look again.
  boost::asio::awaitable<base::Result<void>> WaitReadableAfterCheck(const base::Context& ctx) override;
  // Closes the inner connection at once, without close_notify.
  void Close() override;
  // Sends close_notify, waiting at most `bound` for it to leave, then closes.
  boost::asio::awaitable<base::Result<void>> CloseGracefully(const base::Context& ctx, base::Duration bound);

  base::NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { inner_->SetWriteDeadline(t); }
  base::Conn* Inner() override { return inner_.get(); }
  const base::ConnPtr& inner() const { return inner_; }

  bool HandshakeDone() const;
  ConnectionState State() const;
  // What the handshake settled (empty before it ended).
  std::string NegotiatedProtocol() const override { return State().alpn; }
  std::string Version() const override {
    const uint16_t v = State().version;
    return v == kVersionTls13 ? "TLSv1.3" : v == kVersionTls12 ? "TLSv1.2" : "";
  }
  std::vector<std::vector<uint8_t>> PeerCertificates() const override { return State().peer_certificates; }
  // The pending input of the engine (see Client): the rest of the current record's
  // plaintext, and the bytes received and not yet decrypted. Meant for the reading task,
  // between reads.
  Bytes TakePendingPlaintext();
  Bytes TakePendingRaw();
  size_t PendingPlaintextSize() const;
  size_t PendingRawSize() const;

 private:
  boost::asio::awaitable<base::Result<void>> RunHandshake(const base::Context& ctx);
  boost::asio::awaitable<base::Result<void>> Flush(const base::Context& ctx);
  // Reads records in from the transport; `checked` when the transport was just seen to have
  // nothing (its wait then does not look again).
  boost::asio::awaitable<base::Result<void>> ReadMore(const base::Context& ctx, bool checked = false);
  boost::asio::awaitable<base::Result<void>> WaitReadableFrom(const base::Context& ctx, bool checked);

  base::ConnPtr inner_;
  base::ReadinessConn* inner_ready_ = nullptr;  // inner_ when it can wait for readiness
  mutable std::mutex mu_;                       // guards client_
  Client client_;
  base::AsyncMutex handshake_mu_;
  base::AsyncMutex write_mu_;
  std::optional<base::Result<void>> handshake_result_;
  // The first failed write of records: the engine counted them as sent, so later writes
  // fail with it instead of sending records the peer cannot read. Under write_mu_.
  std::optional<base::Error> write_failed_;
  // Set by Close: reads then end as end of stream, whatever the engine makes of the cut.
  std::atomic<bool> closed_{false};
  Buffer write_buf_;                   // records on their way to the transport; under write_mu_
  std::vector<ByteView> write_views_;  // the pieces of one chunk of a write; under write_mu_
  ReadSize read_size_;                 // of the next transport read; only the reading task uses it
  bool keep_handshake_state_ = false;
};

}  // namespace platform::tls
