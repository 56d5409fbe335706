// The async layer over the QUIC engine: a client session dialled over a packet connection
// the caller supplies (and may replace, as port hopping does), a listener that accepts
// sessions on one packet connection, streams as base::Conn and unreliable datagrams.
//
// One mutex per packet connection guards its engine(s); two tasks of a driver own the
// socket: one reads and feeds the engine, one runs its timers and writes what it has to
// send. Stream operations take the lock only to copy bytes and wait on a signal.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/quic/connection.h"
#include "platform/quic/endpoint.h"

namespace platform::quic {

struct SessionOptions {
  ConnectionOptions connection;
  // Timers and deadlines; the system clock when null.
  base::Clock* clock = nullptr;
};

class Driver;

// Payload of SendDatagram's "too large" error.
struct DatagramTooLarge {
  size_t max_payload = 0;
};

class Session : public CongestionHost, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Driver> driver, Connection* conn);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream at once; fails (code "stream_limit") when the peer allows no more now.
  base::Result<base::ConnPtr> OpenStream();
  base::Result<base::ConnPtr> OpenUniStream();
  // Waits for the peer to allow one more stream.
  boost::asio::awaitable<base::Result<base::ConnPtr>> OpenStreamSync(base::Context ctx);
  // The next stream the peer opened.
  boost::asio::awaitable<base::Result<base::ConnPtr>> AcceptStream(base::Context ctx);
  boost::asio::awaitable<base::Result<base::ConnPtr>> AcceptUniStream(base::Context ctx);

  // Sends one unreliable datagram; a datagram above MaxDatagramPayload() fails with a
  // DatagramTooLarge payload carrying the current maximum.
  base::Result<void> SendDatagram(ByteView data);
  boost::asio::awaitable<base::Result<Bytes>> ReceiveDatagram(base::Context ctx);
  size_t MaxDatagramPayload() const;

  // Closes the connection with an application error code.
  void CloseWithError(uint64_t code, std::string reason);
  // Closes the connection (code 0) and, for a dialled session, waits up to `bound` for
  // the close to go out and the driver's tasks to end. Dropping the last reference closes
  // the same way without waiting.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);
  // Ends when the connection is closed (by either side or idle); its reason.
  boost::asio::awaitable<base::Result<CloseInfo>> WaitClosed(base::Context ctx);
  std::optional<CloseInfo> CloseReason() const;
  bool Closed() const;

  // The handshake is done; before that, with 0-RTT, streams and datagrams already go out.
  bool HandshakeDone() const;
  // Ends when the handshake is done; fails when the connection ended first.
  boost::asio::awaitable<base::Result<void>> WaitHandshake(base::Context ctx);
  // The server took the 0-RTT data (known once the handshake is done); when it did not,
  // what was sent early went again in 1-RTT packets.
  bool EarlyDataAccepted() const;

  std::string Alpn() const;
  base::NetAddr LocalAddr() const;
  base::NetAddr RemoteAddr() const;
  // Starts a key update.
  base::Result<void> InitiateKeyUpdate();
  // Client: the latest token the server gave for a later connection (ConnectionOptions's
  // `token`), once.
  std::optional<Bytes> TakeNewToken();
  // Client: later packets go out (and are read from) `conn`, to `remote` when given; the
  // old connection is closed. The engine validates the new path.
  void ReplacePacketConn(base::PacketConnPtr conn, std::optional<base::NetAddr> remote = std::nullopt);

  // CongestionHost: installers run under the session's lock.
  bool RemoteIsUdpAddress() const override;
  void SetCongestionControl(std::unique_ptr<CongestionController> c) override;
  // Runs `fn` on the engine under the session's lock (statistics, tests).
  void WithConnection(const std::function<void(Connection&)>& fn);

 private:
  friend class Driver;
  friend class RecvBlock;
  // Gives back the flow-control credit of `n` bytes of stream `id` held by a RecvBlock.
  void ReturnCredit(uint64_t id, uint64_t n);
  boost::asio::awaitable<base::Result<base::ConnPtr>> Accept(base::Context ctx, bool bidi);
  base::Result<base::ConnPtr> Open(bool bidi);

  std::shared_ptr<Driver> driver_;
  Connection* conn_;
};
using SessionPtr = std::shared_ptr<Session>;

