// Streamed HTTP/3 over our QUIC sessions: a client connection that carries any number of
// concurrent requests, and a server loop that hands each request to a handler as soon as
// its head arrived. Bodies flow both ways while the exchange runs, with back-pressure on
// both sides (the QUIC stream's send buffer, a bounded queue of the peer's body).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "platform/http3/http3.h"
#include "platform/quic/session.h"

namespace platform::http3 {

// The head of a request or a response. Requests use the pseudo-header fields, responses
// `status`; header names go out in lower case.
struct Head {
  std::string method, scheme, authority, path;
  int status = 0;
  std::vector<Header> headers;
  // The first value of `name` (case-insensitive), empty when absent.
  std::string Get(std::string_view name) const;
};

// H3_NO_ERROR and H3_REQUEST_CANCELLED.
inline constexpr uint64_t kNoError = 0x100;
inline constexpr uint64_t kRequestCancelled = 0x10c;

struct EngineState;
struct StreamState;

// One request and its response on one stream, seen from either side.
class Exchange {
 public:
  Exchange(std::shared_ptr<EngineState> engine, std::shared_ptr<StreamState> stream, std::shared_ptr<void> owner);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Client: waits for the response head (interim answers are skipped). Fails when the
  // stream or the connection ended first.
  boost::asio::awaitable<base::Result<Head>> Response(base::Context ctx);
  // Server: the request head.
  const Head& Request() const;
  // The peer's body: at least one byte, or an error (kEndOfStream at its end).
  boost::asio::awaitable<base::Result<size_t>> Read(base::Context ctx, std::span<uint8_t> buf);
  // Server: sends the response head; once.
  base::Result<void> SendResponse(int status, const std::vector<Header>& headers);
  // Our body. nghttp3 reads `data` where it lies: the write returns once the QUIC stream
  // took all of it, waiting only while the stream's send buffer is full (its flow control
  // or the connection's window holds the bytes back). One write at a time per exchange.
  // Fails once the stream is abandoned; a write that fails or is cancelled with some of
  // `data` not yet taken abandons our direction (RESET_STREAM).
  boost::asio::awaitable<base::Result<void>> Write(base::Context ctx, std::span<const uint8_t> data);
  // Ends our message once what was written went out.
  void CloseWrite();
  // Abandons the stream both ways with H3_REQUEST_CANCELLED.
  void Cancel();
  // Server: ends when the client abandoned the stream or the connection ended.
  const base::Context& ctx() const;
  base::NetAddr RemoteAddr() const;
  base::NetAddr LocalAddr() const;

 private:
  std::shared_ptr<EngineState> e_;
  std::shared_ptr<StreamState> s_;
  std::shared_ptr<void> owner_;  // keeps a client connection alive while its exchanges run
};
using ExchangePtr = std::shared_ptr<Exchange>;

// A client HTTP/3 connection over one dialled session. Requests run concurrently; the
// connection is closed by Close, by its last reference going, or by the peer.
class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  static base::Result<std::shared_ptr<ClientConn>> New(quic::SessionPtr session);
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Opens a request stream and sends the head (`head.method`, `scheme`, `authority`,
  // `path`, `headers`). Without a body the request ends with its head; with one the caller
  // writes it and calls CloseWrite.
  boost::asio::awaitable<base::Result<ExchangePtr>> Open(base::Context ctx, Head head, bool has_body);
  bool Closed() const;
  void Close();
  const quic::SessionPtr& session() const { return session_; }

 private:
  explicit ClientConn(quic::SessionPtr session);
  base::Result<void> Start();

  quic::SessionPtr session_;
  std::shared_ptr<EngineState> e_;
  // Shared with the engine, which the loops hold: they may end after the connection went.
  std::shared_ptr<base::TaskGroup> tasks_ = std::make_shared<base::TaskGroup>();
};
using ClientConnPtr = std::shared_ptr<ClientConn>;

using StreamHandler = std::function<boost::asio::awaitable<void>(ExchangePtr exchange)>;

// Serves HTTP/3 on one accepted QUIC connection until it ends or `ctx` does. Each request
// goes to `handler` on a task of its own once its head arrived; when the handler returns,
// the response is ended (200 with no body when it sent no head) and the rest of the
// request body is refused.
boost::asio::awaitable<base::Result<void>> ServeStreams(base::Context ctx, quic::SessionPtr session,
                                                        StreamHandler handler);

}  // namespace platform::http3