// Received bytes of a stream handed over without a copy: the block of the stream's receive
// buffer they arrived in (or, when the rest of that block has not all arrived, a block they
// were copied into). Their flow-control credit stays taken until the block is released
// (Release, or destruction): the peer sends no more than the stream's window past what the
// reader let go of. Safe to release on any thread, after the stream or session is gone too.
class RecvBlock {
 public:
  RecvBlock() = default;
  ~RecvBlock() { Release(); }
  RecvBlock(RecvBlock&& o) noexcept;
  RecvBlock& operator=(RecvBlock&& o) noexcept;
  RecvBlock(const RecvBlock&) = delete;
  RecvBlock& operator=(const RecvBlock&) = delete;

  ByteView bytes() const { return ByteView(block_.get() + at_, len_); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // Gives the block back and its credit to the stream; the block is empty after.
  void Release();

 private:
  friend class Stream;
  friend boost::asio::awaitable<base::Result<RecvBlock>> ReadBlock(const base::Context& ctx, base::Conn& c);

  BlockPool::Block block_;
  size_t at_ = 0, len_ = 0;
  // The credit to give back: `credit_` bytes of stream `id_` of the session.
  std::weak_ptr<Session> session_;
  uint64_t id_ = 0, credit_ = 0;
};

// The next received bytes of `c` (a stream of a session; another connection is read into a
// block of its own, with no credit to keep) as a block of at most BlockBytes::kBlock bytes;
// ends with base::Eof() at the end of the stream, as Read does.
boost::asio::awaitable<base::Result<RecvBlock>> ReadBlock(const base::Context& ctx, base::Conn& c);

// The QUIC stream id of a stream of a session, or of the stream a wrapper wraps (through
// Inner()); nullopt for other connections.
std::optional<uint64_t> StreamIdOf(base::Conn& c);
// Abandons a stream's receiving side (STOP_SENDING) or sending side (RESET_STREAM) with
// an application error code.
base::Result<void> CancelRead(base::Conn& c, uint64_t code);
base::Result<void> CancelWrite(base::Conn& c, uint64_t code);
// Ends once the peer sent STOP_SENDING for the stream, or the stream or its connection
// ended; fails only with the context.
boost::asio::awaitable<base::Result<void>> WaitSendStopped(const base::Context& ctx, base::Conn& c);

// Writes to a stream without waiting: takes what its send buffer has room for now, part
// after part, and returns the count; ends the stream after them when `fin` and all were
// taken. A stream that took less than offered can be waited on with WaitWritable.
base::Result<size_t> TryWrite(base::Conn& c, std::span<const ByteView> parts, bool fin);
// Ends once a stream that turned a TryWrite away has room again, or it can no longer be
// written (the next write tells why); fails only with the context.
boost::asio::awaitable<base::Result<void>> WaitWritable(const base::Context& ctx, base::Conn& c);

// Dials `remote` over `conn` and completes the handshake. The session owns `conn` from
// here on (Close of the session closes it). With `options.connection.early_data` and a
// session to resume that allows it, it returns at once, with the 0-RTT keys: what the caller
// sends then goes as early data (WaitHandshake waits for the rest).
boost::asio::awaitable<base::Result<SessionPtr>> Dial(base::Context ctx, base::PacketConnPtr conn, base::NetAddr remote,
                                                      tls::ClientConfig tls, std::vector<std::string> alpn,
                                                      SessionOptions options = {});

// Accepts sessions on one packet connection.
class Listener {
 public:
  // The server's connections get `endpoint.connection`; `options` gives the clock.
  static base::Result<std::shared_ptr<Listener>> New(base::PacketConnPtr conn, EndpointOptions endpoint,
                                                     SessionOptions options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts reading; sessions whose handshake completed are handed to Accept.
  void Start(base::Context ctx);
  boost::asio::awaitable<base::Result<SessionPtr>> Accept(base::Context ctx);
  // Closes every session and the packet connection; waits up to `bound` for the closes to
  // go out and the tasks to end.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);
  // The same without waiting.
  void CloseNow();
  base::NetAddr Addr() const;

 private:
  explicit Listener(std::shared_ptr<Driver> d) : driver_(std::move(d)) {}
  std::shared_ptr<Driver> driver_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace platform::quic
